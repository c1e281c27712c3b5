// A harness stand-in for the launcher's tests. Each argument is one step, run in order:
//   out:TEXT     write TEXT to standard output as it is (\n, \r and \\ are read as escapes)
//   lines:N      write N lines "line <i>"
//   flood:N      write N bytes of standard output in lines of 100 bytes
//   err:TEXT     write TEXT to standard error as it is (escapes as for out)
//   errbytes:N   write N bytes "e" to standard error, without a line feed
//   echo         answer every input line with "got:<line>" until the end of input
//   drain        read standard input to its end
//   hang         never end by itself: ignores the end of input and SIGTERM
//   grandchild   start a child that sleeps for good, and write its pid as a line
//   escapee      the same, but the child leaves for a session of its own, keeping the pipes
//   env          write every environment entry as a line
//   sleep:MS     sleep
//   exit:N       exit with N
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

extern char** environ;

namespace {

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::exit(70);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view step = argv[i];
    size_t colon = step.find(':');
    std::string_view op = step.substr(0, colon);
    std::string arg(colon == std::string_view::npos ? "" : step.substr(colon + 1));
    if (op == "out") {
      WriteAll(1, Unescape(arg));
    } else if (op == "lines") {
      std::string all;
      for (long n = std::stol(arg), k = 0; k < n; ++k) all += "line " + std::to_string(k) + "\n";
      WriteAll(1, all);
    } else if (op == "flood") {
      // In chunks of 64 KiB, as a harness that buffers its output writes it.
      std::string line(99, 'o');
      line += '\n';
      std::string chunk;
      for (int k = 0; k < 655; ++k) chunk += line;
      long n = std::stol(arg);
      for (; n >= static_cast<long>(chunk.size()); n -= static_cast<long>(chunk.size())) {
        WriteAll(1, chunk);
      }
      for (; n > 0; n -= 100) WriteAll(1, line);
    } else if (op == "err") {
      WriteAll(2, Unescape(arg));
    } else if (op == "errbytes") {
      WriteAll(2, std::string(std::stoul(arg), 'e'));
    } else if (op == "echo") {
      std::string line;
      while (std::getline(std::cin, line)) WriteAll(1, "got:" + line + "\n");
    } else if (op == "drain") {
      char buf[4096];
      while (::read(0, buf, sizeof buf) > 0) {
      }
    } else if (op == "hang") {
      ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    } else if (op == "grandchild") {
      pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      WriteAll(1, std::to_string(pid) + "\n");
    } else if (op == "escapee") {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        for (;;) ::pause();
      }
      WriteAll(1, std::to_string(pid) + "\n");
    } else if (op == "env") {
      for (char** e = environ; *e != nullptr; ++e) WriteAll(1, std::string(*e) + "\n");
    } else if (op == "sleep") {
      ::usleep(static_cast<useconds_t>(std::stoul(arg) * 1000));
    } else if (op == "exit") {
      return std::stoi(arg);
    } else {
      std::fprintf(stderr, "fake harness: unknown step %s\n", argv[i]);
      return 64;
    }
  }
  return 0;
}
