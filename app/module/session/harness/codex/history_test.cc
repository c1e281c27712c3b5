// Rollouts read back: the listing of rollout files, one rollout as the person's turns with the
// lines it could not use as gaps, titles from the session index, and the skills of the home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/run.h"
#include "base/build_tree_testing.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::session::harness::codex {
namespace {

namespace fs = std::filesystem;

constexpr char kConv[] = "0199a000-1111-4222-8333-444455556666";

// The payload is pasted in as raw JSON, so a caller can pass something that is not an object. The
// record's own time, 10:00:00, differs from the 09:59:59.5 that the default meta carries in its
// payload, which lets a test tell which of the two was used.
std::string Meta(const std::string& payload) {
  return R"({"timestamp":"2026-01-02T10:00:00Z","type":"session_meta","payload":)" + payload + "}";
}
// The meta of the person's own thread.
std::string Meta() {
  return Meta(
      std::string(R"({"id":")") + kConv +
      R"(","timestamp":"2026-01-02T09:59:59.5Z","cwd":"/work/app","cli_version":"0.169.0","source":"cli","thread_source":"user"})");
}
// The payload must already be JSON. The helpers built on this one paste their text in unescaped
// too, so quotes and line breaks in a test's text have to arrive as JSON escapes.
std::string Event(const std::string& payload, const std::string& at = "2026-01-02T10:00:05Z") {
  return R"({"timestamp":")" + at + R"(","type":"event_msg","payload":)" + payload + "}";
}
std::string Item(const std::string& payload) {
  return R"({"timestamp":"2026-01-02T10:00:03Z","type":"response_item","payload":)" + payload + "}";
}
// An empty id still gives a well-formed record, which is how a turn without an id is made. The
// time is pasted in unchecked, so a test can also pass one that does not parse.
std::string Started(const std::string& id, const std::string& at = "2026-01-02T10:00:01Z") {
  return Event(R"({"type":"task_started","turn_id":")" + id + R"("})", at);
}
// With no argument the record carries an empty last message, so a turn's reply has to come from
// its other records.
std::string Complete(const std::string& last = "", const std::string& at = "2026-01-02T10:00:09Z") {
  return Event(R"({"type":"task_complete","last_agent_message":")" + last + R"("})", at);
}
// The person's text three ways: the finished item, the model's input and the event.
std::string Typed(const std::string& text) {
  return Event(
      R"({"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"text","text":")" +
      text + R"("}]}})");
}
// This is the model's input, which also carries context such as environment blocks, so its text is
// not always something the person wrote.
std::string Input(const std::string& text) {
  return Item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" + text +
              R"("}]})");
}
std::string Said(const std::string& text) {
  return Event(R"({"type":"user_message","message":")" + text + R"("})");
}
// The phase is written even when empty; "final_answer" is the value that makes a reply win over
// later ones.
std::string Reply(const std::string& text, const std::string& phase = "") {
  return Item(R"({"type":"message","role":"assistant","phase":")" + phase +
              R"(","content":[{"type":"output_text","text":")" + text + R"("}]})");
}

class HistoryTest : public ::testing::Test {
 protected:
  // Writes a rollout below sessions/ and gives its path relative to the home.
  std::string Write(const std::vector<std::string>& lines,
                    const std::string& rel = "sessions/2026/01/02/rollout-2026-01-02T10-00-00-" +
                                             std::string(kConv) + ".jsonl") {
    // The stream does not create folders, so the parent must exist before it is opened.
    fs::create_directories(fs::path(home() + "/" + rel).parent_path());
    // Truncating lets a loop of cases reuse the default path without lines of the previous case
    // staying behind.
    std::ofstream out(home() + "/" + rel, std::ios::binary | std::ios::trunc);
    // Each line gets its line end, the last included. A test that needs an unfinished line has to
    // write or append it itself.
    for (const std::string& l : lines) out << l << "\n";
    return rel;
  }
  History Read(std::vector<std::string> lines) {
    lines.insert(lines.begin(), Meta());
    return adapter.ReadHistory(home(), Write(lines));
  }
  const std::string& home() const { return dir.path(); }

  // GoogleTest builds a new fixture object for each test, so every test gets its own folder object
  // and adapter.
  base::TempDir dir{"codex_history"};
  Adapter adapter;
};

// The parsed result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
base::Time At(const char* text) { return *base::ParseRFC3339(text); }

TEST_F(HistoryTest, ReadsTheProgramsOwnRollout) {
  // The file name holds no conversation id, so the id expected below has to come from the meta
  // inside the file.
  const std::string rel = "sessions/2026/12/16/rollout-real.jsonl";
  fs::create_directories(home() + "/sessions/2026/12/16");
  fs::copy_file(
      base::testing::SourceDir() + "/app/module/session/harness/codex/testdata/rollout-real.jsonl",
      home() + "/" + rel);
  const History h = adapter.ReadHistory(home(), rel);
  EXPECT_EQ(h.Harness, "codex");
  EXPECT_EQ(h.Conversation, "01a280f2-b81c-7900-9946-ba3f0224859c");
  EXPECT_EQ(h.Cwd, "/tmp");
  EXPECT_EQ(h.Version, "0.169.0");
  EXPECT_EQ(h.Model, "gpt-6.1-sol");
  EXPECT_EQ(h.Started, At("2026-12-16T22:22:00.347Z"));
  // The program was stopped while its turn ran.
  EXPECT_TRUE(h.Turns.empty());
  // The gap names the line where the turn started, not the place where the file ends. An open turn
  // does not cost the reader the facts about the thread checked above.
  EXPECT_EQ(h.Gaps, (std::vector<HistoryGap>{{2, "turn with no end"}}));
}

TEST_F(HistoryTest, RefusesFilesThatAreNotThePersonsThread) {
  // A fragment without braces, so that each case can wrap it and add the field under test. With
  // the id present, a refusal comes from that added field and not from a missing id.
  const std::string id = std::string(R"("id":")") + kConv + R"(")";
  // The first line alone decides. In the blank-line case a good meta and a whole turn follow, and
  // the file is still refused; the same holds when the meta comes second, after another record or
  // after broken JSON.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"blank first line", {"", Meta(), Started("u1"), Typed("hi"), Complete("yes")}},
      {"guardian thread", {Meta("{" + id + R"(,"thread_source":"guardian_review"})")}},
      {"guardian, any way", {Meta("{" + id + R"(,"thread_source":"guardian"})")}},
      {"sub-agent thread", {Meta("{" + id + R"(,"thread_source":"subagent"})")}},
      {"started by another agent",
       {Meta("{" + id + R"(,"source": {"subagent":{"thread_spawn":{}}}})")}},
      {"no id", {Meta(R"({"cwd":"/w"})")}},
      {"first line another record", {Started("u1"), Meta()}},
      {"first line not JSON", {"{not json", Meta()}},
      {"meta payload not an object", {Meta(R"("text")")}},
  };
  for (const auto& [name, lines] : cases) {
    SCOPED_TRACE(name);
    const std::string rel = Write(lines);
    EXPECT_TRUE(base::Throws([&] { adapter.ReadHistory(home(), rel); }, ErrNoPersonConversation));
    // The message carries the path relative to the home, as the caller gave it, so the temporary
    // folder does not show up in it.
    EXPECT_EQ(base::FailureText([&] { adapter.ReadHistory(home(), rel); }),
              "codex: " + rel + ": " + ErrNoPersonConversation.text);
  }
  // A first line without its line end is not read at all.
  const std::string rel = "sessions/unfinished/rollout-x.jsonl";
  fs::create_directories(home() + "/sessions/unfinished");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the read below. The content is a valid meta, so the missing line end is the sole
  // reason for the refusal.
  std::ofstream(home() + "/" + rel, std::ios::binary) << Meta();
  EXPECT_TRUE(base::Throws([&] { adapter.ReadHistory(home(), rel); }, ErrNoPersonConversation));
  // Any other source is the person's.
  EXPECT_EQ(
      adapter.ReadHistory(home(), Write({Meta("{" + id + R"(,"source":"exec"})")})).Conversation,
      kConv);
}

// Each case is a whole rollout after the meta, and must give exactly the listed turns and no gaps.
TEST_F(HistoryTest, TurnsFromTheirRecords) {
  // State and text are separate: a turn may hold agent text and still count as having no reply, as
  // when an error came after "partial".
  struct Want {
    std::string person;
    std::string agent;
    HistoryState state;
    std::string error;
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<Want> turns;
  };
  // The person's text is taken from the best source present: finished items, then model input,
  // then the event. With Input, Said, Typed(" typed ") and Typed("more") in one turn, the result
  // is "typed", a blank line and "more": pieces are trimmed and joined, and the other two sources
  // are ignored. The agent's text follows a similar order: a final answer, else the latest message
  // ("second" over "first"), else the last message named by the turn's end. An error or an abort
  // sets the state to no reply but keeps text already said.
  const std::vector<Case> cases = {
      {"replied",
       {Started("u1"), Typed("fix it"), Reply("done"), Complete()},
       {{"fix it", "done", HistoryReplied, ""}}},
      {"the finished item is the person's text",
       {Started("u1"), Input("from input"), Said("from event"), Typed(" typed "), Typed("more"),
        Complete("ok")},
       {{"typed\n\nmore", "ok", HistoryReplied, ""}}},
      {"the model's input before the event, context left out",
       {Started("u1"), Input("<environment_context>\\n<cwd>/w</cwd>"), Input("# AGENTS.md rules"),
        Input("asked"), Said("said"), Complete("ok")},
       {{"asked", "ok", HistoryReplied, ""}}},
      {"the event alone",
       {Started("u1"), Said("  only said "), Complete("ok")},
       {{"only said", "ok", HistoryReplied, ""}}},
      {"input blocks are not the person's text",
       {Started("u1"), Typed(R"(<quav kind=\"memory\">\nm\n</quav>)"), Typed("real"),
        Complete("ok")},
       {{"real", "ok", HistoryReplied, ""}}},
      {"the final answer over later messages",
       {Started("u1"), Typed("q"), Reply("the answer", "final_answer"), Reply("a footnote"),
        Complete("last message")},
       {{"q", "the answer", HistoryReplied, ""}}},
      {"the latest message without a final answer",
       {Started("u1"), Typed("q"), Reply("first"), Reply("second"), Complete("last message")},
       {{"q", "second", HistoryReplied, ""}}},
      {"the last agent message only when nothing was said",
       {Started("u1"), Typed("q"), Complete("  from the end  ")},
       {{"q", "from the end", HistoryReplied, ""}}},
      {"several output parts joined",
       {Started("u1"), Typed("q"),
        Item(
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":" a "},{"type":"output_text","text":" "},{"type":"input_text","text":"x"},{"type":"output_text","text":"b"}]})"),
        Complete()},
       {{"q", "a\n\nb", HistoryReplied, ""}}},
      {"no reply",
       {Started("u1"), Typed("q"), Complete()},
       {{"q", "", HistoryNoReply, "no reply"}}},
      {"an error, then the end with a reply",
       {Started("u1"), Typed("q"), Reply("partial"),
        Event(R"({"type":"error","message":"stream disconnected"})"), Complete("partial")},
       {{"q", "partial", HistoryNoReply, "stream disconnected"}}},
      {"an error without text",
       {Started("u1"), Typed("q"), Event(R"({"type":"error"})"), Complete()},
       {{"q", "", HistoryNoReply, "error"}}},
      {"the end's own error",
       {Started("u1"), Typed("q"), Reply("r"),
        Event(R"({"type":"task_complete","error":{"message":" quota exceeded "}})")},
       {{"q", "r", HistoryNoReply, "quota exceeded"}}},
      {"aborted without a reason",
       {Started("u1"), Typed("q"), Event(R"({"type":"turn_aborted","reason":""})")},
       {{"q", "", HistoryNoReply, "aborted"}}},
      {"aborted for a reason",
       {Started("u1"), Typed("q"), Event(R"({"type":"turn_aborted","reason":"interrupted"})"),
        Started("u2"), Typed("r"),
        Event(R"({"type":"turn_aborted","reason":{"message":"stopped by the person"}})"),
        Started("u3"), Typed("s"), Event(R"({"type":"turn_aborted","reason":{"code":7}})")},
       {{"q", "", HistoryNoReply, "interrupted"},
        {"r", "", HistoryNoReply, "stopped by the person"},
        {"s", "", HistoryNoReply, R"({"code":7})"}}},
      {"records outside a turn change nothing",
       {Typed("early"), Reply("early"), Complete("early"), Started("u1"), Typed("q"), Complete("a"),
        Reply("late"), Event(R"({"type":"error","message":"late"})"), Complete("late")},
       {{"q", "a", HistoryReplied, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const History h = Read(c.lines);
    // The streamed part runs only when the check fails, so the first gap is not touched while the
    // list is empty.
    EXPECT_TRUE(h.Gaps.empty()) << h.Gaps.size() << " gaps, first at " << h.Gaps[0].Line;
    // The loop below indexes both lists, so a wrong count has to stop here. ASSERT returns from
    // the whole test, so later cases do not run after such a failure.
    ASSERT_EQ(h.Turns.size(), c.turns.size());
    for (size_t i = 0; i < c.turns.size(); ++i) {
      EXPECT_EQ(h.Turns[i].Person, c.turns[i].person);
      EXPECT_EQ(h.Turns[i].Agent, c.turns[i].agent);
      EXPECT_EQ(h.Turns[i].State, c.turns[i].state);
      EXPECT_EQ(h.Turns[i].Error, c.turns[i].error);
    }
  }
}

TEST_F(HistoryTest, TheTurnsRecordAndTheThreadsMeta) {
  // The model is the last one that is not blank: " model-a " is replaced by "model-b", and the
  // record holding two spaces changes nothing. Turn times come from the records that start and end
  // the turn, not from the lines between them.
  const History h = Read({
      R"({"timestamp":"2026-01-02T10:00:00Z","type":"turn_context","payload":{"model":" model-a "}})",
      Started("turn-1", "2026-01-02T10:00:01.250Z"),
      Typed("q"),
      Complete("a", "2026-01-02T10:00:09Z"),
      R"({"timestamp":"2026-01-02T10:01:00Z","type":"turn_context","payload":{"model":"model-b"}})",
      R"({"timestamp":"2026-01-02T10:01:00Z","type":"turn_context","payload":{"model":"  "}})",
      Started("turn-2", "not a time"),
      Typed("r"),
      Complete("b", "2026-01-02T10:02:00Z"),
  });
  EXPECT_EQ(h.Conversation, kConv);
  EXPECT_EQ(h.Cwd, "/work/app");
  EXPECT_EQ(h.Version, "0.169.0");
  EXPECT_EQ(h.Started, At("2026-01-02T09:59:59.5Z"));
  EXPECT_EQ(h.Model, "model-b");
  ASSERT_EQ(h.Turns.size(), 2u);
  EXPECT_EQ(h.Turns[0].NativeID, "turn-1");
  EXPECT_EQ(h.Turns[0].Started, At("2026-01-02T10:00:01.250Z"));
  EXPECT_EQ(h.Turns[0].Ended, At("2026-01-02T10:00:09Z"));
  // A start time that does not parse leaves the zero time, and the turn itself is kept, with its
  // end time intact.
  EXPECT_EQ(h.Turns[1].Started, base::Time{});
  EXPECT_EQ(h.Turns[1].Ended, At("2026-01-02T10:02:00Z"));

  // Without a time of its own, the meta's record dates the thread.
  const std::string rel =
      Write({Meta(std::string(R"({"id":")") + kConv + R"(","timestamp":"yesterday"})")});
  // "yesterday" does not parse and so counts as no time at all; the 10:00:00 comes from the record
  // around the payload.
  EXPECT_EQ(adapter.ReadHistory(home(), rel).Started, At("2026-01-02T10:00:00Z"));
}

TEST_F(HistoryTest, GapsForWhatCannotBeUsed) {
  const History h = Read({
      Started("u1"),  // 2: followed by another start
      Started("u2"),
      Typed("kept"),
      Complete("yes"),                         // 3-5
      "not json at all",                       // 6
      Event(R"("a text")"),                    // 7: event not an object
      Item(R"(["not","an","object"])"),        // 8: passed over, no gap
      R"({"type":"compacted","payload":{}})",  // 9: another kind
      Meta(),                                  // 10: a later meta
      Started("u3"),
      Said(R"(<quav kind=\"memory\">\nm\n</quav>)"),
      Complete("x"),  // 11-13
      Started("u4"),
      Typed(R"(<quav kind=\"host\" event=\"wake\">\nup\n</quav>)"),
      Complete("x"),  // 14-16
      Started(""),
      Typed("no id"),
      Complete("x"),  // 17-19
      Started("u5"),
      Typed("open at the end"),  // 20-21
      "[1,2",                    // 22
  });
  // Of the five starts, only u2 has an id, some text of the person and an end. The u4 turn, whose
  // prompt is just a host block, is left out without a gap, whereas u3, holding just a memory
  // block, is reported.
  ASSERT_EQ(h.Turns.size(), 1u);
  EXPECT_EQ(h.Turns[0].NativeID, "u2");
  EXPECT_EQ(h.Turns[0].Person, "kept");
  EXPECT_EQ(h.Gaps, (std::vector<HistoryGap>{{2, "turn with no end"},
                                             {6, "not a record"},
                                             {7, "not a record"},
                                             {11, "prompt without text"},
                                             {17, "turn without an id"},
                                             {20, "turn with no end"},
                                             {22, "not a record"}}));
}

TEST_F(HistoryTest, AnUnfinishedLastLineIsAGap) {
  const std::string rel = Write({Meta(), Started("u1"), Typed("q"), Complete("a")});
  std::ofstream(home() + "/" + rel, std::ios::binary | std::ios::app) << Started("u2");
  const History h = adapter.ReadHistory(home(), rel);
  EXPECT_EQ(h.Turns.size(), 1u);
  EXPECT_EQ(h.Gaps, (std::vector<HistoryGap>{{5, "unfinished last line"}}));
}

TEST_F(HistoryTest, FilesThatCannotBeOpened) {
  // The name ends like a rollout's, so the refusal has to come from the kind of file and not from
  // its name.
  fs::create_directories(home() + "/sessions/a-folder.jsonl");
  EXPECT_EQ(base::FailureText([&] { adapter.ReadHistory(home(), "sessions/a-folder.jsonl"); }),
            "codex: sessions/a-folder.jsonl is not a regular file");
  EXPECT_TRUE(
      base::Throws([&] { adapter.ReadHistory(home(), "../outside.jsonl"); }, platform::ErrEscapes));
  // Past the size limit the file is refused before it is read.
  const std::string big = home() + "/sessions/big.jsonl";
  {
    std::ofstream out(big, std::ios::binary);
    // A good first line rules out the other refusal, the one for a file that is not the person's
    // thread.
    out << Meta() << "\n";
  }
  // Growing the file this way avoids writing the data out: 128 << 20 is 134,217,728 bytes, and the
  // one byte more puts the file just past the limit.
  ASSERT_EQ(::truncate(big.c_str(), (off_t{128} << 20) + 1), 0);
  EXPECT_TRUE(
      base::Throws([&] { adapter.ReadHistory(home(), "sessions/big.jsonl"); }, ErrHistoryTooLarge));
  EXPECT_EQ(base::FailureText([&] { adapter.ReadHistory(home(), "sessions/big.jsonl"); }),
            "codex: sessions/big.jsonl: adapter: the history file is over 128 MiB");
}

TEST_F(HistoryTest, TitlesFromTheSessionIndex) {
  std::ofstream(home() + "/session_index.jsonl", std::ios::binary)
      << R"({"id":")" << kConv << R"(","thread_name":"First name"})"
      << "\n"
      << R"({"id":"another","thread_name":"Not this one"})"
      << "\n"
      << "not json\n"
      << R"({"ID":")" << kConv << R"(","Thread_Name":" Renamed "})"
      << "\n"
      << R"({"id":")" << kConv << R"(","thread_name":""})"
      << "\n"
      << R"({"id":")" << kConv << R"(","thread_name":"unfinished")";
  // The last usable entry for the id wins. "First name" gives way to " Renamed ", whose keys match
  // in any letter case and whose spaces are kept; the entry with an empty name does not clear it,
  // and the last line does not count because it lacks its line end.
  EXPECT_EQ(threadTitle(home(), kConv), " Renamed ");
  EXPECT_EQ(threadTitle(home(), "another"), "Not this one");
  EXPECT_EQ(threadTitle(home(), "nobody"), "");
  // A home without an index gives an empty title, not an error, the same answer as for an id the
  // index does not hold.
  EXPECT_EQ(threadTitle(home() + "/missing", kConv), "");
  // The history takes its title from the same index; the rollout here is just the meta line.
  EXPECT_EQ(Read({}).Title, " Renamed ");

  // The conversation's home from its session's environment, a relative one inside its folder.
  const std::string folder = fs::path(home()).parent_path().string();
  // The last part of the home's path means something only when joined to the folder above it, so a
  // title is found only if the relative value is resolved there.
  const std::string relative = fs::path(home()).filename().string();
  EXPECT_EQ(adapter.ConversationTitle({}, ActivitySpec{kConv, folder, {{"CODEX_HOME", relative}}}),
            " Renamed ");
  EXPECT_EQ(adapter.ConversationTitle({}, ActivitySpec{"nobody", "", {{"CODEX_HOME", home()}}}),
            "");
  // An empty id, or one with a slash or backslash, is answered with a not-found error, unlike the
  // well-formed but unknown "nobody" above, which gives an empty title.
  for (const char* id : {"", "a/b", "a\\b"}) {
    const std::exception_ptr e = base::Thrown([&] {
      adapter.ConversationTitle({}, ActivitySpec{id, "", {{"CODEX_HOME", home()}}});
    });
    EXPECT_TRUE(platform::IsNotFound(e)) << id;
  }
}

TEST_F(HistoryTest, ListsRolloutsOldestFirst) {
  using std::chrono::seconds;
  // Fixed offsets from one moment make the order independent of how fast the files are written.
  const fs::file_time_type base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The time is set after the unnamed stream has closed; a write flushed later would replace it
  // with the present.
  const auto touch = [&](const std::string& rel, int64_t at) {
    fs::create_directories(fs::path(home() + "/" + rel).parent_path());
    std::ofstream(home() + "/" + rel, std::ios::binary) << Meta() << "\n";
    fs::last_write_time(home() + "/" + rel, base + seconds(at));
  };
  // Neither of the two folders exists yet, and that is an empty listing, not a failure.
  EXPECT_TRUE(adapter.HistoryFiles(home()).empty());
  // These two share a time and are created in reverse order, so the path has to break the tie:
  // rollout-a comes before rollout-b.
  touch("sessions/2026/01/02/rollout-b.jsonl", 30);
  touch("sessions/2026/01/02/rollout-a.jsonl", 30);
  touch("sessions/2026/01/01/rollout-c.jsonl", 20);
  touch("archived_sessions/rollout-old.jsonl", 10);
  // The entries at 0 are the oldest, so if one were listed by mistake it would stand first. Each
  // breaks one condition: the name's start, the name's ending, or the folder.
  touch("sessions/2026/01/02/notes.jsonl", 0);
  touch("sessions/2026/01/02/rollout-d.json", 0);
  touch("elsewhere/rollout-e.jsonl", 0);
  // Links are neither listed nor followed.
  fs::create_symlink(home() + "/sessions/2026/01/02/rollout-a.jsonl",
                     home() + "/sessions/rollout-link.jsonl");
  fs::create_directory_symlink(home() + "/elsewhere", home() + "/sessions/linked");
  ::mkfifo((home() + "/sessions/rollout-pipe.jsonl").c_str(), 0600);

  const std::vector<HistoryFile> files = adapter.HistoryFiles(home());
  std::vector<std::string> paths;
  for (const HistoryFile& f : files) paths.push_back(f.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "archived_sessions/rollout-old.jsonl", "sessions/2026/01/01/rollout-c.jsonl",
                "sessions/2026/01/02/rollout-a.jsonl", "sessions/2026/01/02/rollout-b.jsonl"}));
  // The checks below index the first entry, so an empty list must stop the test here.
  ASSERT_EQ(files.size(), 4u);
  const platform::FileInfo info = platform::Lstat(home() + "/" + files[0].Path);
  EXPECT_EQ(files[0].Size, info.size);
  EXPECT_EQ(files[0].Modified, base::Time(std::chrono::nanoseconds(info.mtime_ns)));

  // A folder that is a link is not walked.
  base::TempDir other("codex_history_other");
  // Behind this link lie three real rollouts, so a listing that followed it would give four
  // entries instead of the one expected.
  fs::create_directory_symlink(home() + "/sessions", other.path() + "/sessions");
  fs::create_directories(other.path() + "/archived_sessions");
  // The content is a single blank line, which would be refused as a history. The file is listed
  // all the same, as listing does not depend on what it holds.
  std::ofstream(other.path() + "/archived_sessions/rollout-x.jsonl") << "\n";
  ASSERT_EQ(adapter.HistoryFiles(other.path()).size(), 1u);
  EXPECT_EQ(adapter.HistoryFiles(other.path())[0].Path, "archived_sessions/rollout-x.jsonl");
}

TEST_F(HistoryTest, SkillsThenTheSystemsUpTo500) {
  // Makes n skills named after the last part of their folder, such as ".system-s000". For "skills"
  // there is no slash: rfind gives npos, adding 1 wraps to 0, and the whole word is used.
  const auto skills = [&](const std::string& folder, int n) {
    for (int i = 0; i < n; ++i) {
      char name[16];
      // Three digits keep the order by name equal to the order by number, so s499 is the last of
      // 500.
      std::snprintf(name, sizeof name, "s%03d", i);
      fs::create_directories(home() + "/" + folder + "/" + name);
      std::ofstream(home() + "/" + folder + "/" + name + "/SKILL.md")
          << "---\nname: " << folder.substr(folder.rfind('/') + 1) << "-" << name << "\n---\n";
    }
  };
  // A few of each: the system's follow the home's own, below their own prefix.
  skills("skills", 2);
  skills("skills/.system", 1);
  skills("skills/group/deeper", 1);
  SkillsRead read = adapter.ReadSkills(home());
  EXPECT_EQ(read.Folder, home() + "/skills");
  EXPECT_FALSE(read.More);
  std::vector<std::string> paths;
  for (const Skill& s : read.Skills) paths.push_back(s.Path);
  // Paths are relative to the skills folder and sorted within each group. By plain text order
  // ".system" would come first, since a dot sorts before letters; its place at the end shows the
  // two groups are kept apart.
  EXPECT_EQ(paths, (std::vector<std::string>{"group/deeper/s000/SKILL.md", "s000/SKILL.md",
                                             "s001/SKILL.md", ".system/s000/SKILL.md"}));
  EXPECT_EQ(read.Skills.back().Name, ".system-s000");

  // Exactly 500 of the home's own leave no room for the system's.
  fs::remove_all(home() + "/skills");
  // This fills s000 to s499, exactly the limit, so the one system skill added next is what makes
  // the answer say there is more.
  skills("skills", 500);
  skills("skills/.system", 1);
  read = adapter.ReadSkills(home());
  EXPECT_EQ(read.Skills.size(), 500u);
  EXPECT_TRUE(read.More);
  EXPECT_EQ(read.Skills.back().Path, "s499/SKILL.md");

  // More than 500 of the home's own: the first 500, and ".system" is not read at all (a
  // ".system" that is no folder would fail its read and take the more-left answer with it).
  fs::create_directories(home() + "/skills/s500");
  std::ofstream(home() + "/skills/s500/SKILL.md") << "---\nname: last\n---\n";
  fs::remove_all(home() + "/skills/.system");
  std::ofstream(home() + "/skills/.system") << "not a folder\n";
  read = adapter.ReadSkills(home());
  // Front and back need a list that is not empty, so a wrong count ends the test here.
  ASSERT_EQ(read.Skills.size(), 500u);
  EXPECT_TRUE(read.More);
  EXPECT_EQ(read.Skills.front().Path, "s000/SKILL.md");
  EXPECT_EQ(read.Skills.back().Path, "s499/SKILL.md");

  // No skills folder: nothing, and no failure.
  fs::remove_all(home() + "/skills");
  EXPECT_TRUE(adapter.ReadSkills(home()).Skills.empty());
}

TEST(RawTextTest, TheTextOfAValue) {
  // The left side is raw JSON text. A string is decoded and trimmed; an object gives its message,
  // under a key in any letter case. An object whose message is missing or empty is given back as
  // its own trimmed text, so {"code":3} stays readable. Empty values such as {}, null, false and
  // blanks give nothing, while true and 42 stay as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(" spaced \n")", "spaced"},
      {R"({"message":" from the object ","code":3})", "from the object"},
      {R"({"Message":"any case"})", "any case"},
      {R"({"message":""})", R"({"message":""})"},
      {R"( {"code":3} )", R"({"code":3})"},
      {R"([1, 2])", "[1, 2]"},
      {"42", "42"},
      {"true", "true"},
      {"{}", ""},
      {"null", ""},
      {"false", ""},
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(rawText(raw), want) << raw;
}

}  // namespace
}  // namespace quav::session::harness::codex
