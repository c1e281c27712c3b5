/*
 * Exercises the making, checking, reading and applying of release patches, first on values built
 * in memory and then on real folders. A patch is a tar whose first member, patch.json, lists the
 * entries of the target; the compressed chunks that make the bytes follow as data/0, data/1 and so
 * on. The early tests give ChunksOf, Check and ReadPatch such values, some with bytes damaged by
 * hand. The PatchTest cases write trees under a temporary folder, pass ApplyPatch an archive from
 * MakePatch or WritePatch, and compare what lands on disk. Many refusals are compared by their
 * exact text, so rewording a message fails here.
 */
#include "app/internal/release/patch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "app/internal/release/frame.h"
#include "app/internal/release/release_testutil.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/sha256.h"
#include "base/temp_dir.h"

namespace quav::release {
namespace {

namespace fs = std::filesystem;
using testing::Link;
using testing::Put;
using testing::Q;
using testing::Sh;

constexpr int64_t MiB = 1 << 20;
// Large enough that a case using it which is refused is refused for something other than its size.
constexpr int64_t kLimit = 1 << 30;

// The standard fixes the mt19937 sequence, so the same n and seed give the same bytes everywhere:
// Noise(5000, 3) is one content wherever it is written. The characters run from '0' (48) to 'l'
// (108), so '#' (35) and '!' (33) never occur and a test can plant them as a sure change. With 61
// symbols a byte carries just under 6 bits, so the text alone compresses to about three quarters
// at best.
std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r() % 61 + '0');
  return s;
}

// Chunks are cut every 16 MiB of the target, and each gets a window of the base, from Lo to Hi, to
// be compressed against. The expected numbers fit one rule: scale the chunk's start by base size
// over target size, then widen by a margin of 8 MiB plus the difference of the two sizes, clipped
// to the base.
TEST(ChunksOfTest, Grid) {
  EXPECT_TRUE(ChunksOf(0, 5).empty());
  EXPECT_EQ(ChunksOf(16 * MiB, 0), (std::vector<PatchChunk>{{.Size = 16 * MiB}}));
  // One byte over the grid makes a second chunk of one byte. With an empty base Lo and Hi stay 0.
  EXPECT_EQ(ChunksOf(16 * MiB + 1, 0), (std::vector<PatchChunk>{{.Size = 16 * MiB}, {.Size = 1}}));
  // 100 MiB against 90: proportional windows.
  std::vector<PatchChunk> c = ChunksOf(100 * MiB, 90 * MiB);
  ASSERT_EQ(c.size(), 7u);
  // The margin here is 8 + 10 = 18 MiB. Chunk 0 starts at 0, so Lo is clipped to 0 and Hi is 16 +
  // 18 = 34 MiB, or 35651584.
  EXPECT_EQ(c[0], (PatchChunk{.Size = 16 * MiB, .Lo = 0, .Hi = 35651584}));
  // Chunk 3 starts at 48 MiB, which scales by 0.9 to 43.2 MiB. Less 18 MiB that is 25.2 MiB, the
  // Lo; plus 16 and 18 it is 77.2 MiB, the Hi.
  EXPECT_EQ(c[3], (PatchChunk{.Size = 16 * MiB, .Lo = 26424115, .Hi = 80950067}));
  // The last chunk holds the 4 MiB left over, and its window is cut off at the end of the base, 90
  // MiB.
  EXPECT_EQ(c[6], (PatchChunk{.Size = 4 * MiB, .Lo = 71722598, .Hi = 94371840}));
  // Against 40 MiB the whole base is every window.
  for (const PatchChunk& w : ChunksOf(100 * MiB, 40 * MiB)) {
    // The margin is 8 + 60 = 68 MiB, more than the base is long, so both ends are clipped for each
    // chunk.
    EXPECT_EQ(w.Lo, 0);
    EXPECT_EQ(w.Hi, 40 * MiB);
  }
  // A difference over 64 MiB counts as 64.
  std::vector<PatchChunk> big = ChunksOf(1024 * MiB, 300 * MiB);
  ASSERT_EQ(big.size(), 64u);
  // The last chunk starts at 1008 MiB, which scales by 300/1024 to 295.3125 MiB. The sizes differ
  // by 724 MiB, but the margin stops at 8 + 64 = 72, so Lo is 223.3125 MiB.
  EXPECT_EQ(big.back().Lo, 234160128);
  EXPECT_EQ(big.back().Hi, 314572800);
  // 16 MiB of chunk and 72 MiB on either side make 160, the widest window there can be, however
  // far apart the sizes are.
  for (const PatchChunk& w : big) EXPECT_LE(w.Hi - w.Lo, 160 * MiB);
}

TEST(CheckTest, Rules) {
  const std::string sum(64, 'a');
  auto tree = [&](std::vector<PatchEntry> entries) {
    return PatchManifest{1, "", "", "tree", std::move(entries)};
  };
  // Builds an entry that passes unless the case spoils it. An op other than "new", even an unknown
  // or empty one, gets a From, so the refusal is about the op and not a missing source.
  auto file = [&](const std::string& path, const std::string& op, std::vector<PatchChunk> chunks,
                  int64_t size = 5) {
    PatchEntry e;
    e.Path = path;
    e.Type = "file";
    e.Size = size;
    e.SHA256 = sum;
    e.Op = op;
    if (op != "new") e.From = path;
    e.Chunks = std::move(chunks);
    return e;
  };
  auto dir = [](const std::string& path) {
    PatchEntry e;
    e.Path = path;
    e.Type = "dir";
    return e;
  };
  auto link = [](const std::string& path, const std::string& to) {
    PatchEntry e;
    e.Path = path;
    e.Type = "link";
    e.Link = to;
    return e;
  };
  // Each case breaks one rule, or stands just inside it. A link is judged from the folder that
  // holds it: from bin/tool, ".." is the tree's root and passes, while "../../x" leaves the tree.
  // With a limit of 3 the 5-byte file is refused by its chunk, so the chunks are looked at before
  // the total. Kept files count towards the total too, as "big" shows.
  struct Case {
    PatchManifest m;
    int64_t limit;
    std::string want;  // "" passes
  } cases[] = {
      {tree({dir("a/b")}), kLimit, ""},
      {tree({dir("a/./b")}), kLimit, R"(the patch names "a/./b", outside its tree)"},
      {tree({dir("a//b")}), kLimit, R"(the patch names "a//b", outside its tree)"},
      {tree({dir("a/")}), kLimit, R"(the patch names "a/", outside its tree)"},
      {tree({dir("/a")}), kLimit, R"(the patch names "/a", outside its tree)"},
      {tree({dir("../a")}), kLimit, R"(the patch names "../a", outside its tree)"},
      {tree({dir("a\\b")}), kLimit, R"(the patch names "a\\b", outside its tree)"},
      {tree({dir("")}), kLimit, R"(the patch names "", outside its tree)"},
      {tree({file("f", "new", {})}), kLimit, "the patch's chunks make 0 bytes of \"f\", not 5"},
      {tree({file("f", "new", {}, 0)}), kLimit, ""},
      {tree({file("f", "new", {{.Size = 0}}, 0)}), kLimit,
       R"(the patch's "f" has a chunk of 0 bytes from 0 to 0)"},
      {tree({file("f", "new", {{.Size = 5, .Hi = 5}})}), kLimit,
       R"(the patch's "f" has a chunk of 5 bytes from 0 to 5)"},
      {tree({file("f", "patch", {{.Size = 5, .Lo = 1, .Hi = 5}})}), kLimit, ""},
      {tree({file("f", "patch", {{.Size = 5, .Lo = 1, .Hi = 5}})}), 3,
       R"(the patch's "f" has a chunk of 5 bytes from 1 to 5)"},
      {tree({file("f", "keep", {{.Size = 5}})}), kLimit, R"(the patch keeps "f" and makes it too)"},
      {tree({file("f", "copy", {})}), kLimit, R"(the patch makes "f" by "copy")"},
      {tree({file("f", "", {})}), kLimit, R"(the patch makes "f" by "")"},
      {tree({file("f", "keep", {}, -1)}), kLimit, R"(the patch's "f" has no size or sum)"},
      {tree({link("bin/tool", "../lib/tool")}), kLimit, ""},
      {tree({link("bin/tool", "..")}), kLimit, ""},
      {tree({link("bin/tool", "../../x")}), kLimit,
       R"(the patch holds "bin/tool", a link to "../../x" outside its tree)"},
      {tree({link("bin/tool", "/usr/bin/x")}), kLimit,
       R"(the patch holds "bin/tool", a link to "/usr/bin/x" outside its tree)"},
      {tree({dir("d"), PatchEntry{{.Path = "p", .Type = "pipe"}}}), kLimit,
       R"(the patch's "p" is a "pipe")"},
      {tree({file("big", "keep", {}, 2147483648)}), 1073741824,
       "the patch makes 2147483648 bytes, over the limit of 1073741824"},
      {PatchManifest{1, "", "", "file", {file("", "keep", {})}}, kLimit, ""},
      {PatchManifest{1, "", "", "file", {file("x", "keep", {})}}, kLimit,
       "the patch of a file makes more than the file"},
      {PatchManifest{1, "", "", "file", {}}, kLimit,
       "the patch of a file makes more than the file"},
      {PatchManifest{1, "", "", "zip", {}}, kLimit, R"(the patch makes a "zip")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::FailureText([&] { c.m.Check(c.limit); }), c.want);
  }
}

TEST(ReadPatchTest, Refusals) {
  // 1024 zero bytes are two zero blocks, the end mark of a tar: a well-formed archive with no
  // member in it.
  EXPECT_EQ(base::FailureText([&] { ReadPatch(std::string(1024, '\0')); }), "the patch is empty");
  std::string head = WritePatch({}, 1, "a", "b", "tree", {});
  ReadPatchResult r = ReadPatch(head);
  EXPECT_EQ(r.head.From, "a");
  EXPECT_TRUE(r.members.empty());
  // A data member first.
  std::string swapped = WritePatch({}, 1, "", "", "tree", {});
  // The ten bytes of "patch.json" are replaced by "data/0" and four NULs, so the name field is
  // still well formed.
  std::memcpy(swapped.data(), "data/0\0\0\0\0", 10);
  // The header's checksum no longer fits: the tar reader refuses it.
  EXPECT_TRUE(
      base::FailureText([&] { ReadPatch(swapped); }).starts_with("the patch is not a tar: "));
  EXPECT_EQ(base::FailureText([&] { ReadPatch(WritePatch({}, 2, "", "", "tree", {})); }),
            "a patch of format 2; this quav reads format 1");
  EXPECT_TRUE(base::FailureText([&] {
                ReadPatch("not a tar at all, not a tar at all");
              }).starts_with("the patch is not a tar: "));
}

// A member's header damaged (its checksum off by one) or turned into a zero block had the reader
// pass over that member, or over all that followed; the patch is refused instead.
TEST(ReadPatchTest, DamagedHeadersAreRefused) {
  // Three members, so that the damage to the middle one has a whole member on either side: a
  // reader that skipped it or stopped early would still return something plausible.
  const std::string whole =
      WritePatch({{"data/0", "zero"}, {"data/1", "one"}, {"data/2", "two"}}, 1, "", "", "tree", {});
  ASSERT_EQ(ReadPatch(whole).members.size(), 3u);
  // The explicit length keeps the NUL in the search, as a header's name field is padded with NULs.
  // The next check confirms that the match starts a 512-byte block and so is a header.
  const size_t at = whole.find(std::string("data/1\0", 7));
  ASSERT_EQ(at % 512, 0u);
  std::string checksum = whole;
  // A tar header keeps its checksum at offset 148 as six octal digits, so offset 153 is the last
  // of them. Stepping '7' down and the others up leaves a valid octal digit that is wrong by
  // exactly one.
  checksum[at + 153] = checksum[at + 153] == '7' ? '6' : static_cast<char>(checksum[at + 153] + 1);
  EXPECT_EQ(base::FailureText([&] { ReadPatch(checksum); }),
            "the patch is not a tar: Damaged tar archive: a header fails its checksum");
  std::string zeroed = whole;
  // Only the header block is cleared. A zero block marks the end of an archive, so the content of
  // data/1 and all of data/2 now come after the end.
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(at), 512, '\0');
  EXPECT_EQ(base::FailureText([&] { ReadPatch(zeroed); }),
            "the patch is not a tar: Damaged tar archive: more follows the zero block that ends "
            "it");
}

// The rewritten header of the archive's first member: name and size, checksum made again.
void Rewrite(std::string& archive, const std::string& name, uint64_t size) {
  // The name must fit the 100 bytes of its field. The size goes in as 11 octal digits at offset
  // 124, so it must stay below 8 GiB; the byte after it is left as it was.
  char* h = archive.data();
  std::memset(h, 0, 100);
  std::memcpy(h, name.data(), name.size());
  std::string s = fmt::format("{:011o}", size);
  std::memcpy(h + 124, s.data(), 11);
  // The tar checksum is taken with its own eight bytes counted as spaces, so they are blanked
  // before the sum. Six digits and a NUL then go in, and the space at offset 155 stays.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  std::string c = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, c.data(), 6);
  h[154] = '\0';
}

TEST(ReadPatchTest, HeadersAreBoundedAndFirst) {
  std::string a = WritePatch({}, 1, "", "", "tree", {});
  std::string first = a;
  // The size is the archive less one header and the 1024 zero bytes at its end, so the renamed
  // member fills the space exactly. The tar is sound and only the order of names is left to
  // refuse.
  Rewrite(first, "data/0", first.size() - 512 - 1024);
  EXPECT_EQ(base::FailureText([&] { ReadPatch(first); }),
            "the patch does not begin with patch.json");
  std::string huge = a;
  // 1 << 32 is 40000000000 in octal, which just fills the 11 digits. The header passes its
  // checksum, so the refusal comes from comparing the size it claims with the archive.
  Rewrite(huge, "patch.json", uint64_t{1} << 32);
  EXPECT_EQ(base::FailureText([&] { ReadPatch(huge); }),
            "the patch's patch.json is larger than the patch");
}

// googletest makes a new fixture for each test, so each one starts with an empty temporary folder
// of its own.
class PatchTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) { return tmp_.path() + "/" + rel; }

  // Two releases' trees: kept, moved, changed, new and empty files, links, a folder that is
  // read-only to all but its owner (folders of unpacked releases keep the owner's bits).
  void Trees() {
    const std::string lib = Noise(300000, 1);
    std::string changed = lib;
    // Same length in and out, so the bytes after it keep their offsets. With the 20000 added
    // below, the new file is 320000 bytes.
    changed.replace(1000, 50, std::string(50, '#'));
    changed += Noise(20000, 2);
    Put(P("old/bin/quav"), lib, 0755);
    Put(P("old/share/readme"), "read me\n");
    Put(P("old/share/moved"), Noise(5000, 3));
    Put(P("old/gone"), "gone");
    Put(P("old/empty"), "");
    Link("bin/quav", P("old/quav"));
    Put(P("new/bin/quav"), changed, 0755);
    Put(P("new/share/readme"), "read me\n");
    // The same bytes as old/share/moved under another path, which must come out as a keep with a
    // different From.
    Put(P("new/doc/moved-here"), Noise(5000, 3), 0600);
    Put(P("new/doc/twice"), "read me\n");
    Put(P("new/fresh"), Noise(70000, 4));
    Put(P("new/empty"), "");
    Put(P("new/ro/inside"), "x");
    Link("bin/quav", P("new/quav"));
    Link("../share", P("new/doc/share"));
    ::chmod(P("new/ro").c_str(), 0711);
  }

  base::TempDir tmp_{"patch_test"};
};

TEST_F(PatchTest, RebuildsTheTargetTree) {
  Trees();
  std::string patch = MakePatch(P("old"), P("new"), "from-id", "to-id");
  ReadPatchResult r = ReadPatch(patch);
  EXPECT_EQ(r.head.Kind, "tree");
  EXPECT_EQ(r.head.From, "from-id");
  // The pointers lead into r.head.Entries, so r has to outlive the map and its entries must not be
  // changed.
  std::map<std::string, const PatchEntry*> by_path;
  for (const PatchEntry& e : r.head.Entries) by_path[e.Path] = &e;
  EXPECT_EQ(by_path["share/readme"]->Op, "keep");
  EXPECT_EQ(by_path["doc/moved-here"]->Op, "keep");
  EXPECT_EQ(by_path["doc/moved-here"]->From, "share/moved");
  EXPECT_EQ(by_path["doc/twice"]->From, "share/readme");
  EXPECT_EQ(by_path["empty"]->Op, "keep");
  EXPECT_EQ(by_path["bin/quav"]->Op, "patch");
  EXPECT_EQ(by_path["bin/quav"]->Base, FileSum(P("old/bin/quav")));
  // A base this small is a single window: the margin of at least 8 MiB reaches past its end, so Hi
  // is its length.
  EXPECT_EQ(by_path["bin/quav"]->Chunks[0].Hi, 300000);
  EXPECT_EQ(by_path["fresh"]->Op, "new");
  EXPECT_EQ(by_path["fresh"]->Chunks[0].Hi, 0);
  EXPECT_EQ(by_path["quav"]->Op, "");
  // The change is far smaller than the file.
  EXPECT_LT(r.members.at(by_path["bin/quav"]->Chunks[0].Data).size(), 30000u);

  ApplyPatch(patch, P("old"), P("out/made"), kLimit);
  EXPECT_EQ(TreeID(TreeOf(P("out/made"))), TreeID(TreeOf(P("new"))));
  EXPECT_EQ(fs::status(P("out/made/ro")).permissions(), fs::perms(0711));
  // Nothing of the staging folder stays.
  EXPECT_EQ(base::ListDir(P("out")), std::vector<std::string>{"made"});
  // The destination must not exist: applying the same patch again is refused rather than merged
  // into the tree.
  EXPECT_EQ(base::FailureText([&] { ApplyPatch(patch, P("old"), P("out/made"), kLimit); }),
            P("out/made") + " is there already");
}

TEST_F(PatchTest, IdenticalTreesOnlyKeep) {
  Trees();
  std::string patch = MakePatch(P("new"), P("new"), "", "");
  ReadPatchResult r = ReadPatch(patch);
  // A kept file carries no data, so the archive holds nothing besides patch.json.
  EXPECT_TRUE(r.members.empty());
  for (const PatchEntry& e : r.head.Entries) {
    if (e.Type == "file") EXPECT_EQ(e.Op, "keep") << e.Path;
  }
  ApplyPatch(patch, P("new"), P("copy"), kLimit);
  EXPECT_EQ(TreeID(TreeOf(P("copy"))), TreeID(TreeOf(P("new"))));
}

TEST_F(PatchTest, RefusesAChangedBaseOrArchive) {
  Trees();
  std::string patch = MakePatch(P("old"), P("new"), "", "");
  // A byte of the patched base.
  {
    std::string bytes = base::ReadFile(P("old/bin/quav"));
    // Flipping one bit leaves the size alone, so it takes the checksum to notice. The same flip
    // further down restores the byte.
    bytes[7] ^= 1;
    Put(P("old/bin/quav"), bytes, 0755);
    // The text and the error's kind are checked by separate runs. The second one also shows that a
    // refused run leaves no destination behind, which would change the error.
    std::string text = base::FailureText([&] { ApplyPatch(patch, P("old"), P("out"), kLimit); });
    EXPECT_TRUE(
        base::Throws([&] { ApplyPatch(patch, P("old"), P("out"), kLimit); }, ErrNotFromInstalled));
    EXPECT_EQ(text,
              "release: the patch was not made from what is installed: bin/quav is not the "
              "file it was made from");
    bytes[7] ^= 1;
    Put(P("old/bin/quav"), bytes, 0755);
  }
  // A kept file one byte longer.
  Put(P("old/share/moved"), Noise(5000, 3) + "x");
  EXPECT_EQ(base::FailureText([&] { ApplyPatch(patch, P("old"), P("out"), kLimit); }),
            "release: the patch was not made from what is installed: share/moved is not the "
            "file it was made from");
  // Each change is undone before the next, so that every refusal has one cause. The removed readme
  // then shows that a missing base file counts as the same error as a changed one.
  Put(P("old/share/moved"), Noise(5000, 3));
  fs::remove(P("old/share/readme"));
  EXPECT_TRUE(
      base::Throws([&] { ApplyPatch(patch, P("old"), P("out"), kLimit); }, ErrNotFromInstalled));
  Put(P("old/share/readme"), "read me\n");
  // A byte of a frame in the archive: the frame's checksum fails it.
  ReadPatchResult r = ReadPatch(patch);
  const std::string& frame = r.members.at("data/0");
  // The tar stores its members as they are, so the frame's own bytes can be found in the archive.
  size_t at = patch.find(frame);
  ASSERT_NE(at, std::string::npos);
  std::string broken = patch;
  broken[at + frame.size() / 2] ^= 0x40;
  std::string text = base::FailureText([&] { ApplyPatch(broken, P("old"), P("out"), kLimit); });
  EXPECT_TRUE(text.find(": zstd: decode: ") != std::string::npos) << text;
  // The fault is in the patch and not in the installed files, and the error must keep the two
  // apart.
  EXPECT_FALSE(
      base::Throws([&] { ApplyPatch(broken, P("old"), P("out"), kLimit); }, ErrNotFromInstalled));
  EXPECT_FALSE(fs::exists(P("out")));
  // The destination's parent is the temporary folder itself, so a staging folder left by any of
  // these runs would show in the list.
  EXPECT_EQ(base::ListDir(tmp_.path()), (std::vector<std::string>{"new", "old"}));
  // Over the limit, before anything is written.
  EXPECT_TRUE(base::FailureText([&] {
                // bin/quav alone makes 320000 bytes.
                ApplyPatch(patch, P("old"), P("out"), 300000);
              }).ends_with(" bytes, over the limit of 300000"));
  EXPECT_FALSE(fs::exists(P("out")));
}

TEST_F(PatchTest, FilesAndKinds) {
  Put(P("a"), Noise(100000, 5));
  std::string b = Noise(100000, 5);
  // One changed byte that Noise cannot produce, so the files differ for certain and the entry is a
  // patch.
  b[500] = '!';
  Put(P("b"), b, 0700);
  std::string patch = MakePatch(P("a"), P("b"), "sa", "sb");
  ReadPatchResult r = ReadPatch(patch);
  EXPECT_EQ(r.head.Kind, "file");
  ASSERT_EQ(r.head.Entries.size(), 1u);
  EXPECT_EQ(r.head.Entries[0].Op, "patch");
  ApplyPatch(patch, P("a"), P("c"), kLimit);
  EXPECT_EQ(base::ReadFile(P("c")), b);
  EXPECT_EQ(fs::status(P("c")).permissions(), fs::perms(0700));

  fs::create_directories(P("d"));
  EXPECT_EQ(base::FailureText([&] { MakePatch(P("a"), P("d"), "", ""); }),
            P("a") + " and " + P("d") + " are not the same kind of package");

  // The chunk's frame is what the reference tool decodes with the base as its patch-from window.
  const PatchChunk& c = r.head.Entries[0].Chunks[0];
  Put(P("frame.zst"), r.members.at(c.Data));
  // This step needs the zstd command line tool. The whole of the base can serve as its patch-from
  // file because the chunk's window covers all 100000 bytes.
  Sh("zstd -q -d --patch-from=" + Q(P("a")) + " " + Q(P("frame.zst")) + " -o " + Q(P("z")));
  EXPECT_EQ(base::ReadFile(P("z")), b);
}

TEST_F(PatchTest, ChunksThatMakeTheWrongBytes) {
  Put(P("base"), "base");
  std::string body = "0123456789";
  PatchEntry e;
  e.Path = "";
  e.Type = "file";
  e.Mode = 0644;
  // The frame below holds ten bytes, while the entry and its chunk claim nine. The sum is that of
  // the first nine, so only the length can be what is refused.
  e.Size = 9;
  e.SHA256 = base::Sha256Hex(body.substr(0, 9));
  e.Op = "new";
  e.Chunks = {{.Data = "data/0", .Size = 9}};
  std::string over = WritePatch({{"data/0", CompressFrame(body, "")}}, 1, "", "", "file", {e});
  // The text starts with a colon because the single entry of a file patch has an empty path. The
  // double space further down has the same cause.
  EXPECT_EQ(base::FailureText([&] { ApplyPatch(over, P("base"), P("out"), kLimit); }),
            ": a chunk made 10 bytes, not 9");
  std::string missing = WritePatch({}, 1, "", "", "file", {e});
  EXPECT_EQ(base::FailureText([&] { ApplyPatch(missing, P("base"), P("out"), kLimit); }),
            ": the patch has no data/0");
  // Now the length is right and the sum is not, which leaves the check of the finished file to
  // refuse it.
  e.SHA256 = std::string(64, '0');
  std::string unlike =
      WritePatch({{"data/0", CompressFrame(body.substr(0, 9), "")}}, 1, "", "", "file", {e});
  EXPECT_EQ(base::FailureText([&] { ApplyPatch(unlike, P("base"), P("out"), kLimit); }),
            "the patch made  unlike the release's");
  EXPECT_FALSE(fs::exists(P("out")));
}

// A folder without the owner's write bit is filled first and given its bits, with the owner's
// read, write and search, at the end.
TEST_F(PatchTest, FoldersGetTheirModesLast) {
  fs::create_directories(P("base"));
  Put(P("target/ro/sub/f"), "f", 0444);
  ::chmod(P("target/ro/sub").c_str(), 0500);
  ::chmod(P("target/ro").c_str(), 0555);
  std::string patch = MakePatch(P("base"), P("target"), "", "");
  ApplyPatch(patch, P("base"), P("out"), kLimit);
  // The owner's 0700 is added to the folder's bits: 0555 becomes 0755, and 0500 becomes 0700 for
  // ro/sub. Files get their exact mode, so f stays 0444.
  EXPECT_EQ(fs::status(P("out/ro")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(P("out/ro/sub")).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(P("out/ro/sub/f")).permissions(), fs::perms(0444));
  EXPECT_EQ(base::ReadFile(P("out/ro/sub/f")), "f");
}

// Links that each stay inside by the lexical rule (y to ".", x to "y/..", z to "x/..") lead z
// above the destination's folder: a file made through them must not land there.
TEST_F(PatchTest, MadeFilesFollowNoLink) {
  fs::create_directories(P("base"));
  auto link = [](const std::string& path, const std::string& to) {
    PatchEntry e;
    e.Path = path;
    e.Type = "link";
    e.Link = to;
    return e;
  };
  PatchEntry f;
  f.Path = "z/escaped";
  f.Type = "file";
  f.Mode = 0644;
  f.Size = 1;
  f.SHA256 = base::Sha256Hex("x");
  f.Op = "new";
  f.Chunks = {{.Data = "data/0", .Size = 1}};
  // With the destination at deep/out, y is out itself, x is out's parent, deep, and z is the
  // parent of that, the temporary folder. z/escaped would therefore be written beside deep.
  std::string patch = WritePatch({{"data/0", CompressFrame("x", "")}}, 1, "", "", "tree",
                                 {link("x", "y/.."), link("y", "."), link("z", "x/.."), f});
  EXPECT_TRUE(base::Thrown([&] { ApplyPatch(patch, P("base"), P("deep/out"), kLimit); }));
  EXPECT_FALSE(fs::exists(P("escaped")));
  EXPECT_FALSE(fs::exists(P("deep/escaped")));
  // ApplyPatch made deep for its destination, and deep stays, but with nothing in it.
  EXPECT_EQ(base::ListDir(P("deep")), std::vector<std::string>{});
}

}  // namespace
}  // namespace quav::release
