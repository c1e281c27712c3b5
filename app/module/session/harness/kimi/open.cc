// Everything before the first prompt: the handshake, opening Kimi's session (new, resumed or
// forked), setting model, thinking and mode, starting the follower of Kimi's log, and the first
// observations. configure is shared with Tune.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/record_json.h"

namespace quav::session::harness::kimi {
namespace {

namespace rj = base::record_json;

struct AgentInfo {
  std::string Version;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"version", &AgentInfo::Version, rj::kLenient}};
};

// What the reply to initialize tells of the agent.
struct InitializeReply {
  std::optional<AgentInfo> Info;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"agentInfo", &InitializeReply::Info, rj::kLenient}};
};

}  // namespace
namespace {

std::string Join(const std::vector<std::string>& vs) {
  std::string out;
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) out += ", ";
    out += vs[i];
  }
  return out;
}

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Counts a configure call while it runs, so Kimi's own reports of options and mode are taken
// in without a settings observation meanwhile.
class Configuring {
 public:
  // The count is not raised here: configure raises it under the lock in which it copies the
  // session, and this object only takes it back, also when a refusal is thrown.
  Configuring(std::mutex& mu, int& n) : mu_(mu), n_(n) {}
  ~Configuring() {
    // Takes mu itself, so the object must not be destroyed while its thread holds mu.
    std::lock_guard lock(mu_);
    --n_;
  }

 private:
  std::mutex& mu_;
  int& n_;
};

}  // namespace

// Runs the start in order: initialize, open, the updates kept meanwhile, configure, then the
// follower and the first observations. The requests go out with mu released, since their answers
// take time and the state stays open to others until then.
void Krun::begin(const base::Context& ctx) {
  Json init = acpclient::InitializeParams();
  init["clientCapabilities"]["elicitation"] = Json{{"form", Json::object()}};
  init["clientInfo"] = Json{{"name", "quav"}, {"version", "1"}};
  Json result = initialize(ctx, init);
  std::string agentVersion;
  if (std::optional<InitializeReply> r = rpcjson::ReadTreeRecord<InitializeReply>(result);
      r && r->Info) {
    agentVersion = std::move(r->Info->Version);
  }
  {
    std::lock_guard lock(mu);
    version = agentVersion;
  }

  SessionReply opened = open(ctx);
  {
    // The notifications kept while the session was opening are handled before any that comes
    // after it, so they keep their order.
    std::lock_guard lock(mu);
    // The session, options and mode are set before the kept updates are handled, so an update that
    // came during the opening changes the reply's values and is not overwritten by them.
    session = opened.sessionID;
    options = std::move(opened.options);
    mode = opened.mode;
    std::vector<Message> kept = std::move(early);
    // A moved-from vector has no promised content, so it is emptied outright.
    early.clear();
    for (const Message& m : kept) updateLocked(m.params);
  }

  bool sent = false;
  configure(ctx, spec.Model, spec.Effort, spec.Mode, true, &sent);

  // Held to the end of the function, so ready, the first observations and the commands are given
  // out as one step for whoever takes mu.
  std::lock_guard lock(mu);
  if (!home.empty()) {
    // The follower keeps looking for the log when it is not there yet.
    auto log = std::make_shared<std::unique_ptr<LogTail>>(openLogLocked());
    following = *log != nullptr;
    spawn([this, log](const base::Context& c) { follow(c, std::move(*log)); });
  }
  ready = true;
  Observation conv;
  conv.Kind = KindConversation;
  conv.Conversation = session;
  Observation ready_;
  ready_.Kind = KindReady;
  emit(std::vector<Observation>{conv, settingsLocked(), ready_});
  // Commands that came before the run was ready were put aside; they are reported once, after
  // KindReady, and then forgotten.
  if (commands) {
    Observation o;
    o.Kind = KindCommands;
    o.Commands = std::move(*commands);
    commands.reset();
    emit(std::move(o));
  }
}

// Tries fork, resume and new in that order. A fork makes a session and then resumes it by its id,
// and a resume of a session unknown to Kimi falls through to session/new, unless it belongs to a
// fork.
SessionReply Krun::open(const base::Context& ctx) {
  // These members are common to session/fork, session/resume and session/new; the first two add a
  // sessionId to a copy.
  Json where = {{"cwd", spec.WorkingDir}, {"mcpServers", servers}};
  std::string resume;
  bool forked = false;
  {
    std::lock_guard lock(mu);
    resume = spec.Resume;
    forked = spec.Fork.has_value();
  }
  if (forked) {
    Json params = where;
    params["sessionId"] = spec.Fork->Conversation;
    Json result;
    try {
      result = demand(ctx, "session/fork", params);
    } catch (const acpclient::ReplyError& e) {
      if (Contains(e.reply.err, "Unknown sessionId")) throw base::Error(ErrNoForkRecord);
      throw;
    }
    // Only the id is used from this reply: the options and mode come from the resume below.
    std::optional<SessionReply> r = readSessionReply(result);
    if (!r || r->sessionID.empty()) throw base::Error("Kimi named no session for the fork");
    demand(ctx, "session/close", Json{{"sessionId", r->sessionID}});
    resume = r->sessionID;
    std::lock_guard lock(mu);
    // Recorded so that the spec names the forked session as the one to resume.
    spec.Resume = resume;
  }
  if (!resume.empty()) {
    Json params = where;
    params["sessionId"] = resume;
    try {
      std::optional<SessionReply> r = readSessionReply(demand(ctx, "session/resume", params));
      if (!r) throw base::Error("Kimi answered session/resume with no session");
      // The id asked for is kept whatever the reply names, and also when it names none.
      r->sessionID = resume;
      return std::move(*r);
    } catch (const acpclient::ReplyError& e) {
      // A session Kimi does not know is started afresh, but never for a fork: its session was
      // just made.
      if (forked || !Contains(e.reply.err, "Unknown sessionId")) throw;
      std::lock_guard lock(mu);
      // The old id is dropped from the spec before a new session is opened in its place.
      spec.Resume.clear();
    }
  }
  Json result;
  try {
    result = demand(ctx, "session/new", where);
  } catch (const acpclient::ReplyError& e) {
    // Only the beginning is compared, because details may follow it.
    if (e.reply.err.starts_with("Authentication required")) {
      throw base::Error(
          "Kimi is not signed in and its configuration names no model with a key: run `kimi "
          "login`, or add a provider to its config.toml");
    }
    throw;
  }
  std::optional<SessionReply> r = readSessionReply(result);
  if (!r || r->sessionID.empty()) throw base::Error("Kimi named no session");
  return std::move(*r);
}

// Applies model, then effort, then mode, each only when its text is not empty. The order matters:
// setting the model can replace the options, and the thinking values are then read from the new
// ones. A refusal throws at once, and the steps already done stay in force.
void Krun::configure(const base::Context& ctx, const std::string& model, const std::string& effort,
                     const std::string& hostMode, bool atStart, bool* sent) {
  std::string sid;
  {
    std::lock_guard lock(mu);
    sid = session;
    ++configuring;
  }
  Configuring counted(mu, configuring);

  auto setOption = [&](const std::string& op, const std::string& id, const std::string& value) {
    *sent = true;
    std::vector<Option> got;
    try {
      got = setConfigOption(ctx, sid, id, value);
    } catch (const acpclient::ReplyError& e) {
      throw Refusal(op, "", e.reply.err);
    }
    // An empty answer leaves the known options as they are rather than wiping them.
    if (!got.empty()) {
      std::lock_guard lock(mu);
      options = std::move(got);
    }
  };

  if (!model.empty()) {
    std::optional<Option> opt;
    {
      std::lock_guard lock(mu);
      // Copied, because the pointer leads into options, which may be replaced as soon as the lock
      // is gone.
      if (const Option* o = modelOption(options)) opt = *o;
    }
    std::string value = chooseModel(opt ? &*opt : nullptr, model);
    if (value.empty()) {
      throw Refusal("set_model", "catalog_unknown",
                    "Kimi's configuration has no model " + base::Quote(model) + "; it has " +
                        (opt ? Join(values(*opt)) : std::string()));
    }
    setOption("set_model", "model", value);
  }

  if (!effort.empty()) {
    std::optional<Option> thinking;
    std::string present;
    {
      std::lock_guard lock(mu);
      if (const Option* o = thinkingOption(options)) thinking = *o;
      present = modelLocked();
    }
    std::string want = effort;
    bool skip = false;
    // With no thinking option the start goes on with a warning and sends nothing, while a later
    // change is refused.
    if (!thinking) {
      if (!atStart) {
        throw Refusal("set_effort", "unsupported_effort",
                      "the model " + present + " does not think");
      }
      Observation w;
      w.Kind = KindWarning;
      w.Text = "kimi: the model " + present + " does not think, so the effort " + effort +
               " is not given";
      emit(std::move(w));
      skip = true;
    } else {
      std::vector<std::string> vs = values(*thinking);
      // At the start only, an effort not on offer becomes "on" where that exists: "high" against
      // on and off sends on. "off" is never turned into "on", so against on and low it is refused
      // below.
      if (atStart && !has(*thinking, effort) && effort != "off" && has(*thinking, "on")) {
        Observation w;
        w.Kind = KindWarning;
        w.Text = "kimi: the model " + present + " takes thinking " + Join(vs) + ", not " + effort +
                 "; it thinks at its own level (on)";
        emit(std::move(w));
        want = "on";
      } else if (!has(*thinking, effort) && (effort != "on" || vs.empty())) {
        throw Refusal("set_effort", "unsupported_effort",
                      "the model " + present + " takes thinking " + Join(vs) + ", not " + effort);
      }
    }
    // The id is "thinking" even when the option was found by its category.
    if (!skip) setOption("set_effort", "thinking", want);
  }

  if (!hostMode.empty()) {
    const KimiMode* m = kimiMode(hostMode);
    if (m == nullptr) {
      throw Refusal("set_mode", "unsupported_mode", "Kimi has no mode given for " + hostMode);
    }
    *sent = true;
    try {
      demand(ctx, "session/set_mode", Json{{"modeId", m->id}, {"sessionId", sid}});
    } catch (const acpclient::ReplyError& e) {
      throw Refusal("set_mode", "", e.reply.err);
    }
    std::lock_guard lock(mu);
    // Taken from the request once Kimi has accepted it, as the reply is not read.
    mode = m->id;
  }
}

std::string Krun::chooseModel(const Option* option, const std::string& wanted) {
  if (option == nullptr || wanted.empty()) return {};
  std::vector<std::pair<std::string, std::string>> choices;  // value, name
  for (const acpclient::ConfigChoice& c : option->options) {
    // A choice with choices of its own is a group: its members are taken, one level deep, and the
    // group's own value is not a candidate.
    if (c.options.empty()) {
      choices.emplace_back(c.value, c.name);
      continue;
    }
    for (const acpclient::ConfigChoice& g : c.options) choices.emplace_back(g.value, g.name);
  }
  // A full value or a label is looked for in the whole list before any short name, so an exact
  // match further down wins over a short one higher up.
  for (const auto& [value, name] : choices) {
    if (value == wanted || name == wanted) return value;
  }
  for (const auto& [value, name] : choices) {
    // The short name is all that follows the first slash, so a/b/c is found by b/c but not by c.
    // Where two providers share a short name, the first listed wins.
    size_t slash = value.find('/');
    if (slash != std::string::npos && value.substr(slash + 1) == wanted) return value;
  }
  return {};
}

// Call with mu held. The effort stays empty when the model has no thinking option.
Observation Krun::settingsLocked() const {
  Observation o;
  o.Kind = KindSettings;
  o.Model = modelLocked();
  if (const Option* t = thinkingOption(options)) o.Effort = t->currentValue;
  o.Mode = modeLabel(mode);
  o.Version = version;
  return o;
}

}  // namespace quav::session::harness::kimi
