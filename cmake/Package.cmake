# agent_package([HEADER_ONLY] [DEPS target...] [TEST_DEPS target...] [LABEL unit|peer]
#               [SHARDS n] [TEST_ARGS ...])
#
# Declares the package in the current directory: one library target named after the
# directory's path below the source root ("library/errors" -> library_errors) from every
# *.cpp that is not a *_test.cpp, and, when tests are on, one test program from the
# *_test.cpp files, registered with ctest under the given label (default "unit").
# SHARDS n registers the program as n ctest entries, name/1 to name/n, each running every n-th
# of its tests (GoogleTest's sharding), so that a long program's tests run side by side; every
# test runs in exactly one of them. AGENT_PACKAGE_TESTS names the package's ctest entries.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Speed.cmake)

function(agent_package_name out_var)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/-]" "_" name "${rel}")
  set(${out_var} ${name} PARENT_SCOPE)
endfunction()

function(agent_package)
  cmake_parse_arguments(P "" "LABEL;TIMEOUT;SHARDS" "DEPS;TEST_DEPS;SOURCES;EXCLUDE" ${ARGN})
  agent_package_name(name)
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${P_SOURCES})
  set(test_sources)
  foreach(src IN LISTS all_sources)
    get_filename_component(base ${src} NAME)
    if(base IN_LIST P_EXCLUDE)
      continue()
    endif()
    if(base MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    agent_use_pch(${name} lib)
    set(vis PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  # AGENT_TEST_PACKAGES, when set, names the only packages whose tests are built.
  if(AGENT_BUILD_TESTS AND test_sources AND
     (NOT DEFINED AGENT_TEST_PACKAGES OR name IN_LIST AGENT_TEST_PACKAGES))
    if(NOT P_LABEL)
      set(P_LABEL unit)
    endif()
    if(NOT P_TIMEOUT)
      set(P_TIMEOUT 300)
    endif()
    if(AGENT_SANITIZE OR AGENT_TSAN)  # instrumented code runs several times slower
      math(EXPR P_TIMEOUT "${P_TIMEOUT} * 4")
    endif()
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    agent_use_pch(${name}_test test)
    set(env "AGENT_SOURCE_DIR=${CMAKE_SOURCE_DIR};AGENT_BINARY_DIR=${CMAKE_BINARY_DIR}")
    if(P_SHARDS GREATER 1)
      set(tests)
      foreach(i RANGE 1 ${P_SHARDS})
        math(EXPR index "${i} - 1")
        add_test(NAME ${name}/${i} COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${name}/${i} PROPERTIES
          ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${P_SHARDS};GTEST_SHARD_INDEX=${index}")
        list(APPEND tests ${name}/${i})
      endforeach()
    else()
      set(tests ${name})
      add_test(NAME ${name} COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
    set_tests_properties(${tests} PROPERTIES LABELS ${P_LABEL} TIMEOUT ${P_TIMEOUT})
    # A test of the unit label keeps a core busy; one of the peer label mostly waits for its peers.
    # With AGENT_UNIT_TEST_SLOTS=N a unit test takes N of ctest's -j slots and a peer test one, so
    # that ctest -j N*cores runs as many unit tests as cores, or more peer tests beside them.
    if(P_LABEL STREQUAL "unit" AND AGENT_UNIT_TEST_SLOTS GREATER 1)
      set_tests_properties(${tests} PROPERTIES PROCESSORS ${AGENT_UNIT_TEST_SLOTS})
    endif()
    set(AGENT_PACKAGE_TESTS ${tests} PARENT_SCOPE)
  else()
    set(AGENT_PACKAGE_TESTS "" PARENT_SCOPE)
  endif()
  set(AGENT_PACKAGE_TARGET ${name} PARENT_SCOPE)
endfunction()

# agent_benchmark(NAME name SOURCES ... DEPS ...): a Google Benchmark program bench_<name>,
# built with the tree and run by scripts/bench (not by the tests).
function(agent_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT AGENT_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY AGENT_BENCHMARKS bench_${B_NAME})
endfunction()

# agent_fuzz_target(NAME name SOURCES ... DEPS ...): the libFuzzer program fuzz_<name> in
# <build>/fuzz, built only in a fuzzing build (AGENT_FUZZ; scripts/fuzz-target), where the
# target "fuzz" builds them all. Its fuzzing step sits in a header beside it, which the
# package's tests use to replay the kept inputs.
function(agent_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT AGENT_FUZZ)
    return()
  endif()
  add_executable(fuzz_${F_NAME} ${F_SOURCES})
  target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_DEPS})
  target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzz)
    add_custom_target(fuzz)
  endif()
  add_dependencies(fuzz fuzz_${F_NAME})
endfunction()

# agent_go_program(TARGET target OUTPUT path DIR dir COMMENT text): builds the Go program in dir
# into path with the Go toolchain and Debian's Go packages (no network, no modules), as target.
function(agent_go_program)
  cmake_parse_arguments(G "" "TARGET;OUTPUT;DIR;COMMENT" "" ${ARGN})
  file(GLOB go_sources CONFIGURE_DEPENDS ${G_DIR}/*.go)
  add_custom_command(
    OUTPUT ${G_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS=
            GOPATH=${CMAKE_BINARY_DIR}/gopath:/usr/share/gocode
            GOCACHE=${CMAKE_BINARY_DIR}/gocache
            ${GO_EXECUTABLE} build -o ${G_OUTPUT} .
    WORKING_DIRECTORY ${G_DIR}
    DEPENDS ${go_sources}
    COMMENT "${G_COMMENT}")
  add_custom_target(${G_TARGET} ALL DEPENDS ${G_OUTPUT})
endfunction()
