/*
 * Checks the row facts and the merge rules through tables of small JSON bodies, each with the
 * result it must give. The fact tables call factsOf and compare columns; the form checks write a
 * default record with the codec and then disturb its text. The merge table looks its rules up by
 * name, so newerRules is exercised along with them. The remaining tests pin single values, such as
 * a form mark and the rounding of stamps, which stored rows depend on.
 */
#include "app/module/records/service/facts.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/sha256.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/memory.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {
namespace {

// The form is not compared here, as most of these bodies are shortened by hand; the test of
// written forms below covers it.
TEST(FactsTest, WhatEachKindsBodyGivesItsRow) {
  // One body and the facts it must give. Members left out of want keep the defaults of Facts, so a
  // case also claims that nothing else was filled in.
  struct Case {
    const char* source;
    const char* kind;
    const char* key;
    const char* body;
    Facts want;
  };
  // 20454 days after 1970-01-01, that is 56 years of 365 days and 14 leap days, times 86400000
  // milliseconds.
  const int64_t t1 = 1767225600000;  // 2026-01-01T00:00:00Z
  // The table covers the branches of factsOf and their edges. A "seq" given as text fails the
  // decode just as broken JSON does. The inbox item with both a chat and an invitation must carry
  // only the invite tag, and its half second of snooze must survive as 500 milliseconds. A snooze
  // stamp that does not read gives kZeroTimeMs, while an absent one leaves due at 0. The session
  // keys "d1/se1" and "se1" show the parent built with and without a "/".
  const Case cases[] = {
      // Bodies that do not decode keep the defaults: the key's prefix as parent.
      {"chat", "message", "c1/9", "not json", {.parent = "c1"}},
      {"chat", "message", "c1/9", R"({"seq":"9"})", {.parent = "c1"}},
      {"chat",
       "message",
       "c1/9",
       R"({"seq":9,"body":"hello"})",
       {.parent = "c1", .sort = 9, .text = "hello"}},
      {"chat",
       "message",
       "c1/9",
       R"({"seq":9,"topic":3})",
       {.parent = "c1", .sort = 9, .state = 3}},
      {"chat", "chat", "c1", R"({"last_at":"2026-01-01T00:00:00Z"})", {.sort = t1}},
      {"chat", "chat", "c1", R"({"last_at":""})", {.sort = kZeroTimeMs}},
      {"chat", "topic", "c1/4", R"({"last_seq":12})", {.parent = "c1", .sort = 12}},
      {"chat", "org", "o1", R"({"id":"o1","slug":"Wren"})", {.tags = "\ns:Wren\n"}},
      {"chat",
       "inbox",
       "i1",
       R"({"state":2,"updated_at":"2026-01-01T00:00:00Z","chat":"c1","invitation":"v1",
           "snoozed_until":"2026-01-01T00:00:00.5Z"})",
       {.tags = "\ninvite\n", .sort = t1, .state = 2, .due = t1 + 500}},
      {"chat",
       "inbox",
       "i1",
       R"({"chat":"c1","updated_at":"x","snoozed_until":"later"})",
       {.tags = "\nchat\n", .sort = kZeroTimeMs, .due = kZeroTimeMs}},
      {"chat", "inbox", "i1", R"({"updated_at":"2026-01-01T00:00:00Z"})", {.sort = t1}},
      {"devices", "device", "d/1", R"({"x":1})", {}},
      {"project",
       "project",
       "p/1",
       R"({"org":"o1","state":1,"updated_at":"2026-01-01T00:00:00Z"})",
       {.tags = "\no:o1\n", .sort = t1, .state = 1}},
      {"project",
       "project",
       "p1",
       R"({"state":2,"version":"3"})",
       {.tags = "\npersonal\n", .sort = kZeroTimeMs, .state = 2}},
      {"project",
       "subject",
       "s1",
       R"({"project":"p1","state":1})",
       {.parent = "p1", .sort = kZeroTimeMs, .state = 1}},
      {"project", "chat", "a/b", R"({"last_at":"2026-01-01T00:00:00Z"})", {.parent = "a"}},
      {"session",
       "meta",
       "se1",
       R"({"subject":"s1","work_status":3,"device":"d1"})",
       {.parent = "s1", .owner_device = "d1", .sort = kZeroTimeMs, .state = 3}},
      {"session",
       "op",
       "op1",
       R"({"session_id":"se1","version":7,"state":2,"device":"d1","created_at":"2026-01-01T00:00:00Z"})",
       {.parent = "se1", .owner_device = "d1", .sort = 7, .state = 2}},
      {"session",
       "session",
       "d1/se1",
       R"({"project_id":"p1","state":1,"updated_at":"2026-01-01T00:00:00Z"})",
       {.parent = "d1/p1", .sort = t1, .state = 1}},
      {"devices",
       "session",
       "se1",
       R"({"project_id":"p1"})",
       {.parent = "se1/p1", .sort = kZeroTimeMs}},
      {"memory",
       "memory",
       "m1",
       R"({"title":"T","text":"x","tags":["a","b"],"project_id":"p1","state":1,
           "updated_at":"2026-01-01T00:00:00Z","scope":3})",
       {.tags = "\nt:a\nt:b\np:p1\nl:3\nk:p:p1\n",
        .sort = t1,
        .state = 1,
        .title = "T",
        .text = "x"}},
      {"memory",
       "memory",
       "m1",
       R"({"title":"T","text":"x","state":2})",
       {.tags = "\nl:1\nk:a\n", .sort = kZeroTimeMs, .state = 2}},
      {"chat", "other", "a/b/c", R"({})", {.parent = "a/b"}},
  };
  for (const auto& c : cases) {
    // Several cases share source, kind and key, so the body is in the trace to show which one
    // failed.
    SCOPED_TRACE(std::string(c.source) + " " + c.kind + " " + c.body);
    const Facts f = factsOf(c.source, c.kind, c.key, c.body);
    EXPECT_EQ(f.parent, c.want.parent);
    EXPECT_EQ(f.tags, c.want.tags);
    EXPECT_EQ(f.owner_device, c.want.owner_device);
    EXPECT_EQ(f.sort, c.want.sort);
    EXPECT_EQ(f.state, c.want.state);
    EXPECT_EQ(f.due, c.want.due);
    EXPECT_EQ(f.title, c.want.title);
    EXPECT_EQ(f.text, c.want.text);
  }
}

// A body in its record's written form, and the same record in another text.
template <class R>
void ExpectForm(const char* source, const char* kind) {
  SCOPED_TRACE(std::string(source) + " " + kind);
  // A default record is enough: the check is about how the text is written, not about what the
  // members hold.
  R r;
  const std::string written = api::ToJSON(r);
  EXPECT_EQ(factsOf(source, kind, "k", written).form, formMark(api::WrittenFormOf<R>()));
  // The trailing blank changes no member, but the text is no longer byte for byte the codec's, so
  // the mark must be 0.
  EXPECT_EQ(factsOf(source, kind, "k", written + " ").form, 0);
  std::string unknown = written;
  // Position 1 is just after the opening brace, so the body starts with a member the codec would
  // not write for this record.
  unknown.insert(1, R"("x":1,)");
  EXPECT_EQ(factsOf(source, kind, "k", unknown).form, 0);
}

// Each pair of source and kind must lead factsOf to the record type named beside it. A branch that
// decoded the body but forgot to set the form would fail here.
TEST(FactsTest, ABodyInItsRecordsWrittenFormIsMarkedSo) {
  ExpectForm<api::Device>("devices", "device");
  ExpectForm<api::Session>("session", "session");
  ExpectForm<api::SessionMeta>("session", "meta");
  ExpectForm<api::SessionOp>("session", "op");
  ExpectForm<api::Chat>("chat", "chat");
  ExpectForm<api::ChatMessage>("chat", "message");
  ExpectForm<api::ChatTopic>("chat", "topic");
  ExpectForm<api::InboxItem>("chat", "inbox");
  ExpectForm<api::SyncedOrg>("chat", "org");
  ExpectForm<api::Project>("project", "project");
  ExpectForm<api::Subject>("project", "subject");
  ExpectForm<api::Memory>("memory", "memory");
  // The kinds whose records no reader writes into an answer, and bodies that do not read.
  EXPECT_EQ(factsOf("devices", "presence", "k", "{}").form, 0);
  // Neither body gets as far as the form check: the first is not JSON, and the second has a number
  // where the id is a text.
  EXPECT_EQ(factsOf("devices", "device", "k", "not json").form, 0);
  EXPECT_EQ(factsOf("devices", "device", "k", R"({"id":7})").form, 0);
}

// The expected number is written out, not computed, because a change to the hash would otherwise
// pass unnoticed while marks already stored stopped matching.
TEST(FactsTest, AFormsMarkIsTheSameInEveryBuild) {
  // Kept beside stored bodies: FNV-1a of the form's text, as a signed number.
  EXPECT_EQ(formMark("Device/0123456789abcdef"), int64_t{5356361552350549664});
  // The texts differ in their last byte only. The hash is equal up to there, and the last step, an
  // exclusive or and a multiplication by an odd number, cannot bring two different bytes to the
  // same value.
  EXPECT_NE(formMark("Device/0123456789abcdef"), formMark("Device/0123456789abcdee"));
  // With no bytes to hash, the starting value itself comes back, as the signed number
  // -3750763034362895579.
  EXPECT_NE(formMark(""), 0);
}

// The tags are read through factsOf, so the expected texts include the framing line feeds and the
// project tag, which MemoryTags puts before the level tags.
TEST(FactsTest, LevelTagsByScope) {
  struct Case {
    const char* body;
    const char* want;
  };
  // An absent scope and scope 0 both give "l:1" and "k:a". Scope 2 without an organisation and
  // scope 3 without a project keep their "l:" number but fall back to "k:a". In the scope 4 case
  // the project still gets its "p:" tag, while the "k:" tag goes by the subject.
  const Case cases[] = {
      {R"({})", "\nl:1\nk:a\n"},
      {R"({"scope":0,"org_id":"o"})", "\nl:1\no:o\nk:a\n"},
      {R"({"scope":2,"org_id":"o"})", "\nl:2\no:o\nk:o:o\n"},
      {R"({"scope":2})", "\nl:2\nk:a\n"},
      {R"({"scope":4,"subject_id":"s","project_id":"p"})", "\np:p\nl:4\nj:s\nk:s:s\n"},
      {R"({"scope":3,"subject_id":"s"})", "\nl:3\nj:s\nk:a\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(factsOf("memory", "memory", "m", c.body).tags, c.want) << c.body;
}

TEST(FactsTest, StampsAndDigests) {
  // 1.9 milliseconds after the epoch gives 1: the fraction is dropped, not rounded.
  EXPECT_EQ(stampMs("1970-01-01T00:00:00.0019Z"), 1);
  // Half a millisecond before the epoch must give -1; dropping the fraction towards zero would
  // give 0 and put the stamp on the wrong side of the epoch.
  EXPECT_EQ(stampMs("1969-12-31T23:59:59.9995Z"), -1) << "fractions are dropped downwards";
  // The offset is taken off, so 01:00 at +01:00 is midnight UTC, the same number as t1 in the
  // first test.
  EXPECT_EQ(stampMs("2026-01-01T01:00:00+01:00"), 1767225600000);
  EXPECT_EQ(stampMs(""), kZeroTimeMs);
  EXPECT_EQ(stampMs("0001-01-01T00:00:00Z"), kZeroTimeMs);

  // The texts differ but the instant is the same, so the comparison cannot be one of strings.
  EXPECT_EQ(cmpStamp("2026-01-01T00:00:00Z", "2026-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(cmpStamp("2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z"), -1);
  EXPECT_EQ(cmpStamp("2026-01-01T00:00:01Z", "2026-01-01T00:00:00Z"), 1);
  EXPECT_EQ(cmpStamp("x", "2026-01-01T00:00:00Z"), std::nullopt);

  EXPECT_EQ(textSha("", ""), "");
  const std::string sha = textSha("T", "x");
  EXPECT_EQ(sha.size(), 32u);
  EXPECT_EQ(sha, textSha("T", "x"));
  // The length 3 is passed because a string made from the bare literal would end at the zero byte
  // and hold only "T".
  EXPECT_EQ(sha, base::Sha256Hex(std::string("T\0x", 3)).substr(0, 32));
  EXPECT_NE(textSha("Tx", ""), textSha("T", "x"));
  // An empty title alone does not make the digest empty; both parts must be.
  EXPECT_NE(textSha("", "x"), "");
}

// Replacing is the answer in doubt: ties and bodies that do not decode must give true, and false
// needs a stored version shown to be newer.
TEST(FactsTest, MergeRulesKeepTheNewerVersion) {
  struct Case {
    const char* rule;
    const char* stored;
    const char* arriving;
    bool replaces;
  };
  const char* kT0 = "2026-01-01T00:00:00Z";
  const char* kT1 = "2026-01-01T00:00:01Z";
  // Builds an inbox body from the two stamps the inbox rule compares.
  auto item = [](const char* state_at, const char* updated_at) {
    return std::string(R"({"state_at":")") + state_at + R"(","updated_at":")" + updated_at +
           R"("})";
  };
  const std::string same = item(kT1, kT1);
  const std::string earlier_state = item(kT0, kT1);
  const std::string earlier_state_later_update = item(kT0, "2026-01-01T00:00:02Z");
  // The update stamp is earlier than the stored one, yet the item must replace, because its state
  // stamp does not read and the two cannot be ordered.
  const std::string bad_stamp = item("x", kT0);
  const std::string both_earlier = item(kT0, kT0);
  // The cases keep pointers into the strings above, which must therefore outlive the table
  // unchanged. Memory version "x" counts as 0 and so replaces "-1". The version of twenty nines is
  // held at 9223372036854775807, which ties with the arriving one and lets it in. The project pair
  // "9" and "10" shows that versions are compared as numbers. The stored "Version" must be read as
  // the version for the arriving "9" to be refused.
  const Case cases[] = {
      {"inbox", same.c_str(), same.c_str(), true},
      {"inbox", same.c_str(), earlier_state.c_str(), false},
      {"inbox", same.c_str(), both_earlier.c_str(), false},
      {"inbox", same.c_str(), earlier_state_later_update.c_str(), true},
      {"inbox", same.c_str(), bad_stamp.c_str(), true},
      {"inbox", "not json", earlier_state.c_str(), true},
      {"topic", R"({"last_seq":5})", R"({"last_seq":5})", true},
      {"topic", R"({"last_seq":5})", R"({"last_seq":4})", false},
      {"topic", R"({"last_seq":5})", R"({"last_seq":"6"})", true},
      {"chat", R"({"message_count":5,"read_seq":5})", R"({"message_count":5,"read_seq":5})", true},
      {"chat", R"({"message_count":5,"read_seq":5})", R"({"message_count":4,"read_seq":5})", false},
      {"chat", R"({"message_count":5,"read_seq":5})", R"({"message_count":5,"read_seq":4})", false},
      {"chat", R"({"message_count":5,"read_seq":5})", R"({"message_count":6,"read_seq":3})", true},
      {"op", R"({"version":3})", R"({"version":3})", true},
      {"op", R"({"version":3})", R"({"version":2})", false},
      {"op", R"({"version":3})", R"({"version":"4"})", true},
      {"memory", R"({"version":"3"})", R"({"version":""})", false},
      {"memory", R"({"version":"3"})", R"({"version":"3"})", true},
      {"memory", R"({"version":"3"})", R"({"version":"10"})", true},
      {"memory", R"({"version":"-1"})", R"({"version":"x"})", true},
      {"memory", R"({"version":"99999999999999999999"})", R"({"version":"9223372036854775807"})",
       true},
      {"memory", R"({"version":"-99999999999999999999"})", R"({"version":"-9223372036854775807"})",
       true},
      {"memory", R"({"version":"1"})", R"({"version":"-99999999999999999999"})", false},
      {"project", R"({"version":"9"})", R"({"version":"10"})", true},
      {"project", R"({"version":"10"})", R"({"version":"9"})", false},
      {"project", R"({"version":"10"})", R"({"version":"x"})", true},
      {"project", R"({"version":"10"})", R"({"version":9})", true},
      {"project", R"({"Version":"10","other":[1]})", R"({"version":"9"})", false},
      {"project", R"({})", R"({"version":"9"})", true},
  };
  for (const auto& c : cases) {
    NewerRule rule = newerRules(c.rule);
    // An assertion that ends the test, since the next line would otherwise call through a null
    // pointer.
    ASSERT_NE(rule, nullptr) << c.rule;
    EXPECT_EQ(rule(c.stored, c.arriving), c.replaces)
        << c.rule << " " << c.stored << " <- " << c.arriving;
  }
  // An unknown name must give nullptr and not some default rule, as callers read nullptr as
  // "always replace".
  EXPECT_EQ(newerRules(""), nullptr);
  EXPECT_EQ(newerRules("nosuch"), nullptr);
}

}  // namespace
}  // namespace quav::records::service
