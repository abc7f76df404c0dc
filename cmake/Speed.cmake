# Compile-time options for whole-tree builds (UNITY=ON for scripts/test and scripts/fuzz-target):
# a tree built once, as CI builds it, spends most of its time parsing the same standard headers
# in every file.
#
# AGENT_UNITY_BUILD compiles each target's sources in batches of AGENT_UNITY_BATCH files, one
# compiler run per batch. Names at file scope (anonymous namespaces, static functions) must then
# be unique across a target's files; a file that cannot share its batch sets
# SKIP_UNITY_BUILD_INCLUSION.
#
# AGENT_PCH precompiles the standard headers most files include once for the whole tree (and
# GoogleTest's with them for the test programs); every package's library and test program reuses
# the result. The clang tree (the fuzz targets) takes it: there it halves a file's compile time.
# With g++ 12 it gains less and its -O1 bounds warnings then report inside the standard headers.
# A file still includes what it uses: a build without the option shows what is missing.
#
# AGENT_LLD (on by default) links with lld where it is installed: the tree links over a hundred
# test programs and the fuzz targets against large static archives, which lld links in a
# fraction of the CPU time of the default linker. lld finds a symbol in any archive of the line,
# where the default linker looks only in those after its user; --warn-backrefs reports a link
# that the default linker would refuse, so the packages' dependencies stay declared in order.
# Not for the release build (its link-time optimisation is g++'s, through the default linker's
# plugin) nor the Windows trees.
include_guard(GLOBAL)
include(CheckLinkerFlag)

option(AGENT_LLD "Link with lld where it is installed" ON)
if(AGENT_LLD AND NOT AGENT_RELEASE_STATIC AND NOT WIN32)
  check_linker_flag(CXX -fuse-ld=lld AGENT_HAVE_LLD)
  if(AGENT_HAVE_LLD)
    add_link_options(-fuse-ld=lld -Wl,--warn-backrefs)
  endif()
endif()

option(AGENT_UNITY_BUILD "Compile each target's sources in batches (unity build)" OFF)
set(AGENT_UNITY_BATCH 8 CACHE STRING "Sources per unity batch (AGENT_UNITY_BUILD)")
option(AGENT_PCH "Precompile the common standard and GoogleTest headers once for the tree" OFF)

if(AGENT_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${AGENT_UNITY_BATCH})
  # g++ takes a batch's files for headers and warns of their anonymous-namespace types (a test
  # fixture, a file's own state) held by a named type; in one batch they are one file's.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# The standard headers that most of the tree's files include.
set(_agent_pch_std
    <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
    <expected> <functional> <iterator> <map> <memory> <mutex> <optional> <ostream> <semaphore>
    <set> <source_location> <span> <sstream> <stop_token> <string> <string_view> <system_error>
    <thread> <tuple> <unordered_map> <unordered_set> <variant> <vector>)

# -pthread, which most targets have from their libraries, defines _REENTRANT: the headers must be
# made and used with it alike.
function(_agent_pch_flags target)
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE -pthread)
  endif()
endfunction()

# The targets that own the precompiled headers: agent_pch_lib (the standard headers) and
# agent_pch_test (those and GoogleTest's). They compile one empty file with the tree's flags.
function(_agent_pch_owner kind)
  set(owner agent_pch_${kind})
  if(TARGET ${owner})
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "")
  endif()
  add_library(${owner} OBJECT ${src})
  _agent_pch_flags(${owner})
  set_target_properties(${owner} PROPERTIES UNITY_BUILD OFF)
  set(headers ${_agent_pch_std})
  if(kind STREQUAL "test")
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    target_link_libraries(${owner} PRIVATE GTest::gmock)
  endif()
  target_precompile_headers(${owner} PRIVATE ${headers})
endfunction()

# agent_use_pch(target lib|test): target's C++ files take the tree's precompiled headers.
function(agent_use_pch target kind)
  if(NOT AGENT_PCH)
    return()
  endif()
  _agent_pch_owner(${kind})
  _agent_pch_flags(${target})
  target_precompile_headers(${target} REUSE_FROM agent_pch_${kind})
endfunction()
