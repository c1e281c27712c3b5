// The change mark and its long poll, the facts shown of the conversation, and the status the
// account server is told of this device's secretary.
#include <exception>
#include <string>
#include <utility>

#include "app/module/secretary/service/service.h"
#include "base/first_signal.h"
#include "base/json_write.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

void Service::moveMark() { mark_.Move(); }

api::WaitSecretaryResult Service::Wait(const base::Context& ctx,
                                       const api::WaitSecretaryRequest& req) {
  if (req.WaitMs && (*req.WaitMs < 0 || *req.WaitMs > kMaxWaitMs)) {
    throw fail::SecretaryWaitMsOutOfRange();
  }
  if (req.After && *req.After < 0) throw fail::SecretaryAfterMustNotNegative();
  const uint64_t after = static_cast<uint64_t>(req.GetAfter());
  const base::Context until =
      ctx.On(*now_).WithTimeout(static_cast<int64_t>(req.GetWaitMs()) * base::kMillisecond);
  api::WaitSecretaryResult out;
  for (;;) {
    auto [mark, moved] = mark_.Read();
    out.Mark = static_cast<int64_t>(mark);
    if (mark != after || until.Done()) return out;
    if (!moved->Wait(until)) return out;
  }
}

void Service::noteShown() {
  std::string facts;
  std::shared_ptr<api::SessionSummary> cur;
  try {
    cur = conversation_.current();
  } catch (const std::exception&) {
    cur = nullptr;
  }
  if (cur) {
    facts = "[" + api::ToJSON(*cur);
    if (cur->Session && opt_.Sessions != nullptr) {
      if (auto tokens = opt_.Sessions->ContextTokens(cur->Session->ID)) {
        facts += "," + std::to_string(*tokens);
      }
      if (auto [last, known] = turns_.lastTurn(cur->Session->ID); known) {
        facts += ",\"" + base::FormatRFC3339Milli(last) + "\"";
      }
    }
    facts += "]";
  } else {
    facts = "[]";
  }
  bool moved = false;
  {
    std::lock_guard lock(shown_mu_);
    moved = facts != shown_;
    shown_ = std::move(facts);
  }
  if (moved) moveMark();
}

void Service::setStatus(const std::string& word, const std::string& reason,
                        const std::string& session, const std::string& fingerprint,
                        std::shared_ptr<api::SecretaryHolds> holds) {
  const std::string text = word + " " + session + " " + fingerprint + "\n" + reason;
  bool changed = false;
  {
    std::lock_guard lock(sec_.mu);
    changed = text != sec_.state;
    sec_.state = text;
    sec_.holds = std::move(holds);
  }
  if (changed) tasks_.Start([this](std::stop_token) { reportSecretary(); });
}

std::optional<port::Login> Service::login() {
  if (opt_.Link == nullptr) return std::nullopt;
  try {
    return opt_.Link->CurrentLogin();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Service::reportSecretary() {
  if (opt_.Server == nullptr || opt_.Link == nullptr || opt_.Store == nullptr) return;
  std::lock_guard rep(sec_.reporting);
  std::string text;
  std::shared_ptr<api::SecretaryHolds> holds;
  {
    std::lock_guard lock(sec_.mu);
    text = sec_.state.empty() ? "off  \n" : sec_.state;
    if (text == sec_.sent) return;
    holds = sec_.holds;
  }
  const size_t nl = text.find('\n');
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
  if (!l || !l->Registered || opt_.Account == nullptr) return;
  api::ReportSecretaryRequest req;
  try {
    req.ID = opt_.Account->DeviceID();
  } catch (const std::exception&) {
    return;
  }
  if (req.ID.empty()) return;
  req.State = word;
  if (!session.empty()) req.Session = session;
  if (!reason.empty()) req.Reason = reason;
  req.Holds = holds;
  const base::Context ctx =
      base::Context(done_.get_token()).On(*now_).WithTimeout(30 * base::kSecond);
  try {
    opt_.Server->ReportSecretary(ctx, l->Server, l->Token, req);
  } catch (const std::exception&) {
    return;  // the same text goes again at the next change or connect
  }
  std::lock_guard lock(sec_.mu);
  sec_.sent = text;
}

void Service::watchHolds(std::stop_token stop) {
  const base::Context ctx(stop);
  const base::Context done(done_.get_token());
  for (;;) {
    std::shared_ptr<const base::Signal> moved = MarkMoved();
    base::AwaitFirst(done, {moved});
    if (closing() || stop.stop_requested()) return;
    // Settle: 1 s after the changes stop, at most 3 s after the first.
    const base::Context burst = done.On(*now_).WithTimeout(3 * base::kSecond);
    for (;;) {
      moved = MarkMoved();
      const base::Context quiet = burst.WithTimeout(1 * base::kSecond);
      if (!moved->Wait(quiet)) break;
      if (closing()) return;
    }
    if (closing()) return;
    reportStatus();
  }
}

void Service::watchLink(std::stop_token stop) {
  const base::Context done(done_.get_token());
  while (!closing() && !stop.stop_requested()) {
    std::shared_ptr<const base::Signal> connected;
    try {
      connected = opt_.Link->LinkConnected();
    } catch (const std::exception&) {
      connected = nullptr;
    }
    {
      std::lock_guard lock(sec_.mu);
      sec_.sent.clear();
    }
    hosting_.forgetHost();
    signalWake();
    reportSecretary();
    if (connected == nullptr) {
      base::AwaitFirst(done, {});
      return;
    }
    connected->Wait(done);
  }
}

}  // namespace quav::secretary::service
