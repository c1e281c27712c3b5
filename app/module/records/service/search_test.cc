// The search of the copy: a query's terms, the snippet, and Search and SearchMemories over the
// real copy's full-text table and its bounded scan.
#include "app/module/records/service/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/records/service/service_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/chat.h"
#include "server/api/model/memory.h"

namespace quav::records::service {

namespace {

using ::testing::ElementsAre;

// The reason key of the refusal fn throws; "" when it throws none.
std::string Refused(const std::function<void()>& fn) {
  // Only a fail::Error is turned into its key; any other exception passes through and fails the
  // test.
  try {
    fn();
  } catch (const fail::Error& e) {
    return e.Key();
  }
  return "";
}

TEST(SearchTerms, AQueryBecomesTermsToFindAndToLeaveOut) {
  struct Case {
    std::string query;
    std::vector<std::string> find, leave;
  };
  // The cases fix the edges of the reading: a minus alone is a term, a minus before a quote leaves
  // out the whole phrase, a quote inside a word is kept, empty and blank phrases vanish, and an
  // unclosed phrase runs to the end.
  const Case cases[] = {
      {R"(Deploy "Release Notes" -draft)", {"deploy", "release notes"}, {"draft"}},
      {"a - b", {"a", "-", "b"}, {}},
      {"end -", {"end", "-"}, {}},
      {R"(-"old plan" new)", {"new"}, {"old plan"}},
      {R"(say"so" "" "  ")", {R"(say"so")"}, {}},
      {R"("open to the end)", {"open to the end"}, {}},
      {"ÉCOLE\tПРИВЕТ", {"école", "привет"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Terms t = terms(c.query);
    EXPECT_EQ(t.find, c.find);
    EXPECT_EQ(t.leaveOut, c.leave);
  }
}

TEST(SearchSnippet, MarksEveryOccurrenceInAWindowAroundTheFirst) {
  const std::string before(60, 'x');
  const std::string after(200, 'y');
  struct Case {
    std::string text;
    std::vector<std::string> find;
    std::string want;
  };
  // The long case has 60 + 6 + 200 = 266 characters with the hit at 60, so the window is 20 to
  // 180: 40 before it, the 6 of Needle and 114 after, with an ellipsis at each end. In the last
  // case the hit stands at exactly 40, so nothing is cut and no ellipsis appears.
  const Case cases[] = {
      {"Ship the Build\nthen build more", {"build"}, "Ship the «Build» then «build» more"},
      {"no term here", {"absent"}, "no term here"},
      {"aaaa", {"aa"}, "«aaaa»"},
      {before + "Needle" + after,
       {"needle"},
       "…" + std::string(40, 'x') + "«Needle»" + std::string(114, 'y') + "…"},
      {std::string(40, 'z') + "end", {"end"}, std::string(40, 'z') + "«end»"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(snippet(c.text, c.find), c.want);
  }
}

class SearchTest : public testing::RecordsTest {
 protected:
  // Stores message m<seq> under the key <chat>/m<seq>. The body is pasted into the JSON as it is,
  // so it must hold no quote, backslash or line break.
  void Message(int64_t seq, std::string chat, std::string body, std::string author = "ac_b") {
    Apply(testing::Frame()
              .Put(seq, "message", chat + "/m" + std::to_string(seq),
                   R"({"id":"m)" + std::to_string(seq) + R"(","seq":)" + std::to_string(seq) +
                       R"(,"author":")" + author + R"(","at":"2026-01-01T00:00:00Z","body":")" +
                       body + R"("})")
              .Upto(seq));
  }
  // The frame goes to the "memory" source, which syncs apart from the chat one. Title and text are
  // pasted into the JSON unescaped, as in Message.
  void Memory(int64_t seq, std::string id, std::string title, std::string text, int state = 1) {
    Apply(testing::Frame()
              .Put(seq, "memory", id,
                   R"({"id":")" + id + R"(","version":"1","title":")" + title + R"(","text":")" +
                       text + R"(","state":)" + std::to_string(state) +
                       R"(,"updated_at":"2026-01-01T00:00:00Z"})")
              .Upto(seq),
          "memory");
  }
  std::vector<std::string> Snippets(const api::SearchResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.GetItems()) out.push_back(h->Snippet);
    return out;
  }
};

TEST_F(SearchTest, APhraseAndAWordLeftOutFindOnlyTheMessagesWithOneAndNotTheOther) {
  Apply(testing::Frame()
            .Put(1, "chat", "ch_1", R"({"id":"ch_1","with":"ac_b","title":"Pair"})")
            .Put(2, "chat", "ch_g", R"({"id":"ch_g","group":true,"org":"acme","title":"Team"})")
            .Put(3, "topic", "ch_g/7", R"({"chat":"ch_g","seq":7,"title":"Launch"})")
            .Upto(3));
  Message(4, "ch_1", "the release notes are ready");
  // Holds the phrase, but also the word left out; the message after it has both words but not side
  // by side. Neither may be found.
  Message(5, "ch_1", "the release notes are a draft");
  Message(6, "ch_1", "release the notes");
  // Written by hand because Message has no way to give a topic. Its topic number 7 is what leads
  // the search to the row ch_g/7 and the title Launch.
  Apply(testing::Frame()
            .Put(7, "message", "ch_g/m7",
                 R"({"id":"m7","seq":7,"topic":7,"author":"ac_c","at":"2026-01-02T00:00:00Z",)"
                 R"("body":"Release Notes, group copy"})")
            .Upto(7));

  api::SearchRequest req;
  req.Query = R"(  "release notes" -draft  )";
  api::SearchResult got = svc_->memories().Search(req);
  ASSERT_EQ(got.GetItems().size(), 2u);
  const api::SearchHit* pair = nullptr;
  const api::SearchHit* group = nullptr;
  // The hits are told apart by chat, so the test does not depend on their order.
  for (const auto& h : got.GetItems()) (h->GetChat() == "ch_1" ? pair : group) = h.get();
  ASSERT_NE(pair, nullptr);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(pair->Kind, api::SearchHitKind::MESSAGE);
  EXPECT_EQ(pair->GetMessage(), "m4");
  EXPECT_EQ(pair->GetSeq(), 4);
  EXPECT_EQ(pair->Title, "Pair");
  EXPECT_EQ(pair->GetWith(), "ac_b");
  EXPECT_EQ(pair->Snippet, "the «release notes» are ready");
  // A hit in a chat of two carries With and no Org; the group's hit below is the reverse.
  EXPECT_FALSE(pair->Org.has_value());
  EXPECT_EQ(group->GetOrg(), "acme");
  EXPECT_EQ(group->GetTopic(), 7);
  EXPECT_EQ(group->GetTopicTitle(), "Launch");
  EXPECT_FALSE(group->With.has_value());
  EXPECT_EQ(group->Snippet, "«Release Notes», group copy");
  EXPECT_EQ(group->Actor, "ac_c");
  // The feed is not live: the answer says how old the copy is.
  EXPECT_EQ(got.GetCopySyncedAt(), hostcontract::Timestamp(clock_.Now()));
  EXPECT_FALSE(got.Partial.has_value());
}

TEST_F(SearchTest, AMentionOfTheSignedInPersonIsFoundAndShownByName) {
  const std::string me = "ac_" + std::string(32, 'a');
  login_.Set(testing::Login(me));
  svc_->login().signedIn();
  Message(1, "ch_1", "ask <@" + me + "> and <@ac_" + std::string(32, 'b') + ">");
  Message(2, "ch_1", "nobody named");
  api::SearchRequest req;
  // The term is long enough for a trigram, but it has an alternative, so it is kept out of the
  // match and this search runs as a scan. The body holds only the mark; the name comes from the
  // people held. The other account has no name there and shows as @someone.
  req.Query = "@wren";
  EXPECT_THAT(Snippets(svc_->memories().Search(req)), ElementsAre("ask «@wren» and @someone"));
}

TEST_F(SearchTest, ATwoCharacterTermScansTheNewestRowsUpToItsCap) {
  // Ten hits at most make the scan's cap 200 rows, one fewer than the 201 messages stored below.
  svc_ = Make([](Options& o) { o.SearchMax = 10; });
  svc_->login().signedIn();
  Message(1, "ch_1", "an ox at the start");
  for (int i = 2; i <= 201; ++i) Message(i, "ch_1", "nothing of note " + std::to_string(i));

  api::SearchRequest req;
  req.Query = "ox";
  api::SearchResult capped = svc_->memories().Search(req);
  // The rows come newest first, so the 201st is the oldest message, the only one with the term.
  // The scan stops before testing it, and Partial is what tells this apart from a search that
  // looked everywhere.
  EXPECT_TRUE(capped.GetItems().empty());
  EXPECT_EQ(capped.GetPartial(), true);

  // Within the cap the scan finds it and is whole; a full-text term reaches every row.
  Message(202, "ch_1", "an ox again");
  api::SearchResult found = svc_->memories().Search(req);
  EXPECT_THAT(Snippets(found), ElementsAre("an «ox» again"));
  // One hit is below the most of ten, so the scan goes on after it and meets its cap among the 202
  // rows; the answer has its hit and is still partial.
  EXPECT_EQ(found.GetPartial(), true);
  // Only "start" is long enough for the match, which leads straight to the oldest message; "ox" is
  // then tested on the body. No scan takes place, so no cap applies and Partial stays unset.
  req.Query = "ox start";
  api::SearchResult whole = svc_->memories().Search(req);
  EXPECT_THAT(Snippets(whole), ElementsAre("an «ox» at the «start»"));
  EXPECT_FALSE(whole.Partial.has_value());
}

TEST_F(SearchTest, AForgottenMemoryIsNeverFound) {
  Memory(1, "me_1", "Deploy checklist", "run the migrations first");
  Memory(2, "me_2", "Deploy secrets", "rotate the keys", 2);
  Memory(3, "me_3", "Old note", "the Deploy went fine");
  // The first query goes by the full-text table and "de" by the scan, so both roads must pass over
  // me_2. The last word stands only in me_2, so it must find nothing.
  for (const char* query : {"deploy", "de", "secrets"}) {
    SCOPED_TRACE(query);
    api::SearchMemoriesRequest req;
    req.Query = query;
    api::SearchMemoriesResult got = svc_->memories().SearchMemories(req);
    std::vector<std::string> ids;
    for (const auto& h : got.GetItems()) ids.push_back(h->ID);
    // Sorted because the two roads need not give the same order.
    std::sort(ids.begin(), ids.end());
    if (std::string(query) == "secrets") {
      EXPECT_TRUE(ids.empty());
    } else {
      EXPECT_THAT(ids, ElementsAre("me_1", "me_3"));
    }
  }
  api::SearchMemoriesRequest req;
  req.Query = "migrations";
  api::SearchMemoriesResult got = svc_->memories().SearchMemories(req);
  ASSERT_EQ(got.GetItems().size(), 1u);
  EXPECT_EQ(got.GetItems()[0]->Snippet, "run the «migrations» first");
  // The memory was stored without tags, yet the hit carries a list, an empty one.
  EXPECT_TRUE(got.GetItems()[0]->Tags.has_value());
  // This word is only in the title, so the snippet is cut from there instead of from the text.
  req.Query = "checklist";
  EXPECT_EQ(svc_->memories().SearchMemories(req).GetItems().at(0)->Snippet, "Deploy «checklist»");
}

TEST_F(SearchTest, RefusalsComeBeforeAnyRead) {
  Message(1, "ch_1", "hello");
  api::SearchRequest req;
  // The blanks around it are trimmed before counting, so these 200 characters are just within the
  // limit: the search runs and finds nothing.
  req.Query = "  " + std::string(200, 'h') + "\n";
  EXPECT_TRUE(svc_->memories().Search(req).GetItems().empty());

  struct Case {
    std::string query;
    std::string reason;
  };
  // The first two fail on length, with 201 characters and with none left after trimming. The last
  // two have a fitting length but leave no term to find. Both searches must refuse each for the
  // same reason.
  const Case cases[] = {
      {std::string(201, 'h'), "records.query_must_1_characters"},
      {"   ", "records.query_must_1_characters"},
      {"-draft -\"old plan\"", "records.name_at_least_one_word"},
      {R"("" "  ")", "records.name_at_least_one_word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    req.Query = c.query;
    EXPECT_EQ(Refused([&] { svc_->memories().Search(req); }), c.reason);
    api::SearchMemoriesRequest mreq;
    mreq.Query = c.query;
    EXPECT_EQ(Refused([&] { svc_->memories().SearchMemories(mreq); }), c.reason);
  }

  // The memory copy was never synced; a host without copies keeps none to search.
  api::SearchMemoriesRequest mreq;
  mreq.Query = "hello";
  EXPECT_EQ(Refused([&] { svc_->memories().SearchMemories(mreq); }),
            "records.copy_still_being_made_search");
  svc_ = Make([](Options& o) { o.Sync = false; });
  req.Query = "hello";
  EXPECT_EQ(Refused([&] { svc_->memories().Search(req); }), "records.host_keeps_no_copy_search");
  // The host still keeps no copies, so this also fixes the order of the checks: being signed out
  // is refused before the absence of a copy.
  login_.Set(std::nullopt);
  EXPECT_EQ(Refused([&] { svc_->memories().Search(req); }), "link.host_signed_out_run_quav");
}

}  // namespace

}  // namespace quav::records::service
