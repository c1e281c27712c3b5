// The change mark and its long poll, the facts shown of the conversation, and the status the
// account server is told of this device's secretary.
#include <exception>
#include <string>
#include <utility>

#include "app/module/secretary/service/conversation_part.h"
#include "app/module/secretary/service/handed_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/status_part.h"
#include "app/module/secretary/service/turns_part.h"
#include "base/first_signal.h"
#include "base/json_write.h"
#include "base/tasks.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// A run still starting counts as live; a null summary or one without a runtime does not.
bool Live(const std::shared_ptr<api::SessionSummary>& s) {
  return s && s->Runtime &&
         (s->Runtime->State == api::RuntimeState::STARTING ||
          s->Runtime->State == api::RuntimeState::READY);
}

}  // namespace

// Turns what is shown into one text and moves the mark only when it differs from the last, for
// example when the token count goes from 1200 to 1300. A conversation that cannot be read counts
// as none.
void Status::noteShown() {
  std::string facts;
  std::shared_ptr<api::SessionSummary> cur;
  try {
    cur = needs_.Conversation->current();
  } catch (const std::exception&) {
    cur = nullptr;
  }
  if (cur) {
    facts = "[" + api::ToJSON(*cur);
    if (cur->Session && opt_.Sessions != nullptr) {
      if (auto tokens = opt_.Sessions->ContextTokens(cur->Session->ID)) {
        facts += "," + std::to_string(*tokens);
      }
      if (auto [last, known] = needs_.Turns->lastTurn(cur->Session->ID); known) {
        facts += ",\"" + base::FormatRFC3339Milli(last) + "\"";
      }
    }
    facts += "]";
  } else {
    facts = "[]";
  }
  bool moved = false;
  {
    // Compared and replaced under one lock, so two callers with the same new facts move the mark
    // once.
    std::lock_guard lock(shownMu_);
    moved = facts != shown_;
    shown_ = std::move(facts);
  }
  if (moved) moveMark();
}

// Keeps the status as "word session fingerprint", a newline, then the reason. Word and session
// must hold no space, since report splits on them; the reason comes last and may hold anything.
// The fingerprint is there so that changed holds alone make the text differ.
void Status::setStatus(const std::string& word, const std::string& reason,
                       const std::string& session, const std::string& fingerprint,
                       std::shared_ptr<api::SecretaryHolds> holds) {
  const std::string text = word + " " + session + " " + fingerprint + "\n" + reason;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = text != state_;
    state_ = text;
    holds_ = std::move(holds);
  }
  // Sent from a task, so the caller does not wait for the account server.
  if (changed) core_.tasks().Start([this](std::stop_token) { report(); });
}

void Status::report() {
  if (opt_.Server == nullptr || opt_.Link == nullptr || opt_.Store == nullptr) return;
  // One report at a time, while mu_ is free during the call to the server, so a new status can be
  // set meanwhile.
  std::lock_guard rep(reporting_);
  std::string text;
  std::shared_ptr<api::SecretaryHolds> holds;
  {
    std::lock_guard lock(mu_);
    // Before any status is set, "off" is reported, with empty session, fingerprint and reason.
    text = state_.empty() ? "off  \n" : state_;
    if (text == sent_) return;
    holds = holds_;
  }
  const size_t nl = text.find('\n');
  // "busy s1 f1\n" gives the word "busy" and the session "s1"; the fingerprint is not sent.
  const std::string first = text.substr(0, nl);
  const std::string reason = nl == std::string::npos ? "" : text.substr(nl + 1);
  const size_t b1 = first.find(' ');
  const std::string word = first.substr(0, b1);
  std::string session;
  if (b1 != std::string::npos) {
    const size_t b2 = first.find(' ', b1 + 1);
    session = first.substr(b1 + 1, b2 == std::string::npos ? std::string::npos : b2 - b1 - 1);
  }
  const std::optional<port::Login> l = login();
  if (!l || !l->Registered || opt_.Records == nullptr) return;
  api::ReportSecretaryRequest req;
  try {
    req.ID = opt_.Records->DeviceID();
  } catch (const std::exception&) {
    return;
  }
  if (req.ID.empty()) return;
  req.State = word;
  if (!session.empty()) req.Session = session;
  if (!reason.empty()) req.Reason = reason;
  req.Holds = holds;
  const base::Context ctx = bounded(30 * base::kSecond);
  try {
    opt_.Server->ReportSecretary(ctx, l->Server, l->Token, req);
  } catch (const std::exception&) {
    return;  // the same text goes again at the next change or connect
  }
  std::lock_guard lock(mu_);
  // Notes the text that went out, not state_, which may have changed during the call; that newer
  // text then still counts as unsent.
  sent_ = text;
}

void Status::watchHolds(std::stop_token stop) {
  const base::Context ctx(stop);
  const base::Context done(core_.done());
  for (;;) {
    std::shared_ptr<const base::Signal> moved = core_.mark().Moved();
    base::AwaitFirst(done, {moved});
    if (closing() || stop.stop_requested()) return;
    // Settle: 1 s after the changes stop, at most 3 s after the first.
    const base::Context burst = done.On(*now_).WithTimeout(3 * base::kSecond);
    // Each move restarts the 1 s wait, but within the burst's 3 s: moves at 0, 0.5 and 1 s report
    // at 2 s, while moves every 0.5 s report at 3 s. The wait also ends on closing, hence the
    // check after the loop.
    for (;;) {
      moved = core_.mark().Moved();
      const base::Context quiet = burst.WithTimeout(1 * base::kSecond);
      if (!moved->Wait(quiet)) break;
      if (closing()) return;
    }
    if (closing()) return;
    reportStatus();
  }
}

// Reports at the start and after each connect. The signal is fetched before the report, so that a
// connect during it is not missed.
void Status::watchLink(std::stop_token stop) {
  const base::Context done(core_.done());
  while (!closing() && !stop.stop_requested()) {
    std::shared_ptr<const base::Signal> connected;
    try {
      connected = opt_.Link->LinkConnected();
    } catch (const std::exception&) {
      connected = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      // Forgetting what was sent makes the same text go out again on the new connection.
      sent_.clear();
    }
    needs_.Hosting->forgetHost();
    signalWake();
    report();
    if (connected == nullptr) {
      // Without a signal there is no connect to wait for, so the task rests until the close.
      base::AwaitFirst(done, {});
      return;
    }
    connected->Wait(done);
  }
}

// A live run decides first, then a failed read, a failed run and the state's reason. READY with
// none of these is "idle", even with no conversation yet. ELSEWHERE and CLAIMING are told as
// "off", as OFF is.
std::pair<std::string, std::string> Status::said(const std::shared_ptr<api::SessionSummary>& cur,
                                                 const std::string& list_error) {
  const StateNow st = state();
  switch (st.State) {
    case api::SecretaryState::READY:
      if (Live(cur)) {
        return {opt_.Sessions->AtPrompt(cur->Session->ID) ? "idle" : "busy", ""};
      }
      if (!list_error.empty()) return {"unavailable", list_error};
      if (cur && cur->Runtime && cur->Runtime->State == api::RuntimeState::FAILED) {
        const std::string err = cur->Runtime->Error.value_or("");
        return {"unavailable", err.empty() ? "its run failed" : "its run failed: " + err};
      }
      if (st.Reason.empty()) return {"idle", ""};
      return {"unavailable", st.Reason};
    case api::SecretaryState::UNAVAILABLE:
      return {"unavailable", st.Reason};
    default:
      return {"off", ""};
  }
}

void Status::reportStatus() {
  if (opt_.Link == nullptr) return;
  // Held from the read through setStatus, so an older reading cannot replace a newer one.
  std::lock_guard lock(reading_);
  std::shared_ptr<api::SessionSummary> cur;
  std::string list_error;
  try {
    cur = needs_.Conversation->current();
  } catch (const std::exception& e) {
    list_error = e.what();
  }
  auto [word, reason] = said(cur, list_error);
  std::pair<std::shared_ptr<api::SecretaryHolds>, std::string> holds;
  // Otherwise the holds stay null and the fingerprint empty, and a change of holds causes no
  // report.
  if (needs_.Hosting->holdsReported()) holds = needs_.Handed->HeldSnapshot();
  setStatus(word, reason, cur && cur->Session ? cur->Session->ID : "", holds.second,
            std::move(holds.first));
}

}  // namespace quav::secretary::service
