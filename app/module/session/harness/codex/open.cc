// The start-up of a run: the handshake, then the thread the run works in (a new one, a resumed
// one, a fork), and the observations that tell the session what it got.
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/internal/workdir/workdir.h"
#include "base/error.h"
#include "base/record_json.h"

namespace quav::session::harness::codex {
namespace {

// The part of a thread reply that describes the thread itself. ID is the one member startup cannot
// do without: an empty one ends the start. Path is kept as the run's rollout, and Version goes out
// with the settings observation.
struct ThreadOf {
  std::string ID;
  std::string Path;
  std::string Version;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"id", &ThreadOf::ID, rj::kLenient},
                 rj::Member{"path", &ThreadOf::Path, rj::kLenient},
                 rj::Member{"cliVersion", &ThreadOf::Version, rj::kLenient}};
};

struct SandboxLine {
  std::string Type;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &SandboxLine::Type, rj::kLenient}};
};

// A reply that opens a thread; the approval policy is a text or a structured policy.
struct ThreadReply {
  std::string Model;
  std::string Effort;
  std::optional<ThreadOf> Thread;
  Json Approval;
  SandboxLine Sandbox;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"model", &ThreadReply::Model, rj::kLenient},
                 rj::Member{"reasoningEffort", &ThreadReply::Effort, rj::kLenient},
                 rj::Member{"thread", &ThreadReply::Thread, rj::kLenient},
                 rj::Member{"approvalPolicy", &ThreadReply::Approval, rpcjson::kTree},
                 rj::Member{"sandbox", &ThreadReply::Sandbox, rj::kLenient}};
};

// A reply that cannot be read as this record becomes an empty ThreadReply rather than an error.
// Callers then see no thread and empty texts, and startup's check of the id is what turns that
// into a failure.
ThreadReply ReadThreadReply(const Json& reply) {
  return rpcjson::ReadTreeRecord<ThreadReply>(reply).value_or(ThreadReply{});
}

// The approval policy a thread reply names: the text of a plain policy ("" for null), "granular"
// for a structured one, "" when it names none.
std::string Approval(const ThreadReply& reply) {
  const Json& p = reply.Approval;
  if (p.is_string()) return p.get<std::string>();
  if (p.is_null()) return {};
  return "granular";
}

}  // namespace

// The parameters that start, resume and fork have in common; openThread adds the thread id and
// turn members for the latter two. Optional members are left out, not sent empty.
Json AppServerRun::threadParams() const {
  Json p = Json::object();
  p["cwd"] = spec.WorkingDir;
  if (!spec.Model.empty()) p["model"] = spec.Model;
  if (spec.Assist && !spec.Assist->Instructions.empty()) {
    p["developerInstructions"] = spec.Assist->Instructions;
  }
  // A mode for which codexMode gives null, such as "edits", sends neither an approval policy nor a
  // sandbox.
  if (const CodexMode* m = codexMode(spec.Mode)) {
    p["approvalPolicy"] = m->approval;
    p["sandbox"] = m->sandbox;
    if (!m->reviewer.empty()) p["approvalsReviewer"] = m->reviewer;
  }
  if (spec.Trusted) {
    Json project = Json::object();
    project["trust_level"] = "trusted";
    Json projects = Json::object();
    // The project is keyed by what workdir::Of makes of the directory, whereas cwd carries the
    // directory as the spec gives it.
    projects[workdir::Of(spec.WorkingDir)] = std::move(project);
    Json config = Json::object();
    config["projects"] = std::move(projects);
    p["config"] = std::move(config);
  }
  return p;
}

Json AppServerRun::openThread(const base::Context& c) {
  if (spec.Fork) {
    Json p = threadParams();
    p["threadId"] = spec.Fork->Conversation;
    p["excludeTurns"] = true;
    if (!spec.Fork->Through.empty()) p["lastTurnId"] = spec.Fork->Through;
    try {
      return demand(c, "thread/fork", p);
    } catch (const std::exception& e) {
      // Unlike a resume, a fork whose source has no rollout does not fall back to a new thread: it
      // ends the start with ErrNoForkRecord.
      if (says(e, "no rollout found")) throw base::Error(ErrNoForkRecord);
      throw;
    }
  }
  if (!spec.Resume.empty()) {
    if (spec.Unarchive) {
      Json p = Json::object();
      p["threadId"] = spec.Resume;
      // A failure here does not stop the opening; the resume below is still tried and decides the
      // outcome.
      try {
        demand(c, "thread/unarchive", p);
      } catch (const std::exception& e) {
        // Only worth telling when the start then fails.
        warn(e.what());
      }
    }
    // Must come before the resume: when the same thread comes back, startup reports no goal of its
    // own.
    reconcileGoal(c, spec.Resume);
    Json p = threadParams();
    p["threadId"] = spec.Resume;
    p["excludeTurns"] = true;
    try {
      return demand(c, "thread/resume", p);
    } catch (const std::exception& e) {
      // Three ways out: a missing rollout falls through to thread/start below, an archived thread
      // is reported and rethrown, and any other failure is just rethrown.
      if (!says(e, "no rollout found")) {
        if (says(e, "is archived")) {
          Observation o;
          o.Kind = KindConversationArchived;
          o.Conversation = spec.Resume;
          o.Text =
              "codex has this conversation in its archive, so it was not continued. Start the "
              "session again, taking the conversation out of codex's archive, to go on with it; a "
              "new conversation starts afresh.";
          emit(std::move(o));
        }
        throw;
      }
      // Its rollout is gone: a new conversation instead.
    }
  }
  return demand(c, "thread/start", threadParams());
}

Observation AppServerRun::settingsOf(const Json& reply) const {
  Observation o;
  o.Kind = KindSettings;
  const ThreadReply r = ReadThreadReply(reply);
  o.Model = r.Model;
  o.Effort = r.Effort;
  if (r.Thread) o.Version = r.Thread->Version;
  std::string policy = Approval(r);
  std::string box = sandboxName(r.Sandbox.Type);
  // Policy "untrusted" with sandbox type "dangerFullAccess" gives "untrusted/danger-full-access".
  // If one half is empty the other stands alone without a slash, and if both are, Mode is empty.
  if (!policy.empty() && !box.empty()) {
    o.Mode = policy + "/" + box;
  } else {
    o.Mode = policy.empty() ? box : policy;
  }
  return o;
}

// Compares what the reply says the thread runs with against what threadParams asked for. Gives
// nothing when the mode asked for nothing, or when nothing differs.
std::optional<Observation> AppServerRun::unasked(const Json& reply) const {
  const CodexMode* m = codexMode(spec.Mode);
  if (!m) return std::nullopt;
  std::vector<std::string> parts;
  const ThreadReply r = ReadThreadReply(reply);
  std::string policy = Approval(r);
  // An empty policy means the reply named none, which is not counted as a difference; the same
  // goes for the sandbox below.
  if (!policy.empty() && policy != m->approval) {
    parts.push_back("the approval policy " + policy + ", not " + m->approval);
  }
  std::string box = sandboxName(r.Sandbox.Type);
  if (!box.empty() && box != m->sandbox) {
    parts.push_back("the sandbox " + box + ", not " + m->sandbox);
  }
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += " and ";
    joined += part;
  }
  Observation o;
  o.Kind = KindWarning;
  o.Text = "codex runs this conversation with " + joined +
           ", so what it asks you about may not be what this session's mode says.";
  return o;
}

// Runs the opening in order: initialize and its answer, the initialized message, the thread, then
// the observations. Failures leave as exceptions.
void AppServerRun::startup(const base::Context& c) {
  Json init = Json::object();
  init["clientInfo"] = Json::object();
  init["clientInfo"]["name"] = "quav";
  init["clientInfo"]["title"] = "quav";
  init["clientInfo"]["version"] = "1";
  init["capabilities"] = Json::object();
  demand(c, "initialize", init);
  Json initialized = Json::object();
  initialized["method"] = "initialized";
  try {
    write(c, initialized);
  } catch (const std::exception&) {
    std::lock_guard lock(mu);
    closeUncertainRequestsLocked();
    throw;
  }
  Json reply = openThread(c);
  const ThreadReply r = ReadThreadReply(reply);
  std::string id = r.Thread ? r.Thread->ID : std::string();
  // Also guards the use of r.Thread further down: a non-empty id can only have come from a thread
  // that is present.
  if (id.empty()) throw base::Error("codex named no thread");
  {
    // One hold of mu covers the thread's fields, the batch and the replay, so nobody else taking
    // mu sees the thread half set up.
    std::lock_guard lock(mu);
    thread = id;
    approval = Approval(r);
    // Keeps the type as codex spells it, such as "dangerFullAccess", not the sandboxName form used
    // in the settings.
    sandbox = r.Sandbox.Type;
    rollout = r.Thread->Path;
    std::vector<Observation> batch;
    Observation conv;
    conv.Kind = KindConversation;
    conv.Conversation = id;
    batch.push_back(std::move(conv));
    batch.push_back(settingsOf(reply));
    // True for a new thread, including one started because the resumed rollout was gone. The old
    // goal state is dropped, and a KindGoal without a goal tells the session so.
    if (id != spec.Resume) {
      goal.reset();
      goalCreated = 0;
      Observation g;
      g.Kind = KindGoal;
      batch.push_back(std::move(g));
    }
    if (std::optional<Observation> w = unasked(reply)) batch.push_back(std::move(*w));
    Observation ready;
    ready.Kind = KindReady;
    batch.push_back(std::move(ready));
    emit(std::move(batch));
    // Comes after the emit, so whatever it replays follows KindReady and finds the thread already
    // set.
    replayBufferedLocked();
  }
  // Started once the block above has released mu and the run has been reported ready.
  work.Start([this](std::stop_token) { listCommands(false); });
}

}  // namespace quav::session::harness::codex
