#include "app/caller/notify/notify.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/platform/process.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/signal.h"

namespace quav::notify {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string SearchPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

std::optional<std::string> OnSearchPath(std::string_view name) {
  try {
    return platform::LookPath(name, SearchPath());
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string AppleQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::unique_ptr<Notifier> New(std::string_view command, std::string_view goos, Lookup lookup) {
  if (!lookup) lookup = OnSearchPath;
  std::vector<std::string> words = Words(command);
  if (!words.empty()) {
    return std::make_unique<Notifier>([words](std::string_view title, std::string_view body) {
      std::vector<std::string> argv = words;
      argv.emplace_back(title);
      argv.emplace_back(body);
      return argv;
    });
  }
  if (goos == "windows") return nullptr;
  if (goos == "darwin") {
    std::optional<std::string> osascript = lookup("osascript");
    if (!osascript) return nullptr;
    return std::make_unique<Notifier>(
        [path = *osascript](std::string_view title, std::string_view body) {
          return std::vector<std::string>{
              path, "-e",
              "display notification " + AppleQuote(body) + " with title " + AppleQuote(title)};
        });
  }
  std::optional<std::string> notify_send = lookup("notify-send");
  if (!notify_send) return nullptr;
  return std::make_unique<Notifier>([path = *notify_send](std::string_view title,
                                                          std::string_view body) {
    return std::vector<std::string>{path, "--app-name=quav", std::string(title), std::string(body)};
  });
}

void Notifier::Notify(const base::Context& ctx, std::string_view title, std::string_view body) {
  std::vector<std::string> argv = argv_(title, body);
  if (argv.empty() || argv.front().empty()) throw base::Error("notify: no program to run");
  const std::string& name = argv.front();
  if (ctx.Done()) throw base::ContextError(ctx);
  std::string path;
  try {
    path = platform::LookPath(name, SearchPath());
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("notify: {}", e.what()), std::current_exception());
  }
  base::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) throw base::ErrnoError("notify: open /dev/null", errno);

  std::unique_ptr<platform::GroupProcess> proc;
  try {
    proc = platform::GroupProcess::Spawn(platform::SpawnSpec{
        .path = path,
        .argv = argv,
        .dir = "",
        .env = platform::Environ(),
        .fds = {{0, null.get()}, {1, null.get()}, {2, null.get()}},
    });
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("notify: {}", e.what()), std::current_exception());
  }

  // Written by the waiter before it notifies, read here after.
  int code = -1;
  base::Signal exited;
  std::jthread waiter([&] {
    code = proc->Wait();  // never throws
    exited.Notify();
  });
  const base::Context limited = ctx.WithTimeout(Timeout);
  const bool in_time = exited.Wait(limited);
  if (!in_time) {
    proc->Close();  // the leader and all it started; the waiter then reaps it
    exited.Wait();
  }
  waiter.join();

  if (!in_time) {
    if (ctx.Done()) {
      throw base::Error(
          fmt::format("notify: {} was stopped: {}", name, base::ContextError(ctx).what()),
          std::make_exception_ptr(base::ContextError(ctx)));
    }
    throw base::Error(base::ErrDeadlineExceeded,
                      fmt::format("notify: {} did not end within {}, so it was killed", name,
                                  base::FormatDuration(Timeout)));
  }
  if (code != 0) throw base::Error(fmt::format("notify: {}: exit status {}", name, code));
}

}  // namespace quav::notify
