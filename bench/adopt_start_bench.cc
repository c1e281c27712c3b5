// What the take-over of the former product costs a start that has it behind it: a cold
// `quav --dry-run session list` in a home whose .quav holds the take-over's marker (the start
// reads and parses it, then goes on), beside the same command with --config naming that folder,
// which skips the take-over, run in turns in the same run. Prints each median and their ratio.
// The aim: within 1.1 times.
//
//   adopt_start_bench [RUNS]     (default 200 runs of each)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "bench/process_rig.h"

using quav::bench::Median;
using quav::bench::RunOnce;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs <= 0) runs = 200;
  quav::base::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string own = home + "/.quav";
  quav::base::MakeDirs(own, 0700);
  quav::base::WriteFileAtomic(own + "/entrypoint.json", "{\n  \"host\": {\n    \"data_dir\": \"" +
                                                            home + "/.local/share/qel\"\n  }\n}\n");
  quav::base::WriteFileAtomic(own + "/adopted.json",
                              "{\n  \"former\": {\n    \"data\": \"" + home +
                                  "/.local/share/qel\",\n    \"config\": \"" + home +
                                  "/.config/qel\"\n  },\n  \"data\": \"" + home +
                                  "/.local/share/qel\",\n  \"at\": "
                                  "\"2026-12-30T05:03:20.5Z\",\n  \"removed\": true\n}\n");
  // This process's variables, without the program's own and with the home above.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("QUAV_") || entry.starts_with("QEL_") || entry.starts_with("HOME=") ||
        entry.starts_with("XDG_")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  struct Subject {
    const char* label;
    std::vector<std::string> argv;
    std::vector<double> ms;
  };
  std::vector<Subject> subjects = {
      {"with the take-over's look", {QUAV_BIN, "--dry-run", "session", "list"}, {}},
      {"--config, no look", {QUAV_BIN, "--config=" + own, "--dry-run", "session", "list"}, {}},
  };
  for (Subject& s : subjects) {
    for (int i = 0; i < 5; ++i) RunOnce(s.argv, &env);
  }
  for (int i = 0; i < runs; ++i) {
    for (Subject& s : subjects) {
      double ms = RunOnce(s.argv, &env);
      if (ms < 0) {
        std::fprintf(stderr, "adopt_start_bench: %s failed\n", s.label);
        return 1;
      }
      s.ms.push_back(ms);
    }
  }
  const double look = Median(subjects[0].ms);
  const double skip = Median(subjects[1].ms);
  std::printf("%-28s %10s\n", "quav --dry-run session list", "median ms");
  for (const Subject& s : subjects) std::printf("%-28s %10.3f\n", s.label, Median(s.ms));
  std::printf("ratio %.3f\n%s: within 1.1 times\n", look / skip, look <= 1.1 * skip ? "yes" : "no");
  return 0;
}
