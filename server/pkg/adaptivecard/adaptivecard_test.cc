/*
 * Exercises the two card readers, the one that renders plain text and the one that lists inputs
 * and submit actions, through JSON text and in places through trees already decoded by nlohmann.
 * The rendering cases splice a fragment into a card and compare the whole text, so separators and
 * dropped blanks count too. The control cases flatten what was found into short strings compared
 * in order, because the order of the walk decides which of two elements with one key is kept. The
 * remaining tests pin the refusal of unreadable text, the bound on nesting and the JSON form of
 * the results.
 */
#include "server/pkg/adaptivecard/adaptivecard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quav::adaptivecard {
namespace {

using nlohmann::json;

// The card with a text, facts, columns, a submit action and a shown card.
constexpr std::string_view kDeploy = R"({
  "type": "AdaptiveCard",
  "body": [
    {"type": "TextBlock", "text": "Deploy?"},
    {"type": "FactSet", "facts": [{"title": "Env", "value": "prod"}, {"title": "By", "value": ""}]},
    {"type": "ColumnSet", "columns": [
      {"type": "Column", "items": [{"type": "TextBlock", "text": "a"}]},
      {"type": "Column", "items": [{"type": "TextBlock", "text": "b"}]}
    ]}
  ],
  "actions": [
    {"type": "Action.Submit", "title": "Yes",
     "data": {"type": "Action.Submit", "id": "hidden",
              "body": [{"type": "Input.Text", "id": "hidden"}]}},
    {"type": "Action.ShowCard", "title": "More",
     "card": {"type": "AdaptiveCard", "body": [{"type": "TextBlock", "text": "details"}]}}
  ]
})";

// Joins the fields with slashes so that one matcher checks key, title, verb and list order
// together. An empty field still leaves its slash: an action with key and title "Yes" and no verb
// becomes "Yes/Yes/".
std::vector<std::string> Keys(const Controls& c) {
  std::vector<std::string> keys;
  for (const Action& a : c.actions) keys.push_back(a.Key + "/" + a.Title + "/" + a.Verb);
  return keys;
}

// Puts the type before the label, unlike the field order of Input. Choices are left out, so a test
// that cares about them has to look at the inputs themselves.
std::vector<std::string> InputIDs(const Controls& c) {
  std::vector<std::string> ids;
  for (const Input& in : c.inputs) ids.push_back(in.ID + "/" + in.Type + "/" + in.Label);
  return ids;
}

TEST(AdaptiveCardTest, DeployCardRendersAndListsItsOneAction) {
  // The fact "By" has an empty value, so its ": " goes too. The two columns share one line, and
  // "details" comes from the card under Action.ShowCard, whose own title is not rendered.
  EXPECT_EQ(Text(kDeploy), "Deploy?\nEnv: prod\nBy\na b\ndetails");
  Controls c = Parse(kDeploy);
  // The submit action has no id, so its title serves as the key. The action and the input named
  // "hidden" sit under "data", which the walk skips, and Action.ShowCard is not itself listed.
  EXPECT_THAT(Keys(c), testing::ElementsAre("Yes/Yes/"));
  EXPECT_TRUE(c.inputs.empty());

  // The decoded forms answer the same.
  json card = json::parse(kDeploy);
  EXPECT_EQ(TextOf(card), Text(kDeploy));
  EXPECT_THAT(Keys(Read(card)), testing::ElementsAre("Yes/Yes/"));
}

// Blankness decides only whether a line is kept; a kept line is not trimmed, hence "  hi  " and "
// pad : x". Values of the wrong type count as empty: in the rich text, 7 and the run with text 3
// add nothing, leaving "Hello " + "big " + "world".
TEST(AdaptiveCardTextTest, Elements) {
  struct Case {
    const char* name;
    // May hold several elements separated by commas, or values that are not elements at all, since
    // it is pasted between the brackets of the list.
    std::string body;  // the members of the card's body list
    std::string want;
  };
  // In a table the separator follows the number of cells before blank ones are dropped. Two cells
  // use ": ", so a blank one beside "alone" gives just "alone"; three cells use " | ", so "a", an
  // empty cell and "c" give "a | c", not "a: c". Texts within one cell are joined by a space
  // first, as in "p q: r".
  const Case cases[] = {
      {"text kept as it stands", R"({"type":"TextBlock","text":"  hi  "})", "  hi  "},
      {"blank text", R"({"type":"TextBlock","text":"  \t "})", ""},
      {"unicode blank text", R"({"type":"TextBlock","text":"\u00a0\u3000"})", ""},
      {"text that is not text", R"({"type":"TextBlock","text":5})", ""},
      {"text over lines", R"({"type":"TextBlock","text":"one\ntwo"})", "one\ntwo"},
      {"rich text", R"({"type":"RichTextBlock","inlines":[
          {"type":"TextRun","text":"Hello "},"big ",7,{"text":3},{"type":"TextRun","text":"world"}]})",
       "Hello big world"},
      {"blank rich text", R"({"type":"RichTextBlock","inlines":[" ",{"text":" "}]})", ""},
      {"facts", R"({"type":"FactSet","facts":[
          {"title":"Env","value":"prod"},{"title":"","value":"only value"},{"title":" ","value":" "},
          "not a fact",{"title":7,"value":"v"},{"title":" pad ","value":"x"}]})",
       "Env: prod\nonly value\nv\n pad : x"},
      {"facts not a list", R"({"type":"FactSet","facts":{"title":"t"}})", ""},
      {"columns with blank ones left out", R"({"type":"ColumnSet","columns":[
          {"type":"Column","items":[{"type":"TextBlock","text":"x"},{"type":"TextBlock","text":"y"}]},
          {"type":"Column","items":[{"type":"TextBlock","text":" "}]},
          "not a column",
          {"type":"Column","items":[{"type":"TextBlock","text":"z"}]}]})",
       "x y z"},
      {"no columns", R"({"type":"ColumnSet","columns":[]})", ""},
      {"table", R"({"type":"Table","rows":[
          {"type":"TableRow","cells":[{"type":"TableCell","items":[{"type":"TextBlock","text":"Name"}]},
                                      {"type":"TableCell","items":[{"type":"TextBlock","text":"Ada"}]}]},
          {"type":"TableRow","cells":[{"items":[{"type":"TextBlock","text":"a"}]},
                                      {"items":[{"type":"TextBlock","text":"b"}]},
                                      {"items":[{"type":"TextBlock","text":"c"}]}]},
          {"type":"TableRow","cells":[{"items":[{"type":"TextBlock","text":" "}]},
                                      {"items":[{"type":"TextBlock","text":"alone"}]}]},
          {"type":"TableRow","cells":[{"items":[{"type":"TextBlock","text":"a"}]},
                                      {"items":[]},
                                      {"items":[{"type":"TextBlock","text":"c"}]}]},
          {"type":"TableRow","cells":[{"items":[{"type":"TextBlock","text":"one"}]}]},
          {"type":"TableRow","cells":[{"items":[{"type":"TextBlock","text":"p"},
                                                {"type":"TextBlock","text":"q"}]},
                                      {"items":[{"type":"TextBlock","text":"r"}]}]},
          {"type":"TableRow","cells":[{},{}]},
          "not a row",
          {"type":"TableRow"}]})",
       "Name: Ada\na | b | c\nalone\na | c\none\np q: r"},
      {"containers in order of body, items, actions", R"({"type":"Container",
          "actions":[{"type":"Action.Submit","title":"never shown"},
                     {"type":"Action.OpenUrl","body":[{"type":"TextBlock","text":"3"}]}],
          "items":[{"type":"TextBlock","text":"2"}],
          "body":[{"type":"TextBlock","text":"1"}]})",
       "1\n2\n3"},
      {"card rendered only under a shown card", R"({"type":"Container",
          "card":{"type":"AdaptiveCard","body":[{"type":"TextBlock","text":"hidden"}]},
          "items":[{"type":"Action.ShowCard","title":"t",
                    "card":{"type":"AdaptiveCard","body":[{"type":"TextBlock","text":"shown"}]}}]})",
       "shown"},
      {"unknown type walks its lists",
       R"({"type":"Fancy","items":[{"type":"TextBlock","text":"in"}]})", "in"},
      {"no type walks its lists", R"({"items":[{"type":"TextBlock","text":"in"}]})", "in"},
      {"members that are not lists",
       R"({"type":"Container","items":{"type":"TextBlock","text":"x"}})", ""},
      {"values that are not objects", R"("text", 5, null, ["nested"])", ""},
      {"invalid UTF-8 replaced", "{\"type\":\"TextBlock\",\"text\":\"a\xff\"}", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string card = R"({"type":"AdaptiveCard","body":[)" + c.body + "]}";
    EXPECT_EQ(Text(card), c.want) << c.name;
  }
}

TEST(AdaptiveCardTest, TextThatIsNotACardObjectGivesNothing) {
  // Some of these hold a good TextBlock and are still refused whole: a second object after the
  // first means the text does not end where the card does, and 1e400 lies beyond the double range,
  // which makes Build throw and DecodeCard return nothing.
  for (std::string_view bad :
       {"[1,2]", "{\"type\":", "", "null", "\"TextBlock\"", "5",
        R"({"type":"TextBlock","text":"x"} {})", R"({"type":"TextBlock","text":"x","n":1e400})",
        R"([{"type":"TextBlock","text":"x"},{"type":"Action.Submit","id":"a"}])"}) {
    EXPECT_EQ(Text(bad), "") << bad;
    Controls c = Parse(bad);
    EXPECT_TRUE(c.actions.empty()) << bad;
    EXPECT_TRUE(c.inputs.empty()) << bad;
  }
  EXPECT_EQ(TextOf(json::array({{{"type", "TextBlock"}, {"text", "x"}}})), "");
  // The walk itself goes into lists, so it is the object check in Read that keeps this action out.
  EXPECT_TRUE(Read(json::array({{{"type", "Action.Submit"}, {"id", "a"}}})).actions.empty());
  // Numbers of every size that the double range holds are fine.
  EXPECT_EQ(Text(R"({"type":"TextBlock","text":"x","n":[1e300,-5,18446744073709551616]})"), "x");
}

TEST(AdaptiveCardControlsTest, Inputs) {
  // Both inputs with id "x" differ in type and label, which shows which one was kept. The ids ""
  // and 7 both read as empty, and "TextInput" lacks the "Input." prefix.
  const std::string card = R"({"type":"AdaptiveCard","body":[
    {"type":"Input.Text","id":"x","label":"First"},
    {"type":"Input.Number","id":"x","label":"Second"},
    {"type":"Input.Text","label":"no id"},
    {"type":"Input.Text","id":""},
    {"type":"Input.Text","id":7},
    {"type":"Input.Choice","id":"not an input"},
    {"type":"Input.Toggle","id":"t","label":{"text":"not text"}},
    {"type":"Container","items":[{"type":"ColumnSet","columns":[{"type":"Column","items":[
      {"type":"Input.ChoiceSet","id":"pick","label":"Pick","choices":[
        "text choice",
        {"type":"Input.Choice","title":"Red","value":"r"},
        {"value":5,"title":"numeric value"},
        {"value":"untitled"}]}]}]}]},
    {"type":"TextInput","id":"not an input type"}
  ]})";
  Controls c = Parse(card);
  // The label of "t" is an object, so it reads as empty, but the input stays. "pick" is found
  // through a container, a column set and a column, and comes last because the body list is walked
  // in order.
  EXPECT_THAT(InputIDs(c), testing::ElementsAre("x/Input.Text/First", "t/Input.Toggle/",
                                                "pick/Input.ChoiceSet/Pick"));
  // Stops the test here when the count is off, as the lines below index up to 2.
  ASSERT_EQ(c.inputs.size(), 3u);
  EXPECT_TRUE(c.inputs[0].Choices.empty());
  const std::vector<Choice>& choices = c.inputs[2].Choices;
  // The list has four entries; the bare string is not an object and is passed over.
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].Value, "r");
  EXPECT_EQ(choices[0].Title, "Red");
  // A value of 5 is not text and becomes "", yet the choice keeps its place and title.
  EXPECT_EQ(choices[1].Value, "");
  EXPECT_EQ(choices[1].Title, "numeric value");
  EXPECT_EQ(choices[2].Value, "untitled");
  EXPECT_EQ(choices[2].Title, "");
  EXPECT_TRUE(c.actions.empty());
}

TEST(AdaptiveCardControlsTest, Actions) {
  // An action's key is its id, or its title when the id is empty or not text. Two actions here
  // have neither, so they have no key and cannot be listed.
  const std::string card = R"({"type":"AdaptiveCard",
    "actions":[
      {"type":"Action.Submit","title":"Same"},
      {"type":"Action.Submit","title":"Same","verb":"second"},
      {"type":"Action.Submit"},
      {"type":"Action.Submit","id":"","title":""},
      {"type":"Action.Execute","id":"run","title":"Run it","verb":"go"},
      {"type":"Action.Submit","id":"run","title":"Run again"},
      {"type":"Action.Submit","id":7,"title":"Numeric id"},
      {"type":"Action.OpenUrl","id":"open","title":"Open"},
      {"type":"Action.ShowCard","id":"show","title":"Show","card":{"type":"AdaptiveCard",
        "actions":[{"type":"Action.Submit","id":"nested","title":"Nested"}]}},
      {"type":"Input.Text","id":"run"}
    ]})";
  Controls c = Parse(card);
  // The second "Same" is dropped along with its verb, and "Run again" loses to the earlier "run".
  // The actions that open a link or show a card are not listed, but the walk still enters the
  // shown card and finds "nested".
  EXPECT_THAT(Keys(c), testing::ElementsAre("Same/Same/", "run/Run it/go", "Numeric id/Numeric id/",
                                            "nested/Nested/"));
  // Action keys and input ids are taken apart from each other.
  EXPECT_THAT(InputIDs(c), testing::ElementsAre("run/Input.Text/"));
}

TEST(AdaptiveCardControlsTest, WalkOrderDecidesWhichDuplicateWins) {
  struct Case {
    const char* name;
    std::string card;
    std::string want;  // the title of the action with key "k" that is listed
  };
  // The competing actions in a case share the key "k", so only the first one walked is listed and
  // its title tells the order. Byte order puts "B" (0x42) before "b" (0x62), and "columns" before
  // "rows" however the text orders them.
  const Case cases[] = {
      {"an object before its members",
       R"({"type":"Action.Submit","id":"k","title":"outer",
           "body":[{"type":"Action.Submit","id":"k","title":"inner"}]})",
       "outer"},
      {"body before other members",
       R"({"aaa":[{"type":"Action.Submit","id":"k","title":"aaa"}],
           "body":[{"type":"Action.Submit","id":"k","title":"body"}]})",
       "body"},
      {"first group in byte order",
       R"({"rows":[{"type":"Action.Submit","id":"k","title":"rows"}],
           "columns":[{"type":"Action.Submit","id":"k","title":"columns"}]})",
       "columns"},
      {"other members before actions",
       R"({"actions":[{"type":"Action.Submit","id":"k","title":"actions"}],
           "zzz":{"type":"Action.Submit","id":"k","title":"zzz"}})",
       "zzz"},
      {"other members in byte order",
       R"({"b":[{"type":"Action.Submit","id":"k","title":"b"}],
           "B":[{"type":"Action.Submit","id":"k","title":"B"}]})",
       "B"},
      {"actions before card before selectAction",
       R"({"selectAction":{"type":"Action.Submit","id":"k","title":"select"},
           "card":{"actions":[{"type":"Action.Submit","id":"k","title":"card"}]},
           "actions":[{"type":"Action.Submit","id":"k","title":"actions"}]})",
       "actions"},
      {"card before selectAction",
       R"({"selectAction":{"type":"Action.Submit","id":"k","title":"select"},
           "card":{"actions":[{"type":"Action.Submit","id":"k","title":"card"}]}})",
       "card"},
      {"data is never walked",
       R"({"data":{"type":"Action.Submit","id":"k","title":"data"},
           "selectAction":{"type":"Action.Submit","id":"k","title":"select"}})",
       "select"},
      {"list elements in order",
       R"({"items":[[{"type":"Action.Submit","id":"k","title":"first"}],
                    {"type":"Action.Submit","id":"k","title":"second"}]})",
       "first"},
  };
  for (const Case& c : cases) {
    Controls got = Parse(c.card);
    // A count of one shows that the later duplicates were dropped, and guards the index below.
    ASSERT_EQ(got.actions.size(), 1u) << c.name;
    EXPECT_EQ(got.actions[0].Key, "k") << c.name;
    EXPECT_EQ(got.actions[0].Title, c.want) << c.name;
  }
}

TEST(AdaptiveCardTest, DeepNestingIsPassedOverWithoutExhaustingTheStack) {
  // Far deeper than any card: a walk without a bound would overflow the stack.
  constexpr int kLevels = 200000;
  // The tree is built from the inside out, each round wrapping the card so far in one more
  // container.
  json card = {{"type", "TextBlock"}, {"text", "bottom"}};
  for (int i = 0; i < kLevels; ++i) {
    json outer = {{"type", "Container"}, {"items", json::array()}};
    // Moved rather than copied: a copy would go through the whole nested tree again in each round.
    outer["items"].push_back(std::move(card));
    card = std::move(outer);
  }
  // Lines stops once the depth passes kMaxDepth, long before the block at depth 200000.
  EXPECT_EQ(TextOf(card), "");
  // Walk spends two depths on each level, one for the list and one for its element, so it stops
  // after half as many levels as Lines.
  EXPECT_TRUE(Read(card).actions.empty());

  // The same nesting as text has to be stopped while decoding, since Build recurses once for each
  // open container.
  std::string text;
  for (int i = 0; i < kLevels; ++i) text += R"({"items":[)";
  text += R"({"type":"TextBlock","text":"bottom"})";
  for (int i = 0; i < kLevels; ++i) text += "]}";
  EXPECT_EQ(Text(text), "");

  // A card of ordinary depth is read whole.
  std::string shallow;
  // Each round opens an object and a list, so the innermost objects sit inside 200 containers. The
  // reader must therefore allow 201 open at once, and Walk meets the action at depth 200; a lower
  // limit would fail the two checks below.
  for (int i = 0; i < 100; ++i) shallow += R"({"items":[)";
  shallow += R"({"type":"TextBlock","text":"bottom"},{"type":"Action.Submit","id":"a"})";
  for (int i = 0; i < 100; ++i) shallow += "]}";
  EXPECT_EQ(Text(shallow), "bottom");
  EXPECT_EQ(Parse(shallow).actions.size(), 1u);
}

TEST(AdaptiveCardJSONTest, WireFormLeavesOutEmptyOptionalMembers) {
  // The second choice is empty throughout: its value is still written, its title is not.
  Input full{"pick", "Pick", "Input.ChoiceSet", {{"r", "Red"}, {"", ""}}};
  Input bare{"x", "", "Input.Text", {}};
  Action act{"run", "Run it", "go"};
  Action key_only{"k", "", ""};
  // An ordered_json keeps members in the order to_json assigns them, so the dump can be compared
  // as text; plain json would sort them by name.
  EXPECT_EQ(nlohmann::ordered_json(full).dump(),
            R"({"id":"pick","label":"Pick","type":"Input.ChoiceSet","choices":)"
            R"([{"value":"r","title":"Red"},{"value":""}]})");
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(), R"({"id":"x","type":"Input.Text"})");
  EXPECT_EQ(nlohmann::ordered_json(act).dump(), R"({"action":"run","title":"Run it","verb":"go"})");
  EXPECT_EQ(nlohmann::ordered_json(key_only).dump(), R"({"action":"k"})");
  // Plain json goes through the same template, here by way of a list.
  EXPECT_EQ(json(std::vector<Action>{key_only}).dump(), R"([{"action":"k"}])");
}

}  // namespace
}  // namespace quav::adaptivecard
