#include "app/module/terminal/pty/process.h"

#include <fmt/core.h>
#include <iconv.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/internal/platform/process.h"
#include "app/internal/platform/pty.h"
#include "base/signal.h"

namespace quav::terminal::pty {

namespace {

constexpr size_t kReadBuffer = 32 * 1024;
// How long output still queued when the program ended is read before the terminal is closed.
constexpr base::Duration kReadAfterExit = 200 * base::kMillisecond;

int ClampSize(int n) { return std::clamp(n, 1, 32767); }

// One shell on a pseudo terminal with its reader and waiter threads.
class TerminalProcess : public Process, public ResizeOutput {
 public:
  TerminalProcess(std::unique_ptr<platform::PtyProcess> pty, OutputFunc on_output, ExitFunc on_exit,
                  base::TimeSource& clock)
      : clock_(clock),
        pty_(std::move(pty)),
        writing_(ErrInputNotDelivered, ErrInputUncertain),
        on_output_(std::move(on_output)),
        on_exit_(std::move(on_exit)) {
    reader_ = std::jthread([this] { Read(); });
    waiter_ = std::jthread([this] { Await(); });
  }

  // Ends the group, so that the waiter finishes its exit sequence, and joins every thread.
  ~TerminalProcess() override {
    pty_->Kill();
    waiter_.join();
    reader_.join();
    if (ctrl_c_.joinable()) ctrl_c_.join();
  }

  void Write(const base::Context& ctx, std::string_view data) override {
    writing_.Write(ctx, [this, bytes = std::string(data)] {
      size_t written = 0;
      pty_->Write(bytes, &written);
    });
  }

  void Resize(int cols, int rows) override {
    ResizeHeld(cols, rows, [this](const HeldResize& held) { held(on_output_); });
  }

  void ResizeHeld(int cols, int rows, const std::function<void(const HeldResize&)>& wrap) override {
    std::lock_guard lock(output_mu_);
    wrap([&](const Sink& sink) {
      // What waits now was rendered before the change; two passes catch what arrives while the
      // first is delivered.
      char buf[kReadBuffer];
      for (int pass = 0; pass < 2; ++pass) {
        size_t left = pty_->Available();
        while (left > 0) {
          ssize_t n = pty_->ReadNow(buf, std::min(left, sizeof buf));
          if (n < 0) throw base::Error(platform::ErrPtyClosed);
          if (n == 0) break;
          left -= std::min(left, static_cast<size_t>(n));
          if (!output_end_) sink(std::string_view(buf, static_cast<size_t>(n)));
        }
      }
      pty_->Resize(ClampSize(cols), ClampSize(rows));
      // The terminal passes the program's bytes as written, so the change sits exactly here.
      return false;
    });
  }

  void Terminate(std::chrono::milliseconds grace) override {
    {
      std::lock_guard lock(stop_mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    const base::Context within = base::Context().On(clock_).WithTimeout(grace);
    ctrl_c_ = std::jthread([this, within] {
      try {
        Write(within, "\x03");
      } catch (const std::exception&) {
        // A shell that cannot be typed into is ended with its group after the grace.
      }
    });
    if (!exited_.Wait(within)) {
      pty_->Kill();
      exited_.Wait();
    }
    pty_->Kill();
  }

 private:
  void Read() {
    char buf[kReadBuffer];
    while (pty_->WaitReadable()) {
      std::lock_guard lock(output_mu_);
      ssize_t n = pty_->ReadNow(buf, sizeof buf);
      if (n < 0) break;
      if (n > 0 && !output_end_) on_output_(std::string_view(buf, static_cast<size_t>(n)));
    }
    reader_done_.Notify();
  }

  void Await() {
    int code = pty_->Wait();
    exited_.Notify();
    // Output still queued when the program ended is read for a short while; a process that
    // keeps the terminal open past its leader is cut off by closing it.
    reader_done_.Wait(base::Context().On(clock_).WithTimeout(kReadAfterExit));
    pty_->CloseTerminal();
    reader_done_.Wait();
    {
      std::lock_guard lock(output_mu_);
      output_end_ = true;
    }
    on_exit_(code);
  }

  base::TimeSource& clock_;  // measures the stop's grace and the reads after the exit
  std::unique_ptr<platform::PtyProcess> pty_;
  base::Signal exited_;
  base::Signal reader_done_;
  platform::WritingToken writing_;
  std::mutex stop_mu_;  // guards stopped_
  bool stopped_ = false;
  // Held for every delivery of output, so deliveries never interleave; guards output_end_.
  std::mutex output_mu_;
  bool output_end_ = false;
  const OutputFunc on_output_;
  const ExitFunc on_exit_;
  // Last, so that they are joined before anything they use goes.
  std::jthread ctrl_c_;
  std::jthread reader_;
  std::jthread waiter_;
};

}  // namespace

bool ValidCodePage(uint32_t code_page) {
  if (code_page == 65001) return true;
  if (code_page == 0) return false;
  std::string name = fmt::format("CP{}", code_page);
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

std::shared_ptr<Process> StartProcess(const std::vector<std::string>& argv, const std::string& dir,
                                      const std::vector<std::string>& env, int cols, int rows,
                                      std::optional<uint32_t> code_page, OutputFunc on_output,
                                      ExitFunc on_exit, base::TimeSource& clock) {
  if (argv.empty()) throw base::Error("the harness has no command");
  uint32_t cp = code_page.value_or(65001);
  // The terminal carries bytes as they are, so a valid code page needs no set-up here.
  if (cp != 0 && !ValidCodePage(cp)) {
    throw base::Error(fmt::format("invalid console code page {}", cp));
  }
  const char* path_env = ::getenv("PATH");
  platform::PtySpec spec;
  spec.path = platform::LookPath(argv[0], path_env ? path_env : "");
  spec.argv = argv;
  spec.dir = dir;
  spec.env = env;
  spec.cols = ClampSize(cols);
  spec.rows = ClampSize(rows);
  return std::make_shared<TerminalProcess>(platform::PtyProcess::Start(spec), std::move(on_output),
                                           std::move(on_exit), clock);
}

std::pair<int, bool> RunConsoleSetup(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--internal-console-code-page") return {0, false};
  if (args.size() != 5) return {1, true};
  const std::string& text = args[1];
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {1, true};
  }
  uint64_t cp = std::stoull(text);
  if (cp == 0 || cp > UINT32_MAX || !ValidCodePage(static_cast<uint32_t>(cp))) return {1, true};
  return {0, true};
}

}  // namespace quav::terminal::pty
