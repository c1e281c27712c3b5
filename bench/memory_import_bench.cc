// `quav memory import FILE --preview --dry-run` of a 20 MB export, as a whole process (it reads
// the file strictly, splits it into parts and prints the plan, reaching no host), beside one
// parse of the same file in this process. Prints each median and the ratio. The aim: the dry run
// within twice the one parse.
//
//   memory_import_bench [RUNS]     (default 10 runs of each)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "bench/process_rig.h"

using quav::bench::Median;
using quav::bench::RunOnce;

namespace {

// An export document of small memories, about `bytes` long.
std::string Document(size_t bytes) {
  nlohmann::json memories = nlohmann::json::array();
  std::string text(400, 'w');
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    nlohmann::json m = {{"origin", "mem_" + std::to_string(i)},
                        {"title", "memory " + std::to_string(i)},
                        {"text", text},
                        {"tags", {"bench", "import"}},
                        {"state", 1},
                        {"made_by", "person"},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"updated_at", "2026-01-01T00:00:00Z"}};
    size += m.dump(2).size() + 6;
    memories.push_back(std::move(m));
  }
  return nlohmann::json{
      {"schema_version", 1}, {"exported_at", "2026-01-02T03:04:05Z"}, {"memories", memories}}
      .dump(2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (runs <= 0) runs = 10;
  quav::base::TempDir dir;
  const std::string path = dir.path() + "/export.json";
  const std::string doc = Document(size_t{20} << 20);
  quav::base::WriteFileAtomic(path, doc);
  const std::vector<std::string> env = quav::bench::HomeEnv(dir.path());
  const std::vector<std::string> argv_quav = {QUAV_BIN, "memory",    "import",
                                              path,     "--preview", "--dry-run"};

  if (RunOnce(argv_quav, &env) < 0) {
    std::fprintf(stderr, "memory_import_bench: the dry run failed\n");
    return 1;
  }
  std::vector<double> dry, parse;
  for (int i = 0; i < runs; ++i) {
    dry.push_back(RunOnce(argv_quav, &env));
    auto start = std::chrono::steady_clock::now();
    nlohmann::json parsed = nlohmann::json::parse(quav::base::ReadFile(path));
    auto end = std::chrono::steady_clock::now();
    if (parsed["memories"].empty()) return 1;
    parse.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  const double d = Median(dry), p = Median(parse);
  std::printf("export of %zu bytes\n", doc.size());
  std::printf("%-40s %10s\n", "what", "median ms");
  std::printf("%-40s %10.1f\n", "quav memory import --preview --dry-run", d);
  std::printf("%-40s %10.1f\n", "one parse of the file (read included)", p);
  std::printf("ratio %.2f: %s\n", d / p, d <= 2 * p ? "yes, within twice one parse" : "no");
  return 0;
}
