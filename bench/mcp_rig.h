// What the MCP benchmarks share: the server loop of a profile on pipes in this process, and the
// reading of answer lines from a pipe.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/mcp.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace quav::benchrig {

// The next line from fd, the bytes read past it kept in buf; false once fd ends first.
inline bool ReadLine(int fd, std::string& buf, std::string* line) {
  for (;;) {
    if (size_t lf = buf.find('\n'); lf != std::string::npos) {
      *line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      return true;
    }
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// The server loop of a profile on pipes, its input written and its answer lines read here.
class Served {
 public:
  Served(const client::Client& c, const std::string& profile, const std::string& session) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw base::ErrnoError("pipe", errno);
    }
    in_ = base::Fd(in[1]);
    out_ = base::Fd(out[0]);
    thread_ = std::thread([&c, profile, session, r = in[0], w = out[1]] {
      base::Fd read_end(r), write_end(w);
      try {
        mcp::Serve(base::Context(), read_end.get(), write_end.get(), profile, session, c,
                   std::chrono::seconds(30));
      } catch (const std::exception&) {
      }
    });
  }
  ~Served() {
    in_.Reset();
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  std::string Ask(const std::string& line) {
    Send(line);
    return Line();
  }
  void Send(const std::string& line) { base::WriteAll(in_.get(), line + "\n"); }
  // The next answer line; empty once the loop has ended.
  std::string Line() {
    std::string line;
    return ReadLine(out_.get(), buf_, &line) ? line : "";
  }

 private:
  base::Fd in_, out_;
  std::string buf_;
  std::thread thread_;
};

}  // namespace quav::benchrig
