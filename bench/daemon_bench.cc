// The resident host over its socket, beside a bare socket that answers the same bytes:
// - calls per second and the 99th percentile of one call (a connection of its own, as the host
//   client makes them) with 1 and 32 clients, against the session list of an empty store;
// - the same call with 1 and 32 clients each over one kept-alive connection: calls per second and
//   the median and 99th percentile of one call, beside a bare socket answering the same bytes on
//   kept-alive connections in the same run;
// - the time from starting a host (Ensure with no host running) to its first answer;
// - the resident set and threads of a host that serves no session, idle.
// Goals: a call within 1.5 times the bare socket's; on kept-alive connections, with 32 clients, a
// call within 2 times the bare socket's and its 99th percentile within 3 times; an idle host
// under 15 MB.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "bench/load_rig.h"
#include "bench/socket_rig.h"

namespace quav {
namespace {

using benchrig::Connect;
using benchrig::SendAll;
using benchrig::TempDir;

using Clock = std::chrono::steady_clock;

// One answer read whole: to the end of its Content-Length.
std::string ReadAnswer(int fd) {
  std::string got;
  char buf[16384];
  size_t need = std::string::npos;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > end) continue;
      need = end + 4 + std::stoul(got.substr(at + 16));
    }
    if (got.size() >= need) break;
  }
  return got;
}

// One call as the host client makes it: a connection of its own, one request, one answer.
std::string Call(const std::string& socket, const std::string& request) {
  int fd = Connect(socket);
  std::string answer;
  try {
    SendAll(fd, request);
    answer = ReadAnswer(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return answer;
}

class NoHarnesses : public session::harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<session::harness::Info> List(const base::Context&) override { return {}; }
};

// A host assembled in this process and served on its socket.
class HostRig {
 public:
  HostRig() : dir_(TempDir()) {
    conf::Inputs in;
    in.Flags["config"] = dir_ + "/conf";
    in.Flags["data-dir"] = dir_ + "/data";
    base::MakeDirs(dir_ + "/conf");
    config_ = conf::Config::Load(
        {conf::Host(), conf::Harness(), store::Settings(), agent::Settings(), session::Settings(),
         project::Settings(), session::launcher::pipes::Settings(),
         session::harness::codex::Settings(), terminal::handler::DeclareSettings(),
         speech::handler::DeclareSettings()},
        in);
    launcher_ =
        std::make_unique<session::launcher::pipes::Launcher>(session::launcher::pipes::Options{});
    daemon::Options o;
    o.Config = config_;
    o.Launcher = launcher_.get();
    o.Harnesses = &table_;
    o.Version = "bench";
    host_ = daemon::Host::Open(std::move(o));
    socket_ = config_->String(*conf::Host(), "socket");
    base::Signal ready;
    daemon::ServeOptions so;
    so.Socket = socket_;
    so.Ready = [&](const std::string&) { ready.Notify(); };
    serve_ = std::thread([this, so] { daemon::Serve({}, *host_, so); });
    ready.Wait();
    token_ = daemon::ReadToken(socket_ + ".token");
  }
  ~HostRig() {
    if (auto stop = host_->serving().Stopper()) stop();
    serve_.join();
    host_->Close();
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }
  const std::string& token() const { return token_; }

 private:
  std::string dir_;
  std::shared_ptr<conf::Config> config_;
  std::unique_ptr<session::launcher::pipes::Launcher> launcher_;
  NoHarnesses table_;
  std::unique_ptr<daemon::Host> host_;
  std::string socket_, token_;
  std::thread serve_;
};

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
};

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
  std::this_thread::sleep_for(run);
  stop = true;
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) throw base::Error("bench: a kept-alive connection broke");
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  KeptFigures f;
  f.per_second = static_cast<double>(all.size()) / secs;
  if (!all.empty()) {
    f.median_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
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
  for (int clients : {1, 32}) {
    KeptLoad(host.socket(), request, clients, std::chrono::milliseconds(300));  // warm
    KeptFigures h = KeptLoad(host.socket(), request, clients, std::chrono::seconds(2));
    KeptFigures e = KeptLoad(echo.socket(), request, clients, std::chrono::seconds(2));
    std::printf(
        "  %2d client(s): host %8.0f calls/s median %6.0f us p99 %7.0f us | bare socket %8.0f "
        "calls/s median %6.0f us p99 %7.0f us | host/bare median %.2f, p99 %.2f\n",
        clients, h.per_second, h.median_us, h.p99_us, e.per_second, e.median_us, e.p99_us,
        h.median_us / e.median_us, h.p99_us / e.p99_us);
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

int main() {
  try {
    quav::Calls();
    quav::KeptCalls();
    quav::Starts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
