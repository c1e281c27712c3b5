// The resident host over its socket, beside a bare socket that answers the same bytes:
// - calls per second and the 99th percentile of one call (a connection of its own, as the host
//   client makes them) with 1 and 32 clients, against the session list of an empty store;
// - the same call with 1 and 32 clients each over one kept-alive connection: calls per second, the
//   median and 99th percentile of one call, the share of calls over a millisecond, and the
//   context switches and processor time of the process per call, beside a bare socket answering
//   the same bytes on kept-alive connections in the same run, and the serve loop's own /-/web;
// - the time from starting a host (Ensure with no host running) to its first answer;
// - the resident set and threads of a host that serves no session, idle.
// `daemon_bench calls kept starts` runs the parts named, all of them without arguments.
// Goals: a call within 1.5 times the bare socket's; on kept-alive connections, with 32 clients, a
// call within 2 times the bare socket's and its 99th percentile within 3 times; an idle host
// under 15 MB.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/ensure.h"
#include "app/daemon/host.h"
#include "app/daemon/private_files.h"
#include "app/daemon/serve.h"
#include "app/internal/store/settings.h"
#include "app/module/agent/settings.h"
#include "app/module/project/settings.h"
#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/settings.h"
#include "app/module/speech/handler/handler.h"
#include "app/module/terminal/handler/handler.h"
#include "base/build_tree_testing.h"
#include "base/error.h"
#include "base/file.h"
#include "bench/host_rig.h"
#include "bench/load_rig.h"
#include "bench/socket_rig.h"

namespace quav {
namespace {

using benchrig::Connect;
using benchrig::SendAll;
using benchrig::TempDir;

using Clock = std::chrono::steady_clock;

using benchrig::Call;
using benchrig::HostRig;
using benchrig::ReadAnswer;

// A bare Unix socket: a thread per connection reads one request head and writes fixed bytes, or,
// kept alive, answers every request head on the connection with them until the client hangs up.
class EchoRig {
 public:
  explicit EchoRig(std::string answer, bool kept_alive = false)
      : dir_(TempDir()), answer_(std::move(answer)), kept_alive_(kept_alive) {
    socket_ = dir_ + "/echo.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 128) != 0) {
      throw base::ErrnoError("echo listen", errno);
    }
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          if (kept_alive_) {
            KeptAlive(c);
          } else {
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
              ssize_t n = ::recv(c, buf, sizeof buf, 0);
              if (n <= 0) break;
              head.append(buf, static_cast<size_t>(n));
            }
            try {
              SendAll(c, answer_);
            } catch (const base::Error&) {
            }
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoRig() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }

 private:
  // Answers each request head as it comes whole, until the client hangs up.
  void KeptAlive(int c) {
    std::string got;
    char buf[4096];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        got.erase(0, end + 4);
        try {
          SendAll(c, answer_);
        } catch (const base::Error&) {
          return;
        }
        continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  std::string dir_, socket_, answer_;
  bool kept_alive_;
  int fd_ = -1;
  std::thread accept_;
};

using benchrig::Figures;

// Calls from `clients` threads for the duration, each a connection of its own.
Figures Load(const std::string& socket, const std::string& request, int clients,
             std::chrono::milliseconds run) {
  return benchrig::Load(clients, run, [&] { Call(socket, request); });
}

// The figures of calls made over kept-alive connections.
struct KeptFigures {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  double over_ms = 0;  // the share of calls that took more than a millisecond
  // Of every thread of the process, clients and servers alike: context switches, voluntary or
  // not, and processor time (user and system), which other work on the machine changes less
  // than it changes the calls per second.
  double switches_per_call = 0;
  double cpu_us_per_call = 0;
};

// What every thread of the process has used so far.
struct Usage {
  long switches = 0;
  double cpu_us = 0;
};
Usage Used() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return 1e6 * static_cast<double>(t.tv_sec) + t.tv_usec; };
  return {u.ru_nvcsw + u.ru_nivcsw, us(u.ru_utime) + us(u.ru_stime)};
}

// Calls from `clients` threads for the duration, each over one connection of its own, opened
// before the clock starts and kept for every call.
KeptFigures KeptLoad(const std::string& socket, const std::string& request, int clients,
                     std::chrono::milliseconds run) {
  std::vector<std::vector<double>> times(clients);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::latch connected(clients);
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&, i] {
      int fd = -1;
      try {
        fd = Connect(socket);
      } catch (const base::Error&) {
        failed = true;
      }
      connected.count_down();
      if (fd < 0) return;
      while (!stop.load()) {
        auto s = Clock::now();
        try {
          SendAll(fd, request);
        } catch (const base::Error&) {
          failed = true;
          break;
        }
        if (ReadAnswer(fd).empty()) {
          failed = true;
          break;
        }
        times[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      ::close(fd);
    });
  }
  connected.wait();
  auto t0 = Clock::now();
  Usage before = Used();
  std::this_thread::sleep_for(run);
  stop = true;
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Usage after = Used();
  if (failed) throw base::Error("bench: a kept-alive connection broke");
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  KeptFigures f;
  f.per_second = static_cast<double>(all.size()) / secs;
  if (!all.empty()) {
    f.median_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    auto slow = std::upper_bound(all.begin(), all.end(), 1000.0);
    f.over_ms = static_cast<double>(all.end() - slow) / static_cast<double>(all.size());
    f.switches_per_call =
        static_cast<double>(after.switches - before.switches) / static_cast<double>(all.size());
    f.cpu_us_per_call = (after.cpu_us - before.cpu_us) / static_cast<double>(all.size());
  }
  return f;
}

void PrintKept(const char* who, const KeptFigures& f) {
  std::printf(
      "    %-24s %8.0f calls/s median %6.0f us p99 %7.0f us, %5.2f%% over 1 ms, %4.1f switches "
      "and %5.1f us of processor a call\n",
      who, f.per_second, f.median_us, f.p99_us, 100 * f.over_ms, f.switches_per_call,
      f.cpu_us_per_call);
}

// The session list over kept-alive connections, beside the bare socket answering the same bytes
// on kept-alive connections of its own.
void KeptCalls() {
  HostRig host;
  const std::string request =
      "GET /session/v1/sessions?limit=1 HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " +
      host.token() + "\r\n\r\n";
  std::string answer;
  {
    int fd = Connect(host.socket());
    SendAll(fd, request);
    answer = ReadAnswer(fd);
    ::close(fd);
  }
  if (answer.rfind("HTTP/1.1 200", 0) != 0) throw base::Error("bench: the host answered " + answer);
  EchoRig echo(answer, true);
  std::printf("kept-alive calls: the session list of an empty store, %zu answer bytes\n",
              answer.size());
  // The same socket, answered by the serve loop itself: the server and the dispatch without the
  // gateway, the session module and the store.
  const std::string reserved =
      "GET /-/web HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " + host.token() + "\r\n\r\n";
  if (const char* only = std::getenv("PROFILE_HOST32")) {
    KeptLoad(host.socket(), request, 32, std::chrono::milliseconds(300));
    std::printf("go\n");
    std::fflush(stdout);
    PrintKept("host", KeptLoad(host.socket(), std::getenv("PROFILE_WEB") ? reserved : request, 32,
                               std::chrono::seconds(std::atoi(only))));
    return;
  }
  for (int clients : {1, 32}) {
    KeptLoad(host.socket(), request, clients, std::chrono::milliseconds(300));  // warm
    KeptFigures h = KeptLoad(host.socket(), request, clients, std::chrono::seconds(2));
    KeptFigures e = KeptLoad(echo.socket(), request, clients, std::chrono::seconds(2));
    std::printf(
        "  %2d client(s): host %8.0f calls/s median %6.0f us p99 %7.0f us | bare socket %8.0f "
        "calls/s median %6.0f us p99 %7.0f us | host/bare median %.2f, p99 %.2f, calls %.2f\n",
        clients, h.per_second, h.median_us, h.p99_us, e.per_second, e.median_us, e.p99_us,
        h.median_us / e.median_us, h.p99_us / e.p99_us, e.per_second / h.per_second);
    PrintKept("host, the session list", h);
    PrintKept("bare socket", e);
    KeptLoad(host.socket(), reserved, clients, std::chrono::milliseconds(300));  // warm
    PrintKept("host, its own /-/web",
              KeptLoad(host.socket(), reserved, clients, std::chrono::seconds(2)));
  }
}

void Calls() {
  HostRig host;
  const std::string request =
      "GET /session/v1/sessions?limit=1 HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " +
      host.token() + "\r\nConnection: close\r\n\r\n";
  std::string answer = Call(host.socket(), request);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) throw base::Error("bench: the host answered " + answer);
  EchoRig echo(answer);
  std::printf("calls: the session list of an empty store, %zu answer bytes\n", answer.size());
  // The same socket, answered by the serve loop itself: what the server and the dispatch cost
  // without the gateway and the store.
  const std::string reserved = "GET /-/web HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " +
                               host.token() + "\r\nConnection: close\r\n\r\n";
  Figures r = Load(host.socket(), reserved, 1, std::chrono::seconds(1));
  std::printf("  the serve loop's own /-/web, 1 client: %8.0f calls/s p99 %7.0f us\n", r.per_second,
              r.p99_us);
  for (int clients : {1, 32}) {
    Load(host.socket(), request, clients, std::chrono::milliseconds(300));  // warm
    Figures h = Load(host.socket(), request, clients, std::chrono::seconds(2));
    Figures e = Load(echo.socket(), request, clients, std::chrono::seconds(2));
    std::printf(
        "  %2d client(s): host %8.0f calls/s p99 %7.0f us | bare socket %8.0f calls/s p99 %7.0f "
        "us | host/bare per call %.2f, p99 %.2f\n",
        clients, h.per_second, h.p99_us, e.per_second, e.p99_us, e.per_second / h.per_second,
        h.p99_us / e.p99_us);
  }
}

pid_t PeerOf(const std::string& socket) {
  int fd = Connect(socket);
  ucred cred{};
  socklen_t len = sizeof cred;
  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  ::close(fd);
  return cred.pid;
}

std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "?";
}

void Starts() {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    std::string dir = TempDir();
    base::MakeDirs(dir + "/conf");
    daemon::EnsureOptions o;
    o.Socket = dir + "/data/quav.sock";
    o.Exe = DAEMON_BENCH_HOST;
    o.Args = {"--config", dir + "/conf", "--data-dir",     dir + "/data",
              "--grace",  "50ms",        "--started-by-ui"};
    o.Log = dir + "/data/daemon.log";
    o.Within = std::chrono::seconds(30);
    auto s = Clock::now();
    daemon::Joined j = daemon::Ensure({}, o);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    pid_t pid = PeerOf(o.Socket);
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // RssFile is the program's and the libraries' pages, shared with every process that maps
      // them; RssAnon is the host's own memory.
      std::printf("idle host: VmRSS %s (RssAnon %s, RssFile %s), Threads %s\n",
                  StatusLine(pid, "VmRSS").c_str(), StatusLine(pid, "RssAnon").c_str(),
                  StatusLine(pid, "RssFile").c_str(), StatusLine(pid, "Threads").c_str());
    }
    j.release();
    // The host leaves 50 ms after its last client; wait until it has gone.
    for (int k = 0; k < 500 && ::kill(pid, 0) == 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove_all(dir);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to first answer (Ensure, no host running): median %.1f ms, best %.1f ms\n",
              ms[ms.size() / 2], ms.front());
}

}  // namespace
}  // namespace quav

// With arguments, only the parts named: calls, kept, starts.
int main(int argc, char** argv) {
  auto wanted = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], part) == 0) return true;
    }
    return false;
  };
  try {
    if (wanted("calls")) quav::Calls();
    if (wanted("kept")) quav::KeptCalls();
    if (wanted("starts")) quav::Starts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
