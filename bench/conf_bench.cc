// Loading a configuration folder the size of a real one (fifteen settings modules, about 200
// settings, two includes, two env files), and one live read, beside the floor: reading and
// hashing the same files raw.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "base/file.h"
#include "base/sha256.h"
#include "plydoc/parse.h"
#include "plydoc/snapshot.h"
#include "plydoc/stamp.h"

namespace {

namespace s = quav::settings;
namespace fs = std::filesystem;
using quav::base::kSecond;

constexpr int kModules = 13;  // besides host and harness
// Thirteen fields over five kinds give strings, ints and durations three each (for strings f is 0,
// 5 and 10) and bools and lists two each. With thirteen modules that makes 169 settings, before
// those of host and harness.
constexpr int kFieldsPerModule = 13;

// Thirteen modules of every common kind, declared once.
const quav::conf::Modules& AllModules() {
  static const quav::conf::Modules mods = [] {
    quav::conf::Modules out{quav::conf::Host(), quav::conf::Harness()};
    for (int m = 0; m < kModules; ++m) {
      std::vector<s::Field> fields;
      for (int f = 0; f < kFieldsPerModule; ++f) {
        std::string key = "k" + std::to_string(f);
        auto label = s::Label("Setting " + key, "设置");
        // The kind chosen here must agree with the case ValueText picks for the same f, or the
        // folder would give a setting a value of another kind.
        switch (f % 5) {
          case 0:
            fields.push_back(s::String(key, "text", label));
            break;
          case 1:
            fields.push_back(s::Int(key, 5, s::Range(int64_t{0}, int64_t{1000000}), label));
            break;
          case 2:
            fields.push_back(s::Duration(key, 30 * kSecond,
                                         s::Range(quav::base::Duration(0), 3600 * kSecond), label));
            break;
          case 3:
            fields.push_back(s::Bool(key, false, label));
            break;
          default:
            fields.push_back(s::List(key, {"a"}, label));
            break;
        }
      }
      out.push_back(s::Declare("mod" + std::to_string(m), std::move(fields)));
    }
    return out;
  }();
  return mods;
}

// The value written for field f of module m, as text that fits into the given format. Only lists
// need to know the format; the other values are spelled alike in JSON, YAML and TOML.
std::string ValueText(int f, int m, std::string_view fmt) {
  bool yaml = fmt == "yaml";
  switch (f % 5) {
    case 0:
      // Odd modules refer to a variable and even ones hold plain text, so both forms are loaded: f
      // = 5 in mod3 gives "${NAME_5:-x}-box", in mod2 "plain".
      return m % 2 ? "\"${NAME_" + std::to_string(f) + ":-x}-box\"" : "\"plain\"";
    case 1:
      return std::to_string(100 + f);
    case 2:
      // Gives 3m, 8m and 13m for f = 2, 7 and 12, inside the declared range, which ends at 3600
      // seconds.
      return "\"" + std::to_string(f + 1) + "m\"";
    case 3:
      return "true";
    default:
      return yaml ? "[a, b, c]" : "[\"a\", \"b\", \"c\"]";
  }
}

// Owns a temporary folder of five files: the constructor writes them, the destructor removes the
// whole folder.
struct Folder {
  std::string dir;
  std::vector<std::string> files;

  Folder() {
    // A writable array, because mkdtemp puts the chosen name over the X's in place.
    char tmpl[] = "/tmp/conf_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    // Left without a closing brace or a trailing comma: each inline module below brings its own
    // leading comma, and the brace follows after the loop.
    std::string json =
        "{\n  \"host\": {\"daemon_grace\": \"1h\", \"service\": \"login\"},\n"
        "  \"harness\": {\"connect\": \"off\"},\n"
        "  \"mod0\": \"@file:more.yaml\",\n  \"mod1\": \"@file:more.toml\"";
    std::string yaml, toml;
    for (int m = 0; m < kModules; ++m) {
      // The fields of mod0 and mod1 go to the included files as top-level keys, since the
      // entrypoint names each file as that module's whole value.
      if (m == 0) {
        for (int f = 0; f < kFieldsPerModule; ++f) {
          yaml += "k" + std::to_string(f) + ": " + ValueText(f, m, "yaml") + "\n";
        }
        continue;
      }
      if (m == 1) {
        for (int f = 0; f < kFieldsPerModule; ++f) {
          toml += "k" + std::to_string(f) + " = " + ValueText(f, m, "toml") + "\n";
        }
        continue;
      }
      json += ",\n  \"mod" + std::to_string(m) + "\": {";
      for (int f = 0; f < kFieldsPerModule; ++f) {
        json += (f ? ", " : "") + std::string("\"k") + std::to_string(f) +
                "\": " + ValueText(f, m, "json");
      }
      json += "}";
    }
    json += "\n}\n";
    // The entrypoint has to be written first: BM_ParseEntrypoint takes files.front() as its path.
    Write("entrypoint.json", json);
    Write("more.yaml", yaml);
    Write("more.toml", toml);
    std::string env_a, env_b;
    // The step of five defines NAME_0, NAME_5 and NAME_10, exactly the names ValueText can refer
    // to.
    for (int f = 0; f < kFieldsPerModule; f += 5) env_a += "NAME_" + std::to_string(f) + "=n\n";
    env_b = "OTHER=1\nUNUSED=2\n";
    Write("a.env", env_a);
    Write("b.env", env_b);
  }
  ~Folder() { fs::remove_all(dir); }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is listed.
    std::ofstream(dir + "/" + name) << text;
    files.push_back(dir + "/" + name);
  }
};

// The folder as a host meets it: its times older than the stamps' margin, so that a stamp of
// it is trusted (its files were just written).
Folder& TheFolder() {
  static Folder f;
  [[maybe_unused]] static const bool settled = [] {
    // The stamp is taken anew on each pass and compared with the current time, until the folder's
    // times are old enough.
    while (!plydoc::settled(plydoc::stampOf(f.dir), quav::base::Now())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }();
  return f;
}

quav::conf::Inputs Inputs() {
  quav::conf::Inputs in;
  in.Flags = {{"config", TheFolder().dir}};
  in.GOOS = "linux";
  in.Home = "/home/bench";
  // Answers every name as unset, so the environment of the shell that runs the benchmark cannot
  // change the result.
  in.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return in;
}

void BM_RawReadAndHash(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : TheFolder().files) {
      benchmark::DoNotOptimize(quav::base::Sha256(quav::base::ReadFile(f)));
    }
  }
}
BENCHMARK(BM_RawReadAndHash);

void BM_Load(benchmark::State& state) {
  for (auto _ : state) {
    auto c = quav::conf::Config::Load(AllModules(), Inputs());
    benchmark::DoNotOptimize(c);
  }
  // Loaded once more outside the loop, only to count the settings without timing the count.
  auto c = quav::conf::Config::Load(AllModules(), Inputs());
  state.counters["settings"] = static_cast<double>(c->All().size());
}
BENCHMARK(BM_Load);

void BM_LiveRead(benchmark::State& state) {
  auto c = quav::conf::Config::Load(AllModules(), Inputs());
  auto reader = c->Live(*quav::conf::Harness(), "connect");
  for (auto _ : state) benchmark::DoNotOptimize(reader());
}
BENCHMARK(BM_LiveRead);

// The parts of a load on their own: opening the folder, parsing the entrypoint's text, and
// resolving the settings over an opened tree (without origins).
void BM_Open(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plydoc::Open(TheFolder().dir));
}
BENCHMARK(BM_Open);

void BM_ParseEntrypoint(benchmark::State& state) {
  const std::string& path = TheFolder().files.front();
  // Read before the loop, so that this read is not part of the parse time.
  std::string text = quav::base::ReadFile(path);
  for (auto _ : state) benchmark::DoNotOptimize(plydoc::parseJSON(path, text));
}
BENCHMARK(BM_ParseEntrypoint);

void BM_Resolve(benchmark::State& state) {
  // Opened once and kept for the whole loop, as Resolve is handed a pointer into its tree.
  plydoc::Snapshot snap = plydoc::Open(TheFolder().dir);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s::Resolve(AllModules(), {}, Inputs().Env, &snap.Tree, nullptr,
                                        {{"goos", "linux"}, {"home", "/home/bench"}}));
  }
}
BENCHMARK(BM_Resolve);

}  // namespace

int main(int argc, char** argv) {
  // Made, and settled, before anything is timed: a benchmark's first run would hold the wait.
  TheFolder();
  // Initialize takes the flags it knows out of argv; an argument left over ends the program with 1
  // before anything runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
