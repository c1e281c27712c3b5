// Message delivery with memory recall: a person's plain message to a run that takes memory is
// recorded first, held while account memory is recalled for its turn, then given to the harness
// with its memory block. The run's input lock is free while the message waits, so the run's
// observations go on being applied; the wait can be stopped until the give begins.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/mentions.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/statuses.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Kinds other than the two named, such as "not_sent", take the last text. The same kind is stored
// as the note's reason by notSent.
std::string NotSentText(const std::string& kind) {
  if (kind == "stopped") {
    return "The message was not sent: it was stopped before it went to the agent.";
  }
  if (kind == "uncertain") return "The message may not have reached the agent.";
  return "The message was not sent to the agent.";
}

}  // namespace

// ---- the memory wait ----

bool LiveRun::sending() {
  std::lock_guard lock(sendMu);
  // True from waitFor until endWait, so it covers the give as well as the wait. It refuses a
  // second message meanwhile.
  return waiting != nullptr;
}

// Replaces whatever stands in waiting without a look, so the caller must hold the run's input and
// have found sending() false. The Wait is fully built before it is published under sendMu, where
// stopWait can reach it.
std::shared_ptr<LiveRun::Wait> LiveRun::waitFor(const base::Context& ctx) {
  auto w = std::make_shared<Wait>();
  // This context ends with the wait's own stop source. The relay holds a copy of that source,
  // which shares its state, and not the Wait, so the two do not keep each other alive. If ctx has
  // already ended, the callback runs while it is built and the wait starts out cancelled.
  w->ctx = ctx.WithStop(w->cancel.get_token());
  // The parent's end ends the wait as well.
  w->relay = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.stop(), std::function<void()>([src = w->cancel]() mutable { src.request_stop(); }));
  std::lock_guard lock(sendMu);
  waiting = w;
  return w;
}

// Settles the race with give, as both decide under sendMu: whichever comes first wins. False means
// there was nothing left to stop: no run, no wait, or a give already begun. Stopping twice before
// the give answers true both times.
bool LiveRun::stopWait(const std::shared_ptr<LiveRun>& run) {
  if (!run) return false;
  std::lock_guard lock(run->sendMu);
  const std::shared_ptr<Wait>& w = run->waiting;
  if (!w || w->giving) return false;
  w->stopped = true;
  w->cancel.request_stop();
  return true;
}

// One way: once giving is set, stopWait refuses. A wait whose context ended counts as stopped even
// if stopWait was not called.
bool LiveRun::give(const std::shared_ptr<Wait>& w) {
  std::lock_guard lock(sendMu);
  if (w->stopped || w->ctx.Done()) return false;
  w->giving = true;
  return true;
}

void LiveRun::endWait(const std::shared_ptr<Wait>& w) {
  {
    std::lock_guard lock(sendMu);
    // Compared first, so ending an old wait cannot wipe out a newer one.
    if (waiting == w) waiting.reset();
  }
  // Ends whatever still works under the wait's context. It is done outside the lock because stop
  // callbacks run on the requesting thread and would otherwise run with sendMu held.
  w->cancel.request_stop();
}

// ---- the road ----

api::SendMessageResult Delivery::sendRemembered(
    const std::string& command_id, const std::string& payload, const api::SendMessageRequest& req,
    const std::string& author, const std::optional<harness::From>& from,
    const std::optional<Quoted>& quote, const std::optional<PointedAt>& pointed,
    const harness::Input& words, std::shared_ptr<LiveRun>& behind, bool unkept) {
  const base::Time at = core_.now();
  // The key record looks the message up by when a retry finds it already given: command "m1" makes
  // "person-m1".
  const std::string ext = "person-" + command_id;
  // Filled by find and read by the stages below, so find has to run before them.
  Conversation seen;
  auto find = [&](store::Tx& tx) {
    seen = liveConversation(tx, req.ID);
    return seen.run;
  };

  // The recall stage: the message is recorded first and shows while its memory is fetched.
  model::Message m;
  std::shared_ptr<LiveRun::Wait> w;
  std::shared_ptr<LiveRun> waiting;
  Recall rc;
  std::optional<harness::Memory> device_block;
  RecallStage stage;
  // Entered with the run's input locked. The lock is dropped for the recall and is held again on a
  // normal return, so that the give follows the last checks with nothing in between.
  stage.wait = [&](const std::shared_ptr<LiveRun>& run, std::unique_lock<std::mutex>& input) {
    if (inHostTurn(run, *seen.runtime)) behind = run;
    // The refusals come before the commit, so a message turned away here leaves no row behind.
    wordsTaken(run, seen.session.Harness, *seen.runtime);
    if (run->sending()) anotherSending();
    neverSent(run, command_id);
    try {
      st_->Commit([&](store::Tx& tx) {
        m = mentions_.personMessage(tx, *seen.runtime, command_id, req.Text, author, from, quote,
                                    pointed, at);
        dal::InsertMessage(tx, m);
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }

    // Published while the input is still held: the next sender to get the lock finds sending()
    // true and is refused.
    w = run->waitFor(ctx_);
    waiting = run;
    // Read once, so the wait, the device notes and the recall agree even if the run moves on while
    // the input is free.
    const bool start = run->start.load();
    // Without a memory source, or once a conversation is under way, the wait is zero and the
    // message is not held; a first message waits up to memoryWait().
    const base::Duration wait =
        opt_.Memory != nullptr && start ? memoryWait() : base::Duration::zero();
    if (wait > base::Duration::zero()) {
      run->setActivity(model::Activity{model::RuntimeActivity::kFetchingMemory, 0, 0, at, {}},
                       false);
    }
    // The run takes its observations while the memory is fetched.
    input.unlock();
    core_.notify(req.ID);

    // The device notes are read while account memory is recalled.
    std::function<std::optional<harness::Memory>()> device =
        deviceMemory(w->ctx, seen.session.Workdir, start && !from);
    rc = recall(w->ctx, run, run->runtimeID, req.Text, start, seen.session, req.GetMemoryRefs(),
                from, wait);
    // The read was set up before the recall, so the two overlap and their times do not add up;
    // this collects its result. Notes are asked for on a person's first message, not on one that
    // carries a sender in from.
    device_block = device();
    rc.given->commandID = command_id;
    rc.given->messageID = m.ID;
    if (wait > base::Duration::zero()) {
      LiveRun::edit(run, [](model::Live& live) {
        // The run went on while the input was free and may show another activity by now, which
        // must stay.
        if (live.Activity && live.Activity->Kind == model::RuntimeActivity::kFetchingMemory) {
          live.Activity.reset();
        }
      });
      statuses_.notifyStatus(req.ID);
    }

    input.lock();
    const model::Runtime& rt = *seen.runtime;
    // Does not return: notSent ends by throwing, so the code after a call to it is not reached.
    auto unsent = [&](const std::string& kind, std::exception_ptr err) {
      notSent(run, rt, command_id, m.ID, rc.given, kind, std::move(err));
    };
    // Past this point stopWait answers false. The checks that follow repeat the earlier ones
    // because the run may have been replaced, stopped or kept busy while the input was free.
    if (!run->give(w)) {
      unsent("stopped", std::make_exception_ptr(fail::SessionNotSentStopped().Input(1)));
    }
    Conversation after;
    try {
      st_->Read([&](store::Tx& tx) { after = liveConversation(tx, req.ID); });
    } catch (...) {
      // A session that can no longer be read counts as one whose runtime changed: the null run
      // differs from run, and the message is noted as not sent.
      after.run.reset();
    }
    if (after.run != run) {
      unsent("not_sent", std::make_exception_ptr(fail::SessionNotSentRuntimeChanged().Input(1)));
    }
    try {
      core_.inputAllowed(run->runtimeID);
    } catch (...) {
      unsent("stopped", std::make_exception_ptr(fail::SessionNotSentRuntimeStopping().Input(1)));
    }
    try {
      // Uses the session and runtime just read, not the ones seen before the wait.
      wordsTaken(run, after.session.Harness, *after.runtime);
    } catch (...) {
      unsent("not_sent", std::current_exception());
    }
  };
  stage.give = [&](const std::shared_ptr<LiveRun>& run) {
    const model::Runtime& rt = *seen.runtime;
    auto unsent = [&](const std::string& kind, std::exception_ptr err) {
      notSent(run, rt, command_id, m.ID, rc.given, kind, std::move(err));
    };
    harness::Input in;
    in.Kind = harness::InputMessage;
    in.Text = req.Text;
    in.Memory = rc.block;
    in.DeviceMemory = device_block;
    in.From = from;
    in.Quote = words.Quote;
    in.SessionRefs = words.SessionRefs;
    in.People = words.People;
    try {
      core_.giveInput(run->runtimeID, [&] {
        const base::Context limit = core_.launcherScope();
        // Set before Submit, as a turn may open as soon as the harness has the words and must find
        // its message and memory here. A failed Submit clears both again.
        run->message = m.ID;
        run->next = rc.given;
        try {
          run->run->Submit(limit, in);
        } catch (...) {
          std::exception_ptr err = std::current_exception();
          // Tried again only when a block was there to leave out; without one, the second Submit
          // would repeat the first.
          if (base::Is(err, harness::ErrCannot) && (in.Memory || in.DeviceMemory)) {
            // The harness takes no memory block: the person's words go without it.
            harness::Input bare = in;
            bare.Memory.reset();
            bare.DeviceMemory.reset();
            try {
              run->run->Submit(limit, bare);
              // run->next points at the same object, so the turn will not record memory that did
              // not go. The key stays, and the turn keeps it.
              rc.given->memory.reset();
              rc.given->records.clear();
              rc.given->went.clear();
              return;
            } catch (...) {
              err = std::current_exception();
            }
          }
          run->next.reset();
          run->message.clear();
          std::rethrow_exception(err);
        }
      });
    } catch (...) {
      // The order decides what the person is told. A catalogue error is the run refusing input,
      // ErrNotAtPrompt means nothing was taken, and whatever is not known to be undelivered ends
      // as "uncertain".
      std::exception_ptr err = std::current_exception();
      if (base::As<fail::Error>(err) != nullptr) {
        unsent("stopped", std::make_exception_ptr(
                              fail::SessionNotSentRuntimeStopping().Input(1).Because(err)));
      }
      if (base::Is(err, harness::ErrNotAtPrompt)) {
        unsent("not_sent",
               std::make_exception_ptr(fail::SessionNotSentNotAtPrompt().Input(1).Because(err)));
      }
      const std::string detail = base::TextOf(err);
      // An error that is both not delivered and uncertain counts as uncertain, since the words may
      // have arrived.
      if (base::Is(err, harness::ErrAnswerNotDelivered) &&
          !base::Is(err, harness::ErrAnswerUncertain)) {
        unsent("not_sent", std::make_exception_ptr(
                               fail::SessionMessageNotSentDetail(detail).Input(1).Because(err)));
      }
      unsent("uncertain", std::make_exception_ptr(
                              fail::SessionMessageMayNotReached(detail).Input(2).Because(err)));
    }
    sent(run, req.ID, run->runtimeID, rc.given, true);
  };
  stage.end = [&] {
    // w is null when the stage was refused before its wait began; waiting is set together with it.
    if (w) waiting->endWait(w);
  };

  api::SendMessageResult result;
  // Given before and only its record failed, the message is read back by its history key; else
  // it is the row the recall stage wrote.
  auto record = [&](bool again) {
    bool replayed = false;
    const auto write = [&](store::Tx& tx) {
      std::optional<model::Message> stored =
          again ? dal::MessageByExt(tx, seen.run->runtimeID, ext) : dal::MessageByID(tx, m.ID);
      // A retry after the give must not write the message anew, so a lost row is an error here,
      // while the first write falls back on m.
      if (again && !stored) throw base::Error("session: the message given is not stored");
      if (!again) busy(tx, seen.run->runtimeID, false);
      api::SendMessageResult r;
      r.Message = PackMessage(stored ? *stored : m);
      r.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
      return r;
    };
    result =
        commands_.receipts().Written<api::SendMessageResult>(command_id, payload, write, &replayed);
    return replayed;
  };
  auto decode = [&](std::string_view body) {
    result = api::FromJSON<api::SendMessageResult>(body);
  };
  // The stage and the lambdas refer to locals of this function, so they must not be kept past this
  // call.
  const bool replayed = deliverStored(kSessionReceipts, command_id, payload, find, nullptr, decode,
                                      record, nullptr, &stage, unkept);
  // The stored answer still carries its first outcome, so a replay is marked here. It changed
  // nothing, so no one is notified.
  if (replayed) {
    if (result.Receipt) result.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  } else {
    core_.notify(req.ID);
  }
  return result;
}

// Closes the recall's window, leaves a note in the conversation and then throws err, so it does
// not return. A note that cannot be stored is logged, and the caller still learns why the message
// did not go.
void Delivery::notSent(const std::shared_ptr<LiveRun>& run, const model::Runtime& rt,
                       const std::string& command_id, const std::string& message_id,
                       const std::shared_ptr<LiveRun::Given>& given, const std::string& kind,
                       std::exception_ptr err) {
  sent(run, rt.SessionID, rt.ID, given, false);
  HostNote note;
  note.ext = "unsent:" + command_id;
  note.kind = "message-not-sent";
  note.ref = message_id;
  note.args = {{"reason", kind}};
  note.text = NotSentText(kind);
  try {
    st_->Commit([&](store::Tx& tx) { conv_.writeHost(tx, rt, core_.now(), note); });
  } catch (const std::exception& e) {
    log_.Warn("a message not sent could not be noted",
              {{"message", message_id}, base::log::Err("error", e)});
  }
  core_.notify(rt.SessionID);
  std::rethrow_exception(err);
}

// REQUIRES: the run's input held.
void Delivery::sent(const std::shared_ptr<LiveRun>& run, const std::string& session_id,
                    const std::string& runtime_id, const std::shared_ptr<LiveRun::Given>& given,
                    bool delivered) {
  if (!given || given->key.empty()) return;
  if (!delivered) {
    // Nothing went, so memory arriving late for this turn must not be kept for another message.
    win_.forget(Windows::Key{session_id, runtime_id, given->key});
    return;
  }
  // The first message has gone, and later ones in this conversation are not held for memory.
  if (given->start) run->start = false;
  // Memory late for the turn before had its chance with this message. This must come before the
  // assignment below, which overwrites the old key.
  if (run->recalled) win_.forget(Windows::Key{session_id, runtime_id, run->recalled->key});
  // This turn's window stays open: memory arriving after the give goes with the next message.
  run->recalled = LiveRun::Recalled{given->key, given->went};
}

// ---- recording what went ----

void Delivery::recordGiven(store::Tx& tx, const LiveRun::Given& given, base::Time at,
                           const model::Runtime& rt, const model::Turn& turn) {
  for (const model::TurnInjection& r : given.records) {
    dal::AddTurnInjection(tx, turn.ID, r.InjectionID, r.Refs, r.Ranking, r.Hook, at);
  }
  // A turn that did not come from a recorded message has its injections stored above and nothing
  // more to update.
  if (given.messageID.empty()) return;
  std::optional<model::Message> m = dal::MessageByID(tx, given.messageID);
  if (!m || m->RuntimeID != rt.ID) return;
  m->Memory = given.memory ? model::JSONText(*given.memory) : std::string();
  // A fresh number moves the message behind whatever the run recorded while it waited, so the
  // conversation reads in the order the harness saw.
  m->Seq = dal::NextSeq(tx, rt.SessionID);
  dal::UpdateMessage(tx, *m);
}

void Delivery::learnOwn(const std::shared_ptr<LiveRun>& run, const std::string& session_id,
                        const std::vector<std::string>& turns) {
  // Needs a run that takes memory and a configured source; otherwise there is no one to learn from
  // the turn.
  if (turns.empty() || !run || !run->memory || !run->features.MemoryTaken ||
      opt_.Memory == nullptr) {
    return;
  }
  const std::string runtime_id = run->runtimeID;
  // Runs apart, so the caller does not wait for the source. It captures the ids by value and not
  // the run, since it goes on after this call returns.
  tasks_.Start([this, session_id, runtime_id, turns](std::stop_token) {
    for (const std::string& turn : turns) {
      port::PromptInfo p;
      p.SessionID = session_id;
      p.RuntimeID = runtime_id;
      p.Turn = turn;
      // Inside the loop, so one turn that fails does not keep the rest from being submitted.
      try {
        opt_.Memory->Submit(ctx_, p);
      } catch (const std::exception& e) {
        log_.Warn("memory: a turn the harness opened was not registered for learning",
                  {{"session", session_id}, {"turn", turn}, base::log::Err("error", e)});
      }
    }
  });
}

}  // namespace quav::session::service
