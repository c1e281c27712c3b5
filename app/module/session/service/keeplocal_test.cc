// Keep-local: the acknowledged logs of idle sessions dropped, and only those.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/session/service/upload_testing.h"

namespace quav::session::service {
namespace {

using model::Author;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// 720 hours is 30 days; the log check below expects the same value as "720h0m0s".
constexpr base::Duration kKeep = 720 * base::kHour;
// Equals the daily loop's sleep, so the Steady time plus this is the deadline the loop sets after
// each pass.
constexpr base::Duration kDay = 24 * base::kHour;

class KeepLocalTest : public UploadFixture {
 protected:
  // The texts of the session's messages still on this device.
  std::vector<std::string> Texts(const std::string& session) {
    std::vector<std::string> out;
    st_->Read([&](store::Tx& tx) {
      // The query asks for no order, so callers compare the texts unordered.
      tx.Query("SELECT text FROM session_message WHERE session_id = ?", {session},
               [&](const store::Row& row) { out.push_back(row.Text(0)); });
    });
    return out;
  }
  int Requests(const std::string& session) {
    int n = 0;
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT 1 FROM session_request WHERE session_id = ?", {session},
               [&](const store::Row&) { ++n; });
    });
    return n;
  }
  // The service with its daily loop, which has made its first pass and sleeps.
  void NewKeeping(base::Duration keep) {
    // Set before the service is built, because the loop's first pass reads it at once.
    settings_.Set("keep_local", keep);
    NewUpload([&](Options& o) {
      o.Settings = &settings_;
      o.Memories = &learning_;
    });
    // Nothing may advance the clock before the loop sleeps, or its deadline would be counted from
    // the later time.
    clock_.AwaitDeadline(clock_.Steady() + kDay);
  }
  // The day's pass once the keep has gone by since now, waited for.
  void DayAfterKeep() {
    // One jump of 721 hours does two things: it passes the loop's 24-hour deadline, and it makes
    // messages written before it older than the 720-hour keep.
    clock_.Advance(kKeep + base::kHour);
    // The loop sets its next deadline only after dropLogs returns, so once this deadline exists
    // the pass is over and its effects can be checked.
    clock_.AwaitDeadline(clock_.Steady() + kDay);
  }
  FakeLearning learning_;
};

// One session per rule: plain has nothing to hold it, asking has an open request, starting has a
// run not yet up, learning is still pending in memory, and refused is acknowledged only in part.
TEST_F(KeepLocalTest, OnlyWhatTheServerHoldsOfIdleSessionsGoes) {
  const std::string plain = ID("se_", 1), asking = ID("se_", 2), starting = ID("se_", 3),
                    learning = ID("se_", 4), refused = ID("se_", 5);
  for (const std::string& s : {plain, asking, starting, learning, refused}) AddSession(s);
  AddMessage(plain, "", Author::kPerson, "plain");
  const std::string rt = PastRuntime(asking);
  AddMessage(asking, rt, Author::kPerson, "asking");
  AddRequest(asking, rt, "may I?");
  AddMessage(starting, "", Author::kPerson, "starting");
  AddMessage(learning, "", Author::kPerson, "learning");
  // The id of this message gives the sequence number at which the server's acknowledgement stops.
  const std::string first = AddMessage(refused, "", Author::kPerson, "kept by the server");
  AddMessage(refused, "", Author::kPerson, "poison");
  AddMessage(refused, "", Author::kPerson, "after the gap");
  {
    std::lock_guard lock(learning_.mu);
    learning_.pending = {learning};
  }
  NewKeeping(kKeep);
  server_.refused = "poison";
  // The server holds the refused session's messages only up to its gap.
  server_.script = [&](const port::DeviceBatch& b) {
    // Everything is acknowledged first, then the refused session's position is lowered to its
    // first message. Its two later messages thus lie beyond the acknowledged position and must
    // survive.
    port::Uploaded u = server_.AckAll(b);
    for (port::SessionAck& a : u.Acks) {
      if (a.Session == refused) a.Messages = Seq(first);
    }
    return u;
  };
  // Acknowledgements have to be recorded before the day's pass, since a session without one is
  // never a candidate for dropping.
  Pass();
  // A run still starting, however old its last message.
  AddRuntime(starting, model::RuntimeState::kStarting);
  DayAfterKeep();

  EXPECT_TRUE(Texts(plain).empty());
  EXPECT_TRUE(Texts(asking).empty());
  EXPECT_EQ(Requests(asking), 1) << "an open request stays, acknowledged or not";
  EXPECT_THAT(Texts(starting), UnorderedElementsAre("starting"));
  EXPECT_THAT(Texts(learning), UnorderedElementsAre("learning"))
      << "memory has yet to learn from it";
  EXPECT_THAT(Texts(refused), UnorderedElementsAre("poison", "after the gap"))
      << "the server never stored these";
  EXPECT_THAT(Log(), HasSubstr("session logs dropped"));
  EXPECT_THAT(Log(), HasSubstr("720h0m0s"));
}

// Each case uploads under a good login and only then changes one condition, so that condition
// alone keeps the message.
TEST_F(KeepLocalTest, NothingGoesWithoutAKeepOrASignInOrUnderAnotherEpoch) {
  struct Case {
    const char* name;
    base::Duration keep;
    std::function<void(port::testing::FakeSignedIn&)> login;
  };
  // Keep 0 ends dropLogs before it looks at the login. The next two end it at the login check.
  // Epoch "9" passes that check, but the acknowledgements were made under "1".
  const std::vector<Case> cases = {
      {"keep 0", base::Duration{}, [](port::testing::FakeSignedIn&) {}},
      {"signed out", kKeep, [](port::testing::FakeSignedIn& l) { l.signedIn = false; }},
      {"no registered device", kKeep,
       [](port::testing::FakeSignedIn& l) { l.login.Registered = false; }},
      {"another epoch", kKeep, [](port::testing::FakeSignedIn& l) { l.login.Epoch = "9"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string s = ID("se_", ++n);
    AddSession(s);
    AddMessage(s, "", Author::kPerson, "hello");
    // The login is shared by all cases, so what the one before changed is put back before
    // uploading.
    login_.signedIn = true;
    login_.login.Registered = true;
    login_.login.Epoch = "1";
    NewKeeping(c.keep);
    Pass();
    c.login(login_);
    // The log grows across cases; only what is written after this offset belongs to the pass under
    // test.
    const size_t logged = Log().size();
    DayAfterKeep();
    EXPECT_THAT(Texts(s), UnorderedElementsAre("hello")) << c.name;
    // The shorter text matches the warnings of a failed drop too, so a pass that merely failed
    // does not count as one that kept the logs.
    EXPECT_THAT(Log().substr(logged), ::testing::Not(HasSubstr("session logs"))) << c.name;
    // Ends this case's daily loop before the next case builds another service on the same clock
    // and settings.
    svc_->Stop();
    svc_.reset();
  }
}

}  // namespace
}  // namespace quav::session::service
