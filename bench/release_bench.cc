// The release code beside the outside tools it stands for, as ratios of medians (run it pinned,
// e.g. `taskset -c 2-5 build/release/bench/release_bench [ROUNDS [tree|patch|fetch]]`, on a
// Release build):
//   - TreeOf of a 200 MB tree beside `sha256sum` of its files;
//   - MakePatch of two 90 MiB binaries beside `zstd --patch-from -19` (wall time and peak RSS,
//     each in a process of its own), ApplyPatch beside `zstd -d --patch-from`;
//   - a 100 MB fetch from a loopback index resumed after a cut beside a whole one.
// The trees and binaries are made in a temporary folder: the binaries from the system's shared
// libraries, the later one with changes spread through it and a new block in the middle.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/caller/releases/releases.h"
#include "app/internal/httpclient/test_server.h"
#include "app/internal/release/patch.h"
#include "app/internal/release/tree.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace quav;

struct Run {
  double seconds = 0;
  double peak_mib = 0;  // of the process that did the work
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs fn in a child process: its wall time and peak resident size.
Run InChild(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measured run failed\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), ru.ru_maxrss / 1024.0};
}

Run Shell(const std::string& cmd) {
  return InChild([&] {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
}

template <class F>
std::pair<Run, Run> Medians(int rounds, F ours, const std::string& theirs) {
  std::vector<double> a, b, ar, br;
  for (int i = 0; i < rounds; ++i) {
    Run x = InChild(ours), y = Shell(theirs);
    a.push_back(x.seconds);
    ar.push_back(x.peak_mib);
    b.push_back(y.seconds);
    br.push_back(y.peak_mib);
  }
  return {{Median(a), Median(ar)}, {Median(b), Median(br)}};
}

void Print(const char* what, const std::pair<Run, Run>& m, const char* baseline) {
  std::printf("%-34s %8.3f s %8.1f MiB | %-28s %8.3f s %8.1f MiB | time %.2fx, memory %.2fx\n",
              what, m.first.seconds, m.first.peak_mib, baseline, m.second.seconds,
              m.second.peak_mib, m.first.seconds / m.second.seconds,
              m.first.peak_mib / m.second.peak_mib);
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // A part alone: "tree", "patch" or "fetch".
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* part) { return only.empty() || only == part; };
  base::TempDir tmp("release_bench");
  const std::string dir = tmp.path();
  std::printf("workers for patches: %d; rounds: %d\n", release::CompressWorkers(), rounds);

  // A 200 MB tree: 10 files of 10 MB, 900 of 100 KB, 2000 of 5 KB, in folders.
  if (runs("tree")) {
    std::mt19937_64 r(1);
    auto noise = [&](size_t n) {
      std::string s(n, '\0');
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = r();
        std::memcpy(s.data() + i, &v, 8);
      }
      return s;
    };
    for (int i = 0; i < 10; ++i) {
      fs::create_directories(dir + "/tree/big");
      base::WriteFileAtomic(fmt::format("{}/tree/big/{}", dir, i), noise(10'000'000), 0644);
    }
    for (int i = 0; i < 900; ++i) {
      fs::create_directories(fmt::format("{}/tree/mid/{}", dir, i % 30));
      base::WriteFileAtomic(fmt::format("{}/tree/mid/{}/{}", dir, i % 30, i), noise(100'000), 0644);
    }
    for (int i = 0; i < 2000; ++i) {
      fs::create_directories(fmt::format("{}/tree/small/{}", dir, i % 100));
      base::WriteFileAtomic(fmt::format("{}/tree/small/{}/{}", dir, i % 100, i), noise(5'000),
                            0644);
    }
    const std::string tree = dir + "/tree";
    release::TreeOf(tree);  // warm the page cache
    Print("TreeOf (200 MB, 2910 files)",
          Medians(
              rounds, [&] { release::TreeOf(tree); },
              "find " + tree + " -type f -print0 | xargs -0 sha256sum > /dev/null"),
          "sha256sum of its files");
    fs::remove_all(tree);
  }

  // Two 90 MiB binaries.
  if (runs("patch")) {
    const size_t size = 90u << 20;
    std::string old_bin = Binary(size);
    std::string new_bin = old_bin;
    std::mt19937 r(2);
    for (size_t at = 4096; at + 64 < new_bin.size(); at += 1 << 20) {
      for (int k = 0; k < 64; ++k) new_bin[at + k] = static_cast<char>(r());
    }
    // A block of code the old one does not have, in the middle.
    new_bin.insert(new_bin.size() / 2, Binary(size + (2 << 20)).substr(size));
    new_bin.resize(size);
    base::WriteFileAtomic(dir + "/old", old_bin, 0755);
    base::WriteFileAtomic(dir + "/new", new_bin, 0755);
    const std::string patch_file = dir + "/patch";
    auto make = Medians(
        rounds,
        [&] {
          base::WriteFileAtomic(patch_file, release::MakePatch(dir + "/old", dir + "/new", "", ""),
                                0644);
        },
        "zstd -q -f -19 --patch-from=" + dir + "/old " + dir + "/new -o " + dir + "/new.zst");
    Print("MakePatch (90 MiB)", make, "zstd --patch-from -19");
    std::printf("  patch %.2f MiB, zstd %.2f MiB\n", fs::file_size(patch_file) / 1048576.0,
                fs::file_size(dir + "/new.zst") / 1048576.0);
    const std::string archive = base::ReadFile(patch_file);
    auto apply = Medians(
        rounds,
        [&] {
          fs::remove(dir + "/made");
          release::ApplyPatch(archive, dir + "/old", dir + "/made", int64_t{1} << 30);
        },
        "zstd -q -f -d --long=31 --patch-from=" + dir + "/old " + dir + "/new.zst -o " + dir +
            "/unzstd");
    Print("ApplyPatch (90 MiB)", apply, "zstd -d --patch-from");
    if (base::ReadFile(dir + "/made") != new_bin) {
      std::fprintf(stderr, "the patch did not rebuild the file\n");
      return 1;
    }
  }

  // 100 MB from a loopback index: whole, and resumed after a cut at 60 MB.
  if (runs("fetch")) {
    const std::string body(100'000'000, 'q');
    bool cut = false;
    httpclient::testing::TestServer server({}, [&](const httpclient::testing::Exchange& ex,
                                                   const base::Context&) {
      std::string range = ex.header.Get("Range");
      if (!range.empty()) {
        int64_t from = std::stoll(range.substr(6));
        return httpclient::testing::Reply(
            206, body.substr(static_cast<size_t>(from)),
            {{"ETag", "\"b\""},
             {"Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size())}});
      }
      if (cut) {
        std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"b\"\r\n\r\n", body.size());
        return httpclient::testing::Answer{.raw = head + body.substr(0, 60'000'000), .close = true};
      }
      return httpclient::testing::Reply(200, body, {{"ETag", "\"b\""}});
    });
    base::Context ctx;
    std::vector<double> whole, resumed, through;
    for (int i = 0; i < rounds; ++i) {
      releases::Releases mem;
      releases::Releases part(releases::Releases::Options{.Partial = dir + "/downloads"});
      cut = false;
      auto t0 = std::chrono::steady_clock::now();
      mem.Fetch(ctx, server.Url("/"), "object", 200'000'000, nullptr);
      auto t1 = std::chrono::steady_clock::now();
      part.Fetch(ctx, server.Url("/"), "object", 200'000'000, nullptr);
      auto t2 = std::chrono::steady_clock::now();
      cut = true;
      try {
        part.Fetch(ctx, server.Url("/"), "object", 200'000'000, nullptr);
      } catch (const std::exception&) {
      }
      cut = false;
      auto t3 = std::chrono::steady_clock::now();
      std::string got = part.Fetch(ctx, server.Url("/"), "object", 200'000'000, nullptr);
      auto t4 = std::chrono::steady_clock::now();
      if (got != body) {
        std::fprintf(stderr, "the resumed fetch is not the file\n");
        return 1;
      }
      whole.push_back(std::chrono::duration<double>(t1 - t0).count());
      through.push_back(std::chrono::duration<double>(t2 - t1).count());
      resumed.push_back(std::chrono::duration<double>(t4 - t3).count());
    }
    std::printf(
        "fetch of 100 MB: whole %.3f s, whole through the partial folder %.3f s (%.2fx), "
        "the last 40 MB resumed %.3f s (%.2fx of whole)\n",
        Median(whole), Median(through), Median(through) / Median(whole), Median(resumed),
        Median(resumed) / Median(whole));
  }
  return 0;
}
