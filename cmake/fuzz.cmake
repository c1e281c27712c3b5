# libFuzzer targets, built only on demand and with clang (`make fuzz`, or by hand:
#   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#         -DQUAV_SANITIZE=ON -DQUAV_FUZZ=ON
#   cmake --build build/fuzz --target fuzz && build/fuzz/plydoc/plydoc_json_fuzz).
#
#   quav_fuzz(NAME <target> SOURCES fuzz_<what>.cc DEPS <targets...>)
#
# declares one target beside its package; its seed corpus, when it has one, is
# testdata/fuzz/<target>/ in the package's folder. The target `fuzz` builds them all, and
# fuzz_targets.tsv in the build folder lists each (name, executable, seed folder) for the runner.

option(QUAV_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(QUAV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUAV_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage for every library a target links, the shared precompiled header included, so that
  # the header's flags match every compile.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzz)
  set(QUAV_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.tsv)
  file(WRITE ${QUAV_FUZZ_LIST} "")
endif()

function(quav_fuzz)
  if(NOT QUAV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  # Compiled like the libraries (fuzzer-no-link is the coverage half of -fsanitize=fuzzer); the
  # link brings libFuzzer's main.
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_precompile_headers(${F_NAME} REUSE_FROM quav_pch)
  add_dependencies(fuzz ${F_NAME})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${F_NAME})
  if(NOT IS_DIRECTORY ${seeds})
    set(seeds "")
  endif()
  file(APPEND ${QUAV_FUZZ_LIST} "${F_NAME}\t${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}\t${seeds}\n")
endfunction()
