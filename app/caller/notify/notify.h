// Desktop notifications shown by running a program: the command the person configured
// (host.notify_command), or the platform's own notifier.
//
//   if (std::unique_ptr<notify::Notifier> n = notify::New(command, "linux")) {
//     n->Notify(ctx, "Fix the tests needs you", "May I run make?");
//   }
//
// The program runs with the host's environment and no standard streams, and its group is killed
// once it runs past Timeout (10 s, on the context's clock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/desktop.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::notify {

// How long one notice's program may run before it is killed.
inline constexpr base::Duration kTimeout = std::chrono::seconds(10);

// Finds a program by name: its path, or none when there is no such program.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

class Notifier final : public port::Notifier {
 public:
  // The program and its arguments for a notice of that title and body.
  using Argv =
      std::function<std::vector<std::string>(std::string_view title, std::string_view body)>;

  explicit Notifier(Argv argv, base::Duration timeout = kTimeout)
      : Timeout(timeout), argv_(std::move(argv)) {}

  // Runs the program (its first element; a name without "/" is found on the search path) with
  // the rest as its arguments and waits for it, at most Timeout on the context's clock: one that
  // runs over is killed with everything it started. Throws base::Error when it cannot start,
  // exits with a status other than 0, or was killed (ErrDeadlineExceeded, or the context's own
  // failure when the caller's context ended first).
  void Notify(const base::Context& ctx, std::string_view title, std::string_view body) override;

  // The program and arguments a notice would run.
  std::vector<std::string> Command(std::string_view title, std::string_view body) const {
    return argv_(title, body);
  }

  // How long one notice may run.
  base::Duration Timeout;

 private:
  Argv argv_;
};

// The notifier of a configured command, or of the platform (goos: "darwin", "windows", or any
// other for the free desktops): the command's words (split at white space) followed by the title
// and the body; with no words, osascript on darwin, notify-send elsewhere, none on windows or
// when the platform's program is not found. Without a lookup, programs are found on the search
// path.
std::unique_ptr<Notifier> New(std::string_view command, std::string_view goos,
                              Lookup lookup = nullptr);

// The text as a string of the darwin notification script: backslash, double quote, line feed
// and carriage return escaped, in double quotes.
std::string AppleQuote(std::string_view text);

}  // namespace quav::notify
