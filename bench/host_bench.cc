// The host module's hot paths, each beside a baseline measured in the same run:
// - `host status` under settings writes: its 99th percentile beside the session list's on the same
//   socket under the same writes (goal: within 1.5 times);
// - a change to its event frame: a store write to the "event" frame that tells it, beside the
//   coalescing window alone (goal: within 60 ms, 1.2 times the 50 ms window);
// - the host's CPU over a minute with 50 idle event streams beside none (goal: within 1% of a
//   core more);
// - the log listing of 200 entries through 4 files of 10 MiB with a text filter, beside
//   `grep -ci` counting the same files (goal: within 2 times).
//
//   host_bench [status|frame|idle|logs] [seconds]   (all, and 60 s of idle, by default)
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon/ensure.h"
#include "app/daemon/private_files.h"
#include "app/module/host/service/service.h"
#include "base/build_tree_testing.h"
#include "base/error.h"
#include "base/file.h"
#include "bench/host_rig.h"
#include "bench/load_rig.h"
#include "bench/socket_rig.h"
#include "server/api/model/host.h"

namespace quav {
namespace {

using benchrig::Call;
using benchrig::Connect;
using benchrig::HostRig;
using benchrig::Request;
using benchrig::SendAll;
using benchrig::TempDir;
using Clock = std::chrono::steady_clock;

void MustAnswer(const std::string& answer, const std::string& what) {
  if (answer.rfind("HTTP/1.1 200", 0) != 0) throw base::Error("bench: " + what + ": " + answer);
}

// Writers that make a hosted agent and delete it again and again, each a receipted store write,
// until they are told to stop.
class Writers {
 public:
  Writers(const HostRig& host, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &host, i] {
        for (int k = 0; !stop_; ++k) {
          const std::string name = "w" + std::to_string(i) + "x" + std::to_string(k);
          std::string made =
              Call(host.socket(),
                   Request("POST", "/agent/v1/agents", host.token(),
                           "{\"write_meta\":{\"command_id\":\"c" + name + "\"},\"name\":\"" + name +
                               "\",\"harness\":\"echo\",\"workdir\":\"" + host.dir() + "\"}"));
          MustAnswer(made, "agent create");
          MustAnswer(Call(host.socket(),
                          Request("POST", "/agent/v1/agents/" + name + "/delete", host.token(),
                                  "{\"write_meta\":{\"command_id\":\"d" + name + "\"}}")),
                     "agent delete");
          writes += 2;
        }
      });
    }
  }
  ~Writers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::atomic<int64_t> writes{0};

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The 99th percentile of each of two calls made in turn by every thread for the duration, so
// that both meet the same load at the same moments.
std::pair<double, double> InTurn(int threads, std::chrono::milliseconds run,
                                 const std::function<void()>& one,
                                 const std::function<void()>& other) {
  std::vector<std::vector<double>> a(threads), b(threads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      for (bool first = (i % 2 == 0); !stop.load(); first = !first) {
        const Clock::time_point s = Clock::now();
        (first ? one : other)();
        (first ? a : b)[i].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  std::this_thread::sleep_for(run);
  stop = true;
  for (auto& t : workers) t.join();
  auto p99 = [](std::vector<std::vector<double>>& per) {
    std::vector<double> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  };
  return {p99(a), p99(b)};
}

void Status() {
  HostRig host(false, true);
  const std::string status = Request("GET", "/host/v1/status", host.token());
  const std::string list = Request("GET", "/session/v1/sessions?limit=1", host.token());
  MustAnswer(Call(host.socket(), status), "status");
  MustAnswer(Call(host.socket(), list), "session list");
  std::printf(
      "host status under store writes (2 writers making and deleting agents), 4 clients each "
      "calling it and the session list in turn:\n");
  Writers w(host, 2);
  std::vector<double> ratios;
  for (int round = 0; round < 5; ++round) {
    auto [s, l] = InTurn(
        4, std::chrono::seconds(3), [&] { Call(host.socket(), status); },
        [&] { Call(host.socket(), list); });
    ratios.push_back(s / l);
    std::printf("  status p99 %7.0f us | session list p99 %7.0f us | status/list %.2f\n", s, l,
                s / l);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("  median status/list %.2f; writes meanwhile: %lld\n", ratios[ratios.size() / 2],
              static_cast<long long>(w.writes.load()));
}

// An event stream read as it comes: the time each "event" frame arrived.
class Stream {
 public:
  Stream(const std::string& socket, const std::string& token) {
    fd_ = Connect(socket);
    SendAll(fd_, "GET /host/v1/events HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " + token +
                     "\r\n\r\n");
  }
  ~Stream() { ::close(fd_); }
  // Waits for the next event frame; the time it was read.
  Clock::time_point NextEvent() {
    for (;;) {
      if (size_t at = buf_.find("event: event\n"); at != std::string::npos) {
        size_t end = buf_.find("\n\n", at);
        if (end != std::string::npos) {
          buf_.erase(0, end + 2);
          return Clock::now();
        }
      }
      char chunk[8192];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw base::Error("bench: the event stream ended");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Waits until the host has kept its startup checks, whose first round moves the status too: a
// status with checks says so, and a host whose checks found nothing has them behind it well
// within the probes' own limit of 5 s each.
void Checked(const std::string& socket, const std::string& token) {
  for (int k = 0; k < 100; ++k) {
    if (Call(socket, Request("GET", "/host/v1/status", token)).find("\"checks\"") !=
        std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Frame() {
  HostRig host;
  Checked(host.socket(), host.token());
  Stream stream(host.socket(), host.token());
  stream.NextEvent();  // the first event
  // From the write's request (its change is committed before its answer) and from its answer.
  std::vector<double> ms, after;
  for (int k = 0; k < 40; ++k) {
    std::string body = "{\"write_meta\":{\"command_id\":\"f" + std::to_string(k) +
                       "\"},\"value\":\"" + std::to_string(10 + k % 15) + "\"}";
    const Clock::time_point t0 = Clock::now();
    MustAnswer(
        Call(host.socket(), Request("PUT", "/host/v1/settings/host.font_size", host.token(), body)),
        "write");
    const Clock::time_point answered = Clock::now();
    const Clock::time_point framed = stream.NextEvent();
    ms.push_back(std::chrono::duration<double, std::milli>(framed - t0).count());
    after.push_back(std::chrono::duration<double, std::milli>(framed - answered).count());
  }
  std::vector<double> window;
  for (int k = 0; k < 40; ++k) {
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(host::service::kCoalesce);
    window.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(after.begin(), after.end());
  std::sort(window.begin(), window.end());
  const double w = window[window.size() / 2];
  std::printf(
      "change to frame: from the write's request median %.1f ms, worst %.1f ms; from its answer "
      "median %.1f ms, worst %.1f ms | the window alone median %.1f ms | from the request "
      "median/window %.2f, from the answer median/window %.2f\n",
      ms[ms.size() / 2], ms.back(), after[after.size() / 2], after.back(), w, ms[ms.size() / 2] / w,
      after[after.size() / 2] / w);
}

// The user and system CPU seconds of a process so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t PeerOf(const std::string& socket) {
  int fd = Connect(socket);
  ucred cred{};
  socklen_t len = sizeof cred;
  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  ::close(fd);
  return cred.pid;
}

void Idle(int seconds) {
  const std::string dir = TempDir();
  base::MakeDirs(dir + "/conf");
  daemon::EnsureOptions o;
  o.Socket = dir + "/data/quav.sock";
  o.Exe = DAEMON_BENCH_HOST;
  o.Args = {"--config", dir + "/conf", "--data-dir", dir + "/data", "--grace", "0s"};
  o.Log = dir + "/data/daemon.log";
  o.Within = std::chrono::seconds(30);
  daemon::Joined lease = daemon::Ensure({}, o);
  const pid_t pid = PeerOf(o.Socket);
  const std::string token = daemon::ReadToken(o.Socket + ".token");
  // The startup checks run once at start: the measuring begins after they are kept.
  Checked(o.Socket, token);
  auto measure = [&](int streams) {
    std::vector<std::unique_ptr<Stream>> open;
    for (int i = 0; i < streams; ++i) {
      open.push_back(std::make_unique<Stream>(o.Socket, token));
      open.back()->NextEvent();
    }
    const double c0 = CpuSeconds(pid);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double c1 = CpuSeconds(pid);
    return std::pair{c1 - c0, std::chrono::duration<double>(Clock::now() - t0).count()};
  };
  auto [none, none_s] = measure(0);
  auto [fifty, fifty_s] = measure(50);
  std::printf(
      "host CPU over %d s: no stream %.3f s (%.3f%% of a core) | 50 idle streams %.3f s (%.3f%% "
      "of a core) | more by %.3f%% of a core\n",
      seconds, none, 100 * none / none_s, fifty, 100 * fifty / fifty_s,
      100 * (fifty / fifty_s - none / none_s));
  Call(o.Socket, Request("POST", "/host/v1/stop", token, "{}"));
  lease.release();
  for (int k = 0; k < 500 && ::kill(pid, 0) == 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove_all(dir);
}

void Logs() {
  const std::string dir = TempDir();
  // Four files of 10 MiB of log lines, the text in 250 of them, newest file first.
  int64_t ms = 1797501600000;
  int matches = 0;
  for (int f = 3; f >= 0; --f) {
    const std::string path = dir + (f == 0 ? "/host.log" : "/host.log." + std::to_string(f));
    std::string text;
    text.reserve(10 << 20);
    for (int line = 0; text.size() < (size_t{10} << 20); ++line, ms += 7) {
      const bool hit = line % 1200 == 17;
      matches += hit;
      char buf[512];
      std::snprintf(buf, sizeof buf,
                    "{\"time\":\"2026-12-17T10:%02d:%02d.%03dZ\",\"level\":\"INFO\",\"msg\":"
                    "\"session: turn ended\",\"session\":\"se_%08d\",\"runtime\":\"rt_%08d\","
                    "\"note\":\"%s\",\"took\":\"%dms\"}\n",
                    static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                    static_cast<int>(ms % 1000), line, line * 3,
                    hit ? "the Upload Stalled here" : "nothing to say about it", line % 900);
      text += buf;
    }
    base::WriteFileAtomic(path, text);
  }
  host::service::Options opt;
  opt.Resident = true;
  opt.DataDir = dir;
  host::service::Service svc(nullptr, opt);
  api::ListHostLogsRequest req;
  req.Text = "upload stalled";
  req.Limit = 200;
  // grep counts every line only when its output is not /dev/null: GNU grep, seeing it write
  // there, stops at each file's first match. Its counts go to a file beside the logs, in the C
  // locale (its fastest case folding), and must come to the lines written.
  const std::string files =
      dir + "/host.log " + dir + "/host.log.1 " + dir + "/host.log.2 " + dir + "/host.log.3";
  const std::string counts = dir + "/grep.out";
  const std::string grep = "LC_ALL=C grep -ci 'upload stalled' " + files + " >" + counts;
  const std::string quiet = "LC_ALL=C grep -ci 'upload stalled' " + files + " >/dev/null";
  auto counted = [&] {
    int sum = 0;
    std::istringstream in(base::ReadFile(counts));
    for (std::string line; std::getline(in, line);) {
      sum += std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }
    return sum;
  };
  std::vector<double> ours, theirs, early;
  size_t got = 0;
  for (int k = 0; k < 7; ++k) {
    Clock::time_point t0 = Clock::now();
    got = svc.ListHostLogs(req).GetItems().size();
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    if (std::system(grep.c_str()) != 0) throw base::Error("bench: grep failed");
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (counted() != matches) throw base::Error("bench: grep counted other lines");
    t0 = Clock::now();
    if (std::system(quiet.c_str()) != 0) throw base::Error("bench: grep failed");
    early.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::sort(early.begin(), early.end());
  const double median = ours[ours.size() / 2], grep_median = theirs[theirs.size() / 2];
  std::printf(
      "log listing, 4 x 10 MiB, %d lines hold the text, %zu entries listed: median %.1f ms | grep "
      "-ci median %.1f ms | listing/grep %.2f (grep -ci >/dev/null, stopping at each file's "
      "first match: %.1f ms, listing/that %.2f)\n",
      matches, got, median, grep_median, median / grep_median, early[early.size() / 2],
      median / early[early.size() / 2]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  try {
    if (only.empty() || only == "status") quav::Status();
    if (only.empty() || only == "frame") quav::Frame();
    if (only.empty() || only == "logs") quav::Logs();
    if (only.empty() || only == "idle") quav::Idle(seconds > 0 ? seconds : 60);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
