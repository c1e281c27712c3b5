// A stand-in host for the tests of joining and starting: told by its arguments, it answers
// leases on a socket, exits at once, or hangs without answering. It ignores every argument it
// does not know (the flags a real host would be started with).
//
//   fake_host serve --mode=answer --socket=S --token=T [--say=LINE]... [--pidfile=P]
//
// Modes: answer (grant a lease to the right token, refuse others with 401), refuse (503 to
// all), hang (accept, never answer), exit (exit 1 at once), after-stdin (hang until standard
// input ends, then answer); --when-file=PATH first waits until PATH exists; --busy=N answers
// the first N requests as a host at its connection limit does (503 with Retry-After). Every mode
// but exit writes the token file (the socket path and ".token"). On standard output it writes
// "pid <n>", the descriptors it inherited, "waits <v>" for QUAV_UI_WAITS_ON_STDIN, each
// --say line, and a line per lease; --quiet leaves out all but the --say lines.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex out_mu;  // guards writes to standard output

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

std::string Flag(const std::vector<std::string>& args, const std::string& name,
                 const std::string& def = "") {
  const std::string prefix = "--" + name + "=";
  for (const auto& a : args) {
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return def;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) std::_Exit(3);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

std::string Descriptors() {
  std::string out = "fds:";
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    out += " ";
    out += e->d_name;
  }
  ::closedir(d);
  return out;
}

// Requests still to be answered busy (--busy).
std::atomic<long> busy_left{0};

void Serve(int conn, const std::string& mode, const std::string& token) {
  std::string head;
  char buf[512];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t r = ::read(conn, buf, sizeof buf);
    if (r <= 0) break;
    head.append(buf, static_cast<size_t>(r));
  }
  std::string answer;
  bool granted = false;
  if (mode == "refuse") {
    answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  } else if (busy_left.fetch_sub(1) > 0) {
    answer =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n"
        "Content-Length: 24\r\n\r\n503 Service Unavailable\n";
    Say("busy");
  } else if (head.find("\r\nAuthorization: Bearer " + token + "\r\n") == std::string::npos) {
    answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    Say("lease refused");
  } else {
    answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    granted = true;
  }
  ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  if (granted) {
    Say("lease granted " + token);
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    Say("lease ended");
  }
  ::close(conn);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = Flag(args, "mode", "answer");
  const std::string socket_path = Flag(args, "socket");
  const std::string token = Flag(args, "token", "t1");
  const std::string pidfile = Flag(args, "pidfile");
  // Read before any thread starts: a thread's start may open a descriptor of its own for a moment
  // (the sanitizers' runtime reads /proc/self/maps), which is not one this stand-in inherited.
  const std::string inherited = Descriptors();

  // A stand-in never outlives a test run by much, whatever befalls the test.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }).detach();

  const bool quiet = std::find(args.begin(), args.end(), "--quiet") != args.end();
  if (!quiet) {
    Say("pid " + std::to_string(::getpid()));
    Say(inherited);
    if (const char* w = std::getenv("QUAV_UI_WAITS_ON_STDIN")) Say(std::string("waits ") + w);
  }
  for (const auto& a : args) {
    if (a.rfind("--say=", 0) == 0) Say(a.substr(6));
  }
  if (!pidfile.empty()) WriteFile(pidfile, std::to_string(::getpid()));
  busy_left = std::atol(Flag(args, "busy", "0").c_str());
  if (mode == "exit") return 1;

  if (mode == "after-stdin") {
    char b[64];
    while (::read(0, b, sizeof b) > 0) {
    }
    Say("stdin ended");
  }
  const std::string when = Flag(args, "when-file");
  if (!when.empty()) {
    while (::access(when.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  ::unlink(socket_path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  if (::listen(listener, 16) != 0) return 2;
  WriteFile(socket_path + ".token", token);
  if (!quiet) Say("listening");
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (mode == "hang") {
      // Held open and never answered.
      std::thread([conn] {
        char b[512];
        while (::read(conn, b, sizeof b) > 0) {
        }
        ::close(conn);
      }).detach();
      continue;
    }
    std::thread(Serve, conn, mode, token).detach();
  }
}
