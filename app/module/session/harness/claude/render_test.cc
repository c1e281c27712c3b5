// Tests of the answers of the own query commands.
#include "app/module/session/harness/claude/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;

// Pins the exact wording of the answers by rendering hand-written responses and comparing whole
// strings. Renderers that take response text share one table type, whose rows Check runs through a
// function pointer. The functions with other signatures, for servers, failures and clipping, are
// called directly in tests of their own. The tests on long diffs build their input with Diff,
// whose output length can be worked out to the byte, so that they can probe the limit exactly.
struct Case {
  const char* name;
  // Fits every renderer that takes the response text; renderServers takes a decoded list and so
  // cannot be a row here.
  std::string (*render)(std::string_view);
  std::string response;
  std::string want;
};

// Uses EXPECT, so one wrong answer does not hide the rows after it; the name tells which row
// failed.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.render(c.response), c.want) << c.name;
  }
}

// Each renderer has its own sentence for having nothing to say, and every kind of unreadable input
// must lead to it rather than to an exception.
TEST(RenderTest, NothingToReadGivesEachEmptyAnswer) {
  // The inputs fail at different depths: the first two do not parse, the next two parse but are
  // not objects, and the last is an object whose members are of the wrong kind.
  for (std::string bad : {"not json", "", "[1,2]", "null", R"({"sections":5,"files":"x"})"}) {
    Check({
        {"status", renderStatus, bad, "claude said nothing of its status."},
        {"memory", renderMemory, bad, "Instruction files:\n- none"},
        {"skills", renderSkills, bad, "No skills."},
        {"hooks", renderHooks, bad, "No hooks."},
        {"permissions", renderPermissions, bad, "No permission rules."},
        {"diff", renderDiff, bad, "No changes."},
        {"plan", renderPlan, bad, "No plan yet: claude writes one in plan mode."},
    });
  }
}

// One table for the ordinary answers and their edge cases, with responses written partly as JSON
// text and partly as nlohmann initialiser lists that are dumped.
TEST(RenderTest, Answers) {
  // Two rows are worth tracing. In the row with doubles, 1.9 files becomes 1 and so takes the
  // singular, 9.21e18 is held at the largest int64, and the double minus sign is the fixed "-"
  // followed by a negative count. In the row ending in line feeds, the lines "+x\n", "" and "\n"
  // leave a run of line feeds after "+x", all of which are removed.
  Check({
      {"status of two sections", renderStatus,
       json{{"sections",
             {{{"title", "Session"},
               {"rows",
                {{{"label", "Model"}, {"value", "opus"}}, {{"label", "Id"}, {"value", "x"}}}}},
              {{"title", "Connections"},
               {"rows",
                {{{"label", "MCP"}, {"value", "2"}}, {{"label", "IDE"}, {"value", "none"}}}}}}}}
           .dump(),
       "Session:\n- Model: opus\n- Id: x\n\nConnections:\n- MCP: 2\n- IDE: none"},
      {"memory files and auto-memory", renderMemory,
       json{{"files",
             {{{"label", "Project"}, {"path", "/w/CLAUDE.md"}, {"exists", true}},
              {{"label", "User"}, {"path", "/h/CLAUDE.md"}}}},
            {"auto_memory", {{"status", "on"}}}}
           .dump(),
       "Instruction files:\n- Project: /w/CLAUDE.md (read)\n- User: /h/CLAUDE.md (not written "
       "yet)\n\nAuto-memory: on"},
      {"memory with an empty auto-memory status", renderMemory,
       R"({"files":[],"auto_memory":{"status":""}})", "Instruction files:\n- none"},
      {"skills with and without state", renderSkills,
       json{{"skills",
             {{{"name", "pdf"}, {"description", "Reads PDFs"}, {"source", "user"}, {"state", "on"}},
              {{"name", "web"}, {"source", "plugin"}, {"state", "off"}},
              {{"name", "lint"}, {"source", "project"}, {"description", "Lints"}}}}}
           .dump(),
       "Skills:\n- pdf (user): Reads PDFs\n- web (plugin, off)\n- lint (project): Lints"},
      {"hooks turned off, none", renderHooks, R"({"policy":{"allDisabled":true},"hooks":[]})",
       "Hooks are turned off (disableAllHooks).\nNo hooks."},
      {"hooks", renderHooks,
       json{{"hooks",
             {{{"event", "PreToolUse"},
               {"matcher", "Bash"},
               {"sourceLabel", "project"},
               {"displayText", "check.sh"}},
              {{"event", "Stop"}, {"displayText", "notify"}}}}}
           .dump(),
       "Hooks:\n- PreToolUse [Bash]: check.sh (project)\n- Stop: notify"},
      {"permissions of every kind", renderPermissions,
       json{{"state",
             {{"rules",
               {{{"behavior", "deny"}, {"source", "user"}, {"rule", "Bash(rm:*)"}},
                {{"behavior", "allow"}, {"source", "project"}, {"rule", "Read"}},
                {{"behavior", "other"}, {"source", "x"}, {"rule", "Hidden"}},
                {{"behavior", "ask"}, {"source", "cli"}, {"rule", "Edit"}},
                {{"behavior", "allow"}, {"source", "user"}, {"rule", "Grep"}}}},
              {"workspaceDirectories", {"/a", {{"path", "/b"}}, "", {{"path", ""}}, 7}}}}}
           .dump(),
       "Allow:\n- Read (project)\n- Grep (user)\n\nAsk:\n- Edit (cli)\n\nDeny:\n- Bash(rm:*) "
       "(user)\n\nAdditional directories:\n- /a\n- /b"},
      {"permissions with only deny rules", renderPermissions,
       R"({"state":{"rules":[{"behavior":"deny","source":"user","rule":"WebFetch"}]}})",
       "Deny:\n- WebFetch (user)"},
      {"permissions with only directories", renderPermissions,
       R"({"state":{"workspaceDirectories":[{"path":"/x"}]}})", "Additional directories:\n- /x"},
      {"diff of one binary file", renderDiff,
       json{{"diff",
             {{"stats", {{"filesCount", 1}, {"linesAdded", 0}, {"linesRemoved", 0}}},
              {"perFileStats",
               {{{"path", "logo.png"}, {"status", "modified"}, {"isBinary", true}}}}}}}
           .dump(),
       "1 file changed, +0 -0\n- logo.png: modified, binary"},
      {"diff with hunks and a large file", renderDiff,
       json{{"diff",
             {{"stats", {{"filesCount", 2}, {"linesAdded", 3}, {"linesRemoved", 1}}},
              {"perFileStats",
               {{{"path", "a.go"}, {"status", "modified"}, {"added", 2}, {"removed", 1}},
                {{"path", "b.go"}, {"status", "added"}, {"added", 1}, {"isUntracked", true}}}},
              {"hunks",
               {{{"path", "a.go"},
                 {"hunks",
                  {{{"oldStart", 1},
                    {"oldLines", 2},
                    {"newStart", 1},
                    {"newLines", 3},
                    {"lines", {" keep", "-old", "+new", "+more"}}}}}}}},
              {"skippedLarge", {"big.sql"}}}}}
           .dump(),
       "2 files changed, +3 -1\n- a.go: modified, +2 -1\n- b.go: added, +1 -0\n\n--- a.go\n@@ -1,2 "
       "+1,3 @@\n keep\n-old\n+new\n+more\n\nbig.sql: too large to show"},
      {"diff ending in line feeds", renderDiff,
       json{{"diff",
             {{"stats", {{"filesCount", 1}}},
              {"hunks", {{{"path", "a"}, {"hunks", {{{"lines", {"+x\n", "", "\n"}}}}}}}}}}}
           .dump(),
       "1 file changed, +0 -0\n\n--- a\n@@ -0,0 +0,0 @@\n+x"},
      {"diff of no files", renderDiff, R"({"diff":{"stats":{"filesCount":0}}})", "No changes."},
      {"diff counts as doubles, cut and held at 9.2e18", renderDiff,
       R"({"diff":{"stats":{"filesCount":1.9,"linesAdded":9.21e18,"linesRemoved":-9.2e18},)"
       R"("perFileStats":[{"path":"a","status":"modified","added":"3","removed":-2.5}]}})",
       "1 file changed, +9223372036854775807 --9223372036854775808\n- a: modified, +0 --2"},
      {"plan with a path", renderPlan,
       R"({"exists":true,"content":"# Plan\n1. do it\n","path":"/p/plan.md"})",
       "# Plan\n1. do it\n\n\n(/p/plan.md)"},
      {"plan without a path", renderPlan, R"({"exists":true,"content":"step"})", "step"},
      {"blank plan", renderPlan, R"({"exists":true,"content":" \n\t"})",
       "No plan yet: claude writes one in plan mode."},
      {"plan not written", renderPlan, R"({"exists":false,"content":"old"})",
       "No plan yet: claude writes one in plan mode."},
  });
}

// A diff whose one hunk holds `lines` lines of `width` bytes each.
std::string Diff(int lines, size_t width, char fill = 'x') {
  // "newLines" carries the line count, so the number appears in the hunk header as well as in the
  // summary, and the length of the head grows with its digits.
  json hunk = {{"oldStart", 1}, {"oldLines", 0}, {"newStart", 1}, {"newLines", lines}};
  // Makes the member an array even when no line is added; it would otherwise be null.
  hunk["lines"] = json::array();
  for (int i = 0; i < lines; ++i) hunk["lines"].push_back(std::string(width, fill));
  // There are no per-file stats, so the rendered text is just the summary, "--- f", the hunk
  // header and the lines, which keeps its length easy to compute.
  return json{{"diff",
               {{"stats", {{"filesCount", 1}, {"linesAdded", lines}, {"linesRemoved", 0}}},
                {"hunks", {{{"path", "f"}, {"hunks", {hunk}}}}}}}}
      .dump();
}

// The responses' members are taken by their exact names; an entry of a list that is not an
// object, or a member of another kind, reads as empty.
TEST(RenderTest, NamesAreExactAndOtherKindsReadAsEmpty) {
  // In the first row "Title" does not match "title", so the heading is a bare ":"; the row with
  // "Value" keeps only its label; the 3 becomes an empty row and the "x" an empty section. In the
  // permissions row, the rule with "Behavior" has no behaviour and falls out of every group, and
  // the directories {"Path":"/c"}, 7 and "" give no path and are left out.
  Check({
      {"a section in another case", renderStatus,
       R"({"sections":[{"Title":"S","rows":[{"label":"a","Value":"b"},3]},"x"]})",
       ":\n- a: \n- : \n\n:"},
      {"files of another kind", renderMemory,
       R"({"files":[{"label":"P","path":7,"exists":"yes"}],"auto_memory":{"Status":"on"}})",
       "Instruction files:\n- P:  (not written yet)"},
      {"a skill that is not an object", renderSkills, R"({"skills":["s",{"NAME":"n"}]})",
       "Skills:\n-  ()\n-  ()"},
      {"a policy in another case", renderHooks,
       R"({"Policy":{"allDisabled":true},"hooks":[{"event":"E","displayText":"d","matcher":1}]})",
       "Hooks:\n- E: d"},
      {"directories of each kind", renderPermissions,
       R"({"state":{"rules":[{"behavior":"allow","rule":"r","source":2},{"Behavior":"allow"}],)"
       R"("workspaceDirectories":["/a",{"path":"/b"},{"Path":"/c"},7,""]}})",
       "Allow:\n- r ()\n\nAdditional directories:\n- /a\n- /b"},
      {"a path in another case", renderPlan, R"({"exists":true,"content":"c","Path":"p"})", "c"},
  });
}

// Checks where the cut falls when lines are short compared with the limit.
TEST(RenderTest, LongDiffIsCutAtALineEnd) {
  const std::string tail = "\n\xE2\x80\xA6 the rest of the diff is not shown.";
  // 700 lines of 99 bytes, each with its line feed, make 70000 bytes after a short head.
  std::string out = renderDiff(Diff(700, 99));  // about 70000 bytes
  // Stops the test here if the answer is too short, since the subtraction below would otherwise
  // wrap around to a huge position.
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  std::string kept = out.substr(0, out.size() - tail.size());
  EXPECT_LE(kept.size(), 60000u);
  // A line takes 100 bytes with its line feed, so the last line end within the limit is less than
  // 100 bytes away from it. A smaller result would mean that more was dropped than needed.
  EXPECT_GT(kept.size(), 60000u - 100);
  // The cut fell on a line end: the kept text ends with a whole line.
  EXPECT_EQ(kept.substr(kept.size() - 100), "\n" + std::string(99, 'x'));

  // A text of exactly 60000 bytes stays whole.
  std::string head = "1 file changed, +1 -0\n\n--- f\n@@ -1,0 +1,1 @@\n";
  // The head has 45 bytes with its last line feed, so the one line gets 59955 letters and the
  // answer lands exactly on the limit.
  std::string exact = renderDiff(Diff(1, 60000 - head.size()));
  EXPECT_EQ(exact.size(), 60000u);
  EXPECT_EQ(exact.find("not shown"), std::string::npos);
}

// The opposite case to the test before: here keeping whole lines costs much of the allowed length.
TEST(RenderTest, LongLineIsLeftOutWhole) {
  // Two lines of 35000 bytes: the cut falls on the line end before the second.
  std::string out = renderDiff(Diff(2, 35000));
  // The second line starts at byte 35046, so almost 25000 bytes of it would have fitted; it is
  // dropped all the same, because a line is never shown in part.
  EXPECT_EQ(out, "1 file changed, +2 -0\n\n--- f\n@@ -1,0 +1,2 @@\n" + std::string(35000, 'x') +
                     "\n\xE2\x80\xA6 the rest of the diff is not shown.");
}

// The order of the list given is the order of the answer; nothing is sorted or grouped by status.
TEST(RenderTest, Servers) {
  EXPECT_EQ(renderServers({}), "No MCP servers.");
  // The fields are name, status, error, scope and tool count. The rows cover the singular, the
  // plural, a connected server without tools, which shows no count, and servers that are not
  // connected, whose counts of 3 and 2 must not appear.
  EXPECT_EQ(renderServers({
                {"quav", "connected", "", "", 1},
                {"git", "connected", "", "", 12},
                {"idle", "connected", "", "", 0},
                {"drive", "needs-auth", "token expired", "", 0},
                {"old", "disabled", "", "", 3},
                {"odd", "pending", "", "", 2},
            }),
            "MCP servers:\n- quav: connected, 1 tool\n- git: connected, 12 tools\n- idle: "
            "connected\n- drive: needs a sign-in (token expired)\n- old: disabled\n- odd: pending");
}

// Covers both sides of the strict reading: what may be absent or null, and what must throw.
TEST(RenderTest, DecodeServers) {
  // The first entry has a null error, which reads as empty, and two tools, of which only the
  // number is kept. The second has nothing but a status, so its other fields stay at their
  // defaults.
  std::vector<McpServer> got = decodeServers(
      R"({"mcpServers":[{"name":"a","status":"connected","error":null,"scope":"user",
          "tools":[{"name":"x"},{"name":"y"}]},{"status":"failed"}]})");
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (McpServer{"a", "connected", "", "user", 2}));
  EXPECT_EQ(got[1], (McpServer{"", "failed", "", "", 0}));
  // An object without the list is a valid answer that names no servers, unlike the "[]" among the
  // bad inputs, which is not an object.
  EXPECT_TRUE(decodeServers("{}").empty());

  // The first two fail the same check, that the response is an object. The others each reach a
  // check of their own: the list's kind, an entry's kind, a text member's kind and the kind of
  // "tools".
  for (const char* bad : {"nope", "[]", R"({"mcpServers":{}})", R"({"mcpServers":[1]})",
                          R"({"mcpServers":[{"name":3}]})", R"({"mcpServers":[{"tools":{}}]})"}) {
    EXPECT_THROW(decodeServers(bad), base::Error) << bad;
  }
}

// Goes through the branches of refused in their order of precedence, then through a wrapped error.
TEST(RenderTest, Refused) {
  auto text = [](const std::exception& e) { return refused("get_plan", e); };
  EXPECT_EQ(text(Refusal("get_plan", "", "no plan file")), "claude refused get_plan: no plan file");
  // The message equals the sentence refused would build itself, so it must appear once, not twice.
  EXPECT_EQ(text(Refusal("get_plan", "", "claude refused get_plan")), "claude refused get_plan");
  EXPECT_EQ(text(base::Error(base::ErrDeadlineExceeded)),
            "claude did not answer get_plan in time.");
  // Neither a refusal nor a deadline, so the error's own text is passed on after the colon, with
  // its "claude: " prefix kept.
  EXPECT_EQ(text(base::Error("claude: the run ended")),
            "claude did not answer get_plan: claude: the run ended");
  // A refusal wrapped in another failure is still the program's refusal.
  try {
    // Thrown for real because std::current_exception gives the exception to wrap only while a
    // handler is running.
    throw Refusal("get_plan", "x", "busy");
  } catch (const std::exception&) {
    // The word "outer" must not show up: the refusal found inside decides the whole text.
    EXPECT_EQ(text(base::Error("outer", std::current_exception())),
              "claude refused get_plan: busy");
  }
}

// Counts are in characters, and the ellipsis takes up one of them.
TEST(RenderTest, ClipRunes) {
  // A text exactly at the limit is returned unchanged.
  EXPECT_EQ(clipRunes("abc", 3), "abc");
  EXPECT_EQ(clipRunes("abcd", 3), "ab\xE2\x80\xA6");
  // Four letters of two bytes each: the first two are kept, which is 4 bytes. A limit counted in
  // bytes would cut the second letter in half.
  EXPECT_EQ(clipRunes("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
}

}  // namespace
}  // namespace quav::session::harness::claude
