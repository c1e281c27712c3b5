// The copy routes of a session: this host's own sessions paged from its session store, and
// every other read of them left to the account server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/module/records/service/service_testing.h"
#include "app/module/records/service/serving_part.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {
namespace {

using server::testing::AccountServer;
using server::testing::Reply;

constexpr char kOwn[] = "se_own";

// This host's sessions as the session store holds them: one session with items at positions
// 1..count of each kind, or a read that fails.
class FakeOwn : public OwnSessions {
 public:
  int64_t count = 0;
  bool fail = false;
  std::vector<int> asked;  // the n of each read, in order

  bool Owns(const std::string& session_id) override { return session_id == kOwn; }
  OwnPage<api::Message> MessagesAfter(const std::string&, int64_t after, int n) override {
    return page<api::Message>(after, n);
  }
  OwnPage<api::Turn> TurnsAfter(const std::string&, int64_t after, int n) override {
    return page<api::Turn>(after, n);
  }
  OwnPage<api::HeldRequest> RequestsAfter(const std::string&, int64_t after, int n) override {
    return page<api::HeldRequest>(after, n);
  }

 private:
  template <class T>
  OwnPage<T> page(int64_t after, int n) {
    {
      std::lock_guard lock(mu_);
      asked.push_back(n);
    }
    if (fail) throw base::Error("session store: disk I/O error");
    OwnPage<T> out;
    out.next = after;
    for (int64_t seq = after + 1; seq <= count && static_cast<int>(out.items.size()) < n; ++seq) {
      auto item = std::make_shared<T>();
      item->ID = "i" + std::to_string(seq);
      out.items.push_back(std::move(item));
      out.next = seq;
    }
    return out;
  }
  std::mutex mu_;  // guards asked
};

class OwnCopyTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    login_.Set(testing::Login("acc_1", "tok_1", server_.Url()));
    svc_ = Make([&](Options& o) {
      o.Server = &client_;
      o.OwnSessions = &own_;
    });
    svc_->login().signedIn();
    server_.Answer("sessions", "ListSessionCopyMessages",
                   Reply::Json(R"({"items":[{"id":"from_server"}],"more":false})"));
    server_.Answer("sessions", "ListSessionCopyTurns",
                   Reply::Json(R"({"items":[{"id":"from_server"}],"more":false})"));
    server_.Answer("sessions", "ListSessionCopyRequests",
                   Reply::Json(R"({"items":[{"id":"from_server"}],"more":false})"));
  }

  // The ids of a page, joined by ",", with "+" after them when more follow.
  template <class R>
  static std::string Ids(const R& got) {
    std::string out;
    for (const auto& item : got.GetItems()) {
      if (!out.empty()) out += ",";
      out += item->ID;
    }
    return got.GetMore() ? out + "+" : out;
  }
  size_t ServerReads() {
    return server_.RequestsOf("sessions.ListSessionCopyMessages").size() +
           server_.RequestsOf("sessions.ListSessionCopyTurns").size() +
           server_.RequestsOf("sessions.ListSessionCopyRequests").size();
  }

  AccountServer server_;
  server::Client client_;
  FakeOwn own_;
};

api::ListSessionCopyMessagesRequest Messages(std::optional<int64_t> after,
                                             std::optional<int32_t> limit,
                                             std::string session = kOwn) {
  api::ListSessionCopyMessagesRequest r;
  r.Session = std::move(session);
  r.After = after;
  r.Limit = limit;
  return r;
}

TEST_F(OwnCopyTest, APageOfThisHostsSessionComesFromItsStoreAtTheLimitsEdges) {
  struct Case {
    const char* name;
    int64_t kept;
    std::optional<int64_t> after;
    std::optional<int32_t> limit;
    int asked;
    size_t items;
    bool more;
    const char* first;
  };
  const Case cases[] = {
      // At the top limit the store is not asked for one more: a full page counts as more.
      {"500 of 500", 500, std::nullopt, 500, 500, 500, true, "i1"},
      {"499 at 500", 499, std::nullopt, 500, 500, 499, false, "i1"},
      // Below it one more is asked for, to tell whether more follow.
      {"499 of 500", 500, std::nullopt, 499, 500, 499, true, "i1"},
      {"499 of 499", 499, std::nullopt, 499, 500, 499, false, "i1"},
      {"defaults", 300, std::nullopt, std::nullopt, 201, 200, true, "i1"},
      {"after a position", 10, 7, 5, 6, 3, false, "i8"},
      {"nothing after", 10, 10, 5, 6, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own_.count = c.kept;
    own_.asked.clear();
    auto got = readHere(svc_->serving(), ops::sessions::ListSessionCopyMessages,
                        Messages(c.after, c.limit));
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(got->Items.has_value()) << "an empty page is an empty list";
    EXPECT_EQ(got->Items->size(), c.items);
    EXPECT_EQ(got->More, c.more);
    if (c.items > 0) EXPECT_EQ(got->GetItems()[0]->ID, c.first);
    EXPECT_EQ(own_.asked, std::vector<int>{c.asked});
  }
  EXPECT_EQ(ServerReads(), 0u);
}

TEST_F(OwnCopyTest, TurnsAndHeldRequestsPageFromTheStoreToo) {
  own_.count = 4;
  api::ListSessionCopyTurnsRequest turns;
  turns.Session = kOwn;
  turns.After = 1;
  turns.Limit = 2;
  auto t = readHere(svc_->serving(), ops::sessions::ListSessionCopyTurns, turns);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Ids(*t), "i2,i3+");

  api::ListSessionCopyRequestsRequest requests;
  requests.Session = kOwn;
  requests.After = 2;
  requests.Open = true;  // every held request after the position, open or not
  auto r = readHere(svc_->serving(), ops::sessions::ListSessionCopyRequests, requests);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Ids(*r), "i3,i4");
  EXPECT_EQ(own_.asked, (std::vector<int>{3, 201}));
  EXPECT_EQ(ServerReads(), 0u);
}

TEST_F(OwnCopyTest, ReadsThisHostDoesNotPageGoToTheServer) {
  own_.count = 10;
  struct Case {
    const char* name;
    api::ListSessionCopyMessagesRequest req;
  };
  auto latest = Messages(std::nullopt, 5);
  latest.Latest = true;
  auto before = Messages(std::nullopt, 5);
  before.Before = 4;
  const Case cases[] = {
      {"latest", latest},
      {"before a position", before},
      {"another device's session", Messages(std::nullopt, 5, "se_far")},
      {"limit 0", Messages(std::nullopt, 0)},
      {"limit 501", Messages(std::nullopt, 501)},
      {"negative after", Messages(-1, 5)},
  };
  size_t reads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readHere(svc_->serving(), ops::sessions::ListSessionCopyMessages, c.req);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Ids(*got), "from_server");
    EXPECT_EQ(server_.RequestsOf("sessions.ListSessionCopyMessages").size(), ++reads);
  }
  EXPECT_TRUE(own_.asked.empty());

  // Without the session service every session's copy is the server's.
  svc_ = Make([&](Options& o) { o.Server = &client_; });
  svc_->login().signedIn();
  api::ListSessionCopyTurnsRequest turns;
  turns.Session = kOwn;
  auto got = readHere(svc_->serving(), ops::sessions::ListSessionCopyTurns, turns);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Ids(*got), "from_server");
}

TEST_F(OwnCopyTest, AFailingStoreReadFailsTheReadWithoutTheServer) {
  own_.fail = true;
  std::exception_ptr err = base::Thrown([&] {
    readHere(svc_->serving(), ops::sessions::ListSessionCopyMessages, Messages(std::nullopt, 5));
  });
  EXPECT_THAT(base::TextOf(err), ::testing::HasSubstr("disk I/O error"));
  EXPECT_EQ(ServerReads(), 0u);
}

}  // namespace
}  // namespace quav::records::service
