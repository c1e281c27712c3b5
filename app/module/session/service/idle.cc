// Idle restarts: a session's live run is ended and started again in its place only when nothing
// is lost or changed by it: the agent is idle at its prompt with nothing pending, and the new run
// would start the way the old one did (told by the fingerprint of its launch).
#include <nlohmann/json.hpp>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/held.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/harnesses/harnesses.h"
#include "app/module/session/service/idle_restart.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/references.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/sha256.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// A profile's settings file is read whole into the fingerprint; one larger cannot be told.
constexpr size_t kSettingsFileMax = 4 << 20;

std::string ModeWord(const std::string& mode) {
  return mode.empty() ? "the mode of a new chat" : mode;
}

// Tells a failed precondition that names no field of the request. RestartIdle drops such an error
// from the start and throws the others on.
bool Fieldless(const std::exception_ptr& err) {
  const auto* f = base::As<fail::Error>(err);
  return f && f->Code() == api::Code::FAILED_PRECONDITION && f->Field().empty();
}

}  // namespace

// Fingerprint of a launch: a SHA-256 over one JSON line for program, arguments and environment,
// and a second line when there is a profile. An empty result means that it could not be told,
// never that two launches are alike.
std::string StartedOn(const std::string& program, const std::vector<std::string>& args,
                      const harness::StringMap& env,
                      const std::optional<harness::Profile>& profile) {
  // nlohmann's objects keep their keys sorted, so equal inputs give equal bytes.
  try {
    // dump escapes line breaks inside strings, so the "\n" can only be the end of a record, and no
    // profile differs from a profile with empty fields.
    std::string in = nlohmann::json::array({program, args, env}).dump() + "\n";
    if (profile) {
      std::string bytes;
      if (!profile->SettingsPath.empty()) {
        // The content counts and not just the path: a settings file edited in place changes the
        // fingerprint.
        bytes = base::ReadFile(profile->SettingsPath, kSettingsFileMax);
      }
      std::string encoded;
      // The file may hold any bytes, while dump throws on text that is not UTF-8; base64 lets such
      // a file be told as well.
      base::AppendBase64(encoded, bytes);
      in += nlohmann::json::array({profile->Name, profile->SettingsPath, encoded, profile->Settings,
                                   profile->Config, profile->Env})
                .dump() +
            "\n";
    }
    return base::Sha256Hex(in);
  } catch (const std::exception&) {
    return "";  // a text that is not UTF-8, or a settings file that cannot be read
  }
}

// The parameter has been moved from by the time harnesses_ is set, so it reads needs_, which must
// be declared before it. Harnesses is dereferenced here and must not be null.
IdleRestart::IdleRestart(Core& core, Needs needs)
    : Part(core), needs_(std::move(needs)), harnesses_(*needs_.Harnesses) {}

// Ends the given run and starts the session again under one session lock. What would refuse the
// new start is looked for first, so that in such a case the old run is left as it is.
void IdleRestart::RestartIdle(const std::string& command_id, const std::string& session_id,
                              const std::string& runtime_id) {
  api::WriteMeta meta;
  meta.CommandID = command_id;
  hostcontract::CommandID(&meta);
  hostcontract::CheckID("id", session_id);
  hostcontract::CheckID("runtime_id", runtime_id);
  // Held until the method returns, over the check, the end and the start.
  OnExit unlock{core_.lockSession(session_id)};

  std::exception_ptr refusal;
  try {
    st_->Read(
        [&](store::Tx& tx) { refusal = startRefusal(tx, runtime_id, core_.load(tx, session_id)); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (refusal) {
    const auto* f = base::As<fail::Error>(refusal);
    throw fail::SessionRunLeftWouldNotStart(f ? f->Message() : base::TextOf(refusal));
  }

  api::ShutdownSessionRequest end;
  end.WriteMeta = std::make_shared<api::WriteMeta>();
  // The end and the start get ids of their own made from the one command: "c7" gives "c7.end" and
  // "c7.start". A repeat of the command therefore uses the same two ids again.
  end.WriteMeta->CommandID = command_id + ".end";
  end.ID = session_id;
  end.RuntimeID = runtime_id;
  needs_.EndAndWait(end, "sessionidlerestartend", true);

  bool live = false, resume = false;
  try {
    // Read again after the end, as the row seen before it is out of date. Whether to resume is
    // asked only when no run is live.
    st_->Read([&](store::Tx& tx) {
      model::Session s = core_.load(tx, session_id);
      std::optional<model::Runtime> rt = core_.current(tx, s);
      live = rt && rt->Live();
      if (!live) resume = needs_.CanResume(tx, s);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (live) return;  // someone started a new run meanwhile
  api::StartSessionRequest start;
  start.WriteMeta = std::make_shared<api::WriteMeta>();
  start.WriteMeta->CommandID = command_id + ".start";
  start.ID = session_id;
  start.Resume = resume;
  try {
    needs_.StartAs(start, "sessionidlerestartstart", true, false);
  } catch (...) {
    // By now the old run has been ended. A refusal without a field leaves the session without a
    // new run and is not reported from here.
    if (!Fieldless(std::current_exception())) throw;
  }
}

// Goes through what a start would need and returns the first refusal as an exception, or null if
// there is none. Errors of the store are thrown instead, and RestartIdle turns them into store
// errors.
std::exception_ptr IdleRestart::startRefusal(store::Tx& tx, const std::string& runtime_id,
                                             const model::Session& s) {
  std::shared_ptr<harness::Adapter> adapter;
  try {
    // Called for what it throws; its result is not used.
    harnesses_.Capabilities(s.Harness, api::Code::FAILED_PRECONDITION);
    adapter = core_.adapterOf(s.Harness);
    if (!adapter) throw fail::SessionHarnessHasNoAdapterHost(s.Harness);
  } catch (...) {
    return std::current_exception();
  }
  std::string program;
  std::vector<std::string> args;
  harness::StringMap env;
  bool info_failed = false;
  try {
    if (std::optional<harness::Info> i = core_.info(s.Harness)) {
      program = i->Program;
      args = i->Args;
      env = i->Env;
    } else {
      // No info and a throw count the same. Neither refuses by itself here: RunMode is told of it,
      // and the comparison with a live run below fails on it.
      info_failed = true;
    }
  } catch (const std::exception&) {
    info_failed = true;
  }
  std::optional<harness::Assist> assist;
  if (opt_.Assist) assist = opt_.Assist(s);
  std::string mode;
  std::optional<harness::Profile> profile;
  try {
    mode = needs_.RunMode(adapter, args, info_failed, assist, s);
  } catch (...) {
    return std::current_exception();
  }
  try {
    profile = needs_.RunProfile(s.Harness, assist, s);
  } catch (const std::exception& e) {
    return std::make_exception_ptr(fail::SessionCouldNotReadHarnessProfile(e));
  }

  std::optional<model::Runtime> rt = core_.current(tx, s);
  // Only the given run, still current and live, has a fingerprint to compare with; otherwise this
  // check is passed over.
  if (rt && rt->Live() && rt->ID == runtime_id) {
    // An empty startedOn has to count as changed: if the fingerprint failed both then and now, ""
    // would equal "" and the launches would pass for the same.
    std::shared_ptr<LiveRun> run = core_.runOf(runtime_id);
    // The fingerprint is written before the run is filed and never changes after.
    if (info_failed || !run || run->startedOn.empty() ||
        StartedOn(program, args, env, profile) != run->startedOn) {
      return std::make_exception_ptr(fail::SessionHarnessChangedSinceStart(s.Harness));
    }
  }
  // Applies to a secretary whose harness has ModeKept, with a conversation to go on with and no
  // fork to start from. The last runtime's mode must then equal the new one: "" against "plan" is
  // refused, and the message calls the first "the mode of a new chat".
  if (s.Purpose == "secretary" && !s.RuntimeID.empty() && adapter->Features().ModeKept) {
    const std::string conversation = dal::HarnessConversation(tx, s.ID);
    if (!conversation.empty() && !needs_.ForkStart(tx, adapter, s)) {
      std::optional<model::Runtime> row = dal::GetRuntime(tx, s.RuntimeID);
      if (row && row->Mode != mode) {
        return std::make_exception_ptr(fail::SessionSecretaryModeChangedForRestart(
            ModeWord(row->Mode), s.Harness, ModeWord(mode)));
      }
    }
  }
  return nullptr;
}

// Gives the first reason why the run is not idle, in words, or an empty text if none is found. The
// test for a live runtime comes first because the later ones read through rt.
std::string IdleRestart::underWay(store::Tx& tx, const std::optional<model::Runtime>& rt,
                                  const std::string& runtime_id, const model::Session& s) {
  if (!rt || !rt->Live()) return "the session has no live run";
  if (rt->ID != runtime_id) return "the session's run changed";
  if (rt->Stopped) return "the session's run is stopping";
  if (rt->State != model::RuntimeState::kReady || rt->Readiness != model::Readiness::kAtPrompt) {
    return "the agent is not idle at its prompt";
  }
  if (dal::HasOpenRequest(tx, rt->ID)) return "the agent waits on a request";
  if (dal::HoldsWaiting(tx, s.ID)) return "a message is held for the agent";
  if (dal::OpsUnderWay(tx, s.ID)) return "a session op of the session is under way";
  // Background work is known only to the run in memory, not to the rows read above, so it is asked
  // last and only if that run is found.
  if (std::shared_ptr<LiveRun> run = core_.runOf(rt->ID);
      run && (run->quickStop() || run->background.load() > 0)) {
    return "the agent runs work in the background";
  }
  return "";
}

}  // namespace quav::session::service
