// A plugin program for the plugin tests: reads its token from the first line of its standard
// input and appends what it does to the file $PLUGIN_PROBE_OUT, one line each ("start <name>
// <pid> <steady ms>", "token <token>", "self <status> <body>", "status <status> <body>"). Its
// first argument says what it does next:
//   exit N     writes "boom" to standard error and exits with N;
//   self       calls GET /plugin/v1/self on $QUAV_SOCKET with its token, then waits to be stopped;
//   status T   reports its status line T (POST /plugin/v1/self/status), then waits to be stopped;
//   ignore     ignores the stop signal and waits to be killed;
//   say        prints "hello" on standard output, then waits to be stopped.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void Note(const std::string& line) {
  const char* out = std::getenv("PLUGIN_PROBE_OUT");
  if (out == nullptr) return;
  std::ofstream f(out, std::ios::app);
  f << line << "\n";
}

long long SteadyMillis() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One request on the host's socket; its status code and body, or "0 <why>".
std::string Call(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body_sent = "") {
  const char* sock = std::getenv("QUAV_SOCKET");
  if (sock == nullptr) return "0 no QUAV_SOCKET";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "0 no connection";
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " +
                    token + "\r\nConnection: close\r\n";
  if (!body_sent.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body_sent.size()) +
           "\r\n";
  }
  req += "\r\n" + body_sent;
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "0 write";
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t sp = got.find(' ');
  const size_t head_end = got.find("\r\n\r\n");
  if (sp == std::string::npos || head_end == std::string::npos) return "0 " + got;
  std::string body = got.substr(head_end + 4);
  // A chunked answer: the chunks' bytes alone.
  if (got.substr(0, head_end).find("chunked") != std::string::npos) {
    std::string plain;
    for (size_t at = 0; at < body.size();) {
      const size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t n = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
      if (n == 0) break;
      plain += body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    body = plain;
  }
  for (char& c : body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return got.substr(sp + 1, 3) + " " + body;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const char* name = std::getenv("QUAV_PLUGIN_NAME");
  Note("start " + std::string(name != nullptr ? name : "") + " " + std::to_string(::getpid()) +
       " " + std::to_string(SteadyMillis()));
  std::string token;
  std::getline(std::cin, token);
  Note("token " + token);
  if (mode == "exit") {
    std::cerr << "boom" << std::endl;
    return argc > 2 ? std::atoi(argv[2]) : 1;
  }
  if (mode == "ignore") ::signal(SIGTERM, SIG_IGN);
  if (mode == "self") Note("self " + Call("GET", "/plugin/v1/self", token));
  if (mode == "status" && argc > 2) {
    // The text is the test's own: no character of it needs escaping in JSON.
    Note("status " + Call("POST", "/plugin/v1/self/status", token,
                          std::string("{\"text\":\"") + argv[2] + "\"}"));
  }
  if (mode == "say") std::cout << "hello" << std::endl;
  Note("waiting");
  for (;;) ::pause();
}
