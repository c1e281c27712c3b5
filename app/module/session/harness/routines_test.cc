#include "app/module/session/harness/routines.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "base/utf8.h"

namespace quav::session::harness {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(ToolInputTest, TrimmedAndCut) {
  std::string exact(4000, 'a');
  std::string over = exact + "b";
  std::string wide;
  for (int i = 0; i < 4001; ++i) wide += "\xC3\xA9";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ls -la \n", "ls -la"},
      {"", ""},
      {exact, exact},
      {"\n " + exact + " \t", exact},  // the count is of the trimmed text
      {over, std::string(3999, 'a') + kEllipsis},
      {wide, wide.substr(0, 2 * 3999) + kEllipsis},  // characters, not bytes
      {"\xFF" + exact, "\xEF\xBF\xBD" + std::string(3998, 'a') + kEllipsis},  // kept bad byte
      {"\xFF", "\xFF"},                                                       // not cut: unchanged
  };
  for (const auto& c : cases) {
    std::string got = ToolInput(c.in);
    EXPECT_EQ(got, c.want) << c.in.substr(0, 20);
    EXPECT_LE(base::RuneCount(got), 4000u);
  }
}

TEST(ToolOutputTailTest, ShortOutputs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"done\n\n", "done"},
      {"  lead kept \t\r\n", "  lead kept"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"", ""},
      {std::string(4000, 'x') + "\n", std::string(4000, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolOutputTail(c.in), c.want) << c.in;
}

TEST(ToolOutputTailTest, ManyLinesKeepWholeLines) {
  std::string out;
  for (int i = 0; i < 10000; ++i) out += fmt::format("line {}\n", i);
  std::string got = ToolOutputTail(out);
  ASSERT_TRUE(got.starts_with(kEllipsis + "\n"));
  std::string tail = got.substr(kEllipsis.size() + 1);
  EXPECT_TRUE(tail.starts_with("line ")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("line 9999"));
  EXPECT_LE(base::RuneCount(got), 4000u);
  // The tail is exactly the last lines of the output.
  EXPECT_NE(out.find("\n" + tail + "\n"), std::string::npos);
}

TEST(ToolOutputTailTest, OneLongLineKeepsItsLastCharacters) {
  std::string line;
  for (int i = 0; i < 5000; ++i) line += static_cast<char>('a' + i % 26);
  std::string got = ToolOutputTail(line);
  EXPECT_EQ(got, kEllipsis + "\n" + line.substr(5000 - 3998));
  // A newline just outside the kept characters does not move the start.
  std::string outside = "\n" + std::string(3998, 'z');
  outside = std::string(2000, 'y') + outside;
  EXPECT_EQ(ToolOutputTail(outside), kEllipsis + "\n" + std::string(3998, 'z'));
  std::string early = std::string(5000, 'z') + "\n" + "last";
  EXPECT_EQ(ToolOutputTail(early), kEllipsis + "\nlast");
}

TEST(ToolOutputFileTest, OnlyRegularFilesAreRead) {
  base::TempDir dir;
  std::string small = dir.path() + "/small.txt";
  base::WriteFileAtomic(small, "hello\n");
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);

  EXPECT_EQ(ToolOutputFile(""), "");
  EXPECT_EQ(ToolOutputFile(dir.path()), "");
  EXPECT_EQ(ToolOutputFile(dir.path() + "/missing"), "");
  EXPECT_EQ(ToolOutputFile(fifo), "");  // and it does not hang
  EXPECT_EQ(ToolOutputFile(small), "hello");
  EXPECT_EQ(ToolOutputFile(link), "hello");
}

TEST(ToolOutputFileTest, LargeFileGivesTheTailOfItsLast64KiB) {
  base::TempDir dir;
  std::string path = dir.path() + "/big.log";
  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += fmt::format("entry {:06}\n", i);
  base::WriteFileAtomic(path, data);
  std::string last64k = data.substr(data.size() - 65536);
  EXPECT_EQ(ToolOutputFile(path), ToolOutputTail(last64k));
  EXPECT_TRUE(ToolOutputFile(path).ends_with(data.substr(data.size() - 13, 12)));
}

bool KeptOnlyOld(const StringMap&, const std::string&, const std::string& id) {
  return id == "old";
}

TEST(StartSpecTest, AResumeOfWhatIsGoneStartsAfreshAndAForkOfItFails) {
  RunSpec in;
  in.Resume = "old";
  EXPECT_EQ(StartSpec(in, KeptOnlyOld).Resume, "old");
  in.Resume = "gone";
  EXPECT_EQ(StartSpec(in, KeptOnlyOld).Resume, "");
  in.Fork = harness::Fork{};
  in.Fork->Conversation = "old";
  RunSpec forked = StartSpec(in, KeptOnlyOld);
  EXPECT_EQ(forked.Resume, "");
  EXPECT_EQ(forked.Fork->Conversation, "old");
  in.Fork->Conversation = "gone";
  EXPECT_TRUE(base::Throws([&] { StartSpec(in, KeptOnlyOld); }, ErrNoForkRecord));
}

TEST(ValidPartTest, BytesThatAreNotUTF8AreLeftOut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"h\xc3\xa9llo \xe2\x82\xac", "h\xc3\xa9llo \xe2\x82\xac"},
      {"a\xff"
       "b\xc0\xaf"
       "c",
       "abc"},  // a stray byte, an overlong form
      {"cut at the end \xe2\x82", "cut at the end "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPart(c.in), c.want) << c.in;
}

TEST(SummaryLineTest, OneTrimmedLineOfAtMost200Characters) {
  std::string wide;  // 201 two-byte characters
  for (int i = 0; i < 201; ++i) wide += "\xC3\xA9";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  plain \t", "plain"},
      {"", ""},
      {"  make\n  test  \nmore", "make " + kEllipsis},
      {"\n  first  \r\nsecond", "first " + kEllipsis},
      {"first\rsecond", "first " + kEllipsis},  // a bare CR breaks the line too
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(199, 'a') + kEllipsis},
      {std::string(250, 'a'), std::string(199, 'a') + kEllipsis},
      {std::string(199, 'a') + "b\nc", std::string(199, 'a') + kEllipsis},
      // Characters, not bytes, are counted.
      {wide.substr(0, 2 * 200), wide.substr(0, 2 * 200)},
      {wide, wide.substr(0, 2 * 199) + kEllipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(SummaryLine(c.in), c.want) << c.in;
}

TEST(PathWithinTest, ResolvesLinksOfFolderAndDirectory) {
  base::TempDir tmp("quav-within");
  const std::string real = tmp.path() + "/real";
  const std::string link = tmp.path() + "/link";
  base::MakeDirs(real + "/sub");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string nul = real + std::string(1, '\0') + "/sub/a.txt";
  struct Case {
    std::string path, folder, want;
  } cases[] = {
      {real + "/sub/a.txt", real, "sub/a.txt"},
      {link + "/sub/a.txt", real, "sub/a.txt"},  // the file need not exist, its folder must
      {real + "/sub/a.txt", link, "sub/a.txt"},
      {link + "/a.txt", link + "/", "a.txt"},
      {link + "/gone/a.txt", real, link + "/gone/a.txt"},
      {tmp.path() + "/other.txt", real, tmp.path() + "/other.txt"},
      {real + "/../real2/x", real, real + "/../real2/x"},
      {real, real, real},  // the folder itself is not inside it
      {link, real, link},
      {"sub/a.txt", real, "sub/a.txt"},
      {real + "/a", "", real + "/a"},
      {nul, real, nul},  // never resolved: the system would read only up to the NUL
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithin(c.path, c.folder), c.want) << c.path;
}

TEST(PermissionFlagTest, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--model", "opus", "--verbose"}, ""},
      {{"--sandbox=workspace-write"}, "--sandbox=workspace-write"},
      {{"--model=x", "-a", "never"}, "-a"},
      {{"--config=sandbox_mode=read-only"}, "--config=sandbox_mode=read-only"},
      {{"-capproval_policy=never"}, "-capproval_policy=never"},
      {{"-c", "profiles.x.approval_policy=never"}, "profiles.x.approval_policy=never"},
      {{"-c", "permissions.default=ask"}, "permissions.default=ask"},
      {{"-c", " approvals_reviewer =x"}, " approvals_reviewer =x"},
      {{"-c", "model=o3"}, ""},
      {{"--config=model=o3"}, ""},
      {{"--model=approval_policy"}, ""},      // the key is model
      {{"-c", "a.approval_policy.b=x"}, ""},  // neither the first nor the last part
      {{"approval_policy"}, ""},              // no "="
      {{"--yolo", "--full-auto"}, "--yolo"},
      {{"--permission-mode", "plan"}, "--permission-mode"},
      {{"--dangerously-skip-permissions=true"}, "--dangerously-skip-permissions=true"},
      {{"-s", "x"}, "-s"},
      {{"--sandboxed"}, ""},
      {{"-cdefault_permissions=1"}, "-cdefault_permissions=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionFlag(c.args), c.want) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(MaskSecretTest, NeverShowsTheMiddle) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "(0 characters)"},
      {"abcdefghijk", "(11 characters)"},
      {"abcdefghijkl", "abc" + kEllipsis + "ijkl"},
      {"sk-ant-0123456789-secret-tail", "sk-" + kEllipsis + "tail"},
      // Characters, not bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "(6 characters)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.in), c.want) << c.in;
}

TEST(ProxyPlaceholderTest, LoopbackHostAndThePlaceholder) {
  const std::vector<std::string> with = {"other", "  XGQFV_EPLCOVZ \n"};
  struct Case {
    std::string url;
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {"http://localhost:8080/v1", with, true},
      {"http://LOCALHOST", with, true},
      {"https://127.0.0.1:443", with, true},
      {"http://[::1]:9000/", with, true},
      {"http://user:pw@localhost:1/", with, true},
      {"http://api.example.com", with, false},
      {"http://localhost.example.com", with, false},
      {"http://localhost:8080", {"xgqfv_eplcovz"}, false},
      {"http://localhost:8080", {"XGQFV_EPLCOVZ-1"}, false},
      {"http://localhost:8080", {}, false},
      {"", with, false},
      {"localhost:8080", with, false},         // no authority
      {"http://localhost:80a/", with, false},  // does not parse
      {"http://local\nhost/", with, false},    // does not parse
      {"//localhost:3000", with, true},
      {"HTTP://[::1]", with, true},
      {"http://localhost:/", with, true},
      {"http://a@b@localhost?x#y", with, true},
      {"http://localhost@api.example.com", with, false},
      {"http://[::1]x", with, false},
      {"http://[::1]:x", with, false},
      {"mailto:localhost", with, false},
      {"1http://localhost", with, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyPlaceholder(c.url, c.values), c.want) << c.url;
}

Question Q(std::string text, std::vector<std::string> labels, bool multi, bool other) {
  Question q;
  q.Question = std::move(text);
  for (auto& l : labels) q.Options.push_back({l, "", ""});
  q.MultiSelect = multi;
  q.AllowOther = other;
  return q;
}

QuestionAnswer A(std::vector<std::string> choices, std::optional<std::string> other = {}) {
  return {std::move(choices), std::move(other)};
}

TEST(ValidateAnswersTest, Cases) {
  const Question pick = Q("Pick one", {"a", "b"}, false, false);
  const Question many = Q("Pick \"many\"", {"x", "y", "z"}, true, true);
  struct Case {
    std::string name;
    std::vector<Question> qs;
    Answers answers;
    std::string error;  // empty: valid
  } cases[] = {
      {"one pick", {pick}, {{"Pick one", A({"b"})}}, ""},
      {"multi with other",
       {pick, many},
       {{"Pick one", A({"a"})}, {"Pick \"many\"", A({"x", "z"}, "mine")}},
       ""},
      {"other only", {many}, {{"Pick \"many\"", A({}, "mine")}}, ""},
      {"no questions", {}, {}, "answer every question exactly once"},
      {"five questions",
       {Q("1", {"a"}, 0, 0), Q("2", {"a"}, 0, 0), Q("3", {"a"}, 0, 0), Q("4", {"a"}, 0, 0),
        Q("5", {"a"}, 0, 0)},
       {{"1", A({"a"})}, {"2", A({"a"})}, {"3", A({"a"})}, {"4", A({"a"})}, {"5", A({"a"})}},
       "answer every question exactly once"},
      {"answers for one of two",
       {pick, many},
       {{"Pick one", A({"a"})}},
       "answer every question exactly once"},
      {"extra answer",
       {pick},
       {{"Pick one", A({"a"})}, {"Other", A({"a"})}},
       "answer every question exactly once"},
      {"wrong key", {pick}, {{"pick one", A({"a"})}}, "missing answer for \"Pick one\""},
      {"other not allowed",
       {pick},
       {{"Pick one", A({}, "mine")}},
       "invalid Other answer for \"Pick one\""},
      {"blank other",
       {many},
       {{"Pick \"many\"", A({"x"}, " \t")}},
       "invalid Other answer for \"Pick \\\"many\\\"\""},
      {"bad utf8 other",
       {many},
       {{"Pick \"many\"", A({}, "\xFF")}},
       "invalid Other answer for \"Pick \\\"many\\\"\""},
      {"nothing chosen",
       {pick},
       {{"Pick one", A({})}},
       "invalid number of selections for \"Pick one\""},
      {"two for single",
       {pick},
       {{"Pick one", A({"a", "b"})}},
       "invalid number of selections for \"Pick one\""},
      {"unknown label",
       {pick},
       {{"Pick one", A({"c"})}},
       "invalid selection \"c\" for \"Pick one\""},
      {"repeated label",
       {many},
       {{"Pick \"many\"", A({"x", "x"})}},
       "invalid selection \"x\" for \"Pick \\\"many\\\"\""},
      {"first fault in question order",
       {pick, many},
       {{"Pick one", A({"zz"})}, {"Pick \"many\"", A({})}},
       "invalid selection \"zz\" for \"Pick one\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(ValidateAnswers(c.qs, c.answers));
      continue;
    }
    try {
      ValidateAnswers(c.qs, c.answers);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quav::session::harness
