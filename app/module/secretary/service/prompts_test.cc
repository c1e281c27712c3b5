/*
 * Pins the text of the secretary's templates by rendering them with fixed values, and checks how
 * object references are parsed and which words the state tables hold. The two large tests pass
 * lists of cases to one helper, which renders each through the shared set and compares the whole
 * result. A changed word, space or line feed in one of those templates therefore needs the same
 * change in its expected text. The instructions and the spoken rule are checked only by phrases
 * and by how they begin or end. The tests share nothing but the cached set and tables, so their
 * order does not matter.
 */
#include "app/module/secretary/service/prompts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/pkg/prompt/value.h"

namespace quav::secretary::service {
namespace {

using prompt::Value;
using M = Value::Map;
using L = Value::List;

// Golden cases name their templates without the .tmpl ending, while the instructions and the
// spoken rule are named with it; both kinds of name go through the same Text lookup.
std::string Render(std::string_view name, Value::Map values) {
  return Prompts().Text(name, Value(std::move(values)));
}

// Builds an element of the batch's Cards list as a record named "card", whereas the cases for the
// card template itself pass a plain map. The five keys must stay the same in both, since the batch
// is expected to show its cards in the same form. An empty body leaves no blank line before the
// closing tag.
Value Card(int n, std::string kind, std::string ref, std::string title, std::string body) {
  return Value::Record("card", {{"N", n},
                                {"Kind", std::move(kind)},
                                {"Ref", std::move(ref)},
                                {"Title", std::move(title)},
                                {"Body", std::move(body)}});
}

struct Golden {
  const char* name;
  // Keys must match the names the template reads. A key that is left out does not fail the render,
  // so a misspelt one shows up only as a difference in the text.
  Value::Map values;
  const char* want;
};

// A mismatch is reported and the loop goes on, so one run shows every case that differs. Several
// cases share a template name, so the printed name alone may not tell which one failed; the
// expected text does. The cases are const, so each render gets its own copy of the values.
void ExpectRenders(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.name, c.values), c.want) << c.name;
  }
}

// Covers the cards of a batch and the lines of its open list, mostly in pairs that turn one
// condition on and off. An empty Left drops its line, while two entries are joined as "chat:c1,
// news:se_2". With More at 0 the open list has no closing count; with 3 it ends in "- 3 more not
// listed", even when no lines are listed.
TEST(PromptsTest, TheBatchFileRendersEachCardAndTheOpenList) {
  // Stands for an open list that is already rendered: the batch inserts it as it is, after the
  // cards and the optional left line.
  const Value open = "<open>\n</open>";
  // In most of these templates topic 0 means the chat has no topic, so the topic is left out;
  // "back card" is the exception and prints "topic 0". A session name is quoted with its inner
  // quotes escaped, as in Build "x". With Kept true, the id and the organization stand in for the
  // name, and an empty Org reads "an organization". In "ended title", "done" and "archived" have
  // their own words and another Why, or none, reads as deleted. The durations go through
  // DurationText: 2700000 milliseconds are 2700 seconds, shown as 45m0s.
  ExpectRenders({
      {"card",
       {{"N", 1}, {"Kind", "handed"}, {"Ref", "in_1"}, {"Title", "Handed: x"}, {"Body", ""}},
       "<card n=\"1\" kind=\"handed\" ref=\"in_1\">\nHanded: x\n</card>"},
      {"card",
       {{"N", 2}, {"Kind", "chat"}, {"Ref", "c:1"}, {"Title", "T"}, {"Body", "line 1\nline 2"}},
       "<card n=\"2\" kind=\"chat\" ref=\"c:1\">\nT\nline 1\nline 2\n</card>"},
      {"batch",
       {{"Cards", L{Card(1, "news", "se_1", "A", ""), Card(2, "chat", "c", "B", "b")}},
        {"Left", L{}},
        {"Open", open}},
       "<card n=\"1\" kind=\"news\" ref=\"se_1\">\nA\n</card>\n"
       "<card n=\"2\" kind=\"chat\" ref=\"c\">\nB\nb\n</card>\n<open>\n</open>"},
      {"batch",
       {{"Cards", L{Card(1, "news", "se_1", "A", "")}},
        {"Left", L{"chat:c1", "news:se_2"}},
        {"Open", open}},
       "<card n=\"1\" kind=\"news\" ref=\"se_1\">\nA\n</card>\n<left>chat:c1, news:se_2</left>\n"
       "<open>\n</open>"},
      {"open list", {{"Lines", L{}}, {"More", 0}}, "<open>\n</open>"},
      {"open list", {{"Lines", L{}}, {"More", 3}}, "<open>\n- 3 more not listed\n</open>"},
      {"open list",
       {{"Lines", L{"handed: a (ref in_1)", "b"}}, {"More", 2}},
       "<open>\n- handed: a (ref in_1)\n- b\n- 2 more not listed\n</open>"},
      {"handed title", {{"Title", "Fix it"}, {"Session", "se_9"}}, "Handed: Fix it (session se_9)"},
      {"handed title", {{"Title", "Fix it"}, {"Session", ""}}, "Handed: Fix it"},
      {"recap title", {{"Away", DurationText(8100000)}}, "The person is back after 2h15m0s away"},
      {"news title",
       {{"Kept", false}, {"ID", "se_1"}, {"Name", "Build \"x\""}, {"Status", "idle"}},
       "Session \"Build \\\"x\\\"\": idle"},
      {"news title",
       {{"Kept", true}, {"ID", "se_1"}, {"Org", ""}, {"Status", "failed"}},
       "Session se_1 of an organization: failed"},
      {"chat title",
       {{"Askers", L{"ann", "kit"}}, {"Group", true}, {"With", "Crew"}, {"TopicTitle", "Ops"}},
       "Reply wanted: ann, kit, in the group chat Crew, topic \"Ops\""},
      {"chat title",
       {{"Askers", L{"ann"}}, {"Group", false}, {"With", "ann"}, {"TopicTitle", ""}},
       "Reply wanted: ann, in your chat with ann"},
      {"chat card",
       {{"Chat", "c1"},
        {"Topic", 0},
        {"Messages", L{M{{"Seq", 3}, {"Author", "ann"}, {"Body", "old"}, {"Stub", true}},
                       M{{"Seq", 4}, {"Author", "ann"}, {"Body", "new"}, {"Stub", false}}}}},
       "chat_id c1\n  #3 ann (older, cut): old\n  #4 ann: new"},
      {"chat card", {{"Chat", "g"}, {"Topic", 7}, {"Messages", L{}}}, "chat_id g, topic 7"},
      {"answered title",
       {{"Session", "Deploy"}, {"NoReply", true}, {"Group", false}, {"With", "kit"}},
       "The person's session \"Deploy\" closed it, no reply needed, in your chat with kit"},
      {"answered title",
       {{"Session", ""}, {"NoReply", false}, {"Group", true}, {"With", "Crew"}, {"TopicTitle", ""}},
       "The person already replied in the group chat Crew"},
      {"answered card", {{"Chat", "c1"}, {"Topic", 0}}, "chat_id c1"},
      {"answered card", {{"Chat", "g"}, {"Topic", 5}}, "chat_id g, topic 5"},
      {"ended title",
       {{"Title", "T"}, {"Session", "se_1"}, {"Why", "done"}},
       "Ended: T (session se_1), done in the inbox; it is no longer yours"},
      {"ended title",
       {{"Title", "T"}, {"Session", ""}, {"Why", "archived"}},
       "Ended: T, its session archived; it is no longer yours"},
      {"ended title",
       {{"Title", "T"}, {"Session", ""}, {"Why", "vanished"}},
       "Ended: T, its session deleted; it is no longer yours"},
      // A value left out renders as no value, never a failure.
      {"ended title", {{"Title", "T"}}, "Ended: T, its session deleted; it is no longer yours"},
      {"candidate title",
       {{"Author", "bo"}, {"Place", "Crew"}, {"TopicTitle", "Ops"}, {"Observe", true}},
       "Candidate: bo in the group chat Crew, topic \"Ops\", to nobody in particular; observe "
       "only"},
      {"candidate card",
       {{"Chat", "g"}, {"Topic", 0}, {"Seq", 11}, {"Author", "bo"}, {"Body", "anyone?"}},
       "chat_id g\n  #11 bo: anyone?"},
      {"open handed", {{"Title", "T"}, {"Ref", "in_1"}}, "handed: T (ref in_1)"},
      {"open request",
       {{"Chat", "c"}, {"Topic", 0}, {"Seq", 14}},
       "reply request: chat_id c (latest #14)"},
      {"open draft", {{"Chat", "g"}, {"Topic", 7}}, "your draft, unsent: chat_id g, topic 7"},
      {"open followed",
       {{"Kept", false}, {"ID", "se_1"}, {"Name", "Build"}, {"Told", "idle"}, {"Owns", L{}}},
       "followed: \"Build\" (se_1), last seen idle"},
      {"open followed",
       {{"Kept", true}, {"ID", "se_2"}, {"Org", "acme"}, {"Told", ""}, {"Owns", L{"a/b#1", "c"}}},
       "followed: se_2 of organization acme, kept out of memory, nothing seen yet; owns a/b#1, c"},
      {"passed title",
       {{"Name", ""}, {"Worker", "se_w"}, {"Title", "PR 3"}},
       "Passed to se_w: PR 3"},
      {"passed card",
       {{"Message", false},
        {"Item", "in_1"},
        {"Object", "a/b#3"},
        {"Worker", "se_w"},
        {"Given", false},
        {"Why", "it is gone"}},
       "inbox item in_1 of a/b#3, owned by session se_w: not given (it is gone)"},
      {"back title",
       {{"Auto", true},
        {"Name", "W"},
        {"Author", "ann"},
        {"With", "Crew"},
        {"TopicTitle", "Ops"},
        {"Asked", true}},
       "Not answered by \"W\": ann, in the group chat Crew, topic \"Ops\"; reply wanted"},
      {"back card",
       {{"Chat", "g"},
        {"Topic", 0},
        {"Worker", "se_w"},
        {"Reason", "done"},
        {"Gone", true},
        {"Seq", 4}},
       "chat_id g, topic 0, owned by session se_w: done\n  #4 is retracted, or no longer in the "
       "copy."},
      {"back card",
       {{"Chat", "g"},
        {"Topic", 7},
        {"Worker", "se_w"},
        {"Reason", "r"},
        {"Gone", false},
        {"Seq", 4},
        {"Author", "ann"},
        {"Body", "hi"}},
       "chat_id g, topic 7, owned by session se_w: r\n  #4 ann: hi"},
      {"unanswered reason", {{"For", DurationText(2700000)}}, "it did not answer in 45m0s"},
  });
}

// Covers what is told about takeovers, rotations, handed items, followed sessions and passed
// events. Cases with Kept true expect the id, the organization and one of two notices, chosen by
// Unknown: the organization does keep itself out of memory, or whether it does could not be read.
// Those cases pass no Name, so they do not show what a template would do with one.
TEST(PromptsTest, TheTurnsAndPassThroughFilesRenderTheirFacts) {
  // Empty values take their line or clause with them: "taken over" with only From renders a single
  // sentence, and a card event with an empty Body goes straight from title to link. Cut at 4000
  // adds the note about the first 4000 characters, while 0 adds none. In "follow kept out", "needs
  // you" gives the waiting sentence and "other" the idle one, so an unlisted What reads as idle. A
  // topic without a title is shown by its number, as in "the topic 7 of Crew".
  ExpectRenders({
      {"kept org", {{"Org", ""}}, "an organization"},
      {"kept org", {{"Org", "acme"}}, "organization acme"},
      {"kept out name", {{"ID", "se_1"}, {"Org", "acme"}}, "session se_1 of organization acme"},
      {"kept out",
       {{"Unknown", false}},
       "Its organization keeps itself out of memory (memory.off), so nothing it says, nor its "
       "title, is given to you, and your tools do not read it."},
      {"kept out",
       {{"Unknown", true}},
       "Whether its organization keeps itself out of memory (memory.off) could not be read, so "
       "nothing it says, nor its title, is given to you, and your tools do not read it."},
      {"kept back reason",
       {{"Org", "acme"}},
       "its reason is not given (organization acme keeps itself out of memory)"},
      {"taken over",
       {{"From", "laptop"},
        {"Handed", L{M{{"Title", "T"}, {"Ref", "in_1"}, {"State", "queued"}, {"Note", ""}},
                     M{{"Title", "U"}, {"Ref", "se_2"}, {"State", "returned"}, {"Note", "ok"}}}},
        {"Following", L{"\"Build\" (se_1)"}},
        {"Owns", L{"a/b#1"}},
        {"Drafts", L{"chat_id c"}},
        {"Elsewhere", L{}},
        {"Back", L{}},
        {"LeftOut", 2}},
       "Moved to this device from laptop; the secretary conversation there has ended.\n"
       "Handed:\n  - \"T\" (in_1, queued)\n  - \"U\" (se_2, returned): ok\n"
       "Followed here: \"Build\" (se_1). They own: a/b#1.\n"
       "Your unsent drafts: chat_id c.\n2 more not listed."},
      {"taken over",
       {{"From", "pc"}},
       "Moved to this device from pc; the secretary conversation "
       "there has ended."},
      {"taken over draft", {{"Chat", "g"}, {"Topic", 3}}, "chat_id g, topic 3"},
      {"rotated",
       {{"Handoff", "all done"}, {"Open", "<open>\n</open>"}},
       "You are a new secretary session: your predecessor was rotated. Its hand-off:\n\nall "
       "done\n\n<open>\n</open>"},
      {"rotated",
       {{"Handoff", ""}, {"Open", "<open>\n</open>"}},
       "You are a new secretary session: your predecessor was rotated. It left no hand-off.\n\n"
       "<open>\n</open>"},
      {"handed session",
       {{"Kept", false},
        {"ID", "se_1"},
        {"Name", "Build"},
        {"Harness", "claude"},
        {"Workdir", "/w"},
        {"Status", "idle"},
        {"Ref", "se_1"}},
       "session \"Build\" (se_1), claude in /w, idle; ref \"se_1\""},
      {"handed session",
       {{"Kept", true},
        {"ID", "se_1"},
        {"Org", "acme"},
        {"Unknown", false},
        {"Harness", "codex"},
        {"Status", "working"},
        {"Ref", "se_1"}},
       "session se_1 of organization acme, codex, working; ref \"se_1\"\nIts organization keeps "
       "itself out of memory (memory.off), so nothing it says, nor its title, is given to you, "
       "and your tools do not read it."},
      {"handed requests",
       {{"Kept", false},
        {"ID", "se_1"},
        {"Name", "B"},
        {"Agent", "rev"},
        {"Harness", "claude"},
        {"Workdir", "/w"},
        {"Status", "waiting"},
        {"Ref", "in_2"}},
       "what session \"B\" (se_1) of Agent rev, claude in /w, waiting asks the person; ref "
       "\"in_2\""},
      {"handed requests",
       {{"Kept", true},
        {"ID", "se_1"},
        {"Org", "acme"},
        {"Unknown", true},
        {"Agent", ""},
        {"Harness", "claude"},
        {"Status", ""},
        {"Ref", "in_2"}},
       "what session se_1 of organization acme asks the person; ref \"in_2\"\nWhether its "
       "organization keeps itself out of memory (memory.off) could not be read, so nothing it "
       "says, nor its title, is given to you, and your tools do not read it."},
      {"handed chat",
       {{"With", "ann"}, {"Chat", "c1"}, {"LastActor", "ann"}, {"Ref", "in_3"}},
       "the person's chat with ann (chat_id c1), last by ann; ref \"in_3\""},
      {"handed entry",
       {{"Title", "PR 3"},
        {"Why", L{"review requested", "mentioned"}},
        {"LastActor", "bo"},
        {"Ref", "in_4"},
        {"Events", L{"v2 pull_request.synchronize: pushed", "v3: closed"}}},
       "the inbox entry \"PR 3\" (review requested, mentioned, last by bo); ref \"in_4\"\n"
       "Its object's events since you were last given it:\n- v2 pull_request.synchronize: "
       "pushed\n- v3: closed"},
      {"object event", {{"Version", 2}, {"Event", ""}, {"Text", "x"}}, "v2: x"},
      {"object events more",
       {{"Object", "gh:1#2"}},
       "later events not listed: quav webhook object-events gh:1#2"},
      {"handed unreadable",
       {{"Title", "T"}, {"Ref", "in_5"}, {"Err", "gone"}},
       "T (ref \"in_5\"), which can no longer be read: gone"},
      {"brief failed",
       {{"Kept", false},
        {"ID", "se_1"},
        {"Name", "B"},
        {"Uncertain", true},
        {"Reason", "it ended"},
        {"Brief", "do x"},
        {"Cut", 4000}},
       "The brief of session \"B\" (se_1) may not have reached it: it ended.\n<brief>\ndo "
       "x\n</brief>\nOnly its first 4000 characters are here."},
      {"follow unobserved",
       {{"Name", "B"}, {"ID", "se_1"}},
       "Followed session \"B\" (se_1) is idle; no completed turn seen."},
      {"follow needs you",
       {{"Name", "B"}, {"ID", "se_1"}},
       "Followed session \"B\" (se_1) waits on an answer."},
      {"follow stalled",
       {{"Name", "B"},
        {"ID", "se_1"},
        {"Status", "working"},
        {"For", "30m0s"},
        {"Since", "09:00"},
        {"Latest", "compiling"}},
       "Followed session \"B\" (se_1) has been working with nothing new for 30m0s, since "
       "09:00.\n<latest>\ncompiling\n</latest>"},
      {"follow failed", {{"Name", "B"}, {"ID", "se_1"}}, "Followed session \"B\" (se_1) failed."},
      {"follow finished",
       {{"Name", "B"},
        {"ID", "se_1"},
        {"Answered", true},
        {"Ends", true},
        {"Reply", "done"},
        {"Cut", 0}},
       "Followed session \"B\" (se_1) finished its turn. It answers your message. You follow it "
       "no longer.\n<reply>\ndone\n</reply>"},
      {"follow kept out",
       {{"ID", "se_1"},
        {"Org", ""},
        {"Unknown", true},
        {"What", "needs you"},
        {"Answered", false},
        {"Ends", false}},
       "Followed session se_1 of an organization waits on an answer.\nWhether its organization "
       "keeps itself out of memory (memory.off) could not be read, so nothing it says, nor its "
       "title, is given to you, and your tools do not read it."},
      {"follow kept out",
       {{"ID", "se_1"},
        {"Org", "acme"},
        {"Unknown", false},
        {"What", "other"},
        {"Answered", false},
        {"Ends", true}},
       "Followed session se_1 of organization acme is idle; no completed turn seen. You follow "
       "it no longer.\nIts organization keeps itself out of memory (memory.off), so nothing it "
       "says, nor its title, is given to you, and your tools do not read it."},
      {"card event",
       {{"Object", "a/b#3"}, {"Title", "PR 3 merged"}, {"Body", ""}, {"Link", "https://x/3"}},
       "A webhook card on a/b#3, which this session owns, passed on by the person's "
       "secretary:\nPR 3 merged\nhttps://x/3"},
      {"topic message title",
       {{"Author", "ann"}, {"Seq", 9}, {"TopicTitle", ""}, {"Topic", 7}, {"With", "Crew"}},
       "ann, #9 in the topic 7 of Crew"},
      {"chat-message event",
       {{"With", "Crew"},
        {"Chat", "g"},
        {"TopicTitle", "Ops"},
        {"Topic", 7},
        {"Seq", 9},
        {"Author", "ann"},
        {"Asked", true},
        {"Body", "status?"}},
       "A message in Crew (chat_id g), topic \"Ops\" (7), which this session owns, passed on "
       "by the person's secretary:\n#9 ann, asking the person for a reply: status?"},
  });
}

TEST(PromptsTest, TheInstructionsAndTheSpokenRuleAreOneTextEach) {
  const std::string& text = DefaultInstructions();
  // Rendering the file again must give the same text as the cached copy, so the instructions may
  // not depend on values passed in.
  EXPECT_EQ(text, Prompts().Text("instructions.tmpl"));
  // With a start position of 0, rfind can match only at the very beginning, so this tests the
  // prefix without searching the whole text.
  EXPECT_EQ(text.rfind("You are the person's secretary in quav", 0), 0u);
  EXPECT_NE(text.back(), '\n') << "one trailing line feed is removed";
  // Each point, in order.
  size_t at = 0;
  for (const char* point :
       {"start_session", "Blocks tagged quav", "\"batch\"", "hand_back", "已转给本人", "回头告诉你",
        "未核实", "own instruction", "at most 100 words"}) {
    // The search starts where the previous phrase was found, so the phrases must occur in the
    // listed order. Moving a section of the instructions fails here even if its wording is
    // unchanged, unless the phrase also occurs later.
    size_t found = text.find(point, at);
    // Stops the test at the first phrase not found, because npos as the next start would make the
    // later searches fail too and hide the real cause.
    ASSERT_NE(found, std::string::npos) << point;
    at = found;
  }
  const std::string voice = Prompts().Text("spoken.tmpl", Value(M{{"VoiceOnly", true}}));
  const std::string text_too = Prompts().Text("spoken.tmpl", Value(M{{"VoiceOnly", false}}));
  EXPECT_NE(voice.find("\"文字\""), std::string::npos);
  // The phrase saying that the details are in the text must be absent when only voice is given and
  // present otherwise, so swapping the two branches of VoiceOnly fails.
  EXPECT_EQ(voice.find("细节在文字里"), std::string::npos);
  EXPECT_NE(text_too.find("细节在文字里"), std::string::npos);
  EXPECT_EQ(text_too.find("请回复“文字”"), std::string::npos);
  // The closing tag must be the last thing in the text, with not even a line feed after it.
  EXPECT_EQ(text_too.rfind("</spoken>"), text_too.size() - std::string("</spoken>").size());
}

// Accepted references come out in one canonical form, so that different spellings of an object
// compare equal. Leading zeros go: "chat:abc:007" becomes "chat:abc:7". Owner and repository are
// lowercased, and an address of Owner/Repo pull 12 becomes "owner/repo#12", the same as the short
// form. The name repeats the object, except for a gh: reference, where it is empty.
TEST(ObjectRefTest, ThePatternsReadOwnedObjects) {
  struct Case {
    const char* text;
    std::optional<ObjectRef> want;
  };
  // The refusals mark the limits of each pattern. Zero is no valid number, and
  // 12345678901234567890 exceeds the largest signed 64-bit value, 9223372036854775807; for gh:
  // both limits hold for the repository id too. Space around a reference is trimmed, but other
  // words before it are not skipped. After the number an address may go on with "/files" or a
  // fragment, but not with a letter, as in "12x". A chat id may hold an underscore but no hyphen.
  const Case cases[] = {
      {"chat:abc:007", ObjectRef{"topic", "chat:abc:7", "chat:abc:7"}},
      {"  chat:ch_1:12\n", ObjectRef{"topic", "chat:ch_1:12", "chat:ch_1:12"}},
      {"chat:abc:0", std::nullopt},
      {"chat:abc:12345678901234567890", std::nullopt},
      {"chat:a-b:1", std::nullopt},
      {"gh:123#45", ObjectRef{"github", "gh:123#45", ""}},
      {"gh:123#0", std::nullopt},
      {"gh:123#12345678901234567890", std::nullopt},
      {"gh:123456789012345678901#1", std::nullopt},
      {"gh:0#5", std::nullopt},
      {"gh:99999999999999999999#5", std::nullopt},
      {"gh:0077#5", ObjectRef{"github", "gh:77#5", ""}},
      {"Owner/Repo#12", ObjectRef{"github", "owner/repo#12", "owner/repo#12"}},
      {"my.org/re_po-2#0012", ObjectRef{"github", "my.org/re_po-2#12", "my.org/re_po-2#12"}},
      {"https://github.com/Owner/Repo/pull/12",
       ObjectRef{"github", "owner/repo#12", "owner/repo#12"}},
      {"http://www.github.com/owner/repo/issues/12#issuecomment-1",
       ObjectRef{"github", "owner/repo#12", "owner/repo#12"}},
      {"https://github.com/owner/repo/pull/12/files",
       ObjectRef{"github", "owner/repo#12", "owner/repo#12"}},
      {"https://github.com/owner/repo/pull/12x", std::nullopt},
      {"https://gitlab.com/owner/repo/pull/12", std::nullopt},
      {"https://github.com/owner/repo/commit/12", std::nullopt},
      {"owner/repo", std::nullopt},
      {"", std::nullopt},
      {"see owner/repo#12", std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared afresh for each case, so that a parse that throws leaves it empty and not holding
    // the previous result.
    std::optional<ObjectRef> got;
    EXPECT_NO_THROW(got = ParseObjectRef(c.text)) << c.text;
    // Compares all three fields when both sides hold a reference; an empty result equals only an
    // expected nullopt.
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ObjectRefTest, TheWordTablesHoldTheRoutersStates) {
  // Number 3 is where the two tables part: a candidate is over budget, a passed item was not
  // given. Numbers 1 and 2 read the same in both.
  EXPECT_EQ(CandidateStates().at(3), "over_budget");
  // The size is checked as well, so adding a state to the table means changing this test.
  EXPECT_EQ(CandidateStates().size(), 4u);
  EXPECT_EQ(PassedStates().at(3), "not_given");
  EXPECT_EQ(PassedStates().size(), 3u);
  EXPECT_TRUE(OwnershipEnders().contains("issues.closed"));
  // Events are matched by their full name: closing a pull request counts only with the ".merged"
  // or ".unmerged" ending, and the shorter name is not treated as a prefix.
  EXPECT_FALSE(OwnershipEnders().contains("pull_request.closed"));
}

}  // namespace
}  // namespace quav::secretary::service
