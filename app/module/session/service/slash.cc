// The slash commands the host carries out itself: which texts are one of them, the run of one as
// a write applied once per command id, and the two reply writers through which every command
// answers with a host note. The handlers of the single commands are in slash_handlers.cc.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/host_commands.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/references.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// The commands that do not start the first run of a session that never ran before their
// handler: clear starts one itself, compact and fork need none, model and effort decide.
bool StartsFirstRun(const std::string& name) {
  return name != "clear" && name != "compact" && name != "fork" && name != "model" &&
         name != "effort";
}

}  // namespace

std::optional<api::SendMessageResult> Commands::hostCommand(const std::string& command_id,
                                                            const api::SendMessageRequest& req,
                                                            const std::string& payload) {
  std::optional<SlashRoute> route = routeOf(req.ID, req.Text);
  if (!route) return std::nullopt;
  return sendCommand(command_id, req, payload, *route);
}

std::optional<Commands::SlashRoute> Commands::routeOf(const std::string& session_id,
                                                      const std::string& text) {
  try {
    const auto [name, rest] = CommandNames(text);
    SlashRoute r;
    st_->Read([&](store::Tx& tx) { r.se = core_.load(tx, session_id); });
    std::optional<harness::Info> i = core_.info(r.se.Harness);
    if (!i) return std::nullopt;
    r.adapter = core_.adapterOf(r.se.Harness);
    if (!r.adapter) return std::nullopt;
    const harness::Features f = r.adapter->Features();
    for (const HostCommand& c : kHostCommands) {
      // A command whose feature is off is the harness's own: names are unique, so none other
      // matches either.
      if (!c.named(name) || !HostCommandOn(c, f)) continue;
      r.name = c.name;
      r.rest = rest;
      r.info = std::move(*i);
      return r;
    }
  } catch (const std::exception&) {
    // Whatever cannot be read leaves the text to the harness.
  }
  return std::nullopt;
}

api::SendMessageResult Commands::sendCommand(const std::string& command_id,
                                             const api::SendMessageRequest& req,
                                             const std::string& payload, const SlashRoute& route) {
  if (auto stored = commands_.receipts().Replay<api::SendMessageResult>(command_id, payload))
    return *stored;

  bool never_ran = false;
  try {
    st_->Read([&](store::Tx& tx) {
      model::Session s = core_.load(tx, req.ID);
      if (s.State != model::State::kActive)
        throw fail::SessionOnlyActiveSessionTakesCommand(route.name);
      never_ran = s.RuntimeID.empty();
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (never_ran && StartsFirstRun(route.name)) holders_.ensureMessageRun(req.ID);

  const base::Time at = core_.now();
  const std::string ext = "slash:" + Hash8({command_id});
  ReplyStep step;
  if (route.name == "model" || route.name == "effort") {
    step = slashSetting(command_id, ext, never_ran, at, route);
  } else if (route.name == "clear") {
    step = slashClear(command_id, at, route);
  } else if (route.name == "rename") {
    step = slashRename(ext, at, route);
  } else if (route.name == "fork") {
    step = slashFork(command_id, ext, at, route);
  } else if (route.name == "compact") {
    step = slashCompact(command_id, route);
  } else if (route.name == "goal") {
    step = slashGoal(command_id, ext, at, route);
  } else {
    HostNote note;
    note.ext = ext;
    note.kind = "command-result";
    note.ref = "config";
    note.args["open"] = "settings";
    note.text = "Open the session's settings to change its model, effort or mode.";
    step = noteReply(req.ID, at, std::move(note));
  }

  api::SendMessageResult r;
  bool replayed = false;
  const auto write = [&](store::Tx& tx) {
    api::SendMessageResult out;
    out.Message = PackMessage(step(tx));
    out.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    return out;
  };
  r = commands_.receipts().Written<api::SendMessageResult>(command_id, payload, write, &replayed);
  if (!replayed) core_.notify(req.ID);
  return r;
}

Commands::ReplyStep Commands::noteReply(const std::string& session_id, base::Time at,
                                        HostNote note) {
  return [this, session_id, at, note = std::move(note)](store::Tx& tx) {
    std::optional<model::Runtime> rt = core_.current(tx, core_.load(tx, session_id));
    if (!rt) throw fail::SessionHasNotRunYet();
    return conv_.writeHost(tx, *rt, at, note);
  };
}

Commands::ReplyStep Commands::byExt(const std::string& session_id, const std::string& ext,
                                    base::Time at, HostNote note) {
  ReplyStep write = noteReply(session_id, at, std::move(note));
  return [this, session_id, ext, write = std::move(write)](store::Tx& tx) {
    const model::Session s = core_.load(tx, session_id);
    if (!s.RuntimeID.empty()) {
      if (std::optional<model::Message> m = dal::MessageByExt(tx, s.RuntimeID, ext)) return *m;
    }
    return write(tx);
  };
}

}  // namespace quav::session::service
