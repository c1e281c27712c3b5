/*
 * Checks the command tree that the CLI builds from its route tables: which operations become
 * commands, under which words, and with which presets, texts and hooks. Tests build a tree, pick a
 * command by noun and verb, and either read its parts or bind its request to a field set and call
 * its hooks directly. Hooks that talk to a server get a recording client, and hooks that read
 * standard input get a string stream. The input stream, the working folder and HOME belong to the
 * whole process, so the Prepare fixture sets them before a test and restores them after it.
 */
#include "app/ui/cli/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/recording_testing.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/route_run.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/codec.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/slot.h"
#include "server/api/model/terminal.h"

namespace quav::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Returns a reference into the tree, so the tree has to be a named variable that outlives the
// result. A noun or verb that is not there makes the map's at() throw, which fails the test at the
// lookup.
const command& at(const commandTree& t, const std::string& noun, const std::string& verb) {
  return t.at(noun).at(verb);
}

// The command's request bound to its flags, with its presets applied as a run applies them.
fieldSet bound(const command& c) {
  // The field set writes through to a fresh request made here. Presets go in first and defaults
  // second; flags a test gives are set later by the caller, the order the prepare hooks rely on.
  fieldSet fs = fields(*c.op.request_type, c.op.NewRequest());
  for (const auto& [flag, value] : c.preset) fs.set(flag, value);
  for (const auto& [flag, value] : c.defaults) fs.set(flag, value);
  return fs;
}

// The member's own bytes, or nothing when it is absent.
std::optional<std::string> raw(const fieldSet& fs, const std::string& flag) {
  // An unknown flag and an unset member both come back as nothing, so an expectation of nothing
  // does not tell a misspelt flag from an absent value.
  const field* f = fs.find(flag);
  if (f == nullptr) return std::nullopt;
  const void* v = f->desc->ops()->get(fs.value(*f));
  if (v == nullptr) return std::nullopt;
  // Booleans become words so that a table of expected texts can hold them beside strings; records
  // become their JSON for the same reason.
  if (f->desc->kind == api::model::Kind::kBool)
    return *static_cast<const bool*>(v) ? "true" : "false";
  if (f->desc->kind == api::model::Kind::kRecord)
    return api::model::WriteJSON(*f->desc->record(), v);
  // What is neither boolean nor record is taken to be stored as a std::string, and the cast does
  // not check it. Before asking for a flag of another kind, such as a number or a list, add a
  // branch for it above.
  return *static_cast<const std::string*>(v);
}

// The expected listing, compared byte for byte: one line for each noun, a colon, then the verbs in
// the tree's own order joined by a comma and a space, with a newline after the last line too. A
// new command needs its word here in sorted place, and the counts in the test below move with it.
constexpr std::string_view kNounsAndVerbs =
    R"(agent: activity, create, delete, edit, hosted, list, mcp, pause, resume, view
auth: connect, delete-account, disconnect, email-change-code, email-code, factor-add, factor-confirm, factor-remove, factors, forget, login, login-list, logout, password, profile, recovery-codes, reset-code, signin-code, signin-factor, status
automation: archive, create, edit, list, pause, runs, view
chat: add, admin, dissolve, group, leave, list, mark, pin, read, remove, retitle, retract, send, set, start, submit, topic, topic-join, topic-leave, topic-retitle, topics, transfer, unpin, update-card, view
config: get, list, reset, set
copy: activity, commands, list, messages, requests, seen, turns, view
device: disconnect, folders, list, reconnect, remove, revoke, sessions, skill, skills, tree
flow: archive, cancel, check, create, decide, edit, export, list, output, pause, publish, retry, run, run-step, run-view, runs, schedule, session-run, step, subject-runs, version, versions, view
harness: connect, disconnect, list, profile-import, profile-models, profile-preview, skills
host: backup, doctor, events, logs, restart, status, stop
inbox: list, mark, summary
invitation: accept, decline, list
memory: add, cancel, correct, decide, device-forget, device-note, device-recall, export, forget, history, import, injections, learn, list, promote, propose, recall, restore, resume, reviews, run, runs, search, status, view
op: attach, cancel, chat-send, chat-update-card, list, message, send, view
org: bot, bot-edit, bots, create, default-project, dissolve, edit, find, invitations, invite, leave, list, members, presence, revoke, role, set, settings, transfer, unset, view
people: list
plugin: disable, enable, install, list, offered, remove, set, status
project: bind, create, delete, edit, github, labels, list, unbind, view
search: find
secretary: dispatch, draft, draft-discard, follow, hand, hand-back, inbox-host, judge, open, reply, reply-draft, reply-draft-discard, rotate, status, take, wait
session: archive, attach-file, attachment, board, browse, changes, clear, clones, commands, compact, continue, create, delete, diagnostics, edit, file, find-files, fork, goal, handoff, held, import, interrupt, label, list, mcp, messages, meta, mkdir, mode, open-file, pin, pins, place, pull-request, queue, remove-worktree, requests, respond, restore-worktree, seen, send, shutdown, start, stat-files, turns, unarchive, unhold, unpin, usage, view, wait, waiting, yours
skill: create, delete, edit, github, list, uses, view
speech: status, transcribe
subject: add, answer, create, delete, edit, leave, link, list, remove, request, requests, sessions, transfer, unlink, view, withdraw
sync: now, status, wait
terminal: close, input, list, open, output, resize
update: apply, check, notes, restart
voice: recognize, say, status
webhook: cancel, connect, connect-mine, connections, convert, coverage, create, decide, delete, deliveries, disconnect, group-rules, list, object-events, replay, repos, request, requests, rotate, rules, state, subscriptions, view
)";

TEST(Tree, HoldsEveryNounAndVerbOfTheRouteTable) {
  // Writes the real tree out in the layout of the listing above while counting, so one string
  // comparison finds a command that is missing, extra or renamed.
  commandTree t = tree();
  std::string table;
  size_t commands = 0;
  size_t own = 0;  // commands under their operation's own words
  for (const auto& [noun, verbs] : t) {
    table += noun + ":";
    // The first verb follows the colon after one space and later ones follow a comma, which gives
    // "search: find" for one verb and "sync: now, status, wait" for three.
    std::string sep = " ";
    for (const auto& [verb, c] : verbs) {
      table += sep + verb;
      sep = ", ";
      ++commands;
      // words() gives the operation's own words, which can differ from where the command is filed:
      // harness connect is filed under harness but answers "config set". Two such commands leave
      // 334 - 2 = 332.
      if (c.words() == noun + " " + verb) ++own;
      EXPECT_NE(c.op.Service, "admin") << noun << " " << verb;
      EXPECT_THAT(c.sugar, IsEmpty());
      EXPECT_THAT(c.zeroes, IsEmpty());
    }
    table += "\n";
  }
  EXPECT_EQ(table, kNounsAndVerbs);
  EXPECT_EQ(t.size(), 29u);
  EXPECT_EQ(commands, 334u);
  EXPECT_EQ(own, 332u);  // all but the two derived harness commands
  // Marks that play no part in being a command.
  EXPECT_TRUE(at(t, "auth", "delete-account").op.AgentsNever);
}

// What a command is made of, as text: its words, operation, texts, tables, which hooks it has
// and its alternatives, so that two ways of building one can be compared.
std::string describe(const command& c) {
  // A part of a command that is not written here goes uncompared, so a new field of command needs
  // a line in this function. Names such as "preset" and "notes" are written even when their maps
  // are empty, which keeps an entry that moved from one map to another visible.
  std::ostringstream out;
  out << c.words() << " | " << c.op.Service << "." << c.op.Name << " | " << c.doc << " |";
  for (const std::string& a : c.args) out << ' ' << a;
  out << " optional " << c.optional << " secret " << c.secret << " |";
  auto pairs = [&out](const char* what, const auto& m) {
    out << ' ' << what;
    for (const auto& [k, v] : m) out << ' ' << k << '=' << v;
  };
  pairs("preset", c.preset);
  pairs("defaults", c.defaults);
  pairs("zeroes", c.zeroes);
  pairs("notes", c.notes);
  pairs("switches", c.switches);
  out << " sugar";
  for (const auto& [k, v] : c.sugar) out << ' ' << k << '=' << v.first << ':' << v.second;
  out << " choices";
  for (const auto& [k, v] : c.choices) {
    out << ' ' << k << '=';
    for (const std::string& w : v) out << w << ',';
  }
  // One digit for each hook in this order, so a command with say alone reads 0001000000. It tells
  // whether a hook is set, not which function it is.
  out << " hooks " << bool(c.enter) << bool(c.prepare) << bool(c.run) << bool(c.say) << bool(c.read)
      << bool(c.verify) << bool(c.wait) << bool(c.announce) << bool(c.onNotFound) << bool(c.send);
  // Alternatives are commands themselves and are described in full inside braces, so a difference
  // within one shows as well.
  for (const auto& [word, alt] : c.alt) out << " alt " << word << " {" << describe(*alt) << "}";
  return out.str();
}

// A command can be had from the whole tree or built by itself from its words. Both ways have to
// agree, or a command would behave differently depending on how it was looked up.
TEST(Tree, EveryCommandBuiltAloneIsTheTreesAndTheWordsAreTheTreesWords) {
  commandTree t = tree();
  std::vector<commandName> words;
  for (const auto& [noun, verbs] : t) {
    for (const auto& [verb, c] : verbs) {
      words.push_back({noun, verb});
      std::optional<command> alone = commandOf(noun, verb);
      // Stops the test here when nothing was built, because the next line dereferences the
      // optional.
      ASSERT_TRUE(alone.has_value()) << noun << " " << verb;
      EXPECT_EQ(describe(*alone), describe(c));
    }
  }
  // Vectors compare in order, so the names have to come in the order the tree is walked, not
  // merely be the same set.
  EXPECT_EQ(commandNames(), words);
  for (const auto& [noun, verbs] : t) EXPECT_TRUE(treeHasNoun(noun)) << noun;
  // A noun found inside other words, or none, is not a noun of the tree.
  for (std::string_view none : {"sess", "ession", "", "admin"}) EXPECT_FALSE(treeHasNoun(none));
  // Three ways to miss: a known noun with an unknown verb, an unknown noun, and words under admin,
  // whose operations are kept out of the tree.
  EXPECT_FALSE(commandOf("session", "bogus").has_value());
  EXPECT_FALSE(commandOf("bogus", "list").has_value());
  EXPECT_FALSE(commandOf("admin", "ban").has_value());
}

TEST(Tree, AdminOperationsNeverBecomeCommands) {
  commandTree t = tree();
  // Starts from the route table instead of the tree, so each admin operation is looked for by name
  // wherever it might have been filed.
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name != "admin") continue;
    for (const routes::Op& op : s.Ops) {
      for (const auto& [noun, verbs] : t) {
        for (const auto& [verb, c] : verbs) {
          // Service and name are compared together, since another service may have an operation of
          // the same name that is rightly a command.
          EXPECT_FALSE(c.op.Service == "admin" && c.op.Name == op.Name) << op.Name;
        }
      }
    }
  }
}

TEST(Tree, OnlyTwoWordOperationsOfServicesButAdminBecomeCommands) {
  // One operation for each way the words can fall: none, one word, three words, two words among
  // stray blanks and tabs, a pair that another service claims again, and a doc text full of
  // references.
  const routes::Op kHost[] = {
      {.Service = "alpha", .Name = "None", .CLI = ""},
      {.Service = "alpha", .Name = "One", .CLI = "alone"},
      {.Service = "alpha", .Name = "Three", .CLI = "one two three"},
      {.Service = "alpha", .Name = "Spaced", .CLI = "  wide \t  apart "},
      {.Service = "alpha", .Name = "First", .CLI = "thing do"},
      {.Service = "alpha",
       .Name = "Noted",
       .CLI = "thing note",
       .Doc = "Lists them (phase 3), slice 2a, as told (docs/design/x.md), docs/design/y.md §4 and "
              "more."},
  };
  const routes::Op kServer[] = {
      {.Service = "admin", .Name = "Admin", .CLI = "admin ban"},
      {.Service = "beta", .Name = "Second", .CLI = "thing do"},
  };
  const routes::Service host[] = {{"alpha", "/alpha/v1/", kHost}};
  // Each service views one element of kServer. The spans own nothing, so the arrays have to stay
  // alive as long as the lists are used.
  const routes::Service server[] = {{"admin", "/admin/v1/", std::span(kServer, 1)},
                                    {"beta", "/beta/v1/", std::span(kServer + 1, 1)}};
  // The order matters: host comes before server, so when both name "thing do" the server's
  // operation is the later one and wins.
  const std::span<const routes::Service> lists[] = {host, server};
  commandTree t = treeOf(lists);

  std::vector<std::string> got;
  for (const auto& [noun, verbs] : t) {
    for (const auto& [verb, c] : verbs)
      got.push_back(noun + " " + verb + " " + std::string(c.op.Name));
  }
  // Of eight operations three remain. None, One and Three lack exactly two words, Admin belongs to
  // the admin service, and First gives way to Second.
  EXPECT_THAT(got, ElementsAre("thing do Second", "thing note Noted", "wide apart Spaced"));
  // The doc loses " (phase 3)", ", slice 2a", " (docs/design/x.md)" and ", docs/design/y.md §4".
  // What is left joins up as "Lists them" + ", as told" + " and more.", with no stray comma or
  // blank.
  EXPECT_EQ(at(t, "thing", "note").doc, "Lists them, as told and more.");
  // Built alone, a command is the last operation of its words, and the words are the tree's.
  EXPECT_EQ(commandOf(lists, "thing", "do")->op.Name, "Second");
  EXPECT_EQ(commandOf(lists, "wide", "apart")->op.Name, "Spaced");
  EXPECT_FALSE(commandOf(lists, "one", "two").has_value());
  EXPECT_THAT(commandNamesOf(lists),
              ElementsAre(commandName{"thing", "do"}, commandName{"thing", "note"},
                          commandName{"wide", "apart"}));
}

// A run whose one connection is the client given: what a send hook needs of it.
class ClientRun final : public routeRun {
 public:
  // Only the connection is filled in. The global options, environment, fields and command id stay
  // as their types construct them, so a hook tested here sees empty surroundings.
  explicit ClientRun(std::shared_ptr<client::Client> c) { conn_.Client = std::move(c); }
  const Global& global() const override { return global_; }
  const Env& env() const override { return env_; }
  fieldSet& fields() override { return fields_; }
  const std::string& commandID() const override { return id_; }
  const Conn& conn() override { return conn_; }
  // Throws instead of answering, so a send hook that fell back to the plain call would fail its
  // test and not pass unnoticed. confirm() does the same for questions.
  result call(const base::Context&, const rec&) override {
    throw base::Error("no plain call in this run");
  }
  void confirm(std::string_view) override { throw base::Error("no question in this run"); }

 private:
  Global global_;
  Env env_;
  fieldSet fields_;
  std::string id_;
  Conn conn_;
};

TEST(Tree, OrgSettingsAreTheProjectServiceOnesSentThroughEveryService) {
  commandTree t = tree();
  for (const char* verb : {"settings", "set", "unset"}) {
    const command& c = at(t, "org", verb);
    // The operation is the project service's alone, yet the listing has to reach other services
    // too. That is the work of the send hook, and why its presence is checked for all three verbs.
    EXPECT_EQ(c.op.Service, "project") << verb;
    EXPECT_TRUE(c.send) << verb;
  }
  EXPECT_THAT(at(t, "org", "set").args, ElementsAre("org", "name", "value"));

  auto gw = std::make_shared<client::testing::Recorder>();
  // Answers are queued in the order they will be needed: three empty lists for the listing, then
  // one setting for the write.
  for (int i = 0; i < 3; ++i) gw->Answer(200, R"({"items":[]})");
  api::AccountSettingResult setting;
  setting.Setting = std::make_shared<api::SettingField>();
  setting.Setting->Name = "memory.off";
  // Makes the option list present but empty, which is not the same as leaving it absent.
  setting.Setting->Options.emplace();
  gw->Answer(200, api::ToJSON(setting));
  ClientRun c(std::make_shared<client::Client>(client::Client::NewInProcess(gw)));
  base::Context ctx;

  auto list = std::make_shared<api::ListOrgSettingsRequest>();
  list->Org = "acme";
  // Has to run before the write and the reset: the check below compares the full record of
  // requests so far, and later calls would add to it.
  result listed = at(t, "org", "settings").send(c, ctx, rec::of(list));
  // Three answers come back as one result of the listing's own type; as() gives null when the
  // result holds something else.
  EXPECT_NE(listed.as<api::ListOrgSettingsResult>(), nullptr);
  std::vector<std::string> asked;
  for (const auto& r : gw->Requests()) asked.push_back(r.method + " " + r.target);
  EXPECT_THAT(asked,
              ElementsAre("GET /chat/v1/orgs/acme/settings", "GET /memory/v1/orgs/acme/settings",
                          "GET /project/v1/orgs/acme/settings"));

  auto set = std::make_shared<api::SetOrgSettingRequest>();
  set->Org = "acme";
  set->Name = "memory.off";
  set->Value = "on";
  result written = at(t, "org", "set").send(c, ctx, rec::of(set));
  EXPECT_NE(written.as<api::AccountSettingResult>(), nullptr);
  // The record grows with each call, so the last entry is copied out before the next send.
  auto sent = gw->Requests().back();
  EXPECT_EQ(sent.method + " " + sent.target, "PUT /chat/v1/orgs/acme/settings/memory.off");
  EXPECT_THAT(sent.body, HasSubstr(R"("value":"on")"));

  auto reset = std::make_shared<api::ResetOrgSettingRequest>();
  reset->Org = "acme";
  reset->Name = "memory.off";
  at(t, "org", "unset").send(c, ctx, rec::of(reset));
  // Only the method of the last request is checked for the reset, not what it answers.
  EXPECT_EQ(gw->Requests().back().method, "DELETE");

  // Another request type is a fault of the tree, said plainly.
  EXPECT_THAT(base::FailureText([&] { at(t, "org", "set").send(c, ctx, rec::of(list)); }),
              HasSubstr("another request"));
}

TEST(Tree, HarnessConnectIsConfigSetWithTheSettingPreset) {
  commandTree t = tree();
  const command& set = at(t, "config", "set");
  EXPECT_THAT(set.args, ElementsAre("name", "value"));
  // Counts the arguments at the end that may be left out, so here the value is optional and the
  // name is not.
  EXPECT_EQ(set.optional, 1);
  EXPECT_EQ(set.secret, "value");
  for (const auto& [verb, value] : {std::pair{"connect", "on"}, std::pair{"disconnect", "off"}}) {
    // harness connect and disconnect are the config set command with both arguments already given.
    // The argument list, the optional count and the secret are therefore emptied; one left behind
    // would ask for a value that the preset supplies.
    const command& c = at(t, "harness", verb);
    EXPECT_EQ(c.op.Name, "SetSetting");
    EXPECT_EQ(c.words(), "config set");
    EXPECT_THAT(c.args, IsEmpty());
    EXPECT_EQ(c.optional, 0);
    EXPECT_EQ(c.secret, "");
    EXPECT_EQ(c.doc, std::string("The same as quav config set harness.connect ") + value + ".");
    fieldSet fs = bound(c);
    // With name and value preset, no positional argument is left for the user to give.
    EXPECT_THAT(positional(c, fs), IsEmpty()) << verb;
    EXPECT_EQ(fs.fieldText("name"), "harness.connect");
    EXPECT_EQ(fs.fieldText("value"), value);
    // The command id is filled in before asking what is missing, so the answer is about flags a
    // user would have to type.
    fs.ensureCommandID();
    EXPECT_THAT(fs.missing(), IsEmpty());
  }
}

TEST(Tree, SessionGoalShowsTheSessionViewAndTakesAnOptionalObjective) {
  commandTree t = tree();
  const command& goal = at(t, "session", "goal");
  EXPECT_THAT(goal.args, ElementsAre("id", "action", "objective"));
  EXPECT_EQ(goal.optional, 1);
  EXPECT_THAT(goal.choices.at("action"), ElementsAre("set", "pause", "resume", "clear", "show"));
  // Stops here unless there is exactly one alternative, since the next lines look it up and
  // dereference it.
  ASSERT_EQ(goal.alt.size(), 1u);
  // "show" is offered as an action like the others but runs a different operation, the one behind
  // session view. It has its own say hook and no read hook, so the goal is printed without the
  // rest of the view.
  const command& show = *goal.alt.at("show");
  EXPECT_EQ(show.op.Name, at(t, "session", "view").op.Name);
  EXPECT_FALSE(show.read);
  EXPECT_TRUE(show.say) << "the goal alone, in words";
  EXPECT_TRUE(at(t, "session", "view").say) << "the view keeps its own words";
}

TEST(Tree, NativeCommandsRunTheirFlowsWithTheNativeDoc) {
  commandTree t = tree();
  for (const char* words :
       {"webhook decide", "host stop", "host restart", "memory export", "memory import"}) {
    // A copy as std::string so that the words can be cut at the space: "host stop" gives the noun
    // "host" and the verb "stop".
    std::string w = words;
    const command& c = at(t, w.substr(0, w.find(' ')), w.substr(w.find(' ') + 1));
    // webhook decide is the runner's call with its own hooks, on its native layout.
    EXPECT_EQ(bool(c.run), w != "webhook decide") << words;
    // The command has to point at the very entry that nativeByName returns, so the pointers are
    // compared and not the contents. The null check comes first because doc is read through that
    // pointer.
    ASSERT_NE(nativeByName(words), nullptr) << words;
    EXPECT_EQ(c.native, nativeByName(words)) << words;
    EXPECT_EQ(c.doc, nativeByName(words)->doc) << words;
  }
  // Sharing a noun with native commands does not make a command native: host status has no flow of
  // its own.
  EXPECT_FALSE(at(t, "host", "status").run);
}

TEST(Tree, RenderersAndHooksAreFiledUnderTheirCommands) {
  commandTree t = tree();
  // Hooks are attached by the command's words, so a wrong word would leave the command working
  // without its hook. These checks sample each kind of hook under the words where it belongs.
  EXPECT_TRUE(at(t, "session", "import").say);
  EXPECT_TRUE(at(t, "device", "folders").say);
  EXPECT_TRUE(at(t, "session", "archive").read);
  EXPECT_TRUE(at(t, "session", "unarchive").read);
  EXPECT_TRUE(at(t, "subject", "edit").verify);
  EXPECT_TRUE(at(t, "session", "compact").wait);
  EXPECT_EQ(at(t, "session", "compact").switches.count("no-wait"), 1u);
  EXPECT_TRUE(at(t, "session", "shutdown").read);
  EXPECT_TRUE(at(t, "session", "board").say);
  EXPECT_EQ(at(t, "auth", "connect").preset.at("purpose"), "identity");
  EXPECT_EQ(at(t, "webhook", "rotate").defaults.at("retire"), "false");

  auto opened = std::make_shared<api::OpenTerminalResult>();
  opened->Terminal = std::make_shared<api::Terminal>();
  opened->Terminal->ID = "tm_1";
  result res;
  // Assigns only the rec part of the result; the rest, such as where the work went, stays as
  // constructed.
  static_cast<rec&>(res) = rec::of(opened);
  EXPECT_EQ(at(t, "terminal", "open").enter(res), "tm_1");
  // An empty result must give an empty id and not a failure, since enter is then called without a
  // terminal to name.
  EXPECT_EQ(at(t, "terminal", "open").enter(result{}), "");
}

TEST(Tree, FlagSetsForDispatch) {
  commandTree t = tree();
  std::set<std::string> switches;
  // Merges the switches of the tree's commands; the set drops repeats, so a switch shared by
  // several commands counts once.
  for (const commandFlags& f : treeFlags(t)) switches.insert(f.switches.begin(), f.switches.end());
  EXPECT_THAT(switches, ElementsAre("no-wait"));

  struct {
    std::string flag;
    bool want;
  } cases[] = {
      {"limit", true},        {"text", true},
      {"command-id", true},   {"org", true},       // an alias of org-id, and a flag of its own
      {"conversation", true},                      // an alias of conversations
      {"no-wait", false},     {"preview", false},  // a switch, a boolean
      {"bogus", false},
  };
  // A flag that takes a value claims the word after it, so a wrong answer here would shift the
  // arguments that follow. Unknown flags answer false, the same as switches and booleans.
  for (const auto& c : cases) EXPECT_EQ(takesValue(t, c.flag), c.want) << c.flag;
}

// Every flag the tree names for a command is one of its request's flags: a misspelt name would
// be passed over without a word.
TEST(Tree, NamesOnlyFlagsTheRequestsHave) {
  commandTree t = tree();
  for (const auto& [noun, verbs] : t) {
    for (const auto& [verb, c] : verbs) {
      // A bare request without presets is enough, since only the flag names are looked up.
      fieldSet fs = fields(*c.op.request_type, c.op.NewRequest());
      // Starts from a copy of the arguments, because positional arguments are named by the flag
      // they fill.
      std::vector<std::string> named = c.args;
      for (const auto& [flag, words] : c.choices) named.push_back(flag);
      for (const auto& [flag, value] : c.preset) named.push_back(flag);
      for (const auto& [flag, value] : c.defaults) named.push_back(flag);
      for (const auto& [flag, note] : c.notes) named.push_back(flag);
      // An empty secret means the command has none, and looking it up would report a flag that
      // nobody named.
      if (!c.secret.empty()) named.push_back(c.secret);
      for (const std::string& flag : named) {
        EXPECT_NE(fs.find(flag), nullptr) << noun << " " << verb << " --" << flag;
      }
    }
  }
}

// The prepare hooks, each run as a command runs it: presets, then flags and positional
// arguments, then the hook. Paths are checked against the test's working and home folders.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    // Asks the system for the folder again instead of using the path of work_: if that path runs
    // through a symbolic link the two differ, and the expected texts need the resolved form.
    cwd_ = ::getcwd(buf, sizeof buf);
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // The hooks keep a pointer to the stream, not the stream itself. A test that sets its own
    // stream, as StandardInputIsBounded does, leaves the pointer behind for this line to clear.
    setHookInput(nullptr);
    ::setenv("HOME", oldHome_.c_str(), 1);
    // Goes back before work_ is destroyed, which happens only after TearDown, so the process is
    // not left standing in the temporary folder.
    ASSERT_EQ(::chdir(old_.c_str()), 0);
  }

  // Runs the hook of the command with the flags and the input; answers the field set, or the
  // usage error's text in err.
  fieldSet run(const std::string& words,
               const std::vector<std::pair<std::string, std::string>>& flags,
               const std::string& input, std::string* err) {
    std::istringstream in(input);
    setHookInput(&in);
    const command& c = at(t_, words.substr(0, words.find(' ')), words.substr(words.find(' ') + 1));
    fieldSet fs = bound(c);
    for (const auto& [flag, value] : flags) fs.set(flag, value);
    EXPECT_TRUE(c.prepare) << words;
    *err = "";
    // Only a usage error becomes text in err. Another exception passes through and fails the test,
    // and TearDown then clears the input.
    try {
      c.prepare(fs);
    } catch (const usageErr& e) {
      *err = e.msg;
    }
    // The stream is local to this call, so the hook input has to be cleared before it goes out of
    // scope.
    setHookInput(nullptr);
    return fs;
  }

  std::string expand(std::string s) {
    // Puts the real folders in place of $CWD and $HOME, which are known only at run time. Each is
    // replaced once, at its first occurrence, and a text with neither comes back unchanged.
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"$CWD", cwd_}, {"$HOME", home_.path()}}) {
      if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
    }
    return s;
  }

  commandTree t_ = tree();
  base::TempDir work_;
  base::TempDir home_;
  std::string old_, cwd_, oldHome_;
};

TEST_F(Prepare, CompletesOrRefusesTheRequest) {
  using flags = std::vector<std::pair<std::string, std::string>>;
  using want = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // The path cases differ by command. host backup trims blanks and expands a leading "~/" to HOME,
  // while "~b.db" is an ordinary relative name. session browse passes "~/src" on untouched but
  // completes "src" with the working folder. session mkdir and terminal open treat "~" itself as a
  // relative name, giving "$CWD/~".
  struct {
    std::string words;
    flags given;
    std::string input;
    std::string error;
    want fields;  // the member's text after the hook; nothing: absent
  } cases[] = {
      {"session import", {{"preview", "true"}}, "", "", {}},
      {"session import", {{"conversations", "claude:c1"}}, "", "", {}},
      {"session import",
       {},
       "",
       "name the conversations to import: --conversation HARNESS:ID[:FINGERPRINT], once for each "
       "(quav session import --preview lists them with theirs)",
       {}},
      {"session import", {{"preview", "false"}}, "", "name the conversations to import", {}},
      {"session file", {{"id", "se_1"}}, "", "", {{"read-text", "true"}}},
      {"session file", {{"read-text", "false"}}, "", "", {{"read-text", "false"}}},
      {"session browse", {{"path", "~/src"}}, "", "", {{"path", "~/src"}}},
      {"session browse", {{"path", "src"}}, "", "", {{"path", "$CWD/src"}}},
      {"session browse", {{"path", "/abs"}}, "", "", {{"path", "/abs"}}},
      {"session mkdir", {{"parent", "~"}, {"name", "x"}}, "", "", {{"parent", "$CWD/~"}}},
      {"session mkdir", {{"parent", "/abs"}, {"name", "x"}}, "", "", {{"parent", "/abs"}}},
      {"webhook connect", {{"org", "acme"}}, "", "", {}},
      {"webhook connect", {{"me", "true"}}, "", "", {}},
      {"webhook connect",
       {{"org", "acme"}, {"me", "true"}},
       "",
       "give exactly one of --org ORG or --me",
       {}},
      {"webhook connect", {}, "", "give exactly one of --org ORG or --me", {}},
      {"op send", {{"repo", "o/r"}}, "", "", {{"worktree", "true"}}},
      {"op send", {{"repo", "o/r"}, {"worktree", "false"}}, "", "", {{"worktree", "false"}}},
      {"op send", {}, "", "", {{"worktree", std::nullopt}}},
      {"host backup", {{"path", "~/b.db"}}, "", "", {{"path", "$HOME/b.db"}}},
      {"host backup", {{"path", "b.db"}}, "", "", {{"path", "$CWD/b.db"}}},
      {"host backup", {{"path", "~b.db"}}, "", "", {{"path", "$CWD/~b.db"}}},
      {"host backup", {{"path", " \t~/b.db\n"}}, "", "", {{"path", "$HOME/b.db"}}},
      {"host backup", {{"path", " b.db "}}, "", "", {{"path", "$CWD/b.db"}}},
      {"host backup", {{"path", " \n"}}, "", "", {{"path", ""}}},
      {"terminal open", {{"dir", "sub"}}, "", "", {{"dir", "$CWD/sub"}}},
      {"terminal open", {{"dir", "~"}}, "", "", {{"dir", "$CWD/~"}}},
      {"harness profile-models",
       {{"harness", "claude"}},
       R"( {"settings":"{}"} )",
       "",
       {{"profile", R"({"settings":"{}"})"}}},
      {"harness profile-models", {{"harness", "claude"}}, " \n\t", "", {{"profile", std::nullopt}}},
      {"harness profile-models",
       {{"profile", R"({"auth":"k"})"}},
       "not json",
       "",
       {{"profile", R"({"auth":"k"})"}}},
      {"agent create",
       {{"definition", "x.md"}},
       "",
       "missing required --workdir: the folder on this device the agent starts in, which a "
       "definition does not carry",
       {}},
      {"agent create",
       {{"definition", "x.md"}, {"workdir", "w"}},
       "",
       "",
       {{"harness", ""}, {"workdir", "$CWD/w"}}},
      {"agent create",
       {{"harness", "codex"}, {"workdir", "w"}},
       "",
       "",
       {{"harness", "codex"}, {"workdir", "$CWD/w"}}},
      {"agent create", {{"workdir", "w"}}, "", "", {{"workdir", "$CWD/w"}}},
      {"plugin set",
       {{"name", "p"}, {"setting", "token"}},
       "s3cret\r\n\n",
       "",
       {{"value", "s3cret"}}},
      {"plugin set", {{"name", "p"}, {"setting", "token"}}, "a\nb\n", "", {{"value", "a\nb"}}},
      {"plugin set",
       {{"name", "p"}, {"setting", "token"}, {"value", "given"}},
       "unread",
       "",
       {{"value", "given"}}},
      {"speech transcribe", {{"audio", "-"}}, "RIFF..", "", {{"audio", "RIFF.."}}},
      {"speech transcribe",
       {{"audio", "/nonexistent/a.wav"}},
       "",
       "cannot read the audio /nonexistent/a.wav: ",
       {}},
      {"voice recognize", {{"audio", "-"}}, "pcm", "", {{"audio", "pcm"}}},
  };
  // For input, plugin set drops the line ends after the value but keeps those inside it:
  // "s3cret\r\n\n" gives "s3cret" and "a\nb\n" gives "a\nb". A value or profile given as a flag
  // wins, and the input is not used. A profile input of blanks alone counts as none, so the member
  // stays absent.
  for (const auto& c : cases) {
    std::string err;
    fieldSet fs = run(c.words, c.given, c.input, &err);
    std::string label = c.words + " " + ::testing::PrintToString(c.given);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << label;
    } else {
      // Compares the beginning only, because the audio message ends with the reason reading failed
      // and one expected text is deliberately cut short.
      EXPECT_THAT(err, ::testing::StartsWith(c.error)) << label;
    }
    // Only the members listed are compared; an empty list says nothing about the fields, as in the
    // refused cases.
    for (const auto& [flag, text] : c.fields) {
      std::optional<std::string> got = raw(fs, flag);
      // No expected text means the member must be absent, which differs from an empty text: a
      // backup path of blanks ends up present and empty.
      if (text) {
        EXPECT_EQ(got, expand(*text)) << label << " --" << flag;
      } else {
        EXPECT_EQ(got, std::nullopt) << label << " --" << flag;
      }
    }
  }
}

TEST_F(Prepare, AgentCreateMarksTheHarnessOfADefinitionGiven) {
  std::string err;
  fieldSet fs = run("agent create", {{"definition", "x.md"}, {"workdir", "/w"}}, "", &err);
  EXPECT_EQ(err, "");
  // The hook sets the harness to an empty text when a definition is given and no harness is named.
  // Present but empty is enough for missing() to stop asking for it, whereas an absent one would
  // be demanded from the user.
  EXPECT_THAT(fs.missing(), ::testing::Not(::testing::Contains("harness")));
}

TEST_F(Prepare, StandardInputIsBounded) {
  std::string err;
  // A draft of exactly the bound is read; one byte more is refused.
  std::string blank(kDraftInputBytes, ' ');
  // Spaces alone count as no draft, so nothing is parsed and the size is the only thing that can
  // make this fail.
  run("harness profile-models", {{"harness", "claude"}}, blank, &err);
  EXPECT_EQ(err, "");
  run("harness profile-models", {{"harness", "claude"}}, blank + " ", &err);
  // The bound is spelled out in digits here, so a change of kDraftInputBytes has to be weighed
  // against this text as well.
  EXPECT_EQ(err, "cannot read the draft from standard input within 1048576 bytes");

  // Audio from standard input is cut at its bound; the same from a file is refused.
  std::string audio(kTranscribeAudioBytes + 7, 'a');
  fieldSet fs = run("speech transcribe", {{"audio", "-"}}, audio, &err);
  EXPECT_EQ(err, "");
  // Seven bytes more than the bound went in and exactly the bound is kept, with no error to say
  // that the rest was dropped.
  EXPECT_EQ(raw(fs, "audio")->size(), kTranscribeAudioBytes);
  fs = run("voice recognize", {{"audio", "-"}}, std::string(kRecognizeAudioBytes + 1, 'a'), &err);
  EXPECT_EQ(raw(fs, "audio")->size(), kRecognizeAudioBytes);

  std::string big = work_.path() + "/big.pcm";
  // One byte over the bound, the same length that standard input accepts by cutting it just above.
  base::WriteFileAtomic(big, std::string(kRecognizeAudioBytes + 1, 'a'));
  run("voice recognize", {{"audio", big}}, "", &err);
  EXPECT_THAT(err, ::testing::StartsWith("cannot read the audio " + big + ": "));
  std::string small = work_.path() + "/small.pcm";
  // The length is given because the first byte is zero; without it the string would end there and
  // the file would be empty. It also shows that audio passes through as plain bytes.
  base::WriteFileAtomic(small, std::string("\0\1\2", 3));
  fs = run("voice recognize", {{"audio", small}}, "", &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(raw(fs, "audio"), std::string("\0\1\2", 3));

  // A value is read up to its bound, the rest left unread.
  std::istringstream in(std::string(kValueInputBytes, 'v') + "rest");
  // Sets the stream directly instead of through run(), because the test has to look at what
  // remains in it after the hook.
  setHookInput(&in);
  const command& set = at(t_, "plugin", "set");
  fs = bound(set);
  set.prepare(fs);
  EXPECT_EQ(raw(fs, "value")->size(), kValueInputBytes);
  std::string left;
  in >> left;
  // Had the hook read even one byte past the bound, the word left here would be shorter than
  // "rest".
  EXPECT_EQ(left, "rest");
}

// The request's link and the answer's link have to agree, but only if the request named one.
// "o/r#1" with no link in the answer is refused, and so is an empty text, which asks for removal,
// when a link is still there. Blanks count as empty, so "  " with no link passes.
TEST(VerifySubjectGitHub, RefusesAnAnswerThatDidNotKeepTheLink) {
  struct {
    std::optional<std::string> github;  // the request's; nothing: not named
    bool linked;                        // the answer's subject has a link
    bool refused;
  } cases[] = {
      {std::nullopt, false, false}, {std::nullopt, true, false}, {"o/r#1", true, false},
      {"o/r#1", false, true},       {"  ", false, false},        {"", true, true},
  };
  for (const auto& c : cases) {
    auto rq = std::make_shared<api::UpdateSubjectRequest>();
    rq->Github = c.github;
    auto rs = std::make_shared<api::UpdateSubjectResult>();
    rs->Subject = std::make_shared<api::Subject>();
    // A null link stands for a subject without one, so the unlinked cases just leave the pointer
    // alone.
    if (c.linked) rs->Subject->Github = std::make_shared<api::SubjectGitHub>();
    result res;
    static_cast<rec&>(res) = rec::of(rs);
    // FailureText gives an empty text when nothing is thrown, which lets accepted and refused
    // cases share one comparison.
    std::string err = base::FailureText([&] { verifySubjectGitHub(rec::of(rq), res); });
    EXPECT_EQ(
        err, c.refused ? "the server did not keep the GitHub link: it is older than this quav" : "")
        << c.github.value_or("(none)") << " linked=" << c.linked;
  }
}

TEST(SaySessionMove, WordsTheMovedSessionOrWhereItWent) {
  readRenderer archive = readers().at("session archive");
  readRenderer unarchive = readers().at("session unarchive");
  auto say = [](const readRenderer& r, const result& res) {
    std::ostringstream out;
    // The reader and the request are empty on purpose: the words have to come from the result
    // alone.
    r(reader{}, out, rec{}, res);
    return out.str();
  };

  auto moved = std::make_shared<api::SessionMoveResult>();
  moved->Session = std::make_shared<api::Session>();
  moved->Session->ID = "se_1";
  moved->Session->Harness = "codex";
  result res;
  static_cast<rec&>(res) = rec::of(moved);
  // Without a title the session is named by its id and harness; once a title is set, the title
  // takes their place.
  EXPECT_EQ(say(unarchive, res), "Session se_1 (untitled codex) is unarchived\n");
  moved->Session->Title = "Fix login";
  EXPECT_EQ(say(archive, res),
            "Session Fix login archived; quav session unarchive brings it back\n");
  // The result shares the object it was made from, so changes made through moved show in the next
  // rendering without building the result again. With no session in it the renderer prints
  // nothing.
  moved->Session = nullptr;
  EXPECT_EQ(say(archive, res), "");

  auto op = std::make_shared<api::SessionOpResult>();
  op->Op = std::make_shared<api::SessionOp>();
  op->Op->Kind = api::SessionOpKind::ARCHIVE;
  result sent;
  static_cast<rec&>(sent) = rec::of(op);
  // Says that the work was sent to another device. The wording then depends on whether that device
  // is online, and an empty title becomes "the session", as the next case shows.
  sent.at = client::Elsewhere{.Title = "Fix login", .Device = "Laptop", .Online = true};
  EXPECT_EQ(say(archive, sent), "Sent to Laptop: \"Fix login\" is archived there in a moment.\n");
  sent.at = client::Elsewhere{.Title = "", .Device = "Desk", .Online = false};
  op->Op->Kind = api::SessionOpKind::UNARCHIVE;
  EXPECT_EQ(
      say(unarchive, sent),
      "Sent to Desk, which is offline: the session is unarchived there when it is back online.\n");
  // An expiry turns "when it is back online" into a deadline. The time may be shown in the zone of
  // the machine running the test, so the pattern fixes the month and the shape but leaves the day
  // and the clock open.
  op->Op->ExpiresAt = "2026-03-05T09:07:00Z";
  EXPECT_THAT(say(unarchive, sent),
              ::testing::MatchesRegex(".*back online by Mar [0-9]+ [0-9][0-9]:[0-9][0-9]\\.\n"));
}

}  // namespace
}  // namespace quav::cli
