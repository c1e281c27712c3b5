// Benchmarks of the claude adapter (to be filled).
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
