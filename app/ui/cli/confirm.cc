#include "app/ui/cli/confirm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace quav::cli {
namespace {

// How long a wait goes on before the context's deadline is looked at again; its cancellation
// wakes the wait at once.
constexpr int kPollMillis = 50;

}  // namespace

void ConfirmationInput::Wake::operator()() const noexcept {
  // An eventfd write is safe wherever the stop is requested from, a signal handler included.
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

ConfirmationInput::ConfirmationInput(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {
  wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.get() < 0) throw base::ErrnoError("eventfd", errno);
  if (::isatty(fd_)) {
    termios mode{};
    if (::tcgetattr(fd_, &mode) != 0) throw base::ErrnoError("read the terminal's mode", errno);
    termios interrupting = mode;
    interrupting.c_lflag |= ISIG;
    if (::tcsetattr(fd_, TCSANOW, &interrupting) != 0) {
      throw base::ErrnoError("set the terminal's mode", errno);
    }
    saved_ = mode;
  }
  on_stop_.emplace(ctx_.stop(), Wake{wake_.get()});
}

ConfirmationInput::~ConfirmationInput() {
  on_stop_.reset();
  Restore();
}

void ConfirmationInput::Restore() noexcept {
  if (!saved_) return;
  while (::tcsetattr(fd_, TCSANOW, &*saved_) != 0 && errno == EINTR) {
  }
  saved_.reset();
}

size_t ConfirmationInput::Read(char* buf, size_t n) {
  for (;;) {
    if (ctx_.Done()) throw base::ContextError(ctx_);
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    int ready = ::poll(fds, 2, kPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoError("poll", errno);
    }
    if (ctx_.Done()) throw base::ContextError(ctx_);
    if (ready == 0 || fds[0].revents == 0) continue;
    if (fds[0].revents & POLLNVAL) throw base::ErrnoError("read", EBADF);
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    // A terminal hung up reads as EIO: the end of the input.
    if (errno == EIO) return 0;
    throw base::ErrnoError("read", errno);
  }
}

std::optional<std::string> ConfirmationInput::ReadLine() {
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    if (Read(&c, 1) == 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxLine) line += c;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace quav::cli
