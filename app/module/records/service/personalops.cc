// The personal owner's session ops, taken here while nobody is signed in (sessionops_part.h).
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/records/service/ops.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/sessionops_part.h"
#include "app/port/server.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

namespace {

constexpr size_t kTitleMax = 200;

std::string trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool blank(const std::optional<std::string>& s) { return !s || trimmed(*s).empty(); }

// Letters, marks and digits of any script, ".", "_" and "-": 1 to 64 of them. The length is
// counted apart, so that the matcher stays on its fast path.
bool agentName(std::string_view name) {
  static const RE2 re("[\\p{L}\\p{M}\\p{N}._-]+");
  const size_t runes = base::RuneCount(name);
  return runes >= 1 && runes <= 64 && RE2::FullMatch(name, re);
}

// The request's JSON without its write meta, its members in name order, compactly.
std::string fingerprintText(const api::SendSessionOpRequest& req) {
  const std::string text = api::ToJSON(req);
  std::vector<std::pair<std::string, std::string>> members;
  base::json::Reader r(text);
  if (r.Next() != base::json::Token::kBeginObject) return text;
  while (r.Peek() != base::json::Token::kEndObject) {
    r.Next();
    std::string name = r.Str();
    const size_t from = r.Offset();
    r.SkipValue();
    std::string_view value = std::string_view(text).substr(from, r.Offset() - from);
    while (!value.empty() && (value.front() == ':' || value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ',' || value.back() == ' ')) value.remove_suffix(1);
    if (name != "write_meta") members.emplace_back(std::move(name), std::string(value));
  }
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    base::json::AppendString(out, name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// A whole-millisecond time.
base::Time milli(base::Time t) { return base::FromUnixMilli(base::UnixMilli(t)); }

}  // namespace

std::string opFingerprint(const api::SendSessionOpRequest& req) {
  return base::Sha256Hex(fingerprintText(req));
}

std::string SessionOps::newSessionID() { return "se_" + base::RandomHex(16); }

port::PersonalOps* SessionOps::home() {
  if (opt_.Personal == nullptr) return nullptr;
  if (opt_.Owners != nullptr && opt_.Owners->Current() != "local") return nullptr;
  try {
    signedIn();
  } catch (const std::exception&) {
    return opt_.Personal;
  }
  return nullptr;
}

void SessionOps::awayFromHome() {
  signedIn();
  throw fail::RecordsServerOpWhenSignedIn();
}

std::optional<std::string> SessionOps::checkRepo(const api::SendSessionOpRequest& req) {
  if (!req.Repo) return std::nullopt;
  const std::string repo = lower(trimmed(*req.Repo));
  const size_t slash = repo.find('/');
  static const RE2 owner_re("[a-z0-9](-?[a-z0-9]){0,38}");
  static const RE2 name_re("[a-z0-9._-]{1,100}");
  if (slash == std::string::npos) throw fail::RecordsRepoMustGithubOwnerName();
  const std::string owner = repo.substr(0, slash);
  const std::string name = repo.substr(slash + 1);
  if (!RE2::FullMatch(owner, owner_re) || !RE2::FullMatch(name, name_re) || name == "." ||
      name == "..") {
    throw fail::RecordsRepoMustGithubOwnerName();
  }
  if (req.ForkOf) throw fail::RecordsForkNamesNoRepository();
  if (!req.SubjectID) throw fail::RecordsRepositoryNamesSubject();
  if (!blank(req.Workdir)) throw fail::RecordsRepositoryWorktreeOwnFolder();
  if (req.GetWorktreeCarry()) throw fail::RecordsCloneNoUncommittedChanges();
  if (!req.GetWorktree()) throw fail::RecordsRepositorySessionNewWorktree();
  return owner + "/" + name;
}

api::SessionOpResult SessionOps::storedLocal(const std::string& command_id,
                                             const std::shared_ptr<api::SessionOp>& op, bool same) {
  if (!same) throw fail::RecordsOpIdWasUsedAnother();
  api::SessionOpResult out;
  out.Op = op;
  out.Receipt = std::make_shared<api::Receipt>();
  out.Receipt->CommandID = command_id;
  out.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  out.Receipt->RecordedAt = op ? op->CreatedAt : std::string();
  return out;
}

api::SessionOpResult SessionOps::asNow(port::PersonalOps& port, api::SessionOpResult kept) {
  if (kept.Receipt) kept.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  if (!kept.Op) return kept;
  port::LocalOpLooked now = port.LocalOp(kept.Op->ID);
  if (now.found && now.op) kept.Op = now.op;
  return kept;
}

api::GetSessionOpResult SessionOps::getLocalOp(port::PersonalOps& port, const std::string& op_id) {
  port::LocalOpLooked got = port.LocalOp(op_id);
  if (!got.found || !got.op) throw fail::RecordsNoOp(op_id);
  api::GetSessionOpResult out;
  out.Op = got.op;
  return out;
}

api::SessionOpResult SessionOps::sendLocal(port::PersonalOps& port,
                                           const api::SendSessionOpRequest& given) {
  const std::string cmd = hostcontract::CommandID(given.WriteMeta.get());
  const std::string& id = given.GetID();
  if (!hostcontract::HexID(id, "op_")) throw fail::RecordsIdMustOp32Hex();
  if (std::optional<api::SessionOpResult> kept =
          receipts_.Replay<api::SessionOpResult>(cmd, api::ToJSON(given))) {
    return asNow(port, std::move(*kept));
  }

  const std::string fingerprint = opFingerprint(given);
  std::lock_guard lock(personal_ops_);
  if (port::LocalOpLooked stored = port.LocalOp(id); stored.found) {
    return storedLocal(cmd, stored.op, stored.fingerprint == fingerprint);
  }

  using Kind = api::SessionOpKind;
  const auto kind = static_cast<int64_t>(given.Kind);
  if (given.Kind != Kind::CREATE) {
    if (kind >= static_cast<int64_t>(Kind::INPUT) && kind <= static_cast<int64_t>(Kind::CONTINUE)) {
      throw fail::RecordsOnlyCreateOpsTakenYet();
    }
    throw fail::RecordsKindMustOneSessionOp();
  }
  if (given.SessionID) throw fail::RecordsCreateNamesNoSessionId();
  if (given.Text || given.RequestID || given.Choice || !given.GetAnswers().empty()) {
    throw fail::RecordsCreateTakesSubjectAgentTitle();
  }
  if (!given.GetWorktree()) {
    if (given.WorktreeBase) throw fail::RecordsBaseWhatNewWorktreeStarts();
    if (given.GetWorktreeCarry()) throw fail::RecordsUncommittedChangesBroughtIntoNew();
  }
  if (given.ForkOf) {
    if (given.GetWorktree()) throw fail::RecordsForkNamesNoWorktree();
    if (!blank(given.Workdir)) throw fail::RecordsForkNamesNoFolder();
  }
  const std::optional<std::string> repo = checkRepo(given);

  api::SendSessionOpRequest req = given;
  if (given.ForkOf) {
    std::optional<workboard::Session> parent;
    if (opt_.Board != nullptr) parent = opt_.Board->Session(*given.ForkOf);
    if (!parent) throw fail::RecordsNoSessionYoursFork(*given.ForkOf);
    if (parent->Own) throw fail::RecordsSecretaryNotForked();
    if (given.Agent) {
      std::string_view agent = *given.Agent;
      if (agent.starts_with("local:")) agent.remove_prefix(6);
      if (agent != parent->Agent) throw fail::RecordsForkRunsAsParentAgent(parent->Agent);
    }
    if (given.SubjectID && *given.SubjectID != parent->Subject) {
      throw fail::RecordsForkIsInParentSubject();
    }
    req.Agent = parent->Agent;
    req.SubjectID = parent->Subject.empty() ? std::nullopt : std::optional(parent->Subject);
  }

  std::string title;
  if (req.Title) title = hostcontract::Text("title", *req.Title, kTitleMax);

  const std::string agent_given = trimmed(req.GetAgent());
  std::string owner;
  std::string name = agent_given;
  if (const size_t colon = agent_given.find(':'); colon != std::string::npos) {
    owner = lower(agent_given.substr(0, colon));
    name = agent_given.substr(colon + 1);
  }
  if (!agentName(name)) throw fail::RecordsAgentMustNameOneYour();
  if (!owner.empty() && owner != "local") throw fail::RecordsNoAgentToHandTo(req.GetAgent());

  const std::string project_id = port.Placeable(req.GetSubjectID());
  if (repo) {
    api::GetProjectRequest get;
    get.ID = project_id;
    api::GetProjectResult project = port.GetProject(get);
    bool bound = false;
    if (project.Project) {
      for (const auto& r : project.Project->GetRepos()) {
        if (r && lower(r->Owner + "/" + r->Name) == *repo) bound = true;
      }
    }
    if (!bound) throw fail::RecordsProjectBindsNoRepository(*repo);
  }

  std::optional<workboard::Agent> hosted;
  if (opt_.Board != nullptr) hosted = opt_.Board->Agent(name);
  if (!hosted) throw fail::RecordsNoAgentToHandTo(req.GetAgent());
  if (hosted->Paused) throw fail::RecordsPausedResumeFirst(name);
  if (hosted->Workdir.empty()) throw fail::RecordsAgentHasNoWorkdir(name);

  const base::Time now = milli(clock_.Now());
  api::SessionOp op;
  op.ID = id;
  op.SessionID = newSessionID();
  op.Seq = 1;
  op.Kind = Kind::CREATE;
  op.State = api::SessionOpState::ACCEPTED;
  op.Requester = "local";
  op.Owner = "local";
  op.Device = st_.DeviceID();
  op.Agent = name;
  op.SubjectID = req.SubjectID;
  op.ProjectID = project_id;
  op.CreatedAt = hostcontract::Timestamp(now);
  op.UpdatedAt = op.CreatedAt;
  op.ExpiresAt = hostcontract::Timestamp(now + 24 * base::kHour);
  op.Version = 1;
  if (!title.empty()) op.Title = title;
  op.ForkOf = req.ForkOf;
  if (req.GetWorktree()) {
    op.Worktree = req.Worktree;
    op.WorktreeBase = req.WorktreeBase;
    op.WorktreeCarry = req.WorktreeCarry;
  }
  if (std::string dir = trimmed(req.GetWorkdir()); !dir.empty()) op.Workdir = std::move(dir);
  if (repo) op.Repo = *repo;

  port::LocalOpRecorded recorded = port.RecordOp(op, fingerprint);
  if (recorded.already) return storedLocal(cmd, recorded.op, true);

  bool replayed = false;
  api::SessionOpResult result = receipts_.Written<api::SessionOpResult>(
      cmd, api::ToJSON(given),
      [&](store::Tx&) {
        api::SessionOpResult made;
        made.Op = recorded.op ? recorded.op : std::make_shared<api::SessionOp>(op);
        made.Receipt = hostcontract::Receipt(cmd, std::nullopt, now);
        return made;
      },
      &replayed);
  ops_.moved();
  if (replayed) return asNow(port, std::move(result));
  return result;
}

}  // namespace quav::records::service
