// The chat family over the copy: the four chat reads' copy readers (paging, ordering, refusals,
// what sends a read to the server), the mark of a chat with oneself in copy and server answers,
// the secretary's readers over a small copy, and the chat writes bringing their answers into it.
#include "app/module/records/service/chats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/module/records/service/readpath.h"
#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/sync_testing.h"
#include "base/http.h"
#include "server/api/fail/fail.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"

namespace quav::records::service {

namespace {

using server::testing::Reply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The account id the tests take as the signed-in person. A chat whose with is this id counts as
// one with oneself, and a message whose to names it can ask the person for a reply.
constexpr char kMe[] = "acc_1";

// The extra text is spliced in raw before the closing brace, so it must begin with a comma: an
// extra of ,"group":true for id g ends the object with
// "last_at":"2026-01-01T00:00:00.000Z","group":true}. Without its own last_at every chat made here
// has the same activity time.
std::string ChatBody(std::string id, std::string extra = "") {
  return fmt::format(R"({{"id":"{}","last_at":"2026-01-01T00:00:00.000Z"{}}})", id, extra);
}

// Id and body follow from the seq, so MessageBody(3) is message m3 with body b3, and an expected
// text can be worked out from the seq alone. The default author is somebody other than kMe, so a
// message counts as the person's own where a test passes the author.
std::string MessageBody(int64_t seq, std::string extra = "", std::string author = "acc_2") {
  return fmt::format(R"({{"id":"m{}","seq":{},"author":"{}","body":"b{}"{}}})", seq, seq, author,
                     seq, extra);
}

// The title follows from the topic's own seq (t7 for topic 7). The last argument becomes last_seq,
// the value the topic list is ordered and paged by, and is independent of which messages a test
// stores.
std::string TopicBody(std::string chat, int64_t seq, int64_t last, std::string extra = "") {
  return fmt::format(R"({{"chat":"{}","seq":{},"last_seq":{},"title":"t{}"{}}})", chat, seq, last,
                     seq, extra);
}

// Turns a caught exception into the key of its refusal. Another standard exception comes back as
// "not a refusal: ..." and so equals no expected key, which makes the comparison fail with the
// message in view. The pointer must not be null, as rethrowing a null one is undefined.
std::string Reason(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const fail::Error& e) {
    return e.Reason()->Key;
  } catch (const std::exception& e) {
    return std::string("not a refusal: ") + e.what();
  }
}

// The fixture feeds the copy through applyFrame, as the chat feed does, rather than writing rows
// directly. The helpers and the tests that build their own frames draw positions from the one
// counter seq_, so several frames in a test follow on from each other without reusing a position.
class ChatsTest : public testing::SyncTest {
 protected:
  // Applies a frame of the chat feed at the next positions, the copy's cursor following.
  void Put(std::vector<std::pair<std::string, std::string>> kind_key_bodies) {
    testing::Frame f;
    // Each record takes two pairs: first its kind and key, then an empty string and its body. Four
    // pairs therefore make two records at the next two positions; a last pair without its partner
    // is left out by the bound.
    for (size_t i = 0; i + 1 < kind_key_bodies.size(); i += 2) {
      f.Put(++seq_, kind_key_bodies[i].first, kind_key_bodies[i].second,
            kind_key_bodies[i + 1].second);
    }
    // Upto comes after the puts, when seq_ has reached the position of the frame's last record.
    // Called earlier it would name a position before records the frame carries.
    f.Upto(seq_);
    svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);
  }
  void PutOne(const std::string& kind, const std::string& key, const std::string& body) {
    Put({{kind, key}, {"", body}});
  }
  // A chat with messages 1..n, as one frame.
  void ChatWith(const std::string& id, int n, const std::string& chat_extra = "") {
    testing::Frame f;
    f.Put(++seq_, "chat", id, ChatBody(id, chat_extra));
    // Two counters run here: the message seq starts at 1 for each chat, while the feed position
    // goes on from seq_. In a fresh fixture ChatWith("ch_1", 3) puts the chat at position 1 and
    // messages 1 to 3 at positions 2 to 4.
    for (int i = 1; i <= n; ++i) {
      f.Put(++seq_, "message", fmt::format("{}/m{}", id, i), MessageBody(i));
    }
    f.Upto(seq_);
    svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);
  }

  // The copy reader of the route, run as the read path runs it.
  template <class Res, class Req>
  std::optional<Res> Read(std::string_view route, Req req) {
    // Looks the reader up with at, so a route that has no copy reader throws instead of quietly
    // reading as a miss.
    const CopyRead& read = svc_->serving().tables().copyReads.at(std::string(route));
    CopyAnswer got = read.query(Current(), Rec::of(std::move(req)), false);
    // An answer that is not ok becomes nullopt, which the tests take as a read the copy leaves to
    // the server. Refusals and ErrSwept arrive as exceptions and pass through to the caller, so
    // the three outcomes stay apart.
    if (!got.ok) return std::nullopt;
    return *got.result.template as<Res>();
  }

  static std::vector<int64_t> Seqs(const std::vector<std::shared_ptr<api::ChatMessage>>& ms) {
    std::vector<int64_t> out;
    for (const auto& m : ms) out.push_back(m->Seq);
    return out;
  }
  // Both ends are included: Range(11, 13) is 11, 12, 13. A from above to gives an empty list.
  static std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }

  base::http::RecordingWriter Call(std::string_view key, std::string method, std::string target,
                                   std::optional<std::string> body = std::nullopt) {
    // Goes through the whole serving path, unlike Read, which runs the copy reader alone. The
    // answer may thus come from the copy or from the server's prepared reply, depending on the
    // state the test has set up.
    return testing::Serve(*svc_, key, std::move(method), std::move(target), std::move(body));
  }

  // Feed position of the last record put. It is raised before each use, so the first record of a
  // test stands at 1. It is not a message seq.
  int64_t seq_ = 0;
};

TEST_F(ChatsTest, AChatsMessagesPageAsTheRequestAsks) {
  // 250 messages are more than the 200 that latest gives without a limit, so the cut shows as 51
  // to 250, and fewer than the highest allowed limit of 500.
  ChatWith("ch_1", 250);
  struct Case {
    const char* name;
    api::GetChatRequest req;
    std::vector<int64_t> seqs;
    const char* refused;  // the reason, when the copy refuses
  };
  // Empty braces leave a field unset, which differs from 0: an unset limit takes the default,
  // while a limit of 0 is refused.
  auto req = [](std::optional<int64_t> after, std::optional<int32_t> limit,
                std::optional<bool> latest, std::optional<int64_t> before) {
    api::GetChatRequest r;
    r.ID = "ch_1";
    r.After = after;
    r.Limit = limit;
    r.Latest = latest;
    r.Before = before;
    return r;
  };
  // Both bounds leave out their own seq. Latest with limit 3 before 10 looks at 1 to 9, takes the
  // newest three and answers them oldest first: 7, 8, 9. Without latest, before has no effect, so
  // after 247 with before 5 still gives 248 to 250.
  const Case cases[] = {
      {"all after nothing, oldest first", req({}, {}, {}, {}), Range(1, 250), nullptr},
      {"after a seq", req(240, {}, {}, {}), Range(241, 250), nullptr},
      {"after with a limit", req(10, 3, {}, {}), Range(11, 13), nullptr},
      {"latest: the newest 200, oldest first", req({}, {}, true, {}), Range(51, 250), nullptr},
      {"latest with a limit", req({}, 5, true, {}), Range(246, 250), nullptr},
      {"latest before 0 reads from the newest", req({}, 2, true, 0), Range(249, 250), nullptr},
      {"latest before a seq", req({}, 3, true, 10), Range(7, 9), nullptr},
      {"latest ignores after", req(240, 2, true, {}), Range(249, 250), nullptr},
      {"before without latest is ignored", req(247, {}, {}, 5), Range(248, 250), nullptr},
      {"after the last", req(250, {}, {}, {}), {}, nullptr},
      {"limit 0", req({}, 0, {}, {}), {}, "records.limit_must_1_500"},
      {"limit 501", req({}, 501, true, {}), {}, "records.limit_must_1_500"},
      {"before -1", req({}, {}, true, -1), {}, "records.before_must_not_negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused != nullptr) {
      try {
        Read<api::GetChatResult>("chat.GetChat", c.req);
        // ADD_FAILURE by default records the failure and does not throw, so the catch below sees
        // just what Read threw.
        ADD_FAILURE() << "not refused";
      } catch (...) {
        EXPECT_EQ(Reason(std::current_exception()), c.refused);
      }
      continue;
    }
    std::optional<api::GetChatResult> got = Read<api::GetChatResult>("chat.GetChat", c.req);
    // ASSERT leaves the whole test at once, so the reads through the optional below cannot touch
    // an empty one; the remaining cases are then not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Chat->ID, "ch_1");
    EXPECT_THAT(Seqs(got->GetMessages()), ElementsAreArray(c.seqs));
  }
}

TEST_F(ChatsTest, MessagesStoredAsWrittenAnswerAsTheirRecordsWouldOverTheWireAndInProcess) {
  // Bodies as the codec writes a message, and one in another form, which is read and written
  // again; the server does not answer, so the copy that synced answers.
  testing::Frame f;
  f.Put(++seq_, "chat", "ch_w", ChatBody("ch_w"));
  api::GetChatResult want;
  want.Chat = std::make_shared<api::Chat>(api::FromJSON<api::Chat>(ChatBody("ch_w")));
  want.Messages.emplace();
  for (int i = 1; i <= 3; ++i) {
    api::ChatMessage m;
    m.ID = fmt::format("m{}", i);
    m.Seq = i;
    m.Author = "acc_2";
    // Holds a non-ASCII letter, quotes, angle brackets and a newline, characters that JSON writers
    // may escape in different ways. A text passed on as stored must still parse to the same body.
    m.Body = fmt::format("caf\u00e9 \"{}\" <b>\n", i);
    m.To = std::vector<std::string>{"acc_1"};
    // Message 2 takes the hand-written form, so the fields set on m above do not count for it: its
    // body is b2 and it has no to.
    const std::string body = i == 2 ? MessageBody(2) : api::ToJSON(m);
    f.Put(++seq_, "message", fmt::format("ch_w/m{}", i), body);
    // The expected message is parsed from the very text that was stored, not copied from m, so it
    // holds for both forms of body.
    want.Messages->push_back(
        std::make_shared<api::ChatMessage>(api::FromJSON<api::ChatMessage>(body)));
  }
  f.Upto(seq_);
  svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);
  // A read sent on to the server would meet this 502, so the 200 below shows that the copy
  // answered.
  server_.Answer("chat", "GetChat", Reply::Bare(502, "<html>bad gateway</html>"));

  base::http::RecordingWriter w = Call("chat.GetChat", "GET", "/chat/v1/chats/ch_w");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The answer is parsed and written again before comparing, so differences in spacing, key order
  // or escaping do not matter, only the records themselves.
  EXPECT_EQ(api::ToJSON(api::FromJSON<api::GetChatResult>(w.body())), api::ToJSON(want));

  // Two of the three stood for their stored texts.
  api::GetChatRequest req;
  req.ID = "ch_w";
  CopyAnswer read =
      svc_->serving().tables().copyReads.at("chat.GetChat").query(Current(), Rec::of(req), false);
  ASSERT_TRUE(read.ok);
  ASSERT_NE(read.result.texts, nullptr);
  // Messages 1 and 3 were written by the codec and are answered by their stored texts. Message 2
  // is not counted, since it was read into a record and is written anew.
  EXPECT_EQ(read.result.texts->size(), 2u);

  const api::GetChatResult here = svc_->chats().GetChat(api::GetChatRequest{.ID = "ch_w"});
  EXPECT_EQ(api::ToJSON(here), api::ToJSON(want));
  ASSERT_EQ(here.GetMessages().size(), 3u);
  // Message 3 is one of those answered by stored text, so this checks that a caller in the same
  // process still gets its fields filled in, not just a text meant for the wire.
  EXPECT_EQ(here.GetMessages()[2]->Body, want.GetMessages()[2]->Body);
}

TEST_F(ChatsTest, WhatTheCopyLacksOrTheSweepThinnedIsTheServers) {
  ChatWith("ch_1", 3);
  api::GetChatRequest missing;
  missing.ID = "ch_none";
  EXPECT_FALSE(Read<api::GetChatResult>("chat.GetChat", missing).has_value());
  // The chat exists here and topic 4 does not, so this miss is the topic's and not the chat's.
  api::GetChatTopicRequest no_topic;
  no_topic.Chat = "ch_1";
  no_topic.Seq = 4;
  EXPECT_FALSE(Read<api::GetChatTopicResult>("chat.GetChatTopic", no_topic).has_value());
  api::ListChatTopicsRequest no_chat;
  no_chat.Chat = "ch_none";
  EXPECT_FALSE(Read<api::ListChatTopicsResult>("chat.ListChatTopics", no_chat).has_value());

  // Topic 4 is now in the copy, so the second read below no longer ends as a missing topic and
  // gets as far as its messages.
  PutOne("topic", "ch_1/4", TopicBody("ch_1", 4, 3));
  // Marks the message and topic lists under ch_1 as swept while their rows stay in place. The
  // readers must go by this mark: the three messages still there could pass for a whole list.
  Exec(
      fmt::format("INSERT INTO records_swept (server, source, kind, parent) VALUES ('{0}', 'chat', "
                  "'message', 'ch_1'), ('{0}', 'chat', 'topic', 'ch_1')",
                  server_.Url()));
  api::GetChatRequest chat;
  chat.ID = "ch_1";
  api::ListChatTopicsRequest topics;
  topics.Chat = "ch_1";
  const std::function<void()> reads[] = {
      [&] { Read<api::GetChatResult>("chat.GetChat", chat); },
      [&] { Read<api::GetChatTopicResult>("chat.GetChatTopic", no_topic); },
  };
  for (const auto& read : reads) {
    try {
      read();
      ADD_FAILURE() << "a swept list read from the copy";
    } catch (...) {
      // A thinned list is told by ErrSwept, not by the nullopt that stands for a missing chat or
      // topic above.
      EXPECT_TRUE(base::Is(std::current_exception(), ErrSwept));
    }
  }
}

TEST_F(ChatsTest, TheChatListPutsPinnedChatsFirstAndMarksTheChatWithOneself) {
  // Activity newest first: e, d, c, b, a; b and d pinned.
  Put({{"chat", "a"},
       {"", ChatBody("a", R"(,"last_at":"2026-01-01T00:00:01.000Z")")},
       {"chat", "b"},
       {"", R"({"id":"b","last_at":"2026-01-01T00:00:02.000Z","pinned_at":"x"})"},
       {"chat", "c"},
       {"", R"({"id":"c","last_at":"2026-01-01T00:00:03.000Z","with":"acc_1"})"},
       {"chat", "d"},
       {"", R"({"id":"d","last_at":"2026-01-01T00:00:04.000Z","pinned_at":"y"})"},
       {"chat", "e"},
       {"", R"({"id":"e","last_at":"2026-01-01T00:00:05.000Z","with":"acc_1","group":true})"},
       {"chat", "f"},
       {"", R"({"id":"f","last_at":"not a time","message_count":"many"})"}});
  // Chat f has a last_at that is no time and a message_count that is no number. The list leaves it
  // out and still answers the other five.
  std::optional<api::ListChatsResult> got =
      Read<api::ListChatsResult>("chat.ListChats", api::ListChatsRequest{});
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> ids;
  std::vector<bool> self;
  for (const auto& c : got->GetItems()) {
    ids.push_back(c->ID);
    // An unset Self reads as false here, so this list does not tell unset from false.
    self.push_back(c->Self.value_or(false));
  }
  // Pinned chats come first, newest activity first among themselves: d at second 4, b at second 2.
  // The rest follow in the same order: e at 5, c at 3, then a. The body of a carries last_at
  // twice, and either value is older than c's.
  EXPECT_THAT(ids, ElementsAre("d", "b", "e", "c", "a"));
  // Only the chat of two with oneself; a group whose with is oneself is left alone.
  EXPECT_THAT(self, ElementsAre(false, false, false, true, false));
}

TEST_F(ChatsTest, AChatWithOneselfIsMarkedInTheServersAnswersToo) {
  // The feed is not live here: the reads are the server's.
  server_.Answer("chat", "GetChat",
                 Reply::Json(R"({"chat":{"id":"c","with":"acc_1"},"messages":[]})"));
  // Three cases in one list: a chat of two with oneself, a group whose with is oneself, and a chat
  // with somebody else. None carries a self mark from the server, so a mark in the answer was
  // added on the way.
  server_.Answer("chat", "ListChats",
                 Reply::Json(R"({"items":[{"id":"c","with":"acc_1"},{"id":"g","with":"acc_1",)"
                             R"("group":true},{"id":"o","with":"acc_2"}]})"));
  base::http::RecordingWriter one = Call("chat.GetChat", "GET", "/chat/v1/chats/c");
  ASSERT_EQ(one.status(), 200) << one.body();
  EXPECT_EQ(api::FromJSON<api::GetChatResult>(one.body()).Chat->Self, true);

  base::http::RecordingWriter list = Call("chat.ListChats", "GET", "/chat/v1/chats");
  ASSERT_EQ(list.status(), 200) << list.body();
  const auto items = api::FromJSON<api::ListChatsResult>(list.body()).GetItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->Self, true);
  // The mark is left unset rather than written as false, so chats that are not with oneself go out
  // without the field.
  EXPECT_FALSE(items[1]->Self.has_value());
  EXPECT_FALSE(items[2]->Self.has_value());

  // Typed, for the host's own modules, the same.
  EXPECT_EQ(svc_->chats().GetChat(api::GetChatRequest{.ID = "c"}).Chat->Self, true);
}

TEST_F(ChatsTest, AGroupsTopicsPageLatestActiveFirst) {
  Put({{"chat", "two"},
       {"", ChatBody("two")},
       {"chat", "g"},
       {"", ChatBody("g", R"(,"group":true)")},
       {"topic", "g/1"},
       {"", TopicBody("g", 1, 30)},
       {"topic", "g/2"},
       {"", TopicBody("g", 2, 10)},
       {"topic", "g/3"},
       {"", TopicBody("g", 3, 20)}});
  struct Case {
    const char* name;
    std::string chat;
    std::optional<int32_t> limit;
    std::optional<int64_t> before;
    std::vector<int64_t> seqs;
    bool more;
    const char* refused;
  };
  // Topics are ordered by last_seq: topic 1 at 30, 3 at 20, 2 at 10. A page of two gives 1 and 3
  // with more set; the next page passes 20, the last_seq of topic 3, not its seq, and gets topic
  // 2. For a chat of two the refusal of topics comes before that of the limit, so limit 0 there
  // gives the former.
  const Case cases[] = {
      {"all, by last_seq", "g", {}, {}, {1, 3, 2}, false, nullptr},
      {"a limit below the count", "g", 2, {}, {1, 3}, true, nullptr},
      {"the next page before the last's last_seq", "g", 2, 20, {2}, false, nullptr},
      {"a chat of two, limit 0 all the same",
       "two",
       0,
       {},
       {},
       false,
       "records.chat_two_has_no_topics"},
      {"limit 101", "g", 101, {}, {}, false, "records.limit_must_1_100"},
      {"limit 0", "g", 0, {}, {}, false, "records.limit_must_1_100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::ListChatTopicsRequest req;
    req.Chat = c.chat;
    req.Limit = c.limit;
    req.Before = c.before;
    if (c.refused != nullptr) {
      try {
        Read<api::ListChatTopicsResult>("chat.ListChatTopics", req);
        ADD_FAILURE() << "not refused";
      } catch (...) {
        EXPECT_EQ(Reason(std::current_exception()), c.refused);
      }
      continue;
    }
    auto got = Read<api::ListChatTopicsResult>("chat.ListChatTopics", req);
    ASSERT_TRUE(got.has_value());
    std::vector<int64_t> seqs;
    for (const auto& t : got->GetTopics()) seqs.push_back(t->Seq);
    EXPECT_THAT(seqs, ElementsAreArray(c.seqs));
    EXPECT_EQ(got->More, c.more);
  }
}

TEST_F(ChatsTest, ATopicsReadHoldsOnlyItsOwnMessages) {
  testing::Frame f;
  f.Put(++seq_, "chat", "g", ChatBody("g", R"(,"group":true)"));
  f.Put(++seq_, "topic", "g/7", TopicBody("g", 7, 9));
  for (int i = 1; i <= 9; ++i) {
    // Messages 3, 6 and 9 go to topic 8, the rest to topic 7, so each page of topic 7 has to step
    // over seqs that are not its own.
    f.Put(++seq_, "message", fmt::format("g/m{}", i),
          MessageBody(i, fmt::format(R"(,"topic":{})", i % 3 == 0 ? 8 : 7)));
  }
  f.Upto(seq_);
  svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);
  struct Case {
    const char* name;
    std::optional<int64_t> after;
    std::optional<int32_t> limit;
    std::optional<bool> latest;
    std::optional<int64_t> before;
    std::vector<int64_t> seqs;
  };
  // The limit counts messages of the topic alone: the latest two are 7 and 8 although the group's
  // newest is 9. Latest before 5 looks at 1, 2 and 4 and answers 2 and 4.
  const Case cases[] = {
      {"all", {}, {}, {}, {}, {1, 2, 4, 5, 7, 8}},
      {"after", 4, {}, {}, {}, {5, 7, 8}},
      {"latest, oldest first", {}, 2, true, {}, {7, 8}},
      {"latest before", {}, 2, true, 5, {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::GetChatTopicRequest req;
    req.Chat = "g";
    req.Seq = 7;
    req.After = c.after;
    req.Limit = c.limit;
    req.Latest = c.latest;
    req.Before = c.before;
    auto got = Read<api::GetChatTopicResult>("chat.GetChatTopic", req);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Topic->Seq, 7);
    EXPECT_THAT(Seqs(got->GetMessages()), ElementsAreArray(c.seqs));
  }
}

// ---- The secretary's readers ----

class SecretaryChatsTest : public ChatsTest {
 protected:
  void SetUp() override {
    ChatsTest::SetUp();
    // One request text shared by the chats two and me, covering seqs 10 to 14 and held by the
    // secretary. Its state and range decide which messages can be pending.
    const std::string secretary = R"({"from_seq":10,"last_seq":14,"state":"secretary"})";
    testing::Frame f;
    // A chat of two whose request the secretary holds: 11 and 13 ask the person, 12 was
    // retracted, 10 asks someone else, 14 wants no reply.
    f.Put(++seq_, "chat", "two",
          ChatBody("two", R"(,"with":"acc_2","members":[{"member":"acc_1","last_seq":9,)"
                          R"("reply":)" +
                              secretary + "}]"));
    const std::string to_me = R"(,"reply_wanted":true,"to":["acc_1"])";
    f.Put(++seq_, "message", "two/m10", MessageBody(10, R"(,"reply_wanted":true,"to":["acc_3"])"));
    f.Put(++seq_, "message", "two/m11", MessageBody(11, to_me));
    f.Put(++seq_, "message", "two/m12",
          R"({"id":"m12","seq":12,"author":"acc_2","reply_wanted":true,"to":["acc_1"]})");
    f.Put(++seq_, "message", "two/m13", MessageBody(13, to_me));
    f.Put(++seq_, "message", "two/m14", MessageBody(14, R"(,"to":["acc_1"])"));
    // A group: topic 7's request covers 1..6, where topic 8 has messages too.
    f.Put(++seq_, "chat", "grp", ChatBody("grp", R"(,"group":true,"title":"Crew")"));
    // In a group the membership and the held request sit on the topic, not on the chat, so grp
    // itself is stored without members.
    f.Put(++seq_, "topic", "grp/7",
          TopicBody("grp", 7, 6,
                    R"(,"members":[{"member":"acc_1","joined":true,"last_seq":2,"reply":)"
                    R"({"from_seq":1,"last_seq":6,"state":"secretary"}}])"));
    f.Put(++seq_, "topic", "grp/8", TopicBody("grp", 8, 5));
    for (int i = 1; i <= 6; ++i) {
      // Odd seqs fall to topic 7 and even ones to topic 8. The request of topic 7 spans 1 to 6, so
      // a reader going by the range alone would wrongly pick up 2, 4 and 6.
      const int topic = i % 2 == 0 ? 8 : 7;
      f.Put(
          ++seq_, "message", fmt::format("grp/m{}", i),
          MessageBody(i, fmt::format(R"(,"topic":{},"reply_wanted":true,"to":["acc_1"])", topic)));
    }
    // A chat with oneself, its request held all the same.
    f.Put(++seq_, "chat", "me",
          ChatBody("me", R"(,"with":"acc_1","members":[{"member":"acc_1","last_seq":1,)"
                         R"("reply":)" +
                             secretary + "}]"));
    // This message asks the person and lies within 10 to 14, so the only thing keeping it out of
    // the pending list is that the chat is with oneself.
    f.Put(++seq_, "message", "me/m11", MessageBody(11, to_me));
    f.Upto(seq_);
    svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);
  }
};

TEST_F(SecretaryChatsTest, PendingChatsAreTheAskingMessagesOfTheRequestsHeld) {
  std::vector<std::string> got;
  for (const port::PendingChat& p : svc_->chats().PendingChats()) {
    got.push_back(fmt::format("{} {} {} {} {}:{} {}", p.Chat, p.With, p.Author, p.Seq, p.Topic,
                              p.TopicTitle, p.Body));
  }
  // Nobody is named here: authors and partners read as "someone".
  EXPECT_THAT(got, ElementsAre("grp Crew someone 1 7:t7 b1", "grp Crew someone 3 7:t7 b3",
                               "grp Crew someone 5 7:t7 b5", "two someone someone 11 0: b11",
                               "two someone someone 13 0: b13"));
}

TEST_F(SecretaryChatsTest, ATopicViewScansAtMostAHundredMessages) {
  testing::Frame f;
  // 100 messages after 100, three of them topic 7's: 150 by the person, 160 by the person
  // through the secretary, 170 by the person's session asking for a reply.
  for (int i = 101; i <= 200; ++i) {
    // The other 97 messages belong to topic 8, so they use up the scan without appearing in the
    // view.
    std::string extra = R"(,"topic":8)";
    std::string author = "acc_2";
    if (i == 150) extra = R"(,"topic":7)";
    if (i == 160) extra = R"(,"topic":7,"by_secretary":true)";
    if (i == 170) extra = R"(,"topic":7,"by_session":"se_1","reply_wanted":true,"to":["acc_1"])";
    if (i == 150 || i == 160 || i == 170) author = kMe;
    f.Put(++seq_, "message", fmt::format("grp/m{}", i), MessageBody(i, extra, author));
  }
  f.Upto(seq_);
  svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);

  std::optional<port::TopicView> v = svc_->chats().TopicSince("grp", 7, 100);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->With, "Crew");
  EXPECT_EQ(v->Title, "t7");
  // Last comes from the stored topic record, whose last_seq is 6. Messages of the topic up to 170
  // have arrived since, and putting them does not move the record.
  EXPECT_EQ(v->Last, 6);
  ASSERT_NE(v->Reply, nullptr);
  EXPECT_EQ(v->Reply->State, "secretary");
  EXPECT_TRUE(v->Full);
  // Scanned is the last seq looked at, in whatever topic, not the last one returned (170). A call
  // with after 200 would go on where this one stopped.
  EXPECT_EQ(v->Scanned, 200);
  std::vector<std::string> got;
  for (const port::TopicMessage& m : v->Messages) {
    got.push_back(fmt::format("{} mine={} asked={} secretary={} session={}", m.Seq, m.Mine, m.Asked,
                              m.BySecretary, m.BySession));
  }
  // Written by the person's account is not enough for mine: 150 is, while 160 came by the
  // secretary and 170 by a session. A session's message can ask the person for a reply although
  // its author is the person.
  EXPECT_THAT(got, ElementsAre("150 mine=true asked=false secretary=false session=",
                               "160 mine=false asked=false secretary=true session=",
                               "170 mine=false asked=true secretary=false session=se_1"));

  v = svc_->chats().TopicSince("grp", 7, 101);  // 99 left
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Full);
  EXPECT_EQ(v->Messages.size(), 3u);
  EXPECT_FALSE(svc_->chats().TopicSince("grp", 9, 0).has_value());  // no such topic
  EXPECT_FALSE(svc_->chats().TopicSince("two", 0, 0).has_value());  // no group
  // No seq lies above INT64_MAX, so nothing is scanned and Scanned stays at the after given. Later
  // tests read a topic's title this way.
  v = svc_->chats().TopicSince("grp", 7, INT64_MAX);                // the topic record alone
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Messages.empty());
  EXPECT_EQ(v->Scanned, INT64_MAX);
}

TEST_F(SecretaryChatsTest, AChatTailNamesItsTopicsAndKnowsItsLastSeq) {
  std::optional<port::ChatTail> t = svc_->chats().ChatAfter("grp", 2, 3);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->Group);
  EXPECT_EQ(t->Title, "Crew");
  EXPECT_EQ(t->Me, kMe);
  // Last is the newest seq of the chat, not of the messages returned: the limit of three stops at
  // 5, and Last still says 6.
  EXPECT_EQ(t->Last, 6);
  EXPECT_THAT(Seqs(t->Messages), ElementsAre(3, 4, 5));
  EXPECT_EQ(t->TopicTitles, (std::map<int64_t, std::string>{{7, "t7"}, {8, "t8"}}));

  t = svc_->chats().ChatAfter("two", 0, 0);  // Last alone
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Last, 14);
  EXPECT_TRUE(t->Messages.empty());

  // A chat in the copy without messages is found with Last 0, unlike a chat the copy does not
  // have, which gives none.
  PutOne("chat", "empty", ChatBody("empty", R"(,"with":"acc_5")"));
  t = svc_->chats().ChatAfter("empty", 0, 10);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Last, 0);
  EXPECT_FALSE(svc_->chats().ChatAfter("me", 0, 10).has_value());  // a chat with oneself
  EXPECT_FALSE(svc_->chats().ChatAfter("none", 0, 10).has_value());
}

TEST_F(SecretaryChatsTest, AReplyPlaceIsWhatTheCopyKnowsOfWhereTheReplyGoes) {
  struct Case {
    const char* chat;
    int64_t topic;
    std::string want;  // known group self mine request-state
  };
  // Mine is the person's last_seq where the reply goes: 9 from the member entry of two, 2 from
  // that of topic 7. Known tells whether the place can be used, so grp with topic 9 is still a
  // group but not known, and a chat with oneself is self but not known, with its stored last_seq
  // and request left out.
  const Case cases[] = {
      {"two", 0, "known=true group=false self=false mine=9 request=secretary"},
      {"two", 3, "known=true group=false self=false mine=0 request="},
      {"grp", 7, "known=true group=true self=false mine=2 request=secretary"},
      {"grp", 0, "known=true group=true self=false mine=0 request="},
      {"grp", 9, "known=false group=true self=false mine=0 request="},
      {"me", 0, "known=false group=false self=true mine=0 request="},
      {"none", 0, "known=false group=false self=false mine=0 request="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}", c.chat, c.topic));
    const port::ReplyPlace p = svc_->chats().ReplyPlace(c.chat, c.topic);
    EXPECT_EQ(fmt::format("known={} group={} self={} mine={} request={}", p.Known, p.Group, p.Self,
                          p.Mine, p.Request ? p.Request->State : ""),
              c.want);
  }
}

TEST_F(ChatsTest, TheSecretarysReadersNameAuthorsAndWriteMentionsAsTyped) {
  const std::string ann = "ac_" + std::string(32, 'a');
  const std::string kit = "ac_" + std::string(32, 'b');
  const std::string nobody = "ac_" + std::string(32, 'c');
  // The people list names ann and kit; the third id has no entry, so both as an author and in a
  // mention it has to fall back to "someone".
  server_.Answer("identity", "ListPeople",
                 Reply::Json(fmt::format(R"({{"items":[{{"id":"{}","username":"ann"}},)"
                                         R"({{"id":"{}","username":"kit"}}]}})",
                                         ann, kit)));
  const std::string said = fmt::format(R"(ask <@{}> and <@{}>, please)", kit, nobody);
  testing::Frame f;
  f.Put(++seq_, "chat", "two",
        ChatBody("two", fmt::format(R"(,"with":"{}","members":[{{"member":"acc_1","reply":)"
                                    R"({{"from_seq":1,"last_seq":2,"state":"secretary"}}}}])",
                                    ann)));
  f.Put(++seq_, "message", "two/m1",
        fmt::format(R"({{"id":"m1","seq":1,"author":"{}","body":"{}","reply_wanted":true,)"
                    R"("to":["acc_1"]}})",
                    ann, said));
  f.Put(++seq_, "message", "two/m2",
        fmt::format(R"({{"id":"m2","seq":2,"author":"{}","body":"plain"}})", nobody));
  f.Upto(seq_);
  svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);

  const std::vector<port::PendingChat> pending = svc_->chats().PendingChats();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].With, "ann");
  EXPECT_EQ(pending[0].Author, "ann");
  EXPECT_EQ(pending[0].Body, "ask @kit and @someone, please");

  std::optional<port::ChatTail> t = svc_->chats().ChatAfter("two", 0, 10);
  ASSERT_TRUE(t.has_value());
  // Names lacks the author of m2, who cannot be named, rather than holding "someone" for that id.
  // It also lacks kit, who can be named but appears just in a mention.
  EXPECT_EQ(t->Names, (std::map<std::string, std::string>{{ann, "ann"}}));
  ASSERT_EQ(t->Messages.size(), 2u);
  EXPECT_EQ(t->Messages[0]->Body, "ask @kit and @someone, please");
  EXPECT_EQ(t->Messages[1]->Body, "plain");
  // The copy keeps the mentions as they came.
  EXPECT_THAT(*svc_->listings().record(server_.Url(), "chat", "message", "two/m1"),
              HasSubstr("<@" + kit + ">"));
}

TEST_F(SecretaryChatsTest, SignedOutTheReadersReadNothing) {
  // The copy filled by SetUp is still there; taking away the login alone has to make the reads
  // empty. The write throws instead, as it has no empty answer to give.
  login_.Set(std::nullopt);
  EXPECT_TRUE(svc_->chats().PendingChats().empty());
  EXPECT_FALSE(svc_->chats().TopicSince("grp", 7, 0).has_value());
  EXPECT_FALSE(svc_->chats().ChatAfter("two", 0, 10).has_value());
  EXPECT_FALSE(svc_->chats().ChatCopyLive());
  EXPECT_FALSE(svc_->chats().ReplyPlace("two", 0).Known);
  EXPECT_THROW(svc_->chats().SendChatMessage(api::SendChatMessageRequest{}), std::exception);
}

// ---- The chat writes ----

api::WriteMeta CommandMeta(std::string id) {
  api::WriteMeta m;
  m.CommandID = std::move(id);
  return m;
}

TEST_F(SecretaryChatsTest, AMarkedReplyRequestsAnswerIsInTheCopyAtOnce) {
  // The server answers the chat pinned and the copy holds it unpinned: the copy's pin wins.
  server_.Answer("chat", "MarkReplyRequest",
                 Reply::Json(R"({"chat":{"id":"two","with":"acc_2","message_count":99,)"
                             R"("pinned_at":"2026-01-01T00:00:00.000Z","last_at":)"
                             R"("2026-01-02T00:00:00.000Z"},"message":{"id":"m99","seq":99,)"
                             R"("author":"acc_1","body":"done"}})"));
  api::MarkReplyRequestRequest req;
  req.Chat = "two";
  req.State = "working";
  // The refusal comes before the server is called, as the empty request list on the next line
  // shows.
  EXPECT_THROW(svc_->chats().MarkReplyRequest(req), std::exception);  // no command id
  EXPECT_TRUE(server_.RequestsOf("chat.MarkReplyRequest").empty());

  req.WriteMeta = std::make_shared<api::WriteMeta>(CommandMeta("chat.two.14.working"));
  // Read after the refused try, so the difference of one belongs to the write that reached the
  // server.
  const int64_t writes = svc_->sync().writes();
  api::ChatWriteResult got = svc_->chats().MarkReplyRequest(req);
  ASSERT_NE(got.Message, nullptr);
  EXPECT_EQ(svc_->sync().writes(), writes + 1);
  const auto chat =
      api::FromJSON<api::Chat>(*svc_->listings().record(server_.Url(), "chat", "chat", "two"));
  EXPECT_EQ(chat.MessageCount, 99);
  // The count of 99 was taken from the answer while its pin was not, so the chat is merged with
  // the row held and does not simply replace it.
  EXPECT_FALSE(chat.PinnedAt.has_value());
  const std::optional<std::string> m =
      svc_->listings().record(server_.Url(), "chat", "message", "two/m99");
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(*m, HasSubstr(R"("body":"done")"));
  EXPECT_EQ(svc_->chats().ChatAfter("two", 98, 10)->Last, 99);
}

TEST_F(SecretaryChatsTest, ASentMessageIsInTheCopyAndAFailedOneLeavesItAsItWas) {
  // Taken before the refused send and compared after it, to show that a failed write adds no row
  // and removes none.
  const std::string before = Keys();
  server_.Answer("chat", "SendChatMessage",
                 Reply::Refused(403, api::Code::PERMISSION_DENIED, "no"));
  api::SendChatMessageRequest req;
  req.Chat = "two";
  req.Body = "hi";
  req.WriteMeta = std::make_shared<api::WriteMeta>(CommandMeta("c1"));
  // The signal has to be fetched before the write: one asked for afterwards could be a new one
  // that this write did not notify.
  std::shared_ptr<const base::Signal> dropped = svc_->held().unread().dropped();
  EXPECT_THROW(svc_->chats().SendChatMessage(req), std::exception);
  EXPECT_TRUE(dropped->Notified());  // the inbox counts are read again
  EXPECT_EQ(Keys(), before);

  server_.Answer("chat", "SendChatMessage",
                 Reply::Json(R"({"chat":{"id":"two","with":"acc_2"},"message":{"id":"m50",)"
                             R"("seq":50,"author":"acc_1","body":"hi","to":["acc_2"]}})"));
  // Fetched again because the first signal has already been notified and would prove nothing about
  // the second send.
  dropped = svc_->held().unread().dropped();
  api::ChatWriteResult got = svc_->chats().SendChatMessage(req);
  EXPECT_TRUE(dropped->Notified());
  // Nobody's presence is held, so no recipient counts as not live.
  ASSERT_TRUE(got.NotLive.has_value());
  // The list is present but empty although the message goes to acc_2: not knowing about a
  // recipient is not reported as not being live.
  EXPECT_TRUE(got.NotLive->empty());
  EXPECT_TRUE(svc_->listings().record(server_.Url(), "chat", "message", "two/m50").has_value());

  server_.Answer("chat", "MarkInbox", Reply::Json(R"({"marked":2,"unread":1})"));
  dropped = svc_->held().unread().dropped();
  EXPECT_EQ(svc_->chats().MarkInbox(api::MarkInboxRequest{}).Marked, 2);
  EXPECT_TRUE(dropped->Notified());
}

TEST_F(SecretaryChatsTest, ATopicAnsweredGoesIntoTheCopyUnlessItHoldsALaterOne) {
  // The copy's topic 7 is at last_seq 6.
  server_.Answer("chat", "RetitleChatTopic",
                 Reply::Json(R"({"topic":{"chat":"grp","seq":7,"title":"Renamed","last_seq":6}})"));
  // Goes by the route rather than by svc_->chats(), so the topic reaches the copy through the
  // serving path's handling of the answer.
  ASSERT_EQ(Call("chat.RetitleChatTopic", "POST", "/chat/v1/chats/grp/topics/7/retitle",
                 R"({"title":"Renamed","write_meta":{"command_id":"r1"}})")
                .status(),
            200);
  // The answer's last_seq equals the copy's 6 and is still written, so a tie goes to the server's
  // answer. That matters for a new title, which does not raise last_seq.
  EXPECT_EQ(svc_->chats().TopicSince("grp", 7, INT64_MAX)->Title, "Renamed");

  server_.Answer("chat", "JoinChatTopic",
                 Reply::Json(R"({"topic":{"chat":"grp","seq":7,"title":"Old","last_seq":2}})"));
  ASSERT_EQ(Call("chat.JoinChatTopic", "POST", "/chat/v1/chats/grp/topics/7/join", "{}").status(),
            200);
  // An answer at last_seq 2 is behind the copy's 6 and is dropped whole, its title included,
  // though the request itself succeeded.
  EXPECT_EQ(svc_->chats().TopicSince("grp", 7, INT64_MAX)->Title, "Renamed");
}

}  // namespace
}  // namespace quav::records::service
