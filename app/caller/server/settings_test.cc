// The account settings kept by four services, this device's upload, status and records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/time.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"

namespace quav::server {
namespace {

using testing::AccountServer;
using testing::Reply;

constexpr char kToken[] = "tok_1";
// In the order the client asks them; Lists pairs its replies with this array by index, and the
// expected targets rely on it.
const char* const kServices[] = {"chat", "devices", "memory", "voice"};

// Builds a listing's answer: "a" and "b" give {"items":[{"name":"a"},{"name":"b"}]}. Names go in
// unescaped, so they must not hold a quote or a backslash.
std::string List(std::vector<std::string> names) {
  std::string out = R"({"items":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"name":")") + names[i] + R"("})";
  }
  return out + "]}";
}

// Builds a write's answer with its receipt. The doubled braces are fmt's escape for a single one.
// The default time is a valid one, so a case that leaves it out tests something else.
std::string Written(std::string_view name, std::string_view command, int outcome,
                    std::string_view recorded_at = "2026-01-02T03:04:05.123Z") {
  return fmt::format(
      R"({{"setting":{{"name":"{}"}},"receipt":{{"command_id":"{}","outcome":{},"recorded_at":"{}"}}}})",
      name, command, outcome, recorded_at);
}

// GoogleTest makes a new fixture for each test, so scripted answers and the request log do not
// carry over. The server is declared before the client and is therefore destroyed after it.
class SettingsTest : public ::testing::Test {
 protected:
  AccountServer server_;
  Client client_;
  const base::Context ctx_ = base::Context().WithTimeout(60 * base::kSecond);

  // Needs one reply for each of the four services, in their order; the index is not checked.
  void Lists(const std::vector<Reply>& replies) {
    for (size_t i = 0; i < 4; ++i) server_.Answer(kServices[i], "ListAccountSettings", replies[i]);
  }
  // The default command is the "c1" that most scripted receipts name; a test of a mismatch changes
  // the receipt, not the request.
  std::shared_ptr<api::AccountSettingResult> Set(std::string name, std::string command = "c1") {
    api::SetAccountSettingRequest req;
    req.Name = std::move(name);
    req.Value = "on";
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = std::move(command);
    return client_.SetAccountSetting(ctx_, server_.Url(), kToken, req);
  }
  // The log covers the whole test so far, which is why tests with several calls look at the last
  // entry.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// The name is in the last list, so all four are read before the PUT. The third service answers {}
// without items, which must pass as an empty list and not stop the search.
TEST_F(SettingsTest, AWriteGoesToTheServiceWhoseListHoldsTheName) {
  Lists({Reply::Json(List({"chat.a"})), Reply::Json(List({})), Reply::Json(R"({})"),
         Reply::Json(List({"voice/x", "voice.y"}))});
  // The name is one segment: a "/" in it is escaped, which the table's routes do not take.
  server_.OnOther([](const testing::Request&) { return Reply::Json(Written("voice/x", "c1", 1)); });
  auto got = Set("voice/x");
  EXPECT_EQ(got->Setting->Name, "voice/x");
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{"GET /chat/v1/me/settings", "GET /devices/v1/me/settings",
                                      "GET /memory/v1/me/settings", "GET /voice/v1/me/settings",
                                      "PUT /voice/v1/me/settings/voice%2Fx"}));
  // Compares the exact text, so the order of the members is fixed too.
  EXPECT_EQ(server_.Requests().back().body,
            R"({"name":"voice/x","value":"on","write_meta":{"command_id":"c1"}})");

  // The whole listing, in the services' order.
  auto all = client_.ListAccountSettings(ctx_, server_.Url(), kToken);
  std::vector<std::string> names;
  for (const auto& s : all) names.push_back(s->Name);
  // The empty list and the answer without items add nothing, and no gap is left for them.
  EXPECT_EQ(names, (std::vector<std::string>{"chat.a", "voice/x", "voice.y"}));
}

// Separates the failures the search goes past from those that end it. A bare 404 becomes
// NotServed, while a bare 500 becomes Unreachable with its status.
TEST_F(SettingsTest, ServicesThatServeNoListArePassedOver) {
  Lists(
      {Reply::Bare(404), Reply::Bare(404), Reply::Json(List({"memory.k"})), Reply::Json(List({}))});
  server_.Answer("memory", "SetAccountSetting", Reply::Json(Written("memory.k", "c1", 1)));
  // The two 404s come first and the voice list is not needed: the search stops at memory, and Set
  // would throw if the write were refused.
  Set("memory.k");
  EXPECT_EQ(Targets().back(), "PUT /memory/v1/me/settings/memory.k");

  // But any other failure ends the write at once.
  server_.Answer("chat", "ListAccountSettings", Reply::Bare(500, "boom"));
  std::exception_ptr err = base::Thrown([&] { Set("memory.k"); });
  const auto* down = base::As<port::Unreachable>(err);
  ASSERT_NE(down, nullptr) << base::TextOf(err);
  EXPECT_EQ(down->Status(), 500);
  // The last request is the chat listing, so neither the next service nor the write was tried
  // after the 500.
  EXPECT_EQ(Targets().back(), "GET /chat/v1/me/settings");
  // So does it for the listing, NotServed included.
  server_.Answer("chat", "ListAccountSettings", Reply::Bare(404));
  // The same 404 that a write goes past ends the full listing, which has no partial result to
  // give.
  EXPECT_NE(base::As<port::NotServed>(
                base::Thrown([&] { client_.ListAccountSettings(ctx_, server_.Url(), kToken); })),
            nullptr);

  // Every list not served: that; lists that lack the name: NOT_FOUND on the name.
  Lists({Reply::Bare(404), Reply::Bare(404), Reply::Bare(404), Reply::Bare(404)});
  EXPECT_NE(base::As<port::NotServed>(base::Thrown([&] { Set("x"); })), nullptr);
  // One served list is enough to turn the outcome from NotServed into NOT_FOUND, even with three
  // services at 404.
  Lists({Reply::Bare(404), Reply::Json(List({"y"})), Reply::Bare(404), Reply::Bare(404)});
  err = base::Thrown([&] { Set("x"); });
  const auto* said = base::As<port::ServerError>(err);
  ASSERT_NE(said, nullptr) << base::TextOf(err);
  EXPECT_EQ(said->Code(), "NOT_FOUND");
  EXPECT_EQ(said->Field(), "name");
  EXPECT_EQ(said->Message(), "no account setting x");
}

// Each case changes one part of a good answer to a write of "a" under "c1", so a failure points at
// a single condition of the check.
TEST_F(SettingsTest, AWriteIsTakenOnlyWithItsReceipt) {
  Lists({Reply::Json(List({"a"})), Reply::Json(List({})), Reply::Json(List({})),
         Reply::Json(List({}))});
  const std::string no_receipt =
      "account setting write returned no valid command receipt; retry with the same command id "
      "after upgrading the server";
  const std::string no_time =
      "account setting write returned no valid recorded time; retry with the same command id "
      "after upgrading the server";
  // The answer is the whole body of the PUT's reply; the name only labels the case in a failure's
  // trace.
  struct Case {
    const char* name;
    std::string answer;
    std::string failure;  // empty: taken
  } cases[] = {
      {"applied", Written("a", "c1", 1), ""},
      {"replayed", Written("a", "c1", 2), ""},
      {"a time with nanoseconds and an offset",
       Written("a", "c1", 1, "2026-01-02T03:04:05.123456789+02:00"), ""},
      {"outcome 0", Written("a", "c1", 0), no_receipt},
      {"another command", Written("a", "c2", 1), no_receipt},
      {"another setting", Written("b", "c1", 1), no_receipt},
      {"no receipt", R"({"setting":{"name":"a"}})", no_receipt},
      {"no setting",
       R"({"receipt":{"command_id":"c1","outcome":1,"recorded_at":"2026-01-02T03:04:05Z"}})",
       no_receipt},
      {"no time", Written("a", "c1", 1, "yesterday"), no_time},
  };
  // The lists scripted above stay in force, so each pass reads the chat list again and replaces
  // only the write's answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer("chat", "SetAccountSetting", Reply::Json(c.answer));
    std::exception_ptr err = base::Thrown([&] { Set("a"); });
    // A taken write throws nothing, and there is no error left to look into.
    if (c.failure.empty()) {
      EXPECT_EQ(err, nullptr) << base::TextOf(err);
      continue;
    }
    const auto* said = base::As<port::ServerError>(err);
    ASSERT_NE(said, nullptr) << base::TextOf(err);
    EXPECT_EQ(said->Code(), "UNAVAILABLE");
    // The field is empty because the fault lies in the answer, not in a field of the request.
    EXPECT_EQ(said->Field(), "");
    EXPECT_EQ(said->Message(), c.failure);
  }
}

// The name is in the second list, so the DELETE must go to devices.
TEST_F(SettingsTest, AResetSendsItsCommandInTheQuery) {
  Lists({Reply::Json(List({})), Reply::Json(List({"d.k"})), Reply::Json(List({})),
         Reply::Json(List({}))});
  server_.Answer("devices", "ResetAccountSetting", Reply::Json(Written("d.k", "c 9", 1)));
  api::ResetAccountSettingRequest req;
  req.Name = "d.k";
  req.CommandID = "c 9";
  req.Revision = "r2";
  client_.ResetAccountSetting(ctx_, server_.Url(), kToken, req);
  // The space in "c 9" is sent as "+", the query's form. The exact string also fixes the order,
  // command_id before revision.
  EXPECT_EQ(Targets().back(), "DELETE /devices/v1/me/settings/d.k?command_id=c+9&revision=r2");
  EXPECT_EQ(server_.Requests().back().body, "");
  // Without a revision the parameter must be gone, not sent empty.
  req.Revision.reset();
  client_.ResetAccountSetting(ctx_, server_.Url(), kToken, req);
  EXPECT_EQ(Targets().back(), "DELETE /devices/v1/me/settings/d.k?command_id=c+9");
}

// The answer also holds a null acknowledgement and a member the result does not carry; neither may
// make the upload fail.
TEST_F(SettingsTest, AnUploadSendsItsListsAndReadsTheAcknowledgements) {
  server_.Answer(
      "sessions", "UploadDeviceData",
      Reply::Json(
          R"({"stored":3,"removed":1,"acks":[{"session":"s1","messages":4,"turns":2,"requests":1},null],"refused":[{}]})"));
  port::Uploaded got = client_.UploadDeviceData(ctx_, server_.Url(), kToken, "dev_1", {});
  EXPECT_EQ(got.Stored, 3);
  EXPECT_EQ(got.Removed, 1);
  // Two entries were answered and one of them is null, so one is left.
  ASSERT_EQ(got.Acks.size(), 1u);
  EXPECT_EQ(got.Acks[0].Session, "s1");
  EXPECT_EQ(got.Acks[0].Messages, 4);
  EXPECT_EQ(got.Acks[0].Turns, 2);
  EXPECT_EQ(got.Acks[0].Requests, 1);
  auto sent = server_.RequestsOf("sessions.UploadDeviceData");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/sessions/v1/devices/dev_1/data");
  // An empty batch still sends its first three lists, while the other three keys are absent.
  EXPECT_EQ(sent[0].body, R"({"sessions":[],"messages":[],"removed":[]})");

  // One record in each of the six lists, so that all keys appear and their order can be compared.
  port::DeviceBatch batch;
  batch.Sessions = {R"({"id":"s1"})"};
  batch.Messages = {{"s1", R"({"seq":1})"}};
  batch.Removed = {{"turn", "t1"}};
  batch.Turns = {{"s1", R"({"id":"t2"})"}};
  batch.Requests = {{"s1", R"({"id":"r1"})"}};
  batch.Events = {R"({"kind":"x"})"};
  client_.UploadDeviceData(ctx_, server_.Url(), kToken, "dev_1", batch);
  // Index 1 is the second upload, after the empty one above. The records must appear as objects,
  // not as quoted strings.
  EXPECT_EQ(
      server_.RequestsOf("sessions.UploadDeviceData")[1].body,
      R"({"sessions":[{"id":"s1"}],"messages":[{"session":"s1","message":{"seq":1}}],)"
      R"("removed":[{"kind":"turn","id":"t1"}],"turns":[{"session":"s1","turn":{"id":"t2"}}],)"
      R"("requests":[{"session":"s1","request":{"id":"r1"}}],"events":[{"kind":"x"}]})");
}

TEST_F(SettingsTest, AStatusReportAnswersHowLongItIsKept) {
  // An answer without keep_ms must give zero and not an error.
  server_.Answer("sessions", "ReportStatus", Reply::Json("{}"));
  auto status = std::make_shared<api::SessionStatusNow>();
  status->Session = "s1";
  EXPECT_EQ(client_.ReportStatus(ctx_, server_.Url(), kToken, "dev_1", {status}),
            base::Duration{0});
  auto sent = server_.RequestsOf("sessions.ReportStatus");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/sessions/v1/devices/dev_1/status");
  // Looks only for the two members that matter here, so other fields of a status may be encoded
  // without breaking the test.
  EXPECT_NE(sent[0].body.find(R"("id":"dev_1")"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("session":"s1")"), std::string::npos) << sent[0].body;
  server_.Answer("sessions", "ReportStatus", Reply::Json(R"({"keep_ms":1500})"));
  // An empty list of statuses is a valid report too, and its answer is read the same way.
  EXPECT_EQ(client_.ReportStatus(ctx_, server_.Url(), kToken, "dev_1", {}),
            1500 * base::kMillisecond);
}

// The spaces around the first item and the number 1.50 are there on purpose: the spaces must be
// trimmed, while the number must not be rewritten as 1.5.
TEST_F(SettingsTest, DeviceRecordsComeBackAsTheyWereSent) {
  server_.Answer(
      "sessions", "ListDeviceSessions",
      Reply::Json(
          R"({"items":[ {"id":"s1","n":1.50} ,[2]],"uploaded_at":"2026-01-02T03:04:05Z"})"));
  port::DeviceRecordList got =
      client_.DeviceRecords(ctx_, server_.Url(), kToken, "dev_1", "session", "");
  EXPECT_EQ(got.Records, (std::vector<std::string>{R"({"id":"s1","n":1.50})", "[2]"}));
  ASSERT_TRUE(got.LastUploadAt);
  EXPECT_EQ(base::FormatRFC3339(*got.LastUploadAt), "2026-01-02T03:04:05Z");
  // Only the request matters here; its project filter is checked with the other targets below.
  client_.DeviceRecords(ctx_, server_.Url(), kToken, "dev_1", "session", "my project");

  // The messages operation has no scripted answer in this test, so the handler for other requests
  // serves it.
  server_.OnOther(
      [](const testing::Request&) { return Reply::Json(R"({"uploaded_at":"not a time"})"); });
  got = client_.DeviceRecords(ctx_, server_.Url(), kToken, "dev_1", "message", "s 1");
  EXPECT_TRUE(got.Records.empty());
  ASSERT_TRUE(got.LastUploadAt);
  // Set, but to the zero time, as against the unset value below for an answer that names no time.
  EXPECT_EQ(*got.LastUploadAt, base::Time{});
  server_.OnOther([](const testing::Request&) { return Reply::Json(R"({"items":[]})"); });
  EXPECT_FALSE(
      client_.DeviceRecords(ctx_, server_.Url(), kToken, "dev_1", "message", "s1").LastUploadAt);

  // A space is "+" in the query but "%20" in a path segment, so the two encodings must not be
  // swapped.
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{"GET /sessions/v1/devices/dev_1/sessions",
                                      "GET /sessions/v1/devices/dev_1/sessions?project=my+project",
                                      "GET /sessions/v1/devices/dev_1/sessions/s%201/messages",
                                      "GET /sessions/v1/devices/dev_1/sessions/s1/messages"}));

  EXPECT_EQ(base::FailureText(
                [&] { client_.DeviceRecords(ctx_, server_.Url(), kToken, "dev_1", "turn", ""); }),
            R"(server: no device records of kind "turn")");
  // Still the four requests listed above: the unknown kind was refused before anything was sent.
  EXPECT_EQ(server_.Requests().size(), 4u);
}

}  // namespace
}  // namespace quav::server
