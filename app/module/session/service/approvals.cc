// Approval requests: an operation that cannot be undone, which an agent asks its person to let the
// host run for it. The request waits in the conversation as a held request of kind "approval"
// with its approval row; the person's answer runs it (at most once) through the host's own API,
// and one background loop expires what waits too long and tells the agent every outcome.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/approval.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/requests.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/statuses.h"
#include "base/ascii.h"
#include "base/first_signal.h"
#include "base/json.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"
#include "server/api/model/skill.h"
#include "server/api/routes/routes.h"

namespace quav::session::service {

namespace {

constexpr size_t kToolMax = 200;
constexpr size_t kToldAnswerMax = 2000;
// Answers of the host's own API read here (a target, its users, an error envelope); a longer one
// is not read at all.
constexpr size_t kReadAnswerMax = 4 << 20;
// Open approvals expired in one read.
constexpr int64_t kExpireBatch = 100;
// The shortest wait for the next expiry, and the pause before a pass is tried again when what is
// due could not be expired (its answer is running, or the store failed).
constexpr base::Duration kLeastExpiryWait = base::kMillisecond;
constexpr base::Duration kRetryPass = base::kSecond;

// Operations whose targets other agents use: the path under the target that lists them.
struct AffectedPath {
  std::string_view operation;
  std::string_view suffix;
};
constexpr AffectedPath kAffected[] = {{"project DeleteSkill", "/uses"}};

// The route-table operation behind a method and a request URI, host services first.
const routes::Op* OperationOf(std::string_view method, std::string_view uri) {
  static const routes::Matcher matcher =
      routes::NewMatcher({routes::HostServices, routes::ServerServices});
  return matcher.Match(method, uri);
}

std::string OperationName(const routes::Op& op) {
  return std::string(op.Service) + " " + std::string(op.Name);
}

// The text cut to at most max bytes at a character start, with "…" after a cut.
std::string Cut(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

// The text without the bytes that are no UTF-8.
std::string DropInvalid(std::string_view text) {
  if (base::ValidUTF8(text)) return std::string(text);
  std::string out;
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    if (!(r.value == base::kRuneError && r.size == 1)) out.append(text.substr(0, r.size));
    text.remove_prefix(r.size);
  }
  return out;
}

// The tool's name as kept: bytes that are no UTF-8 dropped, then cut.
std::string CleanTool(std::string_view tool) { return Cut(DropInvalid(tool), kToolMax); }

// Whether the text is one JSON value, read by the program's strict reader.
bool IsJSON(std::string_view text) {
  try {
    base::json::Reader r(text);
    while (r.Next() != base::json::Token::kEnd) {
    }
    return true;
  } catch (const base::json::SyntaxError&) {
    return false;
  }
}

// The path of a request URI (an absolute path, or an absolute URL), its query left out; none
// when it is no request URI.
std::optional<std::string> RequestPath(const std::string& uri) {
  std::optional<base::Url> u = base::TryParseUrl(uri);
  if (!u || !u->path.starts_with('/')) return std::nullopt;
  if (!u->scheme.empty() && !u->has_authority) return std::nullopt;
  if (u->scheme.empty() && u->has_authority) return std::nullopt;
  return u->path;
}

// A member's text: a string's own text, any other value's JSON without quotes at its ends.
std::string MemberText(const nlohmann::ordered_json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  std::string text = it->dump();
  size_t from = text.find_first_not_of('"');
  if (from == std::string::npos) return {};
  size_t to = text.find_last_not_of('"');
  return text.substr(from, to - from + 1);
}

// The title and version an answer names: of the object itself, or of the record it wraps (an
// object of at most two members, one of them an object with an "id"; the first such wins).
std::pair<std::string, std::string> NamedVersion(std::string_view body) {
  if (body.size() > kReadAnswerMax) return {};
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!doc.is_object()) return {};
  const nlohmann::ordered_json* record = &doc;
  if (doc.size() <= 2) {
    for (const auto& [key, member] : doc.items()) {
      if (member.is_object() && member.contains("id")) {
        record = &member;
        break;
      }
    }
  }
  std::string title = MemberText(*record, "title");
  if (title.empty()) title = MemberText(*record, "name");
  return {title, MemberText(*record, "version")};
}

// The message of the error envelope in a failed answer; empty when there is none.
std::string EnvelopeMessage(std::string_view body) {
  if (body.size() > kReadAnswerMax) return {};
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return {};
  auto err = doc.find("error");
  if (err == doc.end() || !err->is_object()) return {};
  auto msg = err->find("message");
  if (msg == err->end() || !msg->is_string()) return {};
  return msg->get<std::string>();
}

// A held request's state as its refusal names it.
std::string StateWord(model::RequestState state) {
  switch (state) {
    case model::RequestState::kUnset:
      return "unspecified";
    case model::RequestState::kOpen:
      return "open";
    case model::RequestState::kAnswered:
      return "answered";
    case model::RequestState::kExpired:
      return "expired";
    case model::RequestState::kCancelled:
      return "cancelled";
  }
  return "<unset>";
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string UseOf(const std::shared_ptr<api::SkillUse>& u) {
  if (!u) return {};
  return u->Owner.empty() ? u->Agent : u->Owner + ":" + u->Agent;
}

}  // namespace

std::string ApprovalTold(const model::Approval& a) {
  const std::string what = a.Tool + " (" + a.Method + " " + a.Path + ")";
  std::string word = a.Outcome, detail;
  if (size_t at = a.Outcome.find(": "); at != std::string::npos) {
    word = a.Outcome.substr(0, at);
    detail = a.Outcome.substr(at + 2);
  }
  const std::string& id = a.RequestID;
  if (word == "done") {
    return "Your person approved the request " + id + " of " + what +
           ", and it ran. Its answer: " + detail;
  }
  if (word == "failed") {
    return "Your person approved the request " + id + " of " + what + ", but it failed: " + detail;
  }
  if (word == "expired") {
    return "The request " + id + " of " + what + " expired unanswered: it did not run.";
  }
  if (word == "refused") {
    return "Your person refused the request " + id + " of " + what +
           ": it did not run. Do not ask again unless they say so.";
  }
  return "The request " + id + " of " + what + " was voided: " + detail +
         ". It did not run; ask again if it is still wanted.";
}

// ---- the part ----

Requests::Requests(Core& core, Needs needs)
    : Part(core),
      delivery_(*needs.Delivery),
      statuses_(*needs.Statuses),
      conv_(*needs.Conversation) {}

// ---- filing ----

api::RequestApprovalResult Requests::RequestApproval(const api::RequestApprovalRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const std::string method = base::AsciiUpper(base::TrimUnicodeSpace(req.Method));
  const routes::Op* op = OperationOf(method, req.Path);
  if (op == nullptr) throw fail::SessionApprovalNoOperation(method, req.Path);
  const std::string operation = OperationName(*op);
  if (op->AgentsNever) throw fail::SessionApprovalNeverAgents(operation);
  if (op->Danger.empty()) throw fail::SessionApprovalNotDangerous(operation);
  const std::string body = req.Body.value_or("");
  if (!body.empty() && !IsJSON(body)) throw fail::SessionApprovalBodyNotJson();
  const std::string tool = CleanTool(req.Tool);
  // Read through the host's own API before any store work: nothing is held meanwhile.
  const Target target = readTarget(req.Path, *op);
  const Affected affected = readAffected(req.Path, *op);
  const base::Time at = core_.now();
  const base::Duration wait = approvalWait();

  const std::string payload = receipt::PayloadOf(req);
  api::RequestApprovalResult r;
  bool replayed = false;
  try {
    const auto write = [&](store::Tx& tx) {
      model::Session s = core_.load(tx, req.ID);
      std::optional<model::Runtime> rt = core_.current(tx, s);
      if (!rt) throw fail::SessionApprovalNoRun();
      model::Request q;
      q.ID = core_.newID("rq_");
      q.SessionID = s.ID;
      q.RuntimeID = rt->ID;
      q.ExtID = "approval:" + command_id;
      q.Kind = "approval";
      q.Text = target.title.empty()
                   ? operation + ": " + std::string(op->Danger)
                   : operation + " (" + target.title + "): " + std::string(op->Danger);
      q.Choices = {"approve", "refuse"};
      q.State = model::RequestState::kOpen;
      q.CreatedAt = at;
      q.Seq = dal::NextSeq(tx, s.ID);
      model::RequestDetail d;
      d.Tool = tool;
      d.Operation = operation;
      d.Danger = std::string(op->Danger);
      d.Target = target.title;
      d.Agents = affected.agents;
      d.AgentsUnknown = affected.unknown;
      q.Detail = std::move(d);
      dal::InsertRequest(tx, q);
      model::Approval a;
      a.RequestID = q.ID;
      a.SessionID = s.ID;
      a.Tool = tool;
      a.Method = method;
      a.Path = req.Path;
      a.Body = body;
      a.Version = target.version;
      a.ExpiresAt = at + wait;
      dal::InsertApproval(tx, a);
      api::RequestApprovalResult out;
      out.Request = PackRequest(q);
      out.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
      return out;
    };
    r = commands_.Written<api::RequestApprovalResult>(command_id, payload, write, &replayed);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (replayed) {
    if (r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
    return r;
  }
  core_.notify(req.ID);
  wakeApprovals();
  return r;
}

base::Duration Requests::approvalWait() {
  base::Duration wait = LiveDuration(opt_, "approval_wait");
  return wait < std::chrono::nanoseconds(1) ? DefaultDuration("approval_wait") : wait;
}

Requests::Target Requests::readTarget(const std::string& uri, const routes::Op& op) {
  if (!opt_.RunAs) return {};
  std::optional<std::string> path = RequestPath(uri);
  if (!path) return {};
  const routes::Op* get = OperationOf("GET", *path);
  if (get == nullptr || get->Method != "GET" || get->Path != op.Path) return {};
  RunAsAnswer answer;
  try {
    answer = opt_.RunAs(ctx_.WithTimeout(opt_.Timeout), "GET", *path, std::nullopt);
  } catch (const std::exception&) {
    return {};
  }
  if (answer.Status != 200) return {};
  auto [title, version] = NamedVersion(answer.Body);
  return {title, version};
}

Requests::Affected Requests::readAffected(const std::string& uri, const routes::Op& op) {
  const std::string operation = OperationName(op);
  const AffectedPath* row = nullptr;
  for (const AffectedPath& a : kAffected) {
    if (a.operation == operation) row = &a;
  }
  if (row == nullptr || !opt_.RunAs) return {};
  std::optional<std::string> path = RequestPath(uri);
  if (!path) return {};
  Affected out;
  try {
    RunAsAnswer answer = opt_.RunAs(ctx_.WithTimeout(opt_.Timeout), "GET",
                                    *path + std::string(row->suffix), std::nullopt);
    if (answer.Status != 200 || answer.Body.size() > kReadAnswerMax) return {};
    auto uses = api::FromJSON<api::ListSkillUsesResult>(answer.Body);
    for (const auto& u : uses.Agents.value_or(std::vector<std::shared_ptr<api::SkillUse>>{})) {
      out.agents.push_back(UseOf(u));
    }
    for (const auto& u : uses.Unknown.value_or(std::vector<std::shared_ptr<api::SkillUse>>{})) {
      out.unknown.push_back(UseOf(u));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// ---- answering ----

bool Requests::holdApproval(const std::string& request_id) {
  std::lock_guard lock(approvalsMu_);
  return approving_.insert(request_id).second;
}

void Requests::releaseApproval(const std::string& request_id) {
  std::lock_guard lock(approvalsMu_);
  approving_.erase(request_id);
}

api::RespondRequestResult Requests::answerApproval(const api::RespondRequestRequest& req,
                                                   bool owner, const std::string& command_id) {
  if (!owner) throw fail::SessionApprovalOwnerOnly();
  const std::string choice = req.Choice.value_or("");
  if (choice != "approve" && choice != "refuse") throw fail::SessionApprovalChoice();
  const std::string payload = receipt::PayloadOf(req);
  receipt::Commands::Claim claimed = commands_.Take(command_id, payload);
  if (std::optional<api::RespondRequestResult> stored =
          commands_.receipts().Replay<api::RespondRequestResult>(command_id, payload)) {
    return *stored;
  }
  api::RespondRequestResult r;

  // The approval is held from before it is read until its outcome is recorded, so that an
  // approved request runs once: another answer, or the expiry, finds it held and leaves it.
  if (!holdApproval(req.RequestID)) throw fail::SessionApprovalRunning();
  struct Held {
    Requests* s;
    const std::string& id;
    ~Held() {
      s->releaseApproval(id);
      s->wakeApprovals();  // an expiry left for this answer is due again
    }
  } held{this, req.RequestID};

  model::Approval a;
  try {
    st_->Read([&](store::Tx& tx) {
      std::optional<model::Request> q = dal::Request(tx, req.ID, req.RequestID);
      if (!q) throw fail::SessionNoRequestSession(req.RequestID);
      if (q->State != model::RequestState::kOpen)
        throw fail::SessionRequestNotOpen(StateWord(q->State));
      std::optional<model::Approval> row = dal::ApprovalOf(tx, req.RequestID);
      if (!row) throw fail::SessionNoRequestSession(req.RequestID);
      a = std::move(*row);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }

  const Outcome outcome = choice == "approve" ? runApproved(a) : Outcome{"refused", ""};
  const base::Time at = core_.now();
  bool replayed = false;
  try {
    const auto write = [&](store::Tx& tx) {
      model::Request q =
          closeApproval(tx, req.ID, req.RequestID, outcome.word, choice, outcome.detail, at);
      api::RespondRequestResult out;
      out.Request = PackRequest(q);
      out.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
      return out;
    };
    r = commands_.receipts().Written<api::RespondRequestResult>(command_id, payload, write,
                                                                &replayed);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (replayed && r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  core_.notify(req.ID);
  return r;
}

Requests::Outcome Requests::runApproved(const model::Approval& a) {
  if (!opt_.RunAs) return {"failed", "this host runs no request as its person"};
  const routes::Op* op = OperationOf(a.Method, a.Path);
  if (op == nullptr || op->Danger.empty() || op->AgentsNever) {
    return {"voided", "the request is to no dangerous operation of this host now"};
  }
  if (!a.Version.empty()) {
    const Target now_target = readTarget(a.Path, *op);
    if (now_target.version != a.Version) {
      if (now_target.version.empty())
        return {"voided", "what it acts on is gone, or cannot be read"};
      return {"voided",
              fmt::format("what it acts on changed since it was asked (version {}, now {})",
                          a.Version, now_target.version)};
    }
  }
  RunAsAnswer answer;
  try {
    answer = opt_.RunAs(ctx_.WithTimeout(opt_.Timeout), a.Method, a.Path,
                        a.Body.empty() ? std::nullopt : std::optional<std::string>(a.Body));
  } catch (...) {
    return {"failed", base::TextOf(std::current_exception())};
  }
  if (answer.Status >= 200 && answer.Status <= 299) {
    return {"done", Cut(std::move(answer.Body), kToldAnswerMax)};
  }
  std::string message = EnvelopeMessage(answer.Body);
  if (message.empty()) message = fmt::format("HTTP {}", answer.Status);
  return {"failed", message};
}

model::Request Requests::closeApproval(store::Tx& tx, const std::string& session_id,
                                       const std::string& request_id, const std::string& outcome,
                                       const std::optional<std::string>& choice,
                                       const std::string& detail, base::Time at) {
  std::optional<model::Request> q = dal::Request(tx, session_id, request_id);
  if (!q) throw fail::SessionNoRequestSession(request_id);
  if (q->State != model::RequestState::kOpen) throw fail::SessionRequestClosedBeforeAnswer();
  q->Seq = dal::NextSeq(tx, session_id);
  q->ClosedReason.clear();
  q->AnswerChoice = choice;
  if (outcome == "voided") {
    q->State = model::RequestState::kCancelled;
    q->ClosedReason = "voided";
  } else if (outcome == "expired") {
    q->State = model::RequestState::kExpired;
    q->ClosedReason = "expired";
    q->AnswerChoice.reset();
  } else {
    q->State = model::RequestState::kAnswered;
  }
  q->ResolvedAt = at;
  // The detail comes from what the operation answered, in any bytes; a stored detail must be
  // UTF-8, or the outcome of an operation that ran would not be recorded at all.
  const std::string text = detail.empty() ? outcome : outcome + ": " + DropInvalid(detail);
  if (!q->Detail) q->Detail.emplace();
  q->Detail->Outcome = text;
  dal::UpdateRequestDetail(tx, q->ID, q->Detail);
  dal::UpdateRequest(tx, *q);
  dal::CloseApproval(tx, request_id, text);
  return *q;
}

// ---- the loop: expiry and telling ----

void Requests::wakeApprovals() {
  std::shared_ptr<std::stop_source> wake;
  {
    std::lock_guard lock(approvalsMu_);
    wake = approvalWake_;
  }
  wake->request_stop();
}

std::shared_ptr<std::stop_source> Requests::takeApprovalWake() {
  std::lock_guard lock(approvalsMu_);
  if (approvalWake_->stop_requested()) approvalWake_ = std::make_shared<std::stop_source>();
  return approvalWake_;
}

void Requests::runApprovals(std::stop_token stop) {
  if (!opt_.ServeOps) return;
  while (!stop.stop_requested()) {
    // Both are taken before the pass, so that what happens during it wakes the wait after it.
    std::shared_ptr<const base::Signal> changed = statuses_.Changed();
    std::shared_ptr<std::stop_source> woken = takeApprovalWake();
    std::optional<base::Time> next;
    bool untold = true;
    try {
      next = serveApprovals(untold);
    } catch (const std::exception& e) {
      log_.Warn("approvals: a pass failed", {base::log::Err("error", e)});
      next = core_.now() + kRetryPass;
      untold = true;
    }
    std::function<void()> passed;
    {
      std::lock_guard lock(approvalsMu_);
      passed = approvalsHook_;
    }
    if (passed) passed();
    // The wait for the next expiry is measured from a steady reading taken before the wall time:
    // a move of the clock between the two readings makes it shorter, never longer. An expiry that
    // fell due while the pass ran is served by the next pass at once.
    std::optional<base::Instant> deadline;
    if (next) {
      const base::Instant from = clock_->Steady();
      const base::Duration left = *next - core_.now();
      if (left <= base::Duration::zero()) continue;
      deadline = base::Later(from, std::max(left, kLeastExpiryWait));
    }
    std::stop_source ended;
    std::stop_callback by_service(stop, [&ended] { ended.request_stop(); });
    std::stop_callback by_wake(woken->get_token(), [&ended] { ended.request_stop(); });
    base::Context wait = base::Context(ended.get_token()).On(*clock_);
    if (deadline) wait = wait.WithDeadline(*deadline);
    // A session's move matters only to an outcome not told yet, which waits for its session to
    // be between turns; an outcome comes by an answer, which wakes the loop, or by a pass's own
    // expiry.
    if (!untold) changed.reset();
    base::AwaitFirst(wait, {changed});
  }
}

std::optional<base::Time> Requests::serveApprovals(bool& untold_left) {
  untold_left = true;
  const bool complete = expireApprovals(core_.now());
  std::vector<std::string> untold;
  std::optional<base::Time> next;
  try {
    st_->Read([&](store::Tx& tx) {
      untold = dal::SessionsWithUntoldApprovals(tx);
      next = dal::NextApprovalExpiry(tx);
    });
  } catch (const std::exception& e) {
    log_.Warn("approvals: not read", {base::log::Err("error", e)});
    return std::nullopt;
  }
  untold_left = !untold.empty();
  for (const std::string& session : untold) tellApprovals(session);
  // What is still due was left to its running answer (which wakes the loop as it ends) or failed
  // to expire: a later pass tries again, rather than a spin until then.
  if (!complete && next && *next <= core_.now()) next = core_.now() + kRetryPass;
  return next;
}

bool Requests::expireApprovals(base::Time at) {
  for (;;) {
    std::vector<model::Approval> due;
    try {
      st_->Read([&](store::Tx& tx) { due = dal::ApprovalsDue(tx, at, kExpireBatch); });
    } catch (const std::exception& e) {
      log_.Warn("approvals: not read", {base::log::Err("error", e)});
      return false;
    }
    size_t expired = 0;
    for (const model::Approval& a : due) {
      // An approval whose answer runs now is left to that answer.
      if (!holdApproval(a.RequestID)) continue;
      bool changed = false;
      try {
        st_->Commit([&](store::Tx& tx) {
          changed = false;
          // Read again: an answer may have closed it since the read above.
          std::optional<model::Approval> row = dal::ApprovalOf(tx, a.RequestID);
          if (!row || !row->Outcome.empty()) return;
          std::optional<model::Request> q = dal::Request(tx, a.SessionID, a.RequestID);
          if (q && q->State == model::RequestState::kOpen) {
            closeApproval(tx, a.SessionID, a.RequestID, "expired", std::nullopt, "", at);
          } else {
            // Its request was closed some other way: nothing is told of it.
            dal::CloseApproval(tx, a.RequestID, "expired");
            dal::MarkApprovalTold(tx, a.RequestID);
          }
          changed = true;
        });
      } catch (const std::exception& e) {
        releaseApproval(a.RequestID);
        log_.Warn("approvals: not expired", {{"request", a.RequestID}, base::log::Err("error", e)});
        return false;
      }
      releaseApproval(a.RequestID);
      ++expired;
      if (changed) core_.notify(a.SessionID);
    }
    if (expired < due.size()) return false;  // some were left to their answers
    if (due.size() < static_cast<size_t>(kExpireBatch)) return true;
  }
}

void Requests::tellApprovals(const std::string& session_id) {
  // Told between turns only, so that the outcome is a turn of its own.
  if (!delivery_.running(session_id) || delivery_.inTurn(session_id)) return;
  tellUntold(session_id);
}

void Requests::tellUntold(const std::string& session_id) {
  std::vector<model::Approval> untold;
  try {
    st_->Read([&](store::Tx& tx) { untold = dal::UntoldApprovals(tx, session_id); });
  } catch (const std::exception& e) {
    log_.Warn("approvals: not read", {base::log::Err("error", e)});
    return;
  }
  if (untold.empty()) return;
  std::vector<std::string> ids, told;
  for (const model::Approval& a : untold) {
    ids.push_back(a.RequestID);
    told.push_back(ApprovalTold(a));
  }
  const std::string ref = Join(ids, ",");
  const std::string text = Join(told, "\n\n");
  // The same outcomes make the same command id: a turn typed but not marked told is answered
  // from its receipt the next time.
  const std::string command_id = "approval:" + ref;
  decltype(tellHook_) hook;
  {
    std::lock_guard lock(approvalsMu_);
    hook = tellHook_;
  }
  try {
    if (hook) {
      hook(command_id, session_id, "approval", ref, text);
    } else {
      delivery_.SubmitHost(command_id, session_id, "approval", ref, text);
    }
  } catch (const std::exception& e) {
    log_.Debug("approvals: not told yet", {{"session", session_id}, base::log::Err("error", e)});
    return;
  }
  try {
    st_->Commit([&](store::Tx& tx) {
      for (const std::string& id : ids) dal::MarkApprovalTold(tx, id);
    });
  } catch (const std::exception& e) {
    log_.Warn("approvals: not marked told", {{"session", session_id}, base::log::Err("error", e)});
  }
}

}  // namespace quav::session::service
