# One static library per package folder, one <package>_test executable per package.
#
#   quav_package(NAME <target> SOURCES a.cc b.cc DEPS <targets...>
#                TESTS a_test.cc ... TEST_DEPS <targets...>)
#
# Every library shares one precompiled header (cmake/pch.h), built once by quav_pch; the test
# executables share a second one (cmake/pch_test.h: the same plus GoogleTest and gMock), built
# once by quav_pch_test. quav_fuzz (cmake/fuzz.cmake) declares a package's libFuzzer targets.

# Before the precompiled header, whose flags must be every compile's.
include(${CMAKE_SOURCE_DIR}/cmake/fuzz.cmake)

add_library(quav_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
target_link_libraries(quav_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(quav_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)

# gtest.h and gmock.h cost every test source more than its own code does; GTest's link brings
# the definitions (GTEST_HAS_PTHREAD) its compiles use, so the header fits them.
if(QUAV_TESTS)
  add_library(quav_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_test.cc)
  target_link_libraries(quav_pch_test PUBLIC fmt::fmt nlohmann_json::nlohmann_json GTest::gmock
                        GTest::gtest)
  target_precompile_headers(quav_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch_test.h)
endif()

function(quav_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_DATA" ${ARGN})
  add_library(${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${P_NAME} PUBLIC fmt::fmt ${P_DEPS})
  target_precompile_headers(${P_NAME} REUSE_FROM quav_pch)
  if(QUAV_TESTS AND P_TESTS)
    quav_test(NAME ${P_NAME}_test SOURCES ${P_TESTS} DEPS ${P_NAME} ${P_TEST_DEPS})
  endif()
endfunction()

# A test executable of its own beside a package's (for tests of one part of a large package):
#
#   quav_test(NAME <target> SOURCES a_test.cc ... DEPS <targets...>)
function(quav_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT QUAV_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${T_NAME} REUSE_FROM quav_pch_test)
  target_compile_definitions(${T_NAME} PRIVATE
      QUAV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUAV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
