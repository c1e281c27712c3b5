#include "app/module/session/service/diag/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/testutil.h"
#include "app/module/session/harness/observation.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::diag {
namespace {

using harness::Observation;

// A secret no credential pattern catches: only the run's own list of secrets removes it.
constexpr char kSecret[] = "plain-words-hunter2";
// What a removed value is replaced with. Expected texts are built around it, so the surrounding
// words must survive the redaction unchanged.
constexpr char kRedacted[] = "[redacted]";

// A time ms milliseconds after 2027-01-15T08:00:00Z (1,800,000,000 seconds of Unix time). Fixed
// times let a test compare an event's time exactly, down to the formatted timestamp.
base::Time At(int64_t ms) { return base::FromUnixMilli(1'800'000'000'000 + ms); }

// Repeats a piece of several bytes, which the count constructor of std::string cannot do because
// it repeats a single char.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ---- the one-line fold

TEST(OneLineTest, Table) {
  const std::string e = "\xc3\xa9";  // é, two bytes and one character
  // Some literals below are split in two because a hex escape takes every hex digit that follows:
  // in one literal, \x7f followed by b would be read as the single escape \x7fb.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"only separators", " \t\r\n\x7f\x01 ", ""},
      {"runs become one space", "  a \t\n b\r\n\x1b[0m  c  ", "a b [0m c"},
      {"delete splits",
       "a\x7f"
       "b",
       "a b"},
      {"other spaces stay",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"control characters above 127 stay",
       "a\xc2\x85"
       "b",
       "a\xc2\x85"
       "b"},
      {"300 characters stay", std::string(300, 'x'), std::string(300, 'x')},
      {"301 characters are cut", std::string(301, 'x'), std::string(299, 'x') + "…"},
      {"300 two-byte characters stay", Repeat(e, 300), Repeat(e, 300)},
      {"301 two-byte characters are cut whole", Repeat(e, 301), Repeat(e, 299) + "…"},
      {"the joining spaces count", Repeat("ab ", 101), Repeat("ab ", 99) + "ab…"},
      {"folded before it is measured", std::string(150, 'x') + "\n\n\n\n" + std::string(149, 'y'),
       std::string(150, 'x') + " " + std::string(149, 'y')},
      {"an invalid byte counts as one", "\xff" + std::string(300, 'x'),
       "\xff" + std::string(298, 'x') + "…"},
  };
  // The limit applies to the folded text, in characters. "ab " 101 times folds to 101 pieces and
  // 100 joining spaces, 302 characters, and is cut to 299 (99 times "ab " and one "ab") plus the
  // ellipsis. 150 x, four newlines and 149 y are 303 characters raw but exactly 300 once folded,
  // so they stay whole.
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << c.name;
}

// ---- texts of observations

TEST(TextsTest, WarningKind) {
  // A path decides before the text does: the second case speaks of deprecation and is still a
  // config_warning because it names a file.
  struct Case {
    std::string path, text, want;
  } cases[] = {
      {"/etc/agent.toml", "unknown key", "config_warning"},
      {"/etc/agent.toml", "this option is deprecated", "config_warning"},
      {"", "The flag is DEPRECATED", "deprecation"},
      {"", "Deprecation: use --x", "deprecation"},
      {"", "low disk space", "warning"},
      {"", "", "warning"},
  };
  for (const auto& c : cases) {
    Observation o;
    o.Path = c.path;
    o.Text = c.text;
    EXPECT_EQ(WarningKind(o), c.want) << c.path << " " << c.text;
  }
  Observation o;
  o.Text = "unknown key";
  // Without a path the text stands alone, with no leading ": ".
  EXPECT_EQ(WarningText(o), "unknown key");
  o.Path = "/etc/agent.toml";
  EXPECT_EQ(WarningText(o), "/etc/agent.toml: unknown key");
}

TEST(TextsTest, RetryText) {
  // Zero stands for a number that was not given. Without an attempt the total is dropped too (0 of
  // 5 gives plain "retrying"), and without a total the "of" part goes (3 of 0 gives "attempt 3").
  struct Case {
    int attempt, attempts;
    // EndUnreachable and EndCredentials add a phrase of their own after a colon. EndOther and
    // EndUnset add none, so the report's words follow directly.
    harness::EndReason end;
    std::string text, error, want;
  } cases[] = {
      {2, 5, harness::EndUnreachable, "", "timeout",
       "retrying, attempt 2 of 5: the gateway or provider cannot be reached (timeout)"},
      {0, 5, harness::EndUnreachable, "", "timeout",
       "retrying: the gateway or provider cannot be reached (timeout)"},
      {3, 0, harness::EndCredentials, "", "", "retrying, attempt 3: the credentials were refused"},
      {1, 2, harness::EndOther, "  overloaded  ", "529", "retrying, attempt 1 of 2 (overloaded)"},
      {0, 0, harness::EndUnset, "", "", "retrying"},
  };
  for (const auto& c : cases) {
    Observation o;
    o.Attempt = c.attempt;
    o.Attempts = c.attempts;
    o.End = c.end;
    o.Text = c.text;
    o.Error = c.error;
    EXPECT_EQ(RetryText(o), c.want);
  }
}

TEST(TextsTest, WithWords) {
  // Text is taken before Error, but a Text made up of blanks counts as missing and lets Error
  // through. The chosen words are trimmed, and when neither has any the parentheses are left out
  // as well.
  struct Case {
    std::string text, error, want;
  } cases[] = {
      {"offline", "", "waiting for the network (offline)"},
      {"", "dns failed", "waiting for the network (dns failed)"},
      {" \t\n", "  dns failed\n", "waiting for the network (dns failed)"},
      {"both", "given", "waiting for the network (both)"},
      {"\xe2\x80\x83", "", "waiting for the network"},  // an em space is blank too
      {"", "", "waiting for the network"},
  };
  for (const auto& c : cases) {
    Observation o;
    o.Text = c.text;
    o.Error = c.error;
    EXPECT_EQ(WithWords("waiting for the network", o), c.want);
  }
}

TEST(TextsTest, RefusedRequestText) {
  // An empty kind reads as "question". The closing reason goes in parentheses and the trimmed text
  // after a colon; each is left out with its punctuation when empty.
  struct Case {
    std::string kind, closed, text, want;
  } cases[] = {
      {"permission", "", "", "declined a permission request"},
      {"permission", "clarify", "", "declined a permission request (clarify)"},
      {"form", "interrupted", "  not needed \n",
       "declined a form request (interrupted): not needed"},
      {"question", "", "no longer relevant", "declined a question request: no longer relevant"},
      {"", "", "", "declined a question request"},
  };
  for (const auto& c : cases) {
    Observation o;
    o.RequestKind = c.kind;
    o.ClosedReason = c.closed;
    o.Text = c.text;
    EXPECT_EQ(RefusedRequestText(o), c.want);
  }
}

TEST(TextsTest, RefusalText) {
  Observation o;
  EXPECT_EQ(RefusalText(o), "a safety classifier refused the request");
  // Model and Error are set together to pin their order: the fallback model comes first, the
  // report's words last in parentheses.
  o.Model = "small-model";
  o.Error = "policy";
  EXPECT_EQ(RefusalText(o),
            "a safety classifier refused the request; the harness falls back to small-model "
            "(policy)");
}

// ---- the records

// The live runs a test pretends the service holds: their secrets by runtime id.
class LiveRuns {
 public:
  void Start(const std::string& runtime_id, std::vector<std::string> secrets) {
    std::lock_guard lock(mu_);
    live_[runtime_id] = std::move(secrets);
  }
  // Removes the entry instead of emptying its list: a missing entry answers nullopt, which sends
  // the redaction to the record's secrets, while an empty list would still stand for a live run,
  // one without secrets.
  void End(const std::string& runtime_id) {
    std::lock_guard lock(mu_);
    live_.erase(runtime_id);
  }
  // The callback holds a pointer to this object, so the LiveRuns must outlive the Diagnostics it
  // is given to; the tests declare it first for that reason. The list is copied while mu_ is held.
  Diagnostics::LiveSecrets Secrets() {
    return [this](const std::string& runtime_id) -> std::optional<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      auto it = live_.find(runtime_id);
      if (it == live_.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::mutex mu_;  // guards live_
  std::map<std::string, std::vector<std::string>> live_;
};

TEST(DiagnosticsTest, KeepsTheLast200EventsInOrder) {
  Diagnostics d(nullptr);
  d.Keep("se_a", "rt_1", {});
  // Each event's text and time carry its number, so the checks below can tell exactly which events
  // are left and in what order.
  for (int i = 1; i <= 200; ++i) d.Note("se_a", "rt_1", "retry", std::to_string(i), At(i));
  auto full = d.Of("se_a", "rt_1");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Events.size(), 200u);
  EXPECT_FALSE(full->Dropped);
  EXPECT_EQ(full->Events.front().Text, "1");

  // The 201st event pushes out the first. The record then holds "2" to "201", so index i has the
  // text i + 2: index 0 is "2" and index 199 is "201".
  d.Note("se_a", "rt_1", "warning", "201", At(201));
  auto over = d.Of("se_a", "rt_1");
  ASSERT_TRUE(over);
  ASSERT_EQ(over->Events.size(), 200u);
  EXPECT_TRUE(over->Dropped);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(over->Events[i].Text, std::to_string(i + 2));
    EXPECT_EQ(over->Events[i].At, At(i + 2));
  }
  EXPECT_EQ(over->Events.back().Kind, "warning");
}

TEST(DiagnosticsTest, NotesGoOnlyToTheRecordOfTheirRuntime) {
  Diagnostics d(nullptr);
  // Without a record the note still gives the live line, redacted and folded.
  EXPECT_EQ(d.Note("se_a", "rt_1", "exit", "bye\n  token=abcdefgh1234", At(0)),
            std::string("bye token=") + kRedacted);
  // A note for a run without a record is not stored and does not open a record either.
  EXPECT_FALSE(d.Of("se_a", "rt_1"));

  d.Keep("se_a", "rt_1", {});
  // Each of these three calls matches the record in just one of the two ids: the right session
  // with another runtime, or the right runtime with another session. Both ids must match for
  // anything to be stored.
  d.Note("se_a", "rt_2", "exit", "of another run", At(1));
  d.Note("se_b", "rt_1", "exit", "of another session", At(2));
  d.NoteVersion("se_a", "rt_2", "9.9");
  auto kept = d.Of("se_a", "rt_1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Events.empty());
  EXPECT_EQ(kept->Version, "");
  EXPECT_FALSE(d.Of("se_a", "rt_2"));

  // The next run's record replaces the session's earlier one.
  d.Note("se_a", "rt_1", "exit", "echo exited with code 0", At(3));
  d.Keep("se_a", "rt_2", {});
  EXPECT_FALSE(d.Of("se_a", "rt_1"));
  auto next = d.Of("se_a", "rt_2");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->Events.empty());
  EXPECT_FALSE(next->Dropped);
}

TEST(DiagnosticsTest, VersionIsTheLastOneReported) {
  Diagnostics d(nullptr);
  d.Keep("se_a", "rt_1", {});
  d.NoteVersion("se_a", "rt_1", "1.2.0");
  // An empty version is ignored, so it cannot wipe out the one already reported; a later non-empty
  // one replaces it.
  d.NoteVersion("se_a", "rt_1", "");
  EXPECT_EQ(d.Of("se_a", "rt_1")->Version, "1.2.0");
  d.NoteVersion("se_a", "rt_1", "1.3.0");
  EXPECT_EQ(d.Of("se_a", "rt_1")->Version, "1.3.0");
}

TEST(DiagnosticsTest, LeftBehindRunIsDroppedWithItsExit) {
  Diagnostics d(nullptr);
  // The text is folded here just as in Note: its newline becomes one space. Dropped is set
  // although nothing was pushed out, because the record misses what the run did under the earlier
  // host.
  d.KeepLeftBehind("se_a", "rt_old", Event{At(5), "exit", "echo exited\nwith code 3"});
  auto kept = d.Of("se_a", "rt_old");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Dropped);
  ASSERT_EQ(kept->Events.size(), 1u);
  EXPECT_EQ(kept->Events[0].At, At(5));
  EXPECT_EQ(kept->Events[0].Kind, "exit");
  EXPECT_EQ(kept->Events[0].Text, "echo exited with code 3");
}

TEST(DiagnosticsTest, SettleNetworkReplacesOnlyANetworkLine) {
  struct Case {
    std::string last;  // "" for no event
    std::string text;
    // An empty string and nullopt mean different things to the caller: the first clears the live
    // line, the second leaves it as it is.
    std::optional<std::string> want;
  } cases[] = {
      {"retry", "", ""},
      {"waiting_network", "", ""},
      {"retry", "the turn failed:\n  rate limited", "the turn failed: rate limited"},
      {"retry", std::string("bad ") + kSecret, std::string("bad ") + kRedacted},
      {"warning", "", std::nullopt},
      {"exit", "boom", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Diagnostics d(nullptr);
    d.Keep("se_a", "rt_1", {kSecret});
    // A retry is noted first in every case that has events, so the "warning" and "exit" cases show
    // that only the newest event counts: an earlier retry does not make the line a network line.
    if (!c.last.empty()) {
      d.Note("se_a", "rt_1", "retry", "retrying", At(0));
      d.Note("se_a", "rt_1", c.last, "last", At(1));
    }
    EXPECT_EQ(d.SettleNetwork("se_a", "rt_1", c.text), c.want) << c.last << " " << c.text;
    // The events stay as they were.
    EXPECT_EQ(d.Of("se_a", "rt_1")->Events.size(), c.last.empty() ? 0u : 2u);
  }
  // Without any record the answer is nullopt as well, not an empty string, so the caller's line is
  // left alone.
  Diagnostics none(nullptr);
  EXPECT_EQ(none.SettleNetwork("se_a", "rt_1", ""), std::nullopt);
}

TEST(DiagnosticsTest, RunSecretsStayRedactedAfterTheRunEnded) {
  LiveRuns runs;
  Diagnostics d(runs.Secrets());
  const std::string leak = std::string("auth with ") + kSecret + " failed";
  const std::string hidden = std::string("auth with ") + kRedacted + " failed";

  runs.Start("rt_1", {kSecret});
  d.Keep("se_a", "rt_1", {kSecret});
  EXPECT_EQ(d.Redact("se_a", "rt_1", leak), hidden);

  // From here the callback answers nullopt for rt_1, and the list handed to Keep does the hiding.
  runs.End("rt_1");
  EXPECT_EQ(d.Redact("se_a", "rt_1", leak), hidden);
  EXPECT_EQ(d.Note("se_a", "rt_1", "exit", leak, At(1)), hidden);
  EXPECT_EQ(d.Of("se_a", "rt_1")->Events.back().Text, hidden);
  // The newest event is now the "exit" noted two lines up, so there is no network line to replace.
  EXPECT_EQ(d.SettleNetwork("se_a", "rt_1", leak), std::nullopt);

  // Once the session's next run has the record, the old run's secrets are gone with it; a
  // credential-looking text is still caught.
  d.Keep("se_a", "rt_2", {});
  EXPECT_EQ(d.Redact("se_a", "rt_1", leak), leak);
  EXPECT_EQ(d.Redact("se_a", "rt_1", "password=abcdefgh123"), std::string("password=") + kRedacted);
}

TEST(DiagnosticsTest, LiveRunSecretsComeFirst) {
  LiveRuns runs;
  Diagnostics d(runs.Secrets());
  // The record's secret differs from the one the live run will report, so each Redact below shows
  // which list was used.
  d.Keep("se_a", "rt_1", {"kept-at-start-value"});
  // The live run is asked first; its list is the one used, even where the record holds another.
  runs.Start("rt_1", {kSecret});
  EXPECT_EQ(d.Redact("se_a", "rt_1", kSecret), kRedacted);
  EXPECT_EQ(d.Redact("se_a", "rt_1", "kept-at-start-value"), "kept-at-start-value");
  // A live run without a record of its session (the record went to the next run) still hides its
  // secrets.
  d.Keep("se_a", "rt_2", {});
  EXPECT_EQ(d.Redact("se_a", "rt_1", kSecret), kRedacted);
}

TEST(DiagnosticsTest, LiveSecretsAreAskedWithoutTheLockHeld) {
  // The service answers from its own state and may read the record back meanwhile; a lock held
  // across the call would deadlock here.
  Diagnostics* self = nullptr;
  std::atomic<int> asked = 0;
  // self is still null while d is being constructed, so the callback must not run before self is
  // set below; the constructor therefore may store it but not call it.
  Diagnostics d([&](const std::string& runtime_id) -> std::optional<std::vector<std::string>> {
    ++asked;
    (void)self->Of("se_a", runtime_id);
    // With no live run, each call falls back to the record's secrets, which is why kSecret is
    // still hidden below.
    return std::nullopt;
  });
  self = &d;
  d.Keep("se_a", "rt_1", {kSecret});
  EXPECT_EQ(d.Note("se_a", "rt_1", "exit", kSecret, At(0)), kRedacted);
  d.Note("se_a", "rt_1", "retry", "r", At(1));
  EXPECT_EQ(d.SettleNetwork("se_a", "rt_1", kSecret), kRedacted);
  // One call for each of the two Note calls and one for SettleNetwork. Keep does not ask, and
  // neither does Of, which would otherwise recurse without end from inside the callback.
  EXPECT_EQ(asked.load(), 3);
}

// ---- the read against a real store

constexpr char kSession[] = "se_00000000000000000000000000000001";
constexpr char kOther[] = "se_00000000000000000000000000000002";
constexpr char kNever[] = "se_00000000000000000000000000000003";
// kEarlier has a stored row under kSession, but the session's own row points to kCurrent. That
// makes it a valid run to ask for whose record is not the one kept.
constexpr char kEarlier[] = "rt_00000000000000000000000000000001";
constexpr char kCurrent[] = "rt_00000000000000000000000000000002";
constexpr char kOthers[] = "rt_00000000000000000000000000000003";

// What a refusal looked like.
struct Refusal {
  // Stays UNSPECIFIED when nothing was thrown, so a read that wrongly succeeds fails the
  // comparison of codes.
  api::Code code = api::Code::UNSPECIFIED;
  std::string key, field, message;
};

// Runs fn and takes the typed error apart for comparison. Any other exception passes through and
// fails the test instead of being taken for a refusal.
Refusal RefusalOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return {e.Code(), e.Key(), e.Field(), e.Message()};
  }
  return {};
}

// Gives each test a store with three sessions and their runs, and Sources whose callbacks answer
// from the maps below. No record exists at the start: each test makes its own Diagnostics and
// decides what it keeps.
class ReadTest : public dal::testing::SessionStoreTest {
 protected:
  // The base class must be set up first, since the rows are written to its store and sources_
  // borrows a pointer to it.
  void SetUp() override {
    SessionStoreTest::SetUp();
    // kSession ran twice and now runs kCurrent, kOther runs kOthers, kNever never ran.
    Write([](store::Tx& tx) {
      // The session's runtime id and generation agree with the runtime row inserted below:
      // kCurrent, generation 2. A session that never ran has an empty runtime id and generation 0.
      dal::InsertSession(tx, Session(kSession, kCurrent, 2));
      dal::InsertSession(tx, Session(kOther, kOthers, 1));
      dal::InsertSession(tx, Session(kNever, "", 0));
      dal::InsertRuntime(tx, Runtime(kEarlier, kSession, 1, model::RuntimeState::kExited));
      dal::InsertRuntime(tx, Runtime(kCurrent, kSession, 2, model::RuntimeState::kReady));
      dal::InsertRuntime(tx, Runtime(kOthers, kOther, 1, model::RuntimeState::kReady));
    });
    sources_.Store = store_.get();
    // The map is looked up on each call, so a test can change a tail between two reads. The throw
    // comes before the lookup and so hides even a tail that is there.
    sources_.Tail = [this](const std::string& runtime_id) -> std::optional<launcher::ErrorTail> {
      if (tail_throws_) throw std::runtime_error("launcher: unknown runtime");
      auto it = tails_.find(runtime_id);
      if (it == tails_.end()) return std::nullopt;
      return it->second;
    };
    sources_.LiveVersion = [this](const std::string& runtime_id) {
      auto it = live_versions_.find(runtime_id);
      return it == live_versions_.end() ? std::string() : it->second;
    };
  }

  static model::Session Session(const std::string& id, const std::string& runtime,
                                int64_t generation) {
    model::Session s;
    s.ID = id;
    s.Title = "t";
    s.Harness = "echo";
    s.State = model::State::kActive;
    s.Version = 1;
    s.RuntimeID = runtime;
    s.Generation = generation;
    return s;
  }
  static model::Runtime Runtime(const std::string& id, const std::string& session,
                                int64_t generation, model::RuntimeState state) {
    model::Runtime r;
    r.ID = id;
    r.SessionID = session;
    r.Generation = generation;
    r.State = state;
    return r;
  }

  // Without a runtime_id the read picks the session's current run. The optional is passed on as it
  // is, so "not given" and "given but empty" reach Read as two different requests.
  api::ReadSessionDiagnosticsResult ReadOf(Diagnostics& d, const std::string& id,
                                           std::optional<std::string> runtime_id = std::nullopt) {
    api::ReadSessionDiagnosticsRequest req;
    req.ID = id;
    req.RuntimeID = std::move(runtime_id);
    return diag::Read(d, sources_, req);
  }

  Sources sources_;
  // By runtime id; a runtime without an entry has no tail.
  std::map<std::string, launcher::ErrorTail> tails_;
  // By runtime id; a missing entry reads as "", which is how a run that is not live answers.
  std::map<std::string, std::string> live_versions_;
  bool tail_throws_ = false;
};

TEST_F(ReadTest, Refusals) {
  struct Case {
    std::string name, id;
    std::optional<std::string> runtime_id;
    api::Code code;
    // An empty message here means that the message is not compared, not that it must be empty.
    std::string key, field, message;
  } cases[] = {
      {"bad id", "se x", std::nullopt, api::Code::INVALID_ARGUMENT,
       "common.must_1_128_characters_letters", "id", ""},
      {"bad runtime id", kSession, "rt/1", api::Code::INVALID_ARGUMENT,
       "common.must_1_128_characters_letters", "runtime_id", ""},
      {"no session", "se_missing", std::nullopt, api::Code::NOT_FOUND, "session.no_session_device",
       "id", "no session se_missing on this device"},
      {"never ran", kNever, std::nullopt, api::Code::FAILED_PRECONDITION,
       "session.session_has_not_run_yet", "", "the session has not run yet"},
      {"never ran, empty runtime id", kNever, "", api::Code::FAILED_PRECONDITION,
       "session.session_has_not_run_yet", "", "the session has not run yet"},
      {"runtime of another session", kSession, kOthers, api::Code::NOT_FOUND,
       "session.session_has_no_runtime", "runtime_id",
       std::string("the session has no runtime ") + kOthers},
      {"runtime not stored", kNever, "rt_gone", api::Code::NOT_FOUND,
       "session.session_has_no_runtime", "runtime_id", "the session has no runtime rt_gone"},
  };
  Diagnostics d(nullptr);
  for (const auto& c : cases) {
    // An empty runtime id counts as none given, so kNever is refused for never having run. With
    // "rt_gone" the same session gets NOT_FOUND instead: a named runtime is looked for first.
    // kOthers is stored, yet is refused in the same words as a missing one because it belongs to
    // another session.
    Refusal r = RefusalOf([&] { ReadOf(d, c.id, c.runtime_id); });
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.key, c.key) << c.name;
    EXPECT_EQ(r.field, c.field) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.name;
    }
  }
}

TEST_F(ReadTest, KeptRecordOfTheCurrentRun) {
  Diagnostics d(nullptr);
  d.Keep(kSession, kCurrent, {kSecret});
  d.Note(kSession, kCurrent, "retry", "retrying, attempt 1", At(1));
  d.Note(kSession, kCurrent, "exit", "echo exited with code 2", At(2002));
  d.NoteVersion(kSession, kCurrent, "1.0.0");

  auto r = ReadOf(d, kSession);
  // The request named no runtime; the result tells which one was read.
  EXPECT_EQ(r.RuntimeID, kCurrent);
  ASSERT_EQ(r.GetEvents().size(), 2u);
  EXPECT_EQ(r.GetEvents()[0]->At, hostcontract::Timestamp(At(1)));
  EXPECT_EQ(r.GetEvents()[0]->Kind, "retry");
  EXPECT_EQ(r.GetEvents()[0]->Text, "retrying, attempt 1");
  // At(2002) is 2.002 seconds after the base time of 08:00:00, written in UTC with milliseconds.
  EXPECT_EQ(r.GetEvents()[1]->At, "2027-01-15T08:00:02.002Z");
  EXPECT_EQ(r.GetEvents()[1]->Kind, "exit");
  EXPECT_FALSE(r.Truncated);
  EXPECT_FALSE(r.IsSetNotKept());
  // live_versions_ is still empty, so this version comes from the record.
  EXPECT_EQ(r.GetHarnessVersion(), "1.0.0");
  EXPECT_EQ(r.Stderr, "");

  // The version the live run reports now wins over the one recorded.
  live_versions_[kCurrent] = "1.1.0";
  EXPECT_EQ(ReadOf(d, kSession).GetHarnessVersion(), "1.1.0");

  // The same run named explicitly reads the same.
  EXPECT_EQ(ReadOf(d, kSession, kCurrent).GetEvents().size(), 2u);
}

TEST_F(ReadTest, TruncatedOnlyAfterTheFirstDroppedEvent) {
  Diagnostics d(nullptr);
  d.Keep(kSession, kCurrent, {});
  for (int i = 0; i < 200; ++i) d.Note(kSession, kCurrent, "retry", std::to_string(i), At(i));
  auto full = ReadOf(d, kSession);
  EXPECT_EQ(full.GetEvents().size(), 200u);
  EXPECT_FALSE(full.Truncated);

  // The texts run from "0" here, so this 201st event pushes out "0" and the oldest one left is
  // "1".
  d.Note(kSession, kCurrent, "retry", "200", At(200));
  auto over = ReadOf(d, kSession);
  ASSERT_EQ(over.GetEvents().size(), 200u);
  EXPECT_TRUE(over.Truncated);
  EXPECT_EQ(over.GetEvents().front()->Text, "1");
  EXPECT_EQ(over.GetEvents().back()->Text, "200");
}

TEST_F(ReadTest, AfterARestartNothingIsKept) {
  // A fresh Diagnostics is what the host holds after it restarted.
  Diagnostics d(nullptr);
  // The version can come from the live run alone, so it is reported even though no record is kept.
  live_versions_[kCurrent] = "2.0.0";
  auto current = ReadOf(d, kSession);
  EXPECT_EQ(current.RuntimeID, kCurrent);
  // The event list is present but empty, not absent, so a client can go through it without a
  // special case.
  ASSERT_TRUE(current.Events);
  EXPECT_TRUE(current.Events->empty());
  EXPECT_TRUE(current.Truncated);
  EXPECT_EQ(current.GetNotKept(),
            "the host restarted since this run, and keeps nothing of a run from before");
  EXPECT_EQ(current.GetHarnessVersion(), "2.0.0");

  // The reason given depends on whether the run is the session's current one: kCurrent has lost
  // its record to the restart, while kEarlier would have none in any case.
  auto earlier = ReadOf(d, kSession, kEarlier);
  EXPECT_EQ(earlier.RuntimeID, kEarlier);
  EXPECT_TRUE(earlier.GetEvents().empty());
  EXPECT_TRUE(earlier.Truncated);
  EXPECT_EQ(earlier.GetNotKept(),
            "this is an earlier run of the session; the host keeps only the last run's");
  // Neither the live run nor a record knows a version, so the field is left unset instead of being
  // sent as "".
  EXPECT_FALSE(earlier.IsSetHarnessVersion());

  // An earlier run is not kept even while its successor's record is.
  d.Keep(kSession, kCurrent, {});
  EXPECT_EQ(ReadOf(d, kSession, kEarlier).GetNotKept(),
            "this is an earlier run of the session; the host keeps only the last run's");
  EXPECT_FALSE(ReadOf(d, kSession).IsSetNotKept());
}

TEST_F(ReadTest, RunLeftByAnEarlierHost) {
  Diagnostics d(nullptr);
  d.KeepLeftBehind(kSession, kCurrent, Event{At(7), "exit", "echo exited with code 1"});
  auto r = ReadOf(d, kSession);
  EXPECT_FALSE(r.IsSetNotKept());
  // Truncated comes from the record's own Dropped mark. NotKept stays unset because a record does
  // exist, even though it covers only part of the run.
  EXPECT_TRUE(r.Truncated);
  ASSERT_EQ(r.GetEvents().size(), 1u);
  EXPECT_EQ(r.GetEvents()[0]->Text, "echo exited with code 1");
}

TEST_F(ReadTest, StderrIsRedactedAndItsDroppedStartTruncates) {
  Diagnostics d(nullptr);
  d.Keep(kSession, kCurrent, {kSecret});
  tails_[kCurrent] = launcher::ErrorTail{
      .Text = std::string("fatal: ") + kSecret + "\nretry with https://bob:pw@host/x\n",
      .Dropped = false};
  auto whole = ReadOf(d, kSession);
  // The line breaks survive: unlike an event's text, the tail is redacted but not folded. The user
  // and password in the address are not among the run's secrets and are caught by their form.
  EXPECT_EQ(whole.Stderr,
            std::string("fatal: ") + kRedacted + "\nretry with https://" + kRedacted + "@host/x\n");
  EXPECT_FALSE(whole.Truncated);

  // The record has dropped no event, so a tail that lost its start is enough by itself to make the
  // result truncated.
  tails_[kCurrent].Dropped = true;
  EXPECT_TRUE(ReadOf(d, kSession).Truncated);

  // A tail for a run without a record is still redacted of what looks like a credential.
  tails_[kEarlier] = launcher::ErrorTail{.Text = "token=abcdefgh1234"};
  EXPECT_EQ(ReadOf(d, kSession, kEarlier).Stderr, std::string("token=") + kRedacted);

  // A launcher that cannot give the tail leaves stderr empty without failing the read.
  tail_throws_ = true;
  auto without = ReadOf(d, kSession);
  EXPECT_EQ(without.Stderr, "");
  // The stored tail is still marked as dropped, but it was never obtained, so only the complete
  // record counts here.
  EXPECT_FALSE(without.Truncated);
}

}  // namespace
}  // namespace quav::session::diag
