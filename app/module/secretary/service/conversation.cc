// The secretary's conversation: which session it is, opening it (creating or replacing it as the
// choices need), the run choices it was opened with, the host's hold on it while READY, and why
// the last opening failed.
#include <sys/stat.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/conversation_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/turns_part.h"
#include "base/error.h"
#include "base/json.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// The state key under which the run choices are stored as JSON.
constexpr char kRunChoices[] = "run-choices";

// What a conversation was last opened with. Session ties the rest to one conversation:
// newConversation ignores them when the current session is another. The equality lets open skip a
// write that would change nothing.
struct RunChoices {
  std::string Session, Model, Effort, Mode;
  bool operator==(const RunChoices&) const = default;
};

// An empty mode is left out; Decode reads a missing key as empty, so the value comes back equal.
std::string Encode(const RunChoices& r) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("session");
  w.String(r.Session);
  w.Key("model");
  w.String(r.Model);
  w.Key("effort");
  w.String(r.Effort);
  if (!r.Mode.empty()) {
    w.Key("mode");
    w.String(r.Mode);
  }
  w.EndObject();
  return out;
}

// What is stored; an unreadable text reads as none, so the next open writes it afresh.
RunChoices Decode(const std::string& text) {
  RunChoices r;
  if (text.empty()) return r;
  try {
    base::json::Reader rd(text);
    if (rd.Next() != base::json::Token::kBeginObject) return {};
    for (base::json::Token t = rd.Next(); t == base::json::Token::kString; t = rd.Next()) {
      const std::string key = rd.Str();
      // A value that is not a string is skipped and its field stays empty:
      // {"session":"s1","effort":3} gives session s1 and no effort. Unknown keys with string
      // values are read and ignored.
      if (rd.Peek() != base::json::Token::kString) {
        rd.SkipValue();
        continue;
      }
      rd.Next();
      if (key == "session") r.Session = rd.Str();
      if (key == "model") r.Model = rd.Str();
      if (key == "effort") r.Effort = rd.Str();
      if (key == "mode") r.Mode = rd.Str();
    }
  } catch (const std::exception&) {
    // Drops the fields already read as well, so a broken text never yields half a record.
    return {};
  }
  return r;
}

// Gives the mode in the lower-case spelling that newConversation compares with Choices::Mode.
// Neither an absent nor an unspecified mode has a word: both give "".
std::string ModeWord(const std::optional<api::AgentMode>& m) {
  if (!m) return "";
  std::string word(api::String(*m));
  if (*m == api::AgentMode::DONT_ASK) return "dont_ask";
  // The cast matters: std::tolower is undefined for a negative char.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "unspecified" ? "" : word;
}

}  // namespace

// Tells whether the current conversation must be replaced. Another harness always does it. A
// stored model or effort does it only when the choice is now empty: from "m1" to "m2" the
// conversation stays, from "m1" to none it goes. Where ModeKept is set, any change of mode does
// it, measured against the stored mode and against the one the runtime reports.
bool Conversation::newConversation(const api::SessionSummary& cur, const Choices& c,
                                   const std::string& session, const std::string& model,
                                   const std::string& effort, const std::string& mode) {
  bool fresh = !cur.Session || cur.Session->Harness != c.Harness;
  if (cur.Session && session == cur.Session->ID) {
    fresh = fresh || (!model.empty() && c.Model.empty()) || (!effort.empty() && c.Effort.empty()) ||
            (c.ModeKept && mode != c.Mode);
  }
  if (c.ModeKept && cur.Runtime && ModeWord(cur.Runtime->Mode) != c.Mode) fresh = true;
  return fresh;
}

// In the order session, model, effort, mode, as newConversation takes them; four empty texts when
// nothing readable is stored. Needs a store.
std::vector<std::string> Conversation::storedRun() {
  std::string text;
  opt_.Store->Read([&](store::Tx& tx) { text = dal::StateValue(tx, kRunChoices); });
  const RunChoices r = Decode(text);
  return {r.Session, r.Model, r.Effort, r.Mode};
}

// Null when there is no session service or no conversation; an error of the listing passes to the
// caller.
std::shared_ptr<api::SessionSummary> Conversation::current() {
  if (opt_.Sessions == nullptr) return nullptr;
  std::vector<std::shared_ptr<api::SessionSummary>> got = opt_.Sessions->ListOwn(1);
  return got.empty() ? nullptr : got.front();
}

bool Conversation::stateFact(const std::string& key) {
  bool found = false;
  opt_.Store->Read([&](store::Tx& tx) { found = dal::HasState(tx, key); });
  return found;
}

// The mark moves after the commit, so whoever it wakes finds the new value.
void Conversation::putFact(const std::string& key, const std::string& value) {
  opt_.Store->Commit([&](store::Tx& tx) { dal::PutState(tx, key, value); });
  moveMark();
}

// Every step gets its own request id made from `id`, such as "x.create" and "x.open" for "x". Any
// failure is recorded as the reason and thrown on; success clears the reason.
void Conversation::open(const std::string& id) {
  try {
    std::error_code ec;
    if (!opt_.Dir.empty()) {
      std::filesystem::create_directories(opt_.Dir, ec);
      if (ec) throw base::Error("secretary: cannot make its folder: " + ec.message());
      ::chmod(opt_.Dir.c_str(), 0700);
    }
    if (opt_.Sessions == nullptr) throw base::Error("secretary: this host has no session service");
    std::shared_ptr<api::SessionSummary> cur = current();
    RunChoices stored;
    if (opt_.Store != nullptr) {
      std::string text;
      opt_.Store->Read([&](store::Tx& tx) { text = dal::StateValue(tx, kRunChoices); });
      stored = Decode(text);
    }
    // Read once, so that the comparison, the creation and the stored record all rest on the same
    // choices.
    const Choices c = choices();
    if (cur && cur->Session) {
      const std::string& sid = cur->Session->ID;
      if (newConversation(*cur, c, stored.Session, stored.Model, stored.Effort, stored.Mode)) {
        opt_.Sessions->Shutdown(id + ".switch.shutdown", sid);
        opt_.Sessions->Archive(id + ".switch.archive", sid);
        // Dropped only after the shutdown and the archive went through; if either throws, the hold
        // and the stored choices stay as they were.
        dropReference();
        cur = nullptr;
      }
    }
    if (!cur || !cur->Session)
      cur = opt_.Sessions->CreateOwn(id + ".create", "Secretary", opt_.Dir, c.Harness);
    if (!cur || !cur->Session) throw base::Error("secretary: the session service made no session");
    const std::string sid = cur->Session->ID;
    const RunChoices now{sid, c.Model, c.Effort, c.Mode};
    // A new session has a new ID, so it always differs from what is stored. This is written before
    // the opening: if that fails, the next open compares against these choices.
    if (opt_.Store != nullptr && !(now == stored)) putFact(kRunChoices, Encode(now));
    openHeld(id, sid);
    needs_.Turns->turnedNow(sid);
    moveMark();
  } catch (...) {
    failed(std::current_exception());
    throw;
  }
  failed(nullptr);
}

// The hold is taken before the opening, so the session is already held while it opens. The state
// can change meanwhile, hence the second look at it afterwards.
void Conversation::openHeld(const std::string& id, const std::string& sid) {
  std::function<void()> hold;
  if (!closing() && state().State == api::SecretaryState::READY) {
    hold = opt_.Sessions->HoldSession(sid);
  }
  try {
    opt_.Sessions->Open(id + ".open", sid);
  } catch (...) {
    // Only the hold taken here is given back; one from an earlier opening stays in place.
    if (hold) hold();
    throw;
  }
  const bool keep = !closing() && state().State == api::SecretaryState::READY;
  std::function<void()> old;
  {
    std::lock_guard lock(holding_);
    old = std::exchange(releaseHeld_, hold);
    // Noted even when no hold is kept, so that syncReference can take one once the state is READY.
    heldSession_ = sid;
    if (!keep)
      hold = std::exchange(releaseHeld_, nullptr);
    else
      hold = nullptr;
  }
  // The old hold goes after the new one is taken, so reopening the same session while READY leaves
  // no gap. Both releases run outside the lock.
  if (old) old();
  if (hold) hold();
}

// Brings the hold in line with the state and may be called repeatedly: one already held is not
// taken twice. Leaving READY keeps heldSession_, so a return to READY holds the same session
// again.
void Conversation::syncReference() {
  const bool ready =
      !closing() && opt_.Sessions != nullptr && state().State == api::SecretaryState::READY;
  std::function<void()> release;
  {
    std::lock_guard lock(holding_);
    if (ready) {
      if (!heldSession_.empty() && !releaseHeld_) {
        releaseHeld_ = opt_.Sessions->HoldSession(heldSession_);
      }
    } else {
      release = std::exchange(releaseHeld_, nullptr);
    }
  }
  if (release) release();
}

void Conversation::dropReference() {
  std::function<void()> release;
  {
    std::lock_guard lock(holding_);
    release = std::exchange(releaseHeld_, nullptr);
    // Without a session noted, syncReference takes no hold until the next openHeld.
    heldSession_.clear();
  }
  if (release) release();
}

// A null `e` clears the reason.
void Conversation::failed(std::exception_ptr e) {
  std::string why;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const fail::Error& err) {
      why = err.Message();
    } catch (const std::exception& err) {
      why = err.what();
    }
    opt_.Log.Warn("secretary: it did not start", {{"error", why}});
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // The same reason again moves no mark, so repeated equal failures do not wake those waiting on
    // it.
    changed = why != reason_;
    reason_ = why;
  }
  if (changed) moveMark();
}

std::string Conversation::reason() {
  std::lock_guard lock(mu_);
  return reason_;
}

// Does nothing unless another device is named as host. Failures are logged and not thrown, and a
// failed shutdown leaves the conversation unarchived.
void Conversation::retireElsewhere() {
  const std::string host = needs_.Hosting->elsewhere();
  if (host.empty() || opt_.Sessions == nullptr) return;
  std::lock_guard rot(rotating_);
  std::shared_ptr<api::SessionSummary> cur;
  try {
    cur = current();
  } catch (const std::exception&) {
    return;
  }
  if (!cur || !cur->Session) return;
  dropReference();
  const std::string& sid = cur->Session->ID;
  // Made from the session's ID, so a later attempt on the same conversation repeats the same
  // request ids.
  const std::string base = "elsewhere-" + sid;
  try {
    opt_.Sessions->Shutdown(base + ".shutdown", sid);
  } catch (const std::exception& e) {
    opt_.Log.Warn("secretary: could not stop the conversation another device now hosts",
                  {{"session", sid}, {"host", host}, {"error", std::string(e.what())}});
    return;
  }
  try {
    opt_.Sessions->Archive(base + ".archive", sid);
  } catch (const std::exception& e) {
    opt_.Log.Warn("secretary: could not archive the conversation another device now hosts",
                  {{"session", sid}, {"host", host}, {"error", std::string(e.what())}});
    return;
  }
  moveMark();
}

}  // namespace quav::secretary::service
