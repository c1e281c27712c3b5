// A server run for the tests of the loop: Serve (or serveTools) on a thread of its own between two
// pipes, the test writing its input lines and reading its answer lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "app/internal/platform/nosigpipe.h"
#include "app/ui/mcp/wire.h"
#include "base/context.h"
#include "base/file.h"

namespace quav::mcp::testing {

class ServeRun {
 public:
  // Runs the function with the input's read end and the output's write end until it returns.
  using Body = std::function<void(const base::Context& ctx, int in, int out)>;
  explicit ServeRun(Body body) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_ = base::Fd(in[1]);
    out_ = base::Fd(out[0]);
    thread_ =
        std::jthread([this, body = std::move(body), r = in[0], w = out[1]](std::stop_token stop) {
          base::Fd read_end(r);
          base::Fd write_end(w);
          try {
            body(base::Context(stop), read_end.get(), write_end.get());
          } catch (...) {
            failure_ = std::current_exception();
          }
        });
  }
  ~ServeRun() {
    if (thread_.joinable()) {
      thread_.request_stop();
      in_.Reset();
      thread_.join();
    }
  }

  // Writes one line and its LF (or the bytes as they are, without).
  void Send(const std::string& line) { SendBytes(line + "\n"); }
  void SendBytes(const std::string& bytes) {
    platform::NoSigpipe quiet;
    EXPECT_EQ(base::WriteAll(in_.get(), bytes), 0);
  }

  // The next answer line without its LF; nothing when the output ends or none comes in time.
  std::optional<std::string> Line(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    for (;;) {
      if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next answer, parsed.
  Json Answer() {
    std::optional<std::string> line = Line();
    EXPECT_TRUE(line) << "no answer";
    return line ? ReadTree(*line, false) : Json();
  }
  // A request and its answer.
  Json Ask(const std::string& line) {
    Send(line);
    return Answer();
  }

  // Ends the input and waits for the run; its failure, or none.
  std::exception_ptr Finish() {
    in_.Reset();
    thread_.join();
    return failure_;
  }
  // Cancels the run's context and waits for it.
  std::exception_ptr Cancel() {
    thread_.request_stop();
    thread_.join();
    return failure_;
  }
  // What is left of the output after the run ended.
  std::string Rest() {
    std::string rest = buf_;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(out_.get(), chunk, sizeof chunk)) > 0)
      rest.append(chunk, static_cast<size_t>(n));
    return rest;
  }
  // Ends the input without waiting for the run.
  void CloseInput() { in_.Reset(); }
  // Closes the reading end, so that the next answer cannot be written.
  void CloseOutput() { out_.Reset(); }

 private:
  base::Fd in_;
  base::Fd out_;
  std::string buf_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: the run writes failure_
};

// The text of a tools/call answer's one content item.
inline std::string ContentText(const Json& answer) {
  return answer["result"]["content"][0].value("text", "");
}

}  // namespace quav::mcp::testing
