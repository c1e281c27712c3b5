/*
 * Exercises the table's checks, its lookups and the two pure helpers, Keys and ParentOf. Refusals
 * are tried by two routes: Parse throws, so its text can be compared whole, while ParseOrStop ends
 * the process and needs death tests. The lookups by name run against the shipped table, so those
 * expectations change with kinds.json; the other tests carry their own small documents or
 * hand-built kinds and do not depend on it.
 */
#include "server/pkg/feedkinds/feedkinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace quav::feedkinds {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Gives the text of the base::Error that Parse throws, or "<parsed>" when it throws nothing, so a
// document accepted by mistake shows up as an unequal text. An exception of another type is not
// caught here and fails the calling test.
std::string Failure(std::string_view doc) {
  try {
    Parse(doc);
  } catch (const base::Error& e) {
    return e.text();
  }
  return "<parsed>";
}

// A table that fails stops the program with its failure, as the shipped one would at start.
TEST(FeedKindsTest, ATableThatFailsStopsTheProgram) {
  // EXPECT_DEATH runs the statement in a child process, so the stop does not end the test program.
  // The pattern is a regular expression matched against the child's stderr, hence the escaped dot
  // in the file name.
  EXPECT_DEATH(ParseOrStop(R"({"chat": {"reset": ["chatz"]}})"),
               "^feedkinds: kinds\\.json: chat: no mark \"chatz\"");
  // A truncated document fails in the decoder, whose wording is not pinned: only the prefix is
  // matched.
  EXPECT_DEATH(ParseOrStop(R"({"chat": )"), "^feedkinds: kinds\\.json: ");
  EXPECT_DEATH(ParseOrStop(R"({"chat": {"kinds": {"chat": {"cascade": ["chat"]}}}})"),
               "^feedkinds: kinds\\.json: chat chat: cascades to \"chat\", no other kind of it");
  // A document that passes the checks returns normally, so this one runs in the test's own
  // process.
  EXPECT_THAT(ParseOrStop(R"({"chat": {"reset": ["chats"]}})").at("chat").Reset,
              ElementsAre("chats"));
}

TEST(FeedKindsTest, TheShippedTableLoadsWithItsSourcesAndKinds) {
  Load();
  const Sources& t = Table();
  std::vector<std::string> names;
  for (const auto& [name, source] : t) names.push_back(name);
  // Sources is a sorted map, so the names come in alphabetical order whatever their order in
  // kinds.json. ElementsAre wants the exact list: a source added to the shipped table must be
  // added here at its sorted place.
  EXPECT_THAT(names, ElementsAre("chat", "devices", "flow", "memory", "project", "session",
                                 "viewer", "voice"));
  EXPECT_THAT(SourceOf("chat").Reset, ElementsAre("chats", "inbox", "orgs", "settings"));
  EXPECT_THAT(SourceOf("session").Frame, ElementsAre("agents"));
  EXPECT_THAT(SourceOf("viewer").Reset, IsEmpty());

  const Kind& chat = KindOf("chat", "chat");
  EXPECT_THAT(chat.Marks, ElementsAre(Pair("chats", "key")));
  EXPECT_THAT(chat.Cascade, ElementsAre("message", "topic"));
  EXPECT_EQ(chat.Newer, "chat");
  // The two forms of a parent rule: "prefix" cuts the record's key, while "session_id" names a
  // member of the record's body.
  EXPECT_EQ(KindOf("chat", "message").Parent, "prefix");
  EXPECT_EQ(KindOf("session", "op").Parent, "session_id");
  EXPECT_THAT(KindOf("session", "op").Marks, IsEmpty());
  // MarkRules is a vector, so the order of the pairs is part of what is expected.
  EXPECT_THAT(KindOf("memory", "setting").Marks,
              ElementsAre(Pair("memory", "key"), Pair("settings", "key")));
  EXPECT_THAT(KindOf("session", "session").PageMarks, ElementsAre(Pair("copies", "last")));

  // Presence moves its group only by pages, which frame application does not move.
  EXPECT_THAT(KindOf("devices", "presence").Marks, IsEmpty());
  EXPECT_THAT(KindOf("devices", "presence").PageMarks, ElementsAre(Pair("presence", "key")));

  // What the table lacks reads as empty.
  EXPECT_THAT(SourceOf("nosuch").Kinds, IsEmpty());
  // An unlisted name yields a reference to an empty Kind, so callers need no null check. Both ways
  // of missing are tried: an unknown kind of a known source, and a known kind name under an
  // unknown source.
  const Kind& none = KindOf("chat", "nosuch");
  EXPECT_TRUE(none.Marks.empty() && none.Parent.empty() && none.Cascade.empty() &&
              none.Newer.empty());
  EXPECT_TRUE(KindOf("nosuch", "chat").Marks.empty());
}

// The expected texts are whole and carry no "feedkinds: kinds.json: " prefix, which belongs to
// ParseOrStop. A kind without a parent rule may use neither "parent" nor "key+parent", as its
// parent would come out empty for every record. A cascade must name a different kind of the same
// source, so naming itself is refused like naming an unlisted one.
TEST(FeedKindsTest, ChecksRefuseWhatTheCopyCouldNotApply) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"chat": {"reset": ["chats", "chatz"]}})", R"(chat: no mark "chatz")"},
      {R"({"chat": {"frame": ["x"]}})", R"(chat: no mark "x")"},
      {R"({"chat": {"kinds": {"chat": {"marks": {"chatz": "key"}}}}})",
       R"(chat chat: mark "chatz" moved "key")"},
      {R"({"chat": {"kinds": {"chat": {"pageMarks": {"chats": "keys"}}}}})",
       R"(chat chat: mark "chats" moved "keys")"},
      {R"({"chat": {"kinds": {"m": {"marks": {"chats": "parent"}}}}})",
       "chat m: moves chats by a parent it has none of"},
      {R"({"chat": {"kinds": {"m": {"pageMarks": {"chats": "key+parent"}}}}})",
       "chat m: moves chats by a parent it has none of"},
      {R"({"chat": {"kinds": {"chat": {"cascade": ["message"]}}}})",
       R"(chat chat: cascades to "message", no other kind of it)"},
      {R"({"chat": {"kinds": {"chat": {"cascade": ["chat"]}}}})",
       R"(chat chat: cascades to "chat", no other kind of it)"},
      {R"({"chat": {"reset": "chats"}})", "chat reset is not a list"},
      {R"({"chat": {"kinds": {"chat": {"parent": 3}}}})", "chat chat parent is not a text"},
      {R"([1])", "the table is not an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure(c.doc), c.want) << c.doc;
  EXPECT_THAT(Failure("{"), ::testing::HasSubstr("parse error"));

  // Unknown members, nulls and unchecked names pass.
  const Sources t = Parse(
      R"({"chat": {"extra": 1, "reset": null, "kinds": {"chat": {"newer": "nosuch",
          "parent": "whatever", "marks": {"chats": "parent"}, "x": []}, "m": {}}}})");
  // The merge rule's name is kept as written, without a check. The kind's "parent" mark passes
  // here, unlike the refused ones above, because the kind has a parent rule, and any text will do
  // for that.
  EXPECT_EQ(KindIn(t, "chat", "chat").Newer, "nosuch");
  EXPECT_TRUE(KindIn(t, "chat", "m").Marks.empty());
}

// A whole move is expected with no keys even when the record has both a key and a parent. Equal
// key and parent give one entry, not two, and "dev/" gives none under "last" because nothing
// follows its slash.
TEST(FeedKindsTest, KeysByRule) {
  struct Case {
    const char* rule;
    const char* key;
    const char* parent;
    bool whole;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"key", "k", "p", false, {"k"}},
      {"key", "", "p", false, {}},
      {"parent", "k", "p", false, {"p"}},
      {"parent", "k", "", false, {}},
      {"key+parent", "k", "p", false, {"k", "p"}},
      {"key+parent", "k", "k", false, {"k"}},
      {"key+parent", "", "p", false, {"p"}},
      {"key+parent", "", "", false, {}},
      {"last", "dev/se1", "", false, {"se1"}},
      {"last", "abc", "", false, {"abc"}},
      {"last", "dev/", "", false, {}},
      {"whole", "", "", true, {}},
      {"whole", "k", "p", true, {}},
      {"other", "k", "p", false, {}},
  };
  for (const auto& c : cases) {
    const Moved m = Keys(c.rule, c.key, c.parent);
    EXPECT_EQ(m.whole, c.whole) << c.rule << " " << c.key;
    EXPECT_EQ(m.keys, c.keys) << c.rule << " " << c.key;
  }
}

// The prefix rule cuts at the last slash ("a/b/c" gives "a/b") and works with an empty body. The
// member rule skips a "subject" nested deeper, takes the last of two duplicates, and needs the
// entire body to be valid JSON: trailing text or a missing brace yields an empty parent even
// though the member was already seen.
TEST(FeedKindsTest, ParentOfByRule) {
  Kind none;
  Kind prefix;
  prefix.Parent = "prefix";
  Kind member;
  member.Parent = "subject";
  struct Case {
    const Kind* kind;
    const char* key;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {&none, "c1/17", R"({"subject":"s"})", ""},
      {&prefix, "c1/17", "", "c1"},
      {&prefix, "a/b/c", "", "a/b"},
      {&prefix, "abc", "", ""},
      {&member, "k", R"({"a":[1,{"subject":"no"}],"subject":"s1"})", "s1"},
      {&member, "k", R"({"subject":"s\u00e9"})", "s\xc3\xa9"},
      {&member, "k", R"({"subject":"s1","subject":"s2"})", "s2"},
      {&member, "k", R"({"subject":7})", ""},
      {&member, "k", R"({"subject":null})", ""},
      {&member, "k", R"({"other":"s1"})", ""},
      {&member, "k", R"(["subject","s1"])", ""},
      {&member, "k", "not json", ""},
      {&member, "k", R"({"subject":"s1"} trailing)", ""},
      {&member, "k", R"({"subject":"s1")", ""},
      {&member, "k", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentOf(*c.kind, c.key, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace quav::feedkinds
