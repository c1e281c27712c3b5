// Joined messages: a person's or a task's message given to the agent's running turn, where its
// run can take one, and recorded as the person's message once the harness has it. The harness
// names the turn that took it later (joinTo, observe.cc) or says that it never reached it
// (joinDropped). One joined message at a time waits for its turn.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/mentions.h"
#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// A text of exactly 65536 code points passes and one of 65537 is refused. The count is not in
// bytes, so a text of multi-byte characters may be longer than this in memory.
constexpr int64_t kMaxJoined = 65536;  // code points

// The harness's answer to a join that failed, as the refusal its sender can act on.
[[noreturn]] void JoinFailed(const std::exception_ptr& err) {
  // These three mean that the turn takes nothing, and they are tested before any detail text is
  // built. The error itself stays attached as the cause.
  if (base::Is(err, harness::ErrNoTurn) || base::Is(err, harness::ErrNotAtPrompt) ||
      base::Is(err, harness::ErrCannot)) {
    throw fail::SessionNotJoined(fail::SessionJoinCannotTake()).Input(1).Because(err);
  }
  const std::string detail = base::TextOf(err);
  // Uncertainty wins: an error that is both undelivered and uncertain falls through to the last
  // refusal, since the sender must not be told that nothing arrived.
  if (base::Is(err, harness::ErrAnswerNotDelivered) &&
      !base::Is(err, harness::ErrAnswerUncertain)) {
    throw fail::SessionMessageNotDelivered(detail).Input(1).Because(err);
  }
  // Any error not recognised above ends here too, with input effect 2 instead of the 1 that goes
  // with a message known not to have gone in.
  throw fail::SessionMessageNotGiven(detail).Input(2).Because(err);
}

}  // namespace

// The answer is a snapshot, as the input lock is released on return. It does not look at a send
// under way either, so a true may still be followed by a refusal from joinMessage, which checks
// again.
bool Delivery::Joinable(const std::string& session_id) {
  std::shared_ptr<LiveRun> run;
  try {
    st_->Read([&](store::Tx& tx) {
      // Should the closure run again, a run found by an earlier pass must not survive into the
      // answer.
      run.reset();
      Conversation c = liveConversation(tx, session_id);
      if (c.runtime && c.runtime->Readiness == model::Readiness::kBusy) run = c.run;
    });
  } catch (const std::exception&) {
    // A conversation that cannot be read counts as one that takes no joined message; the caller
    // sees no error.
    return false;
  }
  if (!run || harness::Capability<harness::Joiner>(run->run) == nullptr) return false;
  std::lock_guard input(run->input);
  return run->joins.empty();
}

// With the same payload on both paths, a command id sent again by the other path matches its
// earlier claim.
api::SendMessageResult Delivery::JoinTaskMessage(const api::SendMessageRequest& req,
                                                 const std::string& author,
                                                 const std::optional<harness::From>& from) {
  // The payload SendTaskMessage claims for the same arguments.
  const std::string payload = taskPayload(req, author, from);
  return joinMessage(req, author, from, payload);
}

api::SendMessageResult Delivery::joinMessage(const api::SendMessageRequest& req,
                                             const std::string& author,
                                             const std::optional<harness::From>& from,
                                             const std::string& payload) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  if (from) hostcontract::CheckID("from", from->SessionID);
  if (!author.empty()) hostcontract::CheckID("author", author);
  // Blankness is judged on the trimmed text but length on the text as given, so 65536 letters
  // followed by a space are refused.
  if (base::TrimUnicodeSpace(req.Text).empty() ||
      base::RuneCount(req.Text) > static_cast<size_t>(kMaxJoined)) {
    throw fail::SessionTextLengthOutOfRange(kMaxJoined);
  }
  // Held until the method returns, so it covers the replay check, the join and the clean-up of
  // joinCmds.
  receipt::Commands::Claim claim = commands_.Take(command_id, payload);

  // A repeated command ends here, before the conversation is read, so it gets its first result
  // even if the turn has ended since.
  if (std::optional<api::SendMessageResult> stored =
          commands_.receipts().Replay<api::SendMessageResult>(command_id, payload)) {
    return *stored;
  }
  api::SendMessageResult result;

  // The quote is resolved before the harness is given anything, so a bad one fails with nothing
  // typed.
  std::optional<Quoted> quote;
  Conversation seen;
  try {
    st_->Read([&](store::Tx& tx) {
      quote = mentions_.quoted(tx, req.ID, req.Quote.get());
      seen = liveConversation(tx, req.ID);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }

  // A run that takes memory in a running turn gets the message with what is recalled for it.
  std::shared_ptr<LiveRun> recalled_for;
  Recall rc;
  if (seen.run && seen.run->memory && seen.run->features.MemoryTaken && seen.runtime &&
      seen.runtime->Readiness == model::Readiness::kBusy) {
    recalled_for = seen.run;
    rc = recall(ctx_, seen.run, seen.runtime->ID, req.Text, false, seen.session, {}, from,
                base::Duration::zero());
  }
  const base::Time at = core_.now();

  Conversation now;
  // Reads the conversation afresh, since it may have moved on during the recall. Both give and
  // commit work from what this leaves in now, so it has to run before them.
  auto find = [&](store::Tx& tx) {
    now = liveConversation(tx, req.ID);
    return now.run;
  };
  auto give = [&](const std::shared_ptr<LiveRun>& run) {
    auto* joiner = harness::Capability<harness::Joiner>(run->run);
    if (joiner == nullptr) {
      throw fail::SessionNotJoined(fail::SessionJoinHarnessTakesNothing(now.session.Harness))
          .Input(1);
    }
    if (now.runtime->Readiness != model::Readiness::kBusy) {
      throw fail::SessionNotJoined(fail::SessionJoinNoTurn()).Input(1);
    }
    if (run->sending()) anotherSending();
    if (!run->joins.empty()) {
      throw fail::SessionNotJoined(fail::SessionJoinAnotherWaits()).Input(1);
    }
    neverSent(run, command_id);
    harness::Input in;
    in.Kind = harness::InputMessage;
    in.Text = req.Text;
    // The memory was recalled for one particular run. If another has taken its place since, the
    // message goes without it.
    if (run == recalled_for) in.Memory = rc.block;
    if (from) in.From = *from;
    if (quote) in.Quote = quote->given;
    std::string join;
    try {
      join = joiner->Join(core_.launcherScope(), in);
    } catch (...) {
      JoinFailed(std::current_exception());
    }
    // Kept on the run under the command id, so that commit can find which join the message belongs
    // to, for example "join-1" to "j1".
    run->joinCmds[command_id] = join;
  };
  auto commit = [&](store::Tx& tx, bool) {
    const model::Runtime& rt = *now.runtime;
    model::Message m = mentions_.personMessage(tx, rt, command_id, req.Text, author, from, quote,
                                               std::nullopt, at);
    std::string join;
    if (auto it = now.run->joinCmds.find(command_id); it != now.run->joinCmds.end()) {
      join = it->second;
      // The harness may have named the turn before this commit. With joinCmds "join-1" to "j1" and
      // joinTurns "j1" to "t1", the message is stored with the ID of the turn known as "t1". If no
      // such turn is stored, TurnID stays empty.
      if (auto t = now.run->joinTurns.find(join); t != now.run->joinTurns.end()) {
        if (std::optional<model::Turn> turn = dal::TurnByExt(tx, rt.ID, t->second)) {
          m.TurnID = turn->ID;
        }
      }
    }
    dal::InsertMessage(tx, m);
    // Only a message still without a turn waits. While its entry stands, Joinable says no and give
    // refuses the next message.
    if (!join.empty() && m.TurnID.empty()) now.run->joins[join] = m.ID;
    api::SendMessageResult r;
    r.Message = PackMessage(m);
    r.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    return r;
  };

  // The failure is held back so that the recalled memory is accounted for first, whatever the
  // outcome.
  std::exception_ptr failed;
  bool replayed = false;
  try {
    replayed = deliverClaimed<api::SendMessageResult>(kSessionReceipts, command_id, payload, result,
                                                      find, give, commit);
  } catch (...) {
    failed = std::current_exception();
  }
  if (recalled_for) {
    std::lock_guard input(recalled_for->input);
    // The last argument is true only for a message this call delivered: a replay gave the agent no
    // memory this time.
    sent(recalled_for, req.ID, seen.runtime->ID, rc.given, !failed && !replayed);
  }
  if (failed) std::rethrow_exception(failed);
  // Once the message is recorded, the look-up entries have served. The joinTurns entry goes first
  // because its key is read through the iterator that the second erase invalidates. After a
  // failure the rethrow above leaves both in place.
  if (std::shared_ptr<LiveRun> run = now.runtime ? core_.runOf(now.runtime->ID) : nullptr) {
    std::lock_guard input(run->input);
    if (auto it = run->joinCmds.find(command_id); it != run->joinCmds.end()) {
      run->joinTurns.erase(it->second);
      run->joinCmds.erase(it);
    }
  }
  // A replay changed nothing, so only its receipt is marked and nobody is notified.
  if (replayed) {
    if (result.Receipt) result.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  } else {
    core_.notify(req.ID);
  }
  return result;
}

}  // namespace quav::session::service
