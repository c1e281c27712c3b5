// The secretary module: its settings in their order, and its routes over a real store and the
// HTTP server, reading their queries and bodies as the routes must.
#include "app/module/secretary/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/store/testutil.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/settings.h"
#include "app/port/secretary.h"
#include "server/api/fail/fail.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::secretary {
namespace {

using httpapi::testing::Client;
using httpapi::testing::Response;

// Pins the number, names and order of the settings, then checks one default and one range.
TEST(SecretarySettingsTest, TwentySevenFieldsWithTheHostsOwnInPlace) {
  std::vector<std::string> keys;
  for (const settings::Field& f : Settings()->Fields) keys.push_back(f.Key);
  // Read it row by row, left to right; the comparison depends on the order, so a new setting has
  // to be added here at its own place.
  const std::vector<std::string> want = {"enabled",       "model",
                                         "effort",        "start_with_host",
                                         "harness",       "profile",
                                         "allow",         "mode",
                                         "instructions",  "rotate_idle",
                                         "recap_after",   "follow_reply",
                                         "brief_wait",    "batch_items",
                                         "batch_chars",   "compact",
                                         "compact_idle",  "compact_over",
                                         "stall_after",   "watch",
                                         "candidates",    "candidate_budget",
                                         "hand_direct",   "hand_mention",
                                         "hand_finished", "hand_card",
                                         "hand_rules"};
  EXPECT_EQ(keys, want);
  for (const settings::Field& f : Settings()->Fields) {
    if (f.Key == "instructions") {
      // The default text must be the very one the service builds, so that the two cannot drift
      // apart.
      EXPECT_EQ(std::get<std::string>(f.Default), service::DefaultInstructions());
    }
    if (f.Key != "follow_reply") continue;
    const settings::Resolved none;
    // One value above the range and one below it are refused, while 0 below is a valid choice and
    // not taken as missing.
    for (const char* bad : {"20001", "-1"}) {
      EXPECT_THROW(settings::Validate(f, settings::Parse(f, bad), none), std::exception) << bad;
    }
    EXPECT_NO_THROW(settings::Validate(f, settings::Parse(f, "0"), none));
  }
}

// Runs the module behind an HTTP server on a Unix socket, so the tests see status codes and bodies
// as a client would.
class SecretaryRoutesTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    service::Options o;
    // The service reads its time from the fixture's clock, which must therefore outlive it.
    o.Now = &clock_;
    o.Enabled = true;
    o.Harness = "echo";
    // Nothing is passed for Handed, so the module holds no settings, harness or memory objects
    // here.
    m_ = New(store_.get(), o);
    http_ = std::make_unique<httpapi::Server>(m_->Handler);
    socket_ = root_ + "/api.sock";
    http_->ListenUnix(socket_);
  }
  // The server goes first, so that no request can reach a service that is already closed.
  void TearDown() override {
    http_->Close();
    m_->Close();
  }
  Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Client::Unix(socket_).Do(method, target, body);
  }

  // Declared before the module, so it is destroyed after it; the service points at this store.
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<Module> m_;
  std::unique_ptr<httpapi::Server> http_;
  std::string socket_;
};

// Checks that the hooks cover exactly the declared settings, then that calling one is noticed by a
// client of the wait route.
TEST_F(SecretaryRoutesTest, EachSettingIsAppliedAtOnceByMovingTheMark) {
  std::map<std::string, std::function<void(const std::string&)>> applies = SettingsApplies(m_);
  std::vector<std::string> names;
  for (const auto& [name, apply] : applies) names.push_back(name);
  std::vector<std::string> want;
  for (const settings::Field& f : Settings()->Fields) want.push_back("secretary." + f.Key);
  // The map yields its names sorted, while the settings come in their own order, so the expected
  // names are sorted to match.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  // With wait_ms=0 the route answers at once. A missing mark reads as -1 both times, which would
  // fail the comparison below.
  const auto mark = [&] {
    const Response r = Do("GET", "/secretary/v1/wait?wait_ms=0");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).value("mark", int64_t{-1});
  };
  const int64_t before = mark();
  // Called by hand as the host would after an edit; the value "m2" itself is not stored by the
  // hook.
  applies.at("secretary.model")("m2");
  EXPECT_GT(mark(), before);
}

// Goes through the port interface rather than the service, as the session module does.
TEST_F(SecretaryRoutesTest, TheSessionsReadTheModulesService) {
  port::SessionSecretary* face = m_->Sessions.get();
  EXPECT_TRUE(face->AssistFor(service::kPurpose).has_value());
  EXPECT_FALSE(face->AssistFor("worker").has_value());
  // A call name that is not the secretary's gives no answer, which differs from a known call that
  // fails: the next one is recognised and throws for its empty arguments.
  EXPECT_FALSE(face->AnswerCall("session.commands", "{}").has_value());
  EXPECT_THROW(face->AnswerCall(service::kDraftDiscardCall, "{}"), fail::Error);
}

// Covers both places that refuse a query: the parsing in the handler and the range checks behind
// it.
TEST_F(SecretaryRoutesTest, WaitReadsItsQuery) {
  const struct {
    const char* target;
    int status;
    const char* reason;  // nullptr: answered
  } cases[] = {
      {"/secretary/v1/wait?after=x", 400, "secretary.after_must_integer"},
      {"/secretary/v1/wait?after=", 400, "secretary.after_must_integer"},
      {"/secretary/v1/wait?wait_ms=abc", 400, "host.must_integer"},
      {"/secretary/v1/wait?wait_ms=30001", 400, "secretary.wait_ms_must_0_30000"},
      {"/secretary/v1/wait?after=-1", 400, "secretary.after_must_not_negative"},
      {"/secretary/v1/wait?wait_ms=0", 200, nullptr},
      {"/secretary/v1/wait?after=7&wait_ms=0", 200, nullptr},
  };
  for (const auto& c : cases) {
    const Response r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    // The reason is checked as well as the status, since every refusal here is a 400.
    if (c.reason != nullptr) {
      EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.target << ": " << r.body;
    } else {
      EXPECT_NE(r.body.find("\"mark\""), std::string::npos) << c.target << ": " << r.body;
    }
  }
}

// Walks the body limit, broken JSON, the route that ignores its body, and the status of a fresh
// secretary.
TEST_F(SecretaryRoutesTest, BodiesAndTheStatus) {
  // One byte over the limit of 1 << 20. Blanks are not valid JSON either, so the reason checked
  // below shows that the size was what got it refused.
  const std::string big(1048577, ' ');
  Response r = Do("POST", "/secretary/v1/secretary/open", big);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("host.request_body_over_bytes"), std::string::npos) << r.body;
  r = Do("POST", "/secretary/v1/reply", "{not json");
  EXPECT_NE(r.body.find("host.request_body_not_valid_json"), std::string::npos) << r.body;
  // No account service: the inbox host cannot be set, whatever the body says.
  r = Do("POST", "/secretary/v1/inbox-host", "{not json");
  EXPECT_NE(r.body.find("secretary.host_has_no_account_service"), std::string::npos) << r.body;
  r = Do("GET", "/secretary/v1/secretary");
  EXPECT_EQ(r.status, 200) << r.body;
  // The trailing comma keeps a state such as 10 from passing as 1.
  EXPECT_NE(r.body.find("\"state\":1,"), std::string::npos) << r.body;
  // With no inbox host set, the field is left out altogether rather than sent empty.
  EXPECT_EQ(r.body.find("\"inbox_host\""), std::string::npos) << r.body;
}

}  // namespace
}  // namespace quav::secretary
