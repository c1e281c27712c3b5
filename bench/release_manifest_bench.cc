// MakeManifest of a release of two packages (a one-file program and a desktop tar.gz holding the
// same program beside 300 small files) against 0 to 5 earlier releases, each with its own program:
// the time should grow by about one patch per earlier release (run it pinned, e.g.
// `taskset -c 2-5 build/release/bench/release_manifest_bench [ROUNDS [MIB]]`, on a Release
// build). The programs are made from the system's shared libraries, each release's with changes
// spread through it; the small files are the same in every release, so that their objects are
// linked from the earlier ones.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/internal/release/publish.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace quav;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Bytes of the system's shared libraries, as much as asked.
std::string Binary(size_t size) {
  std::string out;
  for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
    if (out.size() >= size) break;
    if (!e.is_regular_file() || e.path().extension() != ".so" || e.file_size() < 1 << 16) continue;
    out += base::ReadFile(e.path().string());
  }
  out.resize(size);
  return out;
}

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// A release folder of that version with its program.
std::string Release(const std::string& dir, const std::string& version,
                    const std::string& program) {
  const std::string folder = dir + "/" + version;
  const std::string src = dir + "/src-" + version;
  fs::create_directories(folder);
  fs::create_directories(src + "/quav-desktop/bin");
  base::WriteFileAtomic(folder + "/quav-" + version + "-linux-amd64-headless", program, 0755);
  base::WriteFileAtomic(src + "/quav-desktop/bin/quav", program, 0755);
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(fmt::format("{}/quav-desktop/share/{}", src, i % 10));
    base::WriteFileAtomic(fmt::format("{}/quav-desktop/share/{}/{}", src, i % 10, i),
                          fmt::format("a resource file {}\n", i * 7919) + std::string(2000, 'r'),
                          0644);
  }
  Sh("cd '" + src + "' && tar -czf '" + folder + "/quav-" + version +
     "-linux-amd64-desktop.tar.gz' quav-desktop && rm -rf '" + src + "'");
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 8;
  base::TempDir tmp("release_manifest_bench");
  const std::string dir = tmp.path();
  const int64_t limit = int64_t{1} << 30;

  const std::string base_program = Binary(mib << 20);
  std::mt19937 r(3);
  auto program = [&](int n) {
    std::string p = base_program;
    for (size_t at = 4096 + static_cast<size_t>(n) * 977; at + 64 < p.size(); at += 1 << 19) {
      for (int k = 0; k < 64; ++k) p[at + k] = static_cast<char>(r());
    }
    return p;
  };
  std::vector<std::string> earlier;
  for (int i = 0; i < release::kMostBases; ++i) {
    earlier.push_back(Release(dir, fmt::format("v1.0.{}", i), program(i)));
    std::ostringstream quiet;
    release::MakeManifest(earlier.back(), {}, limit, quiet);
  }
  const std::string next = Release(dir, "v1.1.0", program(9));
  std::printf("a %zu MiB program in 2 packages beside 300 small files; rounds: %d\n", mib, rounds);

  double none = 0;
  for (int k = 0; k <= release::kMostBases; ++k) {
    std::vector<std::string> from(earlier.end() - k, earlier.end());
    std::vector<double> times;
    size_t patches = 0;
    for (int i = 0; i < rounds; ++i) {
      fs::remove_all(next + "/objects");
      fs::remove_all(next + "/patches");
      fs::remove(next + "/manifest.json");
      std::ostringstream quiet;
      auto t0 = std::chrono::steady_clock::now();
      release::Manifest m = release::MakeManifest(next, from, limit, quiet);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      patches = m.Patches.size();
    }
    const double t = Median(times);
    if (k == 0) none = t;
    std::printf("against %d earlier: %7.3f s, %zu patches", k, t, patches);
    if (k > 0) std::printf(", %.3f s an earlier release", (t - none) / k);
    std::printf("\n");
  }
  return 0;
}
