# One static library per package folder, one <package>_test executable per package.
#
#   quav_package(NAME <target> SOURCES a.cc b.cc DEPS <targets...>
#                TESTS a_test.cc ... TEST_DEPS <targets...> [PCH <target>] [TEST_PCH <target>])
#
# Every library shares one precompiled header (cmake/pch.h), built once by quav_pch; the test
# executables share a second one (cmake/pch_test.h: the same plus GoogleTest and gMock), built
# once by quav_pch_test; a package whose sources all parse one large header of its own may have
# its own on top of these (quav_package_pch). quav_fuzz (cmake/fuzz.cmake) declares a package's
# libFuzzer targets.

# Before the precompiled header, whose flags must be every compile's.
include(${CMAKE_SOURCE_DIR}/cmake/fuzz.cmake)

# The headers are named as found from the source folder, not by their full paths, so that the
# files CMake writes around them are the same in every checkout (and so are the compiles that
# read them); clang leaves the headers' times out of its precompiled form, which ccache needs.
# A target compiled as the tests' own sources: in the sanitizer build at QUAV_SANITIZE_TEST_OPT
# rather than the program's level. Every user of a test precompiled header must be one, as the
# header is.
function(quav_test_sources target)
  if(QUAV_SANITIZE)
    target_compile_options(${target} PRIVATE ${QUAV_SANITIZE_TEST_OPT})
  endif()
endfunction()

function(quav_precompiled_header target header)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_precompile_headers(${target} PRIVATE "<${header}>")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

add_library(quav_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
target_link_libraries(quav_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
quav_precompiled_header(quav_pch cmake/pch.h)

# gtest.h and gmock.h cost every test source more than its own code does; GTest's link brings
# the definitions (GTEST_HAS_PTHREAD) its compiles use, so the header fits them.
if(QUAV_TESTS)
  add_library(quav_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_test.cc)
  target_link_libraries(quav_pch_test PUBLIC fmt::fmt nlohmann_json::nlohmann_json GTest::gmock
                        GTest::gtest)
  quav_precompiled_header(quav_pch_test cmake/pch_test.h)
  quav_test_sources(quav_pch_test)
  # Every test program's main (GoogleTest's with a watchdog on each case, cmake/test_main.cc).
  add_library(quav_test_main STATIC ${CMAKE_SOURCE_DIR}/cmake/test_main.cc)
  target_link_libraries(quav_test_main PUBLIC GTest::gmock GTest::gtest)
  target_include_directories(quav_test_main PRIVATE ${CMAKE_SOURCE_DIR})
  target_precompile_headers(quav_test_main REUSE_FROM quav_pch_test)
  quav_test_sources(quav_test_main)
endif()

# The longest a test program may run before CTest ends it as failed (a hang names its test
# within minutes, never holding the run); a program whose cases are long sets its own with
# quav_test_timeout. Each test case has its own, shorter limit (cmake/test_main.cc).
set(QUAV_TEST_TIMEOUT 600 CACHE STRING "Seconds a test program may run")

# A package whose sources all parse one large header of its own may have a precompiled header
# of its own, cmake/<header>, which includes pch.h (pch_test.h for TESTS) and that header, and is
# compiled once against DEPS: the library's own DEPS, or for TESTS the library and its TEST_DEPS.
#
#   quav_package_pch(NAME <target> HEADER <header in cmake/> DEPS <targets...> [TESTS])
#
# The package names it with PCH (its library) or TEST_PCH (its tests; quav_test takes PCH). The
# macros that the header reads (quav_test_programs) must be given to it the same way as to its
# users, so that they agree.
function(quav_package_pch)
  cmake_parse_arguments(H "TESTS" "NAME;HEADER" "DEPS" ${ARGN})
  if(H_TESTS AND NOT QUAV_TESTS)
    return()
  endif()
  if(H_TESTS)
    add_library(${H_NAME} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_test.cc)
    target_link_libraries(${H_NAME} PUBLIC ${H_DEPS} GTest::gmock GTest::gtest)
    quav_test_sources(${H_NAME})
  else()
    add_library(${H_NAME} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
    target_include_directories(${H_NAME} PUBLIC ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${H_NAME} PUBLIC fmt::fmt ${H_DEPS})
  endif()
  quav_precompiled_header(${H_NAME} cmake/${H_HEADER})
endfunction()

function(quav_package)
  cmake_parse_arguments(P "" "NAME;PCH;TEST_PCH;TEST_SHARDS" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_DATA"
                        ${ARGN})
  if(NOT P_PCH)
    set(P_PCH quav_pch)
  endif()
  add_library(${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${P_NAME} PUBLIC fmt::fmt ${P_DEPS})
  target_precompile_headers(${P_NAME} REUSE_FROM ${P_PCH})
  if(QUAV_TESTS AND P_TESTS)
    quav_test(NAME ${P_NAME}_test SOURCES ${P_TESTS} DEPS ${P_NAME} ${P_TEST_DEPS}
              PCH ${P_TEST_PCH} SHARDS ${P_TEST_SHARDS})
  endif()
endfunction()

# A test executable of its own beside a package's (for tests of one part of a large package):
#
#   quav_test(NAME <target> SOURCES a_test.cc ... DEPS <targets...> [PCH <target>] [SHARDS n])
#
# SHARDS n runs the program as n tests <target>_0 .. <target>_<n-1>, each its share of the cases
# (the test framework's sharding), so that a long program does not hold the suite's end alone.
function(quav_test)
  cmake_parse_arguments(T "" "NAME;PCH;SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT QUAV_TESTS)
    return()
  endif()
  if(NOT T_PCH)
    set(T_PCH quav_pch_test)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock quav_test_main)
  target_precompile_headers(${T_NAME} REUSE_FROM ${T_PCH})
  quav_add_test(${T_NAME} SHARDS ${T_SHARDS})
endfunction()

# Registers the test program <target> with CTest, with the sanitizers' settings and the time
# limit every test has; SHARDS n as in quav_test. For a test program built by hand rather than
# by quav_test.
#
#   quav_add_test(<target> [SHARDS n])
function(quav_add_test target)
  cmake_parse_arguments(T "" "SHARDS" "" ${ARGN})
  quav_test_sources(${target})
  set(env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    set(names "")
    foreach(i RANGE ${last})
      add_test(NAME ${target}_${i} COMMAND ${target})
      set_tests_properties(${target}_${i} PROPERTIES TIMEOUT ${QUAV_TEST_TIMEOUT}
          ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND names ${target}_${i})
    endforeach()
    set_property(GLOBAL PROPERTY quav_tests_of_${target} ${names})
  else()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${QUAV_TEST_TIMEOUT} ENVIRONMENT "${env}")
    set_property(GLOBAL PROPERTY quav_tests_of_${target} ${target})
  endif()
endfunction()

# Sets the time limit in seconds of the tests a test program runs as, in place of
# QUAV_TEST_TIMEOUT.
function(quav_test_timeout target seconds)
  get_property(names GLOBAL PROPERTY quav_tests_of_${target})
  set_tests_properties(${names} PROPERTIES TIMEOUT ${seconds})
endfunction()

# Sets the ctest COST of the tests a test program runs as (its shards split it): the long ones
# start first, so that none runs alone at the end.
function(quav_test_cost target cost)
  get_property(names GLOBAL PROPERTY quav_tests_of_${target})
  list(LENGTH names n)
  math(EXPR each "${cost} / ${n}")
  set_tests_properties(${names} PROPERTIES COST ${each})
endfunction()

# Names the programs of the build that a test or benchmark starts: each NAME=<target> becomes the
# macro NAME, an expression for the target's file below the build folder, found when the program
# runs (base/build_tree_testing.h), and the target is built first.
#
#   quav_test_programs(<target> [INTERFACE] NAME=<program target>...)
function(quav_test_programs target)
  set(scope PRIVATE)
  foreach(pair ${ARGN})
    if(pair STREQUAL "INTERFACE")
      set(scope INTERFACE)
      continue()
    endif()
    string(REPLACE "=" ";" name_program ${pair})
    list(GET name_program 0 name)
    list(GET name_program 1 program)
    set(file "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${CMAKE_BINARY_DIR}>")
    target_compile_definitions(${target} ${scope}
        "${name}=quav::base::testing::BuiltFile(\"${file}\")")
    add_dependencies(${target} ${program})
  endforeach()
endfunction()

# A store's schema steps: the .sql files of the calling folder, embedded at build time by the store's
# own script into steps.cc (namespace quav::dbschema::NAME, header app/dbschema/NAME/steps.h), as
# the package dbschema_NAME with its steps_test.cc and any more TESTS. WHAT names the tables in the
# build's log.
function(quav_schema_steps)
  cmake_parse_arguments(S "" "NAME;WHAT" "TESTS;TEST_DEPS" ${ARGN})
  file(GLOB step_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.sql)
  set(steps_cc ${CMAKE_BINARY_DIR}/gen/app/dbschema/${S_NAME}/steps.cc)
  set(embed_script ${CMAKE_SOURCE_DIR}/app/dbschema/store/embed_steps.cmake)
  add_custom_command(
    OUTPUT ${steps_cc}
    COMMAND ${CMAKE_COMMAND} -DOUT=${steps_cc} -DNAMESPACE=quav::dbschema::${S_NAME}
            -DHEADER=app/dbschema/${S_NAME}/steps.h "-DFILES=${step_files}"
            -P ${embed_script}
    DEPENDS ${step_files} ${embed_script}
    COMMENT "Embedding the ${S_WHAT} schema steps"
    VERBATIM)
  quav_package(NAME dbschema_${S_NAME}
    SOURCES ${steps_cc}
    DEPS base
    TESTS steps_test.cc ${S_TESTS}
    TEST_DEPS ${S_TEST_DEPS})
endfunction()
