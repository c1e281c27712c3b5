/*
 * Checks the cursor texts byte for byte, then reads them back, and then checks the paging that
 * hands them out. The encoding tests compare against hand-written records put in base64 by B64;
 * the reading tests pass such records, good and bad, through Refusal, which turns a thrown failure
 * into a text that can be compared. The paging tests give BoardPage small lists with KeyOf as the
 * key function and feed the cursor of one page into the next call.
 */
#include "server/pkg/cursor/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"

namespace quav::cursor {
namespace {

std::string B64(std::string_view bytes) {
  std::string out;
  base::AppendBase64RawURL(out, bytes);
  return out;
}

// Used on the failure messages' side too, to show a refused cursor as its record. A text that does
// not decode is reported but does not end the test, since gtest's fatal ASSERT macros cannot be
// used in a function that returns a value.
std::string Plain(std::string_view text) {
  std::string out;
  EXPECT_TRUE(base::DecodeBase64RawURL(text, out)) << text;
  return out;
}

// Runs fn and answers the text of the cursor failure it throws, or a note that it threw none.
std::string Refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    // A base::Error of another kind must not pass for a refusal, so it answers a text that differs
    // from kRefused. An exception of another type is not caught here and fails the test.
    if (!base::Is(e, ErrCursor)) return "not the cursor error: " + e.text();
    return e.text();
  }
  return "accepted";
}

// The standard alphabet's spelling of the same bytes.
std::string StandardAlphabet(std::string text) {
  for (char& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  // Without a changed character the text would still be good URL-safe base64 and its case would
  // test nothing. The bytes 22 fb ff, for example, encode as "Ivv_" and become "Ivv/".
  EXPECT_NE(text.find_first_of("+/"), std::string::npos) << text;
  return text;
}

constexpr std::string_view kRefused = "this cursor is not from this listing";

TEST(CursorEncodeTest, TextIsPrefixAndEveryFieldInOrder) {
  struct Case {
    std::string text;
    std::string plain;
  };
  const Case cases[] = {
      {Subject{5, "sj_1"}.String(), R"(s1:{"u":5,"i":"sj_1"})"},
      {Board{2, 1700000000000, "se_1"}.String(), R"(sb1:{"w":2,"u":1700000000000,"i":"se_1"})"},
      {Board{}.String(), R"(sb1:{"w":0,"u":0,"i":""})"},
      {Board{-32768, -1, "x"}.String(), R"(sb1:{"w":-32768,"u":-1,"i":"x"})"},
      {Project{"Alpha \"one\"", "pr_1"}.String(), R"(p1:{"n":"Alpha \"one\"","i":"pr_1"})"},
      {Project{"<a&b>\u2028\u2029\x01\\\xff\u00e9", "pr_\n"}.String(),
       "p1:{\"n\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\u0001\\\\\\ufffd\u00e9\",\"i\":\"pr_"
       "\\n\"}"},
      {SubjectSession{-7, "se_9"}.String(), R"(ss1:{"c":-7,"i":"se_9"})"},
      {Encode("other:", Subject{1, "a"}), R"(other:{"u":1,"i":"a"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Plain(c.text), c.plain);
    EXPECT_EQ(c.text, B64(c.plain));
    // The text can stand in a URL query unescaped only while none of these three characters occurs
    // in it.
    EXPECT_EQ(c.text.find_first_of("+/="), std::string::npos) << c.text;
  }
}

TEST(CursorReadTest, EachReaderTakesBackItsOwnRecord) {
  Board b = ReadBoard(Board{2, 1700000000000, "se_1"}.String());
  EXPECT_EQ(b.W, 2);
  EXPECT_EQ(b.At, 1700000000000);
  EXPECT_EQ(b.ID, "se_1");

  // Text that needs escapes and bytes that base64 turns into "-" and "_".
  Project p = ReadProject(Project{"a<b>&\n\xc3\xa9~~~???", "pr_\xff"}.String());
  EXPECT_EQ(p.Name, "a<b>&\n\xc3\xa9~~~???");
  EXPECT_EQ(p.ID, "pr_\xef\xbf\xbd");  // invalid UTF-8 is replaced, as the wire does

  // The two ends of int64_t show that the number is read as an integer: a double cannot hold
  // 9223372036854775807 and would round it.
  Subject s = ReadSubject(Subject{INT64_MAX, "sj_1"}.String());
  EXPECT_EQ(s.At, INT64_MAX);
  EXPECT_EQ(s.ID, "sj_1");

  SubjectSession ss = ReadSubjectSession(SubjectSession{INT64_MIN, "se_2"}.String());
  EXPECT_EQ(ss.At, INT64_MIN);
  EXPECT_EQ(ss.ID, "se_2");
}

// The prefix alone has to tell the listings apart, because absent members are allowed and unknown
// ones skipped: the record of a Subject would otherwise read as a Board with weight 0. Although
// "ss1:" and "s1:" look alike, neither begins with the other.
TEST(CursorReadTest, ACursorOfOneListingIsRefusedByTheOthers) {
  const std::function<void(const std::string&)> readers[] = {
      [](const std::string& t) { ReadBoard(t); },
      [](const std::string& t) { ReadProject(t); },
      [](const std::string& t) { ReadSubject(t); },
      [](const std::string& t) { ReadSubjectSession(t); },
  };
  const std::string texts[] = {
      Board{2, 1700000000000, "se_1"}.String(),
      Project{"n", "pr_1"}.String(),
      Subject{5, "sj_1"}.String(),
      SubjectSession{5, "se_1"}.String(),
  };
  for (size_t r = 0; r < std::size(readers); ++r) {
    for (size_t t = 0; t < std::size(texts); ++t) {
      std::string got = Refusal([&] { readers[r](texts[t]); });
      EXPECT_EQ(got, r == t ? "accepted" : kRefused) << "reader " << r << ", text " << t;
    }
  }
}

TEST(CursorReadTest, EveryReaderRefusesAnEmptyID) {
  // The last two texts have no "i" at all; the field then keeps its empty default and meets the
  // same check as an ID written as "". Each text also goes to the readers of the other listings,
  // which refuse it by its prefix.
  const std::string texts[] = {
      B64(R"(sb1:{"w":1,"u":2,"i":""})"), B64(R"(p1:{"n":"x","i":""})"),
      B64(R"(s1:{"u":2,"i":""})"),        B64(R"(ss1:{"c":2,"i":""})"),
      B64(R"(sb1:{"w":1,"u":2})"),        B64(R"(p1:{})"),
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(Refusal([&] { ReadBoard(t); }), kRefused) << Plain(t);
    EXPECT_EQ(Refusal([&] { ReadProject(t); }), kRefused) << Plain(t);
    EXPECT_EQ(Refusal([&] { ReadSubject(t); }), kRefused) << Plain(t);
    EXPECT_EQ(Refusal([&] { ReadSubjectSession(t); }), kRefused) << Plain(t);
  }
}

TEST(CursorReadTest, RefusesTextThatIsNotACursor) {
  const std::string good = B64(R"(sb1:{"w":1,"u":2,"i":"x"})");
  // The groups follow the order in which the reader works: base64 first, then the prefix, then the
  // JSON. From the prefix group on, the texts are well-formed base64, so the refusal has to come
  // from a later step. The weights 32768 and -32769 are one past either end of int16_t, and 1.0
  // and 1e3 are refused although their values are whole.
  const std::string cases[] = {
      // Not unpadded URL-safe base64.
      good + "=",
      B64(R"(sb1:{"w":1,"u":2,"i":"x?"})") + "==",
      StandardAlphabet(B64("sb1:{\"i\":\"\xfb\xff\"}")),
      good.substr(0, good.size() - 1) + "+",
      good.substr(0, good.size() - 1) + "/",
      good + "A",  // one character past a whole group
      good.substr(0, 4) + " " + good.substr(4),
      "",
      // Wrong or missing prefix.
      B64(R"(SB1:{"i":"x"})"),
      B64(R"(xsb1:{"i":"x"})"),
      B64(R"(sb1{"i":"x"})"),
      B64("sb1:"),
      B64("sb"),
      // Not one JSON object.
      B64(R"(sb1:[{"i":"x"}])"),
      B64(R"(sb1:"x")"),
      B64("sb1:null"),
      B64("sb1:  "),
      B64(R"(sb1:{"i":"x")"),
      B64(R"(sb1:{"i":"x",})"),
      B64(R"(sb1:{'i':"x"})"),
      // Fields of the wrong type.
      B64(R"(sb1:{"w":"1","i":"x"})"),
      B64(R"(sb1:{"w":32768,"i":"x"})"),
      B64(R"(sb1:{"w":-32769,"i":"x"})"),
      B64(R"(sb1:{"w":1.5,"i":"x"})"),
      B64(R"(sb1:{"w":true,"i":"x"})"),
      B64(R"(sb1:{"u":1e3,"i":"x"})"),
      B64(R"(sb1:{"u":1.0,"i":"x"})"),
      B64(R"(sb1:{"u":9223372036854775808,"i":"x"})"),
      B64(R"(sb1:{"u":null,"i":"x"})"),
      B64(R"(sb1:{"w":null,"i":"x"})"),
      B64(R"(sb1:{"i":5})"),
      B64(R"(sb1:{"i":null})"),
      B64(R"(sb1:{"i":["x"]})"),
      // Anything after the object but white space.
      B64(R"(sb1:{"i":"x"}{})"),
      B64(R"(sb1:{"i":"x"} 1)"),
      B64(R"(sb1:{"i":"x"}])"),
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(Refusal([&] { ReadBoard(text); }), kRefused) << text;
  }
}

TEST(CursorReadTest, AcceptsExtraMembersWhiteSpaceAndEscapes) {
  struct Case {
    std::string plain;
    Board want;
  };
  // Null is refused only in a member the record has, so "z":null passes. Of two members with the
  // same name the last counts, and names are matched by exact case: "I" and "W" are unknown here,
  // which leaves the weight at 0 and not 9.
  const Case cases[] = {
      {R"(sb1:{"x":{"deep":[1,{"i":"no"}]},"w":3,"u":4,"i":"a","z":null})", {3, 4, "a"}},
      {"sb1:{\"i\":\"a\"} \t\r\n", {0, 0, "a"}},
      {"sb1: {\n\"i\" : \"a\" , \"u\" : -4 }", {0, -4, "a"}},
      {R"(sb1:{"\u0069":"\u00e9","w":-0})", {0, 0, "\xc3\xa9"}},
      {R"(sb1:{"i":"first","i":"last"})", {0, 0, "last"}},
      {R"(sb1:{"I":"upper","i":"a","W":9})", {0, 0, "a"}},
      {R"(sb1:{"w":32767,"u":-9223372036854775808,"i":"a"})", {32767, INT64_MIN, "a"}},
  };
  for (const Case& c : cases) {
    Board got;
    // Fatal, so that a refused text is not followed by misleading comparisons with a default
    // Board.
    ASSERT_EQ(Refusal([&] { got = ReadBoard(B64(c.plain)); }), "accepted") << c.plain;
    EXPECT_EQ(got.W, c.want.W) << c.plain;
    EXPECT_EQ(got.At, c.want.At) << c.plain;
    EXPECT_EQ(got.ID, c.want.ID) << c.plain;
  }
}

TEST(CursorDecodeTest, TakesAnyPrefixAndLeavesTheRecordAloneWhenRefused) {
  Subject s{9, "kept"};
  Decode("mine:", B64(R"(mine:{"u":3,"i":""})"), s);
  EXPECT_EQ(s.At, 3);
  EXPECT_EQ(s.ID, "");  // Decode itself does not ask for an id

  // The good "u":3 comes before the bad "i":7, so a reader that filled the caller's record
  // directly would leave At at 3.
  Subject t{9, "kept"};
  EXPECT_EQ(Refusal([&] { Decode("mine:", B64(R"(mine:{"u":3,"i":7})"), t); }), kRefused);
  EXPECT_EQ(t.At, 9);
  EXPECT_EQ(t.ID, "kept");
  EXPECT_EQ(Refusal([&] { Decode("mine:", Subject{1, "a"}.String(), t); }), kRefused);
}

// An item of a listing, with its board key.
struct Item {
  int16_t w;
  int64_t at;
  std::string id;
};

// The key that the paging tests sort by; its ID is also what ReadBoard requires to be non-empty
// when a page's cursor is read back.
Board KeyOf(const Item& it) { return Board{it.w, it.at, it.id}; }

std::vector<std::string> IDs(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const Item& it : items) ids.push_back(it.id);
  return ids;
}

TEST(BoardPageTest, SortsAndContinuesAfterTheCursor) {
  // Weight goes first, so "c" comes last in spite of its newer time mark 99. Within weight 0 the
  // mark 20 precedes 10, and at equal marks "b" precedes "a".
  const std::vector<Item> items = {{0, 10, "b"}, {0, 10, "a"}, {1, 99, "c"}, {0, 20, "d"}};

  Page<Item> all = BoardPage(items, KeyOf, std::nullopt, 50);
  EXPECT_THAT(IDs(all.items), testing::ElementsAre("d", "b", "a", "c"));
  EXPECT_EQ(all.next, "");

  // Two of the four items are left over, so next is the cursor of the last item delivered, "b",
  // and not of the first one still to come.
  Page<Item> first = BoardPage(items, KeyOf, std::nullopt, 2);
  EXPECT_THAT(IDs(first.items), testing::ElementsAre("d", "b"));
  Board next = ReadBoard(first.next);
  EXPECT_EQ(next.W, 0);
  EXPECT_EQ(next.At, 10);
  EXPECT_EQ(next.ID, "b");

  Page<Item> second = BoardPage(items, KeyOf, next, 2);
  EXPECT_THAT(IDs(second.items), testing::ElementsAre("a", "c"));
  EXPECT_EQ(second.next, "");  // exactly `limit` were left: no empty page follows

  // The caller's list keeps its order.
  EXPECT_THAT(IDs(items), testing::ElementsAre("b", "a", "c", "d"));
}

TEST(BoardPageTest, CursorPositions) {
  const std::vector<Item> items = {{0, 20, "d"}, {0, 10, "b"}, {0, 10, "a"}, {1, 99, "c"}};
  struct Case {
    const char* name;
    std::optional<Board> after;
    int limit;
    std::vector<std::string> want;
    std::optional<Board> want_next;
  };
  // A cursor is a position among the keys and need not match an item. At equal weight and mark,
  // ids descend, so "ab" falls after "b" and before "a"; with limit 1 the page is "a", and "c" is
  // still left, which is why a next cursor is due. Board{1, 0, "z"} lies behind "c" because its
  // mark 0 is older than 99.
  const Case cases[] = {
      {"removed item between b and a", Board{0, 10, "ab"}, 1, {"a"}, Board{0, 10, "a"}},
      {"removed item before all", Board{-1, 0, "z"}, 10, {"d", "b", "a", "c"}, std::nullopt},
      {"removed item after all", Board{1, 0, "z"}, 10, {}, std::nullopt},
      {"the last item", Board{1, 99, "c"}, 10, {}, std::nullopt},
      {"newer time mark sorts first", Board{0, 30, "x"}, 2, {"d", "b"}, Board{0, 10, "b"}},
      {"limit one", std::nullopt, 1, {"d"}, Board{0, 20, "d"}},
      {"limit past the end", Board{0, 20, "d"}, 500, {"b", "a", "c"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Page<Item> page = BoardPage(items, KeyOf, c.after, c.limit);
    EXPECT_EQ(IDs(page.items), c.want) << c.name;
    if (c.want_next) {
      EXPECT_EQ(page.next, c.want_next->String()) << c.name;
    } else {
      EXPECT_EQ(page.next, "") << c.name;
    }
  }
}

TEST(BoardPageTest, EqualKeysKeepInputOrderAndIDsCompareAsBytes) {
  // Weight -5 puts "neg" first. With signed bytes \xc3 would be -61 and sort below every ASCII
  // letter, which would move that id behind both "same" items.
  const std::vector<Item> items = {
      {0, 1, "same"}, {0, 1, "\xc3\xa9"}, {0, 1, "z"}, {0, 1, "same"}, {-5, 0, "neg"}};
  Page<Item> page = BoardPage(items, KeyOf, std::nullopt, 10);
  // "\xc3\xa9" is above "z" when bytes are unsigned; the two "same" keep their order.
  EXPECT_THAT(IDs(page.items), testing::ElementsAre("neg", "\xc3\xa9", "z", "same", "same"));

  // The tag is not part of the key, so it shows which of several items with equal keys was
  // delivered.
  struct Tagged {
    std::string id;
    int tag;
  };
  const std::vector<Tagged> twins = {{"t", 1}, {"t", 2}, {"t", 3}};
  Page<Tagged> p = BoardPage(
      twins,
      [](const Tagged& t) {
        return Board{0, 0, t.id};
      },
      std::nullopt, 2);
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[0].tag, 1);
  EXPECT_EQ(p.items[1].tag, 2);
  // Items with the cursor's key are all dropped, twins included.
  EXPECT_TRUE(BoardPage(
                  twins,
                  [](const Tagged& t) {
                    return Board{0, 0, t.id};
                  },
                  ReadBoard(p.next), 2)
                  .items.empty());
}

TEST(BoardPageTest, EmptyListGivesEmptyPage) {
  // The list is a temporary that is gone after this statement; the page stays usable because it
  // holds copies of its items.
  Page<Item> page = BoardPage(std::vector<Item>{}, KeyOf, std::nullopt, 5);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.next, "");
}

TEST(BoardPageDeathTest, LimitBelowOneIsAProgrammingFault) {
  const std::vector<Item> items = {{0, 1, "a"}};
  // A limit of 0 ends the process through base::Fatal and throws no ErrCursor, so it needs a death
  // test, which runs the call in a child process.
  EXPECT_DEATH(BoardPage(items, KeyOf, std::nullopt, 0), "board page limit 0 is below 1");
}

}  // namespace
}  // namespace quav::cursor
