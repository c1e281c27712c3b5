// Moving a session between ACTIVE and ARCHIVED, and deleting a session with everything the host
// keeps for it.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/platform/beneath.h"
#include "app/internal/platform/dir.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/attachment.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/archiving.h"
#include "app/module/session/service/opening.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/stopping.h"
#include "app/module/session/service/workspace.h"
#include "app/port/project.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/sha256.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr size_t kCommandIDMax = 128;
// Attachments nest a few folders deep; a deeper tree is not ours to walk.
constexpr size_t kMaxDepth = 32;

// The command id of the shutdown that ends a deleted session's run. A delete's own id is any 1 to
// 128 bytes, which the shutdown's id check would refuse; one it refuses stands in as a digest,
// the same for every retry of the delete.
std::string EndCommandID(const std::string& command_id) {
  try {
    hostcontract::CheckID("command_id", command_id);
    return command_id;
  } catch (const fail::Error&) {
    return "delete-" + base::Sha256Hex(command_id).substr(0, 32);
  }
}

// The state's name in lower case, as refusals word it.
std::string StateWord(model::State s) {
  switch (s) {
    case model::State::kUnset:
      return "unspecified";
    case model::State::kActive:
      return "active";
    case model::State::kArchived:
      return "archived";
  }
  return "<unset>";
}

// Removes <data>/attachments/<name> with everything in it, through handles that keep the removal
// inside the data folder: no link on the way (attachments, the session's folder or anything in
// it) is followed. A missing folder is nothing to do.
void RemoveAttachments(const std::string& data_dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw base::Error("not a session folder name");
  }
  // The data folder itself may lie behind a link the person placed.
  const platform::Dir data = platform::Dir::Open(base::RealPath(data_dir).value_or(data_dir));
  platform::Dir attachments;
  try {
    attachments = data.OpenDir("attachments");
  } catch (const std::exception& e) {
    if (platform::IsNotFound(e)) return;
    throw;
  }
  // A link or a file in the session's place goes as a name; what it points at stays.
  attachments.RemoveAll(name, kMaxDepth);
}

}  // namespace

// ---- archive and unarchive ----

Archiving::Archiving(Core& core, Needs needs) : Part(core), needs_(std::move(needs)) {}

api::SessionMoveResult Archiving::Archive(const api::SessionMoveRequest& req) {
  return move(req, model::State::kActive, model::State::kArchived, "archived");
}

api::SessionMoveResult Archiving::Unarchive(const api::SessionMoveRequest& req) {
  return move(req, model::State::kArchived, model::State::kActive, "unarchived");
}

api::SessionMoveResult Archiving::move(const api::SessionMoveRequest& req, model::State from,
                                       model::State to, const std::string& verb) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const std::optional<uint64_t> expected = hostcontract::ParseVersion(req.ExpectedVersion);
  const base::Time at = core_.now();
  // An archive and an unarchive never share a command id.
  const std::string payload =
      receipt::PayloadOf(receipt::Named{"session." + verb, api::ToJSON(req)});
  const bool archive = to == model::State::kArchived;

  std::function<void()> undo = [] {};
  if (archive) {
    bool ahead = false;
    try {
      st_->Read([&](store::Tx& tx) {
        model::Session s = core_.load(tx, req.ID);
        ahead = s.State == from && (!expected || *expected == s.Version);
      });
    } catch (const std::exception&) {
      ahead = false;  // the write below words the refusal
    }
    bool stored = true;
    try {
      stored = commands_.receipts().Lookup(command_id, payload).has_value();
    } catch (const std::exception&) {
      stored = true;
    }
    // A busy turn is stopped with its reason before the run is marked stopped.
    if (ahead && !stored) undo = needs_.Stopping->settle(req.ID, std::nullopt, "archived");
  }

  api::SessionMoveResult r;
  try {
    const auto write = [&](store::Tx& tx) {
      model::Session s = core_.load(tx, req.ID);
      if (expected && *expected != s.Version) throw fail::SessionAtVersion(s.Version);
      if (s.State != from) throw fail::SessionStateForbids(StateWord(s.State), verb);
      if (archive) needs_.Stopping->stopLiveAs(tx, "archive", s);
      if (archive) {
        s.ArchivedAt = at;
      } else {
        s.ArchivedAt.reset();
      }
      s.ArchivedReason.clear();
      s.State = to;
      s.Version += 1;
      s.UpdatedAt = at;
      dal::UpdateSession(tx, s);
      api::SessionMoveResult out;
      out.Session = std::make_shared<api::Session>(pack::Session(devc_, s));
      out.Receipt = hostcontract::Receipt(command_id, s.Version, at);
      return out;
    };
    r = commands_.Written<api::SessionMoveResult>(command_id, payload, write);
  } catch (...) {
    undo();
    throw;
  }
  core_.notify(req.ID);
  return r;
}

// ---- delete ----

api::DeleteSessionResult Archiving::Delete(const api::DeleteSessionRequest& req) {
  if (req.CommandID.empty() || req.CommandID.size() > kCommandIDMax) {
    throw fail::SessionCommandIdLengthOutOfRange();
  }
  const std::string& command_id = req.CommandID;
  hostcontract::CheckID("id", req.ID);
  const std::optional<uint64_t> expected = hostcontract::ParseVersion(req.ExpectedVersion);
  const std::string payload = receipt::PayloadOf(req);
  if (auto stored = commands_.receipts().Replay<api::DeleteSessionResult>(command_id, payload))
    return *stored;

  auto check = [&](store::Tx& tx) {
    model::Session s = core_.load(tx, req.ID);
    if (expected && *expected != s.Version) throw fail::SessionAtVersion(s.Version);
    if (s.Purpose == "secretary" && s.State == model::State::kActive) {
      throw fail::SessionSecretaryCurrentRotateFirst();
    }
    return s;
  };
  try {
    st_->Read([&](store::Tx& tx) { check(tx); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  try {
    needs_.Opening->endRun(req.ID, EndCommandID(command_id), "sessiondeleteend", false);
  } catch (const std::exception& e) {
    // Told by its kind, never by its words.
    if (base::Is(e, ErrRunDidNotEnd)) throw fail::SessionRunDidNotEnd();
    throw;
  }
  const base::Time at = core_.now();
  api::DeleteSessionResult r;
  model::Session before;
  bool replayed = false;
  const auto write = [&](store::Tx& tx) {
    before = check(tx);
    dal::DeleteSession(tx, req.ID);
    api::DeleteSessionResult out;
    out.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    return out;
  };
  r = commands_.Written<api::DeleteSessionResult>(command_id, payload, write, &replayed);
  if (replayed) return r;
  forget(req.ID);
  needs_.DropDeletedGit(before);
  return r;
}

void Archiving::forget(const std::string& session_id) {
  if (base::IsAbsPath(opt_.DataDir)) {
    try {
      RemoveAttachments(opt_.DataDir, session_id);
      // Forgotten only once the folder is gone: one left behind is still the start-up's to prune.
      st_->Commit([&](store::Tx& tx) { dal::ForgetAttachmentFolder(tx, session_id); });
    } catch (const std::exception& e) {
      log_.Warn("a deleted session's attachments were not removed",
                {{"session", session_id}, base::log::Err("error", e)});
    }
  }
  if (opt_.LocalOps != nullptr) {
    try {
      opt_.LocalOps->DropSession(session_id);
    } catch (const std::exception&) {
      // The meta row of a deleted session only lingers in the project module's listing.
    }
  }
  core_.notify(session_id);
}

}  // namespace quav::session::service
