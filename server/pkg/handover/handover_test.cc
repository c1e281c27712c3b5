/*
 * Covers the path from rule text to decision: what ParseRules refuses and accepts, what
 * FormatRules writes back, and how Decide weighs rules against choices. Small builders make lists
 * exactly at a limit and one past it, so each bound is tested from both sides. The decision tests
 * get their rules through ParseRules as well, so a break in reading shows up there too.
 */
#include "server/pkg/handover/handover.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quav::handover {
namespace {

// n rules, each keeping arrivals from one person.
std::string ManyRules(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    // Doubled braces are fmt's escape for literal ones, and the comma goes before every rule but
    // the first. ManyRules(2) gives [{"from":["p0"],"then":"keep"},{"from":["p1"],"then":"keep"}].
    out += fmt::format("{}{{\"from\":[\"p{}\"],\"then\":\"keep\"}}", i ? "," : "", i);
  }
  return out + "]";
}

// One rule naming n people.
std::string ManyValues(size_t n) {
  // ManyValues(2) gives [{"from":["p0","p1"],"then":"hand"}].
  std::string from;
  for (size_t i = 0; i < n; ++i) from += fmt::format("{}\"p{}\"", i ? "," : "", i);
  return "[{\"from\":[" + from + "],\"then\":\"hand\"}]";
}

// Takes a string, not a char, so that a character of several bytes can be repeated whole.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The first five texts fail in the JSON reader: a lone object, an unknown key, a string where a
// list belongs, a number for a rule, an unclosed list. Their message is left empty because the
// wording is the reader's own. The rest read well and are refused by Check, which is why their
// rules come back.
TEST(ParseRulesTest, RefusalsNameTheirKindAndField) {
  struct Case {
    std::string text;
    std::string kind, field, message;
    // The defaults let a case leave off what its refusal does not fill in. They are still compared
    // below, so a refusal that set an unrelated field would fail.
    std::string value = "", allowed = "";
    size_t max = 0, n = 0;
  };
  // Worth noting among the cases: "Card" sits in the second rule, so its field is rules[1], and
  // kinds are compared with case. 200 letters and a trailing space count as 201 characters. A null
  // list reads as an empty one, so it does not save a rule from matches_everything.
  const Case cases[] = {
      {"{\"then\":\"hand\"}", "not_a_list", "rules", ""},
      {"[{\"kind\":[\"card\"],\"then\":\"hand\"}]", "not_a_list", "rules", ""},
      {"[{\"from\":\"alice\",\"then\":\"hand\"}]", "not_a_list", "rules", ""},
      {"[1]", "not_a_list", "rules", ""},
      {"[{\"from\":[\"a\"],\"then\":\"hand\"}", "not_a_list", "rules", ""},
      {ManyRules(51), "too_many", "rules", "at most 50 rules (these are 51)", "", "", 50, 51},
      {"[{\"from\":[\"a\"],\"then\":\"Hand\"}]", "not_one_of", "rules[0].then",
       "\"Hand\" is not one of keep, hand", "Hand", "keep, hand"},
      {"[{\"kinds\":[\"card\"],\"then\":\"keep\"},{\"kinds\":[\"Card\"],\"then\":\"keep\"}]",
       "not_one_of", "rules[1].kinds", "\"Card\" is not one of direct, mention, finished, card",
       "Card", "direct, mention, finished, card"},
      {ManyValues(51), "too_many_values", "rules[0].from", "at most 50 values", "", "", 50},
      {"[{\"words\":[\"" + Repeat("x", 200) + " \"],\"then\":\"keep\"}]", "bad_value",
       "rules[0].words", "each value is 1 to 200 characters, not blank", "", "", 200},
      {"[{\"agent\":[\"   \"],\"then\":\"keep\"}]", "bad_value", "rules[0].agent",
       "each value is 1 to 200 characters, not blank", "", "", 200},
      {"[{\"project\":[\"\"],\"then\":\"keep\"}]", "bad_value", "rules[0].project",
       "each value is 1 to 200 characters, not blank", "", "", 200},
      {"[{\"then\":\"hand\"}]", "matches_everything", "rules[0].kinds",
       "a rule names at least one thing to match"},
      {"[{\"from\":[],\"org\":null,\"then\":\"hand\"}]", "matches_everything", "rules[0].kinds",
       "a rule names at least one thing to match"},
  };
  for (const auto& c : cases) {
    // Cut short because the lists of 51 would flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 80));
    Parsed p = ParseRules(c.text);
    // ASSERT, not EXPECT, because the lines below dereference p.Err; a failure here ends the test
    // without trying the later cases.
    ASSERT_TRUE(p.Err.has_value());
    EXPECT_EQ(p.Err->Kind, c.kind);
    EXPECT_EQ(p.Err->Field, c.field);
    if (c.kind == "not_a_list") {
      EXPECT_FALSE(p.Err->Cause.empty());
      EXPECT_EQ(p.Err->Message, "not a list of rules: " + p.Err->Cause);
      EXPECT_TRUE(p.Rules.empty());
    } else {
      EXPECT_EQ(p.Err->Message, c.message);
      EXPECT_FALSE(p.Rules.empty()) << "the rules as written come back beside the refusal";
    }
    EXPECT_EQ(p.Err->Text(), p.Err->Field + ": " + p.Err->Message);
    EXPECT_EQ(p.Err->Value, c.value);
    EXPECT_EQ(p.Err->Allowed, c.allowed);
    EXPECT_EQ(p.Err->Max, c.max);
    EXPECT_EQ(p.Err->N, c.n);
  }
}

TEST(ParseRulesTest, AcceptsTheLimitsAndReadsOnlyTheFirstValue) {
  // The position of an entry matters: accepted[9] is used again below, so new texts belong at the
  // end.
  const std::string accepted[] = {
      "",
      "  \n\t",
      "null",
      " null ",
      "[]",
      ManyRules(50),
      ManyValues(50),
      // 200 characters in all, a leading space among them; and of another script.
      "[{\"words\":[\" " + Repeat("x", 199) + "\"],\"then\":\"keep\"}]",
      "[{\"words\":[\"" + Repeat("字", 200) + "\"],\"then\":\"keep\"}]",
      "[{\"kinds\":[\"card\"],\"then\":\"keep\"}] [{\"then\":\"nonsense\"}]",
      "[{\"kinds\":[\"card\"],\"then\":\"keep\"}] not json at all",
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(text.substr(0, 80));
    Parsed p = ParseRules(text);
    // The streamed text is evaluated only when the expectation fails, which is when Err holds a
    // value; on success the empty optional is not touched.
    EXPECT_FALSE(p.Err.has_value()) << p.Err->Text();
  }
  EXPECT_TRUE(ParseRules("null").Rules.empty());
  EXPECT_EQ(ParseRules(ManyRules(50)).Rules.size(), 50u);
  // The second list in this text would be refused for its "nonsense" then. One rule and no refusal
  // show that reading stopped after the first list.
  EXPECT_EQ(ParseRules(accepted[9]).Rules.size(), 1u);
}

TEST(FormatRulesTest, WritesWhatWasReadCompactlyAndRoundTrips) {
  const std::string pretty = R"([
    {
      "kinds": ["card", "finished"],
      "from": [],
      "words": ["deploy", "Ship it"],
      "then": "hand"
    },
    {"project": ["quav"], "agent": ["rev"], "org": ["acme"], "then": "keep"}
  ])";
  Parsed p = ParseRules(pretty);
  ASSERT_FALSE(p.Err.has_value());
  const std::string text = FormatRules(p.Rules);
  // Members come out in the order of Rule's kJsonMembers, not of the input: the second rule was
  // given as project, agent, org and is written as org, project, agent. The empty from list is
  // dropped, while the values keep their order and case.
  EXPECT_EQ(text,
            "[{\"kinds\":[\"card\",\"finished\"],\"words\":[\"deploy\",\"Ship it\"],"
            "\"then\":\"hand\"},{\"org\":[\"acme\"],\"project\":[\"quav\"],\"agent\":[\"rev\"],"
            "\"then\":\"keep\"}]");
  Parsed again = ParseRules(text);
  ASSERT_FALSE(again.Err.has_value());
  // Rule declares no equality, so the round trip is compared through the written text.
  EXPECT_EQ(FormatRules(again.Rules), text);
  EXPECT_EQ(FormatRules({}), "");
}

TEST(DecideTest, RulesAreReadBeforeTheChoices) {
  // "Hand" differs from the exact value on purpose: a choice is not checked anywhere, and Decide
  // treats this one as keep.
  const Choices choices = {{"card", "hand"}, {"finished", "keep"}, {"direct", "Hand"}};
  // The rules are taken by value, as the Parsed they come from is gone at the end of the
  // statement.
  const auto keep_cards = ParseRules("[{\"kinds\":[\"card\"],\"then\":\"keep\"}]").Rules;
  const auto words = ParseRules("[{\"words\":[\"Deploy  \",\"prod\"],\"then\":\"hand\"}]").Rules;
  // The first two rules name the same person with opposite outcomes, so a "hand" for alice also
  // shows that the earlier rule wins. The third tests folding beyond ASCII.
  const auto from = ParseRules(
                        "[{\"from\":[\"Alice \"],\"then\":\"hand\"},"
                        "{\"from\":[\"alice\"],\"then\":\"keep\"},"
                        "{\"project\":[\"ΣΟΦΙΑ\"],\"then\":\"hand\"}]")
                        .Rules;
  struct Case {
    const char* what;
    const std::vector<Rule>& rules;
    Arrival a;
    std::string want;
  };
  // Case holds its rules by reference, so the lists, this empty one included, are named objects
  // that outlive the table.
  const std::vector<Rule> none;
  // The choice for finished is keep, so a "hand" expected for that kind can come only from a rule.
  // For " alice" the space stays, since only the rule's values are trimmed: neither rule matches
  // and the choice gives keep.
  const Case cases[] = {
      {"a rule beats the kind's choice", keep_cards, {.Kind = "card"}, "keep"},
      {"no rule matches: the kind's choice", keep_cards, {.Kind = "finished"}, "keep"},
      {"no rules: hand by choice", none, {.Kind = "card"}, "hand"},
      {"a choice other than exactly hand keeps", none, {.Kind = "direct"}, "keep"},
      {"a kind without a choice keeps", none, {.Kind = "mention"}, "keep"},
      {"words in any case", words, {.Kind = "finished", .Text = "DEPLOY to Prod now"}, "hand"},
      {"every word must occur", words, {.Kind = "finished", .Text = "deploy to staging"}, "keep"},
      {"a value is trimmed and folded", from, {.Kind = "finished", .From = "ALICE"}, "hand"},
      {"the arrival is not trimmed", from, {.Kind = "finished", .From = " alice"}, "keep"},
      {"folding is Unicode's", from, {.Kind = "finished", .Project = "σοφια"}, "hand"},
      {"an empty field matches no value", from, {.Kind = "card"}, "hand"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(choices, c.rules, c.a), c.want) << c.what;
  }
  // The first matching rule decides, later ones are not read.
  const auto order = ParseRules(
                         "[{\"kinds\":[\"finished\"],\"then\":\"keep\"},"
                         "{\"agent\":[\"rev\"],\"then\":\"hand\"}]")
                         .Rules;
  EXPECT_EQ(Decide({}, order, {.Kind = "finished", .Agent = "rev"}), "keep");
  // The first rule names only finished, so the card passes on to the second, where "REV" folds to
  // "rev". With no choices at all, "hand" can come only from that rule.
  EXPECT_EQ(Decide({}, order, {.Kind = "card", .Agent = "REV"}), "hand");
  EXPECT_TRUE(order[1].Matches({.Kind = "card", .Agent = "Rev"}));
  // An arrival without an agent does not satisfy a rule that names one.
  EXPECT_FALSE(order[1].Matches({.Kind = "card"}));
}

}  // namespace
}  // namespace quav::handover
