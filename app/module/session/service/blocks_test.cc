// Memory blocks: section texts, the fit in UTF-16 units with the block's own tags counted, the
// cut at line feeds, what the account block records for the turn and the message, and the
// device notes read within their wait.
#include "app/module/session/harness/blocks.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/service/blocks.h"
#include "app/module/session/service/service_testing.h"
#include "app/port/memory.h"
#include "app/port/testing/memory.h"
#include "base/utf8.h"
#include "server/api/model/device_memory.h"

namespace quav::session::service {

namespace {

// These two characters tell the ways of counting apart. The emoji is one code point but two units,
// and the accented letter is two bytes but one unit, so a measure in bytes or in code points gives
// other sums than the cases below expect.
constexpr char kEmoji[] = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four bytes
constexpr char kE[] = "\xC3\xA9";              // U+00E9: one unit, two bytes

// The same harness measure that MemoryOf and DeviceMemoryOf hand to Fit, so sums worked out in
// these tests are in the units of the code under test.
int64_t Units(std::string_view s) { return harness::MemoryUnits(s); }

using Shared = std::shared_ptr<const Injection>;

// Refs and texts may differ in length: Sections pairs them by index and stops at the shorter list.
// The default ranking "r" is what the record checks in the MemoryOf table look for.
Shared Inj(std::string id, std::vector<std::string> refs, std::vector<std::string> texts,
           std::string ranking = "r") {
  return std::make_shared<const Injection>(
      Injection{std::move(id), std::move(refs), std::move(texts), std::move(ranking)});
}

std::vector<std::string> Texts(const std::vector<Section>& ss) {
  std::vector<std::string> out;
  for (const Section& s : ss) out.push_back(s.text);
  return out;
}

// A reference without "@" is its own id, and one that starts with "@" has the empty id, so "@7"
// and "" would count as the same memory.
TEST(MemoryID, IsThePartBeforeTheFirstAt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mem_1@3", "mem_1"}, {"mem_1", "mem_1"}, {"a@b@c", "a"}, {"@7", ""}, {"", ""}};
  for (const auto& [ref, id] : cases) EXPECT_EQ(MemoryID(ref), id) << ref;
}

// Chosen memories go in first and claim their ids, so a recalled copy is dropped whatever its
// version: a@9 gives way to a@1, and so does the chosen a@2.
TEST(Sections, TextsAndTheFirstOfEachMemory) {
  std::vector<Section> out;
  std::set<std::string> seen;
  // There are four references but three texts, so the pairing ends at c@1 and d@1 makes no
  // section.
  const Shared win = Inj("inj1", {"b@1", "a@9", "c@1", "d@1"}, {"bee", "again", "see"});
  const Shared attached = Inj("inj2", {"c@2", "e@1"}, {"sea", "ee"});
  Sections(out, seen,
           {{"a@1", "Title", "line one\nline two"}, {"f@1", "", "untitled"}, {"a@2", "T", "dup"}},
           {nullptr, win, attached});
  EXPECT_THAT(Texts(out), testing::ElementsAre("[a@1] Title\nline one\nline two", "[f@1]\nuntitled",
                                               "[b@1]\nbee", "[c@1]\nsee", "[e@1]\nee"));
  std::vector<std::string> refs;
  for (const Section& s : out) refs.push_back(s.ref);
  // A second version of a memory counts as the same memory; d@1 has no text.
  EXPECT_THAT(refs, testing::ElementsAre("a@1", "f@1", "b@1", "c@1", "e@1"));
  // Origins are compared as pointers, not by injection id. MemoryOf relies on this identity to put
  // each section into the right record.
  EXPECT_EQ(out[0].from, nullptr);
  EXPECT_EQ(out[2].from, win);
  EXPECT_EQ(out[4].from, attached);
  // The set iterates in sorted order, not in order of insertion. "d" is missing because its pair
  // was never reached, so a later injection could still supply that memory.
  EXPECT_THAT(seen, testing::ElementsAre("a", "b", "c", "e", "f"));
}

// Sections measured on their own (no frame): each takes its units and a separator of 2.
TEST(Fit, WholeSectionsThenOneCutAtALineFeed) {
  // The long last line keeps `d` from going whole at limits of 16 and 17, which forces the cut to
  // choose among its shorter lines.
  const std::string z20(20, 'z');
  const Section a{"a", "[a]\nxx", nullptr};                                          // 6 units
  const Section b{"b", std::string("[b]\n") + kEmoji, nullptr};                      // 6 units
  const Section c{"c", std::string("[c]\nl1\nl2\n") + kEmoji + kEmoji, nullptr};     // 14 units
  const Section d{"d", std::string("[d]\n") + kE + kE + "\n" + kEmoji + "\n" + z20,  // 30 units
                  nullptr};
  ASSERT_EQ(Units(b.text), 6);
  ASSERT_EQ(Units(c.text), 14);
  ASSERT_EQ(Units(d.text), 30);
  // `used` stands for units already spent before the first section, and `want` holds the texts
  // expected in order, the cut one included.
  struct Case {
    std::string name;
    std::vector<Section> in;
    int64_t used, limit;
    std::string cut;
    std::vector<std::string> want;
  };
  // Worked sums for `c`: whole it needs 14 + 2 = 16. Cut after "l1" it is 12 units with the cut
  // line, so 14 with the separator, which fits 15. Keeping "l2" as well would need 17. At 13 just
  // the header fits beside the cut line (9 + 2 = 11), and a lone header is dropped.
  const std::vector<Case> cases = {
      {"nothing", {}, 0, 100, "[cut]", {}},
      {"exactly at the limit", {a}, 0, 8, "[cut]", {"[a]\nxx"}},
      {"one over, no line beside the cut", {a}, 0, 7, "[cut]", {}},
      {"the used units count", {a}, 1, 8, "[cut]", {}},
      {"the next one does not fit, nor a line of it", {a, b}, 0, 15, "[cut]", {"[a]\nxx"}},
      {"both whole, exactly", {a, b}, 0, 16, "[cut]", {"[a]\nxx", std::string("[b]\n") + kEmoji}},
      {"whole at 16", {c}, 0, 16, "[cut]", {c.text}},
      {"cut after its first line", {c}, 0, 15, "[cut]", {"[c]\nl1\n[cut]"}},
      {"the header alone is not kept", {c}, 0, 13, "[cut]", {}},
      {"after a whole one", {a, c, b}, 0, 23, "[cut]", {"[a]\nxx", "[c]\nl1\n[cut]"}},
      {"no cut line: whole ones only", {a, c, b}, 0, 23, "", {"[a]\nxx"}},
      // The emoji takes two units: at 16 its line does not fit beside the cut line, at 17 it
      // does; the two-byte characters take one unit each.
      {"a surrogate pair at the cut",
       {d},
       0,
       16,
       "[cut]",
       {std::string("[d]\n") + kE + kE + "\n[cut]"}},
      {"a surrogate pair just inside",
       {d},
       0,
       17,
       "[cut]",
       {std::string("[d]\n") + kE + kE + "\n" + kEmoji + "\n[cut]"}},
  };
  // In the cases with several sections, nothing follows a section that was cut or refused: with
  // {a, c, b} at 23, `a` takes 8 and `c` would need 16 more, so Fit stops there and `b` is not
  // tried.
  for (const Case& k : cases) {
    const std::vector<Section> got = Fit(k.in, k.used, k.limit, Units, k.cut);
    EXPECT_EQ(Texts(got), k.want) << k.name;
    // A cut inside a multi-byte character would leave a broken sequence at the end of the kept
    // text, which this check would catch.
    for (const Section& s : got) EXPECT_TRUE(base::ValidUTF8(s.text)) << k.name;
  }
}

// MemoryOf reads the reference and the origin from the fitted sections, so a cut section that lost
// either would be recorded under the wrong injection or as a chosen memory.
TEST(Fit, ACutSectionKeepsItsReferenceAndOrigin) {
  const Shared inj = Inj("i", {"m@1"}, {"x"});
  const Section s{"m@1", "[m@1]\none\ntwo\nthree", inj};
  // Whole, the section needs 19 + 2 = 21. Cut after "one" it takes 15 + 2 = 17, exactly the limit.
  const std::vector<Section> got = Fit({s}, 0, 17, Units, "[cut]");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "[m@1]\none\n[cut]");
  EXPECT_EQ(got[0].ref, "m@1");
  EXPECT_EQ(got[0].from, inj);
}

// Lines 1000 units long: the cut keeps whole lines by bisection.
TEST(Fit, ALongSectionIsCutAfterTheLinesThatFit) {
  // The header is 7 units, and each of the 100 lines adds a line feed and 999 letters. That makes
  // 101 line ends to search, of which ten may stay: the header and nine lines.
  std::string text = "[m@1] T";
  for (int i = 0; i < 100; ++i) text += "\n" + std::string(999, static_cast<char>('a' + i % 26));
  const std::vector<Section> got =
      Fit({{"m@1", text, nullptr}}, 50, 9500, Units, std::string(kMemoryCut));
  ASSERT_EQ(got.size(), 1u);
  // 50 + 7 + 9 lines of 1000 + 1 + the cut line + 2 is below 9500; a tenth line is not.
  EXPECT_EQ(Units(got[0].text), 7 + 9 * 1000 + 1 + Units(kMemoryCut));
  EXPECT_TRUE(got[0].text.ends_with(std::string("\n") + std::string(kMemoryCut)));
}

// ---- the account memory block ----

// The units the whole block takes, before anything the harness would cut to keep it within
// its limit.
int64_t Rendered(const harness::Memory& m) { return harness::Frame(m) + Units(m.Text); }

// Each case follows one input from its memories to the block text, the references split into
// chosen and recalled, and the records for the turn. The text must agree with `went`, and both
// with the records, because all three are derived from the same fitted sections.
TEST(MemoryOf, ChosenAndRecalledAndWhatEachRecords) {
  // An empty `text` marks a case where no block is expected. `earlier` holds the references that
  // went with the previous input and affects the late injection alone.
  struct Case {
    std::string name;
    std::vector<port::ChosenMemory> chosen;
    std::vector<Shared> injections;
    Shared late;
    std::vector<std::string> earlier;
    std::string text, source, injection_id;
    std::vector<std::string> went, chosen_refs, recalled;
    // Each record as id ":" refs joined by ",".
    std::vector<std::string> records;
  };
  // The injections overlap on purpose. Their texts differ between most copies of one memory ("bee"
  // and "bee again"), so the block text shows which copy was kept.
  const Shared win = Inj("inj-w", {"a@2", "b@1"}, {"recalled a", "bee"});
  const Shared only_a = Inj("inj-a", {"a@3"}, {"recalled a"});
  const Shared sender = Inj("inj-s", {"c@1", "b@4"}, {"sea", "bee again"});
  const Shared late = Inj("inj-l", {"b@1", "d@1", "e@1"}, {"bee", "dee", "ee"});
  // In the case with all three injections, b@4 falls to b@1 of the first one, and of the late one
  // b@1 is already in the block and e@1 matches the earlier e@7 by id, so d@1 is all it adds.
  // Chosen references share the record of the first non-null injection, hence "inj-w:a@1,b@1".
  // When that injection contributes no section, the record has no id and the block takes the id of
  // the next record that has one.
  const std::vector<Case> cases = {
      {"chosen only",
       {{"a@1", "A", "chosen a"}},
       {},
       nullptr,
       {},
       "[a@1] A\nchosen a",
       "chosen",
       "",
       {"a@1"},
       {"a@1"},
       {},
       {":a@1"}},
      {"recalled only",
       {},
       {win},
       nullptr,
       {},
       "[a@2]\nrecalled a\n\n[b@1]\nbee",
       "recall",
       "inj-w",
       {"a@2", "b@1"},
       {},
       {"a@2", "b@1"},
       {"inj-w:a@2,b@1"}},
      {"chosen and recalled: the chosen copy stands",
       {{"a@1", "A", "chosen a"}},
       {win},
       nullptr,
       {},
       "[a@1] A\nchosen a\n\n[b@1]\nbee",
       "chosen+recall",
       "inj-w",
       {"a@1", "b@1"},
       {"a@1"},
       {"b@1"},
       {"inj-w:a@1,b@1"}},
      {"a recalled copy of a chosen memory adds nothing",
       {{"a@1", "", "chosen a"}},
       {only_a},
       nullptr,
       {},
       "[a@1]\nchosen a",
       "chosen",
       "",
       {"a@1"},
       {"a@1"},
       {},
       {":a@1"}},
      {"the window had nothing: the sender's memory is the first injection",
       {},
       {nullptr, sender},
       nullptr,
       {},
       "[c@1]\nsea\n\n[b@4]\nbee again",
       "recall",
       "inj-s",
       {"c@1", "b@4"},
       {},
       {"c@1", "b@4"},
       {"inj-s:c@1,b@4"}},
      {"window, sender and late: records in that order",
       {},
       {win, sender},
       late,
       {"e@7"},
       "[a@2]\nrecalled a\n\n[b@1]\nbee\n\n[c@1]\nsea\n\n[d@1]\ndee",
       "recall",
       "inj-w",
       {"a@2", "b@1", "c@1", "d@1"},
       {},
       {"a@2", "b@1", "c@1", "d@1"},
       {"inj-w:a@2,b@1", "inj-s:c@1", "inj-l:d@1"}},
      {"a late injection whose memories all went adds nothing",
       {{"x@1", "X", "ex"}},
       {},
       late,
       {"b@1", "d@2", "e@1"},
       "[x@1] X\nex",
       "chosen",
       "",
       {"x@1"},
       {"x@1"},
       {},
       {":x@1"}},
      {"only the late injection",
       {},
       {},
       late,
       {"b@1"},
       "[d@1]\ndee\n\n[e@1]\nee",
       "recall",
       "inj-l",
       {"d@1", "e@1"},
       {},
       {"d@1", "e@1"},
       {"inj-l:d@1,e@1"}},
      {"no primary section: the next record's id",
       {{"a@1", "", "chosen a"}},
       {only_a, sender},
       nullptr,
       {},
       "[a@1]\nchosen a\n\n[c@1]\nsea\n\n[b@4]\nbee again",
       "chosen+recall",
       "inj-s",
       {"a@1", "c@1", "b@4"},
       {"a@1"},
       {"c@1", "b@4"},
       {":a@1", "inj-s:c@1,b@4"}},
      {"nothing at all", {}, {nullptr}, nullptr, {"a@1"}, "", "", "", {}, {}, {}, {}},
  };
  // A limit of 0 makes MemoryOf fit against 9500 units, far above what these short texts need, so
  // nothing here is cut.
  for (const Case& k : cases) {
    const AccountMemory got = MemoryOf(0, k.chosen, k.injections, k.late, k.earlier);
    EXPECT_EQ(got.went, k.went) << k.name;
    std::vector<std::string> records;
    for (const model::TurnInjection& r : got.records) {
      std::string line = r.InjectionID + ":";
      // The references are joined in block order, so a record with the right members in the wrong
      // order fails too.
      for (size_t i = 0; i < r.Refs.size(); ++i) line += (i ? "," : "") + r.Refs[i];
      records.push_back(line);
      EXPECT_EQ(r.Hook, "submit") << k.name;
      // Id and ranking are copied together from an injection. A record made of chosen memories
      // alone has neither.
      EXPECT_EQ(r.Ranking, r.InjectionID.empty() ? "" : "r") << k.name;
    }
    EXPECT_EQ(records, k.records) << k.name;
    // Block and message memory are set together or not at all, so both are checked before the loop
    // moves on.
    if (k.text.empty()) {
      EXPECT_FALSE(got.block) << k.name;
      EXPECT_FALSE(got.memory) << k.name;
      continue;
    }
    // The checks below dereference both optionals, so a missing one has to end the test here.
    ASSERT_TRUE(got.block && got.memory) << k.name;
    EXPECT_EQ(got.block->Text, k.text) << k.name;
    EXPECT_EQ(got.block->Source, k.source) << k.name;
    EXPECT_EQ(got.block->InjectionID, k.injection_id) << k.name;
    EXPECT_EQ(got.block->Refs, k.went) << k.name;
    // The block carries the limit as it was given, 0, and not the 9500 used for the fit.
    EXPECT_EQ(got.block->Limit, 0) << k.name;
    EXPECT_EQ(got.memory->Chosen, k.chosen_refs) << k.name;
    EXPECT_EQ(got.memory->Recalled, k.recalled) << k.name;
    EXPECT_EQ(got.memory->InjectionID, k.injection_id) << k.name;
  }
}

// The whole block, its frame included, is measured against the limit.
TEST(MemoryOf, TheRenderedBlockFitsExactlyAtItsLimit) {
  // Chosen and recalled memories are both needed here: the result then has the source
  // "chosen+recall", which is also the widest one MemoryOf reckons with. With a narrower source
  // the fit would leave a few units unused and the exact limit could not be hit.
  const Shared inj = Inj("inj-1", {"r@1"}, {"recalled"});
  const std::vector<port::ChosenMemory> chosen = {{"c@1", "T", std::string("x\n") + kEmoji}};
  // The first run has room to spare and serves to measure the full block. That size then becomes
  // the limit of the next run.
  const AccountMemory whole = MemoryOf(1'000'000, chosen, {inj}, nullptr, {});
  ASSERT_TRUE(whole.block);
  ASSERT_EQ(whole.block->Source, "chosen+recall");
  const int64_t exact = Rendered(*whole.block);

  // A limit equal to the measured size must change nothing: the fit test is "less than or equal",
  // and the separator that the first section does not have is made up for by starting at the frame
  // less 2.
  const AccountMemory at = MemoryOf(exact, chosen, {inj}, nullptr, {});
  ASSERT_TRUE(at.block);
  EXPECT_EQ(at.block->Text, whole.block->Text);
  EXPECT_EQ(Rendered(*at.block), exact);
  EXPECT_EQ(at.block->Limit, exact);

  // One unit less: the recalled memory (header and one line) no longer fits, nor would a cut.
  const AccountMemory over = MemoryOf(exact - 1, chosen, {inj}, nullptr, {});
  ASSERT_TRUE(over.block);
  // The chosen memory stands whole because it was fitted first. The source and the records follow
  // from what was kept, so they no longer mention the injection.
  EXPECT_EQ(over.block->Text, std::string("[c@1] T\nx\n") + kEmoji);
  EXPECT_EQ(over.block->Source, "chosen");
  EXPECT_EQ(over.went, std::vector<std::string>{"c@1"});
  EXPECT_EQ(over.records.size(), 1u);
}

// Each line mixes an emoji and an accented letter with ASCII, so bytes and units drift apart by
// three per line and a limit kept in bytes would stop far too early.
TEST(MemoryOf, ALongFirstMemoryIsCutAndTheBlockStaysWithin9500) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += std::string(kEmoji) + kE + "line " + std::to_string(i) + "\n";
  const Shared inj = Inj("inj-long", {"m@1", "n@1"}, {text, "short"});
  // 0 falls back to 9500, so both limits must give the same result.
  for (int64_t limit : {int64_t{0}, int64_t{9500}}) {
    const AccountMemory got = MemoryOf(limit, {}, {inj}, nullptr, {});
    ASSERT_TRUE(got.block) << limit;
    EXPECT_TRUE(got.block->Text.starts_with("[m@1]\n")) << limit;
    EXPECT_TRUE(got.block->Text.ends_with("\n" + std::string(kMemoryCut))) << limit;
    EXPECT_TRUE(base::ValidUTF8(got.block->Text));
    const int64_t units = Rendered(*got.block);
    EXPECT_LE(units, 9500) << limit;
    // The next line of the memory (13 units at most) would not have fit beside a frame
    // reckoned with the longest source, "chosen+recall", 7 units more than "recall".
    EXPECT_GT(units + 7 + 13, 9500) << limit;
    // The harness sends the text as it is: nothing for it to cut.
    EXPECT_NE(harness::MemoryBlock(*got.block).find(got.block->Text), std::string::npos);
    // n@1 is short, but it comes after the section that was cut. Fit ends there, and a memory that
    // did not go must not be recorded as sent.
    EXPECT_EQ(got.went, std::vector<std::string>{"m@1"}) << limit;
    EXPECT_EQ(got.memory->Recalled, std::vector<std::string>{"m@1"});
  }
  // No room for a single line of it: no block, nothing recorded.
  const Shared wide = Inj("inj-wide", {"m@1"}, {std::string(9500, 'w') + "\nmore"});
  const AccountMemory none = MemoryOf(9500, {}, {wide}, nullptr, {});
  EXPECT_FALSE(none.block);
  EXPECT_FALSE(none.memory);
  EXPECT_TRUE(none.records.empty());
  EXPECT_TRUE(none.went.empty());
}

// An injection id comes from the account server; one whose characters the block escapes takes
// more units than its bytes, and the frame is reckoned with that.
TEST(MemoryOf, TheFrameCountsTheEscapedInjectionID) {
  // Ten quotes are shorter than the other id's forty letters in bytes but wider once escaped, 60
  // units against 40. A frame reckoned from the id with the most bytes would come out about 20
  // units too narrow.
  const std::string quotes(10, '"');  // 10 bytes, 60 units once escaped
  std::vector<std::string> refs, texts;
  // Each section takes 10 to 13 units with its separator, about 14,500 for all 1200. The block is
  // therefore filled to within one section of its limit, where a frame reckoned too small would
  // push it over.
  for (int i = 0; i < 1200; ++i) {
    refs.push_back("m" + std::to_string(i) + "@1");
    texts.push_back("x");
  }
  const Shared window = Inj(quotes, refs, texts);
  // This section is far behind the point where the block is full, so it does not go. Its id still
  // counts for the frame, because the width is taken before the fit is known.
  const Shared sender = Inj(std::string(40, 'i'), {"s@1"}, {"sent"});
  const AccountMemory got = MemoryOf(9500, {}, {window, sender}, nullptr, {});
  ASSERT_TRUE(got.block);
  EXPECT_EQ(got.block->InjectionID, quotes);
  EXPECT_LE(Rendered(*got.block), 9500);
  EXPECT_NE(harness::MemoryBlock(*got.block).find(got.block->Text), std::string::npos);
}

// ---- the device memory block ----

std::shared_ptr<api::DeviceMemory> DevNote(std::string id, std::string title, std::string text) {
  auto n = std::make_shared<api::DeviceMemory>();
  n->ID = std::move(id);
  n->Title = std::move(title);
  n->Text = std::move(text);
  return n;
}

TEST(DeviceMemoryOf, WholeNotesUpToTheFirstThatDoesNotFit) {
  // The probe mirrors the empty block that DeviceMemoryOf measures: source "device", with no id
  // and no references. The frame it yields sets the length of the filler text below.
  harness::Memory probe;
  probe.Source = "device";
  const int64_t frame = harness::Frame(probe);
  // A note whose block takes exactly 9500 units: "[n] t\n" is 6 units.
  const std::string fill(9500 - frame - 6, 'f');
  // No value in `want` means no block at all, which is different from a block with an empty text.
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<api::DeviceMemory>> notes;
    std::optional<std::string> want;
  };
  // The accented letter adds one unit and so goes one over. In the last case one filler letter is
  // replaced by an emoji: the count of characters stays the same, but the units grow to 9501. As
  // notes are not cut, a first note that is too long leaves no block, and one further on ends the
  // list even if a later note would fit.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"only nulls", {nullptr, nullptr}, std::nullopt},
      {"texts and an empty title",
       {DevNote("d1", "Title", "one"), nullptr, DevNote("d2", "", "two")},
       "[d1] Title\none\n\n[d2] \ntwo"},
      {"exactly at the limit", {DevNote("n", "t", fill)}, "[n] t\n" + fill},
      {"one over", {DevNote("n", "t", fill + kE)}, std::nullopt},
      {"a long note and all after it left out",
       {DevNote("a", "", "short"), DevNote("b", "", std::string(9500, 'b')), DevNote("c", "", "c")},
       "[a] \nshort"},
      {"a surrogate pair one unit over",
       {DevNote("n", "t", fill.substr(1) + kEmoji)},
       std::nullopt},
  };
  for (const Case& k : cases) {
    const std::optional<harness::Memory> got = DeviceMemoryOf(k.notes);
    if (!k.want) {
      EXPECT_FALSE(got) << k.name;
      continue;
    }
    ASSERT_TRUE(got) << k.name;
    EXPECT_EQ(got->Text, *k.want) << k.name;
    EXPECT_EQ(got->Source, "device") << k.name;
    // Device notes are not recorded for the turn, so the block names no references and no
    // injection, even though the ids stand in its text.
    EXPECT_TRUE(got->Refs.empty()) << k.name;
    EXPECT_EQ(got->InjectionID, "") << k.name;
    EXPECT_LE(Rendered(*got), 9500) << k.name;
  }
  // The loop checks just the upper bound. This shows that the filler case really reaches 9500, so
  // that "one over" tests the edge itself.
  EXPECT_EQ(Rendered(*DeviceMemoryOf({DevNote("n", "t", fill)})), 9500);
}

// ---- the service's side: its limit and the device notes read ----

// Device notes by scope, scripted: notes, a failure, or no answer until the read's end.
class FakeNotes : public port::testing::FakeSessionMemory {
 public:
  // A default script answers at once with no notes. `hangs` is looked at before `fails`.
  struct Script {
    std::vector<std::shared_ptr<api::DeviceMemory>> notes;
    bool fails = false;
    bool hangs = false;
  };
  // Read by the service's task without a lock, so a test sets the scripts before it starts a read,
  // or after the block of the last one was taken.
  std::map<api::DeviceMemoryScope, Script> scripts;
  base::Signal hung;   // a read that does not answer began
  base::Signal ended;  // it saw its context end

  std::shared_ptr<api::RecallDeviceMemoriesResult> RecallDeviceMemories(
      const base::Context& ctx, const api::RecallDeviceMemoriesRequest& req) override {
    {
      // The lock covers the append alone. A read that hangs must not hold it, or Asked would block
      // until that read ended.
      std::lock_guard lock(mu_);
      reqs_.push_back(req);
    }
    auto it = scripts.find(req.GetScope());
    // A scope without a script gets the default one, so a test sets up just the scopes it is
    // about.
    const Script s = it == scripts.end() ? Script{} : it->second;
    if (s.hangs) {
      // Signalled before the wait begins, so a test that has seen it knows the request reached the
      // port.
      hung.Notify();
      // Nothing else can reach this signal, so the wait can end only through the context, which is
      // how the tests observe that the read was told to stop.
      base::Signal never;
      never.Wait(ctx);
      ended.Notify();
      throw base::ContextError(ctx);
    }
    if (s.fails) throw base::Error("device notes: unreadable");
    auto res = std::make_shared<api::RecallDeviceMemoriesResult>();
    res->Items = s.notes;
    return res;
  }
  // Each request as scope ":" workdir, "-" for none.
  std::vector<std::string> Asked() {
    // The service's task may be adding a request while the test asks, hence the same lock as in
    // RecallDeviceMemories.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : reqs_) {
      out.push_back(std::to_string(static_cast<int>(r.GetScope())) + ":" +
                    (r.IsSetWorkdir() ? r.GetWorkdir() : "-"));
    }
    return out;
  }

 private:
  std::mutex mu_;  // guards reqs_
  std::vector<api::RecallDeviceMemoriesRequest> reqs_;
};

class DeviceMemoryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
  }
  // The settings are written before the service is built, and the previous service is dropped
  // first, so one test can go through several configurations over the same store and the same fake
  // notes.
  void New(bool port = true, base::Duration wait = 50 * base::kMillisecond, int64_t block_max = 0) {
    svc_.reset();
    Options o = Opts(&clock_);
    o.Memories = port ? &notes_ : nullptr;
    settings_.Set("device_memory_wait", wait);
    settings_.Set("memory_block_max", block_max);
    o.Settings = &settings_;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // The call starts the read at once and returns the function that collects it. Tests keep the two
  // steps apart when something must happen in between, such as moving the clock.
  std::function<std::optional<harness::Memory>()> Read(const std::string& folder,
                                                       bool wanted = true,
                                                       const base::Context& ctx = {}) {
    return svc_->delivery().deviceMemory(ctx, folder, wanted);
  }
  FakeNotes notes_;
};

// Values below 1 are reported as 0, which MemoryOf in turn reads as 9500. A large setting is
// passed on without an upper bound.
TEST_F(DeviceMemoryTest, TheLimitIsTheOptionWhenAboveZero) {
  for (const auto& [set, want] : std::vector<std::pair<int64_t, int64_t>>{
           {-5, 0}, {0, 0}, {9500, 9500}, {1'000'000, 1'000'000}}) {
    New(true, 50 * base::kMillisecond, set);
    EXPECT_EQ(svc_->delivery().memoryBlockMax(), want) << set;
    svc_.reset();
  }
}

TEST_F(DeviceMemoryTest, NothingIsReadWhenNotWantedOrNotPossible) {
  // Stopped before any read starts, so a context built on its token has already ended when
  // deviceMemory looks at it.
  std::stop_source gone;
  gone.request_stop();
  struct Case {
    std::string name;
    bool port, wanted;
    base::Duration wait;
    bool ended;
  };
  // Each case trips a different part of the one check at the top of deviceMemory, which returns a
  // function giving no block without starting a task.
  const std::vector<Case> cases = {
      {"not wanted", true, false, 50 * base::kMillisecond, false},
      {"no port", false, true, 50 * base::kMillisecond, false},
      {"a wait of 0 turns them off", true, true, base::Duration::zero(), false},
      {"the caller has ended", true, true, 50 * base::kMillisecond, true},
  };
  for (const Case& k : cases) {
    New(k.port, k.wait);
    auto take = Read(root_, k.wanted, k.ended ? base::Context(gone.get_token()) : base::Context());
    EXPECT_FALSE(take()) << k.name;
    svc_.reset();
  }
  // One fake serves the whole loop, so a request made in any case with a port would still show
  // here.
  EXPECT_TRUE(notes_.Asked().empty());
}

TEST_F(DeviceMemoryTest, TheDeviceNotesThenTheFolderNotes) {
  notes_.scripts[api::DeviceMemoryScope::DEVICE].notes = {DevNote("d1", "Device", "everywhere")};
  // The port may return null entries. They pass through the read and are skipped when the block is
  // built.
  notes_.scripts[api::DeviceMemoryScope::DIRECTORY].notes = {DevNote("f1", "", "here"), nullptr};
  New();
  // The function is called right away and waits for the task. The clock of the test is not moved,
  // so the 50 ms cannot run out however slow the machine is.
  std::optional<harness::Memory> got = Read("/work/project")();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "[d1] Device\neverywhere\n\n[f1] \nhere");
  EXPECT_EQ(got->Source, "device");
  // One task asks for the scopes in turn, which fixes the order of both the requests and the
  // notes. The folder goes with the second request alone.
  EXPECT_THAT(notes_.Asked(), testing::ElementsAre("1:-", "2:/work/project"));
}

// The exception is caught for each scope separately, so a failure of the first does not stop the
// second from being asked.
TEST_F(DeviceMemoryTest, AScopeThatFailsIsSkipped) {
  notes_.scripts[api::DeviceMemoryScope::DEVICE].fails = true;
  notes_.scripts[api::DeviceMemoryScope::DIRECTORY].notes = {DevNote("f1", "F", "here")};
  New();
  std::optional<harness::Memory> got = Read("/w")();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "[f1] F\nhere");

  // Without a folder only the device's own notes are asked for.
  notes_.scripts[api::DeviceMemoryScope::DEVICE] = {{DevNote("d1", "D", "x")}, false, false};
  got = Read("")();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "[d1] D\nx");
  // Requests add up over both reads, and the one that failed is listed because it is noted before
  // the script is followed. An empty folder ends the loop before the second scope.
  EXPECT_THAT(notes_.Asked(), testing::ElementsAre("1:-", "2:/w", "1:-"));
}

// The notes that come after the wait are not waited for: the input goes without them, and the
// read still under way sees its end.
TEST_F(DeviceMemoryTest, NotesTooLateAreLeftOut) {
  // These notes are read in time but still do not go: the block is built after both scopes, and
  // not at all once the read's context has ended.
  notes_.scripts[api::DeviceMemoryScope::DEVICE].notes = {DevNote("d1", "D", "x")};
  notes_.scripts[api::DeviceMemoryScope::DIRECTORY].hangs = true;
  New();
  auto take = Read("/w");
  // The clock may move only after this. If the wait ran out earlier, the loop could stop before
  // the second scope, and the hanging read would never begin.
  ASSERT_TRUE(notes_.hung.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  // Exactly the configured wait, so the deadline counts as passed when it is reached.
  clock_.Advance(50 * base::kMillisecond);
  EXPECT_FALSE(take());
  // The task ends on its own thread of control, perhaps after the function has returned, so its
  // end is waited for and not just checked.
  EXPECT_TRUE(notes_.ended.Wait(base::Context().WithTimeout(10 * base::kSecond)));
}

// A read the port never answers does not outlive the service.
TEST_F(DeviceMemoryTest, StopEndsAReadUnderWay) {
  notes_.scripts[api::DeviceMemoryScope::DEVICE].hangs = true;
  New();
  auto take = Read("/w");
  ASSERT_TRUE(notes_.hung.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  // The clock is not moved in this test, so the stop of the service is the one thing that can end
  // the read.
  svc_->Stop();
  // Checked without waiting, which holds only if Stop returns after the read has seen its end.
  EXPECT_TRUE(notes_.ended.Notified());
  // The stopped task still pushes an empty block. Without that push this call would wait for a
  // deadline that does not come on a clock standing still.
  EXPECT_FALSE(take());
}

}  // namespace
}  // namespace quav::session::service
