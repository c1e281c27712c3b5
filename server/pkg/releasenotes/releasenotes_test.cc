/*
 * Checks the release notes code against literal sources and documents held in memory, comparing
 * results field by field or failure texts word for word, so a reworded message has to change here
 * too. Single sources go straight to Parse and ParseSummary, while Tar packs several into an
 * archive that ReadTree reads from a string stream. Documents are put together from Rel and N,
 * which fill only what a check needs, and then go through Read, Write, Since, Make and the
 * wording. The tests share no state, so they can run in any order.
 */
#include "server/pkg/releasenotes/releasenotes.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/error_testing.h"

namespace quav::releasenotes {
namespace {

// Takes a string and not a char, because a Chinese character is several bytes in UTF-8: 61 times 修
// is 61 characters but 183 bytes, which is what the limit cases need.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The failure's text, empty when it passes.
std::string ParseFault(const std::string& path, const std::string& text) {
  // Starts empty, so after a failure a set field could only come from Parse writing into the
  // caller's note before it had accepted the whole source.
  Note n;
  std::string fault = base::FailureText([&] { Parse(path, text, n); });
  if (!fault.empty()) EXPECT_EQ(n, Note{}) << "a refused note is left empty";
  return fault;
}

// The cases follow the order of Parse's checks: the name, the encoding, each line, then the note
// as a whole. A source with several faults shows which comes first: the one with a bad byte also
// has no ships, yet is reported as not UTF-8.
TEST(ReleaseNotesTest, NoteSources) {
  const std::string p = "changes/12.md";
  // A complete note that other cases extend by a line or put under a bad path, so that only the
  // added fault can be the cause.
  const std::string fix = "type: fix\nships: client\nzh: 修好了\nen: Fixed it\n";
  struct Case {
    std::string path, text, want;
  } cases[] = {
      {p, fix, ""},
      {p, "type: fix\r\nships: both\r\n\r\nzh: 修好了\r\nen: Fixed it", ""},
      {p, "type: internal\nwhy: a refactor\n", ""},
      {"changes/0012.md", fix,
       "changes/0012.md: a note is named after its pull request's number, changes/N.md"},
      {"changes/12.txt", fix,
       "changes/12.txt: a note is named after its pull request's number, changes/N.md"},
      {p, "type: fix\nzh: \xff\n", p + ": not UTF-8"},
      {p, " type: fix\n",
       p + ":1: no key \" type\": a note has type, ships, zh and en, or type: "
           "internal and why"},
      {p, "\nType: fix\n",
       p + ":2: no key \"Type\": a note has type, ships, zh and en, or type: "
           "internal and why"},
      {p, "type:    \n", p + ":1: a line is key: value"},
      {p, "type fix\n", p + ":1: a line is key: value"},
      {p, "type: fix\ntype: fix\n", p + ":2: type is given twice"},
      {p, "ships: client\n", p + ": no type: one of action, feature, improvement, fix, internal"},
      {p, "type: bug\n",
       p + ": no type \"bug\": one of action, feature, improvement, fix, internal"},
      {p, "type: fix\nzh: 修好了\nen: Fixed\n",
       p + ": no ships: client, server or both, where the change reaches people"},
      {p, "type: fix\nships: Both\nzh: 修好了\nen: Fixed\n",
       p + ": no ships \"Both\": client, server or both"},
      {p, fix + "why: because\n", p + ": why is an internal note's; this one's lines say it"},
      {p, "type: internal\n", p + ": an internal note says why no one sees it: why: …"},
      {p, "type: internal\nwhy: a refactor\nzh: 重构\n",
       p + ": an internal note has only type and why: no one reads its lines"},
      {p, "type: fix\nships: client\nen: Fixed\n",
       p + ": no zh: written in Chinese (zh) and English (en)"},
      {p, "type: fix\nships: client\nzh: " + Repeat("修", 60) + "\nen: Fixed\n", ""},
      {p, "type: fix\nships: client\nzh: " + Repeat("修", 61) + "\nen: Fixed\n",
       p + ": zh is 61 characters, more than 60"},
      {p, "type: fix\nships: client\nzh: 修\nen: " + std::string(121, 'a') + "\n",
       p + ": en is 121 characters, more than 120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFault(c.path, c.text), c.want);
  }
  Note n;
  Parse(p, fix, n);
  EXPECT_EQ(n,
            (Note{.PR = 12, .Type = "fix", .Ships = "client", .ZH = "修好了", .EN = "Fixed it"}));
  // Parsed into the same note on purpose: the empty Ships shows that client from the source before
  // was cleared, not kept because this source has no such line.
  Parse(p, "type: internal\nwhy: a refactor\n", n);
  EXPECT_EQ(n.Ships, "");
  EXPECT_EQ(n.Why, "a refactor");
}

// A fault within one line carries its line number; a missing or overlong headline and too many
// points are known only after the last line and carry just the path.
TEST(ReleaseNotesTest, SummarySources) {
  const std::string p = "release-notes/v1.2.0.md";
  const std::string heads = "zh: 更快了\nen: Faster\n";
  struct Case {
    std::string path, text, want;
  } cases[] = {
      {p, heads + "- fix | 修 | Fixed\n", ""},
      {"release-notes/1.2.0.md", heads,
       "release-notes/1.2.0.md: a release's notes are named after its version, "
       "release-notes/vX.Y.Z.md"},
      {p, "en: Faster\n", p + ": no zh: written in Chinese (zh) and English (en)"},
      {p, heads + Repeat("- fix | 修 | Fixed\n", 7),
       p + ": 7 points, more than 6: keep what matters most, the rest is in the full record"},
      {p, heads + "- internal | 修 | Fixed\n",
       p + ":3: no type \"internal\" for a point: one of action, feature, improvement, fix"},
      {p, heads + "- fix | 修\n", p + ":3: a point is - TYPE | 中文 | English"},
      {p, heads + "- fix | 修 | a | b\n", p + ":3: a point is - TYPE | 中文 | English"},
      {p, heads + "- fix |  | Fixed\n", p + ":3: no zh: written in Chinese (zh) and English (en)"},
      {p, "title: Faster\n", p + ":1: a line is zh: …, en: … or a point, - TYPE | 中文 | English"},
      {p, "zh:   \n", p + ":1: zh says nothing"},
      {p, heads + "en: Again\n", p + ":3: en is given twice"},
      {p, "zh: " + Repeat("快", 41) + "\nen: Faster\n", p + ": zh is 41 characters, more than 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::FailureText([&] { ParseSummary(c.path, c.text); }), c.want);
  }
  // Six points pass, sorted by type, each type keeping its written order.
  Summary s =
      ParseSummary(p, heads +
                          "- fix | 一 | f1\n- feature | 二 | n1\n- action | 三 | a1\n"
                          "- fix | 四 | f2\n  - improvement | 五 | i1  \n- feature | 六 | n2\n");
  // Each English text has a letter for its type and a number for its place within that type. The
  // order a1, n1, n2, i1, f1, f2 therefore shows both the sort by type and that n1 and f1 stay
  // ahead of n2 and f2.
  std::vector<std::string> order;
  for (const Item& i : s.Items) order.push_back(i.EN);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "n1", "n2", "i1", "f1", "f2"}));
  EXPECT_EQ(s.ZH, "更快了");
}

// Only the last part of a path matters to either function, so folders are free here; ReadTree is
// what ties a name to its folder.
TEST(ReleaseNotesTest, Names) {
  EXPECT_EQ(NumberOf("changes/12.md"), 12);
  EXPECT_EQ(NumberOf("a/b/9223372036854775807.md"), INT64_MAX);
  // One more than the largest int64_t: a number that does not fit makes the name no note's name,
  // rather than wrapping to another pull request.
  EXPECT_EQ(NumberOf("9223372036854775808.md"), std::nullopt);
  EXPECT_EQ(NumberOf("changes/12.md/"), 12);
  EXPECT_EQ(NumberOf(""), std::nullopt);
  EXPECT_EQ(SummaryVersion("release-notes/v1.2.3.md"), "v1.2.3");
  EXPECT_EQ(SummaryVersion("v1.2.3-rc.1.md"), "v1.2.3-rc.1");
  // After three numbers a dot or a dash may open a further part, so a fourth number passes as that
  // part.
  EXPECT_EQ(SummaryVersion("v1.2.3.4.md"), "v1.2.3.4");
  // In order: only two numbers, a dash with nothing after it, a build suffix, no v, a letter
  // straight after the third number, and a path with no base name.
  for (const char* no : {"v1.2.md", "v1.2.3-.md", "v1.2.3+b.md", "1.2.3.md", "v1.2.3x.md", "/"}) {
    EXPECT_EQ(SummaryVersion(no), std::nullopt) << no;
  }
}

// A plain tar of the entries (a name ending in "/" is a folder, one starting "@" a link).
std::string Tar(const std::vector<std::pair<std::string, std::string>>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // libarchive writes into this fixed buffer and does not grow it, so all entries of a test with
  // their headers and padding have to fit in 1 MiB.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : entries) {
    struct archive_entry* e = archive_entry_new();
    if (name.starts_with("@")) {
      archive_entry_set_pathname(e, name.substr(1).c_str());
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, data.c_str());
    } else {
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, name.ends_with("/") ? AE_IFDIR : AE_IFREG);
      // Set before the header is written, since tar stores an entry's size ahead of its data.
      archive_entry_set_size(e, name.ends_with("/") ? 0 : static_cast<la_int64_t>(data.size()));
    }
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    // Only a regular file has a body; a link's data went into the header as its target.
    if (archive_entry_filetype(e) == AE_IFREG) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Closing writes the end of the archive, so used is final only after it, and the unused rest of
  // the buffer is cut off here.
  out.resize(used);
  return out;
}

// The first six entries are passed over without an error, although most hold garbage: a folder,
// two names that are not a note's, two wrong folders and a link. The other five give two notes,
// one summary and two errors.
TEST(ReleaseNotesTest, ReadTreeTakesTheSourcesAndReportsTheBadOnes) {
  const std::string fix = "type: fix\nships: client\nzh: 修好了\nen: Fixed it\n";
  // A source longer than is read: its first 65536 bytes, blank lines after the note, are all
  // that count; the broken line after them is never read.
  std::string long_note = fix + std::string(65536 - fix.size(), '\n') + "broken\n";
  // Leaves 4464 of the 70000 bytes unread, so the reader must also skip the rest of an entry to
  // find changes/12.md behind it.
  long_note += std::string(70000 - long_note.size(), '\n');
  std::istringstream in(Tar({
      {"changes/", ""},
      {"changes/0012.md", "garbage"},
      {"changes/12.txt", "garbage"},
      {"notes/12.md", "garbage"},
      {"changes/sub/15.md", "garbage"},
      {"@changes/16.md", "12.md"},
      {"./changes/13.md", long_note},
      {"changes/12.md", fix},
      {"changes/14.md", "type: fix\n"},
      {"release-notes/v1.2.0.md", "zh: 更快了\nen: Faster\n"},
      {"release-notes/v1.3.0.md", "en: Faster\n"},
  }));
  Tree t = ReadTree(in);
  ASSERT_EQ(t.notes.size(), 2u);
  // The archive holds 13 before 12, so this order comes from sorting by number.
  EXPECT_EQ(t.notes[0].PR, 12);
  EXPECT_EQ(t.notes[1].PR, 13);
  // Errors stay in the archive's order, and a bad source does not keep the ones after it from
  // being read.
  EXPECT_EQ(t.errors,
            (std::vector<std::string>{
                "changes/14.md: no ships: client, server or both, where the change reaches people",
                "release-notes/v1.3.0.md: no zh: written in Chinese (zh) and English (en)"}));
  ASSERT_EQ(t.summaries.size(), 1u);
  EXPECT_EQ(t.summaries.at("v1.2.0").EN, "Faster");

  // No tar header, so the failure is the archive's own and is thrown instead of being listed in
  // errors. The rest of the text is libarchive's, hence the check of the prefix alone.
  std::istringstream broken(std::string(1024, 'x'));
  EXPECT_TRUE(base::FailureText([&] { ReadTree(broken); }).starts_with("changes.tar: "));
}

// Leaves the date, the commit, the internal count and the unwritten list empty, so that they leave
// no key when written.
Release Rel(const std::string& version, std::vector<Note> notes = {},
            std::optional<Summary> summary = std::nullopt) {
  return Release{.Version = version, .Notes = std::move(notes), .Summary_ = std::move(summary)};
}
// Puts the number into both texts (4 gives 中4 and en 4), so a printed page shows which note each
// line came from.
Note N(int64_t pr, const std::string& type, const std::string& ships = "client") {
  return Note{.PR = pr,
              .Type = type,
              .Ships = ships,
              .ZH = "中" + std::to_string(pr),
              .EN = "en " + std::to_string(pr)};
}

TEST(ReleaseNotesTest, DocumentReadAndSince) {
  Notes doc{
      .Format = 1, .Version = "v1.3.0", .Releases = {Rel("v1.3.0"), Rel("v1.2.0"), Rel("v1.1.0")}};
  auto versions = [](const std::vector<Release>& rs) {
    std::vector<std::string> out;
    for (const Release& r : rs) out.push_back(r.Version);
    return out;
  };
  // The build suffix is cut before comparing, so v1.2.0+abc is found at index 1 and only the one
  // release before it is returned.
  EXPECT_EQ(versions(doc.Since("v1.2.0+abc")), std::vector<std::string>{"v1.3.0"});
  EXPECT_EQ(versions(doc.Since("v1.3.0")), std::vector<std::string>{});
  // A version the document does not list counts as older than everything in it.
  EXPECT_EQ(versions(doc.Since("v0.9.0")).size(), 3u);

  EXPECT_EQ(Read(Write(doc)), doc);
  // The text has neither has nor releases, and still the format is what gets reported.
  EXPECT_EQ(base::FailureText([] { Read(R"({"format":2,"version":"v1.0.0"})"); }),
            "notes.json: format 2, not 1");
  EXPECT_TRUE(base::FailureText([] { Read("{"); }).starts_with("notes.json: "));
  // Read as ordinary JSON: unknown keys passed over, names in another case taken.
  Notes extra = Read(R"({"format":1,"version":"v1.0.0","later":{"a":[1]},"Releases":[)"
                     R"({"version":"v1.0.0","what":true,"internal":2}]})");
  ASSERT_EQ(extra.Releases.size(), 1u);
  EXPECT_EQ(extra.Releases[0].Internal, 2);
  // Empty keys are left out of what is written; notes never carry why.
  Release r = Rel("v1.0.0", {N(3, "fix")});
  // The exact text fixes the order of keys, the indent by two blanks, the closing line feed, and
  // Chinese written as itself and not as escapes.
  std::string text = Write(Notes{.Format = 1, .Version = "v1.0.0", .Has = {3}, .Releases = {r}});
  EXPECT_EQ(text,
            "{\n  \"format\": 1,\n  \"version\": \"v1.0.0\",\n  \"has\": [\n    3\n  ],\n"
            "  \"releases\": [\n    {\n      \"version\": \"v1.0.0\",\n      \"notes\": [\n"
            "        {\n          \"pr\": 3,\n          \"type\": \"fix\",\n"
            "          \"ships\": \"client\",\n          \"zh\": \"中3\",\n"
            "          \"en\": \"en 3\"\n        }\n      ]\n    }\n  ]\n}\n");
}

TEST(ReleaseNotesTest, Wording) {
  // Five internal notes are in every case and in no expected text: with all other counts at zero
  // the line still says there is nothing to notice.
  auto counts = [](int64_t action, int64_t feature, int64_t improvement, int64_t fix) {
    return std::map<std::string, int64_t>{{"action", action},
                                          {"feature", feature},
                                          {"improvement", improvement},
                                          {"fix", fix},
                                          {"internal", 5}};
  };
  struct Case {
    std::map<std::string, int64_t> counts;
    int64_t unwritten;
    std::string lang, want;
  } cases[] = {
      {counts(0, 2, 0, 1), 0, "en", "2 new, 1 fixed"},
      {counts(0, 2, 0, 1), 0, "zh", "2 项新功能、1 项修复"},
      {counts(1, 3, 0, 0), 2, "en", "1 to act on; 3 new, 2 with no note"},
      {counts(1, 3, 0, 0), 2, "zh", "1 项需要你操作；3 项新功能、2 项未写说明"},
      {counts(1, 0, 0, 0), 0, "en", "1 to act on"},
      {counts(0, 0, 4, 0), 0, "fr", "4 improved"},
      {counts(0, 0, 0, 0), 0, "en", "nothing you will notice"},
      {counts(0, 0, 0, 0), 0, "zh", "没有你会注意到的变化"},
  };
  // A language other than zh is worded in English, as the fr case shows. Action stands apart
  // before a semicolon, and the semicolon goes when nothing follows it.
  for (const Case& c : cases) EXPECT_EQ(Line(c.counts, c.unwritten, c.lang), c.want);

  Summary s{.ZH = "更快了", .EN = "Faster", .Items = {{"fix", "修", "Fixed"}}};
  // Only the newest has a summary. Its headline then speaks for all three and the other two are
  // just counted; without a summary the counts are added up, 1 and 1 giving 2 fixed.
  std::vector<Release> three = {Rel("v1.3.0", {}, s), Rel("v1.2.0", {N(1, "fix")}),
                                Rel("v1.1.0", {N(2, "fix")})};
  EXPECT_EQ(Brings(three, "en"), "Faster (and 2 releases before it)");
  EXPECT_EQ(Brings(three, "zh"), "更快了（另有 2 个版本的更新）");
  EXPECT_EQ(Brings({three[0]}, "en"), "Faster");
  EXPECT_EQ(Brings({three[1], three[2]}, "en"), "2 fixed");
  EXPECT_EQ(Brings({}, "en"), "");
  EXPECT_EQ(three[0].Headline("zh"), "更快了");
  EXPECT_EQ(three[1].Headline("en"), "1 fixed");

  // The page of a release without a summary or notes, and of one with both.
  EXPECT_EQ(Rel("v1.0.0").Markdown(), "没有你会注意到的变化\n\nnothing you will notice\n");
  // One action, two fixes and one unwritten pull request. Types without a note get no heading, and
  // the unwritten title is printed alike in both halves, as it exists in one language only.
  Release full = Rel("v1.3.0", {N(4, "action"), N(5, "fix"), N(6, "fix")}, s);
  full.Unwritten_ = {{7, "Tidy the build"}};
  EXPECT_EQ(full.Markdown(),
            "更快了\n\n- 修\n\n## 完整记录\n\n1 项需要你操作；2 项修复、1 项未写说明\n"
            "\n### 需要你操作\n\n- 中4\n\n### 修复\n\n- 中5\n- 中6\n"
            "\n### 未写说明\n\n- #7 Tidy the build\n"
            "\nFaster\n\n- Fixed\n\n## Full record\n\n1 to act on; 2 fixed, 1 with no note\n"
            "\n### Needs you to act\n\n- en 4\n\n### Fixed\n\n- en 5\n- en 6\n"
            "\n### No note written\n\n- #7 Tidy the build\n");
}

TEST(ReleaseNotesTest, Make) {
  // Has no ships, yet is counted for a client release, and its number goes into Has.
  Note internal{.PR = 8, .Type = "internal", .Why = "refactor"};
  // Has alone marks note 1 as shipped before; that is what keeps it out of the new release.
  Notes earlier{.Format = 1,
                .Version = "v1.1.0",
                .Has = {1},
                .Releases = {Rel("v1.1.0", {N(1, "fix")}), Rel("v1.0.0")}};
  Making m{.Version = "v1.2.0+abc",
           .Date = "2026-12-30",
           .Commit = "abc",
           .Ships = "client",
           .Notes = {N(1, "fix"), N(2, "fix", "server"), N(3, "feature", "both"), N(5, "action"),
                     internal, N(9, "fix")},
           .Summaries = {{"v1.2.0", Summary{.ZH = "新", .EN = "New"}}},
           .Earlier = earlier,
           .Unwritten = {{2, "server side"}, {4, "no note"}, {9, "has one"}}};
  Notes doc = m.Make();
  EXPECT_EQ(doc.Version, "v1.2.0+abc");
  // Every number the sources held, even the server's note 2 and the internal 8 that the release
  // does not list.
  EXPECT_EQ(doc.Has, (std::vector<int64_t>{1, 2, 3, 5, 8, 9}));
  ASSERT_EQ(doc.Releases.size(), 3u);
  const Release& now = doc.Releases[0];
  EXPECT_EQ(now.Version, "v1.2.0+abc");
  EXPECT_EQ(now.Date, "2026-12-30");
  EXPECT_EQ(now.Commit, "abc");
  // Found under v1.2.0 although the release is v1.2.0+abc: summaries are looked up without the
  // build suffix.
  ASSERT_TRUE(now.Summary_.has_value());
  EXPECT_EQ(now.Summary_->EN, "New");
  // Not the earlier release's note 1, not the server's note 2; sorted by type, then number.
  std::vector<int64_t> prs;
  for (const Note& n : now.Notes) prs.push_back(n.PR);
  EXPECT_EQ(prs, (std::vector<int64_t>{5, 3, 9}));
  EXPECT_EQ(now.Internal, 1);
  // Pull requests 2 and 9 have notes, so only 4 is really unwritten; 2 is left out even though its
  // note is not shown to clients.
  EXPECT_EQ(now.Unwritten_, (std::vector<Unwritten>{{4, "no note"}}));
  EXPECT_EQ(doc.Releases[1].Version, "v1.1.0");

  // A release that ships both takes every note not shipped before.
  m.Ships = "both";
  // Notes 2, 3, 5 and 9; note 1 is still held back by Has and the internal one is only counted.
  EXPECT_EQ(m.Make().Releases[0].Notes.size(), 4u);

  // Making a release again replaces it.
  m.Version = "v1.1.0";
  Notes again = m.Make();
  ASSERT_EQ(again.Releases.size(), 2u);
  EXPECT_EQ(again.Releases[1].Version, "v1.0.0");

  // Kept: the new release and the 49 newest earlier ones.
  Notes many{.Format = 1, .Version = "v0.60.0"};
  // Sixty earlier releases, v0.60.0 down to v0.1.0. With the new one in front 49 fit, so the last
  // kept is v0.12.0.
  for (int i = 60; i >= 1; --i) many.Releases.push_back(Rel("v0." + std::to_string(i) + ".0"));
  Making more{.Version = "v1.0.0", .Ships = "client", .Earlier = many};
  Notes kept = more.Make();
  ASSERT_EQ(kept.Releases.size(), 50u);
  EXPECT_EQ(kept.Releases[1].Version, "v0.60.0");
  EXPECT_EQ(kept.Releases[49].Version, "v0.12.0");
  // Keep counts the new release too, so this leaves two earlier ones.
  more.Keep = 3;
  EXPECT_EQ(more.Make().Releases.size(), 3u);
}

// The number passed in is used only in the failure's text.
TEST(ReleaseNotesTest, UnwrittenLines) {
  EXPECT_EQ(UnwrittenLine("u", 1, "  #123\t Tidy up \r"), (Unwritten{123, "Tidy up"}));
  EXPECT_EQ(UnwrittenLine("u", 1, "45\tA title"), (Unwritten{45, "A title"}));
  EXPECT_EQ(UnwrittenLine("u", 1, "   "), std::nullopt);
  // In order: no tab, zero, a # without digits, a title of blanks, a second #, and a minus sign.
  // All give the same text, because the rule is stated as a whole.
  for (const char* bad : {"123 no tab", "0\ttitle", "#\ttitle", "12\t  ", "##3\tt", "-3\tt"}) {
    EXPECT_EQ(base::FailureText([&] { UnwrittenLine("u.txt", 4, bad); }),
              "u.txt:4: a line is the pull request's number, a tab, its title")
        << bad;
  }
}

}  // namespace
}  // namespace quav::releasenotes
