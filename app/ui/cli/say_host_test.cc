// The renderings of the host's and the account's results, from the records the host answers;
// the read renderings that ask the host for more ask a recording host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/recording_testing.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/renderers.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/host.h"
#include "server/api/model/record.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

// Finds a command's row by its exact CLI words, looking through the host's services before the
// server's, so the host's row wins if both carry the same words. Render needs the row for its
// request_type and result_type. The reference leaves the loop while the loop's own copy of the
// table does not, so the tables have to be views of lasting storage and not containers that own
// their rows.
const routes::Op& OpOf(std::string_view words) {
  for (auto services : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : services) {
      for (const routes::Op& op : s.Ops) {
        if (op.CLI == words) return op;
      }
    }
  }
  // A mistyped key ends the test with the words in the message; without the throw there would be
  // no descriptor to read the JSON with.
  throw base::Error("no command " + std::string(words));
}

// Makes an empty record of the described type and fills it from the JSON. The pointer is typeless,
// so the descriptor is what tells a renderer how to read it: a record has to travel together with
// the descriptor it was made from.
std::shared_ptr<void> Read(const api::model::RecordDesc& desc, std::string_view json) {
  std::shared_ptr<void> r = api::model::NewRecord(desc);
  api::model::ReadJSON(json, desc, r.get());
  return r;
}

// What the command's renderer writes for the request and the answer, both JSON.
std::string Render(std::string_view words, std::string_view request, std::string_view answer,
                   const reader& rd = {}) {
  // The same words look up three tables: the routes here, then the readers and the sayers below. A
  // key that is spelled differently in one of them fails here or at the last lookup.
  const routes::Op& op = OpOf(words);
  // Both types are dereferenced without a check, so a command tested through Render must have a
  // request type and a result type, even if its JSON is just {}.
  rec rq{op.request_type, Read(*op.request_type, request)};
  result res;
  // Descriptor and record are set as a pair, both from the op's result type; a renderer given one
  // without the other could not find the fields.
  res.desc = op.result_type;
  res.v = Read(*op.result_type, answer);
  std::ostringstream out;
  // Readers are tried first because they take one argument more, the reader through which they can
  // ask the host. A key bound in both maps would reach its reader here and its sayer would go
  // untested, which is why the binding tests check that a key is in one map and absent from the
  // other.
  if (auto it = readers().find(words); it != readers().end()) {
    it->second(rd, out, rq, res);
  } else {
    // A key in neither map makes at throw, so an unbound command fails and does not pass as empty
    // output. The string is built by hand because a string_view does not convert to one
    // implicitly.
    sayers().at(std::string(words))(out, rq, res);
  }
  // The text comes back whole, with its line ends, so a missing or doubled newline counts as a
  // difference.
  return out.str();
}

// One rendering to check: a command, the request it was given, the host's answer and the exact
// text expected.
struct Case {
  // The command as typed without the program name, such as "config get"; it is also the key into
  // the renderer maps.
  std::string words;
  // Some renderers take names from the request because the answer has none: "org leave" answers {}
  // and still prints the username and slug given here.
  std::string request;
  std::string answer;
  // Compared byte for byte, column padding and trailing spaces included. An empty string means
  // that the command prints nothing.
  std::string want;
};
// Runs the cases in the order given, which matters with a recording host: its answers are queued
// beforehand and used up one request after another. A case that asks once too often or too seldom
// shifts the answers of the cases after it.
void Check(const std::vector<Case>& cases, const reader& rd = {}) {
  for (const Case& c : cases) {
    // EXPECT and not ASSERT, so that one wrong text does not hide the cases behind it; the words,
    // request and answer are printed to tell the cases apart.
    EXPECT_EQ(Render(c.words, c.request, c.answer, rd), c.want)
        << c.words << " " << c.request << " " << c.answer;
  }
}

// Restart only words its own answer, while check, apply and notes may need to ask the host how it
// runs, so they are bound as readers. Moving a command to the other kind means moving its key here
// too.
TEST(SettingAndUpdateRenderings, EachKeyIsBoundToItsKindOfRenderer) {
  for (std::string_view words : {"config get", "config set", "config reset", "update restart"}) {
    EXPECT_TRUE(sayers().contains(words)) << words;
    EXPECT_FALSE(readers().contains(words)) << words;
  }
  // The three that take a reader: the later tests give them a recording host and check what they
  // ask of it.
  for (std::string_view words : {"update check", "update apply", "update notes"}) {
    EXPECT_TRUE(readers().contains(words)) << words;
    EXPECT_FALSE(sayers().contains(words)) << words;
  }
}

// A setting field as the host answers it, with the members given (JSON members, no braces).
std::string Setting(std::string_view members) {
  // The given members come after name, kind and writable, so a case can repeat one of these to
  // change it: "kind":"duration" after "kind":"text" gives the duration's bounds line, which
  // relies on the last of two equal keys winning. The text ends in a comma before the members, so
  // they must not be empty.
  return std::string(R"({"setting":{"name":"host.x","kind":"text","writable":true,)") +
         std::string(members) + "}}";
}

// For get, value is what runs now, with its source in brackets, and pending_value gets a line of
// its own. For set and reset the pending value is the news and comes first, and the running one
// moves into the brackets. Without a pending value the change has applied at once.
TEST(SettingAndUpdateRenderings, SettingsShowValuesSourcesAndWhenAChangeApplies) {
  // Traced for set: value 3 with pending_value 5 gives "host.x = 5" and "until then it runs with
  // 3". The same 5 in both fields still announces the restart, since the presence of pending_value
  // decides and not a difference. An answer without a setting prints nothing for get and for set.
  // These cases need no host, so the default reader is enough.
  Check({
      // A secret never shows its value, also not when it waits for a restart.
      {"config get", "{}",
       Setting(R"("secret":true,"value":"hunter2","source":"file","pending_value":"pw2")"),
       "host.x is set (set in the configuration)\nWhen the host restarts: set\n"},
      {"config get", "{}", Setting(R"("secret":true,"value":"","source":"default")"),
       "host.x is not set (the default)\n"},
      // An empty value reads as what it means, else as an empty quoted text.
      {"config get", "{}", Setting(R"("value":"","source":"default","zero_means":"no limit")"),
       "host.x = no limit (the default)\n"},
      {"config get", "{}", Setting(R"("value":"","source":"default")"),
       "host.x = \"\" (the default)\n"},
      {"config get", "{}",
       Setting(R"("value":"a","source":"flag","flag":"--x","label_en":"Ex","help_en":"Says.",
                  "options":["a","b"])"),
       "host.x = a (set by the flag --x)\nEx: Says.\nValues: a, b\n"},
      {"config get", "{}",
       Setting(R"("value":"a","source":"env","env":"QUAV_X","help_en":"Says.")"),
       "host.x = a (set by the variable QUAV_X)\nSays.\n"},
      {"config get", "{}", Setting(R"("value":"a","source":"account","label_en":"Ex")"),
       "host.x = a (kept with your account)\nEx: \n"},
      // A source word it does not know shows the origin instead; why it cannot be written.
      {"config get", "{}",
       Setting(R"("value":"a","source":"odd","origin":"home default","writable":false,
                  "why":"the host fixes it")"),
       "host.x = a (home default)\nthe host fixes it\n"},
      // Durations: bounds and what zero means, or zero's meaning alone.
      {"config get", "{}",
       Setting(R"("kind":"duration","value":"5m0s","source":"file","min":"1s","max":"1h",
                  "zero_means":"never")"),
       "host.x = 5m0s (set in the configuration)\nValues: 1s to 1h, or 0s: never\n"},
      {"config get", "{}",
       Setting(R"("kind":"duration","value":"0s","source":"default","zero_means":"never")"),
       "host.x = 0s (the default)\nValues: 0s: never\n"},
      {"config set", "{}", Setting(R"("value":"5","source":"file","pending_value":"5")"),
       "host.x = 5 (applies when the host restarts; until then it runs with 5)\n"},
      {"config set", "{}", Setting(R"("value":"3","source":"file","pending_value":"5")"),
       "host.x = 5 (applies when the host restarts; until then it runs with 3)\n"},
      {"config reset", "{}", Setting(R"("value":"5","source":"default","pending_value":"3")"),
       "host.x = 3, its default (applies when the host restarts; until then it runs with 5)\n"},
      {"config set", "{}", Setting(R"("value":"7","source":"file")"), "host.x = 7 (applies now)\n"},
      // Kept with the account: applies now, even when a pending value is reported.
      {"config set", "{}",
       Setting(R"("value":"cool","source":"account","scope":"account","pending_value":"c")"),
       "host.x = c (kept with your account; applies now, on every device)\n"},
      {"config reset", "{}", Setting(R"("secret":true,"value":"","source":"default")"),
       "host.x is not set, its default (applies now)\n"},
      {"config get", "{}", "{}", ""},
      {"config set", "{}", "{}", ""},
  });
}

// Until a restart the host runs with the value before: a value is named, a word that stands for
// none (a secret's, an empty value's meaning) is not, and a table is said by its entries' names,
// a set of one by what it changes of the table that runs.
TEST(SettingAndUpdateRenderings, WhatRunsUntilARestartReadsAsAPersonSaysIt) {
  // Builds a table setting whose last member is value, left open at its end: the argument starts
  // with the value itself and may go on with further members, as in the value, a comma and then
  // "pending_value". That is why Setting, which takes whole members, is not used here.
  auto table = [](const std::string& members) {
    return std::string(R"({"setting":{"name":"host.x","kind":"table","writable":true,)") +
           R"("source":"file","value":)" + members + "}}";
  };
  // A table's value is a JSON string that itself holds JSON, hence the escaped quotes. This one
  // has two entries, echo and kimi, and the cases below use it as the running table, as the
  // pending one or as the only one.
  const std::string runs = R"("{\"echo\":{\"command\":[\"cat\"]},\"kimi\":{\"command\":[\"k\"]}}")";
  // The comparison traced: the running table has echo and kimi, the pending one has echo with
  // another command and a new mine. So mine is added, echo replaced and kimi removed, said in that
  // order. With {} pending both names are removed. A reset makes no such comparison and lists the
  // names of the default it returns to.
  Check({
      {"config set", "{}",
       Setting(R"("value":"","source":"default","zero_means":"not checked","pending_value":"u")"),
       "host.x = u (applies when the host restarts; until then it runs as before: not checked)\n"},
      {"config set", "{}", Setting(R"("value":"","source":"default","pending_value":"u")"),
       "host.x = u (applies when the host restarts; until then it runs as before, with none "
       "set)\n"},
      {"config set", "{}",
       Setting(R"("secret":true,"value":"","source":"file","pending_value":"pw")"),
       "host.x is set (applies when the host restarts; until then it runs as before)\n"},
      {"config set", "{}",
       table(runs + R"(,"pending_value":"{\"echo\":{\"command\":[\"cat\",\"-u\"]},\"mine\":{}}")"),
       "host.x: mine added; echo replaced; kimi removed (applies when the host restarts; until "
       "then it runs as before)\n"},
      {"config set", "{}", table(runs + R"(,"pending_value":"{}")"),
       "host.x: echo, kimi removed (applies when the host restarts; until then it runs as "
       "before)\n"},
      // Applied at once there is nothing to compare: the names set.
      {"config set", "{}", table(runs), "host.x = echo, kimi (applies now)\n"},
      {"config reset", "{}", table(R"("{}","pending_value":)" + runs),
       "host.x = echo, kimi, its default (applies when the host restarts; until then it runs "
       "with none)\n"},
      // A value that reads as no table is shown as it came.
      {"config set", "{}", table(R"("[1]")"), "host.x = [1] (applies now)\n"},
  });
}

// Members to be spliced in at the end of an update object, without braces around them, so the text
// before it must end in a comma. The first release mixes note types in an order other than the
// printed one; the second has an empty line and just an internal note, so its heading is all that
// should appear.
const char kTwoReleases[] =
    R"("notes":[{"version":"1.3.0","date":"2026-12-01","line":{"en":"Faster","zh":"z"},
        "notes":[{"pr":1,"type":"fix","en":"Fixed a crash"},{"pr":2,"type":"internal","en":"x"},
                 {"pr":3,"type":"action","en":"Sign in again"}],
        "unwritten":[{"pr":412,"title":"Speed up search"}]},
       {"version":"1.2.0","line":{"en":""},"notes":[{"pr":4,"type":"internal","en":"y"}]}],
      "brings":{"en":"a fix and a step for you","zh":"z"})";

// These cases fix which fact wins when an update answer carries several: a staged version first,
// then an available one, then a failed check with its reason, then being up to date. Details such
// as what the update brings follow the winning line.
TEST(SettingAndUpdateRenderings, UpdateCheckApplyRestartAndNotes) {
  // The sentence names the staged 1.3.0 and the running 1.1.0. The first case below also carries
  // latest 1.4.0 and available, neither of which may show through.
  const std::string staged =
      "quav 1.3.0 is put together and checked (this is 1.1.0): quav "
      "switches to it when every quav UI is closed, and the next start "
      "runs it; quav update apply switches now\n";
  // What check prints without --notes: the one-line digest and the option that gives the list.
  // Apply prints the same digest but points to quav update notes.
  const std::string brings =
      "What it brings: a fix and a step for you (quav update check --notes lists them)\n";
  // What check prints when the request has notes set, in place of the digest. The action note
  // comes before the fix although it is last in the answer, internal notes are left out, and pull
  // request 412, which has a title but no note, gets its own heading.
  const std::string notes =
      "\nquav 1.3.0 (2026-12-01): Faster\n"
      "  Needs you to act:\n  - Sign in again\n  Fixed:\n  - Fixed a crash\n"
      "  No note written:\n  - #412 Speed up search\n"
      "\nquav 1.2.0\n";
  // Installed is weighed against current: 1.2.0 beside a running 1.1.0 means a restart is still
  // due, while 1.1.0 beside 1.1.0 counts as up to date. For apply, leave picks the wording: true
  // says the host restarts once its sessions allow it, and without it the new version waits for
  // the host's next start.
  Check({
      // Staged comes before all else, and its why is not printed.
      {"update check", "{}",
       std::string(R"({"update":{"current":"1.1.0","latest":"1.4.0","available":true,
           "why":"on a metered link","staged":"1.3.0",)") +
           kTwoReleases + "}}",
       staged + brings},
      {"update check", R"({"notes":true})",
       std::string(R"({"update":{"current":"1.1.0","staged":"1.3.0",)") + kTwoReleases + "}}",
       staged + notes},
      // Notes without brings say nothing of what it brings.
      {"update check", "{}",
       R"({"update":{"current":"1.1.0","latest":"1.3.0","available":true,"why":"later",
           "notes":[{"version":"1.3.0"}]}})",
       "quav 1.3.0 is available (this is 1.1.0): run quav update apply\nlater\n"},
      {"update check", "{}",
       R"({"update":{"current":"1.1.0","latest":"1.3.0","available":true,"installed":"1.2.0"}})",
       "quav 1.3.0 is available (1.2.0 is installed, this host runs 1.1.0): run quav update "
       "apply\n"},
      // Without a host to ask, the installed line ends with the restart.
      {"update check", "{}",
       R"({"update":{"current":"1.1.0","why":"no index","installed":"1.2.0"}})",
       "quav 1.1.0 cannot check for an update: no index\nquav 1.2.0 is installed; this host "
       "still runs 1.1.0 until it restarts: quav host restart\n"},
      {"update check", "{}", R"({"update":{"current":"1.1.0","installed":"1.1.0"}})",
       "quav 1.1.0 is up to date\n"},
      {"update check", "{}", "{}", ""},
      {"update apply", "{}", R"({"update":{"current":"1.1.0"}})",
       "quav 1.1.0 is up to date: nothing to install\n"},
      {"update apply", "{}",
       std::string(R"({"installed":"1.3.0","path":"/opt/quav","leave":true,
           "update":{"current":"1.1.0","why":"a session waits",)") +
           kTwoReleases + "}}",
       "Installed quav 1.3.0 at /opt/quav; this host restarts onto it once no session is "
       "working, starting or waiting on you; open UIs reconnect\nWhat it brings: a fix and a "
       "step for you (quav update notes lists them)\na session waits\n"},
      {"update apply", "{}", R"({"installed":"1.3.0","path":"/opt/quav"})",
       "Installed quav 1.3.0 at /opt/quav; it runs from the host's next start\n"},
      {"update restart", "{}", R"({"version":"1.3.0","runs":2})",
       "restarting into quav 1.3.0; 2 runs stop, their conversation history is kept\n"},
      {"update notes", "{}", R"({"why":"no index set"})",
       "No release notes to read: no index set\n"},
      {"update notes", "{}", "{}", "No release notes: the releases here carry none\n"},
  });
  // A summary: its items alone, the hint to the full record once at the end; with --full the
  // record follows each summary.
  const std::string summed =
      R"({"releases":[{"version":"2.0.0","summary":{"items":[{"type":"fix","en":"Crash gone"},
          {"type":"internal","en":"x"},{"type":"feature","en":"Voices"}]},
          "notes":[{"pr":7,"type":"feature","en":"Voice output"}]},
          {"version":"1.9.0","summary":{"items":[]}}]})";
  // The first release lists a fix, an internal item and a feature, and prints the feature, then
  // the fix. With full set the record's heading appears even for 1.9.0, which has no notes, and
  // the closing hint goes away because there is no more to point to.
  Check({
      {"update notes", "{}", summed,
       "\nquav 2.0.0\n  - Voices\n  - Crash gone\n\nquav 1.9.0\n"
       "\nquav update notes --full lists every change of each release too.\n"},
      {"update notes", R"({"full":true})", summed,
       "\nquav 2.0.0\n  - Voices\n  - Crash gone\n  The full record:\n    New:\n"
       "    - Voice output\n\nquav 1.9.0\n  The full record:\n"},
  });
}

// In a Chinese locale the settings and the update say what they say in English: the labels,
// help, meanings of zero and release notes in English though they carry Chinese too, and the
// host's reasons as it gives them. Only the note that host.language is the workbench's follows
// the command line's language.
TEST(SettingAndUpdateRenderings, AChineseLocaleLeavesThemInEnglish) {
  // The object needs a name so that it lives until the test ends; an unnamed one would be
  // destroyed at the semicolon, before the cases run. The host.language case proves that the
  // locale took hold, since a part of its text does turn Chinese.
  commandLanguage zh("zh_CN.UTF-8");
  // Word for word the English sentence of the test before; if either is reworded, the other has to
  // follow.
  const std::string staged =
      "quav 1.3.0 is put together and checked (this is 1.1.0): quav switches to it when every "
      "quav UI is closed, and the next start runs it; quav update apply switches now\n";
  // The answers carry Chinese twins such as label_zh, help_zh and zero_means_zh, so a renderer
  // that picked by language would fail here. The first case also fixes the order of the lines of
  // get: value, pending value, label with help, then bounds. The host.language answer is written
  // out in full because Setting fixes the name to host.x.
  Check({
      {"config get", "{}",
       Setting(R"("kind":"duration","value":"","source":"default","pending_value":"5s",
                  "zero_means":"never","zero_means_zh":"从不","min":"1s","max":"1h",
                  "label_en":"Ex","label_zh":"例","help_en":"Says.","help_zh":"说明。")"),
       "host.x = never (the default)\nWhen the host restarts: 5s\nEx: Says.\n"
       "Values: 1s to 1h, or 0s: never\n"},
      {"config get", "{}", Setting(R"("secret":true,"value":"pw","source":"env","env":"QUAV_X")"),
       "host.x is set (set by the variable QUAV_X)\n"},
      {"config set", "{}", Setting(R"("value":"3","source":"file","pending_value":"5")"),
       "host.x = 5 (applies when the host restarts; until then it runs with 3)\n"},
      {"config reset", "{}", Setting(R"("value":"c","source":"account","scope":"account")"),
       "host.x = c, its default (kept with your account; applies now, on every device)\n"},
      {"config set", "{}",
       R"({"setting":{"name":"host.language","kind":"enum","writable":true,"value":"zh-CN",
           "source":"file"}})",
       "host.language = zh-CN (applies now；这是工作台和应用的语言：命令行的语言依次按 LC_ALL、"
       "LC_MESSAGES、LANG 选择)\n"},
      {"update check", "{}",
       std::string(R"({"update":{"current":"1.1.0","staged":"1.3.0",)") + kTwoReleases + "}}",
       staged +
           "What it brings: a fix and a step for you (quav update check --notes lists them)\n"},
      {"update check", R"({"notes":true})",
       std::string(R"({"update":{"current":"1.1.0","staged":"1.3.0",)") + kTwoReleases + "}}",
       staged + "\nquav 1.3.0 (2026-12-01): Faster\n  Needs you to act:\n  - Sign in again\n"
                "  Fixed:\n  - Fixed a crash\n  No note written:\n  - #412 Speed up search\n"
                "\nquav 1.2.0\n"},
      // A reason the failure sentences also have in Chinese.
      {"update check", "{}",
       R"({"update":{"current":"1.1.0","why":"no release index: set update.url",
           "installed":"1.2.0"}})",
       "quav 1.1.0 cannot check for an update: no release index: set update.url\nquav 1.2.0 is "
       "installed; this host still runs 1.1.0 until it restarts: quav host restart\n"},
      {"update apply", "{}", R"({"installed":"1.3.0","path":"/opt/quav"})",
       "Installed quav 1.3.0 at /opt/quav; it runs from the host's next start\n"},
      {"update restart", "{}", R"({"version":"1.3.0","runs":2})",
       "restarting into quav 1.3.0; 2 runs stop, their conversation history is kept\n"},
      {"update notes", "{}",
       R"({"releases":[{"version":"2.0.0","line":{"en":"Voices","zh":"语音"},
           "summary":{"items":[{"type":"feature","en":"Voice output","zh":"语音输出"}]}}]})",
       "\nquav 2.0.0: Voices\n  - Voice output\n"
       "\nquav update notes --full lists every change of each release too.\n"},
      {"update notes", "{}", R"({"why":"no release index: set update.url"})",
       "No release notes to read: no release index: set update.url\n"},
  });
}

// The host's status as it answers it, in that mode.
std::string Status(api::HostMode mode, std::optional<bool> can_restart) {
  // The answer is built as the typed result and turned into JSON by the codec, so that field names
  // and the number of the mode come from the model and not from this test.
  api::GetHostStatusResult r;
  r.Status = std::make_shared<api::HostStatus>();
  r.Status->Mode = mode;
  // An absent can_restart and a false one are different answers: nullopt leaves the field unset,
  // while false is the host saying that it cannot start itself again.
  r.Status->CanRestart = can_restart;
  r.Status->Services = std::vector<std::string>{"host"};
  return api::ToJSON(r);
}

// An installed version newer than the running one needs a restart, and how to make it depends on
// the host's mode. So the renderer asks for the host's status before it ends the line, and the
// three cases give it three different replies.
TEST(SettingAndUpdateRenderings, TheInstalledLineAsksTheHostHowItRuns) {
  // The recorder stands where the host would be: it hands out the queued answers in order and
  // keeps the requests for the checks at the end.
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  // The reader holds a plain pointer to the client, so the client has to be declared before it and
  // outlive each rendering that uses it.
  reader rd{base::Context(), &c, {}};
  // One answer serves both commands. For apply, the missing top-level installed means that this
  // call installed nothing, while update.installed says that an earlier install still waits for
  // the restart.
  const std::string answer = R"({"update":{"current":"1.1.0","installed":"1.2.0"}})";
  // For the first case: in this mode the command itself is the host, so there is nothing to
  // restart and the line says which version this command runs.
  gw->Answer(200, Status(api::HostMode::IN_PROCESS, std::nullopt));
  // For the second case: a resident host that says false gets the stop and open again advice in
  // place of the restart command, which would not work there.
  gw->Answer(200, Status(api::HostMode::RESIDENT, false));
  // For the third case: a failed status must not fail the command. The line falls back to quav
  // host restart, the same words as when there is no host to ask.
  gw->Answer(500, R"({"code":"INTERNAL","message":"x"})");
  // Case and queued answer pair up by position, so a new case in the middle needs its answer at
  // the same place above.
  Check({{"update check", "{}", answer, "quav 1.2.0 is installed; this command runs 1.1.0\n"},
         {"update check", "{}", answer,
          "quav 1.2.0 is installed; this host still runs 1.1.0 until it restarts: this host "
          "cannot start itself again, so stop it (quav host stop) and open quav again\n"},
         {"update apply", "{}", answer,
          "quav 1.2.0 is installed; this host still runs 1.1.0 until it restarts: quav host "
          "restart\n"}},
        rd);
  // ASSERT, because the next line indexes the first request and must not run on an empty list.
  ASSERT_EQ(gw->Requests().size(), 3u);
  EXPECT_EQ(gw->Requests()[0].target, "/host/v1/status");
}

// A reason that names the restart the host would make itself is followed, for a host run by hand
// in a terminal, by how that host restarts; for any other host, and any other reason, by nothing.
TEST(SettingAndUpdateRenderings, ARestartAHostRunByHandCannotMakeIsSaidHowItIsMade) {
  // Five answers for six cases: the count at the end proves that a reason without a restart in it
  // costs no request.
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &c, {}};
  // What sets the extra question off is the restart command named in this reason; the last case
  // has a reason about update.url as well, but without that command, and gets no extra line.
  const std::string after =
      "no release index yet: update.url was set after the host started and applies when it "
      "restarts (quav host restart)";
  const std::string check = R"({"update":{"current":"1.1.0","why":")" + after + R"("}})";
  // For notes the reason sits at the top of the answer, for check inside update; both places have
  // to lead to the same extra line.
  const std::string notes = R"({"why":")" + after + R"("})";
  // The whole output for hosts that are not run by hand; the first case expects it with by_hand
  // after it.
  const std::string cannot = "quav 1.1.0 cannot check for an update: " + after + "\n";
  // Expected for one combination alone: a resident host that says it cannot restart and reports no
  // service behind it.
  const std::string by_hand =
      "this host runs in the terminal it was started in (make run, or quav serve): Ctrl-C there "
      "stops it, and the same command starts it again\n";
  // A host kept by a service. Status cannot set the Service field, so the result is built here;
  // CanRestart stays unset, as opposed to false.
  api::GetHostStatusResult service;
  service.Status = std::make_shared<api::HostStatus>();
  service.Status->Mode = api::HostMode::RESIDENT;
  service.Status->Service = std::make_shared<api::HostService>();
  // Marks the service as the one behind this very run; the fourth case expects no advice about a
  // terminal for such a host.
  service.Status->Service->ThisRun = true;
  // The first two answers are alike because two commands, check and notes, are tried against the
  // host run by hand.
  gw->Answer(200, Status(api::HostMode::RESIDENT, false));
  gw->Answer(200, Status(api::HostMode::RESIDENT, false));
  // The same mode with true: the host can do what the reason names, so the reason is enough as it
  // stands.
  gw->Answer(200, Status(api::HostMode::RESIDENT, true));
  gw->Answer(200, api::ToJSON(service));
  // Says false like the host run by hand but runs in process, so the false alone must not bring
  // the terminal advice.
  gw->Answer(200, Status(api::HostMode::IN_PROCESS, false));
  // Cases one to five take the answers above in order. The sixth comes last on purpose: if it did
  // ask, there would be no answer meant for it and the count below would be six.
  Check({{"update check", "{}", check, cannot + by_hand},
         {"update notes", "{}", notes, "No release notes to read: " + after + "\n" + by_hand},
         {"update check", "{}", check, cannot},
         {"update check", "{}", check, cannot},
         {"update check", "{}", check, cannot},
         // A reason that names no restart asks nothing.
         {"update check", "{}",
          R"({"update":{"current":"1.1.0","why":"no release index: set update.url"}})",
          "quav 1.1.0 cannot check for an update: no release index: set update.url\n"}},
        rd);
  // Six cases, five requests: the renderer reads the reason before it decides to ask.
  EXPECT_EQ(gw->Requests().size(), 5u);
}

// Local time nine hours ahead of UTC (a POSIX zone, no tz files needed).
class AccountRenderings : public ::testing::Test {
 protected:
  // Renderers print times in the zone of the process, so it is pinned for expected texts to hold
  // on any machine. In a POSIX zone the sign is reversed: JST-9 is nine hours ahead, so 03:04Z
  // prints as 12:04. Without tzset the C library may keep using the zone it read earlier.
  void SetUp() override {
    // Copied into a string at once, because the setenv that follows may overwrite or free the text
    // that getenv points to.
    if (const char* tz = ::getenv("TZ")) was_ = tz;
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
  }
  // The variable belongs to the whole process, so tests that run later would see the pinned zone.
  // A TZ that was not set before is removed and not set to an empty text, since the two can mean
  // different zones; tzset then makes the C library take the change.
  void TearDown() override {
    if (was_) {
      ::setenv("TZ", was_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds the TZ from before the test. No value means it was not set at all, which is different
  // from set but empty.
  std::optional<std::string> was_;
};

// As for the settings: a key in one map and not in the other. View and invite are the two
// organisation commands that ask for more than their answer holds, the members and the server's
// address.
TEST_F(AccountRenderings, EachKeyIsBoundToItsKindOfRenderer) {
  for (std::string_view words :
       {"auth login-list", "auth disconnect", "voice status", "voice recognize", "voice say",
        "org members", "org bot", "org bots", "org bot-edit", "org leave", "org revoke",
        "org invitations", "invitation list", "org find", "invitation accept",
        "invitation decline"}) {
    EXPECT_TRUE(sayers().contains(words)) << words;
    EXPECT_FALSE(readers().contains(words)) << words;
  }
  // Tests that render these give them a client with queued answers; the others run with the
  // default reader.
  for (std::string_view words : {"org view", "org invite"}) {
    EXPECT_TRUE(readers().contains(words)) << words;
    EXPECT_FALSE(sayers().contains(words)) << words;
  }
}

// Money comes in millionths of a yuan and is printed without trailing zeros: 1250000 becomes 1.25,
// 3000 becomes 0.003 and 1 becomes 0.000001. The identities' times show the nine hours of the
// pinned zone.
TEST_F(AccountRenderings, VoiceAndIdentities) {
  // The members the three voice answers share. It ends in a comma, so the amounts have to follow
  // it.
  const std::string month = R"("month":"2026-12","max_seconds":60,"voice":"mei",)";
  // Speech counts as working when both recognize and synthesize are true; one of them alone gives
  // the negative sentence. 2.46 seconds print as 2.5. The escape sequence in the recognised text
  // is cut out so that it cannot drive the terminal. The four base64 characters AAEC are 3 bytes.
  // The login list goes by verified, so a name under logins alone still reads as no verified
  // identity.
  Check({
      {"voice status", "{}",
       R"({"voice":{"recognize":true,"synthesize":true,)" + month +
           R"("spent_micro":1250000,"cap_micro":50000000,"reserve_micro":5000000}})",
       "The server recognises and synthesises speech.\n"
       "This month (2026-12, UTC): 1.25 yuan spent of 50, 5 of it kept in reserve.\n"
       "Voice: mei; a sentence may last 60 s.\n"},
      {"voice status", "{}",
       R"({"voice":{"recognize":true,"synthesize":false,)" + month +
           R"("spent_micro":0,"cap_micro":1,"reserve_micro":0}})",
       "The server does not recognise or synthesise speech.\n"
       "This month (2026-12, UTC): 0 yuan spent of 0.000001, 0 of it kept in reserve.\n"
       "Voice: mei; a sentence may last 60 s.\n"},
      {"voice status", "{}",
       R"({"voice":{"reason":"not configured",)" + month +
           R"("spent_micro":0,"cap_micro":0,"reserve_micro":0}})",
       "The server does not recognise or synthesise speech: not configured.\n"
       "This month (2026-12, UTC): 0 yuan spent of 0, 0 of it kept in reserve.\n"
       "Voice: mei; a sentence may last 60 s.\n"},
      {"voice recognize", "{}", R"({"text":"","seconds":2.46,"cost_micro":3000})",
       "Nothing was said in the 2.5 s of audio (0.003 yuan).\n"},
      {"voice recognize", "{}", R"({"text":"hello\u001b[2J","seconds":1,"cost_micro":3000})",
       "hello\n"},
      {"voice say", "{}", R"({"audio":"AAEC","format":"mp3","chars":12,"cost_micro":120000})",
       "3 bytes of mp3, 12 billed characters (0.12 yuan). With --json the result carries the "
       "audio, in base64.\n"},
      {"auth login-list", "{}", R"({"logins":["github:ann"],"verified":[]})",
       "No verified external identity. Connect one: quav auth connect github\n"},
      {"auth login-list", "{}",
       R"({"verified":[{"provider":"github","issuer":"","login":"ann",
           "verified_at":"2020-01-02T03:04:00Z"},{"provider":"oidc","issuer":"https://id.example",
           "verified_at":"2020-01-03T03:04:00Z"}]})",
       "Verified by the provider (its id is kept private):\n"
       "github:ann, verified 2020-01-02 12:04\n"
       "oidc@https://id.example, verified 2020-01-03 12:04\n"},
      {"auth disconnect", R"({"provider":"github"})", R"({"unbound":true})",
       "Disconnected your verified github account.\n"},
      {"auth disconnect", R"({"provider":"github"})", R"({"unbound":false})",
       "No verified github account was connected.\n"},
  });
}

// Two members chosen for their gaps: an identity without login or issuer, which prints as "oidc:",
// an empty display name, which prints as "-", and role 9, which no case names and which reads as
// member. Both org members and org view use it, so a change here changes the tables of two tests.
const char kMembers[] =
    R"({"items":[{"username":"ann","display_name":"Ann","role":1,"joined_at":"2020-01-01",
        "account_id":"a","verified":[{"provider":"github","issuer":"","login":"ann",
        "verified_at":"x"},{"provider":"oidc","issuer":"","login":"","verified_at":"x"}]},
       {"username":"bob","display_name":"","role":9,"joined_at":"2020-01-02","account_id":"b"}],
      "page":{"next_cursor":"C2"}})";

// Role numbers across these tests read 1 as owner, 3 as admin, and 2, 0 and the unknown 9 as
// member, so an unknown role is never shown as more than a member.
TEST_F(AccountRenderings, OrganisationsMembersAndBots) {
  // The More line has to be runnable as it stands: it repeats the request's filters, quotes "a b"
  // for its space and gives --usernames once per name, then adds the cursor. Among the bots, the
  // item without an account gets no row but still counts, so one row with state 1 and that item
  // make "Active: 2". State 0 prints as <UNSET>.
  Check({
      // The VERIFIED column only when a member has one; then it is never "-".
      {"org members", R"({"slug":"acme","q":"a b","usernames":["ann","bob"]})", kMembers,
       "MEMBER  NAME  ROLE    JOINED      VERIFIED\n"
       "ann     Ann   owner   2020-01-01  github:ann, oidc:\n"
       "bob     -     member  2020-01-02  \n"
       "More: quav org members acme --q \"a b\" --usernames ann --usernames bob --cursor C2\n"},
      {"org members", R"({"slug":"acme","limit":5})",
       R"({"items":[{"username":"cy","display_name":"Cy","role":3,"joined_at":"j",
           "account_id":"c"}],"page":{}})",
       "MEMBER  NAME  ROLE   JOINED\ncy      Cy    admin  j\n"},
      {"org bot", "{}",
       R"({"account":{"id":"ac_1","username":"helper","display_name":"Helper","created_at":"c"},
           "bot":{"is_default":true,"state":1}})",
       "Created @helper (Helper): an organization bot, no login credentials. Add it to a group "
       "before it posts there.\nIt is the organization's default bot.\n"},
      {"org bots", "{}", R"({"items":[]})", "No bots yet: make one with quav org bot\n"},
      {"org bots", "{}",
       R"({"items":[{"account":{"id":"ac_1","username":"h","display_name":"H","created_at":"c"},
           "is_default":true,"state":1},{"state":1},
           {"account":{"id":"ac_2","username":"g","display_name":"","created_at":"d"},
           "state":0}],"max":5})",
       "ID    BOT  NAME  STATE    DEFAULT  CREATED\n"
       "ac_1  h    H     active   yes      c\n"
       "ac_2  g    -     <UNSET>  -        d\n"
       "Active: 2 of at most 5\n"},
      {"org bot-edit", "{}",
       R"({"bot":{"account":{"id":"a","username":"h","display_name":"Big H","created_at":"c"},
           "is_default":true,"state":1}})",
       "@h is \"Big H\", the organization's default bot\n"},
      {"org leave", R"({"slug":"acme","username":"bob"})", "{}",
       "bob is no longer a member of acme\n"},
  });
}

// The answer of org view holds just the organisation and the person's role in it; the member table
// comes from a second request that the renderer makes itself.
TEST_F(AccountRenderings, OrgViewAsksForTheMembers) {
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &c, {}};
  // For the first case. This answer has a next cursor, yet no More line is expected under a view.
  gw->Answer(200, kMembers);
  // For the second case: when the members cannot be had, the first line stands alone and the
  // command does not fail.
  gw->Answer(500, R"({"code":"INTERNAL","message":"x"})");
  // The heading has the display name with the slug in brackets, or the bare slug when there is no
  // display name, as in the second case.
  Check({{"org view", "{}", R"({"org":{"id":"o","slug":"acme.x","display_name":"Acme","role":3,
                                    "created_at":"c"}})",
          "Acme (acme.x): you are its admin\n"
          "MEMBER  NAME  ROLE    JOINED      VERIFIED\n"
          "ann     Ann   owner   2020-01-01  github:ann, oidc:\n"
          "bob     -     member  2020-01-02  \n"},
         {"org view", "{}", R"({"org":{"id":"o","slug":"acme","role":2,"created_at":"c"}})",
          "acme: you are its member\n"}},
        rd);
  ASSERT_EQ(gw->Requests().size(), 2u);
  // The path is built from the slug, acme.x, and not from the id "o"; the dot goes in unescaped.
  EXPECT_EQ(gw->Requests()[0].target, "/identity/v1/orgs/acme.x/members");
}

// An invitation to someone without an account has to carry all they need for a first sign-in: the
// one-time code, the login command and the accept command. The server's address is not in the
// answer, so the renderer asks for the sign-in status.
TEST_F(AccountRenderings, Invitations) {
  // Left open after a comma, so each case adds its last member and the closing brace. The second
  // case has no more to say than created, which it simply repeats.
  const std::string invited =
      R"({"invitation":{"org":"acme","username":"cy","role":3,"invited_by":"ann",
          "invited_at":"i","expires_at":"2027-01-06"},"created":true,"code":"K-1",)";
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &c, {}};
  // For the first case: the server given here becomes --server in the printed login command.
  gw->Answer(200, R"({"status":{"signed_in":true,"server":"https://acct.example",
      "device_id":"d","registered":true,"owner":"o","other_owners":[]}})");
  // For the second case: without a status the login command is printed without --server, and the
  // rest of the text stays.
  gw->Answer(500, R"({"code":"INTERNAL","message":"x"})");
  // The lines both cases begin with. The second sentence is there because created is true; the
  // later case with created false ends after the first sentence and prints no code.
  const std::string block =
      "Invited cy to acme as admin; the invitation waits for their answer until 2027-01-06\n"
      "No account had the username cy: the invitation made it.\n";
  // The code appears twice, alone on its line for copying and again inside the login command, and
  // the two must agree.
  Check({{"org invite", "{}", invited + R"("code_expires_at":"2027-01-01"})",
          block +
              "Give them this one-time code, shown only now (valid until 2027-01-01):\n\n  K-1\n\n"
              "They set their password and sign in with:\n\n  quav auth login --server "
              "https://acct.example --email cy --reset-code K-1\n\n"
              "then accept with: quav invitation accept acme\n"},
         {"org invite", "{}", invited + R"("created":true})",
          block + "Give them this one-time code, shown only now (valid until ):\n\n  K-1\n\n"
                  "They set their password and sign in with:\n\n  quav auth login --email cy "
                  "--reset-code K-1\n\n"
                  "then accept with: quav invitation accept acme\n"}},
        rd);
  // One status request for each invitation that made an account.
  EXPECT_EQ(gw->Requests().size(), 2u);
  // One answer for two commands, the organisation's list and the person's own, which are expected
  // to print the same line.
  const std::string items =
      R"({"items":[{"org":"acme","username":"cy","role":2,"invited_by":"someone",
          "invited_at":"i","expires_at":"e"}]})";
  // In org find, membership outranks an invitation: ann has both flags and reads "(a member)", al
  // is just invited, and au has neither and gets no note. Role 0 is an invitation as member.
  // Revoke and decline have empty answers, so their lines are made from the request.
  Check({
      {"org invite", "{}",
       R"({"invitation":{"org":"acme","username":"cy","role":0,"invited_by":"ann",
           "invited_at":"i","expires_at":"e"},"created":false})",
       "Invited cy to acme as member; the invitation waits for their answer until e\n"},
      {"org revoke", R"({"slug":"acme","username":"cy"})", "{}",
       "The invitation of cy to acme is withdrawn\n"},
      {"org invitations", R"({"slug":"acme"})", items,
       "acme: cy as member, invited by someone, until e\n"},
      {"invitation list", "{}", items, "acme: cy as member, invited by someone, until e\n"},
      {"invitation list", "{}", R"({"items":[]})", "No pending invitations\n"},
      {"org find", R"({"slug":"acme","match":"zed"})", R"({"items":[]})",
       "No account matches \"zed\"; someone without one signs up first, with a sign-up code "
       "from the server's operator\n"},
      {"org find", R"({"slug":"acme","match":"a"})",
       R"({"items":[{"id":"1","username":"ann","display_name":"Ann","member":true,
           "invited":true},{"id":"2","username":"al","display_name":"Al","invited":true},
           {"id":"3","username":"au","display_name":"Au"}]})",
       "ann\tAnn (a member)\nal\tAl (invited)\nau\tAu\n"},
      {"invitation accept", R"({"slug":"acme"})",
       R"({"org":{"id":"o","slug":"acme","role":3,"created_at":"c"}})",
       "You joined acme as admin\n"},
      {"invitation decline", R"({"slug":"acme"})", "{}", "You declined the invitation to acme\n"},
  });
}

// Device list and subject view are readers because their answers lack something: which device this
// one is, and the state of a linked GitHub item. The rest word what they were given.
TEST_F(AccountRenderings, WorkRecordsEachKeyBoundOnce) {
  for (std::string_view words : {"project list", "project view", "project github", "subject list",
                                 "subject request", "subject withdraw", "subject answer",
                                 "subject requests", "webhook coverage", "webhook object-events"}) {
    EXPECT_TRUE(sayers().contains(words)) << words;
    EXPECT_FALSE(readers().contains(words)) << words;
  }
  for (std::string_view words : {"device list", "subject view"}) {
    EXPECT_TRUE(readers().contains(words)) << words;
    EXPECT_FALSE(sayers().contains(words)) << words;
  }
}

// The list does not say which device is asking, so the renderer compares each id with the
// device_id of the sign-in status and marks the match.
TEST_F(AccountRenderings, DevicesMarkThisOne) {
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &c, {}};
  // The id dv_2 is the one that gets "(this device)" in the first case's table.
  gw->Answer(200, R"({"status":{"signed_in":true,"device_id":"dv_2","registered":true,
      "owner":"o","other_owners":[]}})");
  gw->Answer(500, R"({"code":"INTERNAL","message":"x"})");
  // Three devices for three wordings of state: active with a control word, revoked, where the
  // control word is dropped although control is set, and control 0, which reads "unspecified". A
  // missing online reads as no, and an empty name as "-".
  const std::string devices =
      R"({"items":[{"id":"dv_1","name":"Laptop","state":1,"registered_at":"r",
          "last_seen_at":"2020-01-02T03:04:00Z","online":true,"control":3},
         {"id":"dv_2","name":"","state":2,"registered_at":"r","last_seen_at":"s","control":1},
         {"id":"dv_3","name":"Pad","state":1,"registered_at":"r","last_seen_at":"s","control":0}]})";
  // The last seen time is printed as it came, with its Z and without the shift to local time that
  // other tables have. An empty list still prints the header.
  Check({{"device list", "{}", devices,
          "DEVICE              NAME    STATE                 ONLINE  LAST SEEN\n"
          "dv_1                Laptop  active, disconnected  yes     2020-01-02T03:04:00Z\n"
          "dv_2 (this device)  -       revoked               no      s\n"
          "dv_3                Pad     active, unspecified   no      s\n"},
         {"device list", "{}", R"({"items":[]})", "DEVICE  NAME  STATE  ONLINE  LAST SEEN\n"}},
        rd);
}

// The two projects differ in what the wording depends on: personal or an organisation's, active or
// archived, changeable or just readable, without and with repositories.
TEST_F(AccountRenderings, ProjectsAndGitHubItems) {
  // The line break in the name is deliberate: the list keeps the first line, "Demo", and the view
  // drops the break and prints "Demomore", so neither lets a name break its layout.
  const std::string local =
      R"({"id":"pr_1","name":"Demo\nmore","owner":"local","state":1,"can_manage":true,
          "version":"v1","created_by":"ann","created_at":"2020-01-01T00:00:00Z",
          "updated_at":"u"})";
  // The description has a heading mark and more than one paragraph; the view shows its first line
  // without the mark, "Shop".
  const std::string org =
      R"({"id":"pr_2","name":"Site","org":"acme","state":2,"can_manage":false,"version":"v2",
          "created_by":"ann","created_at":"2020-01-01T00:00:00Z","updated_at":"u",
          "archived_at":"2020-01-03T00:00:00Z","description":"# Shop\n\nmore",
          "repos":[{"owner":"acme","name":"web","added_by":"bob",
                    "added_at":"2020-01-02T00:00:00Z"}]})";
  // What stands under a list depends on copy_synced_at: present, it says that the list is the
  // host's copy and from when; absent, with a personal project in the list, it invites to sign in.
  // For GitHub items kind 2 is a pull request and 0 an issue, state 3 is merged and 0 open, and
  // checks 0 leaves the line out. With owner_changed true a repository prints as not covered
  // although its own flag says covered.
  Check({
      {"project list", "{}", R"({"items":[)" + local + "," + org + R"(],"page":{}})",
       "NAME  WHOSE     STATE     REPOSITORIES  YOU     ID\n"
       "Demo  personal  active    -             manage  pr_1\n"
       "Site  acme      archived  acme/web      read    pr_2\n"
       "Kept on this device while you are signed out; sign in for your organizations' "
       "projects: quav auth login\n"},
      {"project list", "{}",
       R"({"items":[)" + org + "," + local +
           R"(],"page":{"next_cursor":"C"},"copy_synced_at":"2020-01-03T00:00:00Z"})",
       "NAME  WHOSE     STATE     REPOSITORIES  YOU     ID\n"
       "Site  acme      archived  acme/web      read    pr_2\n"
       "Demo  personal  active    -             manage  pr_1\n"
       "From this host's copy, last current 2020-01-03 09:00: the server cannot be reached\n"
       "More: quav project list --cursor C\n"},
      {"project list", "{}", R"({"items":[],"page":{}})", "No projects\n"},
      {"project view", "{}", R"({"project":)" + org + "}",
       "Site (pr_2)\n"
       "  whose:        organization acme\n"
       "  state:        archived since 2020-01-03 09:00\n"
       "  description:  Shop\n"
       "  repositories:\n"
       "    acme/web (bound by bob, 2020-01-02 09:00)\n"
       "  you may read it; its organization's owner and admins change it\n"
       "  created by ann, 2020-01-01 09:00; version v2\n"},
      {"project view", "{}", R"({"project":)" + local + "}",
       "Demomore (pr_1)\n"
       "  whose:        personal, kept on this device while you are signed out\n"
       "  state:        active\n"
       "  repositories: none\n"
       "  you may change it\n"
       "  created by ann, 2020-01-01 09:00; version v1\n"},
      {"project github", R"({"project":"pr_1","repo":"acme/web","number":7})",
       R"({"item":{"repo":"acme/web","number":7,"kind":2,"state":3,"draft":true,
           "title":"Fix\u001b[31m it","url":"https://gh/acme/web/pull/7","checks":2,
           "review":3,"at":"2020-01-02T00:00:00Z"}})",
       "acme/web#7 Fix it (pull request, merged, draft)\n"
       "  checks:  all 0 checks passed: https://gh/acme/web/pull/7/checks\n"
       "  review:  changes requested\n"
       "  as of:   2020-01-02 09:00\n"
       "  https://gh/acme/web/pull/7\n"},
      {"project github", R"({"project":"pr_1","repo":"acme/web","number":7})",
       R"({"item":{"repo":"acme/web","number":7,"kind":0,"state":0,"title":"T","url":"u",
           "checks":0,"at":"a"}})",
       "acme/web#7 T (issue, open)\n  as of:   a\n  u\n"},
      {"project github", R"({"project":"pr_1","repo":"acme/web","number":7})", "{}",
       "acme/web#7: state not shown: its state is not known\n"},
      {"project github", R"({"project":"pr_1","repo":"acme/web","number":7})", R"({"unknown":1})",
       "acme/web#7: state not shown: the project binds no acme/web, so its state is not "
       "followed\n"},
      {"webhook object-events", "{}",
       R"({"object":"gh:acme/web#7","title":"Fix","version":3,"items":[],"more":true})",
       "gh:acme/web#7 Fix, version 3\n  nothing after it\n"
       "  more: ask again after the last version\n"},
      {"webhook object-events", "{}",
       R"({"object":"o","title":"T","version":3,"items":[{"version":2,"adaptive_card":"",
           "facts":{"source":"github","event":"opened","level":1,"key":"k"},"closes":true,
           "received_at":"2020-01-02T00:00:00Z"}],"more":false})",
       "o T, version 3\n  2  2020-01-02 09:00  opened, closes earlier ones\n"},
      {"webhook coverage", "{}",
       R"({"repositories":[{"name":"acme/web","covered":true,"connection_id":"cn_1",
           "connection_login":"acme","private":true},{"name":"acme/api","covered":true},
           {"name":"acme/x","covered":false}],"owner_changed":false})",
       "acme/web\tcovered by cn_1 (acme), private\nacme/api\tcovered by \nacme/x\tnot covered\n"},
      {"webhook coverage", "{}",
       R"({"repositories":[{"name":"acme/web","covered":true,"connection_id":"cn_1"}],
           "owner_changed":true})",
       "Owner changed: the Project is no longer under the owner this App webhook was made "
       "for; nothing is delivered until a webhook is made for the new owner.\n"
       "acme/web\tnot covered\n"},
      {"webhook coverage", "{}", R"({"repositories":[],"owner_changed":true})",
       "Owner changed: the Project is no longer under the owner this App webhook was made "
       "for; nothing is delivered until a webhook is made for the new owner.\n"
       "The Project binds no repository.\n"},
  });
}

// The same subject command has two shapes: an outline for someone who takes no part, with a count
// of participants and a way to ask, and the full record for a participant.
TEST_F(AccountRenderings, SubjectsAndJoinRequests) {
  // With outline true there are no participant names, just the manager and a count of 4. The list
  // turns that into "ann* and 3 more", the manager being one of the four.
  const std::string outline =
      R"({"id":"sj_1","project":"pr_1","title":"Design","state":1,"manager":"ann",
          "can_manage":false,"version":"v1","created_by":"ann","created_at":"2020-01-01T00:00:00Z",
          "updated_at":"2020-01-02T00:00:00Z","outline":true,"participant_count":4})";
  // The full record, with the cases that change a line: ann added herself, so no "added by"
  // follows her name, the chat has no title and is gone, and both closed_at and archived_at are
  // set while the state line speaks of closing alone.
  const std::string part =
      R"({"id":"sj_2","project":"pr_1","org":"acme","title":"Build","state":2,"manager":"ann",
          "participants":[{"member":"ann","joined_at":"2020-01-01T00:00:00Z","added_by":"ann"},
                          {"member":"bob","joined_at":"2020-01-01T00:00:00Z","added_by":"ann"}],
          "can_manage":true,"version":"v2","created_by":"ann",
          "created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-02T00:00:00Z",
          "closed_at":"2020-01-03T00:00:00Z","archived_at":"2020-01-04T00:00:00Z",
          "links":[{"chat":"ch_1","title":"","linked_by":"bob",
                    "linked_at":"2020-01-02T00:00:00Z","gone":true}],
          "pending_join_requests":2,
          "github":{"repo":"acme/web","number":7,"url":"https://gh/7","linked_by":"bob",
                    "linked_at":"2020-01-02T00:00:00Z"}})";
  // These cases run without a host, which works for subject view because the outline links no
  // GitHub item to look up. A request's note is cut to its first line, so "let me" stays and "in"
  // goes. Withdraw says nothing on success.
  Check({
      {"subject list", R"({"project":"pr_1"})",
       R"({"items":[)" + outline + "," + part + R"(],"page":{"next_cursor":"C"}})",
       "TITLE   STATE   PARTICIPANTS (* MANAGES)            UPDATED           ID\n"
       "Design  open    ann* and 3 more (you take no part)  2020-01-02 09:00  sj_1\n"
       "Build   closed  ann*, bob                           2020-01-02 09:00  sj_2\n"
       "More: quav subject list pr_1 --cursor C\n"},
      {"subject list", R"({"project":"pr_1"})", R"({"items":[],"page":{}})", "No subjects\n"},
      {"subject view", "{}", R"({"subject":)" + outline + "}",
       "Design (sj_1)\n"
       "  in:           project pr_1, personal\n"
       "  state:        open\n"
       "  manager:      ann\n"
       "  participants: 4\n"
       "  you take no part in it: its participants, Sessions, board and memory are theirs\n"
       "  ask to join: quav subject request sj_1 [--note TEXT]\n"
       "  created 2020-01-01 09:00; version v1\n"},
      {"subject request", "{}",
       R"({"request":{"subject":"sj_1","member":"bob","note":"let me\nin","state":1,
           "requested_at":"r"}})",
       "bob's request to join sj_1: waiting for an answer\n  note: let me\n"},
      {"subject answer", "{}",
       R"({"request":{"subject":"sj_1","member":"bob","state":2,"requested_at":"r",
           "answered_by":"ann"}})",
       "bob's request to join sj_1: approved by ann\n"},
      {"subject withdraw", "{}", "{}", ""},
      {"subject requests", R"({"id":"sj_1"})",
       R"({"items":[{"subject":"sj_1","member":"bob","state":1,
           "requested_at":"2020-01-02T00:00:00Z"}]})",
       "MEMBER  ASKED             NOTE\nbob     2020-01-02 09:00  -\n"
       "Answer: quav subject answer sj_1 USERNAME --approve (or --approve=false)\n"},
      {"subject requests", R"({"id":"sj_1"})", R"({"items":[]})", "No join requests waiting\n"},
  });
  // A subject the person takes part in, with its GitHub item's state asked of the host; a
  // failed lookup says nothing more of it.
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &c, {}};
  // For the first view: 2 failed of 5 checks and review 3 become "2 of 5 checks failed; changes
  // requested".
  gw->Answer(200, R"({"item":{"repo":"acme/web","number":7,"kind":2,"state":1,"title":"T",
      "url":"u","checks":3,"checks_total":5,"checks_failed":2,"review":3,"at":"a"}})");
  // For the second view: the link from the subject's own record stays, and the state line under it
  // is missing.
  gw->Answer(500, R"({"code":"INTERNAL","message":"x"})");
  // The text up to where the looked-up state goes. Head and tail are kept apart so that the two
  // cases differ in that one line and nothing else.
  const std::string head =
      "Build (sj_2)\n"
      "  in:           project pr_1, organization acme\n"
      "  state:        closed since 2020-01-03 09:00\n"
      "  manager:      ann\n"
      "  participants:\n"
      "    ann (joined 2020-01-01 09:00)\n"
      "    bob (joined 2020-01-01 09:00, added by ann)\n"
      "  group chats:\n"
      "    (no title) ch_1 (linked by bob, 2020-01-02 09:00, gone)\n"
      "  github:       acme/web#7 (linked by bob, 2020-01-02 09:00)\n"
      "                https://gh/7\n";
  const std::string tail =
      "  join requests waiting: 2 (quav subject requests sj_2)\n"
      "  you manage it\n"
      "  created by ann, 2020-01-01 09:00; version v2\n";
  // The first case puts the state line between the halves, indented to sit under the github entry;
  // the second joins the halves directly.
  Check({{"subject view", "{}", R"({"subject":)" + part + "}",
          head + "                pull request, open: 2 of 5 checks failed; changes requested\n" +
              tail},
         {"subject view", "{}", R"({"subject":)" + part + "}", head + tail}},
        rd);
  // Both views asked, also the one whose lookup failed; the index below needs at least one
  // request.
  ASSERT_EQ(gw->Requests().size(), 2u);
  // The repository's slash is escaped because it is a query value, and the parameters stand in
  // this fixed order, so the comparison is exact.
  EXPECT_EQ(gw->Requests()[0].target,
            "/webhooks/v1/projects/pr_1/github-item?number=7&repo=acme%2Fweb");
}

// Agents on this device are worded from the record, those on another device from the device's name
// alone. The second half of the test covers the latter, which Render has no way to set up.
TEST_F(AccountRenderings, HostedAgents) {
  // Presence in one map is checked here, without the check for absence from the other that earlier
  // tests make.
  for (std::string_view words : {"agent activity", "inbox list"}) {
    EXPECT_TRUE(sayers().contains(words)) << words;
  }
  for (std::string_view words : {"agent create", "agent view", "agent edit", "agent pause",
                                 "agent resume", "agent delete", "agent list"}) {
    EXPECT_TRUE(readers().contains(words)) << words;
  }
  // An agent object left open after a comma, so a case can add its workdir, scope or problem and
  // close the braces itself.
  const std::string agent =
      R"({"agent":{"name":"rev","description":"","harness":"codex","instructions":"",
          "listed":false,"created_at":"c","updated_at":"u","paused":false,)";
  // The mode's words come from modeSays, so rewording a mode does not break these cases; an agent
  // without a mode reads like mode 1. A scope entry prints as pr_1, or as org:acme/sj_1 when it
  // has an organisation and a subject. Activity traced: 3 of 3 + 1 is 75%, and 1250 ms prints as
  // 1.3s. With no success and no failure there is no rate, and without sessions one line is all.
  Check({
      {"agent create", "{}", agent + R"("workdir":"/w","mode":1,"scope":[{"project_id":"pr_1"},
           {"project_id":"pr_2","org_id":"acme","subject_id":"sj_1"}]}})",
       "Agent rev created on this device; it starts in /w with codex and " + modeSays(1) +
           "\nIts scope: pr_1, org:acme/sj_1; their participants who share a subject with you "
           "may hand it work\n"
           "The server does not list it yet: this host offers it while signed in; quav agent "
           "view rev says when it is listed\n"},
      {"agent edit", "{}", agent + R"("problem":"no harness"}})",
       "Agent rev changed; it starts in  with codex and " + modeSays(1) +
           "\nOnly you hand it work: give it a scope (quav agent edit rev --scope "
           "PROJECT[/SUBJECT]) so the participants of those subjects you take part in may hand "
           "it work too\nThe server does not list it yet: no harness\n"},
      {"agent delete", R"({"name":"rev"})", "{}",
       "Agent rev deleted; its sessions stay on this device\n"},
      {"agent delete", "{}", "{}", "Agent deleted; its sessions stay on this device.\n"},
      {"agent activity", R"({"agent_name":"rev"})",
       R"({"days":1,"since":"s","sessions":1,"succeeded":3,"failed":1,"turns":4,
           "average_turn_ms":1250})",
       "rev had 1 session on this device in the last 1 day: 3 succeeded, 1 failed\n"
       "Success rate 75%; 4 turns ended, 1.3s on average\n"},
      {"agent activity", R"({"agent_name":"rev"})",
       R"({"days":7,"since":"s","sessions":2,"succeeded":0,"failed":0,"turns":0,
           "average_turn_ms":0})",
       "rev had 2 sessions on this device in the last 7 days: 0 succeeded, 0 failed\n"
       "None has ended a turn yet; no turn ended\n"},
      {"agent activity", R"({"agent_name":"rev"})",
       R"({"days":0,"since":"s","sessions":0,"succeeded":0,"failed":0,"turns":0,
           "average_turn_ms":0})",
       "rev had no sessions on this device in the last 0 days\n"},
  });
  // Done on the device that hosts it: one line naming that device.
  for (const auto& [words, said] : std::vector<std::pair<std::string, std::string>>{
           {"agent pause",
            "Hosted on Laptop: the pause is delivered to that device and takes "
            "effect when it is online.\n"},
           {"agent resume",
            "Hosted on Laptop: the resume is delivered to that device and takes "
            "effect when it is online.\n"},
           {"agent edit",
            "Hosted on Laptop: your changes are delivered to that device and take "
            "effect when it is online.\n"}}) {
    // Neither desc nor v is set, as there is no record to show. The renderer therefore has to look
    // at hostedOn before it touches the record.
    result res;
    res.hostedOn = "Laptop";
    std::ostringstream out;
    // Called straight from the map, since Render would read a record from JSON and leave hostedOn
    // empty. The default reader and the empty request show that the line needs nothing but the
    // device's name.
    readers().at(words)(reader{}, out, rec{}, res);
    EXPECT_EQ(out.str(), said) << words;
  }
  result res;
  res.hostedOn = "Laptop";
  std::ostringstream out;
  // Delete stands outside the loop because its wording differs: a revoked device takes no
  // delivery, so the text has to hold for that case too.
  readers().at("agent delete")(reader{}, out, rec{}, res);
  EXPECT_EQ(out.str(),
            "Hosted on Laptop: the agent goes when that device takes the delivery, or went "
            "already if that device is revoked; its sessions stay on that device.\n");
}

// Signed out, an agent is worded without the account's scope and listing; its view says how it
// starts, what it is for and with what.
TEST_F(AccountRenderings, AgentsOfAPersonSignedOutAndTheirView) {
  // The record alone cannot tell whether the person is signed in; listed false would fit both. The
  // wording depends on the sign-in status that the client gives.
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &c, {}};
  // With signed_in false the lines about scope and listing give way to a single one about what
  // signing in would add.
  gw->Answer(200, R"({"status":{"signed_in":false,"device_id":"d","registered":false,
                      "owner":"local","other_owners":[]}})");
  // Paused, with a model, an effort and a description of two lines, so that each optional line of
  // the view has something to show.
  const std::string agent =
      R"({"agent":{"name":"rev","description":"Reviews\nchanges","harness":"codex",
          "instructions":"","listed":false,"created_at":"c","updated_at":"u","paused":true,
          "workdir":"/w","model":"o3","effort":"high"}})";
  // Closes both outputs, that of create and that of view.
  const std::string signed_out =
      "Signed out, you hand it work on this device; once you sign in (quav auth login) the "
      "account lists it, and a scope lets others hand it work too\n";
  // Create and view get the same record: create confirms in one line, while view adds what it is
  // for, what it runs with and that it is paused. The description is cut to its first line.
  Check({{"agent create", "{}", agent,
          "Agent rev created on this device; it starts in /w with codex and " + modeSays(1) + "\n" +
              signed_out},
         {"agent view", R"({"name":"rev"})", agent,
          "Agent rev of this device; it starts in /w with codex and " + modeSays(1) + "\n" +
              "  for:          Reviews\n"
              "  runs with:    model o3, effort high\n"
              "  paused:       it takes no new work (quav agent resume rev)\n" +
              signed_out}},
        rd);
  // Signed in, the view ends with the account's lines.
  auto in = std::make_shared<client::testing::Recorder>();
  // A recorder and client of its own, so that the signed-in status cannot be mixed up with the
  // answers queued for the first client.
  client::Client signed_in = client::Client::NewInProcess(in);
  in->Answer(200, R"({"status":{"signed_in":true,"device_id":"d","registered":true,
                      "owner":"a-1","other_owners":[]}})");
  // The opposite record: an empty description, no model or effort and not paused, so those three
  // lines are gone. No scope means that just the owner hands it work, and listed true brings the
  // line that the server lists it.
  EXPECT_EQ(Render("agent view", R"({"name":"rev"})",
                   R"({"agent":{"name":"rev","description":"","harness":"codex",
                       "instructions":"","listed":true,"created_at":"c","updated_at":"u",
                       "paused":false,"workdir":"/w"}})",
                   reader{base::Context(), &signed_in, {}}),
            "Agent rev of this device; it starts in /w with codex and " + modeSays(1) +
                "\nOnly you hand it work: give it a scope (quav agent edit rev --scope "
                "PROJECT[/SUBJECT]) so the participants of those subjects you take part in may "
                "hand it work too\n"
                "The server lists it: you, and those its scope allows, can hand it a session "
                "now\n");
}

// A card names its owner but not whether that is the person asking, so the renderer compares the
// owner with the username in the sign-in status.
TEST_F(AccountRenderings, TheAgentsOneMayHandWorkTo) {
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &c, {}};
  // The username ann makes the card ann:rev "yours"; the account's owner field, "o", has no part
  // in it.
  gw->Answer(200, R"({"status":{"signed_in":true,"username":"ann","device_id":"d",
      "registered":true,"owner":"o","other_owners":[]}})");
  gw->Answer(500, R"({"code":"INTERNAL","message":"x"})");
  // The second card has no serving device and is paused, which reads "offline (paused)", and no
  // mode, which reads "-".
  const std::string cards =
      R"({"items":[{"id":"ann:rev","owner":"ann","name":"rev","description":"Reviews\nmore",
          "serving_device":"dv_1","serving_device_name":"Laptop","mode":4},
         {"id":"bob:fix","owner":"bob","name":"fix","description":"","paused":true}]})";
  // The status answer serves the first case and the failure the second. The hint on how to hand
  // over a session appears just in the second, because its request names a subject to put into the
  // command.
  Check({{"agent list", "{}", cards,
          "AGENT    WHOSE              MODE   DEVICE            DESCRIPTION\n"
          "ann:rev  yours              edits  Laptop            Reviews\n"
          "bob:fix  bob's (its scope)  -      offline (paused)  -\n"},
         // Without the status, no card is the person's own.
         {"agent list", R"({"subject":"sj_1"})", cards,
          "AGENT    WHOSE              MODE   DEVICE            DESCRIPTION\n"
          "ann:rev  ann's (its scope)  edits  Laptop            Reviews\n"
          "bob:fix  bob's (its scope)  -      offline (paused)  -\n"
          "Hand one a session: quav op send --kind create --subject-id sj_1 --agent "
          "OWNER:NAME\n"}},
        rd);
  // An empty list says why it may be empty, and with a subject given the reason is that subject's.
  // No host is needed, as there is no card whose owner has to be compared.
  Check({{"agent list", R"({"subject":"sj_1"})", R"({"items":[]})",
          "No agent you may hand a session in this subject: yours, or a participant's whose "
          "scope holds it\n"},
         {"agent list", "{}", R"({"items":[]})",
          "No agents you may hand work to: yours, or those whose scope holds a subject you "
          "share\n"}});
}

// Five items, each made for different columns: a direct chat, a session without a title, a
// lifecycle notice, a flow decision and a device check.
TEST_F(AccountRenderings, Inbox) {
  // Reason 20 has no words of its own: in_2 shows "-", while in_3 takes its reason from the
  // lifecycle event and counts what went with it, leaving out the pin count of 0. Its BY column
  // names the lifecycle's actor, "ann's secretary", and not last_actor bob. A title equal to the
  // session's id counts as untitled. State 5 shows until when, if snoozed_until is there, else
  // just "snoozed".
  Check({
      {"inbox list", "{}", R"({"items":[],"unread":3})", "Nothing in your inbox\n3 unread\n"},
      {"inbox list", "{}",
       R"({"items":[
           {"id":"in_1","title":"","reasons":[5,10],"state":1,"last_actor":"ann",
            "updated_at":"2020-01-02T00:00:00Z","state_at":"s","chat":"ch_1","with":"bob",
            "events":5},
           {"id":"in_2","title":"se_9","reasons":[9,20],"state":5,"last_actor":"",
            "updated_at":"2020-01-02T00:00:00Z","state_at":"s","session":"se_9",
            "snoozed_until":"2020-01-05T00:00:00Z"},
           {"id":"in_3","title":"Design","reasons":[20],"state":2,"last_actor":"bob",
            "updated_at":"2020-01-02T00:00:00Z","state_at":"s","events":9,
            "lifecycle":{"object":{"kind":"subject","id":"sj_1","title":"Design"},
                         "more":[{"kind":"chat","id":"ch_2","title":"x"},
                                 {"kind":"chat","id":"ch_3","title":"y"}],
                         "event":"removed_you","actor":"ann","by_secretary":true,"at":"a",
                         "with":{"session":2,"chat":1,"pin":0}}},
           {"id":"in_4","title":"Pick","reasons":[12],"state":3,"last_actor":"",
            "updated_at":"2020-01-02T00:00:00Z","state_at":"s","flow_run":"fr_1",
            "flow_node":"n2","events":1},
           {"id":"in_5","title":"Check","reasons":[18],"state":5,"last_actor":"",
            "updated_at":"2020-01-02T00:00:00Z","state_at":"s","device":"dv_1"}],
         "page":{"next_cursor":"C3"},"unread":1})",
       "WHAT                      ABOUT                  WHY                                  "
       "STATE                           BY               CHANGED           ID\n"
       "chat with bob (5 events)  webhook event          a message, an external event         "
       "unread                          ann              2020-01-02 09:00  in_1\n"
       "an untitled session       -                      -                                    "
       "snoozed until 2020-01-05 09:00  -                2020-01-02 09:00  in_2\n"
       "Design (and 2 more)       subject sj_1           removed you with 1 chat, 2 sessions  "
       "read                            ann's secretary  2020-01-02 09:00  in_3\n"
       "Pick                      decide n2 in run fr_1  a flow run                           "
       "done                            -                2020-01-02 09:00  in_4\n"
       "Check                     device dv_1            a device check                       "
       "snoozed                         -                2020-01-02 09:00  in_5\n"
       "1 unread\nMore: quav inbox list --cursor C3\n"},
  });
}

}  // namespace
}  // namespace quav::cli

namespace quav::cli {
namespace {

// This host's own results in a few lines: its sign-in, its speech to text, what of its sessions
// is uploaded and learned from, the secretary, the plugins offered and a project made.
TEST(HostResults, WordedWhereTheyWereFields) {
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  // The expected local times rest on the zone set just above, so it has to come first: midnight
  // UTC prints as 09:00. Counts of zero are left out, so local_subjects 0 does not show beside "1
  // project, 2 sessions". For the wait commands the mark is compared with the request's after: 6
  // after 6 is no change, 7 after 6 is one, and without after neither is claimed. Speech with a
  // reason is not available, while off without a reason names the setting that turns it on. Queue
  // reads held or message to tell waiting from sent.
  Check({
      {"auth status", "{}",
       R"({"status":{"signed_in":false,"device_id":"dev_1","registered":false,"owner":"local",
           "other_owners":[{"owner":"a-2","username":"ann","unsent_messages":2}],
           "switch_cost":{"running_sessions":[],"unsent_messages":1,"local_projects":1,
             "local_sessions":2,"local_subjects":0}}})",
       "Signed out: this device works on its own, and keeps its work here\n"
       "  kept here:    1 project, 2 sessions\n"
       "  not uploaded: 1 message, until you sign in\n"
       "  this device:  dev_1, not registered with an account server yet\n"
       "  also here:    ann's work, 2 messages not uploaded\n"
       "Sign in with quav auth login\n"},
      {"auth status", "{}",
       R"({"status":{"signed_in":true,"server":"https://acct.example","username":"bob",
           "display_name":"Bob","device_id":"dev_1","registered":true,"link":3,
           "uploaded_at":"2020-01-02T00:00:00Z","owner":"a-1","other_owners":[]}})",
       "Signed in as bob (Bob) at https://acct.example\n"
       "  link:         connected\n"
       "  uploaded:     2020-01-02 09:00\n"
       "  this device:  dev_1\n"},
      {"speech status", "{}",
       R"({"speech":{"available":false,"engine":"none","reason":"built without it",
           "language":"auto","max_seconds":120,"off":true}})",
       "Speech to text is not available on this host: built without it\n"},
      {"speech status", "{}",
       R"({"speech":{"available":false,"engine":"whisper","language":"auto","max_seconds":120,
           "off":true}})",
       "Speech to text is off: quav config set speech.enabled true turns it on\n"},
      {"speech status", "{}",
       R"({"speech":{"available":true,"engine":"whisper","model":"base","language":"zh",
           "max_seconds":60}})",
       "Speech to text runs here on whisper, model base\n"
       "  language:     zh\n"
       "  at most:      60 s a recording\n"},
      // Signed out, upload being on uploads nothing.
      {"memory status", "{}",
       R"({"signed_in":false,"memory_capture":false,"upload":true,"upload_messages":true,
           "waiting_turns":0,"ready_turns":0})",
       "Signed out: no session is uploaded or learned from until you sign in (quav auth "
       "login)\n"},
      {"memory status", "{}",
       R"({"signed_in":true,"memory_capture":false,"upload":true,"upload_messages":false,
           "waiting_turns":2,"ready_turns":1,"last_upload_error":"server away"})",
       "Sessions are uploaded without their messages (session.upload_messages), so none is "
       "learned from\n"
       "  turns:        2 waiting to be learned from, 1 ready to report\n"
       "  upload:       failed: server away\n"},
      {"secretary status", "{}",
       R"({"secretary":{"state":2,"allow":"read","tools":["a","b"],"handed":[],
           "this_inbox_host":false,"following":[],"followed":[]}})",
       "The secretary is off on this device: quav config set secretary.enabled true turns it "
       "on\n"},
      {"secretary status", "{}",
       R"({"secretary":{"state":1,"harness":"claude","allow":"local","tools":["a","b","c"],
           "handed":[{"ref":"in_1","kind":"inbox","title":"t","state":2,"handed_at":"h"}],
           "this_inbox_host":true,"following":[],"followed":[],
           "session":{"session":{"id":"se_s","title":"Secretary","harness":"claude","state":1,
             "device_id":"d","version":"1","created_at":"c","updated_at":"u"},
             "runtime":{"id":"rt","session_id":"se_s","generation":1,"state":2,"readiness":1,
               "started_at":"s","observed_at":"o"},"status":4,"unread":false},
           "rotate_idle":"8h0m0s"}})",
       "The secretary is ready on this device, on claude\n"
       "  its session:  se_s (running, at its prompt): quav session messages se_s reads it\n"
       "  on its own:   it also starts, messages and archives sessions on this device "
       "(secretary.allow)\n"
       "  its tools:    3; quav secretary status --json names them\n"
       "  it holds:     1 thing handed to it\n"
       "  inbox:        this device works the account's inbox\n"
       "  turns:        a fresh session after 8h0m0s idle\n"},
      {"secretary wait", R"({"after":6})", R"({"mark":6})",
       "The secretary did not change meanwhile\n"
       "Its next change: quav secretary wait --after 6\n"},
      {"secretary wait", R"({"after":6})", R"({"mark":7})",
       "The secretary changed: quav secretary status says how it stands\n"
       "Its next change: quav secretary wait --after 7\n"},
      {"session seen", R"({"id":"se_s"})",
       R"({"summary":{"session":{"id":"se_s","title":"Fix login","harness":"codex","state":1,
           "device_id":"d","version":"2","created_at":"c","updated_at":"u"},"status":4,
           "unread":false}})",
       "Session Fix login marked seen\n"},
      {"session fork", R"({"id":"se_s"})", R"({"session_id":"se_f"})",
       "Forked se_s as se_f, from its last ended turn: quav session view se_f shows it\n"},
      {"session fork", R"({"id":"se_s"})", R"({"session_id":"","op_id":"op_1"})",
       "The fork of se_s was sent to its device as op op_1: quav op view op_1 follows it\n"},
      {"session queue", R"({"id":"se_s","text":"later"})",
       R"({"held":{"id":"hm_1","session_id":"se_s","text":"later","created_at":"c"}})",
       "Held for se_s: typed when the agent's turn ends (quav session held se_s lists it)\n"},
      {"session queue", R"({"id":"se_s","text":"now"})",
       R"({"message":{"id":"ms_1","author":1,"text":"now","revision":1,"final":true,
           "created_at":"c","updated_at":"u"}})",
       "Sent to se_s\nIts reply: quav session messages se_s --wait-ms 30000\n"},
      {"session place", R"({"id":"se_s","workdir":"/w"})",
       R"({"session":{"id":"se_s","title":"Fix login","harness":"codex","state":1,
           "device_id":"d","version":"2","created_at":"c","updated_at":"u","workdir":"/w"}})",
       "Session Fix login works in /w\n"},
      {"session unhold", R"({"id":"se_s","held_id":"hm_1"})", "{}",
       "Dropped the held message hm_1 of se_s: it is not typed\n"},
      {"session interrupt", R"({"id":"se_s"})", R"({"runtime_id":"rt_1"})",
       "Stopped the running turn of se_s; its run stays\n"},
      {"session wait", "{}",
       R"({"items":[{"id":"se_a","project_id":"","status":7,"unread":true},
                    {"id":"se_b","project_id":"pr_1","status":4,"unread":false}],"next":9})",
       // No host to name them: their titles are not known.
       "TITLE  STATUS  UNREAD  ID\n"
       "-      ready   unread  se_a\n"
       "-      idle    -       se_b\n"
       "Their next change: quav session wait --after 9\n"},
      {"session wait", R"({"after":9})", R"({"next":9})",
       "No session changed meanwhile\nTheir next change: quav session wait --after 9\n"},
      // No mark was given to wait past: nothing is said to have changed.
      {"secretary wait", "{}", R"({"mark":7})",
       "quav secretary status says how the secretary stands\n"
       "Its next change: quav secretary wait --after 7\n"},
      {"plugin offered", "{}", R"({"index":"","items":[]})",
       "No plugin index is set: quav config set plugin.index ADDRESS names one\n"},
      {"plugin offered", "{}", R"({"index":"https://p.example","items":[]})",
       "The plugin index https://p.example offers no plugins\n"},
      {"plugin offered", "{}",
       R"({"index":"https://p.example","items":[
           {"manifest":{"name":"feishu","version":"1.2","grants":[],"summary_en":"Chats"},
            "available":true},
           {"manifest":{"name":"old","grants":[]},"available":false,"reason":"not for linux"}]})",
       "PLUGIN  VERSION  HERE                           WHAT IT DOES\n"
       "feishu  1.2      can install                    Chats\n"
       "old     -        cannot install: not for linux  -\n"
       "Install one: quav plugin install --offered PLUGIN (from https://p.example)\n"},
      {"project create", "{}",
       R"({"project":{"id":"pr_1","name":"Alpha","owner":"local","state":1,"can_manage":true,
           "version":"1","created_by":"local","created_at":"c"}})",
       "Project Alpha created (pr_1): kept on this device while you are signed out\n"
       "Start a subject in it: quav subject create pr_1 TITLE\n"},
  });
}

}  // namespace
}  // namespace quav::cli
