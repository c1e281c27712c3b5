// Notices to the desktop apps that follow this host: each app holds a request to /-/notices
// open and gets one JSON line per notice. Notices is the set of followers and the writer of the
// lines (one per host, in its serving state); AppFirst is the notifier that tells the apps
// first and falls back to the platform's notifier when none follows.
//
//   daemon::AppFirst notifier(host.serving().notices(), notify::New("", "linux"));
//   notifier.Tell(ctx, {.Title = "Fix the tests needs you", .Body = "...", .Session = id});
//
// Each follower gets its lines under a 5 s write deadline; one that does not take its line is
// dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/notify/notify.h"
#include "app/port/desktop.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quav::base::http {
class ResponseWriter;
struct Request;
}  // namespace quav::base::http

namespace quav::httpapi {
class Hijacked;
}  // namespace quav::httpapi

namespace quav::daemon {

// No desktop app follows the notices; recognised by identity.
inline constexpr base::Sentinel ErrNoDesktopApp{"no desktop app follows this host's notifications"};
// AppFirst found no app to tell and has no other notifier.
inline constexpr base::Sentinel ErrNothingToSayItWith{
    "no desktop app is open and this machine has nothing else to say it with"};

// What a follower reads first, exactly these 74 bytes; then one notice per line.
inline constexpr std::string_view kNoticesHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";

class Notices {
 public:
  // How long a follower may take to accept one line before it is dropped.
  static constexpr base::Duration kWriteWithin = std::chrono::seconds(5);

  explicit Notices(base::Duration write_within = kWriteWithin) : write_within_(write_within) {}
  // Closes the followers left.
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Writes the notice's line to every follower, each within the write time; a follower that
  // fails or does not take it in time is dropped and its connection closed. Tells go one at a
  // time, so lines never interleave and every follower gets them in the same order. Throws
  // ErrNoDesktopApp when no follower took the line.
  void Tell(const port::Notice& notice);

  // Serves one follower: takes the connection over, writes the head and holds it in the set
  // until the app closes its side or sends anything, the request ends (the server closes), or
  // stopping is requested (the host leaves). Answers INTERNAL
  // daemon.notifications_need_hijackable_connection when the writer cannot give its connection.
  void Serve(base::http::ResponseWriter& w, const base::http::Request& r, std::stop_token stopping);

  // Closes every follower's connection and empties the set: the host is leaving.
  void CloseAll();

  // How many apps follow now.
  size_t Followers();

 private:
  void Remove(const std::shared_ptr<httpapi::Hijacked>& conn);

  const base::Duration write_within_;
  // Held across one whole delivery (bounded writes of a line to each follower, no other call),
  // so that deliveries go one at a time; taken before mu_, never inside it.
  std::mutex tell_mu_;
  std::mutex mu_;  // guards apps_
  std::vector<std::shared_ptr<httpapi::Hijacked>> apps_;
};

// Tells the following desktop apps first; when none follows, says it with then, the platform's
// notifier (none: nothing else to say it with).
class AppFirst final : public port::NoticeTeller {
 public:
  // app must outlive this; then may be null.
  AppFirst(Notices& app, std::unique_ptr<port::Notifier> then)
      : app_(app), then_(std::move(then)) {}

  // Tell of the apps; when no app follows, Notify of then with the title and body, or
  // ErrNothingToSayItWith without then. Any other outcome of the apps' Tell is its own.
  void Tell(const base::Context& ctx, const port::Notice& notice) override;
  // Tell with a notice of that title and body alone.
  void Notify(const base::Context& ctx, std::string_view title, std::string_view body) override;

 private:
  Notices& app_;
  const std::unique_ptr<port::Notifier> then_;
};

// The platform this host runs on, as the notifier and the opener tell platforms apart.
inline constexpr std::string_view kPlatform = "linux";

// The host's own notifier: the notifier of the command when it is not blank, alone; otherwise
// an AppFirst over the apps, then the platform's notifier when the lookup (none: the search
// path) finds one.
std::shared_ptr<port::Notifier> HostNotifier(std::string_view command, Notices& apps,
                                             notify::Lookup lookup = nullptr);

// The host's own notifier as the command (host.notify_command) is at each notice: HostNotifier
// of the command read then, made again only when the command changed, so that an edit of it
// applies without a restart. A rich notice goes as a rich one to a notifier that takes it, else
// as its title and body.
class LiveNotifier final : public port::NoticeTeller {
 public:
  // apps must outlive this.
  LiveNotifier(std::function<std::string()> command, Notices& apps,
               notify::Lookup lookup = nullptr);

  void Tell(const base::Context& ctx, const port::Notice& notice) override;
  void Notify(const base::Context& ctx, std::string_view title, std::string_view body) override;

 private:
  std::shared_ptr<port::Notifier> current();

  const std::function<std::string()> command_;
  Notices& apps_;
  const notify::Lookup lookup_;
  std::mutex mu_;  // guards made_for_ and made_
  std::string made_for_;
  std::shared_ptr<port::Notifier> made_;
};

}  // namespace quav::daemon
