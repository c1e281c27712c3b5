/*
 * Checks table settings at two levels: the JSON codec on its own, over small record types, and the
 * same kind of table declared in a module and taken through Resolve. The helpers turn one decode
 * or encode into a plain map, a JSON text or the reason of a refusal. Texts are mostly compared
 * whole, so member order, escapes and the wording of refusals are fixed here too. The fixture
 * declares one table whose default is none and one whose default is empty, which lets the later
 * tests tell null from {}.
 */
#include "server/pkg/settings/table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_testing.h"
#include "base/record_json.h"
#include "plydoc/value.h"
#include "server/pkg/settings/settings.h"

namespace quav::settings {
namespace {

using base::record_json::kOmitEmpty;
using base::record_json::Member;

// Shaped like the host's harness launch record.
struct Launch {
  std::string adapter;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  std::string channel;
  std::vector<std::string> resume_args;
  bool ready = false;

  // The order here is the order of members in the written JSON. Members without kOmitEmpty are
  // written even when empty, so a default Launch still shows adapter and command; with the mark, a
  // false ready is left out as well.
  static constexpr auto kJsonMembers = std::tuple{
      Member{"adapter", &Launch::adapter},
      Member{"command", &Launch::command},
      Member{"env", &Launch::env, kOmitEmpty},
      Member{"channel", &Launch::channel, kOmitEmpty},
      Member{"resume_args", &Launch::resume_args, kOmitEmpty},
      Member{"ready", &Launch::ready, kOmitEmpty},
  };
};

// Shaped like the offered-agent record.
struct Offered {
  std::string project;
  std::string harness;
  std::string description;

  static constexpr auto kJsonMembers = std::tuple{
      Member{"project", &Offered::project},
      Member{"harness", &Offered::harness},
      Member{"description", &Offered::description, kOmitEmpty},
  };
};

// A single 64-bit member without kOmitEmpty, used to probe the limits of whole numbers.
struct Counted {
  int64_t n = 0;
  static constexpr auto kJsonMembers = std::tuple{Member{"n", &Counted::n}};
};

// Two members whose keys differ only in case.
struct Twin {
  std::string lower, upper;
  static constexpr auto kJsonMembers =
      std::tuple{Member{"name", &Twin::lower}, Member{"Name", &Twin::upper}};
};

// Returns a copy, since the TableValue that owns the map dies with this call. Use it only for
// texts that give a table: for null there is no map to copy.
template <class T>
std::map<std::string, T> Decode(std::string_view text) {
  TableValue t = DecodeTable<T>(text);
  EXPECT_TRUE(t.Holds<T>());
  EXPECT_FALSE(t.IsNone());
  return *t.template Map<T>();
}

// Gives the message of the refusal, or an empty string when the text was accepted, so comparing
// with "" tells whether it was refused.
template <class T>
std::string DecodeReason(std::string_view text) {
  try {
    DecodeTable<T>(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

template <class T>
std::string Encode(std::map<std::string, T> m) {
  // TableValue holds its map as shared and const, hence the copy into a new shared map.
  return EncodeTable<T>(TableValue::Of<T>(std::make_shared<const std::map<std::string, T>>(m)));
}

TEST(TableCodec, EncodeLeavesOutEmptyMembersAndSortsKeys) {
  // Both the records and the env entries are filled in against alphabetical order; the sorted
  // output comes from std::map, not from the order of insertion.
  std::map<std::string, Launch> m;
  m["zeta"].adapter = "claude";
  m["zeta"].command = {"claude", "--x"};
  // This record leaves command unset to show that it is written as [], while zeta leaves out the
  // four optional members.
  Launch& full = m["alpha"];
  full.adapter = "codex";
  full.env = {{"B", "2"}, {"A", "<&>"}};
  full.channel = "stdio";
  full.resume_args = {"--resume"};
  full.ready = true;
  EXPECT_EQ(Encode(m),
            "{\"alpha\":{\"adapter\":\"codex\",\"command\":[],\"env\":{\"A\":\"\\u003c\\u0026"
            "\\u003e\",\"B\":\"2\"},\"channel\":\"stdio\",\"resume_args\":[\"--resume\"],"
            "\"ready\":true},\"zeta\":{\"adapter\":\"claude\",\"command\":[\"claude\",\"--x\"]}}");

  std::map<std::string, Offered> o;
  o["helper"] = Offered{"p", "echo", ""};
  // U+2028 is written as an escape, as are the angle brackets and ampersand above. The empty
  // project stays because it has no kOmitEmpty.
  o["line"] = Offered{"", "h", "a\u2028b"};
  EXPECT_EQ(Encode(o),
            "{\"helper\":{\"project\":\"p\",\"harness\":\"echo\"},"
            "\"line\":{\"project\":\"\",\"harness\":\"h\",\"description\":\"a\\u2028b\"}}");

  // An empty table and the table none are different values: {} against null. A setting without a
  // value at all is also written as null.
  EXPECT_EQ(Encode(std::map<std::string, Offered>{}), "{}");
  EXPECT_EQ(EncodeTable<Offered>(TableValue::Of<Offered>(nullptr)), "null");
  EXPECT_EQ(EncodeTable<Offered>(std::monostate{}), "null");
  const char* not_this_table =
      "settings: cannot encode a value that is not a table of this record type";
  // The record type is checked before the map is looked at, so even a none of Launch is refused as
  // a table of Offered.
  EXPECT_TRUE(base::ThrowsText([] { EncodeTable<Offered>(TableValue::Of<Launch>(nullptr)); },
                               not_this_table));
  EXPECT_TRUE(base::ThrowsText([] { EncodeTable<Offered>(std::string("x")); }, not_this_table));
}

TEST(TableCodec, DecodeIsStrictButIgnoresCase) {
  // Keys in three spellings reach their members, and null for a list or a string leaves that
  // member empty instead of being refused.
  auto m = Decode<Launch>(
      R"({"c":{"ADAPTER":"claude","Command":["a","b"],"env":{"K":"v"},"Resume_Args":null,)"
      R"("ready":true,"channel":null}})");
  ASSERT_EQ(m.size(), 1u);
  const Launch& l = m["c"];
  EXPECT_EQ(l.adapter, "claude");
  EXPECT_EQ(l.command, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l.env, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_TRUE(l.resume_args.empty());
  EXPECT_TRUE(l.ready);
  EXPECT_EQ(l.channel, "");

  // An exact match wins over a folded one, whatever the order.
  auto t = Decode<Twin>(R"({"x":{"Name":"U","name":"L"}})");
  // "Name" comes first in the text and would also match the key "name" by folding, yet each text
  // lands in the member spelled exactly like it.
  EXPECT_EQ(t["x"].lower, "L");
  EXPECT_EQ(t["x"].upper, "U");

  // Only the first value of the text is read.
  EXPECT_EQ(Decode<Offered>(R"({"a":{"project":"p"}} {"b":{}} garbage)").size(), 1u);
  // Null is the table none.
  TableValue none = DecodeTable<Offered>(" null ");
  // None still carries its record type, so it can be told from a none of another table. The spaces
  // around null do not matter.
  EXPECT_TRUE(none.IsNone());
  EXPECT_TRUE(none.Holds<Offered>());
  // Decode also expects that the value is not none, so this shows {} giving a real map with no
  // entries.
  EXPECT_TRUE(Decode<Offered>("{}").empty());
}

// Each reason names the place of the fault: the quoted table key, then the member, then an index
// or a quoted map key. A fault at the top level is called "the table", the root name set in
// kTableRead.
TEST(TableCodec, DecodeRefusals) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"a":{"project":"p","x":1}})", "json: unknown field \"x\""},
      {R"({"a":{"projects":"p"}})", "json: unknown field \"projects\""},
      {R"({"a":{"project":5}})", "json: \"a\".project must be a string, not 5"},
      {R"({"a":[]})", "json: \"a\" must be an object, not an array"},
      {R"([])", "json: the table must be an object, not an array"},
      {R"("x")", "json: the table must be an object, not a string"},
  };
  // The offending text is streamed into the failure, as the loop alone would not show which case
  // failed.
  for (const Case& c : cases) EXPECT_EQ(DecodeReason<Offered>(c.text), c.want) << c.text;

  // A second list because these texts must be decoded as Launch, whose list, map and flag members
  // give the nested paths.
  struct LaunchCase {
    const char* text;
    const char* want;
  } launch_cases[] = {
      {R"({"a":{"command":"claude"}})", "json: \"a\".command must be an array, not a string"},
      {R"({"a":{"command":["x",2]}})", "json: \"a\".command[1] must be a string, not 2"},
      {R"({"a":{"env":{"K":true}}})", "json: \"a\".env[\"K\"] must be a string, not a boolean"},
      {R"({"a":{"ready":"yes"}})", "json: \"a\".ready must be true or false, not a string"},
  };
  for (const LaunchCase& c : launch_cases) {
    EXPECT_EQ(DecodeReason<Launch>(c.text), c.want) << c.text;
  }

  // The lowest 64-bit number is accepted. Below, 1.0 is refused for its written form although it
  // has no fraction, and 9223372036854775808 is one above the highest number.
  EXPECT_EQ(Decode<Counted>(R"({"a":{"n":-9223372036854775808}})")["a"].n, INT64_MIN);
  EXPECT_EQ(DecodeReason<Counted>(R"({"a":{"n":1.0}})"),
            "json: \"a\".n must be a whole number within 64 bits, not 1.0");
  EXPECT_EQ(DecodeReason<Counted>(R"({"a":{"n":9223372036854775808}})"),
            "json: \"a\".n must be a whole number within 64 bits, not 9223372036854775808");
  // A malformed text gives the reader's own reason.
  EXPECT_NE(DecodeReason<Counted>(R"({"a":)"), "");
  // An empty text holds no value at all, which is a refusal and not the table none.
  EXPECT_NE(DecodeReason<Counted>(""), "");
}

TEST(TableCodec, RoundTrip) {
  std::string text = R"({"b":{"adapter":"x","command":["a"],"env":{"K":"v"},"ready":true},)"
                     R"("a":{"adapter":"y","command":[]}})";
  // The keys go in as b, a and come out as a, b, so the first pass may change the text.
  std::string once = EncodeTable<Launch>(DecodeTable<Launch>(text));
  EXPECT_EQ(once, R"({"a":{"adapter":"y","command":[]},)"
                  R"("b":{"adapter":"x","command":["a"],"env":{"K":"v"},"ready":true}})");
  // From the second pass on the text must stay the same: written output is already in its final
  // order.
  EXPECT_EQ(EncodeTable<Launch>(DecodeTable<Launch>(once)), once);
}

// A table setting through resolution: read only from the configuration.
class TableSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default none shows as null in Text(), while the empty map given to "offered" below shows
    // as {}.
    session_ = Declare(
        "session", {Table<Launch>("harnesses", std::nullopt, Label("Harnesses", "智能体程序"))});
    agents_ = Declare("agents", {Table<Offered>("offered", std::map<std::string, Offered>{},
                                                Label("Offered agents", "提供的智能体"))});
    mods_ = {session_, agents_};
  }
  // Kept beside mods_ because TableOf asks for the module itself, not for its name.
  std::shared_ptr<const Module> session_, agents_;
  std::vector<std::shared_ptr<const Module>> mods_;
};

TEST_F(TableSettingTest, FromTheConfiguration) {
  // One table is given as a tree object and the other as a string holding JSON; both must end up
  // as the same kind of map.
  plydoc::Value tree(plydoc::Object{
      {"session",
       plydoc::Object{{"harnesses",
                       plydoc::Object{{"echo", plydoc::Object{{"adapter", "echo"},
                                                              {"command", plydoc::Array{"e"}}}}}}}},
      {"agents", plydoc::Object{{"offered", R"({"h":{"project":"p","harness":"echo"}})"}}},
  });
  // Every variable answers "x", which is not JSON, so reading one for a table would make the
  // resolution fail.
  Resolved r = Resolve(mods_, {}, [](std::string_view) { return std::optional<std::string>("x"); },
                       &tree, nullptr, {});
  const auto& harnesses = TableOf<Launch>(r, *session_, "harnesses");
  ASSERT_EQ(harnesses.size(), 1u);
  EXPECT_EQ(harnesses.at("echo").command, (std::vector<std::string>{"e"}));
  EXPECT_EQ(r.Get("session", "harnesses")->Source, Source::kFile);
  // The tree object was turned into JSON and decoded; Text() encodes it again from the records.
  EXPECT_EQ(r.Get("session", "harnesses")->Text(),
            R"({"echo":{"adapter":"echo","command":["e"]}})");
  EXPECT_EQ(TableOf<Offered>(r, *agents_, "offered").at("h").harness, "echo");
}

TEST_F(TableSettingTest, DefaultsFlagsAndVariables) {
  // Variables are never read for a table, even when set.
  Resolved r =
      Resolve(mods_, {}, [](std::string_view) { return std::optional<std::string>(R"({"x":{}})"); },
              nullptr, nullptr, {});
  // TableOf gives an empty map for none, so callers need no null check; only Text() still shows
  // the difference.
  EXPECT_TRUE(TableOf<Launch>(r, *session_, "harnesses").empty());
  EXPECT_EQ(r.Get("session", "harnesses")->Text(), "null");
  EXPECT_EQ(r.Get("agents", "offered")->Text(), "{}");
  EXPECT_EQ(r.Get("agents", "offered")->Source, Source::kDefault);

  try {
    // A table has no flag, so even a well-formed {} is refused, and by the flag's name, before its
    // value matters.
    Resolve(mods_, {{"session-harnesses", "{}"}}, nullptr, nullptr, nullptr, {});
    FAIL() << "resolved";
  } catch (const Refusal& e) {
    EXPECT_EQ(e.Msg(), "unknown flag --session-harnesses");
  }

  // The record has a member that Offered does not declare. The refusal then carries the setting,
  // the quoted value, its place in the configuration and the codec's reason, in that order.
  plydoc::Value bad(plydoc::Object{
      {"agents", plydoc::Object{{"offered", plydoc::Object{{"h", plydoc::Object{{"x", 1}}}}}}}});
  try {
    Resolve(mods_, {}, nullptr, &bad, nullptr, {});
    FAIL() << "resolved";
  } catch (const Refusal& e) {
    EXPECT_EQ(e.Msg(),
              "agents.offered \"{\\\"h\\\":{\\\"x\\\":1}}\" from configuration /agents/offered: "
              "json: unknown field \"x\"");
  }
}

TEST_F(TableSettingTest, ParseAndFormat) {
  const Field& f = *agents_->Field("offered");
  SettingValue v = Parse(f, R"({"b":{"project":"q","harness":"h","description":"d"}})");
  EXPECT_EQ(Format(f, v), R"({"b":{"project":"q","harness":"h","description":"d"}})");
  // A missing value is formatted as an empty text, whereas the field's encoder would write null.
  EXPECT_EQ(Format(f, std::monostate{}), "");
}

// A table whose display form hides its descriptions, as one holding keys hides them.
TEST(TableDisplay, ShownThroughItsDisplayFormWrittenThroughItsEncoding) {
  // The check throws for whatever it is given, so a table that decodes well is still refused
  // later, when its text could leak into the message.
  Field f = Table<Offered>(
      "offered", std::nullopt, Label("Offered agents", "提供的智能体"),
      Check([](const SettingValue&, const Lookup&) { throw base::Error("refused"); }));
  f.display = [](const SettingValue& v) {
    // The map is copied before masking, so the stored records keep their real descriptions and
    // encode can still write them.
    std::map<std::string, Offered> shown = *std::get<TableValue>(v).Map<Offered>();
    for (auto& [name, o] : shown) o.description = "********";
    return base::record_json::Encode(shown);
  };
  auto m = Declare("agents", {f});
  const Field& field = *m->Field("offered");
  const std::string text = R"({"b":{"project":"q","harness":"h","description":"secret"}})";
  SettingValue v = Parse(field, text);
  EXPECT_EQ(Format(field, v), R"({"b":{"project":"q","harness":"h","description":"********"}})");
  // Encoding must give back the true text: writing the masked form out would lose the
  // descriptions.
  EXPECT_EQ(field.encode(v), text);
  EXPECT_EQ(ShownText(field, text),
            R"("{\"b\":{\"project\":\"q\",\"harness\":\"h\",\"description\":\"********\"}}")");
  // A text that does not read is masked whole: the secret may be anywhere in it.
  EXPECT_EQ(ShownText(field, R"({"b":{"description":"secret")"), R"("********")");

  // The text decodes, so the refusal comes from the check above. Its message may show the value
  // only through the display form.
  plydoc::Value tree(plydoc::Object{{"agents", plydoc::Object{{"offered", text}}}});
  try {
    Resolve({m}, {}, nullptr, &tree, nullptr, {});
    FAIL() << "resolved";
  } catch (const Refusal& e) {
    EXPECT_EQ(e.Msg().find("secret"), std::string::npos) << e.Msg();
  }
}

// Asking with the wrong type or an undeclared key ends the program, so these are death tests; the
// patterns are regular expressions, hence the escaped dots.
TEST_F(TableSettingTest, WrongRecordTypeStops) {
  Resolved r = Resolve(mods_, {}, nullptr, nullptr, nullptr, {});
  EXPECT_DEATH(TableOf<Launch>(r, *agents_, "offered"),
               "settings: agents\\.offered is a table setting, not a table of that record type");
  // Here the stop comes from Must, before the record type is compared.
  EXPECT_DEATH(TableOf<Launch>(r, *agents_, "nothing"),
               "settings: agents\\.nothing was not declared or not resolved");
}

}  // namespace
}  // namespace quav::settings
