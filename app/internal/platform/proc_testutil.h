// For tests that must know where another thread or process has got to before they go on: what
// /proc shows of a thread of this process sleeping in a system call, of a process's state, and
// of the processes below one. A test waits on these instead of sleeping and hoping; every wait
// gives up after 20 s, so a fault fails the test rather than hanging it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quav::platform::testing {

// The system calls a blocked thread is found in: a mutex, condition variable or signal wait...
inline constexpr long kFutexWait = SYS_futex;
// ...and a wait for a descriptor (the C library's poll is either call, by architecture).
#ifdef SYS_poll
inline constexpr std::initializer_list<long> kPollWait = {SYS_poll, SYS_ppoll};
#else
inline constexpr std::initializer_list<long> kPollWait = {SYS_ppoll};
#endif

// The calling thread's id, for another thread to watch.
inline pid_t ThreadId() { return ::gettid(); }

// Waits until ready() holds; false when it did not within 20 s. The pause between looks only
// paces them: what decides is the state ready() reads.
inline bool Await(const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace internal {

// A small /proc file into buf, without allocating (so a watcher never contends for the
// allocator's locks with the thread it watches); false when it cannot be read.
inline bool ReadProc(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n < 0) return false;
  buf[n] = '\0';
  return true;
}

// The fields of a stat line after the command name, which may hold spaces and parentheses.
inline const char* AfterComm(const char* stat) {
  const char* close = std::strrchr(stat, ')');
  return close != nullptr && close[1] == ' ' ? close + 2 : nullptr;
}

// Whether a line of SleepingCall names one of the calls.
inline bool InCalls(const std::string& line, std::initializer_list<long> calls) {
  if (line.empty()) return false;
  long nr = std::strtol(line.c_str(), nullptr, 10);
  for (long c : calls) {
    if (c == nr) return true;
  }
  return false;
}

}  // namespace internal

// The line /proc shows for the system call thread `tid` of this process sleeps in ("<number>
// <arguments> <stack> <pc>"), or empty while it runs or when there is no such thread.
inline std::string SleepingCall(pid_t tid) {
  char path[64], line[256];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  if (!internal::ReadProc(path, line, sizeof line)) return {};
  char* end = nullptr;
  long nr = std::strtol(line, &end, 10);
  if (end == line || nr < 0) return {};  // "running", or blocked outside a system call
  return line;
}

// Whether thread `tid` of this process sleeps in one of the system calls now.
inline bool SleepingIn(pid_t tid, std::initializer_list<long> calls) {
  return internal::InCalls(SleepingCall(tid), calls);
}

// Waits until thread `tid` of this process sleeps in one of the system calls, seen in the same
// call twice in a row, so a thread that only passes through a briefly contended lock is not
// taken for one that waits; false when it did not within 20 s, or the thread ended first.
inline bool AwaitSleepingIn(pid_t tid, std::initializer_list<long> calls) {
  char task[64];
  std::snprintf(task, sizeof task, "/proc/self/task/%d", static_cast<int>(tid));
  std::string last;
  bool ended = false;
  bool came = Await([&] {
    std::string now = SleepingCall(tid);
    if (now.empty() && ::access(task, F_OK) != 0) return ended = true;
    bool listed = internal::InCalls(now, calls);
    bool twice = listed && now == last;
    last = listed ? now : std::string();
    return twice;
  });
  return came && !ended;
}

// The state letter /proc shows for process `pid` ('R', 'S', 'Z', ...), or 0 when there is none.
inline char ProcessState(pid_t pid) {
  char path[64], stat[512];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (!internal::ReadProc(path, stat, sizeof stat)) return 0;
  const char* rest = internal::AfterComm(stat);
  return rest != nullptr ? *rest : 0;
}

// The kernel's name for the program process `pid` runs (its file name, cut to 15 bytes), which
// changes at an exec; empty when there is no such process.
inline std::string Comm(pid_t pid) {
  char path[64], name[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  if (!internal::ReadProc(path, name, sizeof name)) return {};
  std::string out(name);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The command line of process `pid`, its arguments each ended by NUL; empty when there is no such
// process, including one that ends while it is read (the read then fails rather than ends).
inline std::string CommandLine(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      out.clear();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Waits until process `pid` is gone: no such process, or one that has ended and is only left
// for its parent to reap (a zombie), so that an orphan's end never waits on whoever adopts it.
// False when it is still there after 20 s.
inline bool Gone(pid_t pid) {
  return Await([&] {
    char s = ProcessState(pid);
    return s == 0 || s == 'Z' || s == 'X';
  });
}

// The processes of process group `group` that have not ended (zombies left out).
inline std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (!internal::ReadProc(path, stat, sizeof stat)) continue;
    const char* rest = internal::AfterComm(stat);
    char state = 0;
    long parent = 0, pgrp = 0;
    if (rest == nullptr || std::sscanf(rest, "%c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// Waits until nothing of process group `group` runs; false when something still does after 20 s.
inline bool GroupGone(pid_t group) {
  return Await([&] { return GroupMembers(group).empty(); });
}

// The processes below `ancestor` (children, their children, ...) whose program is `comm`, once
// there are at least n of them; empty when there were not within 20 s. Names are the kernel's
// (the file name of the program, cut to 15 bytes).
inline std::vector<pid_t> AwaitDescendants(pid_t ancestor, std::string_view comm, size_t n) {
  std::vector<pid_t> found;
  bool ok = Await([&] {
    found.clear();
    std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid: parent and program
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return false;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      char path[64], stat[512];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      if (!internal::ReadProc(path, stat, sizeof stat)) continue;
      const char* open = std::strchr(stat, '(');
      const char* rest = internal::AfterComm(stat);
      if (open == nullptr || rest == nullptr) continue;
      long parent = 0;
      char state = 0;
      if (std::sscanf(rest, "%c %ld", &state, &parent) != 2 || state == 'Z') continue;
      procs[static_cast<pid_t>(pid)] = {static_cast<pid_t>(parent),
                                        std::string(open + 1, rest - 2)};
    }
    ::closedir(dir);
    for (const auto& [pid, p] : procs) {
      if (p.second != comm) continue;
      // Bounded, as the table is read one process at a time while ids may be reused.
      pid_t up = p.first;
      for (int step = 0; up > 1 && step < 4096; ++step) {
        if (up == ancestor) {
          found.push_back(pid);
          break;
        }
        auto it = procs.find(up);
        if (it == procs.end()) break;
        up = it->second.first;
      }
    }
    return found.size() >= n;
  });
  if (!ok) found.clear();
  return found;
}

}  // namespace quav::platform::testing
