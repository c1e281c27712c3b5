quav_bench(launcher_bench launcher_pipes launcher base)
# The harness the benchmark starts: the launcher tests' stand-in program.
add_executable(launcher_bench_harness
    ${CMAKE_SOURCE_DIR}/app/module/session/launcher/pipes/fake_harness.cc)
add_dependencies(launcher_bench launcher_bench_harness)
target_compile_definitions(launcher_bench PRIVATE
    FAKE_HARNESS="$<TARGET_FILE:launcher_bench_harness>")
