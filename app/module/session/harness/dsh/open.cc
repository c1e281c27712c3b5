// A run's opening: the protocol check, dsh's session resumed or made, the model and effort set
// from dsh's configuration options; the settings the run reports, their live change, and the
// end of the run's observations.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/dsh/run.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/error.h"
#include "base/quote.h"

namespace quav::session::harness::dsh {
namespace {}  // namespace

std::optional<SessionReply> ReadSessionReply(const Json& result) {
  // A null result passes and gives a reply with an empty id and no options; a string or an array
  // gives none. So begin takes a null answer to session/resume as success, but refuses one to
  // session/new because it names no session.
  if (!result.is_object() && !result.is_null()) return std::nullopt;
  SessionReply r;
  if (std::optional<acpclient::SessionResult> s = acpclient::ReadSessionResult(result)) {
    r.sessionID = std::move(s->sessionID);
    r.options = std::move(s->options);
  }
  return r;
}

const acpclient::ConfigOption* findOption(const std::vector<acpclient::ConfigOption>& options,
                                          const ConfigKey& key) {
  for (const acpclient::ConfigOption& o : options) {
    // List order decides, so an option that matches by category wins over a later one that matches
    // by id. The pointer goes into the caller's vector and dies when that vector is replaced.
    if (o.id == key.id || o.category == key.category) return &o;
  }
  return nullptr;
}

// For example, ["deepseek","deepseek-v4-flash"] gives deepseek-v4-flash, while plain text, an
// empty list and ["a",1] come back unchanged.
std::string modelID(std::string_view value) {
  std::optional<Json> v = rpcjson::Parse(value);
  if (!v || !v->is_array() || v->empty()) return std::string(value);
  for (const Json& e : *v) {
    if (!e.is_string()) return std::string(value);
  }
  return v->back().get<std::string>();
}

// Returns the value dsh expects in a set request, not the text that matched. The first match wins,
// and a top-level entry is tried before the choices nested in it.
std::string choose(const acpclient::ConfigOption& option, std::string_view wanted) {
  auto fits = [&](const std::string& value, const std::string& name) {
    return wanted == value || wanted == name || wanted == modelID(value);
  };
  for (const acpclient::ConfigChoice& c : option.options) {
    // A group heading may carry a name but no value; without the check, asking for that name would
    // end the search with an empty result.
    if (!c.value.empty() && fits(c.value, c.name)) return c.value;
    for (const acpclient::ConfigChoice& g : c.options) {
      if (fits(g.value, g.name)) return g.value;
    }
  }
  return {};
}

// Failures leave by exception, before any of the opening's observations is emitted. No lock is
// held while dsh is being waited for.
void DshRun::begin(const base::Context& ctx) {
  initialize(ctx, acpclient::InitializeParams());
  std::string resume;
  {
    std::lock_guard lock(mu);
    resume = spec.Resume;
  }
  Json params{{"cwd", spec.WorkingDir}, {"mcpServers", servers}};

  std::string id;
  std::vector<acpclient::ConfigOption> opts;
  if (!resume.empty()) {
    Json p = params;
    p["sessionId"] = resume;
    try {
      Json result = demand(ctx, "session/resume", p);
      std::optional<SessionReply> r = ReadSessionReply(result);
      if (!r) throw base::Error("dsh answered session/resume with no session");
      id = resume;  // the session asked for, whatever the reply names
      opts = std::move(r->options);
    } catch (const acpclient::ReplyError& e) {
      // The error's text decides: one containing "not resumable" falls through to a new session,
      // any other ends the opening.
      if (e.reply.err.find("not resumable") == std::string::npos) throw;
      // dsh no longer has it: a new session instead.
      std::lock_guard lock(mu);
      spec.Resume.clear();
    }
  }
  // The id is empty both when no resume was asked for and when dsh could not make it, so the two
  // cases share this path.
  if (id.empty()) {
    Json result = demand(ctx, "session/new", params);
    std::optional<SessionReply> r = ReadSessionReply(result);
    if (!r || r->sessionID.empty()) throw base::Error("dsh named no session");
    id = r->sessionID;
    opts = std::move(r->options);
  }
  {
    // Must come before configure, which reads the session and its options under mu.
    std::lock_guard lock(mu);
    session = id;
    options = std::move(opts);
  }
  bool sent = false;
  if (std::exception_ptr err = configure(ctx, spec.Model, spec.Effort, &sent)) {
    std::rethrow_exception(err);
  }
  // The lock is held up to emit, so the settings reported match the state, and the three
  // observations go out as one batch with ready last.
  std::lock_guard lock(mu);
  std::vector<Observation> batch;
  Observation conv;
  conv.Kind = KindConversation;
  conv.Conversation = session;
  batch.push_back(std::move(conv));
  batch.push_back(settingsLocked());
  Observation ready;
  ready.Kind = KindReady;
  batch.push_back(std::move(ready));
  emit(std::move(batch));
}

std::exception_ptr DshRun::configure(const base::Context& ctx, const std::string& model,
                                     const std::string& effort, bool* sent) {
  *sent = false;
  const std::pair<const ConfigKey*, const std::string*> wanted[] = {{&kModelKey, &model},
                                                                    {&kEffortKey, &effort}};
  // Model goes before effort, so the effort is looked up in the options dsh gave in reply to the
  // model change. A model already set stays set when the effort then fails.
  for (const auto& [key, value] : wanted) {
    if (value->empty()) continue;
    std::string config;
    std::string chosen;
    std::string of_session;
    {
      // Id, value and session are copied out here because the option pointer is good only under
      // mu, and the request below must wait for dsh without it.
      std::lock_guard lock(mu);
      const acpclient::ConfigOption* o = findOption(options, *key);
      if (o == nullptr) {
        return std::make_exception_ptr(
            Refusal(std::string(key->op), "",
                    "dsh offers no " + std::string(key->id) + " for this session"));
      }
      config = o->id;
      chosen = choose(*o, *value);
      of_session = session;
    }
    // Refused before a request goes out for this key; *sent may still be true from the key before
    // it.
    if (chosen.empty()) {
      return std::make_exception_ptr(
          Refusal(std::string(key->op), "catalog_unknown",
                  "dsh offers no " + std::string(key->id) + " " + base::Quote(*value)));
    }
    std::vector<acpclient::ConfigOption> now;
    try {
      now = setConfigOption(ctx, of_session, config, chosen);
    } catch (const acpclient::ReplyError& e) {
      *sent = true;
      return std::make_exception_ptr(Refusal(std::string(key->op), "", e.reply.err));
    } catch (const std::exception&) {
      // Failed to send, unanswered or cancelled: it may have reached dsh all the same.
      *sent = true;
      return std::current_exception();
    }
    *sent = true;
    // A reply without options keeps the old list, so the settings reported later still show the
    // old value.
    if (!now.empty()) {
      std::lock_guard lock(mu);
      options = std::move(now);
    }
  }
  return nullptr;
}

// The reference is to the cached id, which a later call may overwrite, so use or copy it while mu
// is held.
const std::string& DshRun::modelLocked() const {
  // Asked for at every chunk of a reply: the value is read again only when it changed. No
  // option reads as an empty value, whose model id is empty too.
  const acpclient::ConfigOption* o = findOption(options, kModelKey);
  const std::string_view value = o ? std::string_view(o->currentValue) : std::string_view();
  if (value != modelValue) {
    modelValue = std::string(value);
    modelValueID = modelID(value);
  }
  return modelValueID;
}

Observation DshRun::settingsLocked() const {
  Observation o;
  o.Kind = KindSettings;
  o.Model = modelLocked();
  if (const acpclient::ConfigOption* e = findOption(options, kEffortKey))
    o.Effort = e->currentValue;
  // A mode without a setting leaves the field empty.
  if (const ModeSetting* m = modeSetting(spec.Mode)) o.Mode = m->approval + "/" + m->sandbox;
  return o;
}

void DshRun::Tune(const base::Context& ctx, const Settings& s) {
  // The mode is fixed for the run's life: naming the current one is accepted, another throws
  // ErrCannot.
  if (!s.Mode.empty() && s.Mode != spec.Mode) throw base::Error(ErrCannot);
  if (!s.Effort.empty()) {
    bool known = false;
    // This is the adapter's fixed list, checked before the run's state. What the session itself
    // offers is checked later, in configure, under the code catalog_unknown.
    for (const std::string& e : dshEfforts()) known = known || e == s.Effort;
    if (!known) {
      throw Refusal("set_effort", "unsupported_effort",
                    "dsh has no effort " + base::Quote(s.Effort));
    }
  }
  {
    std::lock_guard lock(mu);
    // Testing and setting the flag under one lock keeps two callers from both getting through.
    if (q->Closed() || uncertain.load() || session.empty() || active || tuning) {
      throw base::Error(ErrNotAtPrompt);
    }
    // Holds the run while configure works without mu; a second Tune is turned away until it is
    // cleared.
    tuning = true;
  }
  bool sent = false;
  std::exception_ptr err = configure(ctx, s.Model, s.Effort, &sent);
  {
    std::lock_guard lock(mu);
    tuning = false;
    // Emitted even when configure failed after sending, since an earlier setting may have taken
    // effect. Only then is the failure thrown.
    if (sent) emit(settingsLocked());
  }
  if (err) std::rethrow_exception(err);
}

void DshRun::Close() { close(); }

void DshRun::Finish() { finish(); }

}  // namespace quav::session::harness::dsh
