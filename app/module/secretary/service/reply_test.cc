// Reply over the records service's chat write and reply place, against the scripted account
// server's chats, signed in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/chat_routes.h"
#include "app/module/records/service/accountfaces.h"
#include "app/module/records/service/sync_testing.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/records.h"
#include "server/api/fail/fail.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"

namespace quav::secretary::service {
namespace {

// The records' chat write, with no place a reply could go (the copy cannot be read).
class SendsUnchecked : public port::testing::FakeSecretaryRecords {
 public:
  explicit SendsUnchecked(records::service::Service& s) : faces_(s) {}
  // The message still goes through the real faces to the scripted server, so only the check of the
  // reply's place drops out.
  api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req) override {
    return faces_.SendChatMessage(req);
  }

 private:
  records::service::AccountFaces faces_;
};

// An empty id leaves WriteMeta null, which is how the case without write_meta is made. Chat is set
// even when it is empty, so a request with no chat at all has to reset it afterwards.
api::ReplyRequest Request(std::string id, std::string chat, std::string body) {
  api::ReplyRequest r;
  if (!id.empty()) {
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = std::move(id);
  }
  r.Kind = "chat";
  r.Chat = std::move(chat);
  r.Body = std::move(body);
  return r;
}

class ReplyTest : public records::service::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    chats_ = std::make_unique<server::testing::ChatRoutes>(server_);
    // The scripted server must hold the chats as well as the local copy: the copy is what a
    // reply's place is checked against, and the server is what takes the message.
    for (const char* chat : {"two", "grp", "me"}) chats_->Add(chat, "acc_2");
    // A chat of two, a group with a topic, and the person's chat with themself.
    records::service::testing::Frame f;
    int64_t seq = 0;
    // The sequence numbers run 1 to 4 through the pre-increment, and Upto(4) below ends the frame
    // at the last of them.
    f.Put(++seq, "chat", "two",
          R"({"id":"two","with":"acc_2","last_at":"2026-01-01T00:00:00.000Z"})");
    f.Put(++seq, "chat", "grp",
          R"({"id":"grp","group":true,"title":"Crew","last_at":"2026-01-01T00:00:00.000Z"})");
    f.Put(++seq, "topic", "grp/7", R"({"chat":"grp","seq":7,"last_seq":7,"title":"Ops"})");
    // The other side is acc_1, the account itself, which makes this the chat that a reply is
    // refused for.
    f.Put(++seq, "chat", "me",
          R"({"id":"me","with":"acc_1","last_at":"2026-01-01T00:00:00.000Z"})");
    f.Upto(seq);
    svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);
  }

  // Each call builds a fresh Service on the same store and clock, so tests can differ in the
  // records alone; the caller keeps ownership of the records and must let them outlive the
  // service.
  std::unique_ptr<Service> Secretary(port::SecretaryRecords* records) {
    return std::make_unique<Service>(
        Options{.Records = records, .Store = st_.get(), .Now = &clock_});
  }

  std::unique_ptr<server::testing::ChatRoutes> chats_;
};

TEST_F(ReplyTest, ARepeatedReplySendsOneMessageAndAnswersTheSame) {
  // The records' own faces, as the host hands them to the secretary.
  records::service::AccountFaces records(*svc_);
  auto sec = Secretary(&records);

  // The spaces and the line break around the body are there to be trimmed: "  on it \n" is sent
  // and answered as "on it".
  api::ReplyRequest req = Request("c1", "two", "  on it \n");
  req.ReplyWanted = true;
  api::ReplyResult first = sec->Reply(req);
  EXPECT_EQ(first.Sent, "on it");
  ASSERT_TRUE(first.Receipt);
  EXPECT_EQ(first.Receipt->CommandID, "c1");
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_FALSE(first.Receipt->Version.has_value());

  api::ReplyResult again = sec->Reply(req);
  EXPECT_EQ(again.Sent, "on it");
  // The repeat also says APPLIED, unlike the writes answered from the secretary's own receipts,
  // which say REPLAYED.
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::APPLIED);

  std::vector<api::SendChatMessageRequest> sent = chats_->Sent();
  ASSERT_EQ(sent.size(), 1u) << "the server sent the repeat once";
  // The message's command id is derived from the reply's, c1 giving c1.reply, so a repeated reply
  // carries the same id to the server.
  EXPECT_EQ(sent[0].WriteMeta->CommandID, "c1.reply");
  EXPECT_EQ(sent[0].Chat, "two");
  EXPECT_EQ(sent[0].Body, "on it");
  EXPECT_EQ(sent[0].AsSecretary, true);
  EXPECT_EQ(sent[0].ReplyWanted, true);
  EXPECT_FALSE(sent[0].Topic.has_value());

  // Into a group: a topic given, or a title to start one.
  api::ReplyRequest topic = Request("c2", "grp", "done");
  topic.Topic = 7;
  sec->Reply(topic);
  api::ReplyRequest titled = Request("c3", "grp", "new thread");
  titled.Title = "Release";
  sec->Reply(titled);
  sent = chats_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].Topic, 7);
  EXPECT_EQ(sent[2].Title, "Release");
}

TEST_F(ReplyTest, RefusalsNameTheirFieldAndSendNothing) {
  records::service::AccountFaces records(*svc_);
  auto sec = Secretary(&records);
  struct Case {
    const char* what;
    api::ReplyRequest req;
    std::string key, field;
  };
  // Command id c1 is shared by the refused cases; a refusal uses nothing up, which the accepted
  // reply with c1 at the end relies on.
  api::ReplyRequest comment = Request("c1", "two", "hi");
  comment.Kind = "comment";
  api::ReplyRequest no_chat = Request("c1", "", "hi");
  // Absent, as opposed to the empty string, which has its own case; both must give the same
  // refusal.
  no_chat.Chat.reset();
  api::ReplyRequest blank_title = Request("c1", "grp", "hi");
  blank_title.Title = "  ";
  const Case cases[] = {
      {"no write_meta", Request("", "two", "hi"), "common.write_meta_command_id_required",
       "write_meta.command_id"},
      {"a body of spaces", Request("c1", "two", " \t\n "), "secretary.body_must_1_characters",
       "body"},
      {"a body too long", Request("c1", "two", std::string(20001, 'x')),
       "secretary.body_must_1_characters", "body"},
      {"a comment", comment, "secretary.kind_must_chat_there_no", "kind"},
      {"no chat", no_chat, "secretary.chat_message_needs_chat", "chat"},
      {"an empty chat", Request("c1", "", "hi"), "secretary.chat_message_needs_chat", "chat"},
      {"a group without topic or title", Request("c1", "grp", "hi"),
       "secretary.reply_group_needs_topic_or_title", "topic"},
      {"a group with a blank title", blank_title, "secretary.reply_group_needs_topic_or_title",
       "topic"},
      {"the person's own chat", Request("c1", "me", "hi"), "secretary.reply_draft_no_chat", "chat"},
  };
  // Only fail::Error is caught, so an exception of another type leaves the loop and fails the
  // test.
  for (const auto& c : cases) {
    try {
      sec->Reply(c.req);
      ADD_FAILURE() << c.what << ": sent";
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key) << c.what;
      EXPECT_EQ(e.Field(), c.field) << c.what;
    }
  }
  // 20000 characters is the longest body taken, one less than the refused case. The single message
  // counted after it shows that none of the refused replies was sent.
  EXPECT_EQ(sec->Reply(Request("c1", "two", std::string(20000, 'x'))).Sent.size(), 20000u);
  EXPECT_EQ(chats_->Sent().size(), 1u);
}

TEST_F(ReplyTest, WithoutAccountServiceItRefusesAndWithoutPlacesItSendsUnchecked) {
  auto none = Secretary(nullptr);
  try {
    none->Reply(Request("c1", "two", "hi"));
    ADD_FAILURE() << "sent without an account service";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "secretary.host_has_no_account_service");
    // An empty field, because no part of the request is at fault.
    EXPECT_EQ(e.Field(), "");
  }

  SendsUnchecked unchecked(*svc_);
  auto sec = Secretary(&unchecked);
  // A group reply without topic or title is refused when the place can be read; here it goes out,
  // because there is nothing to check it against.
  for (const char* id : {"c2", "c3"}) EXPECT_EQ(sec->Reply(Request(id, "grp", "hi")).Sent, "hi");
  EXPECT_EQ(chats_->Sent().size(), 2u);

  // The server's refusal comes back as it is: a chat it does not hold.
  EXPECT_THROW(sec->Reply(Request("c4", "elsewhere", "hi")), std::exception);
}

}  // namespace
}  // namespace quav::secretary::service
