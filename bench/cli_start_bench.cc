// The command line's cold start, as whole processes: `quav version`, `quav help` and a route
// command's dry run (`quav --dry-run session list`, which builds the command tree and the
// request but sends nothing), each beside a trivial C++
// program that prints one line, run in turns in the same run. Prints each median, and the ratio
// to the trivial program's. The aim: within twice the trivial program and under 20 ms.
//
//   cli_start_bench [RUNS [QUAV...]]     (default 200 runs of each)
//
// Each further QUAV program (another build of it, say) is timed in the same turns, its lines
// labelled with its path; the verdict stays the built program's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_tree_testing.h"
#include "bench/process_rig.h"

using quav::bench::Median;
using quav::bench::RunOnce;

namespace {

struct Subject {
  std::string label;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs <= 0) runs = 200;
  std::vector<Subject> subjects = {
      {"trivial", {TRIVIAL_BIN}, {}},
      {"quav version", {QUAV_BIN, "version"}, {}},
      {"quav help", {QUAV_BIN, "help"}, {}},
      {"quav --dry-run session list", {QUAV_BIN, "--dry-run", "session", "list"}, {}},
  };
  const size_t own = subjects.size();
  for (int i = 2; i < argc; ++i) {
    std::string other = argv[i];
    subjects.push_back({other + " version", {other, "version"}, {}});
    subjects.push_back({other + " help", {other, "help"}, {}});
    subjects.push_back(
        {other + " --dry-run session list", {other, "--dry-run", "session", "list"}, {}});
  }
  // A few runs first, so that every program is in the page cache.
  for (Subject& s : subjects) {
    for (int i = 0; i < 5; ++i) RunOnce(s.argv);
  }
  // In turns, so that the machine's drifts fall on every subject alike.
  for (int i = 0; i < runs; ++i) {
    for (Subject& s : subjects) {
      double ms = RunOnce(s.argv);
      if (ms < 0) {
        std::fprintf(stderr, "cli_start_bench: %s failed\n", s.label.c_str());
        return 1;
      }
      s.ms.push_back(ms);
    }
  }
  double base = Median(subjects[0].ms);
  std::printf("%-26s %10s %8s\n", "program", "median ms", "ratio");
  bool within = true;
  for (size_t i = 0; i < subjects.size(); ++i) {
    const Subject& s = subjects[i];
    double m = Median(s.ms);
    std::printf("%-26s %10.3f %8.2f\n", s.label.c_str(), m, m / base);
    if (i > 0 && i < own && (m > 2 * base || m > 20)) within = false;
  }
  std::printf("%s: within twice the trivial program and under 20 ms\n", within ? "yes" : "no");
  return 0;
}
