// The link's event reader gives for every line what the full read gives, whether its narrow
// scan takes the line or leaves it to the full read, into frames and records read into before;
// and it reads no frame or record into again that something else still holds.
#include "app/caller/server/link_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error_testing.h"
#include "server/api/model/codec.h"

namespace quav::server {
namespace {

// The event as text, telling an unset list from an empty one, which the text form does not.
std::string Dump(const api::LinkEvent& e) {
  std::string out = e.String();
  if (e.Frame) {
    out += fmt::format(" records:{} hints:{}", e.Frame->Records ? "set" : "unset",
                       e.Frame->Hints ? "set" : "unset");
  }
  return out;
}

// What the full read gives: the event's dump, or the failure's text.
std::string Full(std::string_view line) {
  std::string out;
  const std::string err =
      base::FailureText([&] { out = Dump(api::FromJSON<api::LinkEvent>(line)); });
  return err.empty() ? out : "error: " + err;
}

std::string Frame(std::string_view channel, const api::FeedFrame& f) {
  api::LinkEvent e;
  e.Channel = std::string(channel);
  e.Frame = std::make_shared<api::FeedFrame>(f);
  return api::ToJSON(e);
}

std::shared_ptr<api::FeedRecord> Record(int64_t seq, std::string kind, std::string key,
                                        std::optional<std::string> body,
                                        std::optional<bool> removed = std::nullopt) {
  auto r = std::make_shared<api::FeedRecord>();
  r->Seq = seq;
  r->Kind = std::move(kind);
  r->Key = std::move(key);
  r->Body = std::move(body);
  r->Removed = removed;
  return r;
}

// A frame unlike every case's, with more records and longer strings, read before each case so
// that the case's line is read into its frame and records.
std::string Stale() {
  api::FeedFrame f;
  f.Head = 99;
  f.Reset = true;
  f.Upto = 98;
  f.Resume = "stale-resume";
  f.Records.emplace();
  for (int i = 0; i < 3; ++i) {
    f.Records->push_back(Record(90 + i, "stale.kind", fmt::format("stale_key_{}", i),
                                std::string(300, 's'), i == 1));
  }
  return Frame("stale", f);
}

struct Case {
  std::string line;
  bool narrow;  // the narrow scan takes it
};

std::vector<Case> Cases() {
  const std::string body = fmt::format(
      R"({{"chat":"ch_0123456789abcdef","author":"acc_42","text":"{}","at":"2026-01-02T03:04:05.678Z"}})",
      std::string(800, 'w'));
  api::FeedFrame common;
  common.Head = 7;
  common.Records = std::vector<std::shared_ptr<api::FeedRecord>>{
      Record(7, "chat.message", "msg_000000000007", body)};

  api::FeedFrame several;
  several.Head = 12;
  several.Upto = 12;
  several.Reset = false;
  several.Resume = "";
  several.Records = std::vector<std::shared_ptr<api::FeedRecord>>{
      Record(10, "chat.message", "a", "{}"), Record(11, "chat.message", "b", std::nullopt, true),
      Record(12, "", "", ""), Record(0, "k", "c", std::nullopt, false)};

  api::FeedFrame escapes;
  escapes.Resume = "r\"\\/\b\f\n\r\t";
  escapes.Records = std::vector<std::shared_ptr<api::FeedRecord>>{
      Record(1, "k\u00e9\u4e2d", "\xF0\x9F\x98\x80", "\x7f\u2028\u2029<>&")};

  api::FeedFrame empty_records;
  empty_records.Head = 3;
  empty_records.Records.emplace();

  api::FeedFrame no_records;
  no_records.Head = 4;
  no_records.Reset = true;

  return {
      // The server's own form, in every shape a frame takes.
      {Frame("chat", common), true},
      {Frame("chat", several), true},
      {Frame("chat", escapes), true},
      {Frame("chat", empty_records), true},
      {Frame("chat", no_records), true},
      {Frame("", api::FeedFrame{}), true},
      {R"({"channel":"chat"})", true},
      {R"({"frame":{}})", true},
      {R"({})", true},
      // Escapes of every kind, in each string, unicode ones and lone surrogates among them.
      {R"({"channel":"c\"h\\a\/t","frame":{"records":[{"seq":1,"kind":"\u0063hat","key":"\ud83d\ude00","body":"\ud800\udc00\ud800x\udc00\u00e9\b\f\n\r\t"}],"head":1}})",
       true},
      {"{\"channel\":\"chat\",\"frame\":{\"records\":[{\"seq\":1,\"body\":"
       "\"a\xFF\xC0\xAF\xED\xA0\x80"
       "b\"}]}}",
       true},
      {"{\"channel\":\"chat\xC3\xA9\"}", true},
      // Numbers at their limits, and of the forms the full read refuses.
      {R"({"frame":{"records":[{"seq":9223372036854775807}],"head":-9223372036854775808}})", true},
      {R"({"frame":{"records":[{"seq":123456789012345678}],"head":-123456789012345678}})", true},
      {R"({"frame":{"head":-0,"upto":0}})", true},
      {R"({"frame":{"head":9223372036854775808}})", false},
      {R"({"frame":{"head":-9223372036854775809}})", false},
      {R"({"frame":{"head":00}})", false},
      {R"({"frame":{"head":01}})", false},
      {R"({"frame":{"head":1.0}})", false},
      {R"({"frame":{"head":1e3}})", false},
      {R"({"frame":{"head":-}})", false},
      {R"({"frame":{"head":"1"}})", false},
      {R"({"frame":{"records":[{"seq":1,"removed":1}]}})", false},
      // Members it does not know, in other orders, named in another case, twice, or null.
      {R"({"channel":"chat","extra":[1,{"a":null}],"frame":{"head":1}})", false},
      {R"({"channel":"chat","frame":{"head":1,"extra":"x"}})", false},
      {R"({"channel":"chat","frame":{"records":[{"seq":1,"extra":true}]}})", false},
      {R"({"frame":{"head":1},"channel":"chat"})", false},
      {R"({"channel":"chat","frame":{"head":1,"records":[]}})", false},
      {R"({"channel":"chat","frame":{"records":[{"body":"b","seq":1}]}})", false},
      {R"({"Channel":"chat","FRAME":{"Head":2}})", false},
      {R"({"channel":"a","channel":"b"})", false},
      {R"({"channel":"chat","frame":{"records":[{"seq":1,"seq":2}]}})", false},
      {R"({"channel":null,"frame":null})", false},
      {R"({"channel":"chat","frame":{"records":null,"head":null}})", false},
      {R"({"channel":"chat","frame":{"records":null,"head":2}})", true},
      {R"({"channel":"chat","frame":{"records":[null]}})", false},
      {R"({"channel":"chat","frame":{"records":[{"seq":1,"body":null}]}})", false},
      {R"({"channel":"chat","frame":{"hints":[{"kind":"k","key":"x","body":"b"}]}})", false},
      // The other events.
      {R"({"link":"ln_1"})", false},
      {R"({"channel":"chat","code":"UNAVAILABLE","field":"channel","message":"not now"})", false},
      // Blanks, which the server does not write.
      {R"( {"channel":"chat"})", false},
      {R"({"channel" : "chat"})", false},
      {"{\"channel\":\"chat\"}\t ", false},
      // Texts that are no event.
      {R"({"channel":"chat")", false},
      {R"({"channel":"chat"}x)", false},
      {R"({"channel":"chat"}{})", false},
      {"{\"channel\":\"ch\nat\"}", false},
      {R"({"channel":"\x"})", false},
      {R"({"channel":"\u12g4"})", false},
      {R"({"frame":{"records":[{"seq":1}})", false},
      {R"({"frame":{"records":[{"seq":1},]}})", false},
      {R"({"frame":{"reset":tru}})", false},
      {R"([])", false},
      {R"(null)", false},
      {"", false},
  };
}

TEST(LinkEventReaderTest, ReadsEveryLineAsTheFullReadDoes) {
  LinkEventReader reader;
  api::LinkEvent e;
  for (const Case& c : Cases()) {
    // A frame read before, given back, and an event that held other members.
    reader.Read(Stale(), e);
    reader.Spare(std::move(e.Frame));
    reader.Read(R"({"link":"ln_stale","code":"c","field":"f","message":"m"})", e);
    std::string got;
    const std::string err = base::FailureText([&] {
      reader.Read(c.line, e);
      got = Dump(e);
    });
    EXPECT_EQ(err.empty() ? got : "error: " + err, Full(c.line)) << c.line;

    reader.Read(Stale(), e);
    reader.Spare(std::move(e.Frame));
    EXPECT_EQ(reader.Scan(c.line, e), c.narrow) << c.line;
    if (c.narrow) EXPECT_EQ(Dump(e), Full(c.line)) << c.line;
  }
}

// Every string, with an escape at every place a block of the scan may put it.
TEST(LinkEventReaderTest, ReadsEscapesWhereverTheyFall) {
  LinkEventReader reader;
  api::LinkEvent e;
  for (const std::string esc : {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9"}) {
    for (size_t at = 0; at < 70; ++at) {
      const std::string s = std::string(at, 'a') + esc + std::string(70 - at, 'b');
      const std::string line = fmt::format(
          R"({{"channel":"{0}","frame":{{"records":[{{"seq":1,"kind":"{0}","key":"{0}","body":"{0}"}}],"resume":"{0}"}}}})",
          s);
      reader.Read(line, e);
      EXPECT_EQ(Dump(e), Full(line)) << line;
      reader.Spare(std::move(e.Frame));
    }
  }
}

TEST(LinkEventReaderTest, ReadsIntoAFrameGivenBackOnlyWhenNothingElseHoldsIt) {
  const std::string first = Frame("chat", [] {
    api::FeedFrame f;
    f.Head = 1;
    f.Records = std::vector<std::shared_ptr<api::FeedRecord>>{Record(1, "k", "one", "first body"),
                                                              Record(2, "k", "two", "second body")};
    return f;
  }());
  const std::string next = Frame("chat", [] {
    api::FeedFrame f;
    f.Head = 2;
    f.Records = std::vector<std::shared_ptr<api::FeedRecord>>{Record(3, "k", "three", "third"),
                                                              Record(4, "k", "four", "fourth")};
    return f;
  }());

  // Nothing else holds it: the frame and its records are read into again.
  {
    LinkEventReader reader;
    api::LinkEvent e;
    reader.Read(first, e);
    const api::FeedFrame* frame = e.Frame.get();
    const api::FeedRecord* rec = (*e.Frame->Records)[0].get();
    reader.Spare(std::move(e.Frame));
    EXPECT_EQ(reader.Spares(), 1u);
    reader.Read(next, e);
    EXPECT_EQ(e.Frame.get(), frame);
    EXPECT_EQ((*e.Frame->Records)[0].get(), rec);
    EXPECT_EQ(Dump(e), Full(next));
  }
  // A record kept by a callback stays as it was; the rest of the frame is read into again.
  {
    LinkEventReader reader;
    api::LinkEvent e;
    reader.Read(first, e);
    const api::FeedFrame* frame = e.Frame.get();
    const std::shared_ptr<api::FeedRecord> kept = (*e.Frame->Records)[0];
    reader.Spare(std::move(e.Frame));
    reader.Read(next, e);
    EXPECT_EQ(e.Frame.get(), frame);
    EXPECT_NE((*e.Frame->Records)[0].get(), kept.get());
    EXPECT_EQ(kept->Key, "one");
    EXPECT_EQ(kept->GetBody(), "first body");
    EXPECT_EQ(Dump(e), Full(next));
  }
  // A frame held elsewhere is let go.
  {
    LinkEventReader reader;
    api::LinkEvent e;
    reader.Read(first, e);
    const std::shared_ptr<api::FeedFrame> kept = e.Frame;
    reader.Spare(std::move(e.Frame));
    EXPECT_EQ(reader.Spares(), 0u);
    reader.Read(next, e);
    EXPECT_NE(e.Frame.get(), kept.get());
    EXPECT_EQ(kept->Head, 1);
    EXPECT_EQ((*kept->Records)[1]->Key, "two");
  }
  // So is one past the bound of a spare frame.
  {
    LinkEventReader reader;
    api::LinkEvent e;
    api::FeedFrame big;
    big.Records = std::vector<std::shared_ptr<api::FeedRecord>>{
        Record(1, "k", "big", std::string(LinkEventReader::kSpareFrame, 'b'))};
    reader.Read(Frame("chat", big), e);
    reader.Spare(std::move(e.Frame));
    EXPECT_EQ(reader.Spares(), 0u);
  }
}

}  // namespace
}  // namespace quav::server
