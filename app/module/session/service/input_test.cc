// Message input and delivery, host turns and interrupts, and held messages, on a real store, the
// pipes launcher running the loop-back harness program and the echo adapter.
#include <fmt/format.h>

#include <latch>
#include <set>
#include <thread>

#include "app/module/session/dal/held.h"
#include "app/module/session/service/service_testing.h"
#include "app/port/testing/memory.h"
#include "app/port/testing/signed_in.h"
#include "base/utf8.h"
#include "server/api/model/device_memory.h"

namespace quav::session::service {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kAuthor[] = "acct_1";

class InputTest : public ServiceTest {
 protected:
  port::testing::FakeSignedIn author_{port::Login{.AccountID = kAuthor}};
  void NewInput(bool serve_ops = false, base::Duration launcher_timeout = {}) {
    Options o = Opts();
    o.Login = &author_;
    o.ServeOps = serve_ops;
    o.LauncherTimeout = launcher_timeout;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  static api::QueueMessageRequest QueueReq(const std::string& command, const std::string& text,
                                           const std::string& session = kSession) {
    api::QueueMessageRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = session;
    r.Text = text;
    return r;
  }
  std::vector<model::Message> Persons() {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages()) {
      if (m.Author == model::Author::kPerson) out.push_back(m);
    }
    return out;
  }
  // Replies of the echo agent that say the text: one for every time it was typed.
  int Echoes(const std::string& text) {
    int n = 0;
    for (const model::Message& m : Messages()) {
      if (m.Author == model::Author::kAgent && m.Final && m.Text.find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  std::vector<std::shared_ptr<api::HeldMessage>> Held(const std::string& session = kSession) {
    api::ListHeldMessagesRequest r;
    r.ID = session;
    api::ListHeldMessagesResult got = svc_->delivery().ListHeldMessages(r);
    EXPECT_TRUE(got.Items.has_value());
    return got.Items.value_or(std::vector<std::shared_ptr<api::HeldMessage>>{});
  }
  // A turn that runs until it is stopped (30 s at most). Waits for the turn itself to have
  // opened: the run is marked busy as the message is given, before the agent has taken it, and
  // an interrupt the agent gets before it takes the message stops nothing.
  std::string Busy(const std::string& rt, const std::string& command = "slow") {
    const size_t before = Turns().size();
    svc_->delivery().SendMessage(SendReq(command, "slowly 30s long"));
    Await(rt, [](const model::Runtime& r) { return r.Readiness == model::Readiness::kBusy; });
    Until(
        [&] {
          const std::vector<model::Turn> turns = Turns();
          return turns.size() > before && turns.back().State == model::TurnState::kRunning;
        },
        "the slow turn opened");
    return rt;
  }
  void FailInserts(const std::string& ext) {
    st_->Commit([&](store::Tx& tx) {
      tx.Exec("CREATE TRIGGER fail_insert BEFORE INSERT ON session_message WHEN NEW.ext_id = '" +
              ext + "' BEGIN SELECT RAISE(ABORT, 'scripted failure'); END");
    });
  }
  void InsertsWork() {
    st_->Commit([&](store::Tx& tx) { tx.Exec("DROP TRIGGER fail_insert"); });
  }
  void NotSentBefore(bool memory);
};

// ---- the delivery core ----

TEST_F(InputTest, MessageBecomesInputAndItsTurnOpensForIt) {
  StartLauncher();
  NewInput();
  // What the turn's opening finds in the run's bookkeeping when its batch comes.
  std::mutex mu;  // guards rt_id, at_open
  std::string rt_id;
  std::vector<std::pair<std::string, std::string>> at_open;  // (message, command id)
  ServicePeer::OnBatch(*svc_, [&](const std::vector<harness::Observation>& batch) {
    bool opens = false;
    for (const harness::Observation& o : batch) opens |= o.Kind == harness::KindTurnOpened;
    std::string id;
    {
      std::lock_guard lock(mu);
      id = rt_id;
    }
    std::shared_ptr<LiveRun> run = id.empty() ? nullptr : ServicePeer::Run(*svc_, id);
    if (!opens || !run) return;
    std::lock_guard input(run->input);
    std::lock_guard lock(mu);
    at_open.emplace_back(run->message, run->next ? run->next->commandID : "");
  });
  AddSession();
  // No runtime yet: nothing is known of its prompt or its context.
  EXPECT_FALSE(svc_->AtPrompt(kSession));
  EXPECT_EQ(svc_->delivery().ContextTokens(kSession), std::make_pair(int64_t{0}, false));
  const std::string rt = StartReady();
  {
    std::lock_guard lock(mu);
    rt_id = rt;
  }

  api::SendMessageResult sent = svc_->delivery().SendMessage(SendReq("m1", "hello there"));
  ASSERT_TRUE(sent.Message);
  ASSERT_TRUE(sent.Receipt);
  EXPECT_EQ(sent.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(sent.Message->Text, "hello there");
  EXPECT_EQ(sent.Message->RuntimeID, rt);
  Until([&] { return Ended() == 1; }, "the message's turn ended");

  std::vector<model::Message> persons = Persons();
  ASSERT_EQ(persons.size(), 1u);
  EXPECT_EQ(persons[0].ID, sent.Message->ID);
  EXPECT_EQ(persons[0].ExtID, "person-m1");
  EXPECT_EQ(persons[0].AuthorAccountID, kAuthor);
  ASSERT_EQ(Turns().size(), 1u);
  EXPECT_EQ(persons[0].TurnID, Turns()[0].ID);
  EXPECT_EQ(Echoes("hello there"), 1);
  {
    // The record was in place before the turn's batch was applied, so the turn took it.
    std::lock_guard lock(mu);
    EXPECT_THAT(at_open, ElementsAre(std::make_pair(sent.Message->ID, std::string("m1"))));
  }
  EXPECT_TRUE(ServicePeer::Run(*svc_, rt)->unrecorded.empty());
  // The turn's end reports the context it used.
  Until([&] { return svc_->delivery().ContextTokens(kSession).second; },
        "the context was reported");
  EXPECT_GT(svc_->delivery().ContextTokens(kSession).first, 0);
  EXPECT_TRUE(svc_->AtPrompt(kSession));
  svc_->Stop();  // before the hook's state goes: the run's later batches still call it
}

TEST_F(InputTest, OneCommandIdIsOneMessage) {
  StartLauncher();
  NewInput();
  AddSession();
  const std::string rt = StartReady();

  api::SendMessageResult first = svc_->delivery().SendMessage(SendReq("m1", "once"));
  Until([&] { return Ended() == 1; }, "the turn ended");
  api::SendMessageResult again = svc_->delivery().SendMessage(SendReq("m1", "once"));
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Message->ID, first.Message->ID);
  EXPECT_EQ(Echoes("once"), 1);

  EXPECT_EQ(
      KeyOf(base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m1", "another text")); })),
      "common.command_id_was_already_used");
  EXPECT_EQ(
      KeyOf(base::Thrown([&] { svc_->delivery().SendMessageAs(SendReq("m1", "once"), kAuthor); })),
      "common.command_id_was_already_used");

  // The receipt answers also once the session has no live run.
  svc_->runEngine().Shutdown(ShutdownReq("s1"));
  Await(rt, [](const model::Runtime& r) { return !r.Live(); });
  api::SendMessageResult late = svc_->delivery().SendMessage(SendReq("m1", "once"));
  EXPECT_EQ(late.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(late.Message->ID, first.Message->ID);
  EXPECT_EQ(Persons().size(), 1u);
}

// Two copies of one send at once: the second waits for the first's claim, then replays its
// receipt; the message is typed and stored once.
TEST_F(InputTest, OneMessageSentTwiceAtOnceIsTypedOnceAndReplays) {
  StartLauncher();
  NewInput();
  AddSession();
  StartReady();

  api::SendMessageResult a, b;
  std::latch go(2);
  auto send = [&](api::SendMessageResult& out) {
    go.arrive_and_wait();
    out = svc_->delivery().SendMessage(SendReq("m1", "once"));
  };
  std::thread t1(send, std::ref(a));
  std::thread t2(send, std::ref(b));
  t1.join();
  t2.join();
  ASSERT_TRUE(a.Message && b.Message && a.Receipt && b.Receipt);
  EXPECT_EQ(a.Message->ID, b.Message->ID);
  EXPECT_EQ((std::set{a.Receipt->Outcome, b.Receipt->Outcome}),
            (std::set{api::WriteOutcome::APPLIED, api::WriteOutcome::REPLAYED}));
  Until([&] { return Ended() == 1; }, "the turn ended");
  EXPECT_EQ(Echoes("once"), 1);
  EXPECT_EQ(Persons().size(), 1u);
}

TEST_F(InputTest, QuoteGoesWithTheMessageItsExcerptBounded) {
  StartLauncher();
  NewInput();
  AddSession();
  const std::string rt = StartReady();
  api::SendMessageResult quoted = svc_->delivery().SendMessage(SendReq("m0", "the words quoted"));
  Until([&] { return Ended() == 1; }, "the quoted message's turn ended");
  Await(rt, [](const model::Runtime& r) { return r.Readiness == model::Readiness::kAtPrompt; });
  api::SendMessageRequest r = SendReq("m1", "about that");
  r.Quote = std::make_shared<api::QuoteOf>();
  r.Quote->ID = quoted.Message->ID;
  for (int i = 0; i < 300; ++i) r.Quote->Excerpt += "\u00e9";
  svc_->delivery().SendMessage(r);
  std::vector<model::Message> persons = Persons();
  ASSERT_EQ(persons.size(), 2u);
  EXPECT_EQ(persons[1].QuoteID, quoted.Message->ID);
  EXPECT_EQ(base::RuneCount(persons[1].QuoteExcerpt), 201u);  // 200 and the ellipsis
  EXPECT_TRUE(base::ValidUTF8(persons[1].QuoteExcerpt));
}

TEST_F(InputTest, OneCommandIdSentTwiceAtOnceIsTypedOnce) {
  StartLauncher();
  NewInput();
  AddSession();
  StartReady();

  std::latch go(2);
  api::SendMessageResult a, b;
  std::thread ta([&] {
    go.arrive_and_wait();
    a = svc_->delivery().SendMessage(SendReq("m1", "together"));
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    b = svc_->delivery().SendMessage(SendReq("m1", "together"));
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.Message && b.Message);
  EXPECT_EQ(a.Message->ID, b.Message->ID);
  EXPECT_NE(a.Receipt->Outcome, b.Receipt->Outcome);  // one applied, one replayed
  Until([&] { return Ended() == 1; }, "the turn ended");
  EXPECT_EQ(Turns().size(), 1u);
  EXPECT_EQ(Echoes("together"), 1);
  EXPECT_EQ(Persons().size(), 1u);
}

TEST_F(InputTest, RetryAfterAFailedRecordRecordsWithoutTypingAgain) {
  StartLauncher();
  NewInput();
  AddSession();
  const std::string rt = StartReady();
  FailInserts("person-m2");

  EXPECT_TRUE(base::ThrowsText([&] { svc_->delivery().SendMessage(SendReq("m2", "typed once")); },
                               "scripted failure"));
  // The harness took it: its turn runs and ends, with nothing recorded for it.
  Until([&] { return Ended() == 1; }, "the unrecorded input's turn ended");
  EXPECT_TRUE(Persons().empty());
  EXPECT_EQ(ServicePeer::Run(*svc_, rt)->unrecorded.count("m2"), 1u);
  EXPECT_EQ(Runtime(rt).Readiness, model::Readiness::kAtPrompt);

  InsertsWork();
  api::SendMessageResult sent = svc_->delivery().SendMessage(SendReq("m2", "typed once"));
  EXPECT_EQ(sent.Receipt->Outcome, api::WriteOutcome::APPLIED);
  ASSERT_EQ(Persons().size(), 1u);
  ASSERT_EQ(Turns().size(), 1u);
  // It is bound to the turn its input opened before it was recorded.
  EXPECT_EQ(Persons()[0].TurnID, Turns()[0].ID);
  EXPECT_EQ(sent.Message->TurnID, Turns()[0].ID);
  EXPECT_EQ(Echoes("typed once"), 1);
  // The record of an input whose turn already ended leaves the prompt as it is.
  EXPECT_EQ(Runtime(rt).Readiness, model::Readiness::kAtPrompt);
  EXPECT_TRUE(ServicePeer::Run(*svc_, rt)->unrecorded.empty());
  // Another text under that command id was never typed: refused as a reused id.
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m2", "other")); })),
            "common.command_id_was_already_used");
}

TEST_F(InputTest, SendsThatTypeNothingRecordNothing) {
  StartLauncher();
  NewInput();
  AddSession();
  const std::string rt = StartReady();

  // The run is stopping: nothing is sent, and the command id stays free.
  ServicePeer::MarkClosing(*svc_, rt, true);
  EXPECT_EQ(
      KeyOf(base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m1", "while stopping")); })),
      "session.session_s_runtime_stopping_nothing");
  ServicePeer::MarkClosing(*svc_, rt, false);
  EXPECT_TRUE(Persons().empty());
  EXPECT_TRUE(Turns().empty());

  // The agent works: nothing is typed, with the effect that lets a sender hold it back.
  Busy(rt);
  try {
    svc_->delivery().SendMessage(SendReq("m1", "while busy"));
    ADD_FAILURE() << "sent while the agent worked";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "session.agent_not_at_prompt_typed");
    EXPECT_EQ(e.InputEffect(), 1);
  }
  EXPECT_EQ(Persons().size(), 1u);  // the slow one alone
  EXPECT_EQ(Echoes("while busy"), 0);
}

TEST_F(InputTest, SessionWithoutRunInMemoryNamesWhy) {
  StartLauncher();
  NewInput();
  AddSession();
  // A live runtime waiting on its folder-trust question has no run in memory.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime rt;
    rt.ID = "rt_00000000000000000000000000000001";
    rt.SessionID = kSession;
    rt.State = model::RuntimeState::kReady;
    rt.Readiness = model::Readiness::kAtPrompt;
    rt.Generation = 1;
    dal::InsertRuntime(tx, rt);
    model::Session s = *dal::GetSession(tx, kSession);
    s.RuntimeID = rt.ID;
    dal::UpdateSession(tx, s);
    model::Request q;
    q.ID = "rq_00000000000000000000000000000001";
    q.SessionID = kSession;
    q.RuntimeID = rt.ID;
    q.ExtID = "host:folder-trust";
    q.Kind = "folder_trust";
    q.State = model::RequestState::kOpen;
    q.Seq = dal::NextSeq(tx, kSession);
    q.Detail = model::RequestDetail{};
    q.Detail->Harness = "echo";
    q.Detail->Folder = root_;
    dal::InsertRequest(tx, q);
  });
  try {
    svc_->delivery().SendMessage(SendReq("m1", "hello"));
    ADD_FAILURE() << "sent to a run that is not there";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "session.has_not_started_waits_you");
    EXPECT_THAT(e.Message(), HasSubstr(root_));
  }
  EXPECT_TRUE(Persons().empty());
}

TEST_F(InputTest, ATaskMessageFromAnotherSessionIsNeverACommand) {
  StartLauncher();
  NewInput();
  AddSession();
  StartReady();

  // The person's slash command reaches the harness as a command, not as words to echo.
  svc_->delivery().SendMessage(SendReq("m1", "/mcp"));
  Until([&] { return Ended() == 1; }, "the command's turn ended");
  EXPECT_EQ(Echoes("echo: /mcp"), 0);

  harness::From from;
  from.SessionID = "se_00000000000000000000000000000002";
  from.Agent = "mia";
  from.Title = "the other session";
  from.OpID = "op_1";
  svc_->delivery().SendTaskMessage(SendReq("m2", "/mcp"), kAuthor, from);
  Until([&] { return Ended() == 2; }, "the task message's turn ended");
  EXPECT_EQ(Echoes("echo: /mcp\n(from the agent mia)"), 1);
  std::vector<model::Message> persons = Persons();
  ASSERT_EQ(persons.size(), 2u);
  EXPECT_TRUE(persons[1].ViaRun.empty());
  EXPECT_EQ(persons[1].FromSession, from.SessionID);
  EXPECT_EQ(persons[1].FromAgent, "mia");
  EXPECT_EQ(persons[1].FromTitle, "the other session");

  // A session op's typing mark goes on the message it sends, and only while it sends.
  svc_->delivery().typed("m4", Via{"rt_other", "the other run"}, [&] {
    svc_->delivery().SendTaskMessage(SendReq("m4", "marked"), kAuthor, from);
  });
  model::Message unmarked;
  svc_->delivery().viaOn(unmarked, "m4");
  EXPECT_TRUE(unmarked.ViaRun.empty());
  Until([&] { return Ended() == 3; }, "the marked message's turn ended");
  persons = Persons();
  ASSERT_EQ(persons.size(), 3u);
  EXPECT_EQ(persons[2].ViaRun, "rt_other");
  EXPECT_EQ(persons[2].ViaTitle, "the other run");

  // Each entry names its own request: one command id cannot serve two of them.
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m2", "/mcp")); })),
            "common.command_id_was_already_used");
  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->delivery().SendTaskMessage(SendReq("m2", "/mcp"), kAuthor, {}); })),
            "common.command_id_was_already_used");
  EXPECT_EQ(KeyOf(base::Thrown([&] {
              harness::From bad = from;
              bad.SessionID = "se 2";
              svc_->delivery().SendTaskMessage(SendReq("m3", "hi"), kAuthor, bad);
            })),
            "common.must_1_128_characters_letters");
}

// ---- the checks before anything is sent ----

TEST_F(InputTest, RefusedBeforeAnythingIsSent) {
  StartLauncher();
  NewInput();
  AddSession();
  std::string many(65537, 'a');
  auto with_refs = [](std::vector<std::string> refs) {
    api::SendMessageRequest r = SendReq("m1", "hi");
    r.MemoryRefs = std::move(refs);
    return r;
  };
  std::vector<std::string> too_many(101, "m@1");
  api::SendMessageRequest quoting = SendReq("m1", "/compact now");
  quoting.Quote = std::make_shared<api::QuoteOf>();
  quoting.Quote->ID = "ms_1";
  quoting.SessionRefs.emplace().push_back(std::make_shared<api::SessionRef>());
  api::SendMessageRequest pointing = SendReq("m1", "/compact");
  pointing.SessionRefs.emplace().push_back(std::make_shared<api::SessionRef>());
  api::SendMessageRequest naming = SendReq("m1", "/compact");
  naming.People.emplace().push_back(std::make_shared<api::PersonRef>());
  api::SendMessageRequest no_meta = SendReq("m1", "hi");
  no_meta.WriteMeta.reset();
  struct Case {
    std::string name;
    api::SendMessageRequest req;
    std::string key;
    std::string text;  // part of the message, when it matters
  };
  const std::vector<Case> cases = {
      {"blank", SendReq("m1", " \t\u3000 "), "session.text_must_1_characters", "1 to 65536"},
      {"too long", SendReq("m1", many), "session.text_must_1_characters", ""},
      {"too many refs", with_refs(too_many), "session.memory_refs_holds_at_most", "100"},
      {"version 0", with_refs({"m@0"}), "session.each_memory_refs_memory_id", "\"m@0\""},
      {"no id", with_refs({"@3"}), "session.each_memory_refs_memory_id", "\"@3\""},
      {"no at", with_refs({"m3"}), "session.each_memory_refs_memory_id", "\"m3\""},
      {"no number", with_refs({"m@x"}), "session.each_memory_refs_memory_id", "\"m@x\""},
      {"slash quoting first", quoting, "session.slash_quotes_no_message", ""},
      {"slash pointing", pointing, "session.slash_points_no_session", ""},
      {"slash naming", naming, "session.slash_names_no_people", ""},
      {"no write meta", no_meta, "common.write_meta_command_id_required", ""},
      {"bad session id", SendReq("m1", "hi", "se/1"), "common.must_1_128_characters_letters", ""},
  };
  for (const Case& c : cases) {
    try {
      svc_->delivery().SendMessage(c.req);
      ADD_FAILURE() << c.name << ": sent";
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key) << c.name;
      EXPECT_THAT(e.Message(), HasSubstr(c.text)) << c.name;
    }
  }
  // Nothing started a run for them.
  EXPECT_EQ(ServicePeer::Runs(*svc_), 0u);

  std::string wide;
  for (int i = 0; i < 65536; ++i) wide += "\u00e9";
  EXPECT_NO_THROW(Delivery::checkWords(wide, {"mem_1@1"}));
  EXPECT_NO_THROW(
      Delivery::checkWords("x", std::vector<std::string>(100, "m@18446744073709551615")));
}

TEST_F(InputTest, SlashCommandsAreTheFirstWordsWithOneSlash) {
  struct Case {
    std::string text;
    harness::InputKind kind;
  };
  for (const Case& c : std::vector<Case>{{"/compact", harness::InputCommand},
                                         {"/", harness::InputCommand},
                                         {"/model opus/4", harness::InputCommand},
                                         {" /compact", harness::InputMessage},
                                         {"/usr/bin/env", harness::InputMessage},
                                         {"see /compact", harness::InputMessage},
                                         {"/x\u00a0y/z", harness::InputCommand}}) {
    harness::Input in = Delivery::inputOf(c.text);
    EXPECT_EQ(in.Kind, c.kind) << c.text;
    EXPECT_EQ(in.Text, c.text);
  }
}

// ---- host turns ----

TEST_F(InputTest, HostTurnIsTypedOnceAndRecordedAsTheHosts) {
  StartLauncher();
  NewInput();
  AddSession();
  const std::string rt = StartReady();

  for (const auto& [command, text] :
       std::vector<std::pair<std::string, std::string>>{{"", "text"}, {"h1", ""}, {"h1", " \n "}}) {
    EXPECT_EQ(KeyOf(base::Thrown([&, &command = command, &text = text] {
                svc_->delivery().SubmitHost(command, kSession, "continued", "", text);
              })),
              "session.host_turn_needs_command_id");
  }

  svc_->delivery().SubmitHost("h1", kSession, "approval", "ap_1", "the approval was given");
  Until([&] { return Ended() == 1; }, "the host turn ended");
  std::optional<model::Message> m = Note(Messages(), "approval");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Author, model::Author::kHost);
  EXPECT_EQ(m->ExtID, "host-h1");
  EXPECT_EQ(m->HostRef, "ap_1");
  EXPECT_EQ(m->Text, "the approval was given");
  EXPECT_EQ(Echoes("noted from the host (approval): the approval was given"), 1);

  svc_->delivery().SubmitHost("h1", kSession, "approval", "ap_1", "the approval was given");
  EXPECT_EQ(Turns().size(), 1u);
  EXPECT_EQ(KeyOf(base::Thrown([&] {
              svc_->delivery().SubmitHost("h1", kSession, "approval", "ap_1", "changed");
            })),
            "common.command_id_was_already_used");

  // Not at the prompt: nothing is recorded and the command id can be used again.
  Busy(rt);
  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->delivery().SubmitHost("h2", kSession, "continued", "", "go on"); })),
            "session.agent_not_at_prompt");
  EXPECT_FALSE(Note(Messages(), "continued"));
  svc_->delivery().Interrupt(api::InterruptSessionRequest{kSession});
  Await(rt, [](const model::Runtime& r) { return r.Readiness == model::Readiness::kAtPrompt; });
  svc_->delivery().SubmitHost("h2", kSession, "continued", "", "go on");
  EXPECT_TRUE(Note(Messages(), "continued"));
}

// The host's own turn never costs a person their message: one sent while the agent is in it waits
// for its end, once, and is typed then. Behind any other turn it is refused at once.
TEST_F(InputTest, AMessageWaitsBehindTheHostsOwnTurn) {
  StartLauncher();
  NewInput();
  AddSession();
  const std::string rt = StartReady();
  // The host turn's end is held back until the message waits for it.
  base::Signal release;
  std::atomic<bool> hold{true};
  ServicePeer::OnBatch(*svc_, [&](const std::vector<harness::Observation>& batch) {
    bool ends = false;
    for (const harness::Observation& o : batch) ends |= o.Kind == harness::KindTurnEnded;
    if (ends && hold.load()) release.Wait(base::Context().WithTimeout(10 * base::kSecond));
  });
  std::mutex mu;  // guards waited
  std::vector<std::string> waited;
  svc_->delivery().onHostTurnWait([&](const std::string& session) {
    {
      std::lock_guard lock(mu);
      waited.push_back(session);
    }
    hold = false;
    release.Notify();
  });

  svc_->delivery().SubmitHost("h1", kSession, "approval", "ap_1", "the approval was given");
  EXPECT_EQ(Runtime(rt).Readiness, model::Readiness::kBusy);
  api::SendMessageResult sent = svc_->delivery().SendMessage(SendReq("m1", "right after it"));
  ASSERT_TRUE(sent.Message);
  EXPECT_EQ(sent.Message->Text, "right after it");
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(waited, ElementsAre(kSession));
  }
  Until([&] { return Ended() == 2; }, "both turns ended");
  EXPECT_EQ(Echoes("noted from the host (approval): the approval was given"), 1);
  EXPECT_EQ(Echoes("right after it"), 1);
  std::vector<model::Message> persons = Persons();
  ASSERT_EQ(persons.size(), 1u);
  // Typed once the host's turn was over, into a turn of its own.
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].Source, model::TurnSource::kHost);
  EXPECT_EQ(persons[0].TurnID, turns[1].ID);

  // A person's own turn is no host turn: the message behind it is refused as ever.
  Busy(rt);
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->delivery().SendMessage(SendReq("m2", "while busy")); })),
            "session.agent_not_at_prompt_typed");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waited.size(), 1u);
  }
  svc_->Stop();  // before the hooks' state goes
}

// ---- interrupts ----

TEST_F(InputTest, InterruptStopsTheTurnAndItsHeldMessages) {
  StartLauncher();
  NewInput();
  AddSession();
  const std::string rt = StartReady();

  // Nothing runs: nothing to interrupt.
  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->delivery().Interrupt(api::InterruptSessionRequest{kSession}); })),
            "session.agent_not_working_nothing_was");

  Busy(rt);
  api::QueueMessageResult held = svc_->delivery().QueueMessage(QueueReq("q1", "after the stop"));
  ASSERT_TRUE(held.Held);
  EXPECT_FALSE(held.Message);

  api::InterruptSessionResult r =
      svc_->delivery().Interrupt(api::InterruptSessionRequest{kSession});
  EXPECT_EQ(r.RuntimeID, rt);
  Until([&] { return Ended() == 1; }, "the turn stopped");
  EXPECT_EQ(Turns()[0].EndReason, model::EndReason::kStopped);
  std::vector<std::shared_ptr<api::HeldMessage>> list = Held();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->ReasonKind, "stopped");
  EXPECT_EQ(list[0]->Reason, "the turn was stopped before it was typed");
}

TEST_F(InputTest, FailedInterruptPutsTheHeldMessagesBack) {
  // The harness program stops answering once it sees "hang", so the interrupt never comes back.
  StartLauncher({"mute-on:hang"});
  NewInput(false, 2 * base::kSecond);
  AddSession();
  const std::string rt = StartReady();
  svc_->delivery().SendMessage(SendReq("m1", "slowly 30s hang"));
  Await(rt, [](const model::Runtime& r) { return r.Readiness == model::Readiness::kBusy; });
  svc_->delivery().QueueMessage(QueueReq("q1", "keep me"));

  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->delivery().Interrupt(api::InterruptSessionRequest{kSession}); })),
            "session.agent_could_not_interrupted");
  std::vector<std::shared_ptr<api::HeldMessage>> list = Held();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0]->Reason);
  // The stop was undone: the run shows no stopping activity.
  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, rt);
  EXPECT_FALSE(run->report().Activity);
  EXPECT_TRUE(run->reportStop().by.empty());
}

// A run whose interrupt fails as the case says.
class InterruptedRun : public QueuedRun, public harness::Interrupter {
 public:
  std::exception_ptr err;
  std::function<void()> during;  // called as the harness is asked
  void Interrupt(const base::Context&) override {
    if (during) during();
    if (err) std::rethrow_exception(err);
  }
};

TEST_F(InputTest, WhatAFailedInterruptSaysAndPutsBack) {
  StartLauncher();
  NewInput();
  struct Case {
    std::string name;
    model::Readiness readiness;
    int64_t background;
    std::exception_ptr err;
    std::string key;
    std::string text;
    std::optional<model::RuntimeActivity> before;  // the activity the interrupt replaced
    bool held_stopped;  // the waiting held message was stopped (and put back)
  };
  const std::vector<Case> cases = {
      {"refused turn", model::Readiness::kBusy, 0,
       std::make_exception_ptr(harness::Refusal("interrupt", "", "not now")),
       "session.harness_refused_stop", "the harness refused to stop the turn: not now",
       model::RuntimeActivity::kRetrying, true},
      {"refused background", model::Readiness::kAtPrompt, 1,
       std::make_exception_ptr(harness::Refusal("interrupt", "", "busy")),
       "session.harness_refused_stop",
       "the harness refused to stop what runs in the background: busy", std::nullopt, false},
      {"no turn, two tasks", model::Readiness::kAtPrompt, 2,
       std::make_exception_ptr(base::Error(harness::ErrNoTurn)), "session.agent_s_turn_has_ended",
       "the agent's turn has ended; the 2 tasks it runs in the background go on: ask it to stop "
       "them, or shut the session down",
       std::nullopt, false},
      {"no turn while busy, one task", model::Readiness::kBusy, 1,
       std::make_exception_ptr(base::Error(harness::ErrNoTurn)), "session.agent_s_turn_has_ended",
       "the agent's turn has ended; the task it runs in the background goes on: ask it to stop "
       "it, or shut the session down",
       model::RuntimeActivity::kFetchingMemory, true},
      {"gone", model::Readiness::kBusy, 0, std::make_exception_ptr(base::Error("pipe closed")),
       "session.agent_could_not_interrupted", "the agent could not be interrupted: pipe closed",
       std::nullopt, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string session = fmt::format("se_{:032x}", 0x300 + n);
    const std::string runtime = fmt::format("rt_{:032x}", 0x300 + n++);
    AddSession(session);
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = runtime;
      rt.SessionID = session;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kReady;
      rt.Readiness = c.readiness;
      dal::InsertRuntime(tx, rt);
      model::Session s = *dal::GetSession(tx, session);
      s.RuntimeID = runtime;
      dal::UpdateSession(tx, s);
      model::Held h;
      h.ID = "hm_" + runtime.substr(3);
      h.SessionID = session;
      h.Text = "waiting";
      h.CreatedAt = clock_.Now();
      dal::InsertHeld(tx, h);
    });
    auto harness_run = std::make_shared<InterruptedRun>();
    harness_run->err = c.err;
    auto run = std::make_shared<LiveRun>();
    run->runtimeID = runtime;
    run->session = session;
    run->harness = "echo";
    run->run = harness_run;
    run->background = c.background;
    if (c.before) run->live.Activity = model::Activity{*c.before, 0, 0, clock_.Now(), {}};
    ServicePeer::Adopt(*svc_, runtime, run);
    // Whether the held message was stopped shows in its reason while the harness is asked.
    std::string reason_meanwhile;
    harness_run->during = [&] { reason_meanwhile = Held(session)[0]->Reason.value_or(""); };
    try {
      svc_->delivery().Interrupt(api::InterruptSessionRequest{session});
      ADD_FAILURE() << c.name << ": interrupted";
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key) << c.name;
      EXPECT_EQ(e.Message(), c.text) << c.name;
    }
    std::vector<std::shared_ptr<api::HeldMessage>> held = Held(session);
    ASSERT_EQ(held.size(), 1u) << c.name;
    EXPECT_EQ(reason_meanwhile.empty(), !c.held_stopped) << c.name << ": " << reason_meanwhile;
    EXPECT_FALSE(held[0]->Reason) << c.name << ": the held message waits again";
    // The activity is what it was, memory fetching excepted; no stop cause is left.
    model::Live live = run->report();
    if (c.before && *c.before != model::RuntimeActivity::kFetchingMemory) {
      ASSERT_TRUE(live.Activity) << c.name;
      EXPECT_EQ(live.Activity->Kind, *c.before) << c.name;
    } else {
      EXPECT_FALSE(live.Activity) << c.name;
    }
    EXPECT_TRUE(run->reportStop().by.empty()) << c.name;
  }
}

// ---- held messages ----

TEST_F(InputTest, HeldMessagesAreTypedInOrderOneAtATime) {
  StartLauncher();
  NewInput(/*serve_ops=*/true);
  AddSession();
  const std::string rt = StartReady();

  // An idle session takes a queued message at once.
  api::QueueMessageResult now = svc_->delivery().QueueMessage(QueueReq("q0", "right away"));
  ASSERT_TRUE(now.Message);
  EXPECT_FALSE(now.Held);
  Until([&] { return Ended() == 1; }, "the first turn ended");

  svc_->delivery().SendMessage(SendReq("m1", "slowly 2s first"));
  Await(rt, [](const model::Runtime& r) { return r.Readiness == model::Readiness::kBusy; });
  api::QueueMessageResult a = svc_->delivery().QueueMessage(QueueReq("q1", "second"));
  api::QueueMessageResult b = svc_->delivery().QueueMessage(QueueReq("q2", "third"));
  ASSERT_TRUE(a.Held && b.Held);
  EXPECT_FALSE(a.Held->ReasonKind);
  std::vector<std::shared_ptr<api::HeldMessage>> list = Held();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Text, "second");
  EXPECT_EQ(list[1]->Text, "third");
  // A retry of the hold replays it.
  api::QueueMessageResult again = svc_->delivery().QueueMessage(QueueReq("q1", "second"));
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Held->ID, a.Held->ID);

  Until([&] { return Ended() == 4 && Held().empty(); },
        "both held messages were typed and answered");
  std::vector<std::string> order;
  for (const model::Message& m : Persons()) order.push_back(m.Text);
  EXPECT_THAT(order, ElementsAre("right away", "slowly 2s first", "second", "third"));
  // Each was typed under its held id, and each waited for the turn before it to end.
  std::vector<model::Message> persons = Persons();
  EXPECT_EQ(persons[2].ExtID, "person-" + a.Held->ID);
  EXPECT_EQ(persons[3].ExtID, "person-" + b.Held->ID);
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 4u);
  for (size_t i = 1; i < turns.size(); ++i) {
    ASSERT_TRUE(turns[i - 1].EndedAt);
    EXPECT_LE(*turns[i - 1].EndedAt, turns[i].OpenedAt);
    EXPECT_NE(turns[i].State, model::TurnState::kSuperseded);
  }
  EXPECT_EQ(Echoes("second"), 1);
  EXPECT_EQ(Echoes("third"), 1);
}

// What a send on the memory road leaves when the agent turned out not to be at its prompt once
// the message was shown: its row under the held message's id, and no receipt. Typed again under
// that id, the harness would get it and its record collide with the row; so it is told, and the
// message behind it goes. `memory`: the run takes memory (the message goes on the memory road).
void InputTest::NotSentBefore(bool memory) {
  port::testing::FakeSessionMemory notes;  // no notes
  StartLauncher();
  Options o = Opts();
  o.ServeOps = true;
  if (memory) o.Memories = &notes;
  svc_ = Service::New(st_.get(), std::move(o));
  AddSession();
  const std::string rt = StartReady();
  const std::string held = "hm_00000000000000000000000000000007";
  st_->Commit([&](store::Tx& tx) {
    model::Message m;
    m.ID = "ms_00000000000000000000000000000007";
    m.SessionID = kSession;
    m.RuntimeID = rt;
    m.ExtID = "person-" + held;
    m.Author = model::Author::kPerson;
    m.Text = "shown, not sent";
    m.Revision = 1;
    m.Final = true;
    m.CreatedAt = m.UpdatedAt = clock_.Now();
    m.Seq = dal::NextSeq(tx, kSession);
    dal::InsertMessage(tx, m);
    model::Held h;
    h.ID = held;
    h.SessionID = kSession;
    h.CommandID = "q1";
    h.Text = "shown, not sent";
    h.CreatedAt = clock_.Now();
    dal::InsertHeld(tx, h);
  });
  // Held behind it, and the loop woken.
  ASSERT_TRUE(svc_->delivery().QueueMessage(QueueReq("q2", "the next one")).Held);

  Until(
      [&] {
        std::vector<std::shared_ptr<api::HeldMessage>> list = Held();
        return list.size() == 1 && list[0]->ID == held && Echoes("the next one") == 1;
      },
      "the message behind it was typed and answered");
  std::vector<std::shared_ptr<api::HeldMessage>> list = Held();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->ReasonKind, "refused");
  EXPECT_EQ(list[0]->Reason,
            "this message was not sent to the agent; send it again as a new message");
  EXPECT_EQ(Echoes("shown, not sent"), 0) << "the harness never got it";
  int rows = 0;
  for (const model::Message& m : Persons()) rows += m.Text == "shown, not sent";
  EXPECT_EQ(rows, 1);
  svc_.reset();  // before the notes go
}

TEST_F(InputTest, AHeldMessageShownAndNotSentIsToldSoOnThePlainRoad) { NotSentBefore(false); }

TEST_F(InputTest, AHeldMessageShownAndNotSentIsToldSoOnTheMemoryRoad) { NotSentBefore(true); }

TEST_F(InputTest, AHeldMessageWhoseRecordFailsWaitsUnsaidAndIsRecordedWithoutTypingAgain) {
  StartLauncher();
  NewInput(/*serve_ops=*/true);
  AddSession();
  const std::string rt = StartReady();
  const std::string held = "hm_00000000000000000000000000000008";
  FailInserts("person-" + held);
  st_->Commit([&](store::Tx& tx) {
    model::Held h;
    h.ID = held;
    h.SessionID = kSession;
    h.CommandID = "q1";
    h.Text = "typed once";
    h.CreatedAt = clock_.Now();
    dal::InsertHeld(tx, h);
  });
  ASSERT_TRUE(svc_->delivery().QueueMessage(QueueReq("q2", "behind it")).Held);

  // The harness took it and answered; its record failed.
  Until([&] { return Echoes("typed once") == 1 && Ended() == 1; }, "the given message's turn");
  EXPECT_EQ(ServicePeer::Run(*svc_, rt)->unrecorded.count(held), 1u);
  std::vector<std::shared_ptr<api::HeldMessage>> list = Held();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0]->Reason) << "the store's own words are no reason a person reads: "
                                << list[0]->Reason.value_or("");

  InsertsWork();
  ASSERT_TRUE(svc_->delivery().QueueMessage(QueueReq("q3", "a wake")).Held);
  Until([&] { return Held().empty() && Echoes("a wake") == 1; }, "all were typed");
  std::vector<std::string> order;
  for (const model::Message& m : Persons()) order.push_back(m.Text);
  EXPECT_THAT(order, ElementsAre("typed once", "behind it", "a wake"));
  EXPECT_EQ(Echoes("typed once"), 1) << "typed once";
  EXPECT_EQ(Persons()[0].TurnID, Turns()[0].ID) << "bound to the turn it opened";
}

TEST_F(InputTest, HeldMessageOfASessionWithoutARunIsToldSoAndTheLoopEndsAtStop) {
  StartLauncher();
  AddSession();
  st_->Commit([&](store::Tx& tx) {
    model::Held h;
    h.ID = "hm_00000000000000000000000000000001";
    h.SessionID = kSession;
    h.CommandID = "q1";
    h.Text = "too late";
    h.CreatedAt = clock_.Now();
    dal::InsertHeld(tx, h);
  });
  NewInput(/*serve_ops=*/true);
  Until(
      [&] {
        std::vector<std::shared_ptr<api::HeldMessage>> list = Held();
        return list.size() == 1 && list[0]->ReasonKind == "no_run";
      },
      "the held message was marked");
  EXPECT_EQ(Held()[0]->Reason, "the session stopped running before it was typed");
  // The loop waits for its next wake; Stop ends and joins it.
  svc_->Stop();
  svc_.reset();
}

TEST_F(InputTest, CancelAndList) {
  StartLauncher();
  NewInput();
  AddSession();
  AddSession("se_00000000000000000000000000000002");
  AddSession("se_00000000000000000000000000000003", model::State::kArchived);
  EXPECT_TRUE(Held().empty());
  EXPECT_EQ(KeyOf(base::Thrown([&] { Held("se_00000000000000000000000000000009"); })),
            "session.no_session");

  // A message behind a waiting one is held, whatever the agent does.
  for (const std::string& s :
       {std::string(kSession), std::string("se_00000000000000000000000000000003")}) {
    st_->Commit([&](store::Tx& tx) {
      model::Held h;
      h.ID = "hm_0000000000000000000000000000000" + s.substr(s.size() - 1);
      h.SessionID = s;
      h.Text = "waiting";
      h.CreatedAt = clock_.Now();
      dal::InsertHeld(tx, h);
    });
  }
  api::QueueMessageResult held = svc_->delivery().QueueMessage(QueueReq("q1", "behind"));
  ASSERT_TRUE(held.Held);
  EXPECT_EQ(
      KeyOf(base::Thrown([&] {
        svc_->delivery().QueueMessage(QueueReq("q2", "x", "se_00000000000000000000000000000003"));
      })),
      "session.only_active_session_takes_message");
  ASSERT_EQ(Held().size(), 2u);

  auto cancel = [](const std::string& command, const std::string& session,
                   const std::string& held_id) {
    api::CancelHeldMessageRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = session;
    r.HeldID = held_id;
    return r;
  };
  try {
    svc_->delivery().CancelHeldMessage(
        cancel("x1", "se_00000000000000000000000000000002", held.Held->ID));
    ADD_FAILURE() << "cancelled another session's message";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "session.no_message_held_session");
    EXPECT_EQ(e.Message(), "no message " + held.Held->ID +
                               " held for session se_00000000000000000000000000000002");
  }
  api::CancelHeldMessageResult done =
      svc_->delivery().CancelHeldMessage(cancel("x2", kSession, held.Held->ID));
  EXPECT_EQ(done.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(
      svc_->delivery().CancelHeldMessage(cancel("x2", kSession, held.Held->ID)).Receipt->Outcome,
      api::WriteOutcome::REPLAYED);
  std::vector<std::shared_ptr<api::HeldMessage>> left = Held();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->Text, "waiting");
}

}  // namespace
}  // namespace quav::session::service
