// Message input and delivery: the road of one message into a session's run, and the delivery
// core every input into a run shares (messages, answers, host turns, held messages).
//
// The core gives an input and records it under the run's input lock, which observation batches
// also take: no turn of the run opens, and no observation of it is applied, between the give and
// the record.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/stored.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/mentions.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/statuses.h"
#include "app/port/link.h"
#include "base/json.h"
#include "base/number.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

// The references are bound from needs_, since the parameter has been moved from by then; this
// relies on needs_ being declared before them in the class. The five pointers are dereferenced
// here, so they must be set. NoLiveRuntime stays in needs_ and is called by liveConversation.
Delivery::Delivery(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      mentions_(*needs_.Mentions),
      statuses_(*needs_.Statuses),
      cmds_(*needs_.Commands),
      holders_(*needs_.Holders),
      conv_(*needs_.Conversation) {}

namespace {

// Compared with a count of code points, so a text of 65536 four-byte characters (262144 bytes)
// still passes.
constexpr int64_t kMaxMessage = 65536;  // code points
constexpr int64_t kMaxMemoryRefs = 100;

// The text up to its first Unicode white-space character.
std::string_view FirstWord(std::string_view text) {
  // rest shrinks from the front, so the difference of the two sizes is the number of bytes before
  // the space. For "/go now" the loop stops with " now" left: 7 - 4 = 3, which gives "/go". A text
  // that begins with a space gives an empty word. The result is a view into text and must not
  // outlive it.
  std::string_view rest = text;
  while (!rest.empty()) {
    const base::Rune r = base::DecodeRune(rest);
    if (base::IsUnicodeSpace(r.value)) return text.substr(0, text.size() - rest.size());
    rest.remove_prefix(r.size);
  }
  return text;
}

// The harness's failure to take a message as the refusal a sender can act on.
[[noreturn]] void SubmitFailed(const std::exception_ptr& err) {
  // Input effect 1 tells the sender that nothing was typed. Only the two failures tested by kind
  // here may say so; any other one gets effect 2, because it does not show that the words stayed
  // out.
  if (base::Is(err, harness::ErrNotAtPrompt)) {
    throw fail::SessionAgentNotAtPromptTyped().Input(1).Because(err);
  }
  const std::string detail = base::TextOf(err);
  if (base::Is(err, harness::ErrAnswerNotDelivered)) {
    throw fail::SessionMessageNotDelivered(detail).Input(1).Because(err);
  }
  throw fail::SessionMessageNotTyped(detail).Input(2).Because(err);
}

}  // namespace

std::string NamedPayload(std::string_view operation, const std::string& request_json,
                         const std::string& author,
                         const std::function<void(base::json::Writer&)>& more) {
  // The operation's name and the author become part of the payload, so one command id used through
  // two entries, or for two authors, does not pass for the same command. request_json is written
  // raw and must already be valid JSON; more may only add whole key and value pairs to the open
  // object.
  std::string inner;
  base::json::Writer w(inner);
  w.BeginObject();
  w.Key("request");
  w.Raw(request_json);
  w.Key("author");
  w.String(author);
  if (more) more(w);
  w.EndObject();
  return receipt::PayloadOf(receipt::Named{std::string(operation), inner});
}

// The base is built first and copies refusal_in; only then is it moved into the member. The text
// and the wrapped cause therefore still see the real exception.
Unsettled::Unsettled(std::exception_ptr refusal_in, std::function<void()> settle_in)
    : base::Error(base::TextOf(refusal_in), refusal_in),
      refusal(std::move(refusal_in)),
      settle(std::move(settle_in)) {}

// ---- the entries ----

std::string Delivery::author() {
  // Without a Login port there is no account, and the empty string stands for no recorded author.
  return opt_.Login != nullptr ? opt_.Login->SignedInAccount() : std::string();
}

// The claim covers the request alone, not the author, so a retry still matches when another
// account has signed in meanwhile.
api::SendMessageResult Delivery::SendMessage(const api::SendMessageRequest& req) {
  return sendMessage(req, author(), std::nullopt, receipt::PayloadOf(req));
}

api::SendMessageResult Delivery::SendMessageAs(const api::SendMessageRequest& req,
                                               const std::string& author) {
  hostcontract::CheckID("author", author);
  const std::string payload = NamedPayload("session.SendMessageAs", api::ToJSON(req), author);
  return sendMessage(req, author, std::nullopt, payload);
}

// Picks the narrowest payload that tells the senders apart: sender and author, author alone, or
// the bare request, which equals that of SendMessage. Receipts are matched against this text, so
// changing a key or an operation name here would make a retry of an already recorded command look
// like a reuse of its id.
std::string Delivery::taskPayload(const api::SendMessageRequest& req, const std::string& author,
                                  const std::optional<harness::From>& from) {
  if (from) {
    return NamedPayload("session.SendTaskMessageFrom", api::ToJSON(req), author,
                        [&](base::json::Writer& w) {
                          w.Key("from");
                          w.BeginObject();
                          w.Key("session_id");
                          w.String(from->SessionID);
                          w.Key("agent");
                          w.String(from->Agent);
                          w.Key("op_id");
                          w.String(from->OpID);
                          w.EndObject();
                        });
  }
  if (!author.empty()) return NamedPayload("session.SendTaskMessageAs", api::ToJSON(req), author);
  return receipt::PayloadOf(req);
}

api::SendMessageResult Delivery::SendTaskMessage(const api::SendMessageRequest& req,
                                                 const std::string& author,
                                                 const std::optional<harness::From>& from) {
  // A given sender decides the branch even when there is also an author: its session id is what
  // gets checked, and both go into the payload.
  if (from) {
    hostcontract::CheckID("from", from->SessionID);
    return sendMessage(req, author, from, taskPayload(req, author, from));
  }
  if (!author.empty()) {
    hostcontract::CheckID("author", author);
    return sendMessage(req, author, std::nullopt, taskPayload(req, author, std::nullopt));
  }
  return sendMessage(req, "", std::nullopt, taskPayload(req, "", std::nullopt));
}

// Carries one message from request to receipt: check, claim, tell command from message, look for a
// receipt, make sure there is a run, resolve what the message points at, then deliver. A delivery
// refused because of the host's own turn is tried once more after that turn.
api::SendMessageResult Delivery::sendMessage(const api::SendMessageRequest& req,
                                             const std::string& author,
                                             const std::optional<harness::From>& from,
                                             const std::string& payload) {
  // The id and word checks come before the claim, so a malformed request is refused without taking
  // its command id.
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  checkWords(req.Text, req.GetMemoryRefs());
  // Held until this method returns, through the wait for a host turn as well, so a second copy of
  // the command cannot slip in between the two tries.
  receipt::Commands::Claim claim = commands_.Take(command_id, payload);

  // A task's or another session's text is never a slash command.
  harness::Input in;
  if (from) {
    in.Text = req.Text;
  } else {
    in = inputOf(req.Text);
  }
  if (in.Kind == harness::InputCommand) {
    // These refusals come before hostCommand, so they hold for the commands the host carries out
    // itself too.
    if (req.Quote) throw fail::SessionSlashQuotesNoMessage();
    if (!req.GetSessionRefs().empty()) throw fail::SessionSlashCommandHasNoSession();
    if (!req.GetPeople().empty()) throw fail::SessionSlashNamesNoPeople();
    // A command the host carries out itself is answered with its own idempotence.
    if (std::optional<api::SendMessageResult> done = cmds_.hostCommand(command_id, req, payload)) {
      // Leaves before the receipt look-up and before a run would be started: a host command needs
      // neither here.
      return *done;
    }
  }

  // Looked up under the claim: while it is held no copy of this command can keep a receipt, so
  // the delivery need not look again before its write.
  const bool recorded =
      commands_.receipts().Replay<api::SendMessageResult>(command_id, payload).has_value();
  bool unkept = !recorded;
  // A recorded message only needs its stored result, so no run is started just to answer a replay.
  if (!recorded) holders_.ensureMessageRun(req.ID, true);

  std::optional<Quoted> quote;
  if (req.Quote) {
    try {
      st_->Read([&](store::Tx& tx) { quote = mentions_.quoted(tx, req.ID, req.Quote.get()); });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    in.Quote = quote->given;
  }
  // What a recorded message pointed at is in its receipt: a replay resolves nothing again.
  std::optional<PointedAt> pointed;
  if (!recorded) {
    pointed = mentions_.referenced(req.ID, req.GetSessionRefs());
    if (pointed) in.SessionRefs = harness::SessionRefs{pointed->given};
    if (std::optional<Named> named = mentions_.people(req.GetPeople())) {
      in.People = harness::People{named->given};
      // A message that names people but no session still needs a PointedAt to store them in; it
      // then has empty session references.
      if (!pointed) pointed.emplace();
      // The move comes last because in.People has to copy named->given before named is emptied.
      pointed->people = std::move(named);
    }
  }

  // The host's own turn never costs a person their message: one that finds the agent in it
  // waits for its end, once, and is typed then.
  std::shared_ptr<LiveRun> behind;
  // May run twice. It shares behind and unkept with the code below by reference: a try sets behind
  // to ask for the wait, and the second try reads the changed unkept.
  auto deliver = [&]() -> api::SendMessageResult {
    if (in.Kind == harness::InputMessage) {
      std::shared_ptr<LiveRun> run;
      try {
        st_->Read([&](store::Tx& tx) { run = liveConversation(tx, req.ID).run; });
      } catch (const std::exception&) {
        // A failed look-up is not reported here. The core below first looks for a receipt and then
        // looks the run up again, so a recorded message is still answered after its run has ended,
        // and otherwise the proper refusal comes from there.
        run.reset();
      }
      // A run that takes memory gets the message with what is recalled for it.
      if (run && run->memory && run->features.MemoryTaken) {
        return sendRemembered(command_id, payload, req, author, from, quote, pointed, in, behind,
                              unkept);
      }
      // Set only on this direct road; the memory road is handed from as an argument of its own.
      if (run && from) in.From = *from;
    }

    const base::Time at = core_.now();
    api::SendMessageResult result;
    Conversation seen;
    // Besides finding the run, this leaves the session and runtime rows in seen for give and
    // commit. The core calls it again under the input lock just before a give, so give judges the
    // readiness read at that moment and not the one from before the wait for the lock.
    auto find = [&](store::Tx& tx) {
      seen = liveConversation(tx, req.ID);
      return seen.run;
    };
    auto give = [&](const std::shared_ptr<LiveRun>& run) {
      // Must come before wordsTaken: a host turn makes the runtime busy, so wordsTaken throws, and
      // behind is then the only sign that this refusal is worth waiting out.
      if (inHostTurn(run, *seen.runtime)) behind = run;
      wordsTaken(run, seen.session.Harness, *seen.runtime);
      if (run->sending()) anotherSending();
      neverSent(run, command_id);
      const base::Context limit = core_.launcherScope();
      run->next = std::make_shared<LiveRun::Given>();
      // Put in place before Submit and taken back when Submit fails, so a refused command leaves
      // no trace on the run for a later turn to pick up.
      run->next->commandID = command_id;
      try {
        run->run->Submit(limit, in);
      } catch (...) {
        run->next.reset();
        SubmitFailed(std::current_exception());
      }
    };
    auto commit = [&](store::Tx& tx, bool again) {
      const model::Runtime& rt = *seen.runtime;
      model::Message m =
          mentions_.personMessage(tx, rt, command_id, req.Text, author, from, quote, pointed, at);
      // An earlier try gave the input and failed to record it, so its turn may have opened
      // already. opened maps the command id to that turn's external id; if the turn is stored, the
      // message is attached to it here, otherwise it is stored without one.
      if (again) {
        auto it = seen.run->opened.find(command_id);
        if (it != seen.run->opened.end()) {
          if (std::optional<model::Turn> t = dal::TurnByExt(tx, rt.ID, it->second))
            m.TurnID = t->ID;
        }
      }
      dal::InsertMessage(tx, m);
      busy(tx, rt.ID, again);
      // The turn the input opens takes this message.
      if (!again) seen.run->message = m.ID;
      api::SendMessageResult r;
      r.Message = PackMessage(m);
      r.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
      return r;
    };
    const bool replayed = deliverClaimed<api::SendMessageResult>(
        kSessionReceipts, command_id, payload, result, find, give, commit, nullptr, unkept);
    if (result.Message) {
      // The entry in opened is dropped only after the write, because commit reads it when a record
      // is repeated. The core has let the input lock go by now, so it is taken again. The run may
      // be gone, and then there is nothing to drop.
      if (std::shared_ptr<LiveRun> run = core_.runOf(result.Message->RuntimeID)) {
        std::lock_guard lock(run->input);
        run->opened.erase(command_id);
      }
    }
    if (replayed) {
      // The stored receipt still carries the outcome of the first time; only the answer is
      // changed, not what is kept.
      if (result.Receipt) result.Receipt->Outcome = api::WriteOutcome::REPLAYED;
    } else {
      // Watchers are told only of a new message, since a replay changed nothing.
      core_.notify(req.ID);
    }
    return result;
  };
  try {
    return deliver();
  } catch (const fail::Error&) {
    // The refusal is dropped only when give saw a host turn; without one it goes to the sender as
    // it is.
    if (!behind) throw;
  }
  // behind is cleared as it is handed over. The second try runs outside the try block, so whatever
  // it throws reaches the sender and there is no second wait.
  awaitHostTurn(req.ID, std::exchange(behind, nullptr));
  unkept = false;  // the try refused may have gone as far as its write
  return deliver();
}

// ---- the delivery core ----

bool Delivery::deliverStored(const std::string& module, const std::string& command_id,
                             const std::string& payload, const FindRun& find, const GiveTo& give,
                             const std::function<void(std::string_view)>& decode,
                             const std::function<bool(bool)>& record, const FindRun& first,
                             const RecallStage* recall, bool unkept) {
  auto replay = [&] {
    // Under the caller's claim no copy of the command can keep a receipt meanwhile.
    if (unkept) return false;
    const std::optional<store::Result> stored =
        commands_.receipts().Under(module).Lookup(command_id, payload);
    if (!stored) return false;
    try {
      decode(stored->Body);
    } catch (...) {
      hostcontract::Unreadable("session");
    }
    return true;
  };
  auto look = [&](const FindRun& by) {
    std::shared_ptr<LiveRun> run;
    try {
      st_->Read([&](store::Tx& tx) { run = by(tx); });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    return run;
  };

  // Looked for before any run is needed, so a recorded command can be answered for a session that
  // no longer has a live one.
  if (replay()) return true;
  std::shared_ptr<LiveRun> run = look(first ? first : find);
  if (!run) throw fail::SessionHasNoLiveRuntime();
  std::unique_lock input(run->input);
  // Declared after input, so it is destroyed first: end runs on each way out from here, exceptions
  // included, while the lock is held, unless wait itself left by throwing without it.
  struct End {
    const RecallStage* recall;
    ~End() {
      if (recall != nullptr && recall->end) recall->end();
    }
  } end{recall};
  // A copy of this command may have finished while this one waited for the lock.
  if (replay()) return true;
  bool again = false;
  // An entry means that this run already took the input. With the same payload only the record is
  // made up for; with another payload the command id is being reused, and giving or recording it
  // would mix up two messages.
  if (auto it = run->unrecorded.find(command_id); it != run->unrecorded.end()) {
    if (it->second != payload) throw fail::CommonCommandIdWasAlreadyUsed();
    again = true;  // given before, only its record failed
  }
  if (!again) {
    // The session may have changed runs during the wait for the lock. Without this second look the
    // input would go to a run that is no longer the session's.
    if (look(find) != run) throw fail::SessionRuntimeChanged();
    core_.inputAllowed(run->runtimeID);
    if (recall != nullptr) {
      // The recall stage may let the lock go inside wait and hold it again on return; its give
      // then replaces the fenced one below.
      recall->wait(run, input);
      recall->give(run);
    } else {
      try {
        core_.giveInput(run->runtimeID, [&] { give(run); });
      } catch (const Unsettled& u) {
        // Runs while the input lock is still held, so nothing else enters the run between the
        // doubtful give and its settling. The sender then gets the refusal, not the Unsettled
        // around it.
        if (u.settle) u.settle();
        std::rethrow_exception(u.refusal);
      }
    }
  }
  // Reached only once the input was given; a give that threw has left before, so its retry gives
  // anew. The entry is made before the record so that a failing write finds it in place.
  run->unrecorded[command_id] = payload;
  bool replayed = false;
  try {
    replayed = record(again);
  } catch (...) {
    // The entry stays: a retry records without giving the input twice.
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  run->unrecorded.erase(command_id);
  return replayed;
}

// Returns only with both run and runtime set, so callers may use them without a check; all other
// cases throw.
Delivery::Conversation Delivery::liveConversation(store::Tx& tx, const std::string& session_id) {
  Conversation c;
  c.session = core_.load(tx, session_id);
  c.runtime = core_.current(tx, c.session);
  if (c.runtime && c.runtime->Live()) {
    c.run = core_.runOf(c.runtime->ID);
    if (c.run) return c;
    // The runtime is live in the store but has no run to talk to. If it is held by a request that
    // has its details, the refusal names the harness and folder waiting for an answer; otherwise
    // the adapter is said to have no conversation.
    model::Request q;
    if (core_.heldRequest(tx, *c.runtime, &q) && q.Detail) {
      throw fail::SessionHasNotStartedWaitsYou(q.Detail->Harness, q.Detail->Folder);
    }
    throw fail::SessionAdapterHasNoConversation(c.session.Harness);
  }
  std::rethrow_exception(needs_.NoLiveRuntime(c.runtime));
}

// ---- what the session's live run is doing ----

bool Delivery::inTurn(const std::string& session_id) {
  // A look-up that throws, be it for a missing run or an unreadable store, is answered with false,
  // so false does not prove that the session is idle.
  bool busy = false;
  try {
    st_->Read([&](store::Tx& tx) {
      Conversation c = liveConversation(tx, session_id);
      busy = c.runtime && c.runtime->Readiness == model::Readiness::kBusy;
    });
  } catch (const std::exception&) {
    return false;
  }
  return busy;
}

bool Delivery::running(const std::string& session_id) {
  bool live = false;
  try {
    // liveConversation throws when there is no run, so in practice false comes from the catch
    // below.
    st_->Read([&](store::Tx& tx) { live = liveConversation(tx, session_id).run != nullptr; });
  } catch (const std::exception&) {
    return false;
  }
  return live;
}

// ---- the small pieces other inputs reuse ----

harness::Input Delivery::inputOf(const std::string& text) {
  harness::Input in;
  in.Text = text;
  const std::string_view word = FirstWord(text);
  // The search starts behind the leading slash. "/compact now" has the word "/compact" and is a
  // command; "/usr/bin is full" has the word "/usr/bin" with a second slash and stays a message. A
  // lone "/" counts as a command.
  if (!word.empty() && word.front() == '/' && word.find('/', 1) == std::string_view::npos) {
    in.Kind = harness::InputCommand;
  }
  return in;
}

void Delivery::checkWords(const std::string& text, const std::vector<std::string>& memory_refs) {
  // Trimming only decides whether there is any text; the length is that of the whole text,
  // surrounding space included. 65536 code points pass, 65537 are refused.
  if (base::TrimUnicodeSpace(text).empty() ||
      base::RuneCount(text) > static_cast<size_t>(kMaxMessage)) {
    throw fail::SessionTextLengthOutOfRange(kMaxMessage);
  }
  if (memory_refs.size() > static_cast<size_t>(kMaxMemoryRefs)) {
    throw fail::SessionMemoryRefsHoldsAtMost(kMaxMemoryRefs);
  }
  for (const std::string& ref : memory_refs) {
    // A reference is an id, "@" and a version from 1 up: "m1@2" passes, while "m1", "@2" and
    // "m1@0" are refused.
    const size_t at = ref.find('@');
    bool ok = at != std::string::npos && at > 0;
    if (ok) {
      const std::string_view version = std::string_view(ref).substr(at + 1);
      std::optional<uint64_t> n = base::ParseDecimal<uint64_t>(version);
      ok = n && *n >= 1;
    }
    if (!ok) throw fail::SessionMemoryRefMalformed(ref);
  }
}

void Delivery::wordsTaken(const std::shared_ptr<LiveRun>& run, const std::string& harness,
                          const model::Runtime& rt) {
  // Asked first because it holds for the adapter as such, while not being at the prompt may pass.
  if (!run->features.Messages) throw fail::SessionAdapterHasNoMessages(harness);
  if (rt.Readiness != model::Readiness::kAtPrompt) {
    throw fail::SessionAgentNotAtPromptTyped().Input(1);
  }
}

void Delivery::anotherSending() { throw fail::SessionMessageBeingSent().Input(1); }

void Delivery::neverSent(const std::shared_ptr<LiveRun>& run, const std::string& command_id) {
  bool recorded = false;
  try {
    st_->Read([&](store::Tx& tx) {
      // The row is sought under "person-" plus the command id, so c1 is looked up as person-c1.
      // The core has already ruled out a receipt and an unrecorded input, so a row found here
      // belongs to a message that was recorded and not sent.
      recorded =
          dal::MessageByExtWithoutText(tx, run->runtimeID, "person-" + command_id).has_value();
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (recorded) throw fail::SessionMessageNotSentAgain().Input(1);
}

bool Delivery::inHostTurn(const std::shared_ptr<LiveRun>& run, const model::Runtime& rt) {
  return run->features.Messages && run->hostTurn && rt.Readiness == model::Readiness::kBusy;
}

void Delivery::awaitHostTurn(const std::string& session_id, const std::shared_ptr<LiveRun>& run) {
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied and then called with the lock released, so it may take its time or set
    // another hook.
    std::lock_guard lock(hostWaitMu_);
    hook = hostWaitHook_;
  }
  if (hook) hook(session_id);
  // Over once the runtime is no longer busy with it: at its prompt, waiting on a question of the
  // agent's, or gone.
  for (;;) {
    // The signal is fetched before the state is read. A change that comes after the read then
    // fires the signal already in hand; fetched afterwards, that change could be missed and the
    // wait would go on for nothing.
    std::shared_ptr<base::Signal> changed = statuses_.Changed();
    bool host = false;
    {
      // Released before the store is read, so observations of the run can go on and end the turn
      // being waited for.
      std::lock_guard input(run->input);
      host = run->hostTurn;
    }
    bool busy = false;
    try {
      st_->Read([&](store::Tx& tx) {
        Conversation c = liveConversation(tx, session_id);
        // If the session has moved to another run, the awaited turn is no longer its concern and
        // the wait ends.
        busy = c.run == run && c.runtime->Readiness == model::Readiness::kBusy;
      });
    } catch (const std::exception&) {
      busy = false;
    }
    // Returning does not promise a free prompt: the caller delivers again and is judged afresh.
    if (!host || !busy || !changed->Wait(ctx_)) return;
  }
}

void Delivery::busy(store::Tx& tx, const std::string& runtime_id, bool again) {
  // On a repeated record the turn may have ended since the give, and marking the runtime busy then
  // would leave it so with no turn to end it.
  if (again) return;
  std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime_id);
  if (!rt || !rt->Live()) return;
  rt->Readiness = model::Readiness::kBusy;
  dal::UpdateRuntime(tx, *rt);
}

void Delivery::typed(const std::string& command_id, const std::optional<Via>& via,
                     const std::function<void()>& send) {
  if (!via || via->Run.empty()) {
    send();
    return;
  }
  {
    // The lock covers only the insertion. send must run without it, because viaOn takes the same
    // mutex when the message is built inside send.
    std::lock_guard lock(typingMu_);
    typing_[command_id] = *via;
  }
  // Removes the mark even when send throws, so a later message under the same command id does not
  // inherit the run and title.
  struct Unmark {
    Delivery* s;
    const std::string& id;
    ~Unmark() {
      std::lock_guard lock(s->typingMu_);
      s->typing_.erase(id);
    }
  } unmark{this, command_id};
  send();
}

void Delivery::viaOn(model::Message& m, const std::string& command_id) {
  std::lock_guard lock(typingMu_);
  auto it = typing_.find(command_id);
  // Without a mark the message was not typed on another session's behalf, and its via fields stay
  // as they were.
  if (it == typing_.end()) return;
  m.ViaRun = it->second.Run;
  m.ViaTitle = it->second.Title;
}

}  // namespace quav::session::service
