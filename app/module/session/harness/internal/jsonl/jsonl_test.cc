/*
 * Checks the reading of line-based history files, from single records up to folder searches.
 * In-memory readers drive the line scanner, so that read sizes and failures can be chosen, while
 * the file tests write into a temporary folder and pass that folder with a relative name.
 * Callbacks turn what they are given into short strings such as "2!unfinished last line/open", so
 * that one comparison of vectors covers numbering, text and order. Failures are compared by
 * sentinel, by text or by both.
 */
#include "app/module/session/harness/internal/jsonl/jsonl.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/jsonl/import.h"
#include "app/module/session/harness/internal/jsonl/members.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"

namespace quav::session::harness::jsonl {
namespace {

namespace fs = std::filesystem;

// Bytes in memory, handed out in pieces of a chosen size, then maybe a failure.
class BytesReader : public Reader {
 public:
  // A small piece makes lines straddle reads. The default of 1 MiB is above the 64 KiB that a scan
  // asks for, so there the scanner's own buffer sets the size.
  explicit BytesReader(std::string b, size_t piece = 1 << 20, bool fail = false)
      : b_(std::move(b)), piece_(piece), fail_(fail) {}
  size_t Read(char* buf, size_t n) override {
    // The failure comes in place of the end, after the last byte was handed out, so the scanner
    // has seen all the bytes before the throw.
    if (at_ == b_.size()) {
      if (fail_) throw base::Error("disk on fire");
      return 0;
    }
    n = std::min({n, piece_, b_.size() - at_});
    std::copy_n(b_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string b_;
  size_t piece_;
  bool fail_;
  size_t at_ = 0;
};

struct Seen {
  std::vector<std::string> events;  // "n:line" and "n!reason/closed"
  ScanResult res;
};

// Line numbers begin at 1, so a stop_at of 0 never stops the scan.
Seen ScanAll(const std::string& bytes, size_t piece = 1 << 20, int stop_at = 0, bool fail = false) {
  BytesReader r(bytes, piece, fail);
  Seen s;
  s.res = Scan(
      r,
      [&](int64_t n, std::string_view b) {
        // The stopping line is refused before it is recorded, so it is missing from events.
        if (n == stop_at) return false;
        s.events.push_back(std::to_string(n) + ":" +
                           (b.size() > 16 ? std::to_string(b.size()) + " bytes" : std::string(b)));
        return true;
      },
      [&](int64_t n, std::string_view reason, bool closed) {
        s.events.push_back(std::to_string(n) + "!" + std::string(reason) +
                           (closed ? "/closed" : "/open"));
      });
  return s;
}

// The callback's output is compared even where Members gives false: members read before the fault
// have already been handed over, as "a=1;" shows for the text with a second object after the
// first.
TEST(MembersTest, OneObjectAndNothingMoreWithEachValueAsWritten) {
  struct Case {
    std::string text;
    bool object;
    std::string members;  // key=raw value, in order
  };
  // The first text nests exactly three levels, object, object and array, and so passes the limit
  // of 3; the last has an object and three arrays, which makes four.
  const Case cases[] = {
      {R"({"a": {"b" : [1, 2]} ,"c":"x\"y", "t":"2024-05-06T07:08:09Z"})", true,
       R"(a={"b" : [1, 2]};c="x\"y";t=2024-05-06T07:08:09Z;)"},
      {"{}", true, ""},
      {R"({"a":1} )", true, "a=1;"},
      {R"({"a":1} {"b":2})", false, "a=1;"},
      {R"({"a":1)", false, "a=1;"},
      {"[1]", false, ""},
      {"null", false, ""},
      {"", false, ""},
      {R"({"a":[[[1]]]})", false, ""},  // deeper than the limit of 3
  };
  for (const Case& c : cases) {
    std::string seen;
    bool object = Members(
        c.text,
        [&](base::json::Reader& r, const std::string& k) {
          if (k == "t") {
            base::Time at;
            Stamp(r, at);
            seen += k + "=" + base::FormatRFC3339(at) + ";";
          } else {
            seen += k + "=" + std::string(Raw(r, c.text)) + ";";
          }
        },
        3);
    EXPECT_EQ(object, c.object) << c.text;
    EXPECT_EQ(seen, c.members) << c.text;
  }
}

TEST(MembersTest, StampLeavesTheTimeForAnotherKindOfValue) {
  base::Time at = Stamp("2024-05-06T07:08:09Z");
  // With a zero start value, "left as it was" and "set to none" would look the same below.
  ASSERT_NE(at, base::Time{});
  base::Time got = at;
  EXPECT_TRUE(Members(R"({"t":17,"u":"1999-12-31T23:59:59Z"})",
                      [&](base::json::Reader& r, const std::string& k) {
                        if (k == "t") {
                          Stamp(r, got);
                          EXPECT_EQ(got, at) << "a number leaves it";
                        } else {
                          Stamp(r, got);
                          EXPECT_EQ(got, base::Time{}) << "a year before 2000 reads as none";
                        }
                      }));
}

// Exactly the longest line allowed, without its line feed; one more byte before the feed makes it
// over-long.
const std::string kLong(kMaxLineBytes, 'x');

TEST(ScanTest, LinesGapsAndOffsets) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> events;
    int64_t off;
  };
  const Case cases[] = {
      {"empty", "", {}, 0},
      {"carriage returns are trimmed", "a\r\r\n", {"1:a"}, 4},
      {"blank lines take a number", "  \n\n\t\r\nb\n", {"4:b"}, 9},
      {"unfinished last line", "x\ny", {"1:x", "2!unfinished last line/open"}, 2},
      {"blank unfinished bytes are no gap", "x\n \r", {"1:x"}, 2},
      {"exactly 16 MiB", kLong + "\na\n", {"1:16777216 bytes", "2:a"}, kMaxLineBytes + 3},
      {"16 MiB and a CR is over-long",
       kLong + "\r\na\n",
       {"1!line over 16 MiB/closed", "2:a"},
       kMaxLineBytes + 4},
      {"16 MiB and a byte is over-long",
       kLong + "x\na\n",
       {"1!line over 16 MiB/closed", "2:a"},
       kMaxLineBytes + 4},
      {"unfinished 16 MiB", "a\n" + kLong, {"1:a", "2!unfinished last line/open"}, 2},
      {"unfinished over 16 MiB", "a\n" + kLong + "x", {"1:a", "2!line over 16 MiB/open"}, 2},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{3}}) {
      // In pieces of three bytes, the 16 MiB inputs would need more than five million reads.
      if (piece == 3 && c.bytes.size() > 1000) continue;
      SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
      Seen s = ScanAll(c.bytes, piece);
      EXPECT_EQ(s.events, c.events);
      EXPECT_EQ(s.res.off, c.off);
      EXPECT_FALSE(s.res.err);
    }
  }
}

TEST(ScanTest, StopAndFailureOffsets) {
  // Stopped on the third of four lines: the offset is that line's start, to see it again.
  Seen s = ScanAll("a\nb\nc\nd\n", 1 << 20, 3);
  EXPECT_EQ(s.events, (std::vector<std::string>{"1:a", "2:b"}));
  EXPECT_EQ(s.res.off, 4);

  // A read failure keeps the offset of the last closed line and reports the failure.
  s = ScanAll("a\nb\npart", 1 << 20, 0, true);
  // "part" gives no gap event, because a failed read returns before the check for unfinished
  // bytes.
  EXPECT_EQ(s.events, (std::vector<std::string>{"1:a", "2:b"}));
  EXPECT_EQ(s.res.off, 4);
  ASSERT_TRUE(s.res.err);
  EXPECT_EQ(base::TextOf(s.res.err), "disk on fire");
}

TEST(ScanTest, OffsetsOfEachLine) {
  BytesReader r("ab\n\nc\r\nlong", 2);
  std::vector<std::string> seen;
  ScanAt(
      r,
      [&](int64_t n, std::string_view b, int64_t start, int64_t end) {
        seen.push_back(fmt::format("{}:{}@{}-{}", n, b, start, end));
        return true;
      },
      [&](int64_t n, std::string_view reason, bool, int64_t start, int64_t end) {
        seen.push_back(fmt::format("{}!{}@{}-{}", n, reason, start, end));
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"1:ab@0-3", "3:c@4-7", "4!unfinished last line@7-11"}));
}

class FilesTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& bytes) {
    // Missing parents are made first, because ofstream does not create folders and would fail
    // without an exception.
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  void Sized(const std::string& name, int64_t size) {
    Write(name, "");
    ASSERT_EQ(::truncate((dir_ + "/" + name).c_str(), size), 0);
  }
  std::vector<std::string> ActivityLines(const std::string& name) {
    std::vector<std::string> out;
    Activity({}, dir_, name, [&](std::string_view b) {
      out.emplace_back(b);
      return true;
    });
    return out;
  }

  base::TempDir tmp_{"jsonl_test"};
  // Initialized from tmp_, so it has to stay declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(FilesTest, OpenSizeLimit) {
  // The limit is inclusive: 134217728 bytes open and 134217729 do not.
  Sized("at.jsonl", kMaxFileBytes);
  Sized("over.jsonl", kMaxFileBytes + 1);
  EXPECT_EQ(Open(dir_, "at.jsonl")->info().size, kMaxFileBytes);
  try {
    Open(dir_, "over.jsonl");
    ADD_FAILURE() << "opened";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "over.jsonl: adapter: the history file is over 128 MiB");
    EXPECT_TRUE(base::Is(e, ErrHistoryTooLarge));
  }
}

TEST_F(FilesTest, OpenRefusesWhatIsNotARegularFileOrOutside) {
  Write("real.jsonl", "{}\n");
  Write("../outside.jsonl", "{}\n");
  // The target is a regular file in the same folder, so the refusal can only be about the link
  // itself.
  fs::create_symlink("real.jsonl", dir_ + "/link.jsonl");
  fs::create_directories(dir_ + "/folder.jsonl");
  // A blocking open of a FIFO waits for a writer, so code that opened first and checked the kind
  // afterwards could hang here.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.jsonl").c_str(), 0600), 0);
  for (const char* name : {"link.jsonl", "folder.jsonl", "fifo.jsonl"}) {
    SCOPED_TRACE(name);
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) Open(dir_, name);
        if (op == 1) ActivityLines(name);
        if (op == 2) Edges({}, dir_, name, 100, [](std::string_view) { return true; });
        ADD_FAILURE() << "opened by " << op;
      } catch (const base::Error& e) {
        EXPECT_EQ(e.text(), std::string(name) + " is not a regular file");
      }
    }
  }
  // This file exists, so a lookup that left dir_ would find it; the error must also differ from
  // that of a missing file.
  EXPECT_TRUE(base::Throws([&] { Open(dir_, "../outside.jsonl"); }, platform::ErrEscapes));
  EXPECT_TRUE(base::Throws([&] { Open(dir_, "/etc/hostname"); }, platform::ErrEscapes));
  try {
    Open(dir_, "none.jsonl");
    ADD_FAILURE() << "opened";
  } catch (const base::Error& e) {
    EXPECT_TRUE(platform::IsNotFound(e)) << e.what();
  }
}

TEST_F(FilesTest, ActivityReadsTheWholeFile) {
  Write("t.jsonl", "{\"a\":1}\n\n{\"b\":2}\n{\"unfin");
  EXPECT_EQ(ActivityLines("t.jsonl"), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));

  // Lines after an over-long one are still handed over before the failure.
  Write("long.jsonl", "a\n" + kLong + "x\nb\n");
  std::vector<std::string> seen;
  try {
    Activity({}, dir_, "long.jsonl", [&](std::string_view b) {
      seen.emplace_back(b);
      return true;
    });
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrInvalid));
    EXPECT_EQ(e.text(), "invalid argument");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // An ended context: its error, and no more lines.
  std::stop_source stop;
  // Stopped before the call, so calls stays 0 only if the context is looked at before the first
  // line is handed over.
  stop.request_stop();
  int calls = 0;
  try {
    Activity(base::Context(stop.get_token()), dir_, "t.jsonl", [&](std::string_view) {
      ++calls;
      return true;
    });
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrCanceled));
  }
  EXPECT_EQ(calls, 0);
  base::Context past = base::Context().WithTimeout(base::Duration::zero());
  try {
    Activity(past, dir_, "t.jsonl", [&](std::string_view) { return true; });
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrDeadlineExceeded));
  }
}

// The first line comes back as the result, even with a budget of 0, while the callback receives
// lines from the end of the file backwards.
TEST_F(FilesTest, Edges) {
  struct Case {
    std::string bytes;
    int64_t budget;
    // None when the first line is over-long, but an empty string for an empty file.
    std::optional<std::string> first;
    std::vector<std::string> tail;
  };
  // A line reaches the callback if it starts within the last `budget` bytes. In the nine bytes of
  // "aa\nbb\ncc\n", bb starts at 3: a budget of 5 reaches back to 4 and leaves it out, one of 6
  // reaches back to 3 and lets it in. Unlike in a scan, an unfinished last line is handed over.
  const Case cases[] = {
      {"aa\nbb\ncc\n", 4, "aa", {"cc"}},
      {"aa\nbb\ncc\n", 5, "aa", {"cc"}},
      {"aa\nbb\ncc\n", 6, "aa", {"cc", "bb"}},
      {"aa\nbb\ncc\n", 8, "aa", {"cc", "bb"}},
      {"aa\nbb\ncc\n", 9, "aa", {"cc", "bb", "aa"}},
      {"aa\nbb\ncc\n", 100, "aa", {"cc", "bb", "aa"}},
      {"aa\nbb", 100, "aa", {"bb", "aa"}},
      {"aa\r\n\n  \nbb\r\n", 100, "aa", {"bb", "aa"}},
      {"", 100, "", {}},
      {"only", 0, "only", {}},
      {kLong + "x\nafter\n", 100, std::nullopt, {"after"}},
      {kLong + "\nafter\n", int64_t{1} << 30, kLong, {"after", "16777216 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size() > 100 ? "long" : c.bytes);
    SCOPED_TRACE(c.budget);
    Write("e.jsonl", c.bytes);
    std::vector<std::string> tail;
    std::optional<std::string> first =
        Edges({}, dir_, "e.jsonl", c.budget, [&](std::string_view b) {
          tail.push_back(b.size() > 100 ? std::to_string(b.size()) + " bytes" : std::string(b));
          return true;
        });
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(tail, c.tail);
  }
}

TEST_F(FilesTest, EdgesAcrossBlocks) {
  // Lines that cross the 64 KiB blocks of the walk are read again in one piece.
  std::string bytes;
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    // The varying padding puts the block borders at irregular places; about 180 KB in all spans
    // more than two blocks.
    lines.push_back(fmt::format("{{\"n\":{},\"pad\":\"{}\"}}", i, std::string(i * 7 % 900, 'p')));
    bytes += lines.back() + "\n";
  }
  Write("big.jsonl", bytes);
  std::vector<std::string> tail;
  std::optional<std::string> first =
      Edges({}, dir_, "big.jsonl", int64_t{1} << 30, [&](std::string_view b) {
        tail.emplace_back(b);
        return true;
      });
  EXPECT_EQ(first, lines.front());
  std::vector<std::string> want(lines.rbegin(), lines.rend());
  EXPECT_EQ(tail, want);

  // Stopped by the callback: no more lines.
  int n = 0;
  // True for the first two lines and false for the third, so a count of 3 means that no call
  // followed the refusal.
  Edges({}, dir_, "big.jsonl", int64_t{1} << 30, [&](std::string_view) { return ++n < 3; });
  EXPECT_EQ(n, 3);
}

TEST_F(FilesTest, FindFolderFile) {
  // b is made before a, so the expected answer follows the names and not the order of creation.
  Write("projects/b/conv.jsonl", "");
  Write("projects/a/conv.jsonl", "");
  fs::create_directories(dir_ + "/projects/0/conv.jsonl");  // a folder of that name is skipped
  EXPECT_EQ(FindFolderFile({}, dir_, "projects", "conv.jsonl"), "projects/a/conv.jsonl");
  for (const char* sub : {"projects", "missing"}) {
    try {
      FindFolderFile({}, dir_, sub, "other.jsonl");
      ADD_FAILURE() << "found";
    } catch (const base::Error& e) {
      EXPECT_TRUE(platform::IsNotFound(e)) << e.what();
    }
  }
}

TEST_F(FilesTest, FindActivityFile) {
  auto is_conv = [](std::string_view base) {
    return base.starts_with("rollout-") && base.ends_with("-c1.jsonl");
  };
  Write("archived_sessions/rollout-1-c1.jsonl", "");
  // Day 15 holds rollout-2 and day 14 rollout-3: going by folder gives day 14, while going by file
  // name would give day 15.
  Write("sessions/2026/12/15/rollout-2-c1.jsonl", "");
  Write("sessions/2026/12/14/rollout-3-c1.jsonl", "");
  EXPECT_EQ(FindActivityFile({}, dir_, {"missing", "sessions", "archived_sessions"}, is_conv),
            "sessions/2026/12/14/rollout-3-c1.jsonl");
  EXPECT_EQ(FindActivityFile({}, dir_, {"archived_sessions", "sessions"}, is_conv),
            "archived_sessions/rollout-1-c1.jsonl");
  // Links are not followed.
  fs::create_directory_symlink(dir_ + "/sessions", dir_ + "/linked");
  try {
    // The link leads to a folder that does hold matches, so "not found" shows that it was not
    // entered.
    FindActivityFile({}, dir_, {"linked", "missing"}, is_conv);
    ADD_FAILURE() << "found";
  } catch (const base::Error& e) {
    EXPECT_TRUE(platform::IsNotFound(e)) << e.what();
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(base::Throws(
      [&] { FindActivityFile(base::Context(stop.get_token()), dir_, {"sessions"}, is_conv); },
      base::ErrCanceled));
}

// Counting the lookups shows which answers came from the cache: a kept path is given back only
// while its file is still there.
TEST_F(FilesTest, PathsCacheAndForget) {
  Paths paths(2);
  int lookups = 0;
  std::string answer = "a.jsonl";
  auto lookup = [&] {
    ++lookups;
    if (answer.empty()) throw base::ErrnoError("find", ENOENT);
    return answer;
  };
  Write("a.jsonl", "");
  EXPECT_EQ(paths.Find(dir_, "claude:x", lookup), "a.jsonl");
  EXPECT_EQ(paths.Find(dir_, "claude:x", lookup), "a.jsonl");
  EXPECT_EQ(lookups, 1);

  // The cached file went: the lookup runs again and its answer is kept.
  fs::remove(dir_ + "/a.jsonl");
  Write("b.jsonl", "");
  answer = "b.jsonl";
  EXPECT_EQ(paths.Find(dir_, "claude:x", lookup), "b.jsonl");
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(paths.Find(dir_, "claude:x", lookup), "b.jsonl");
  EXPECT_EQ(lookups, 2);

  // A failed lookup forgets the key.
  fs::remove(dir_ + "/b.jsonl");
  answer = "";
  EXPECT_TRUE(base::ThrowsErrno([&] { paths.Find(dir_, "claude:x", lookup); }, ENOENT));
  Write("b.jsonl", "");
  answer = "b.jsonl";
  EXPECT_EQ(paths.Find(dir_, "claude:x", lookup), "b.jsonl");
  // The file is back under its old name, so a key kept through the failure would have been
  // answered from the cache and the count would have stayed at 3.
  EXPECT_EQ(lookups, 4);

  // Bounded: a third key drops one of the others.
  paths.Find(dir_, "y", lookup);
  paths.Find(dir_, "z", lookup);
  int before = lookups;
  paths.Find(dir_, "claude:x", lookup);
  paths.Find(dir_, "y", lookup);
  paths.Find(dir_, "z", lookup);
  // Three keys in a cache of two need at least one new lookup. Which key was dropped is left open,
  // so the count is not compared exactly.
  EXPECT_GT(lookups, before);
}

TEST_F(FilesTest, Unchanged) {
  Write("s.jsonl", "ab\n");
  std::optional<platform::FileInfo> a = Lstat(dir_, "s.jsonl");
  ASSERT_TRUE(a);
  // No file before and none now counts as unchanged; a file that appeared or went does not.
  EXPECT_TRUE(Unchanged(std::nullopt, std::nullopt));
  EXPECT_FALSE(Unchanged(a, std::nullopt));
  EXPECT_FALSE(Unchanged(std::nullopt, a));
  EXPECT_TRUE(Unchanged(a, Lstat(dir_, "s.jsonl")));
  EXPECT_FALSE(Lstat(dir_, "none.jsonl"));

  // Same size, new modification time.
  Write("s.jsonl", "cd\n");
  // The access time is left alone and the modification time is set to a fixed value, so the test
  // does not depend on the clock moving between two quick writes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/s.jsonl").c_str(), times, 0), 0);
  std::optional<platform::FileInfo> b = Lstat(dir_, "s.jsonl");
  EXPECT_EQ(b->size, a->size);
  EXPECT_FALSE(Unchanged(a, b));

  // A new file under the name, with everything else equal.
  Write("t.jsonl", "cd\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/t.jsonl").c_str(), times, 0), 0);
  // The rename keeps size and modification time, so what is left to tell the two apart is the file
  // itself.
  fs::rename(dir_ + "/t.jsonl", dir_ + "/s.jsonl");
  EXPECT_FALSE(Unchanged(b, Lstat(dir_, "s.jsonl")));
}

TEST_F(FilesTest, HistoryFrame) {
  Write("h/a.jsonl", "one\n\ntwo");
  Write("plain", "");
  std::vector<std::string> seen;
  ReadHistoryFile(
      "agent", dir_, "h/a.jsonl",
      [&](int64_t n, std::string_view b) {
        seen.push_back(std::to_string(n) + ":" + std::string(b));
        return true;
      },
      [&](int64_t n, std::string_view reason) {
        seen.push_back(std::to_string(n) + "!" + std::string(reason));
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"1:one", "3!unfinished last line"}));
  // A file that cannot be opened is named by the harness only.
  std::string text = base::FailureText([&] {
    ReadHistoryFile(
        "agent", dir_, "h/none.jsonl", [](int64_t, std::string_view) { return true; },
        [](int64_t, std::string_view) {});
  });
  EXPECT_TRUE(text.starts_with("agent: ")) << text;
  EXPECT_FALSE(text.starts_with("agent: h/none.jsonl: ")) << text;
  // A refusal while reading names the file too.
  text = base::FailureText([&] {
    ReadHistoryFile(
        "agent", dir_, "h/a.jsonl",
        [](int64_t, std::string_view) -> bool { throw base::Error("no"); },
        [](int64_t, std::string_view) {});
  });
  EXPECT_EQ(text, "agent: h/a.jsonl: no");
  auto none = [] { NoPersonConversation("agent", "h/a.jsonl"); };
  EXPECT_TRUE(base::Throws(none, ErrNoPersonConversation));
  EXPECT_EQ(base::FailureText(none),
            "agent: h/a.jsonl: adapter: the file holds no conversation of the person");

  EXPECT_TRUE(HistoryFolder("agent", dir_, "h"));
  EXPECT_FALSE(HistoryFolder("agent", dir_, "none"));
  EXPECT_FALSE(HistoryFolder("agent", dir_, "plain"));

  const base::Time t1(std::chrono::seconds(1));
  const base::Time t2(std::chrono::seconds(2));
  // Oldest first, then by path: c leads through its time though its name is last, while a and b
  // share a time and go by name.
  std::vector<HistoryFile> files = {{"b", 1, t2}, {"c", 1, t1}, {"a", 1, t2}};
  SortHistory(files);
  EXPECT_EQ(files, (std::vector<HistoryFile>{{"c", 1, t1}, {"a", 1, t2}, {"b", 1, t2}}));
  std::optional<platform::FileInfo> info = Lstat(dir_, "h/a.jsonl");
  ASSERT_TRUE(info);
  HistoryFile entry = HistoryEntry("h/a.jsonl", *info);
  EXPECT_EQ(entry.Path, "h/a.jsonl");
  EXPECT_EQ(entry.Size, 8);
  EXPECT_EQ(entry.Modified, base::Time(std::chrono::nanoseconds(info->mtime_ns)));
}

}  // namespace
}  // namespace quav::session::harness::jsonl
