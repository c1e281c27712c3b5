/*
 * Checks the account-wide secretary fields in three ways: as one text listing of the declarations,
 * by the refusal each bad value gets, and through the reader of watched places. The field tests
 * mostly work on one shared module made by Declare, so the rules of Declare are run on the fields
 * as well. Values given as text pass through Parse and then Validate, as a flag's or a variable's
 * do, and the wording of a refusal is part of what is compared.
 */
#include "server/pkg/secretarysettings/secretarysettings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "server/pkg/settings/settings.h"
#include "server/pkg/settings/settings_testing.h"

namespace quav::secretarysettings {
namespace {

// Declared on the first call and kept until the program ends, so references to its fields stay
// valid from one test to the next.
const std::shared_ptr<const settings::Module>& Module() {
  static const auto m = settings::Declare("secretary", Shared());
  return m;
}

const settings::Field& FieldOf(std::string_view key) {
  const settings::Field* f = Module()->Field(key);
  if (f == nullptr) ADD_FAILURE() << "no field " << key;
  return *f;
}

// The refusal of the text as the field's value, bounds then check, or "" when accepted.
std::string Refusal(std::string_view key, std::string_view text) {
  // The lookup is an empty Resolved: no check in these cases can lean on another setting's value.
  // A text that Parse itself cannot read is reported the same way as one that Validate refuses.
  const settings::Field& f = FieldOf(key);
  settings::Resolved nothing;
  try {
    settings::Validate(f, settings::Parse(f, text), nothing);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Places(3) gives "g0,g1,g2". The names all differ, so a long list can only be refused for its
// length and not for a repeated place.
std::string Places(size_t n, const std::string& last = "") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{}g{}", i ? "," : "", i);
  return last.empty() ? out : out + "," + last;
}

// The whole declaration is compared as one text, so a changed order, default, bound, option or
// check shows up as a differing line. Two spaces after a kind mean that the default formats as
// nothing, as with an empty text or an empty list.
TEST(SharedTest, DeclaresTheTwentyFiveFieldsWithTheirDefaultsAndBounds) {
  std::string got;
  for (const settings::Field& f : Module()->Fields) {
    got += fmt::format("{} {} {}", f.Key, f.Kind.text(), settings::Format(f, f.Default));
    // A field without a range holds std::monostate in Min, and then no brackets are written.
    if (!std::holds_alternative<std::monostate>(f.Min)) {
      got += fmt::format(" [{}..{}]", settings::Format(f, f.Min), settings::Format(f, f.Max));
    }
    if (!f.Options.empty()) {
      got += " {";
      // An empty option still takes its place: the first one of mode is the empty text, which is
      // why its list begins "{|plan".
      for (size_t i = 0; i < f.Options.size(); ++i) got += (i ? "|" : "") + f.Options[i];
      got += "}";
    }
    if (!f.ZeroMeans.En.empty()) got += " zero=" + f.ZeroMeans.En;
    if (f.check) got += " checked";
    got += "\n";
  }
  EXPECT_EQ(got,
            "enabled bool false\n"
            "model string  zero=local default\n"
            "effort string  zero=local default\n"
            "start_with_host bool false\n"
            "harness string  zero=claude, else codex\n"
            "allow enum read {read|local|all}\n"
            "mode enum  {|plan|ask|edits|auto|dont_ask|bypass} zero=as a new chat\n"
            "instructions string  zero=the built-in instructions checked\n"
            "rotate_idle duration 8h [0s..30d] zero=never\n"
            "recap_after duration 0s [0s..7d] zero=never\n"
            "brief_wait duration 10m [1m..24h]\n"
            "batch_items int 20 [1..50]\n"
            "batch_chars int 12000 [2000..48000]\n"
            "compact enum harness {harness|idle|never}\n"
            "compact_idle duration 30m [5m..24h]\n"
            "compact_over int 120000 [10000..2000000]\n"
            "stall_after duration 30m [0s..24h] zero=never checked\n"
            "watch list  zero=none checked\n"
            "candidates enum off {off|observe|auto}\n"
            "candidate_budget int 50 [1..500]\n"
            "hand_direct enum keep {keep|hand}\n"
            "hand_mention enum keep {keep|hand}\n"
            "hand_finished enum keep {keep|hand}\n"
            "hand_card enum keep {keep|hand}\n"
            "hand_rules string  zero=no rules checked\n");
  // Labels and help in both languages, for every field.
  settings::testing::DeclaredKeys(*Module());
  // The listing above leaves labels out, so two are pinned here, one of them against KindLabels,
  // which must agree with the hand_ fields.
  EXPECT_EQ(FieldOf("hand_card").Label.En, "GitHub and other cards");
  EXPECT_EQ(FieldOf("hand_direct").Label.Zh, KindLabels().at("direct").Zh);

  std::vector<std::string> handover;
  for (const auto& f : Handover()) handover.push_back(f.Key);
  EXPECT_EQ(handover, (std::vector<std::string>{"hand_direct", "hand_mention", "hand_finished",
                                                "hand_card", "hand_rules"}));
}

// The second option adds to the label instead of setting it. Label replaces the whole text, so the
// "!" survives only if the field's own options ran first.
TEST(SharedTest, OptionsApplyToEveryFieldAfterItsOwn) {
  auto fields = Shared({settings::Advanced(), [](settings::Field& f) { f.Label.En += "!"; }});
  ASSERT_EQ(fields.size(), 25u);
  for (const auto& f : fields) {
    EXPECT_TRUE(f.Advanced) << f.Key;
    EXPECT_EQ(f.Label.En.back(), '!') << f.Key;
  }
}

TEST(SharedTest, ChecksRefuseWhatTheFieldsDoNotTake) {
  // Builds 51 rules, one over the limit, each well formed and with a different sender, so that
  // only their number can be refused.
  const std::string long_rules = [] {
    std::string s = "[";
    for (int i = 0; i < 51; ++i)
      s += fmt::format("{}{{\"from\":[\"p{}\"],\"then\":\"hand\"}}", i ? "," : "", i);
    return s + "]";
  }();
  // This character takes three bytes in UTF-8, so the text is 60000 bytes but 20000 characters. It
  // is accepted, which shows that the limit counts characters; one more "x" makes 20001.
  std::string zh20000;
  for (int i = 0; i < 20000; ++i) zh20000 += "字";
  struct Case {
    std::string key, text, want;
  };
  // An empty want means the value is accepted. Limits are tried on both sides, such as 50 and 51
  // places. "abc:12" and "abc:0012" are the same topic once read as numbers, so the second is a
  // repeat, while "abc" alone is the whole chat and a different place. 25h gets the range's
  // message because bounds are tested before the field's own check.
  const Case cases[] = {
      {"stall_after", "0", ""},
      {"stall_after", "5m", ""},
      {"stall_after", "4m59s", "0 (never), or at least 5m (this is 4m59s)"},
      {"stall_after", "1s", "0 (never), or at least 5m (this is 1s)"},
      {"stall_after", "25h", "must be at most 24h"},
      {"watch", Places(50), ""},
      {"watch", Places(51), "at most 50 places (this is 51)"},
      {"watch", "abc, abc:12,abc:0012", "\"abc:0012\" is named twice"},
      {"watch", "abc:0", "\"abc:0\": a topic is its first message's number, above 0"},
      {"watch", "abc:-3", "\"abc:-3\": a topic is its first message's number, above 0"},
      {"watch", "abc:x", "\"abc:x\": a topic is its first message's number, above 0"},
      {"watch", "a b", "\"a b\" is not a chat's id, or <chat>:<topic>"},
      {"instructions", zh20000, ""},
      {"instructions", zh20000 + "x", "at most 20000 characters (this is 20001)"},
      {"mode", "", ""},
      {"mode", "bypass", ""},
      {"allow", "", "must be one of read, local, all"},
      {"hand_card", "Hand", "must be one of keep, hand"},
      {"hand_rules", "", ""},
      {"hand_rules", "[{\"kinds\":[\"card\"],\"then\":\"keep\"}]", ""},
      {"hand_rules", long_rules, "rules: at most 50 rules (these are 51)"},
      {"hand_rules", "[{\"then\":\"hand\"}]",
       "rules[0].kinds: a rule names at least one thing to match"},
      {"batch_items", "51", "must be at most 50"},
  };
  for (const auto& c : cases) {
    // The value is cut to 60 bytes in a failure message, since some cases are tens of thousands of
    // bytes long.
    EXPECT_EQ(Refusal(c.key, c.text), c.want) << c.key << " = " << c.text.substr(0, 60);
  }
  // A list from a document keeps its entries' spaces; the refusal quotes the later entry as
  // given.
  settings::Resolved nothing;
  try {
    // The list is handed over ready made, without Parse, so the spaces around the second entry are
    // still there when the check sees it.
    settings::Validate(FieldOf("watch"), std::vector<std::string>{"abc", " abc "}, nothing);
    ADD_FAILURE() << "one place named twice is taken";
  } catch (const settings::Refusal& e) {
    EXPECT_EQ(e.Msg(), "\" abc \" is named twice");
  }
}

TEST(ParsePlaceTest, ReadsAChatOrATopic) {
  struct Case {
    const char* text;
    std::string chat;
    int64_t topic;
  };
  // Covers trimming, the punctuation an id may hold, the largest 64-bit topic, and leading zeros:
  // "007" is topic 7.
  const Case cases[] = {
      {"abc", "abc", 0},           {"  abc:12\t", "abc", 12},
      {"ch_1.x-Y", "ch_1.x-Y", 0}, {"g:9223372036854775807", "g", 9223372036854775807},
      {"g:007", "g", 7},
  };
  for (const auto& c : cases) {
    Place p = ParsePlace(c.text);
    EXPECT_EQ(p.Chat, c.chat) << c.text;
    EXPECT_EQ(p.Topic, c.topic) << c.text;
  }
  // An empty chat or topic, a space or a plus sign before the number, a number one above the
  // 64-bit maximum, and characters outside the id's set are all refused.
  const char* refused[] = {"",    ":1", "abc:", "abc: 1", "abc:+1", "g:9223372036854775808",
                           "a/b", "ünï"};
  for (const char* text : refused) {
    EXPECT_THROW(ParsePlace(text), settings::Refusal) << text;
  }
  // The longest chat id taken is 128 characters; 129 is refused.
  EXPECT_THROW(ParsePlace(std::string(129, 'a')), settings::Refusal);
  EXPECT_NO_THROW(ParsePlace(std::string(128, 'a')));
}

}  // namespace
}  // namespace quav::secretarysettings
