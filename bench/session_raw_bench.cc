// The session routes' raw-bytes route over the host's Unix socket: a 1 GB sparse file read whole,
// and read as 1 MiB ranges at offsets spread over it. Bytes per second is what a page that draws
// or decodes a large file gets from the host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/module/session/handler/handler.h"
#include "base/error.h"
#include "base/file.h"
#include "bench/socket_rig.h"
#include "server/api/routes/routes.h"

namespace quav {
namespace {

using benchrig::Connect;
using benchrig::SendAll;
using benchrig::TempDir;

constexpr int64_t kFileBytes = int64_t{1} << 30;
constexpr int64_t kRangeBytes = int64_t{1} << 20;

// Reads one answer with a Content-Length, the body counted and dropped; returns its size.
int64_t ReadAnswer(int fd, std::vector<char>& chunk) {
  std::string head;
  int64_t body = 0, need = -1;
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) throw base::Error("the server closed");
    if (need < 0) {
      head.append(chunk.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t at = head.find("Content-Length: ");
      need = std::stoll(head.substr(at + 16));
      body = static_cast<int64_t>(head.size() - end - 4);
    } else {
      body += n;
    }
    if (body >= need) return need;
  }
}

class RawRoute {
 public:
  RawRoute() : dir_(TempDir()) {
    file_ = dir_ + "/big";
    base::Fd fd(::open(file_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.valid() || ::ftruncate(fd.get(), kFileBytes) != 0) {
      throw base::ErrnoError("sparse file", errno);
    }
    std::string file = file_;
    auto mux = session::handler::New(nullptr, [file](const std::string&, const std::string&) {
      session::service::SessionFileBytes f;
      f.File = base::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      f.Path = file;
      f.Size = kFileBytes;
      f.MediaType = "application/octet-stream";
      return f;
    });
    server_ = std::make_unique<httpapi::Server>(mux);
    server_->ListenUnix(dir_ + "/s");
    fd_ = Connect(dir_ + "/s");
  }
  ~RawRoute() {
    ::close(fd_);
    server_->Close();
    std::filesystem::remove_all(dir_);
  }
  int64_t Get(const std::string& range) {
    std::string req = "GET /session/v1/sessions/se_1/raw?path=big HTTP/1.1\r\nHost: quav\r\n";
    if (!range.empty()) req += "Range: " + range + "\r\n";
    SendAll(fd_, req + "\r\n");
    return ReadAnswer(fd_, chunk_);
  }

 private:
  std::string dir_, file_;
  std::unique_ptr<httpapi::Server> server_;
  int fd_ = -1;
  std::vector<char> chunk_ = std::vector<char>(256 << 10);
};

void BM_RawWholeFile(benchmark::State& state) {
  RawRoute route;
  for (auto _ : state) {
    if (route.Get("") != kFileBytes) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_RawWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRanges1MiB(benchmark::State& state) {
  RawRoute route;
  int64_t at = 0;
  for (auto _ : state) {
    // Offsets spread over the file, as a reader that seeks about it asks.
    at = (at + 7919 * kRangeBytes) % (kFileBytes - kRangeBytes);
    std::string range = "bytes=" + std::to_string(at) + "-" + std::to_string(at + kRangeBytes - 1);
    if (route.Get(range) != kRangeBytes) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(state.iterations() * kRangeBytes);
}
BENCHMARK(BM_RawRanges1MiB)->UseRealTime();

}  // namespace
}  // namespace quav

BENCHMARK_MAIN();
