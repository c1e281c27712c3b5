/*
 * Compares doctor records as text, with status, finding and fix in one string. The finding
 * functions are given hand-made statuses, and the reading functions are given lambdas that return
 * a value or throw. The connect tests drive a HarnessConnect over a Manager whose LookPath and Run
 * are lambdas, so no program is started. The last test builds an Assembly and runs what
 * doctorChecks returns, to fix which checks appear and in what order.
 */
#include "app/daemon/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/daemon/assembly.h"
#include "app/daemon/harness_connect.h"
#include "app/daemon/owner_stores.h"
#include "app/internal/mcpconnect/mcpconnect.h"
#include "app/internal/owners/owners.h"
#include "app/internal/store/store.h"
#include "app/module/speech/handler/handler.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "server/api/model/account.h"
#include "server/api/model/host.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
#include "server/api/model/speech.h"

namespace quav::daemon {
namespace {

using api::CheckStatus;
using ::testing::ElementsAre;

// A record as "name|title|status|finding|fix", the fix "-" when there is none.
std::string Line(const api::DoctorCheck& c) {
  // IsSetFix tells a missing fix from an empty one: a record without a fix ends in "-", one with
  // an empty fix would end in nothing.
  return c.Name + "|" + c.Title + "|" + std::string(api::String(c.Status)) + "|" + c.Finding + "|" +
         (c.IsSetFix() ? c.GetFix() : "-");
}

// The shorter form for the tables, such as "OK signed out: this host works on its own | -". It
// leaves out name and title, so the loops compare those on their own.
std::string Finding(const api::DoctorCheck& c) {
  return std::string(api::String(c.Status)) + " " + c.Finding + " | " +
         (c.IsSetFix() ? c.GetFix() : "-");
}

// Has a row for each outcome of accountFinding, and two for the states whose text changes with a
// link error.
TEST(AccountFindingTest, Table) {
  // Username and server are set even when signed_in is false, so the first row also shows that a
  // signed-out finding leaves them out.
  auto status = [](bool signed_in, std::optional<api::LinkState> link,
                   std::optional<std::string> link_error = std::nullopt,
                   std::optional<std::string> upload_error = std::nullopt) {
    api::AccountStatus s;
    s.SignedIn = signed_in;
    s.Username = "ana";
    s.Server = "https://acct.example";
    s.Link = link;
    s.LinkError = std::move(link_error);
    s.UploadError = std::move(upload_error);
    return s;
  };
  using L = api::LinkState;
  // The first two rows give a link state that must not matter: CONNECTED while signed out, and
  // DISCONNECTED on a host that is not resident.
  struct Case {
    api::AccountStatus s;
    bool resident;
    const char* want;
  } cases[] = {
      {status(false, L::CONNECTED), true, "OK signed out: this host works on its own | -"},
      {status(true, L::DISCONNECTED), false,
       "OK signed in as ana on https://acct.example; a host of one command holds no link | -"},
      {status(true, L::CONNECTING), true,
       "WARN signed in as ana on https://acct.example, not connected: connecting | check that "
       "https://acct.example is reachable from this device; quav retries on its own"},
      {status(true, L::CONNECTING, "dial tcp: refused"), true,
       "WARN signed in as ana on https://acct.example, not connected: dial tcp: refused | check "
       "that https://acct.example is reachable from this device; quav retries on its own"},
      {status(true, L::CONNECTED, std::nullopt, "413 too large"), true,
       "WARN signed in as ana on https://acct.example, connected, but this device's uploads "
       "fail: 413 too large | what this device made since does not reach your other devices; "
       "quav retries every round, and the host's log says when it started (quav host logs)"},
      {status(true, L::CONNECTED), true,
       "OK signed in as ana on https://acct.example, connected | -"},
      {status(true, L::DISCONNECTED), true,
       "FAIL disconnected from another of your devices | reconnect it here: quav device reconnect"},
      {status(true, std::nullopt), true,
       "WARN signed in as ana on https://acct.example: the link is off (link.device_link) | sign "
       "in again if the server refused this device: quav auth login"},
      {status(true, L::OFF, "device revoked"), true,
       "WARN signed in as ana on https://acct.example: device revoked | sign in again if the "
       "server refused this device: quav auth login"},
  };
  // The name and title must stay the same whatever the status, so they are compared for every row.
  for (const Case& c : cases) {
    api::DoctorCheck got = accountFinding(c.s, c.resident);
    EXPECT_EQ(Finding(got), c.want);
    EXPECT_EQ(got.Name, "account");
    EXPECT_EQ(got.Title, "The account server");
  }
  // Without a username or a server, who is empty.
  api::AccountStatus bare;
  // Username and Server stay unset here, which leaves nothing between "as " and the comma in the
  // text below.
  bare.SignedIn = true;
  bare.Link = L::CONNECTED;
  EXPECT_EQ(accountFinding(bare, true).Finding, "signed in as , connected");
  // The lambda needs its return type written out: its body just throws, so the type would
  // otherwise be void and it would not fit the std::function. The error's text must come through
  // unchanged.
  EXPECT_EQ(
      Line(checkAccount([]() -> api::AccountStatus { throw base::Error("link: closed"); }, true)),
      "account|The account server|WARN|its status cannot be read: link: closed|-");
}

// Runs one list of five harnesses through checkHarnesses with a table of one's own and again with
// the built-in table, then a listing that throws.
TEST(HarnessFindingTest, Table) {
  auto harness = [](std::string name, bool available, bool is_default) {
    auto h = std::make_shared<api::Harness>();
    // Program is built from h->Name and not from name, which has been moved from by then.
    h->Name = std::move(name);
    h->Program = "/usr/bin/" + h->Name;
    h->Availability = available ? api::Availability::AVAILABLE : api::Availability::UNAVAILABLE;
    h->IsDefault = is_default;
    return h;
  };
  api::ListHarnessesResult list;
  // This one and the next are both unavailable and differ in IsDefault, which is what makes the
  // first a FAIL and the second a WARN.
  auto missing_default = harness("claude", false, true);
  missing_default->Reason = "claude is not installed";
  // No Reason is set, so its finding is empty and the expected line has two bars side by side.
  auto missing = harness("kimi", false, false);
  // Available, but with a warning: it must come out as a WARN although the program was found.
  auto warned = harness("codex", true, false);
  warned->Warning = "codex 0.99 is newer than the tested 0.50";
  auto fine = harness("dsh", true, false);
  fine->Version = "1.4.2";
  fine->Capabilities = std::vector<std::string>{"models", "resume"};
  // Has no Version, so the finding says "found" where dsh shows 1.4.2.
  auto unversioned = harness("echo", true, false);
  unversioned->Capabilities = std::vector<std::string>{"resume"};
  list.Items = std::vector<std::shared_ptr<api::Harness>>{missing_default, missing, warned, fine,
                                                          unversioned};
  std::vector<std::string> got;
  // The lambda returns a copy of the list, so the same rows can be used again for the built-in
  // case.
  for (const api::DoctorCheck& c : checkHarnesses([&] { return list; }, false)) {
    got.push_back(Line(c));
  }
  // The end of the fix that both unavailable rows share when the table is not the built-in one.
  const std::string install =
      ", or change its command in session.harnesses (quav config get session.harnesses --json "
      "names where it is set)";
  // ElementsAre compares count and order as well as text, so a dropped, added or moved record
  // fails.
  EXPECT_THAT(got,
              ElementsAre("harness.claude|Harness claude|FAIL|claude is not installed|install "
                          "/usr/bin/claude" +
                              install,
                          "harness.kimi|Harness kimi|WARN||install /usr/bin/kimi" + install,
                          "harness.codex|Harness codex|WARN|codex 0.99 is newer than the tested "
                          "0.50|update quav, or keep using it knowing what may be misread",
                          "harness.dsh|Harness dsh|OK|/usr/bin/dsh 1.4.2; models, resume|-",
                          "harness.echo|Harness echo|OK|/usr/bin/echo found; resume|-"));

  // The built-in table is in no file: its fix is a table of one's own.
  std::vector<api::DoctorCheck> built_in = checkHarnesses([&] { return list; }, true);
  // ASSERT ends the test here when there are no records, as built_in[0] would read past the end of
  // an empty vector.
  ASSERT_FALSE(built_in.empty());
  EXPECT_EQ(Line(built_in[0]),
            "harness.claude|Harness claude|FAIL|claude is not installed|install /usr/bin/claude: "
            "the built-in harness table runs it from the search path; quav config set "
            "session.harnesses gives this host a table of your own");

  std::vector<api::DoctorCheck> failed = checkHarnesses(
      []() -> api::ListHarnessesResult { throw base::Error("session: closed"); }, false);
  // A failed listing must give exactly one record, and its name is plain "harnesses".
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Line(failed[0]), "harnesses|Harnesses|WARN|they cannot be listed: session: closed|-");
}

// Covers the two states that decide by themselves, then three others where the reason decides.
TEST(SecretaryFindingTest, Table) {
  auto secretary = [](api::SecretaryState state, std::optional<std::string> reason,
                      std::optional<std::string> harness = std::nullopt) {
    api::Secretary s;
    s.State = state;
    s.Reason = std::move(reason);
    s.Harness = std::move(harness);
    return s;
  };
  using S = api::SecretaryState;
  // The OFF row carries a reason that must not show up. ELSEWHERE has neither reason nor harness,
  // so it reads as ready with an empty name, which leaves two spaces before the bar.
  struct Case {
    api::Secretary s;
    const char* want;
  } cases[] = {
      {secretary(S::OFF, "whatever"), "OK off (secretary.enabled) | -"},
      {secretary(S::UNAVAILABLE, "kimi has no structured channel"),
       "WARN unavailable: kimi has no structured channel | set secretary.harness to a harness "
       "that quav harness list says can be the secretary"},
      {secretary(S::CLAIMING, "the harness exited"),
       "WARN it did not start: the harness exited | open it to try again: quav secretary open"},
      {secretary(S::READY, std::nullopt, "claude"), "OK ready, on claude | -"},
      {secretary(S::ELSEWHERE, std::nullopt), "OK ready, on  | -"},
  };
  for (const Case& c : cases) {
    api::DoctorCheck got = secretaryFinding(c.s);
    EXPECT_EQ(Finding(got), c.want);
    EXPECT_EQ(got.Name, "secretary");
    EXPECT_EQ(got.Title, "The secretary");
  }
  // Goes through checkSecretary, since secretaryFinding never sees a read that throws. The record
  // must keep the usual name and title.
  EXPECT_EQ(Line(checkSecretary([]() -> api::Secretary { throw base::Error("no record"); })),
            "secretary|The secretary|WARN|it cannot be read: no record|-");
}

// The rows fix the order of tests in checkSpeech: the engine "none", then Off, then Available.
TEST(SpeechFindingTest, Table) {
  // off is optional so that the rows can try unset, false and true; unset and false must both let
  // the finding go on to Available.
  auto speech = [](bool available, std::string engine, std::optional<std::string> reason,
                   std::optional<std::string> model, std::optional<bool> off) {
    api::SpeechStatus s;
    s.Available = available;
    s.Engine = std::move(engine);
    s.Reason = std::move(reason);
    s.Model = std::move(model);
    s.Off = off;
    return s;
  };
  // The third row has no model, which leaves the brackets empty. The last two differ in off alone
  // and must read the same, because the engine is tested first.
  struct Case {
    api::SpeechStatus s;
    const char* want;
  } cases[] = {
      {speech(false, "off", "speech-to-text is off", std::nullopt, true),
       "OK off (speech.enabled is false) | -"},
      {speech(true, "whisper", std::nullopt, "/m/ggml-base.bin", std::nullopt),
       "OK available, with whisper (/m/ggml-base.bin) | -"},
      {speech(true, "whisper", std::nullopt, std::nullopt, false),
       "OK available, with whisper () | -"},
      {speech(false, "whisper", "no model at /m/x.bin", std::nullopt, std::nullopt),
       "WARN unavailable: no model at /m/x.bin | download a whisper.cpp model (ggml-base.bin) and "
       "set speech.model to its path"},
      {speech(false, "none", "built without it", std::nullopt, std::nullopt),
       "OK not in this build: built without it | -"},
      // Off in a build without speech: turning it on would change nothing.
      {speech(false, "none", "built without it", std::nullopt, true),
       "OK not in this build: built without it | -"},
  };
  for (const Case& c : cases) {
    api::DoctorCheck got = checkSpeech(c.s);
    EXPECT_EQ(Finding(got), c.want);
    EXPECT_EQ(got.Name, "speech");
    EXPECT_EQ(got.Title, "Speech-to-text");
  }
}

// The first row sets stale along with a foreign name, to show that the foreign text wins. Two and
// three names check how commas and "and" are placed.
TEST(ConnectFixTest, Table) {
  struct Case {
    std::vector<std::string> foreign;
    bool stale;
    const char* want;
  } cases[] = {
      {{"a"}, true, "remove that server from a's configuration, then quav harness connect"},
      {{"a", "b"},
       false,
       "remove those servers from a's and b's configurations, then quav harness connect"},
      {{"a", "b", "c"},
       false,
       "remove those servers from a's, b's and c's configurations, then quav harness connect"},
      {{}, true, "quav harness connect puts it right"},
      {{}, false, "quav harness connect"},
  };
  for (const Case& c : cases) EXPECT_EQ(connectFix(c.foreign, c.stale), c.want);
}

// A keeper whose manager answers from a table of states by program name, without running
// anything; a program named "broken" cannot be read.
class ConnectCheckTest : public ::testing::Test {
 protected:
  // Mode and programs are copied into the lambdas, so the caller's values may go away. Run holds
  // the fixture's this and reads entries when it is called, so the keeper must not outlive the
  // fixture.
  std::unique_ptr<HarnessConnect> Keeper(std::string mode,
                                         std::vector<mcpconnect::Program> programs) {
    mcpconnect::Manager m;
    // The entries are judged against this path: in the rows below the same command is connected,
    // /old/quav is stale, and npx is foreign.
    m.Exe = "/opt/quav/bin/quav";
    m.LookPath = [](const std::string& name,
                    const std::vector<std::string>&) -> std::optional<std::string> {
      // A program that is not found gives no row at all, which is how the tests reach "nothing to
      // connect".
      if (name == "gone") return std::nullopt;
      return "/bin/" + name;
    };
    m.Run = [this](const base::Context&, const std::string& path,
                   const std::vector<std::string>& args, const std::vector<std::string>&) {
      // Cuts the five characters of "/bin/" that LookPath put in front: "/bin/broken" gives
      // "broken".
      std::string name = path.substr(5);
      // Reads the second argument without testing the size, so each call must pass at least two,
      // as in "mcp get quav". Whatever is not a get is answered with an empty success.
      if (args[1] != "get") return mcpconnect::Ran{};
      // Tested before the table, so an entry under this name would have no effect. Both the error
      // and the output "boom" end up in the finding.
      if (name == "broken") {
        return mcpconnect::Ran{"boom", std::make_exception_ptr(base::Error("exit status 3"))};
      }
      // Failing with this output means that there is no entry. The row then says just "a is not
      // connected", without the failure text that "broken" gets.
      auto it = entries.find(name);
      if (it == entries.end()) {
        return mcpconnect::Ran{"No MCP server", std::make_exception_ptr(base::Error("exit 1"))};
      }
      // The command is pasted into the JSON without escaping, so the values in entries must hold
      // no quotes or backslashes.
      return mcpconnect::Ran{R"({"transport":{"command":")" + it->second + R"(","args":["mcp"]}})",
                             nullptr};
    };
    // The manager is handed over once its three members are set; the keeper asks the two lambdas
    // for mode and programs.
    return std::make_unique<HarnessConnect>(
        m, [mode] { return mode; }, [programs] { return programs; });
  }
  // The given word serves as the name in the findings and as the program to look up, while the
  // kind stays codex. Each one gets its own CODEX_HOME, so several can stand side by side in one
  // test.
  static mcpconnect::Program Codex(std::string path) {
    return {path, "codex", path, {{"CODEX_HOME", "/h/" + path}}};
  }

  // By program name: the command of its quav entry (always with the argument mcp).
  std::map<std::string, std::string> entries;
};

// Each row runs a full refresh and status through checkConnect and compares the finding and the
// fix together.
TEST_F(ConnectCheckTest, Findings) {
  const std::string ours = "/opt/quav/bin/quav";
  // The mode matters as much as the entries: a and b without entries are fine under off, while
  // under on a harness without one is a problem.
  struct Case {
    const char* name;
    const char* mode;
    std::map<std::string, std::string> entries;
    std::vector<std::string> programs;
    const char* want;
  } cases[] = {
      {"all connected",
       "on",
       {{"a", ours}, {"b", ours}},
       {"a", "b", "gone"},
       "OK a, b connected | -"},
      {"nothing to connect",
       "on",
       {},
       {"gone"},
       "OK no claude or codex on this device to connect | -"},
      {"off, every harness at none", "off", {}, {"a", "b"}, "OK off (harness.connect) | -"},
      {"off with a foreign entry",
       "off",
       {{"b", "npx"}},
       {"a", "b"},
       "WARN b has a server named quav that quav did not write: npx mcp | remove that server "
       "from b's configuration, then quav harness connect"},
      {"none and stale",
       "on",
       {{"b", "/old/quav"}},
       {"a", "b"},
       "WARN a is not connected; b starts another quav (/old/quav mcp) | quav harness connect "
       "puts it right"},
      {"three foreign",
       "on",
       {{"a", "x"}, {"b", "y"}, {"c", "z"}},
       {"a", "b", "c"},
       "WARN a has a server named quav that quav did not write: x mcp; b has a server named quav "
       "that quav did not write: y mcp; c has a server named quav that quav did not write: z mcp "
       "| remove those servers from a's, b's and c's configurations, then quav harness connect"},
      {"a read failure",
       "on",
       {},
       {"broken"},
       "WARN broken is not connected: codex mcp get quav: exit status 3: boom | quav harness "
       "connect"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the rows share the same EXPECT lines.
    SCOPED_TRACE(c.name);
    // Must be set before checkConnect, whose refresh calls Run and so reads this map. Replacing
    // the whole map leaves nothing of the row before.
    entries = c.entries;
    std::vector<mcpconnect::Program> programs;
    for (const std::string& p : c.programs) programs.push_back(Codex(p));
    // A new keeper for each row, so what one pass found cannot show up in the next.
    auto k = Keeper(c.mode, programs);
    api::DoctorCheck got = checkConnect(*k);
    EXPECT_EQ(got.Name, "connect");
    EXPECT_EQ(got.Title, "Claude Code and Codex connected to quav");
    EXPECT_EQ(Finding(got), c.want);
  }
}

TEST_F(ConnectCheckTest, TheKeepersProblemWhenNothingElseIsWrong) {
  // One program connected and one that cannot be read: under off a row at none says nothing, so
  // the pass's failure text is what the finding says.
  entries = {{"a", "/opt/quav/bin/quav"}};
  // Built here and not by Keeper, whose Run answers a get with JSON or an error. This test needs a
  // command that succeeds and prints something else.
  mcpconnect::Manager m;
  m.Exe = "/opt/quav/bin/quav";
  m.LookPath = [](const std::string& name, const std::vector<std::string>&) {
    return std::optional<std::string>("/bin/" + name);
  };
  m.Run = [](const base::Context&, const std::string& path, const std::vector<std::string>&,
             const std::vector<std::string>&) {
    // Program a gets a proper entry with the manager's own path, so it counts as connected and
    // adds no problem.
    if (path == "/bin/a") {
      return mcpconnect::Ran{R"({"transport":{"command":"/opt/quav/bin/quav","args":["mcp"]}})",
                             nullptr};
    }
    // There is no error here, so the failure comes from reading the empty output.
    return mcpconnect::Ran{"", nullptr};  // not the JSON codex writes
  };
  HarnessConnect k(
      m, [] { return std::string("off"); },
      [] {
        return std::vector{Codex("a"), Codex("b")};
      });
  // With b skipped and a connected, the list of problems is empty and the keeper's text fills it.
  // That still comes before the off case, so the result is a WARN.
  api::DoctorCheck got = checkConnect(k);
  // The two spaces before the bar stand around the empty output. With nothing foreign or stale,
  // the fix is the bare command.
  EXPECT_EQ(Finding(got),
            "WARN b: codex mcp get quav --json: not the JSON it writes:  | quav harness connect");
}

// Compares an assembly that has nothing to check with one that has speech and a keeper.
TEST(DoctorChecksTest, OnlyTheBuiltModulesInOrder) {
  // tmp and serving are declared before the assemblies that use them, so they are destroyed after
  // them.
  base::TempDir tmp;
  Serving serving(&base::RealTime());
  // Makes an assembly with default options apart from the keeper; modules are added afterwards by
  // the test.
  auto assembly = [&](std::shared_ptr<HarnessConnect> keeper) {
    Options o;
    o.HarnessConnect = std::move(keeper);
    return std::make_unique<Assembly>(
        std::move(o),
        std::make_unique<OwnerStores>(owners::Layout{.Root = tmp.path()}, "local", ""), nullptr,
        &serving);
  };
  // With no module set and a null keeper, doctorChecks has to return an empty list.
  auto none = assembly(nullptr);
  EXPECT_TRUE(doctorChecks(*none).empty());

  // LookPath finds nothing, so there is no program to run and Run can stay unset. The connect
  // record then says that there is nothing to connect.
  mcpconnect::Manager m;
  m.LookPath = [](const std::string&, const std::vector<std::string>&) {
    return std::optional<std::string>();
  };
  // Shared, because the options hold the keeper and the connect check takes a share of its own.
  auto keeper = std::make_shared<HarnessConnect>(
      m, [] { return std::string("on"); },
      [] {
        return std::vector<mcpconnect::Program>{{"claude", "claude", "claude", {}}};
      });
  auto both = assembly(keeper);
  auto speech = std::make_shared<speech::handler::Module>(
      speech::handler::New(false, "", "", 0, 0, base::Duration{}));
  // Has to come before doctorChecks, which looks at the modules once, while it builds its list.
  both->SetSpeech(speech);
  std::vector<std::string> got;
  // Runs the checks in list order and adds each record to got, so the order of got is the order of
  // the checks.
  for (const DoctorCheckFunc& check : doctorChecks(*both)) {
    for (const api::DoctorCheck& c : check()) got.push_back(Line(c));
  }
  // Speech is off; a build without it says that first.
  api::GetSpeechResult status = speech->Service->GetSpeech(api::GetSpeechRequest{});
  // The next lines dereference Status.Speech, so the test stops here if it is null.
  ASSERT_NE(status.Speech, nullptr);
  // The expected text depends on the build, so it is worked out from the service's own answer,
  // with "none" tested first as checkSpeech does.
  const std::string off = status.Speech->Engine == "none"
                              ? "not in this build: " + status.Speech->GetReason()
                              : "off (speech.enabled is false)";
  // Just these two records may appear: the account, session and secretary modules were not set, so
  // their checks must be absent. Speech stands before connect.
  EXPECT_THAT(got, ElementsAre("speech|Speech-to-text|OK|" + off + "|-",
                               "connect|Claude Code and Codex connected to quav|OK|no claude or "
                               "codex on this device to connect|-"));
  // Closed after the checks have run, since the speech check calls the service.
  speech->Close();
}

}  // namespace
}  // namespace quav::daemon
