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
endif()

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
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${T_NAME} REUSE_FROM ${T_PCH})
  set(env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    set(names "")
    foreach(i RANGE ${last})
      add_test(NAME ${T_NAME}_${i} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME}_${i} PROPERTIES
          ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND names ${T_NAME}_${i})
    endforeach()
    set_property(GLOBAL PROPERTY quav_tests_of_${T_NAME} ${names})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}")
    set_property(GLOBAL PROPERTY quav_tests_of_${T_NAME} ${T_NAME})
  endif()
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
