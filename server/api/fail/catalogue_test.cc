/*
 * Checks the error catalogue from two sides. One test walks the compiled entries and holds them
 * against the rows of the catalogue's text file and against rules for keys, names, codes, fields
 * and arguments; the others call constructors and compare what they make with the expected words.
 * Entries with code 0 make a bare reason, which gets its code and field only when it is turned
 * into an error. A new module or bare reason needs the list or the count kept here to change with
 * it.
 */
#include "server/api/fail/catalogue.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/build_tree_testing.h"
#include "server/api/fail/internal.h"

namespace quav::fail {
namespace {

using internal::Entry;
using internal::Format;

api::Code C(int64_t n) { return static_cast<api::Code>(n); }

// The constructor's name by the naming rule.
std::string NameOf(std::string_view key) {
  // Dots and underscores vanish and raise the letter after them, so session.no_session becomes
  // SessionNoSession.
  std::string out;
  bool start = true;
  for (char c : key) {
    if (c == '.' || c == '_') {
      start = true;
      continue;
    }
    // Only a small letter at the start of a word is raised; a digit there stays as it is, so 1_64
    // runs together as 164. Keys ending in 1_64 and 16_4 could thus yield one name, which is why
    // names are checked for repeats apart from keys.
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return out;
}

TEST(Catalogue, IsWellFormed) {
  // Checked both ways: a key's module has to be in this list, and at the end each module listed
  // has to have a key.
  const std::set<std::string> modules = {"agent",     "common",  "daemon", "host",    "identity",
                                         "link",      "memory",  "plugin", "project", "records",
                                         "secretary", "session", "speech", "terminal"};
  // The first group hands the module out of the match. A later word may begin with a digit, as in
  // agent.agent_s_name_1_64, but empty words fail, so no double or trailing underscore passes.
  RE2 key_re(R"(([a-z]+)\.[a-z0-9]+(_[a-z0-9]+)*)");
  // A field may be a dotted path, such as write_meta.command_id; each of its parts begins with a
  // letter.
  RE2 field_re(R"([a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*)*)");
  RE2 arg_re(R"([a-z][a-z0-9_]*)");
  RE2 placeholder_re(R"(\{([a-z][a-z0-9_]*)\})");

  auto entries = internal::Entries();
  // Every row of the catalogue file made a constructor.
  std::ifstream tsv(base::testing::SourceDir() + "/server/api/fail/catalogue.tsv");
  // Stops the test when the file cannot be opened; going on would count no rows and report a
  // misleading difference below.
  ASSERT_TRUE(tsv);
  size_t rows = 0;
  std::map<std::string, std::string> given;  // key -> the name of its name column
  for (std::string line; std::getline(tsv, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++rows;
    // Starts with one empty column, and each tab opens the next, so empty columns keep their
    // place: a line with five tabs has six columns.
    std::vector<std::string> cols(1);
    for (char c : line) {
      if (c == '\t') {
        cols.emplace_back();
      } else {
        cols.back() += c;
      }
    }
    // Only a row of exactly six columns gives its own name; other rows leave their key out of the
    // map, and the naming rule applies to them.
    if (cols.size() == 6) given[cols[0]] = cols[5];
  }
  EXPECT_EQ(entries.size(), rows);
  std::set<std::string> keys, names, used_modules;
  std::set<int64_t> codes;
  int bare = 0;
  for (const Entry& e : entries) {
    std::string key(e.key());
    SCOPED_TRACE(key);
    std::string module;
    EXPECT_TRUE(RE2::FullMatch(key, key_re, &module));
    EXPECT_TRUE(modules.count(module));
    used_modules.insert(module);
    EXPECT_TRUE(keys.insert(key).second) << "key twice";
    EXPECT_TRUE(names.emplace(e.name()).second) << "constructor name twice";
    // No two keys of the catalogue are worded alike, so every name follows the rule as is, but
    // for the one its row gives.
    auto it = given.find(key);
    EXPECT_EQ(e.name(), it != given.end() ? it->second : NameOf(key));

    EXPECT_GE(e.code(), 0);
    EXPECT_LE(e.code(), 11);
    // Code 0 marks an entry that makes a bare reason: it has neither a fixed field nor an argument
    // that gives one, since the field comes with the code when the reason is turned into an error.
    if (e.code() == 0) {
      ++bare;
      EXPECT_EQ(e.field(), "") << "a bare reason names no field";
      EXPECT_EQ(e.field_arg(), -1);
    } else {
      codes.insert(e.code());
    }

    auto args = e.args();
    // Fatal, because the code below uses arg_count as the bound for reaching into args.
    ASSERT_EQ(args.size(), static_cast<size_t>(e.arg_count()));
    std::set<std::string> arg_names;
    for (const auto& a : args) {
      EXPECT_TRUE(RE2::FullMatch(a.name(), arg_re));
      EXPECT_TRUE(arg_names.emplace(a.name()).second) << "argument twice";
    }
    // The field comes from the entry or from an argument, not from both; -1 means that no argument
    // gives it.
    if (!e.field().empty()) {
      EXPECT_TRUE(RE2::FullMatch(e.field(), field_re)) << e.field();
      EXPECT_EQ(e.field_arg(), -1) << "a fixed field and a given one";
    }
    if (e.field_arg() >= 0) {
      ASSERT_LT(e.field_arg(), e.arg_count());
      Format f = args[e.field_arg()].format();
      EXPECT_TRUE(f == Format::kV || f == Format::kS) << "a field is the argument's natural text";
    }

    std::set<std::string> placed;
    re2::StringPiece rest(e.english());
    std::string name;
    // Each match moves rest past the placeholder, so the loop ends when none is left. A
    // placeholder used twice counts once, as placed is a set.
    while (RE2::FindAndConsume(&rest, placeholder_re, &name)) {
      EXPECT_TRUE(arg_names.count(name)) << "placeholder {" << name << "} has no argument";
      placed.insert(name);
    }
    // Every argument shows in the text, but for the one that gives the field.
    for (int i = 0; i < e.arg_count(); ++i) {
      // The argument that gives the field may be absent from the text: PluginRunsOnOtherSystems
      // takes "offered" as its field, and its message does not mention it.
      if (i == e.field_arg()) continue;
      EXPECT_TRUE(placed.count(std::string(args[i].name()))) << args[i].name();
    }
  }
  EXPECT_EQ(used_modules, modules);
  EXPECT_EQ(bare, 5);
  // Each code from 1 to 11 has to be used by some entry, so a code that loses its last one fails
  // here.
  EXPECT_EQ(codes, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(Catalogue, NamingRule) {
  EXPECT_EQ(NameOf("agent.agent_enables_at_most_skills"), "AgentAgentEnablesAtMostSkills");
  EXPECT_EQ(NameOf("agent.agent_s_name_1_64"), "AgentAgentSName164");
  EXPECT_EQ(NameOf("agent.another_your_devices_hosts_agent_2"),
            "AgentAnotherYourDevicesHostsAgent2");
  // Names that read this badly are given in the catalogue's name column, and the generated
  // functions carry those; a key without one names its function by the rule.
  EXPECT_EQ(AgentDeviceHostsNoAgent("rev").Key(), "agent.device_hosts_no_agent");
  // The rule would name this key's function AgentAgentSName164; the call relies on the name given
  // in the catalogue.
  EXPECT_EQ(AgentNameMalformed().Key(), "agent.agent_s_name_1_64");
  EXPECT_EQ(AgentNewNameTakenOnOtherDevice("laptop", "rev").Key(),
            "agent.another_your_devices_hosts_agent_2");
}

// What a constructor should make. The arguments are name and value pairs in a list, so a changed
// order fails as well.
struct Want {
  int64_t code;
  std::string field;
  std::string message;
  std::vector<std::pair<std::string, std::string>> args;
};

void ExpectError(const Error& e, const Want& w) {
  EXPECT_EQ(static_cast<int64_t>(e.Code()), w.code);
  EXPECT_EQ(e.Field(), w.field);
  EXPECT_EQ(e.Message(), w.message);
  // Fatal before the pointer is used; it leaves only this function, so the caller's loop goes on
  // with the next case.
  ASSERT_NE(e.Reason(), nullptr);
  // The message stands twice, on the error and as the reason's English, and the two have to agree.
  EXPECT_EQ(e.Reason()->English, w.message);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Arg& a : e.Reason()->Args) got.emplace_back(a.Name, a.Value);
  EXPECT_EQ(got, w.args);
  // A fresh error carries no retry delay, no input effect and no cause. The expected row has no
  // place for them, so an error that was given one cannot pass this function.
  EXPECT_EQ(e.RetryAfter(), base::Duration{0});
  EXPECT_EQ(e.InputEffect(), 0);
  EXPECT_EQ(e.Cause(), nullptr);
}

// Word for word against the catalogue, a few per module.
TEST(Catalogue, ConstructorsWordForWord) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    // The rows cover what constructors do with their arguments. Numbers become decimal text and
    // durations are spelled in parts, so two minutes is 2m0s and 90 seconds is 1m30s. Arguments
    // keep the order of the parameters: LinkServerNotQuav lists the status before the server,
    // LinkServerBusy the other way round. A null failure or reason gives empty text and leaves the
    // words around it standing.
    Error error;
    // Quoting can sit in the text or in the argument. For harness x the message puts quotes around
    // the name while the argument stays x; for SessionPullRequestBranchNameBad the argument's own
    // value is quoted, with the inner quote escaped.
    Want want;
  } cases[] = {
      {CommonWriteMetaCommandIdRequired(),
       {1, "write_meta.command_id", "write_meta.command_id is required", {}}},
      {CommonIdentifierMalformed("name"),
       {1,
        "name",
        "name must be 1 to 128 characters of letters, digits, '.', '_' or '-'",
        {{"field", "name"}}}},
      {CommonModelIdMalformed("model"),
       {1,
        "model",
        "use a model ID or alias without spaces or a leading dash",
        {{"field", "model"}}}},
      {CommonTrimmedLengthOutOfRange("title", 200),
       {1,
        "title",
        "title must be 1 to 200 characters after trimming",
        {{"field", "title"}, {"max", "200"}}}},
      {CommonInternal(), {10, "", "internal error", {}}},
      {DaemonEnabledSkillGone("sk_1", "rev\"x"),
       {8,
        "skill_ids",
        "skill sk_1, which the agent rev\"x selects, was deleted, or you can no longer read it",
        {{"id", "sk_1"}, {"agent", "rev\"x"}}}},
      {DaemonHostTokenRequired(), {6, "", "this host's token is required", {}}},
      {IdentityPeopleIdsNotAccount("bob"), {1, "ids", "bob is not an account id", {{"id", "bob"}}}},
      {MemoryNoSessionHost("s1"),
       {2, "session", "no session s1 on this host", {{"session", "s1"}}}},
      {MemoryAtMost20Tags(), {1, "tags", "at most 20 tags", {}}},
      {SpeechTranscriptionDidNotEndWithin(minutes(2)),
       {9,
        "",
        "the transcription did not end within speech.timeout (2m0s); it was stopped",
        {{"timeout", "2m0s"}}}},
      {SpeechTranscriptionDidNotEndWithin(seconds(90)),
       {9,
        "",
        "the transcription did not end within speech.timeout (1m30s); it was stopped",
        {{"timeout", "1m30s"}}}},
      {SpeechAudioLongerThanSpeechMax(30),
       {1, "audio", "the audio is longer than speech.max_seconds (30 s)", {{"max_seconds", "30"}}}},
      {TerminalSizeOutOfRange("cols"), {1, "cols", "cols must be 1 to 65535", {{"name", "cols"}}}},
      {TerminalOpenSizeOutOfRange("rows"), {1, "rows", "rows must be 1 to 65535", {{"f", "rows"}}}},
      {TerminalTooManyOpen(8),
       {11,
        "",
        "8 terminals are open, the most this host keeps (terminal.max): close one first",
        {{"n", "8"}}}},
      {TerminalDirMustAbsolutePath("dir"),
       {1, "dir", "dir must be an absolute path", {{"field", "dir"}}}},
      {AgentNoFreeName("/w", "reviewer", 10),
       {8,
        "name",
        "no free name for an Agent in /w: reviewer and reviewer-2 to reviewer-10 are taken",
        {{"workdir", "/w"}, {"base", "reviewer"}, {"max_made_tries", "10"}}}},
      {AgentNoProfilesForHarness("codex"),
       {1,
        "profile",
        "this device keeps no profile for harness codex: add one under session.profiles.codex, "
        "or leave the profile out to run on that harness's own configuration",
        {{"harness", "codex"}}}},
      {AgentNoSuchHarness("x"),
       {1, "harness", "no harness \"x\" on this device (quav harness list)", {{"harness", "x"}}}},
      {HostHandoffWaitOutOfRange("wait_ms"),
       {1, "wait_ms", "the wait is 1,000 to 600,000 ms", {{"field", "wait_ms"}}}},
      {HostSettingInvalid(""), {1, "value", "", {{"detail", ""}}}},
      {HostSettingStale("the configuration changed"),
       {4, "revision", "the configuration changed", {{"detail", "the configuration changed"}}}},
      {HostMayNotWrite("/b"), {7, "path", "the host may not write /b", {{"path", "/b"}}}},
      {LinkServerBusy("https://a", 503),
       {9,
        "server",
        "the server at https://a is busy (status 503); try again in a moment",
        {{"server", "https://a"}, {"status", "503"}}}},
      {LinkServerNotQuav(502, "https://a"),
       {9,
        "server",
        "status 502 from https://a is not the server's answer: something in front of it answered",
        {{"status", "502"}, {"server", "https://a"}}}},
      {LinkCreatedThenFailed(nullptr),
       {9, "", "the account is made, but signing in with it failed: ", {{"cause", ""}}}},
      {LinkNoServerNamed(),
       {1, "server", "name the server: --server https://quav.example.com, or set link.server", {}}},
      {LinkServerMustHttpHttpsAddress(),
       {1,
        "server",
        "server must be an http:// or https:// address, such as https://quav.example.com",
        {}}},
      {PluginRunsOnOtherSystems("p", "linux", "windows", "offered"),
       {8,
        "offered",
        "p runs on linux, not on windows",
        {{"name", "p"}, {"systems", "linux"}, {"here", "windows"}, {"field", "offered"}}}},
      {PluginManifestBadNoField("bad manifest"),
       {8, "", "bad manifest", {{"detail", "bad manifest"}}}},
      {PluginHostLeaving(), {9, "", "this host is leaving", {}}},
      {ProjectGithubOwnerMalformed("-x"),
       {1,
        "repo",
        "\"-x\" is no GitHub owner: 1 to 39 letters, digits and single hyphens between them",
        {{"owner", "-x"}}}},
      {ProjectNoProject("pr_1", "project_id"),
       {2, "project_id", "no project pr_1", {{"id", "pr_1"}, {"field", "project_id"}}}},
      {ProjectOpIdWasUsedAnother(), {5, "id", "this op id was used for another op", {}}},
      {RecordsHostKeepsNoCopy("dial failed"),
       {9, "server", "dial failed; this host keeps no copy", {{"detail", "dial failed"}}}},
      {RecordsRequestCarriesAtMostMib(32),
       {1, "body", "a request carries at most 32 MiB", {{"limit", "32"}}}},
      {RecordsGiveRepositoryGithubUrl(),
       {1, "repo", "give the repository's GitHub URL, such as https://github.com/wren/site", {}}},
      {RecordsPushAccessUnknown("o/r", "no token"),
       {8,
        "repo",
        "cannot tell whether this machine can push to o/r (no token): sign in with gh auth login, "
        "or set up git credentials for github.com",
        {{"full", "o/r"}, {"says", "no token"}}}},
      {SecretaryNoSuchCandidate("c1", 5),
       {2, "seq", "no candidate c1 #5 was given to the secretary", {{"chat", "c1"}, {"seq", "5"}}}},
      {SecretaryHandoverRuleNotOneOf("x", "a, b", "rules.kind"),
       {1,
        "rules.kind",
        "\"x\" is not one of a, b",
        {{"value", "x"}, {"allowed", "a, b"}, {"field", "rules.kind"}}}},
      {SecretaryOwnsNotAnObject("zz"),
       {1,
        "owns",
        "zz is not a pull request, an issue or a topic: write owner/repo#N or its GitHub address, "
        "or chat:<chat>:<topic>",
        {{"value", "zz"}}}},
      {SessionAtVersion(7), {4, "expected_version", "session is at version 7", {{"version", "7"}}}},
      {SessionUnknownState(9), {1, "state", "unknown state 9", {{"state", "9"}}}},
      {SessionStartedNotAtPrompt(seconds(20)),
       {8,
        "",
        "the session started but is not at its prompt after 20s; compact once it is",
        {{"compact_start_wait", "20s"}}}},
      {SessionPullRequestBranchNameBad("a \"b", "base"),
       {1,
        "base",
        "\"a \\\"b\" is not a branch name git takes",
        {{"name", "\"a \\\"b\""}, {"field", "base"}}}},
      {SessionHarnessRefusedTuning("no such effort", "effort"),
       {1,
        "effort",
        "the harness refused it: no such effort",
        {{"message", "no such effort"}, {"field", "effort"}}}},
      {SessionAgentHarnessMismatch("rev", "claude", "codex"),
       {1,
        "agent_name",
        "Agent rev runs on harness claude, the session on codex: choose an Agent of harness codex",
        {{"agent_name", "rev"}, {"harness", "claude"}, {"harness2", "codex"}}}},
      {SessionNewFolderNameInvalid(),
       {1,
        "name",
        "a folder name is one name: no / or \\, not . or .., no control character, no space at "
        "either end",
        {}}},
      {SessionNotJoined(SessionJoinNoTurn()),
       {8, "", "no turn runs; nothing was sent", {{"why", "no turn runs"}}}},
      {SessionNotJoined(nullptr), {8, "", "; nothing was sent", {{"why", ""}}}},
      {SessionPullRequestRemoteNotGithub("origin"),
       {8,
        "remote",
        "origin is not a repository on github.com: a pull request is opened only there",
        {{"remote", "origin"}}}},
      {SessionWorktreeRemoved("se_1"),
       {8,
        "worktree",
        "the session's worktree was removed: restore it (quav session restore-worktree se_1) to "
        "run it",
        {{"id", "se_1"}}}},
  };
  for (const auto& c : cases) {
    // Names the key in each failure, since the rows share the same checks.
    SCOPED_TRACE(c.error.Key());
    ExpectError(c.error, c.want);
  }
}

TEST(Catalogue, BareReasons) {
  // This constructor answers a reason rather than an error: it has a key, English and arguments,
  // but no code or field yet.
  auto r = SessionJoinHarnessTakesNothing("codex");
  EXPECT_EQ(r->Key, "session.join_harness_takes_nothing");
  EXPECT_EQ(r->English, "the codex harness takes nothing while a turn runs");
  EXPECT_EQ(r->Arg("harness"), "codex");

  auto unknown = SessionLauncherUnknownHarness("a\"b");
  EXPECT_EQ(unknown->English, "the launcher does not know harness \"a\\\"b\"");
  // Refusal supplies the code and the field. Code 8 shows as FAILED_PRECONDITION in what(), which
  // puts that name before the message.
  Error e = unknown->Refusal(C(8), "harness");
  EXPECT_EQ(e.Field(), "harness");
  EXPECT_STREQ(e.what(), "FAILED_PRECONDITION: the launcher does not know harness \"a\\\"b\"");

  // The nested reason stands as the argument, with its English as the value.
  Error joined = SessionNotJoined(SessionJoinAnotherWaits());
  ASSERT_EQ(joined.Reason()->Args.size(), 1u);
  const Arg& why = joined.Reason()->Args[0];
  // A reason given as an argument is kept whole in Part, so its key is still known, while Value
  // holds only its English.
  ASSERT_NE(why.Part, nullptr);
  EXPECT_EQ(why.Part->Key, "session.join_another_waits");
  EXPECT_EQ(why.Value, why.Part->English);
}

}  // namespace
}  // namespace quav::fail
