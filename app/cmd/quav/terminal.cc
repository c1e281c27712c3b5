// Terminal entry.
#include "app/cmd/quav/terminal.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/pkg/client/client.h"
#include "app/ui/cli/attach.h"
#include "app/ui/cli/fields.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "server/api/model/common.h"
#include "server/api/model/terminal.h"

namespace quav::cmd {
namespace {

// The write end of the live windowChanges' pipe, for the signal handler; -1 when none lives.
volatile sig_atomic_t g_window_fd = -1;

void OnWindowChange(int) {
  int saved = errno;
  int fd = g_window_fd;
  if (fd >= 0) {
    char c = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

struct windowChanges::state {
  base::Fd read;
  base::Fd write;
  struct sigaction old {};
  std::jthread watcher;  // turns the handler's bytes into calls of changed
};

windowChanges::windowChanges(std::function<void()> changed) : s_(std::make_unique<state>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw base::ErrnoError("pipe", errno);
  s_->read.Reset(fds[0]);
  s_->write.Reset(fds[1]);
  // A handler never blocks on a full pipe: one byte waiting is as good as many.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_window_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnWindowChange;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &s_->old);
  s_->watcher = std::jthread([fd = fds[0], changed = std::move(changed)] {
    char buf[64];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || std::memchr(buf, 'q', static_cast<size_t>(n)) != nullptr) return;
      try {
        changed();
      } catch (...) {
        // A size the host did not take is put right by the next change.
      }
    }
  });
}

windowChanges::~windowChanges() {
  ::sigaction(SIGWINCH, &s_->old, nullptr);
  g_window_fd = -1;
  char c = 'q';
  // Blocks for room when the pipe is full of the handler's bytes, which the watcher drains.
  ::fcntl(s_->write.get(), F_SETFL, 0);
  [[maybe_unused]] int rc = base::WriteAll(s_->write.get(), std::string_view(&c, 1));
  s_->watcher.join();
}

void enterTerminal(const base::Context& ctx, const cli::Conn& conn, const std::string& id, int in,
                   int out, std::ostream& err, const std::function<termSizeResult()>& size) {
  if (!conn.Client) throw base::Error("terminal attach: no host to reach");
  err << "quav: ctrl+] twice leaves; the shell keeps running / 连按两次 Ctrl+] 离开，终端继续运行"
      << std::endl;

  cli::Attach a;
  a.Client = conn.Client;
  a.TerminalID = id;
  a.Size = [&size] {
    termSizeResult s = size();
    return cli::attachSize{s.width, s.height, s.ok};
  };
  a.Context = ctx;
  a.SetStdin(in);
  a.SetStdout(out);
  {
    // The console's size is followed while the relay runs; a resize still in flight when it
    // ends is given up.
    base::CancelScope follow(ctx);
    windowChanges changes([&a, &follow] {
      cli::attachSize s = a.Size();
      if (s.ok) a.resize(follow.context(), s.cols, s.rows);
    });
    struct giveUp {
      base::CancelScope& scope;
      ~giveUp() { scope.Cancel(); }
    } give_up{follow};
    a.Run();
  }

  if (a.Ended) {
    std::exception_ptr failed;
    try {
      api::CloseTerminalRequest req;
      req.ID = id;
      req.WriteMeta = std::make_shared<api::WriteMeta>();
      req.WriteMeta->CommandID = cli::newCommandID();
      conn.Client->CloseTerminal(ctx, req);
    } catch (...) {
      failed = std::current_exception();
    }
    err << "\r\nquav: the shell exited" << std::endl;
    if (failed) std::rethrow_exception(failed);
    return;
  }
  err << fmt::format(
             "\r\nquav: left; the shell keeps running (quav terminal attach {} returns, quav "
             "terminal close {} ends it)\r\n",
             id, id)
      << std::flush;
  // An interrupt, not the person's Ctrl-], ended the relay: the command was interrupted.
  if (ctx.Done()) throw base::ContextError(ctx);
}

std::function<void(const cli::Conn&, const std::string&)> terminalEntry(const base::Context& ctx,
                                                                        std::ostream& out,
                                                                        std::ostream& err) {
  return [ctx, &out, &err](const cli::Conn& conn, const std::string& id) {
    // What the command line wrote before goes out ahead of the terminal's output.
    out.flush();
    enterTerminal(ctx, conn, id, STDIN_FILENO, STDOUT_FILENO, err, termSize);
  };
}

}  // namespace quav::cmd
