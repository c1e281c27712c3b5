/*
 * Serve keeps its caller's thread waiting on one app's connection while Tell, called from
 * elsewhere, writes lines to that connection through the list the two share. Tell, Serve and
 * CloseAll can each take a connection out of the list and close it, so both steps may happen twice
 * for one connection. AppFirst turns the lack of a follower into a call to its fallback, and
 * LiveNotifier picks, at each notice, between such an AppFirst and a command's notifier.
 */
#include "app/daemon/notices.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/caller/notify/notify.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/server.h"
#include "app/port/desktop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"

namespace quav::daemon {

static_assert(kNoticesHead.size() == 74);

namespace {

std::chrono::steady_clock::time_point After(base::Duration d) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace

Notices::~Notices() { CloseAll(); }

void Notices::Tell(const port::Notice& notice) {
  const std::string line = port::NoticeJSON(notice) + "\n";
  std::lock_guard delivering(tell_mu_);
  std::vector<std::shared_ptr<httpapi::Hijacked>> apps;
  {
    // A copy frees mu_ during the writes, so followers can join or leave while a slow app uses up
    // its time; the shared pointers keep each connection alive meanwhile.
    std::lock_guard lock(mu_);
    apps = apps_;
  }
  size_t delivered = 0;
  for (const std::shared_ptr<httpapi::Hijacked>& conn : apps) {
    try {
      // The deadline is a point in time, so it is set anew for each write: three stuck apps at 5 s
      // each can hold a Tell for about 15 s.
      conn->SetWriteDeadline(After(write_within_));
      conn->Write(line);
      ++delivered;
    } catch (const std::exception&) {
      // Gone, or too slow to take the line: the others must not wait on it again.
      Remove(conn);
      conn->Close();
    }
  }
  if (delivered == 0) throw base::Error(ErrNoDesktopApp);
}

void Notices::Serve(base::http::ResponseWriter& w, const base::http::Request& r,
                    std::stop_token stopping) {
  auto* hijacker = dynamic_cast<httpapi::Hijacker*>(&w);
  if (hijacker == nullptr) {
    return httpapi::Fail(w, fail::DaemonNotificationsNeedHijackableConnection());
  }
  std::shared_ptr<httpapi::Hijacked> conn;
  try {
    conn = hijacker->Hijack();
  } catch (const std::exception&) {
    return;
  }
  try {
    conn->SetWriteDeadline(After(write_within_));
    // The head goes out before the connection joins the list, or a notice could be written ahead
    // of it.
    conn->Write(kNoticesHead);
  } catch (const std::exception&) {
    conn->Close();
    return;
  }
  {
    std::lock_guard lock(mu_);
    apps_.push_back(conn);
  }

  // Declared before the callbacks and the reader, which refer to it, so it is destroyed after
  // them. A stop already requested runs its callback at once, before Wait is reached.
  base::Signal ended;
  std::stop_callback on_leave(stopping, [&ended] { ended.Notify(); });
  std::stop_callback on_end(r.context.stop(), [&ended] { ended.Notify(); });
  // The app never needs to send anything: a byte, or the end of its side, ends the stream. One
  // that came right behind the request was handed over with the connection.
  std::jthread reader;
  if (!conn->Buffered().empty()) {
    ended.Notify();
  } else {
    try {
      reader = std::jthread([conn, &ended] {
        char byte;
        conn->Read(&byte, 1);  // never throws
        ended.Notify();
      });
    } catch (const std::exception&) {
      ended.Notify();  // no thread to watch it with: let it go
    }
  }
  ended.Wait();
  Remove(conn);
  // Without this close the reader could stay blocked in Read, and its join on leaving Serve would
  // never finish.
  conn->Close();  // the reader's Read returns
}

void Notices::CloseAll() {
  std::vector<std::shared_ptr<httpapi::Hijacked>> apps;
  {
    std::lock_guard lock(mu_);
    apps.swap(apps_);
  }
  for (const std::shared_ptr<httpapi::Hijacked>& conn : apps) conn->Close();
}

size_t Notices::Followers() {
  std::lock_guard lock(mu_);
  return apps_.size();
}

void Notices::Remove(const std::shared_ptr<httpapi::Hijacked>& conn) {
  std::lock_guard lock(mu_);
  std::erase(apps_, conn);
}

void AppFirst::Tell(const base::Context& ctx, const port::Notice& notice) {
  try {
    app_.Tell(notice);
    return;
  } catch (const base::Error& e) {
    if (!base::Is(e, ErrNoDesktopApp)) throw;
  }
  if (!then_) throw base::Error(ErrNothingToSayItWith);
  then_->Notify(ctx, notice.Title, notice.Body);
}

void AppFirst::Notify(const base::Context& ctx, std::string_view title, std::string_view body) {
  Tell(ctx, port::Notice{.Title = std::string(title), .Body = std::string(body)});
}

std::shared_ptr<port::Notifier> HostNotifier(std::string_view command, Notices& apps,
                                             notify::Lookup lookup) {
  if (!base::TrimUnicodeSpace(command).empty()) return notify::New(command, kPlatform);
  return std::make_shared<AppFirst>(apps, notify::New("", kPlatform, std::move(lookup)));
}

LiveNotifier::LiveNotifier(std::function<std::string()> command, Notices& apps,
                           notify::Lookup lookup)
    : command_(std::move(command)), apps_(apps), lookup_(std::move(lookup)) {}

std::shared_ptr<port::Notifier> LiveNotifier::current() {
  std::string command = command_();
  std::lock_guard lock(mu_);
  // made_for_ starts empty, so a first blank command equals it and only the check of made_ gets
  // the first notifier built. Should building throw, both fields stay as they were and the next
  // notice tries again.
  if (!made_ || command != made_for_) {
    made_ = HostNotifier(command, apps_, lookup_);
    made_for_ = std::move(command);
  }
  return made_;
}

void LiveNotifier::Tell(const base::Context& ctx, const port::Notice& notice) {
  port::Tell(*current(), ctx, notice);
}

void LiveNotifier::Notify(const base::Context& ctx, std::string_view title, std::string_view body) {
  current()->Notify(ctx, title, body);
}

}  // namespace quav::daemon
