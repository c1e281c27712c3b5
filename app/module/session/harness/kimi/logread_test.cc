// Finding Kimi's log of a session, reading it as it grows, and its records.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/module/session/harness/kimi/wire.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The stream is closed on return, so the text has reached the file before the next Pass reads it.
// A missing file is created.
void Append(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// The session's log under a home: home/sessions/<folder>/<id>/agents/main/wire.jsonl.
std::string MakeLog(const std::string& home, const std::string& folder, const std::string& id,
                    std::string_view text = "") {
  std::string dir = home + "/sessions/" + folder + "/" + id + "/agents/main";
  base::MakeDirs(dir);
  std::string path = dir + "/wire.jsonl";
  // Appending even an empty text creates the file, so a test can open the log before anything is
  // written to it.
  Append(path, text);
  return path;
}

// Each line is copied, since the view given to the callback is good only while it runs. The
// callback holds this object's address, so the object must outlive it.
struct Lines {
  std::vector<std::string> got;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) { got.emplace_back(l); };
  }
};

TEST(LogPattern, RefusesIdsThatAreNoPlainFolderName) {
  const struct {
    std::string id;
    bool plain;
  } cases[] = {
      {"0b7c1f2e-9a1d-4c55-8d3e-2f6a1b9c0d4e", true},
      {"session_1.v2", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"../other", false},
      {"a/b", false},
      {"a\\b", false},
      {"*", false},
      {"a?", false},
      {"[ab]", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainSessionID(c.id), c.plain) << c.id;
    // The pattern is empty exactly when the id is refused, so a bad id never reaches glob.
    EXPECT_EQ(logPattern("/home/k/.kimi-code", c.id).empty(), !c.plain) << c.id;
  }
  EXPECT_EQ(logPattern("/h", "abc"), "/h/sessions/*/abc/agents/main/wire.jsonl");
  EXPECT_EQ(logPattern("", "abc"), "");
}

TEST(LogPattern, MatchesTheHomeLiterallyAndExactlyOneLog) {
  base::TempDir tmp("kimilog");
  // A home whose name holds glob characters: a sibling that the unescaped pattern would match
  // is not found.
  const std::string home = tmp.path() + "/ho*me[1]?";
  // Unescaped, ho*me[1]? would match home1x: the * takes nothing, [1] takes the 1 and ? takes the
  // x.
  const std::string decoy = tmp.path() + "/home1x";
  std::string log = MakeLog(home, "w1", "s1");
  MakeLog(decoy, "w1", "s2");
  EXPECT_EQ(findLog(logPattern(home, "s1")), log);
  // s2 exists only under the decoy, so finding it would mean that the home was read as a pattern.
  EXPECT_EQ(findLog(logPattern(home, "s2")), "");

  // The same id under two folders of Kimi's: neither is followed.
  MakeLog(home, "w2", "s1");
  EXPECT_EQ(findLog(logPattern(home, "s1")), "");
  EXPECT_EQ(findLog(""), "");
}

TEST(TaskOutputFile, OnlyForAPlainTaskIdUnderAKnownFolder) {
  EXPECT_EQ(taskOutputFile("/l/main", "b1x9"), "/l/main/tasks/b1x9/output.log");
  EXPECT_EQ(taskOutputFile("", "b1x9"), "");
  // The same rule as for session ids: the id becomes one folder name under tasks/ and must not
  // lead out of it.
  for (const char* id : {"", "..", "../../etc", "a/b", "*"}) {
    EXPECT_EQ(taskOutputFile("/l/main", id), "") << id;
  }
}

TEST(LogTail, ReadsAppendedLinesWholeAndNotWhatCameBefore) {
  base::TempDir tmp("kimilog");
  // The text ends without a newline, so opening at the end finds the last byte inside a line and
  // makes the tail skip to the next newline.
  std::string path = MakeLog(tmp.path(), "w", "s", "old 1\nold 2\nhalf of o");
  LogTail tail;
  ASSERT_TRUE(tail.Open(path, /*atEnd=*/true));
  Lines l;
  tail.Pass({}, l.fn());
  EXPECT_THAT(l.got, IsEmpty());

  // The rest of the line that was being written when the log was opened is no line.
  Append(path, "ld 3\nnew 1\nnew 2 is spl");
  // "ld 3" ends the skipped line, "new 1" is whole, and "new 2 is spl" is held until its newline
  // comes.
  tail.Pass({}, l.fn());
  EXPECT_THAT(l.got, ElementsAre("new 1"));
  Append(path, "it in two\n");
  tail.Pass({}, l.fn());
  EXPECT_THAT(l.got, ElementsAre("new 1", "new 2 is split in two"));
  tail.Pass({}, l.fn());
  // The offset stands at the end of the file, so a pass with nothing appended delivers no line
  // twice.
  EXPECT_EQ(l.got.size(), 2u);
}

TEST(LogTail, ReadsAFileCutShortAndAReplacedFileFromTheStart) {
  base::TempDir tmp("kimilog");
  std::string path = MakeLog(tmp.path(), "w", "s");
  LogTail tail;
  ASSERT_TRUE(tail.Open(path, /*atEnd=*/false));
  Lines l;
  Append(path, "a 1\na 2\n");
  tail.Pass({}, l.fn());
  EXPECT_THAT(l.got, ElementsAre("a 1", "a 2"));

  // Truncated and written anew, shorter than what was read.
  ::truncate(path.c_str(), 0);
  // Eight bytes were read before and the file now holds four; the smaller size is what makes Pass
  // start again from 0.
  Append(path, "b 1\n");
  tail.Pass({}, l.fn());
  EXPECT_THAT(l.got, ElementsAre("a 1", "a 2", "b 1"));

  // Replaced: the old file's last line is read, then the new file whole.
  Append(path, "b 2\n");
  std::string next = path + ".new";
  Append(next, "c 1\nc 2\n");
  // The rename puts another inode at the path while the tail's descriptor still holds the old
  // file, which is how "b 2" can be read before "c 1".
  ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
  tail.Pass({}, l.fn());
  EXPECT_THAT(l.got, ElementsAre("a 1", "a 2", "b 1", "b 2", "c 1", "c 2"));
  Append(path, "c 3\n");
  tail.Pass({}, l.fn());
  EXPECT_EQ(l.got.back(), "c 3");

  // A FIFO put in its place is not opened, and the file held is read on.
  std::string keep = path + ".keep";
  ASSERT_EQ(::rename(path.c_str(), keep.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // This goes to the file the tail has open under its new name. The path leads to the FIFO, which
  // is refused, so the descriptor is kept.
  Append(keep, "c 4\n");
  tail.Pass({}, l.fn());
  EXPECT_EQ(l.got.back(), "c 4");
  LogTail fifo;
  // A FIFO without a writer would hold up a blocking open; here Open comes back at once and
  // refuses it.
  EXPECT_FALSE(fifo.Open(path, /*atEnd=*/false));
}

TEST(LogTail, PassesOverALineLongerThanTheBound) {
  base::TempDir tmp("kimilog");
  std::string path = MakeLog(tmp.path(), "w", "s");
  LogTail tail;
  ASSERT_TRUE(tail.Open(path, /*atEnd=*/false));
  Lines l;
  Append(path, "before\n");
  // More than kMaxPending bytes with no newline, so the held part is sure to pass the bound and be
  // thrown away while the line is still growing.
  Append(path, std::string(kMaxPending + kReadChunk, 'x'));
  tail.Pass({}, l.fn());
  // The newline after "xxx" ends the skipped line, so neither its start nor its rest is delivered
  // and "after" is read as usual.
  Append(path, "xxx\nafter\n");
  tail.Pass({}, l.fn());
  EXPECT_THAT(l.got, ElementsAre("before", "after"));
}

TEST(DecodeWire, ReadsTheMembersTolerantly) {
  std::optional<WireEvent> e = decodeWire(
      R"({"type":"turn.prompt","TurnId":4,"origin":{"kind":"system_trigger","name":"goal_continuation"},)"
      R"("input":[{"text":"a"},{"text":"b"}],"error":{"code":"rate_limit","message":"slow",)"
      R"("details":{"statusCode":429}},"message":{"message":{"role":"assistant","content":[)"
      R"({"type":"text","text":"hi"},{"type":"text","text":"  "},{"type":"image","text":"x"}]}},)"
      R"("event":{"type":"tool.call","turnId":"4","toolCallId":"c1","name":"Bash","args":{"command":"ls"},)"
      R"("result":{"output":{"a":1},"isError":true}},"info":{"taskId":"t1","detached":true,)"
      R"("exitCode":null,"status":"completed"},"budgetLimits":{"tokenBudget":9},"wallClockMs":1500,)"
      R"("unknown":[1,2]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "turn.prompt");
  // Written "TurnId" in the record: member names match whatever their case.
  EXPECT_EQ(e->turnID, 4);
  EXPECT_EQ(e->originName, "goal_continuation");
  EXPECT_THAT(e->input, ElementsAre("a", "b"));
  ASSERT_TRUE(e->error);
  EXPECT_EQ(e->error->statusCode, 429);
  EXPECT_EQ(e->role, "assistant");
  // The blank text and the image part are left out.
  EXPECT_THAT(e->texts, ElementsAre("hi"));
  ASSERT_TRUE(e->event);
  // The event's turn id is kept as text, while the record's own is a number.
  EXPECT_EQ(e->event->turnID, "4");
  EXPECT_EQ(e->event->args["command"], "ls");
  EXPECT_EQ(e->event->output, (Json{{"a", 1}}));
  EXPECT_TRUE(e->event->isError);
  ASSERT_TRUE(e->info);
  EXPECT_TRUE(e->info->detached);
  EXPECT_FALSE(e->info->exitCode);
  EXPECT_EQ(e->tokenBudget, 9);
  EXPECT_EQ(e->wallClockMs, 1500);

  EXPECT_FALSE(decodeWire("not json"));
  EXPECT_FALSE(decodeWire("[1]"));
  // A member of the wrong kind costs only itself: the record is still returned, with an empty type
  // and no turn id.
  std::optional<WireEvent> bare = decodeWire(R"({"type":7,"turnId":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->type, "");
  EXPECT_FALSE(bare->turnID);
}

TEST(DecodeWire, NamesAndKindsOfNestedMembers) {
  // Inputs of another kind read as empty texts; contents of another kind are passed over.
  std::optional<WireEvent> e = decodeWire(
      R"({"input":[{"TEXT":"a"},5,null,{"text":["b"]},{"Text":"c","text":"d"}],)"
      R"("MESSAGE":{"Message":{"ROLE":"user","content":[3,{"TYPE":"text","Text":"x"},null]}},)"
      R"("message":{"message":{"role":"assistant","Content":[{"type":"text","text":"y"}]}},)"
      R"("Event":{"result":{"output":null,"IsError":1,"isERROR":true},"Args":[1],"ARGS":"z"},)"
      R"("error":{"details":{"statusCode":"429"},"Details":{"statusCode":500}},)"
      R"("Info":{"exitCode":3.9,"DETACHED":"yes","detached":true},"turnId":1e999,)"
      R"("budgetLimits":{"TokenBudget":18446744073709551615},"tokensUsed":-2.5})");
  ASSERT_TRUE(e);
  // Five inputs give five texts, so positions are kept. In the last one both "Text" and "text"
  // stand, and the exact spelling wins.
  EXPECT_THAT(e->input, ElementsAre("a", "", "", "", "d"));
  EXPECT_EQ(e->role, "assistant");
  EXPECT_THAT(e->texts, ElementsAre("y"));
  ASSERT_TRUE(e->event);
  EXPECT_TRUE(e->event->output.is_null());
  EXPECT_FALSE(e->event->isError);  // "IsError" comes first in byte order
  // Neither spelling is exact, so the first in byte order is taken: "ARGS" comes before "Args"
  // because R sorts before r.
  EXPECT_EQ(e->event->args, "z");
  ASSERT_TRUE(e->error);
  // The exact "details" is chosen and its status is text, which reads as 0; the 500 under
  // "Details" is not fallen back on.
  EXPECT_EQ(e->error->statusCode, 0);
  ASSERT_TRUE(e->info);
  // Fractions are cut toward zero: 3.9 gives 3 here, and -2.5 gives -2 for tokensUsed below.
  EXPECT_EQ(e->info->exitCode, 3);
  EXPECT_TRUE(e->info->detached);
  EXPECT_FALSE(e->turnID);
  // 18446744073709551615 is beyond int64_t and is held at its maximum, whereas 1e999, which is
  // beyond a double too, reads as absent.
  EXPECT_EQ(e->tokenBudget, INT64_MAX);
  EXPECT_EQ(e->tokensUsed, -2);
  // Members of another kind where a record stands read as absent.
  e = decodeWire(R"({"origin":"o","error":[],"event":1,"info":null,"input":{"text":"a"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->originKind, "");
  EXPECT_FALSE(e->error);
  EXPECT_FALSE(e->event);
  EXPECT_FALSE(e->info);
  EXPECT_TRUE(e->input.empty());
}

TEST(BackgroundTask, TheTaskIdOfAShellCommandSentToTheBackground) {
  EXPECT_EQ(backgroundTask("task_id: b7k2  \nstatus: running\n"), "b7k2");
  // The two lines may come in either order and other text may stand before them, but an id counts
  // only beside the status running.
  EXPECT_EQ(backgroundTask("started\nstatus: running\ntask_id: q1"), "q1");
  EXPECT_EQ(backgroundTask("task_id: q1\nstatus: completed\n"), "");
  EXPECT_EQ(backgroundTask("status: running"), "");
  EXPECT_EQ(backgroundTask("x\nstatus: running"), "");
}

TEST(ClassifyLogged, TheCodeAndStatusFirstThenTheMessage) {
  const struct {
    std::optional<WireError> error;
    EndReason end;
  } cases[] = {
      {std::nullopt, EndOther},
      {WireError{"auth_expired", "x", 0}, EndCredentials},
      {WireError{"", "x", 403}, EndCredentials},
      {WireError{"quota_exceeded", "x", 500}, EndLimited},
      {WireError{"", "x", 429}, EndLimited},
      {WireError{"", "model k9 not found", 404}, EndModel},
      {WireError{"", "page not found", 404}, EndOther},
      {WireError{"", "fetch failed", 0}, EndUnreachable},
  };
  // A code outweighs the status: quota_exceeded with 500 is a limit. A 404 alone decides nothing:
  // the message must speak of a model to give EndModel, so "page not found" stays EndOther.
  for (const auto& c : cases) {
    WireEvent e;
    e.error = c.error;
    EXPECT_EQ(classifyLogged(e), c.end) << (c.error ? c.error->code + c.error->message : "none");
  }
}

TEST(SameTexts, WhiteSpaceIsNormalised) {
  // The pieces are compared as one text joined by white space, so where one ends and the next
  // begins does not matter.
  EXPECT_TRUE(sameTexts({"fix  the\nbug", "now"}, {"fix the bug now"}));
  EXPECT_TRUE(sameTexts({" a\t\r\n b "}, {"a b"}));
  // Runs of white space shrink to one space but are not removed, so words do not run together.
  EXPECT_FALSE(sameTexts({"ab"}, {"a b"}));
}

}  // namespace
}  // namespace quav::session::harness::kimi
