/*
 * Checks the id keys, text extraction and permission answers against tables of raw input and
 * expected output. Most tables mix good input with malformed input, which must give a plain result
 * and not a failure. The content functions are also run on parsed values, which must read the same
 * as the raw text.
 */
#include "app/module/session/harness/internal/acp/acp.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quav::session::harness::acp {
namespace {

// The string case with an escaped quote shows that the key holds the decoded value, while the
// object and the broken text are kept exactly as given.
TEST(RequestIDTest, StringsAndNumbersDiffer) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"7", "n:7"},
      {R"("7")", "s:7"},
      {R"("abc")", "s:abc"},
      {R"("a\"b")", "s:a\"b"},
      {"7.0", "n:7.0"},
      {"null", "n:null"},
      {"{\"x\":1}", "n:{\"x\":1}"},
      {"not json", "n:not json"},
      {"", "n:"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestID(c.raw), c.want) << c.raw;
  EXPECT_NE(RequestID("7"), RequestID(R"("7")"));
}

TEST(ContentTextTest, OnlyTextBlocks) {
  struct Case {
    std::string block, want;
  } cases[] = {
      {R"({"type":"text","text":"hello"})", "hello"},
      {R"({"type":"text","text":"a\nb","annotations":{}})", "a\nb"},
      {R"({"type":"text"})", ""},
      {R"({"type":"image","data":"..."})", ""},
      {R"({"text":"no type"})", ""},
      {R"({"type":"text","text":5})", ""},
      {R"(["text"])", ""},
      {"", ""},
      {"{", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentText(c.block), c.want) << c.block;
}

// In the first list the diff is skipped, and the image and the empty text add nothing, so one
// newline stands between "one" and "two". The [1] case fails as a whole because its element is not
// an object.
TEST(ContentsTextTest, JoinsTheTextsOfContentElements) {
  struct Case {
    std::string list, want;
  } cases[] = {
      {R"([{"type":"content","content":{"type":"text","text":"one"}},
           {"type":"diff","path":"a.go"},
           {"type":"content","content":{"type":"image","data":"x"}},
           {"type":"content","content":{"type":"text","text":""}},
           {"type":"content","content":{"type":"text","text":"two"}}])",
       "one\ntwo"},
      {"[]", ""},
      {"null", ""},
      {R"([{"type":"content"}])", ""},
      {R"({"type":"content"})", ""},  // not a list
      {R"([1])", ""},
      {"oops", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentsText(c.list), c.want) << c.list;
}

TEST(ContentTextTest, MembersMatchInAnyCaseAndParsedValuesReadTheSame) {
  const std::string block = R"({"Type":"text","TEXT":"hi"})";
  EXPECT_EQ(ContentText(block), "hi");
  // A parsed value picks the constrained template, while the std::string above converts to
  // string_view and is parsed first.
  EXPECT_EQ(ContentText(rpcjson::Parse(block).value()), "hi");
  const std::string list =
      R"([{"TYPE":"content","Content":{"type":"text","Text":"a"}},{"type":"content",)"
      R"("content":{"type":"text","text":"b"}}])";
  EXPECT_EQ(ContentsText(list), "a\nb");
  rpcjson::Json parsed = rpcjson::Parse(list).value();
  EXPECT_EQ(ContentsText(parsed), "a\nb");
  EXPECT_EQ(ContentsText(rpcjson::Json(nullptr)), "");
  // This is a JSON string value, not raw text to parse, so it is no object and yields nothing.
  EXPECT_EQ(ContentText(rpcjson::Json("text")), "");
}

// Only the newline ends the line: a carriage return before it is inside the trimmed text and
// stays, as the last case shows.
TEST(FirstLineTest, TrimmedFirstLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  \n run tests\nthen more", "run tests"},
      {"single", "single"},
      {"", ""},
      {"a\r\nb", "a\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLine(c.in), c.want) << c.in;
}

TEST(OutcomeTest, Shape) {
  auto j = nlohmann::json::parse(kCancelledOutcome);
  EXPECT_EQ(j, nlohmann::json({{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_EQ(CancelledOutcome(), j);
  // Compares encoded text, so the order of the members counts here, unlike in the value
  // comparisons above.
  EXPECT_EQ(rpcjson::Encode(SelectedOutcome("once")),
            R"({"outcome":{"optionId":"once","outcome":"selected"}})");
}

}  // namespace
}  // namespace quav::session::harness::acp
