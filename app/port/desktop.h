// The desktop and the release index: notifications, rich notices to the connected desktop apps,
// opening a file with a program, and fetching release files. Notifier is given by the desktop's
// notification program (app/caller/notify) and NoticeTeller by the host's notices, which try the
// connected apps first (daemon::AppFirst); both are taken by the session module's desktop notices.
// Opener (app/caller/opener) is taken by the session module, Releases (app/caller/releases) by the
// host and plugin modules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record_json.h"

namespace quav::port {

// A rich notice.
struct Notice {
  std::string Title{};
  std::string Body{};
  bool Background = false;
  std::string Session{};
  std::string Check{};

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"title", &Notice::Title},
      base::record_json::Member{"body", &Notice::Body},
      base::record_json::Member{"background", &Notice::Background, base::record_json::kOmitEmpty},
      base::record_json::Member{"session", &Notice::Session, base::record_json::kOmitEmpty},
      base::record_json::Member{"check", &Notice::Check, base::record_json::kOmitEmpty},
  };
};

// The notice as the desktop apps receive it: compact JSON, members in the order above.
std::string NoticeJSON(const Notice& n);

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows a desktop notification.
  virtual void Notify(const base::Context& ctx, std::string_view title, std::string_view body) = 0;
};

class NoticeTeller : public Notifier {
 public:
  // Gives a rich notice to the connected desktop apps.
  virtual void Tell(const base::Context& ctx, const Notice& notice) = 0;
};

// Gives the notice whole to a notifier that is a NoticeTeller, else shows its title and body.
inline void Tell(Notifier& to, const base::Context& ctx, const Notice& notice) {
  if (auto* teller = dynamic_cast<NoticeTeller*>(&to)) {
    teller->Tell(ctx, notice);
    return;
  }
  to.Notify(ctx, notice.Title, notice.Body);
}

// The Opener's refusal of a command whose program is empty; nothing is started.
inline constexpr base::Sentinel ErrNoProgram{"no program to open it with"};

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts command (program and arguments, the target among them) in folder, or the platform's
  // default opener for target when command is empty, without waiting for it to end. Fails when
  // the context has ended, when the program cannot be started, or when the command's program is
  // empty (ErrNoProgram).
  virtual void Open(const base::Context& ctx, const std::vector<std::string>& command,
                    std::string_view target, std::string_view folder) = 0;
};

// Called with the bytes done and the bytes in all.
using FetchProgressFn = std::function<void(int64_t done, int64_t total)>;

class Releases {
 public:
  virtual ~Releases() = default;
  // One file of the release index, whose base is an HTTP or HTTPS address, a file address or a
  // folder; at most max_bytes are accepted. A file that is not there (an answer 404 or 410 too)
  // fails so that IsNotExist (app/port/errors.h) holds.
  virtual std::string Fetch(const base::Context& ctx, std::string_view base, std::string_view name,
                            int64_t max_bytes, const FetchProgressFn& progress) = 0;
};

}  // namespace quav::port
