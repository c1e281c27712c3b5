/*
 * Pins the behaviour of reasons and errors from template to wire and back. The first tests cover
 * rendering and the formatting of values; the next cover building, decorating and comparing
 * errors. The Wire tests compare exact JSON text and then rebuild errors from records. Many tests
 * loop over a table of cases and print the input on a mismatch. Errors come from the catalogue's
 * constructors, or from Plain or say followed by Refusal when a test needs its own code, field or
 * template.
 */
#include "server/api/fail/fail.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/api/fail/catalogue.h"
#include "server/api/fail/internal.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::fail {
namespace {

using internal::Format;

// The enum has a fixed int64_t underlying type, so the cast is valid for numbers without an
// enumerator too, such as the 12 and -1 used below.
api::Code C(int64_t n) { return static_cast<api::Code>(n); }

// Builds arguments without nested reasons, keeping the list's order and its duplicates, since some
// cases depend on both.
std::vector<Arg> Args(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<Arg> out;
  for (const auto& [name, value] : list) out.push_back(Arg{name, value, nullptr});
  return out;
}

// In the row {{a}} {a{a} the first brace is followed by another brace, so it stays as text and the
// inner {a} becomes x. In {a{a} the name breaks off at the second brace, which then starts a
// placeholder of its own. The result is {x} {ax.
TEST(Say, RendersPlaceholders) {
  struct Case {
    const char* english;
    std::vector<Arg> args;
    const char* want;
  } cases[] = {
      {"no placeholders here", Args({{"field", "name"}}), "no placeholders here"},
      {"{a} and {a}", Args({{"a", "x"}}), "x and x"},
      {"{a}{b}", Args({{"a", "1"}, {"b", "2"}}), "12"},
      {"no {missing} arg", Args({{"a", "x"}}), "no {missing} arg"},
      // A value that holds a placeholder is inserted unchanged, not expanded.
      {"{a} then {b}", Args({{"a", "{b}"}, {"b", "B"}}), "{b} then B"},
      // Of two arguments with one name the later counts.
      {"{a}", Args({{"a", "first"}, {"a", "second"}}), "second"},
      // Only a lower-case name in braces is a placeholder.
      {"{A} {1a} {} {a-b} {a b} {a", Args({{"a", "x"}, {"A", "y"}, {"1a", "z"}}),
       "{A} {1a} {} {a-b} {a b} {a"},
      {"{{a}} {a{a}", Args({{"a", "x"}}), "{x} {ax"},
      {"{a_1b2}", Args({{"a_1b2", "ok"}}), "ok"},
      {"chat:<chat>:<topic> {chat}", Args({{"chat", "c1"}}), "chat:<chat>:<topic> c1"},
      {"{detail}", Args({{"detail", ""}}), ""},
      {"", Args({}), ""},
  };
  for (auto& c : cases) {
    // The size is read before the arguments are moved into say; afterwards c.args no longer holds
    // them.
    size_t n = c.args.size();
    auto r = internal::say("test.key", c.english, std::move(c.args));
    EXPECT_EQ(r->English, c.want) << c.english;
    EXPECT_EQ(r->Key, "test.key");
    EXPECT_EQ(r->Args.size(), n) << "arguments are kept even when no placeholder uses them";
  }
}

TEST(Say, KeepsArgumentsInOrder) {
  // The name b is given twice on purpose: both entries stay in Args, the sentence uses the later
  // value and Arg returns the earlier one.
  auto r = internal::say("x.y", "{b} {a}", Args({{"b", "2"}, {"a", "1"}, {"b", "3"}}));
  ASSERT_EQ(r->Args.size(), 3u);
  EXPECT_EQ(r->Args[0].Name, "b");
  EXPECT_EQ(r->Args[1].Name, "a");
  EXPECT_EQ(r->Args[2].Value, "3");
  EXPECT_EQ(r->English, "3 1");
  EXPECT_EQ(r->Arg("b"), "2") << "Arg gives the first of that name";
  EXPECT_EQ(r->Arg("none"), "");
  EXPECT_EQ(r->String(), "3 1");
}

// The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit a
// signed 64-bit literal before the minus sign applies. The largest uint64_t checks that unsigned
// values are not printed through a signed type.
TEST(Value, NaturalText) {
  // A typed error goes through the std::exception constructor, so its value is what(), with the
  // code name in front, and not Message() alone.
  Error sample = CommonInternal();
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value("text"), "text"},
      {Value(std::string("s")), "s"},
      {Value(std::string_view("v")), "v"},
      {Value(42), "42"},
      {Value(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(size_t{7}), "7"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::chrono::minutes(2)), "2m0s"},
      {Value(std::chrono::seconds(90)), "1m30s"},
      {Value(base::Duration{0}), "0s"},
      {Value(std::chrono::microseconds(1500)), "1.5ms"},
      {Value(std::chrono::hours(1) + std::chrono::minutes(30)), "1h30m0s"},
      {Value(std::runtime_error("disk full")), "disk full"},
      {Value(sample), "INTERNAL: internal error"},
      {Value(std::make_exception_ptr(std::runtime_error("held"))), "held"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.text(), c.want);
}

// Of the four formats tried here, kQ alone changes the text; kV, kS and kD hand it through, even
// with a quote inside.
TEST(ArgAndPart, Formats) {
  EXPECT_EQ(internal::arg("n", Format::kV, "a\"b").Value, "a\"b");
  EXPECT_EQ(internal::arg("n", Format::kS, "a\"b").Value, "a\"b");
  EXPECT_EQ(internal::arg("n", Format::kD, "-12").Value, "-12");
  // The input holds a quote, a backslash and a line feed; the expected value has surrounding
  // quotes and a backslash escape for each of the three.
  EXPECT_EQ(internal::arg("n", Format::kQ, "a\"b\\\n").Value, "\"a\\\"b\\\\\\n\"");
  // Quoting an empty text gives two quote characters, so an empty value stays visible in the
  // sentence.
  EXPECT_EQ(internal::arg("n", Format::kQ, "").Value, "\"\"");

  // A null reason still makes a named argument. Its placeholder is therefore found by say and
  // filled with nothing, instead of staying in the sentence as written.
  Arg absent = internal::part("cause", nullptr);
  EXPECT_EQ(absent.Name, "cause");
  EXPECT_EQ(absent.Value, "");
  EXPECT_EQ(absent.Part, nullptr);

  auto nested = SessionJoinNoTurn();
  Arg present = internal::part("why", nested);
  EXPECT_EQ(present.Value, "no turn runs");
  // Compares pointers: the argument shares the nested reason and does not copy it.
  EXPECT_EQ(present.Part, nested);
}

// Numbers without a name, here 12 and -1, must still give a readable text with the number kept in
// Code().
TEST(Error, TextIsCodeNameAndMessage) {
  struct Case {
    int64_t code;
    const char* want;
  } cases[] = {
      {0, "UNSPECIFIED: m"},         {1, "INVALID_ARGUMENT: m"}, {8, "FAILED_PRECONDITION: m"},
      {11, "RESOURCE_EXHAUSTED: m"}, {12, "<UNSET>: m"},         {-1, "<UNSET>: m"},
  };
  for (const auto& c : cases) {
    // The shared_ptr from Plain is a temporary that ends with this statement; the error keeps the
    // reason alive through its own share.
    Error e = Plain("m")->Refusal(C(c.code), "f");
    EXPECT_STREQ(e.what(), c.want);
    EXPECT_EQ(e.Message(), "m");
    EXPECT_EQ(e.Field(), "f");
    EXPECT_EQ(static_cast<int64_t>(e.Code()), c.code);
  }
}

TEST(Error, RefusalSetsCodeFieldReasonAndMessageOnly) {
  // The name contains a quote so that the escaping of a quoted argument shows in the English.
  auto reason = SessionLauncherUnknownHarness("cl\"aude");
  EXPECT_EQ(reason->English, "the launcher does not know harness \"cl\\\"aude\"");
  Error e = reason->Refusal(C(1), "harness");
  EXPECT_EQ(e.Reason(), reason) << "the error shares the reason";
  EXPECT_EQ(e.Key(), "session.launcher_unknown_harness");
  EXPECT_EQ(e.Message(), reason->English);
  EXPECT_EQ(e.RetryAfter(), base::Duration{0});
  EXPECT_EQ(e.InputEffect(), 0);
  EXPECT_EQ(e.Cause(), nullptr);
}

TEST(Error, DecoratingLeavesTheOriginalUnchanged) {
  Error original = CommonModeNotOneHostKnows("turbo", "mode");
  // Held as a std::string, so the later comparisons with what() compare characters and not
  // pointers.
  std::string text = original.what();

  Error caused = original.Because(std::make_exception_ptr(std::runtime_error("below")));
  Error input = original.Input(2);
  Error after = original.After(std::chrono::milliseconds(1500));

  EXPECT_EQ(original.Cause(), nullptr);
  EXPECT_EQ(original.InputEffect(), 0);
  EXPECT_EQ(original.RetryAfter(), base::Duration{0});
  EXPECT_EQ(original.what(), text);

  EXPECT_EQ(base::TextOf(caused.Cause()), "below");
  EXPECT_EQ(base::TextOf(caused.Unwrap()), "below");
  EXPECT_EQ(input.InputEffect(), 2);
  EXPECT_EQ(after.RetryAfter(), std::chrono::milliseconds(1500));
  // Decorations stack, and every copy keeps the rest and shares the reason.
  Error both = caused.After(std::chrono::seconds(1)).Input(1);
  EXPECT_EQ(base::TextOf(both.Cause()), "below");
  EXPECT_EQ(both.RetryAfter(), std::chrono::seconds(1));
  EXPECT_EQ(both.InputEffect(), 1);
  for (const Error* e : {&caused, &input, &after, &both}) {
    // Pointer equality: the copies made by Because, Input and After refer to one Reason object.
    EXPECT_EQ(e->Reason(), original.Reason());
    EXPECT_EQ(e->Field(), "mode");
    EXPECT_EQ(e->what(), text);
  }
}

inline constexpr base::Sentinel ErrBelow{"below: gone"};

TEST(Error, CauseStaysReachableThroughTheBaseChain) {
  // The sentinel sits in the cause, one link below the typed error. It is found because the Error
  // constructor hands the cause to base::Error, whose chain base::Is follows.
  Error e = CommonInternal().Because(std::make_exception_ptr(base::Error(ErrBelow)));
  EXPECT_TRUE(base::Is(e, ErrBelow));
  EXPECT_EQ(base::TextOf(e.Cause()), "below: gone");
  EXPECT_STREQ(e.what(), "INTERNAL: internal error") << "the cause does not join the text";
}

TEST(Is, ByReasonKey) {
  Error a = SessionNoSessionDevice("one");
  Error b = SessionNoSessionDevice("two");
  Error other = SessionNoSession("one");
  Error plain = Plain("x")->Refusal(C(2), "");
  // Same code, field and text as plain, yet a different object: with empty keys there is nothing
  // left to match by.
  Error plain2 = Plain("x")->Refusal(C(2), "");
  std::runtime_error not_typed("no error here");

  struct Case {
    // Pointers keep the objects themselves in the table. Copies would break the identity rows, and
    // a std::exception held by value would lose its derived type.
    const std::exception* held;
    const Error* sample;
    bool want;
  } cases[] = {
      {&a, &b, true},            // one constructor, other arguments
      {&b, &a, true},            //
      {&a, &a, true},            // identity
      {&a, &other, false},       // other key
      {&plain, &plain2, false},  // empty keys never match
      {&plain, &plain, true},    // but identity does
      {&a, &plain, false},       //
      {&not_typed, &a, false},   // no Error in the held chain
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(*c.held, *c.sample), c.want) << c.held->what() << " / " << c.sample->what();
  }

  EXPECT_TRUE(a.Is(b));
  EXPECT_FALSE(a.Is(a)) << "the method leaves identity to the chain match";
  // No Error is found in the target's chain, so the method answers false before it compares keys.
  EXPECT_FALSE(a.Is(not_typed));
  EXPECT_FALSE(plain.Is(plain2));
  // Codes, fields and messages do not matter: two keys with the same text are two kinds.
  EXPECT_FALSE(Is(PluginManifestBadAtPath("d"), PluginManifestBadForName("d")));
  EXPECT_FALSE(
      Is(SessionWorktreeParentNotMade("w", "d"), SessionRestoredWorktreeParentNotMade("w", "d")));
}

// Builds the chain top, mid, kind. make_exception_ptr stores copies, so the matches below come
// from the key and not from identity.
TEST(Is, ThroughWrappedCauses) {
  Error kind = SessionJoinNoTurn()->Refusal(C(8), "");
  base::Error mid("doing x: " + std::string(kind.what()), std::make_exception_ptr(kind));
  base::Error top("top: " + mid.text(), std::make_exception_ptr(mid));
  // The code and field differ from those of kind, which shows that neither takes part in the
  // comparison.
  Error sample = SessionJoinNoTurn()->Refusal(C(9), "other");

  EXPECT_TRUE(Is(top, sample));
  EXPECT_TRUE(Is(std::make_exception_ptr(top), sample));
  EXPECT_FALSE(Is(top, CommonInternal()));
  // An empty exception_ptr holds no failure and so matches nothing.
  EXPECT_FALSE(Is(std::exception_ptr(), sample));

  // A typed error wrapping another kind is both kinds.
  Error wrapping = CommonInternal().Because(std::make_exception_ptr(top));
  // The match lies deep in the chain: wrapping, top, mid, then the copy of kind, whose key is
  // session.join_no_turn.
  EXPECT_TRUE(Is(wrapping, sample));
  EXPECT_TRUE(Is(wrapping, CommonInternal()));

  // The chain ends at a failure that is not a base::Error.
  base::Error over_plain("x", std::make_exception_ptr(std::runtime_error("y")));
  EXPECT_FALSE(Is(over_plain, sample));

  // The Is method of a typed error looks at the first Error in the target's chain only.
  base::Error wrapped_sample("w", std::make_exception_ptr(sample));
  // The outer base::Error is not typed, so the search goes on to the sample beneath it, and the
  // keys agree.
  EXPECT_TRUE(kind.Is(wrapped_sample));
  Error outer_other = CommonInternal().Because(std::make_exception_ptr(sample));
  // Here the first typed error is the outer one with key common.internal; the sample below it
  // would match but is not looked at.
  EXPECT_FALSE(kind.Is(outer_other));
}

TEST(Wire, ContractOfAnError) {
  Error e = ProjectNoProject("pr_1", "project_id");
  // The comparisons use the JSON text, so they also show which optional members are left out, not
  // just which values are set.
  auto rec = e.Contract();
  EXPECT_EQ(
      api::ToJSON(*rec),
      R"({"code":2,"message":"no project pr_1","field":"project_id",)"
      R"("reason":{"key":"project.no_project_2","args":{"field":"project_id","id":"pr_1"}}})");

  // No field, no arguments, no retry-after: code, message and the key alone.
  EXPECT_EQ(api::ToJSON(*CommonInternal().Contract()),
            R"({"code":10,"message":"internal error","reason":{"key":"common.internal"}})");
  // A plain reason goes on the wire without a reason; the cause and input effect never travel.
  Error plain = Plain("")
                    ->Refusal(C(12), "")
                    .Because(std::make_exception_ptr(std::runtime_error("x")))
                    .Input(2);
  // An empty message is still written, while an empty field and a missing reason leave no member
  // at all.
  EXPECT_EQ(api::ToJSON(*plain.Contract()), R"({"code":12,"message":""})");
}

TEST(Wire, RetryAfterInWholeMilliseconds) {
  using std::chrono::nanoseconds;
  struct Case {
    base::Duration after;
    // An empty optional means the member is absent; 0 means it is present with the value zero. The
    // two must not be confused: zero and negative durations leave it out, while one nanosecond
    // sends 0.
    std::optional<int64_t> want;
  } cases[] = {
      {nanoseconds(0), std::nullopt},
      {nanoseconds(-5'000'000), std::nullopt},
      {nanoseconds(1), 0},
      {nanoseconds(500'000), 0},
      {nanoseconds(1'999'999), 1},
      {std::chrono::milliseconds(1500), 1500},
      {base::Duration::max(), 9'223'372'036'854},
  };
  for (const auto& c : cases) {
    // The last row divides the largest count, 9223372036854775807 nanoseconds, by 1000000 and
    // drops the rest.
    auto rec = CommonInternal().After(c.after).Contract();
    EXPECT_EQ(rec->RetryAfterMs, c.want) << c.after.count();
  }
}

TEST(Wire, FromContract) {
  EXPECT_FALSE(FromContract(nullptr).has_value());

  api::Error bare;
  bare.Code = C(9);
  bare.Message = "busy";
  bare.RetryAfterMs = 0;
  // Details has no counterpart in Error. It is filled here to show that a record carrying it
  // converts like one without.
  bare.Details.emplace();
  (*bare.Details)["x"] = "y";
  Error e = *FromContract(&bare);
  EXPECT_STREQ(e.what(), "UNAVAILABLE: busy");
  EXPECT_EQ(e.Key(), "") << "no wire reason: a plain one";
  EXPECT_EQ(e.Reason()->English, "busy");
  EXPECT_TRUE(e.Reason()->Args.empty());
  EXPECT_EQ(e.Field(), "");
  EXPECT_EQ(e.RetryAfter(), base::Duration{0}) << "retry_after_ms 0 is no hint";
  EXPECT_EQ(e.InputEffect(), 0);
  EXPECT_EQ(e.Cause(), nullptr);

  // The rows on both sides of the limit: 9223372036854 ms is 9223372036854000000 ns and still fits
  // 64 signed bits, while one millisecond more gives 9223372036855000000 and does not.
  struct Case {
    int64_t ms;
    base::Duration want;
  } cases[] = {
      {-1, base::Duration{0}},
      {1500, std::chrono::milliseconds(1500)},
      {9'223'372'036'854, std::chrono::milliseconds(9'223'372'036'854)},
      // A hint beyond what a duration holds must not overflow.
      {9'223'372'036'855, base::Duration::max()},
      {std::numeric_limits<int64_t>::max(), base::Duration::max()},
  };
  for (const auto& c : cases) {
    // The same record is reused; just the hint changes from row to row.
    bare.RetryAfterMs = c.ms;
    EXPECT_EQ(FromContract(&bare)->RetryAfter(), c.want) << c.ms;
  }
}

TEST(Wire, ThereAndBackWithNestedReasons) {
  // Arguments out of name order, a nested reason that itself nests one, and an absent one.
  auto inner = internal::say("test.inner", "inner {z}", {internal::arg("z", Format::kV, "1")});
  // The arguments are given as cause, then b, the reverse of name order, so the sorting after the
  // trip is visible inside a nested reason too.
  auto middle =
      internal::say("test.middle", "middle: {cause}",
                    {internal::part("cause", inner), internal::arg("b", Format::kD, "7")});
  // The argument zeta has no placeholder, yet it must travel with the rest. The others cover a
  // nested reason with a key, a quoted text, an absent reason and a plain one.
  auto top =
      internal::say("test.top", "{why} / {a} {gone} {plain}",
                    {internal::arg("zeta", Format::kV, "last"), internal::part("why", middle),
                     internal::arg("a", Format::kQ, "x"), internal::part("gone", nullptr),
                     internal::part("plain", Plain("said plainly"))});
  // The two spaces in a row are those around {gone}, which renders as empty text.
  ASSERT_EQ(top->English, "middle: inner 1 / \"x\"  said plainly");
  Error sent = top->Refusal(C(8), "write_meta.command_id").After(std::chrono::seconds(2));

  std::string json = api::ToJSON(*sent.Contract());
  // The parts map holds why but neither gone, which has no reason, nor plain, whose reason has no
  // key; both appear among the args as text.
  EXPECT_EQ(json, R"({"code":8,"message":"middle: inner 1 / \"x\"  said plainly",)"
                  R"("field":"write_meta.command_id","reason":{"key":"test.top",)"
                  R"("args":{"a":"\"x\"","gone":"","plain":"said plainly","why":"middle: inner 1",)"
                  R"("zeta":"last"},"parts":{"why":{"key":"test.middle",)"
                  R"("args":{"b":"7","cause":"inner 1"},"parts":{"cause":{"key":"test.inner",)"
                  R"("args":{"z":"1"}}}}}},"retry_after_ms":2000})");

  // Going through JSON text, and not just the record, checks that the nested maps survive encoding
  // and parsing as well.
  auto rec = api::FromJSON<api::Error>(json);
  Error back = *FromContract(&rec);
  EXPECT_EQ(back.what(), std::string(sent.what()));
  EXPECT_EQ(back.Field(), "write_meta.command_id");
  EXPECT_EQ(back.RetryAfter(), std::chrono::seconds(2));
  EXPECT_EQ(back.Key(), "test.top");
  // The two errors are separate objects, so this match rests on the key test.top.
  EXPECT_TRUE(Is(back, sent));

  const auto& args = back.Reason()->Args;
  std::vector<std::string> names;
  for (const Arg& a : args) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "gone", "plain", "why", "zeta"}));
  EXPECT_EQ(args[0].Value, "\"x\"");
  EXPECT_EQ(args[1].Part, nullptr);
  EXPECT_EQ(args[2].Part, nullptr) << "a plain nested reason travels as its text alone";
  ASSERT_NE(args[3].Part, nullptr);
  // Valid as long as back lives, since back shares the reason that owns this argument and its
  // part.
  const Reason& why = *args[3].Part;
  EXPECT_EQ(why.Key, "test.middle");
  EXPECT_EQ(why.English, "middle: inner 1") << "a nested reason's English is its argument's value";
  ASSERT_EQ(why.Args.size(), 2u);
  EXPECT_EQ(why.Args[0].Name, "b");
  ASSERT_NE(why.Args[1].Part, nullptr);
  EXPECT_EQ(why.Args[1].Part->Key, "test.inner");
  // The text comes from the cause argument of test.middle, so the rule for nested English holds at
  // the second level as well.
  EXPECT_EQ(why.Args[1].Part->English, "inner 1");
  EXPECT_EQ(why.Args[1].Part->Arg("z"), "1");
}

// Args stays unset in this record, so the name why comes from the parts map alone. Its value is
// empty, and the nested reason takes that empty value as its English.
TEST(Wire, ANameOnlyAmongThePartsComesBackWithAnEmptyValue) {
  api::Error rec;
  rec.Code = C(8);
  rec.Message = "m";
  rec.Reason = std::make_shared<api::Reason>();
  rec.Reason->Key = "session.not_joined";
  rec.Reason->Parts.emplace();
  auto nested = std::make_shared<api::Reason>();
  nested->Key = "session.join_no_turn";
  (*rec.Reason->Parts)["why"] = nested;
  Error e = *FromContract(&rec);
  ASSERT_EQ(e.Reason()->Args.size(), 1u);
  const Arg& why = e.Reason()->Args[0];
  EXPECT_EQ(why.Name, "why");
  EXPECT_EQ(why.Value, "");
  ASSERT_NE(why.Part, nullptr);
  EXPECT_EQ(why.Part->Key, "session.join_no_turn");
  EXPECT_EQ(why.Part->English, "");
  // The rebuilt error has lost its texts but kept its key, and the key is what decides the kind.
  EXPECT_TRUE(Is(e, SessionNotJoined(SessionJoinNoTurn())));
}

TEST(Wire, LaterArgumentOfOneNameOverwrites) {
  auto r = internal::say(
      "x.y", "{a}", {internal::arg("a", Format::kV, "1"), internal::arg("a", Format::kV, "2")});
  auto rec = r->Contract();
  // Contract writes the arguments in order into a map, so the second a replaces the first; the
  // wire then agrees with the value say put into the sentence.
  EXPECT_EQ((*rec->Args)["a"], "2");
  EXPECT_FALSE(rec->Parts.has_value()) << "no parts map without a nested reason";
  EXPECT_EQ(Plain("text")->Contract(), nullptr);
}

}  // namespace
}  // namespace quav::fail
