// The reader of a person's yes/no answers on the console, made so that an interrupt ends the
// wait at once: a plain blocking read of standard input cannot be stopped, this one polls the
// input together with the run's cancellation.
//
//   cli::ConfirmationInput in(ctx, STDIN_FILENO);
//   std::optional<std::string> answer = in.ReadLine();   // throws base::ErrCanceled on Ctrl-C
//
// While the reader lives, a terminal's interrupt character (Ctrl-C) is on, so that it reaches
// the program as SIGINT, which ends the run's context, rather than being read as input; the
// terminal's mode found at the start is put back by Restore or the destructor, whichever way
// the caller leaves.
#pragma once

#include <termios.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/context.h"
#include "base/file.h"

namespace quav::cli {

class ConfirmationInput {
 public:
  // The longest answer line kept; the rest of a longer line is read and dropped.
  static constexpr size_t kMaxLine = 4096;

  // Reads from fd, which stays the caller's. Throws base::ErrnoError when the terminal's mode
  // cannot be read or set, or the wake-up descriptor cannot be made; nothing is changed then.
  ConfirmationInput(const base::Context& ctx, int fd);
  ~ConfirmationInput();
  ConfirmationInput(const ConfirmationInput&) = delete;
  ConfirmationInput& operator=(const ConfirmationInput&) = delete;

  // Waits until input is there and reads at most n bytes of it: the count read, 0 at the end
  // of the input. Throws the context's failure (base::ContextError) when the context has ended
  // before or while waiting (within 50 ms of a deadline passing; at once when it is cancelled),
  // and base::ErrnoError when the read fails.
  size_t Read(char* buf, size_t n);

  // One line without its line end (a carriage return before it dropped too), at most kMaxLine
  // bytes of it; nothing at the end of the input with nothing read. Reads one byte at a time, so
  // that nothing after the line is taken from the input. Throws as Read does.
  std::optional<std::string> ReadLine();

  // Puts the terminal's mode back; any number of times.
  void Restore() noexcept;

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };

  base::Context ctx_;
  int fd_;
  base::Fd wake_;  // an eventfd that the context's end makes readable
  std::optional<termios> saved_;
  std::optional<std::stop_callback<Wake>> on_stop_;
};

}  // namespace quav::cli
