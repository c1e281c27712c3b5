#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/module/session/service/service_testing.h"

namespace quav::session::service {
namespace {

using ::testing::HasSubstr;

class OpenTest : public ServiceTest {
 protected:
  api::OpenSessionRequest OpenReq(const std::string& command, const std::string& id = kSession,
                                  bool fresh = false, bool restart = false) {
    api::OpenSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    if (fresh) r.Fresh = true;
    if (restart) r.Restart = true;
    return r;
  }
  // Files a runtime row as the session's current one, with no process behind it.
  void Current(const model::Runtime& rt) {
    st_->Commit([&](store::Tx& tx) {
      dal::InsertRuntime(tx, rt);
      tx.Exec("UPDATE session_session SET current_runtime_id = ?, generation = ? WHERE id = ?",
              rt.ID, rt.Generation, rt.SessionID);
    });
  }
  model::Runtime Row(const std::string& session, const std::string& id, model::RuntimeState state) {
    model::Runtime rt;
    rt.ID = id;
    rt.SessionID = session;
    rt.Generation = 1;
    rt.State = state;
    return rt;
  }
  // A run that only waits on its folder-trust question: no process, an open request.
  void Held(const std::string& session, const std::string& id) {
    Current(Row(session, id, model::RuntimeState::kStarting));
    st_->Commit([&](store::Tx& tx) {
      model::Request q;
      q.ID = "rq_" + id;
      q.SessionID = session;
      q.RuntimeID = id;
      q.ExtID = "host:folder-trust";
      q.Kind = "folder_trust";
      q.Text = "trust?";
      q.State = model::RequestState::kOpen;
      dal::InsertRequest(tx, q);
    });
  }
  void Conversation(const std::string& session, const std::string& id) {
    st_->Commit([&](store::Tx& tx) { dal::SetHarnessConversation(tx, session, id); });
  }
  std::string StartReadyOf(const std::string& session, const std::string& command) {
    api::StartSessionResult r = svc_->runEngine().Start(StartReq(command, session));
    Await(r.Runtime->ID, [](const model::Runtime& rt) {
      return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
    });
    return r.Runtime->ID;
  }
  int64_t Runtimes(const std::string& session) {
    return Count(*st_, "SELECT count(*) FROM session_runtime WHERE session_id = '" + session + "'");
  }
  static bool Ended(const model::Runtime& rt) { return !rt.Live(); }
};

// What an open does by its flags and by what it finds.
TEST_F(OpenTest, FlagMatrix) {
  enum Found { kNothing, kReady, kEnded, kHeldRun };
  struct Case {
    std::string name;
    Found found;
    bool fresh, restart;
    std::string stopIntent;  // the old runtime's, once ended; empty: it is left as it was
    bool newRun;
    bool resumes;  // the new run goes on with the stored conversation
    bool note;     // the host note that a new conversation began
  };
  const std::vector<Case> cases = {
      {"no flags, no runtime yet", kNothing, false, false, "", true, false, false},
      {"no flags, ready", kReady, false, false, "", false, false, false},
      {"no flags, ended", kEnded, false, false, "", true, true, false},
      {"no flags, held", kHeldRun, false, false, "", false, false, false},
      {"fresh, no runtime yet", kNothing, true, false, "", true, false, false},
      {"fresh, ready", kReady, true, false, "fresh", true, false, true},
      {"fresh, ended", kEnded, true, false, "", true, false, true},
      {"fresh, held", kHeldRun, true, false, "fresh", true, false, true},
      {"restart, no runtime yet", kNothing, false, true, "", true, false, false},
      {"restart, ready", kReady, false, true, "restart", true, true, false},
      {"restart, ended", kEnded, false, true, "", true, true, false},
      {"restart, held", kHeldRun, false, true, "", false, false, false},
  };
  StartLauncher();
  NewService();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("se_{:032x}", 0x100 + n++);
    AddSession(id);
    std::string old;
    switch (c.found) {
      case kNothing:
        break;
      case kReady:
        old = StartReadyOf(id, "start-" + id);
        Conversation(id, "conv-" + id);  // after the run's own report of its conversation
        break;
      case kEnded:
        Conversation(id, "conv-" + id);
        old = "rt_ended_" + id;
        Current(Row(id, old, model::RuntimeState::kExited));
        break;
      case kHeldRun:
        old = "rt_held_" + id;
        Held(id, old);
        break;
    }
    const model::Runtime before = old.empty() ? model::Runtime{} : Runtime(old);
    api::OpenSessionResult r = svc_->openings().Open(OpenReq("open-" + id, id, c.fresh, c.restart));
    ASSERT_TRUE(r.Summary && r.Summary->Session && r.Receipt);
    EXPECT_EQ(r.Summary->Session->ID, id);
    EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
    ASSERT_TRUE(r.Summary->Runtime);
    const std::string now = r.Summary->Runtime->ID;
    if (c.newRun) {
      EXPECT_NE(now, old);
      std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, now);
      ASSERT_TRUE(run);
      // The echo harness reports the conversation it was asked to resume, else a new one.
      Await(now,
            [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kAtPrompt; });
      std::string conversation;
      st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, id); });
      EXPECT_EQ(conversation, c.resumes ? "conv-" + id : "echo-" + now);
    } else {
      EXPECT_EQ(now, old);
      EXPECT_EQ(Runtimes(id), 1);
    }
    if (!old.empty()) {
      model::Runtime after = c.stopIntent.empty() ? Runtime(old) : Await(old, Ended);
      if (c.stopIntent.empty()) {
        EXPECT_EQ(after.State, before.State);
        EXPECT_EQ(after.Stopped, before.Stopped);
      } else {
        EXPECT_TRUE(after.Stopped);
        EXPECT_EQ(after.StopIntent, c.stopIntent);
      }
    }
    std::optional<model::Message> note = Note(Messages(id), "fresh");
    EXPECT_EQ(note.has_value(), c.note);
    if (note) {
      EXPECT_EQ(note->Text,
                "A new conversation began; the agent no longer sees the messages above.");
      EXPECT_EQ(note->RuntimeID, now);
    }
    // A retry replays the answer and changes nothing.
    const int64_t runtimes = Runtimes(id);
    api::OpenSessionResult again =
        svc_->openings().Open(OpenReq("open-" + id, id, c.fresh, c.restart));
    EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
    EXPECT_EQ(again.Summary->Runtime->ID, now);
    EXPECT_EQ(Runtimes(id), runtimes);
  }
}

TEST_F(OpenTest, Refusals) {
  StartLauncher();
  const std::string archived = "se_00000000000000000000000000000002";
  const std::string gone = "se_00000000000000000000000000000003";
  AddSession();
  AddSession(archived, model::State::kArchived);
  AddSession(gone, model::State::kActive, "echo", root_ + "/gone");
  NewService();
  api::OpenSessionRequest no_meta = OpenReq("x");
  no_meta.WriteMeta.reset();
  struct Case {
    std::string name;
    api::OpenSessionRequest req;
    std::string key, field;
  };
  const std::vector<Case> cases = {
      {"no command id", no_meta, "common.write_meta_command_id_required", "write_meta.command_id"},
      {"bad id", OpenReq("c1", "bad id"), "common.must_1_128_characters_letters", "id"},
      {"both flags", OpenReq("c2", kSession, true, true), "session.restart_fresh_cannot_combined",
       "restart"},
      {"missing", OpenReq("c3", "se_00000000000000000000000000000009"), "session.no_session_device",
       ""},
      {"archived", OpenReq("c4", archived), "session.only_active_session_opens_one", "state"},
      {"restart with its folder gone", OpenReq("c5", gone, false, true),
       "session.session_s_folder_no_longer", "workdir"},
  };
  for (const Case& c : cases) {
    std::exception_ptr e = base::Thrown([&] { svc_->openings().Open(c.req); });
    EXPECT_EQ(KeyOf(e), c.key) << c.name;
    if (const auto* f = base::As<fail::Error>(e); f && !c.field.empty()) {
      EXPECT_EQ(f->Field(), c.field) << c.name;
    }
    if (c.name == "archived") {
      EXPECT_EQ(base::As<fail::Error>(e)->Message(),
                "only an ACTIVE session opens; this one is archived and is read only: unarchive "
                "it first (quav session unarchive " +
                    archived + ")");
    }
  }
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime"), 0);
  // Nothing was claimed or kept: the command id of the refused combination opens later.
  EXPECT_NO_THROW(svc_->openings().Open(OpenReq("c2")));
}

// A restart of a busy run with unchanged settings interrupts its turn; with a model the run took
// since, it waits for an idle agent and stops nothing.
TEST_F(OpenTest, RestartOfABusyRun) {
  StartLauncher();
  AddSession();
  NewService();
  const std::string first = StartReadyOf(kSession, "c0");
  Conversation(kSession, "conv-1");
  Submit(first, "slowly 20s working");
  Await(first, [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kBusy; });

  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, first);
  ASSERT_TRUE(run);
  {
    std::lock_guard lock(run->stateMu);
    run->preferences.Model = "echo-9";
  }
  std::exception_ptr e =
      base::Thrown([&] { svc_->openings().Open(OpenReq("r1", kSession, false, true)); });
  EXPECT_EQ(KeyOf(e), "session.wait_until_agent_idle_before");
  EXPECT_EQ(base::As<fail::Error>(e)->Field(), "restart");
  EXPECT_FALSE(Runtime(first).Stopped);
  {
    std::lock_guard lock(run->stateMu);
    run->preferences.Model.clear();
  }

  api::OpenSessionResult r = svc_->openings().Open(OpenReq("r2", kSession, false, true));
  model::Runtime old = Await(first, Ended);
  EXPECT_EQ(old.StopIntent, "restart");
  ASSERT_TRUE(r.Summary->Runtime);
  EXPECT_NE(r.Summary->Runtime->ID, first);
  // The new run went on with the stored conversation, which the echo harness reports back.
  Await(r.Summary->Runtime->ID,
        [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kAtPrompt; });
  std::string conversation;
  st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, kSession); });
  EXPECT_EQ(conversation, "conv-1");
  bool said = false;
  for (const model::Message& m : Messages()) {
    if (m.Text == "The turn was stopped: the session restarted.") said = true;
  }
  EXPECT_TRUE(said);
}

// An old run that does not end within 10 s fails the open; no new run is started.
TEST_F(OpenTest, OldRunThatDoesNotEnd) {
  base::FakeTime& clock = clock_;
  StartLauncher({"hold-on-stop"}, 60 * base::kSecond);
  AddSession();
  NewService(&clock);
  std::function<void()> kept = Keep(kSession);
  const std::string first = StartReadyOf(kSession, "c0");
  std::exception_ptr e;
  std::thread opening(
      [&] { e = base::Thrown([&] { svc_->openings().Open(OpenReq("f1", kSession, true)); }); });
  clock.AwaitSleepers(1);
  clock.Advance(11 * base::kSecond);
  opening.join();
  EXPECT_EQ(KeyOf(e), "session.run_did_not_end_within");
  EXPECT_EQ(base::As<fail::Error>(e)->Message(),
            "the run did not end within 10 s; shut it down and open it again");
  model::Runtime old = Runtime(first);
  EXPECT_TRUE(old.Live());
  EXPECT_TRUE(old.Stopped);
  EXPECT_EQ(old.StopIntent, "fresh");
  EXPECT_EQ(Runtimes(kSession), 1);
}

// Opens of one session at once, each with its own command id, leave it one run.
TEST_F(OpenTest, OpensAtOnceMakeOneRun) {
  StartLauncher();
  AddSession();
  NewService();
  api::OpenSessionResult r[3];
  std::vector<std::thread> opens;
  for (int i = 0; i < 3; ++i) {
    opens.emplace_back([&, i] { r[i] = svc_->openings().Open(OpenReq("o" + std::to_string(i))); });
  }
  for (std::thread& t : opens) t.join();
  EXPECT_EQ(Runtimes(kSession), 1);
  for (const api::OpenSessionResult& one : r) {
    ASSERT_TRUE(one.Summary && one.Summary->Runtime);
    EXPECT_EQ(one.Summary->Runtime->ID, r[0].Summary->Runtime->ID);
  }
}

// A start on a holder's behalf does not retry a run that failed or was stopped as untrusted,
// unless the hold asked for it; anyone opening the session does retry it.
TEST_F(OpenTest, KeepAliveOpensDoNotRetryFailures) {
  StartLauncher({"crash-on:crashme:3"});
  const std::string untrusted = "se_00000000000000000000000000000002";
  AddSession();
  AddSession(untrusted);
  NewService();
  api::SessionReference hold;
  hold.ID = kSession;
  // No host holds the session yet.
  EXPECT_EQ(KeyOf(base::Thrown([&] { ServicePeer::Open(*svc_, OpenReq("k0"), &hold, false); })),
            "session.page_no_longer_holds_session");

  // The host's hold starts a run; the run then fails.
  auto crashed = [&](const std::string& session) {
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    std::string id;
    for (;;) {
      std::shared_ptr<base::Signal> changed = svc_->statuses().StatusChanged();
      st_->Read([&](store::Tx& tx) { id = dal::GetSession(tx, session)->RuntimeID; });
      if (!id.empty() && ServicePeer::Status(*svc_, *st_, session) == api::SessionStatus::IDLE)
        break;
      if (!changed->Wait(limit)) {
        ADD_FAILURE() << "the host's hold started no run";
        return id;
      }
    }
    Submit(id, "crashme");
    Await(id, Ended);
    return id;
  };
  std::function<void()> release = svc_->holders().HoldSession(kSession);
  const std::string first = crashed(kSession);
  EXPECT_EQ(ServicePeer::Status(*svc_, *st_, kSession), api::SessionStatus::ERROR);
  std::exception_ptr e =
      base::Thrown([&] { ServicePeer::Open(*svc_, OpenReq("k1"), &hold, false); });
  EXPECT_EQ(KeyOf(e), "session.open_session_again_retry_run");
  EXPECT_EQ(base::As<fail::Error>(e)->Field(), "holder");
  api::OpenSessionResult wanted = ServicePeer::Open(*svc_, OpenReq("k2"), &hold, true);
  EXPECT_NE(wanted.Summary->Runtime->ID, first);
  release();

  std::function<void()> release2 = svc_->holders().HoldSession(untrusted);
  model::Runtime rt = Runtime(crashed(untrusted));
  rt.Stopped = true;
  rt.StopIntent = "untrusted";
  st_->Commit([&](store::Tx& tx) { dal::UpdateRuntime(tx, rt); });
  api::SessionReference hold2;
  hold2.ID = untrusted;
  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { ServicePeer::Open(*svc_, OpenReq("k3", untrusted), &hold2, false); })),
            "session.open_session_again_retry_run");
  api::OpenSessionResult opened = svc_->openings().Open(OpenReq("k4", untrusted));
  EXPECT_NE(opened.Summary->Runtime->ID, rt.ID);
  release2();
}

}  // namespace
}  // namespace quav::session::service
