// The device data upload and the session service's background work through the program itself:
// `quav serve` signed in to the scripted account server, echo sessions made with `agent create`
// and `session create`. Their records and messages reach the server and `auth status` shows when;
// a sign-in of a new epoch sends them all again; an ended turn is reported and `memory learn`
// takes the session; a usage limit raises the outage in the start-up checks the host reports,
// and `session continue` carries the session on, typed once per command id; `session handoff`
// answers with the agent's own text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/accounts.h"
#include "app/caller/server/testing/device_data_routes.h"
#include "app/caller/server/testing/memory_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/memory.h"
#include "server/api/model/session.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;
using ::testing::StartsWith;

constexpr base::Duration kWait = 30 * base::kSecond;

class UploadCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    // Memory takes each prompt up: its turn is queued to be reported once it ended and landed.
    memory_.SetPrompt(api::PromptOutcome::PENDING);
    ConfigureLink(EchoSessions());
    Start();
    SignInBob();
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  }
  static base::Context Limit() { return base::Context().WithTimeout(kWait); }
  // The texts of the messages the server holds of the session, by sequence.
  std::map<int64_t, std::string> HeldTexts(const std::string& session) {
    std::map<int64_t, std::string> out;
    const auto held = data_.Holds();
    auto it = held.find(session);
    if (it == held.end()) return out;
    for (const auto& [id, entry] : it->second.messages) out[entry.first] = entry.second;
    return out;
  }
  // The session's messages on this host: (author, kind, text) of each.
  std::vector<json> Messages(const std::string& session) {
    return Json({"session", "messages", session})["items"].get<std::vector<json>>();
  }

  server::testing::DeviceDataRoutes data_{*server_};
  server::testing::MemoryRoutes memory_{*server_};
};

TEST_F(UploadCommandsTest, RecordsAndMessagesLandAndAnEndedTurnIsLearntFrom) {
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");

  // The record, both messages and the ended turn reach the server.
  ASSERT_TRUE(data_.AwaitHeld(Limit(),
                              [&](const server::testing::DeviceDataRoutes::Held& h) {
                                auto it = h.find(id);
                                return it != h.end() && !it->second.record.empty() &&
                                       it->second.messages.size() == 2 &&
                                       it->second.turns.size() == 1;
                              }))
      << data_.Batches().size() << " batches";
  std::map<int64_t, std::string> texts = HeldTexts(id);
  std::vector<std::string> said;
  for (const auto& [seq, text] : texts) said.push_back(text);
  EXPECT_EQ(said, (std::vector<std::string>{"hello", "echo: hello"}));
  EXPECT_TRUE(Eventually([&] {
    return !Json({"auth", "status"})["status"].value("uploaded_at", "").empty();
  })) << Quav({"auth", "status", "--json"}).out;

  // Memory learns from the session: the turn that landed is reported within the request.
  const std::string turn = data_.Holds().at(id).turns.begin()->first;
  json learnt = Json({"memory", "learn", "--session", id});
  EXPECT_EQ(learnt.value("queued", 0), 1) << learnt.dump();
  bool reported = false;
  for (const api::ReportEndedTurnsRequest& r : memory_.Reports()) {
    for (const auto& t : r.GetTurns()) reported = reported || (t && t->TurnID == turn);
  }
  EXPECT_TRUE(reported) << memory_.Reports().size() << " reports";

  // Nothing changed: a later pass sends nothing of it again.
  const size_t batches = data_.Batches().size();
  Json({"session", "send", id, "--text", "again"});
  ASSERT_TRUE(data_.AwaitHeld(Limit(), [&](const server::testing::DeviceDataRoutes::Held& h) {
    auto it = h.find(id);
    return it != h.end() && it->second.messages.size() == 4;
  }));
  const std::vector<api::UploadDeviceDataRequest> later = data_.Batches();
  for (size_t i = batches; i < later.size(); ++i) {
    for (const auto& m : later[i].GetMessages()) {
      EXPECT_NE(m->Message->Text, "hello") << "a message acknowledged went again";
    }
  }
}

// The server acknowledges less than it was sent: what lies beyond goes again. Messages it
// refuses are left out, and what follows them lands.
TEST_F(UploadCommandsTest, ALowAcknowledgementAndRefusedMessages) {
  const std::string id = NewSession("demo");
  data_.AckMessagesAtMost(id, 1);
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  ASSERT_TRUE(data_.AwaitHeld(Limit(), [&](const server::testing::DeviceDataRoutes::Held& h) {
    auto it = h.find(id);
    return it != h.end() && it->second.messages.size() == 2;
  }));
  const size_t before = data_.Batches().size();
  data_.AckMessagesAtMost(id, 1000);
  data_.Refuse("poison");
  Json({"session", "send", id, "--text", "poison pill"});
  Json({"session", "send", id, "--text", "after"});
  auto holds = [&](const std::string& text) {
    return [&, text](const server::testing::DeviceDataRoutes::Held& h) {
      auto it = h.find(id);
      if (it == h.end()) return false;
      for (const auto& [mid, entry] : it->second.messages) {
        if (entry.second == text) return true;
      }
      return false;
    };
  };
  ASSERT_TRUE(data_.AwaitHeld(Limit(), holds("echo: after"))) << "what follows the refused lands";
  bool resent = false;
  const std::vector<api::UploadDeviceDataRequest> later = data_.Batches();
  for (size_t i = before; i < later.size(); ++i) {
    for (const auto& m : later[i].GetMessages()) {
      if (m->Message->Text == "echo: hello") resent = true;
    }
  }
  EXPECT_TRUE(resent) << "the message beyond the acknowledgement went again";
  for (const auto& [seq, text] : HeldTexts(id))
    EXPECT_THAT(text, ::testing::Not(HasSubstr("poison")));
}

// A sign-in again starts a new upload epoch: every record goes again from the start.
TEST_F(UploadCommandsTest, ANewEpochSendsEverythingAgain) {
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  ASSERT_TRUE(data_.AwaitHeld(Limit(), [&](const server::testing::DeviceDataRoutes::Held& h) {
    auto it = h.find(id);
    return it != h.end() && it->second.messages.size() == 2;
  }));
  const size_t before = data_.Batches().size();
  ASSERT_NO_FATAL_FAILURE(SignInBob());
  ASSERT_TRUE(Eventually(
      [&] {
        bool record = false, first = false;
        const auto batches = data_.Batches();
        for (size_t i = before; i < batches.size(); ++i) {
          for (const auto& s : batches[i].GetSessions()) record = record || (s && s->ID == id);
          for (const auto& m : batches[i].GetMessages())
            first = first || m->Message->Text == "hello";
        }
        return record && first;
      },
      std::chrono::seconds(60)))
      << data_.Batches().size() - before << " batches since the sign-in; "
      << Quav({"auth", "status", "--json"}).out;
}

// A usage limit stops the session: the outage shows in the checks the host reports; continuing
// types one host turn per command id, and the outage is gone once the harness answered.
TEST_F(UploadCommandsTest, AnOutageIsReportedAndTheSessionContinuedOnce) {
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "fail limited  quota gone"});
  auto outage = [](const api::ReportDeviceChecksRequest& r) -> const api::DeviceCheck* {
    for (const auto& c : r.GetChecks()) {
      if (c && c->Name == "outage.echo") return c.get();
    }
    return nullptr;
  };
  ASSERT_TRUE(data_.AwaitChecks(
      Limit(), [&](const api::ReportDeviceChecksRequest& r) { return outage(r) != nullptr; }))
      << data_.Checks().size() << " reports";
  {
    const api::ReportDeviceChecksRequest last = data_.Checks().back();
    const api::DeviceCheck* c = outage(last);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->Ok);
    EXPECT_EQ(c->GetCause(), "limited");
    EXPECT_EQ(c->SessionsTotal.value_or(0), 1);
    ASSERT_EQ(c->GetSessions().size(), 1u);
    EXPECT_EQ(c->GetSessions()[0]->ID, id);
  }

  json first = Json({"session", "continue", id, "--command-id", "go-1"});
  EXPECT_EQ(first["receipt"].value("outcome", 0), 1) << first.dump();
  json again = Json({"session", "continue", id, "--command-id", "go-1"});
  EXPECT_EQ(again["receipt"].value("command_id", ""), "go-1") << again.dump();
  // The agent answers the continue turn; the outage leaves the reported checks.
  ASSERT_TRUE(data_.AwaitChecks(
      Limit(), [&](const api::ReportDeviceChecksRequest& r) { return outage(r) == nullptr; }))
      << data_.Checks().size() << " reports";
  int continued = 0;
  for (const json& m : Messages(id)) {
    if (m.value("host_kind", "") == "continued") ++continued;
  }
  EXPECT_EQ(continued, 1) << "typed once for its command id: "
                          << Quav({"session", "messages", id, "--json"}).out;
  // No longer stopped: another command id is refused.
  Said late = Quav({"session", "continue", id, "--command-id", "go-2"});
  EXPECT_NE(late.code, 0);
  EXPECT_THAT(late.out, HasSubstr("was not stopped by its harness's outage")) << late.out;
}

TEST_F(UploadCommandsTest, AHandoffIsTheAgentsAnswer) {
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  json asked = Json({"session", "handoff", id, "--subject", "Launch", "--command-id", "h-1"});
  const std::string handoff = asked.value("handoff", "");
  // Echo answers a host turn by quoting it.
  EXPECT_THAT(handoff, StartsWith("noted from the host (handoff): You are being handed over"))
      << asked.dump();
  EXPECT_THAT(handoff, HasSubstr("Subject Launch"));
  // The same command id reads the answer again; nothing is typed anew.
  json again = Json({"session", "handoff", id, "--subject", "Launch", "--command-id", "h-1"});
  EXPECT_EQ(again.value("handoff", ""), handoff);
  int asks = 0;
  for (const json& m : Messages(id)) {
    if (m.value("host_kind", "") == "handoff") ++asks;
  }
  EXPECT_EQ(asks, 1);
}

}  // namespace
}  // namespace quav::cmd
