// One HTTP round trip over the host's Unix socket to a trivial operation (a small JSON answer
// through Respond), beside a bare echo of the same bytes over a Unix socket in the same run: the
// difference is what the server and the framework cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/server.h"
#include "base/error.h"
#include "bench/socket_rig.h"
#include "server/api/model/common.h"

namespace quav {
namespace {

using benchrig::Address;
using benchrig::Connect;
using benchrig::SendAll;
using benchrig::TempDir;

// A GET without a body, 46 bytes in all; the echo benchmark sends these same bytes and waits for
// that many back.
constexpr std::string_view kRequest = "GET /bench/v1/receipt HTTP/1.1\r\nHost: quav\r\n\r\n";

// Reads one answer with a Content-Length; returns its body's size.
size_t ReadAnswer(int fd, std::string& buf) {
  // The buffer starts empty for each answer, so the caller must have only one request outstanding
  // on the connection.
  buf.clear();
  char chunk[4096];
  size_t header_end = std::string::npos, need = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw base::Error("the server closed");
    buf.append(chunk, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      // The blank line may arrive split over two reads, so the whole buffer is searched again
      // after each one.
      if (header_end == std::string::npos) continue;
      size_t at = buf.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the line's end. With the
      // headers' end found at 120 and a length of 85, need is 120 + 4 + 85 = 209, and 85 is
      // returned.
      need = header_end + 4 + std::stoul(buf.substr(at + 16));
    }
    if (buf.size() >= need) return need - header_end - 4;
  }
}

void BM_HTTPRoundTrip(benchmark::State& state) {
  std::string dir = TempDir();
  std::string path = dir + "/s";
  api::Receipt receipt;
  receipt.CommandID = "c_0123456789";
  receipt.Outcome = api::WriteOutcome::APPLIED;
  receipt.RecordedAt = "2026-01-02T03:04:05.678Z";
  {
    // The handler holds the receipt by reference, so the receipt is declared outside the block in
    // which the server lives.
    httpapi::Server server(std::make_shared<base::http::HandlerFunc>(
                               [&](base::http::ResponseWriter& w, base::http::Request&) {
                                 httpapi::Respond(w, receipt);
                               }),
                           {.connection_context = httpapi::StreamConnection});
    server.ListenUnix(path);
    // Connecting once before the loop keeps connection setup out of the timings; every iteration
    // reuses this connection.
    int fd = Connect(path);
    std::string buf;
    for (auto _ : state) {
      SendAll(fd, kRequest);
      benchmark::DoNotOptimize(ReadAnswer(fd, buf));
    }
    // The buffer still holds the last answer, so this counts its headers as well as its body.
    state.counters["answer_bytes"] = static_cast<double>(buf.size());
    ::close(fd);
  }
  std::filesystem::remove_all(dir);
}
// Wall time is measured because the answering is done outside the benchmark's own thread, whose
// CPU time would leave it out.
BENCHMARK(BM_HTTPRoundTrip)->UseRealTime();

void BM_SocketEcho(benchmark::State& state) {
  std::string dir = TempDir();
  std::string path = dir + "/e";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(path);
  // The socket listens before the thread starts, so the connect below can succeed even if accept
  // has not yet been called.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    throw base::ErrnoError("listen", errno);
  }
  std::jthread echo([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means the client has closed its end, which is how the thread normally finishes.
      if (n <= 0) break;
      if (::send(fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(fd);
  });
  int fd = Connect(path);
  char back[4096];
  for (auto _ : state) {
    SendAll(fd, kRequest);
    size_t got = 0;
    // A stream socket may hand the echo back in pieces, so the bytes are counted until the full
    // request has returned.
    while (got < kRequest.size()) {
      ssize_t n = ::recv(fd, back, sizeof back, 0);
      if (n <= 0) throw base::Error("the echo closed");
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(got);
  }
  ::close(fd);
  // The client's descriptor must be closed before this join: the echo thread would otherwise stay
  // blocked in recv.
  echo.join();
  ::close(listener);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SocketEcho)->UseRealTime();

}  // namespace
}  // namespace quav

BENCHMARK_MAIN();
