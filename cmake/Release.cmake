# The release build of the agent program (AGENT_RELEASE_STATIC; scripts/build-release): optimised
# (-O2) and link-time optimised, each function and object in a section of its own so that the
# link drops what nothing reaches, position-dependent, stripped, and linked with the static
# archives of the libraries wherever the system has them. What stays shared: the C library (its
# name services load modules at run time) and the libraries that come only shared (GSSAPI and
# Kerberos, which the SSH library's archive calls on).
include_guard(GLOBAL)

if(AGENT_SANITIZE OR AGENT_TSAN OR AGENT_FUZZ)
  message(FATAL_ERROR "AGENT_RELEASE_STATIC cannot be combined with a sanitizer or fuzzing build")
endif()

# The link-time optimiser's parallel jobs: "auto" (the machine's cores), or a number.
set(AGENT_LTO_JOBS "auto" CACHE STRING "Parallel jobs of the link-time optimiser")

set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# Archives of our packages hold the optimiser's intermediate code (made with gcc-ar).
find_program(AGENT_GCC_AR NAMES gcc-ar REQUIRED)
find_program(AGENT_GCC_RANLIB NAMES gcc-ranlib REQUIRED)
set(CMAKE_AR "${AGENT_GCC_AR}")
set(CMAKE_RANLIB "${AGENT_GCC_RANLIB}")
add_compile_options(-flto=${AGENT_LTO_JOBS} -fno-fat-lto-objects -ffunction-sections
                    -fdata-sections)
# A position-dependent program: its addresses are fixed at link time, so the loader has no
# relocations to apply at start (about 44,000 in a position-independent build, each dirtying
# the page it patches: 1 MB resident less at rest).
add_link_options(-flto=${AGENT_LTO_JOBS} -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed -s
                 -static-libstdc++ -static-libgcc -no-pie)

# find_library (and so the libraries of the pkg-config modules and of the find modules) takes
# the archive where there is one.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .so)
set(OPENSSL_USE_STATIC_LIBS ON)
set(Protobuf_USE_STATIC_LIBS ON)

# yaml-cpp's package file names only its shared library: its archive stands in.
find_package(yaml-cpp REQUIRED GLOBAL)
find_library(AGENT_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION "${AGENT_YAML_CPP_ARCHIVE}"
                                          IMPORTED_LOCATION_NONE "${AGENT_YAML_CPP_ARCHIVE}")
set_property(TARGET yaml-cpp PROPERTY IMPORTED_SONAME_NONE)

# The SSH library's archive calls on GSSAPI, which its package leaves to the shared library's
# own dependencies; the system has GSSAPI only as a shared library.
find_library(AGENT_GSSAPI_LIBRARY NAMES libgssapi_krb5.so.2 REQUIRED)
set(AGENT_RELEASE_EXTRA_LIBS ${AGENT_GSSAPI_LIBRARY})
