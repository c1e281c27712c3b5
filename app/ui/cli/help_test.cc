#include "app/ui/cli/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/language.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/tables.h"
#include "app/ui/cli/tree.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "server/api/model/chat.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kGolden = base::testing::SourceDir() + "/app/ui/cli/testdata/help/";

// The golden file's text; with QUAV_UPDATE_GOLDEN set, the file is written from `got` first.
std::string Golden(const std::string& name, const std::string& got) {
  const std::string path = kGolden + name + ".txt";
  if (std::getenv("QUAV_UPDATE_GOLDEN") != nullptr) {
    base::MakeDirs(kGolden);
    base::WriteFileAtomic(path, got, 0644);
  }
  return base::ReadFile(path);
}

// The route table's operation of that service and name; fails the test when there is none.
const routes::Op& FindOp(std::string_view service, std::string_view name) {
  for (const auto& list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      if (s.Name != service) continue;
      for (const routes::Op& op : s.Ops) {
        if (op.Name == name) return op;
      }
    }
  }
  ADD_FAILURE() << "no operation " << service << "." << name;
  static const routes::Op kNone{};
  return kNone;
}

// Puts the operation's command under its command-line words, as the tree makes it, and answers
// it for the customisations of the test.
command& Put(commandTree& tree, std::string_view service, std::string_view name) {
  const routes::Op& op = FindOp(service, name);
  std::string_view words = op.CLI;
  size_t space = words.find(' ');
  command& c = tree[std::string(words.substr(0, space))][std::string(words.substr(space + 1))];
  c.op = op;
  c.doc = removeDesignNotes(op.Doc);
  return c;
}

// A small tree of real operations with the customisations that help shows.
commandTree HelpTree() {
  commandTree t;
  Put(t, "session", "SendMessage");
  command& respond = Put(t, "session", "RespondRequest");
  respond.notes["text"] = "the answer to a request that offers no choices";
  Put(t, "session", "CompactSession").switches["no-wait"] = "return once the compaction began";
  Put(t, "project", "ListProjects").choices["state"] = {"active", "archived"};
  Put(t, "project", "UpdateProject").choices["state"] = {"active", "archived"};
  command& rotate = Put(t, "webhooks", "RotateWebhookSecret");
  rotate.args = {"id", "role", "generation"};
  rotate.defaults["retire"] = "false";
  rotate.notes["retire"] = "a note that a default hides";
  rotate.highRisk = true;
  command& set = Put(t, "host", "SetSetting");
  set.args = {"name", "value"};
  set.optional = 1;
  set.secret = "value";
  Put(t, "host", "GetStatus");
  Put(t, "host", "StopHost").doc = "Stop this device's host.";
  Put(t, "memory", "ListMemories");
  Put(t, "memory", "ExportMemories");
  Put(t, "link", "SignIn");
  return t;
}

std::string Top(const commandTree& t) {
  std::ostringstream out;
  printTop(t, out);
  return out.str();
}

std::string Noun(const commandTree& t, const std::string& noun) {
  std::ostringstream out;
  printNoun(t, noun, out);
  return out.str();
}

std::string Help(const commandTree& t, const std::string& noun, const std::string& verb) {
  std::ostringstream out;
  printHelp(t, noun, verb, out);
  return out.str();
}

TEST(Help, TopLevelGolden) {
  std::string got = Top(HelpTree());
  EXPECT_EQ(got, Golden("top", got));
  // The natives of two words are listed under their nouns, never as top rows of their own.
  EXPECT_THAT(got, HasSubstr("  host       restart, status, stop\n"));
  EXPECT_THAT(got, HasSubstr("  memory     export, import, list\n"));
  EXPECT_THAT(got, Not(HasSubstr("host stop")));
  EXPECT_THAT(got, HasSubstr("Aliases: hook = webhook, pj = project\n"));
}

// The headless build's first screen starts where the quick start does, since its quav web
// refuses, and says once that it has no workbench; the rest of the screen is the one above,
// less the rows of the commands it lacks.
TEST(Help, TheHeadlessFirstScreenStartsWithTheQuickStart) {
  const commandTree t = HelpTree();
  std::ostringstream out;
  printTop(t, out, true);
  const std::string headless = out.str();
  EXPECT_THAT(headless, ::testing::StartsWith(
                            "quav: the host of your local agent sessions, each in a folder of "
                            "this device.\n\nStart here (quav harness list names the harnesses "
                            "this device runs):\n"
                            "  quav agent create NAME --harness HARNESS --workdir DIR   host an "
                            "agent in a folder\n"
                            "  quav session create NAME                                 open a "
                            "session with it\n"
                            "  quav session send ID --text TEXT                         write to "
                            "it\n"
                            "  quav session messages ID                                 read the "
                            "conversation\n"));
  EXPECT_THAT(headless, HasSubstr("organizations.\nThis build has no workbench (no quav web, quav "
                                  "desktop or desktop app to install):\nwork from this command "
                                  "line"));
  EXPECT_EQ(headless.find("quav web"), headless.rfind("quav web"));
  std::string full = Top(t);
  const std::string from = "\nUsage: quav NOUN VERB";
  ASSERT_NE(full.find(from), std::string::npos);
  for (const std::string lacked : {"\n  web ", "\n  desktop ", "\n  install "}) {
    EXPECT_THAT(headless, Not(HasSubstr(lacked)));
    const size_t row = full.find(lacked);
    ASSERT_NE(row, std::string::npos) << lacked;
    full.erase(row + 1, full.find('\n', row + 1) - row);
  }
  EXPECT_EQ(headless.substr(headless.find(from)), full.substr(full.find(from)));
}

TEST(Help, NounGoldens) {
  commandTree t = HelpTree();
  for (const std::string noun : {"project", "memory", "webhook", "terminal"}) {
    SCOPED_TRACE(noun);
    std::string got = Noun(t, noun);
    EXPECT_EQ(got, Golden("noun_" + noun, got));
  }
  EXPECT_THAT(Noun(t, "project"),
              ::testing::StartsWith("quav project VERB (also quav pj, an alias)\n\n"));
}

TEST(Help, CommandGoldens) {
  commandTree t = HelpTree();
  struct Case {
    std::string noun, verb;
  };
  for (const Case& c : std::vector<Case>{{"session", "send"},
                                         {"session", "respond"},
                                         {"session", "compact"},
                                         {"webhook", "rotate"},
                                         {"config", "set"},
                                         {"auth", "login"},
                                         {"project", "list"},
                                         {"host", "stop"}}) {
    SCOPED_TRACE(c.noun + " " + c.verb);
    std::string got = Help(t, c.noun, c.verb);
    EXPECT_EQ(got, Golden("help_" + c.noun + "_" + c.verb, got));
  }
}

TEST(Help, CommandLines) {
  commandTree t = HelpTree();
  std::string send = Help(t, "session", "send");
  EXPECT_THAT(send, ::testing::StartsWith("quav session send ID [FLAGS]\n\n"));
  EXPECT_THAT(send, HasSubstr("\n\nRisk: write\n\n"));
  EXPECT_THAT(send, HasSubstr("generated when absent; reuse it to retry safely"));
  EXPECT_THAT(send, HasSubstr("  --session-refs, --session-ref  "));
  EXPECT_THAT(send, Not(HasSubstr("  --id")));

  // A default hides the mark and the note; the positional fields take no flag line.
  std::string rotate = Help(t, "webhook", "rotate");
  EXPECT_THAT(rotate, ::testing::StartsWith("quav webhook rotate ID ROLE GENERATION [FLAGS]"));
  EXPECT_THAT(rotate, HasSubstr("Risk: high-risk-write"));
  EXPECT_THAT(rotate, HasSubstr("default false\n"));
  EXPECT_THAT(rotate, Not(HasSubstr("a note that a default hides")));

  EXPECT_THAT(Help(t, "config", "set"),
              ::testing::StartsWith("quav config set NAME [VALUE] [FLAGS]"));
  EXPECT_THAT(Help(t, "auth", "login"), HasSubstr("asked on the terminal when not given"));
  EXPECT_THAT(Help(t, "project", "list"), HasSubstr("active|archived"));
  // A native command of the route layout prints its native help, with the route's risk.
  EXPECT_THAT(Help(t, "host", "stop"), HasSubstr("Risk: write\n"));
  EXPECT_THAT(Help(t, "no", "such"), IsEmpty());
}

// The --choice line of the respond command's help, as the real tree builds the command.
TEST(Help, RespondOffersDenyStopOnlyWhereARequestListsIt) {
  std::optional<command> respond = commandOf("session", "respond");
  ASSERT_TRUE(respond.has_value());
  commandTree t;
  t["session"]["respond"] = *respond;
  std::string help = Help(t, "session", "respond");
  std::string line;
  std::istringstream lines(help);
  while (std::getline(lines, line) && line.find("--choice") == std::string::npos) {
  }
  // claude's, dsh's and kimi's permissions and plans take allow and deny alone.
  EXPECT_THAT(line, HasSubstr("a permission or a plan: allow or deny, and "));
  EXPECT_THAT(line, HasSubstr("deny_stop (deny and stop the turn) only where quav session "
                              "requests lists it"));
  EXPECT_THAT(line, HasSubstr("a folder_trust request: trust or distrust"));
}

TEST(Help, SchemaGolden) {
  commandTree t = HelpTree();
  std::ostringstream out;
  ASSERT_TRUE(printSchema(t, "session", "send", out));
  EXPECT_EQ(out.str(), Golden("schema_session_send", out.str()));

  // Through the alias the command is found and the alias is what is printed.
  std::ostringstream pj;
  ASSERT_TRUE(printSchema(t, "pj", "list", pj));
  EXPECT_THAT(pj.str(), ::testing::StartsWith("pj.list  GET /project/v1/projects  (read)\n"));
  EXPECT_THAT(pj.str(), HasSubstr("query    optional"));

  std::ostringstream none;
  EXPECT_FALSE(printSchema(t, "session", "bogus", none));
  EXPECT_FALSE(printSchema(t, "bogus", "send", none));
  EXPECT_THAT(none.str(), IsEmpty());
}

TEST(Help, CommandVerbsJoinsRouteAndNativeOnce) {
  commandTree t = HelpTree();
  EXPECT_THAT(commandVerbs("memory", &t["memory"]), ElementsAre("export", "import", "list"));
  EXPECT_THAT(commandVerbs("host", &t["host"]), ElementsAre("restart", "status", "stop"));
  EXPECT_THAT(commandVerbs("terminal", nullptr), ElementsAre("attach"));
  EXPECT_THAT(commandVerbs("agent", nullptr), IsEmpty());
}

TEST(Help, Risk) {
  commandTree t = HelpTree();
  EXPECT_EQ(commandRisk(t, "webhook", "rotate"), "high-risk-write");
  EXPECT_EQ(commandRisk(t, "hook", "rotate"), "high-risk-write");
  EXPECT_EQ(commandRisk(t, "project", "list"), "read");
  EXPECT_EQ(commandRisk(t, "host", "stop"), "write");
  EXPECT_EQ(commandRisk(t, "host", "restart"), "");
}

// Every command whose operation the route table gives a danger (what is lost for good) is a
// high-risk write, which the runner asks about; the whole table, not one route.
TEST(Help, EveryDangerIsAHighRiskWrite) {
  const commandTree t = tree();
  size_t dangers = 0;
  for (const auto& [noun, verbs] : t) {
    for (const auto& [verb, c] : verbs) {
      if (c.op.Danger.empty()) continue;
      ++dangers;
      EXPECT_EQ(commandRisk(t, noun, verb), "high-risk-write") << noun << " " << verb;
      EXPECT_EQ(risk(c), "high-risk-write") << noun << " " << verb;
    }
  }
  EXPECT_GT(dangers, 0u);
  EXPECT_EQ(commandRisk(t, "agent", "delete"), "high-risk-write");
  EXPECT_EQ(commandRisk(t, "session", "remove-worktree"), "high-risk-write");
}

// The writes the route table calls plain whose commands say they cannot be called back: help and
// schema show them as high-risk writes, and the plain writes beside them as writes.
TEST(Help, CommandsMarkedHighRiskShowSoInHelpAndSchema) {
  const commandTree t = tree();
  struct Case {
    std::string noun, verb, risk;
  };
  for (const Case& k : std::vector<Case>{
           {"webhook", "rotate", "high-risk-write"},
           {"webhook", "decide", "high-risk-write"},
           {"webhook", "convert", "high-risk-write"},
           {"update", "restart", "high-risk-write"},
           {"webhook", "state", "write"},
           {"update", "apply", "write"},
       }) {
    SCOPED_TRACE(k.noun + " " + k.verb);
    EXPECT_EQ(commandRisk(t, k.noun, k.verb), k.risk);
    std::ostringstream schema;
    ASSERT_TRUE(printSchema(t, k.noun, k.verb, schema));
    EXPECT_THAT(schema.str(), HasSubstr("  (" + k.risk + ")\n"));
    EXPECT_THAT(Help(t, k.noun, k.verb), HasSubstr("Risk: " + k.risk + "\n"));
  }
}

TEST(Help, Sentences) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"  \n ", {}},
           {"One. Two", {"One.", "Two"}},
           {"  One.   Two.  ", {"One.", "Two."}},
           {"Needs 1.2 or later. Then more.", {"Needs 1.2 or later.", "Then more."}},
           {"No stop here", {"No stop here"}},
           {"Ends.", {"Ends."}},
           {"a.b. c", {"a.b.", "c"}},
       }) {
    EXPECT_EQ(sentences(c.text), c.want) << c.text;
  }
}

TEST(Help, PersonSentencesDropThoseForDevelopers) {
  std::string doc =
      "Lists the projects (phase 3). Errors: none. Also see view. FAILED_PRECONDITION when gone. "
      "ListProjects reads them. As GetProject does. Answers 404 with a body. It takes the command "
      "id. Keeps UNAVAILABLE out. Shows them, docs/design/projects.md. Sorted (docs/x.md §2.1) by "
      "name.";
  EXPECT_THAT(personSentences(doc),
              ElementsAre("Lists the projects.", "Shows them.", "Sorted by name."));
}

TEST(Help, SummaryAndHelpText) {
  // A native of the route layout wins, then the hand-written table, then the doc.
  EXPECT_EQ(summary("host", "stop", "Anything."),
            "Stop this device's host; the next UI starts one again.");
  EXPECT_EQ(summary("terminal", "close", "Closes it. More."), "Close a terminal.");
  EXPECT_EQ(summary("nothing", "known", "ListX lists. Shows all. More."), "Shows all.");
  EXPECT_EQ(summary("nothing", "known", ""), "");

  // The doc's first sentence never comes again, even when the summary is hand-written; a later
  // sentence equal to the summary is left out too.
  EXPECT_EQ(helpText("terminal", "close",
                     "Closes a terminal. Close a terminal. Its shell ends. "
                     "Errors: NOT_FOUND."),
            "Close a terminal. Its shell ends.");
  EXPECT_EQ(helpText("nothing", "known", "Shows all. Shows all. Then more (slice 2a)."),
            "Shows all. Then more.");
  EXPECT_EQ(helpText("nothing", "known", ""), "");
}

TEST(Help, SummaryTableNamesRouteCommands) {
  std::set<std::string, std::less<>> words{"harness connect", "harness disconnect"};
  for (const auto& list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      if (s.Name == "admin") continue;
      for (const routes::Op& op : s.Ops) words.emplace(op.CLI);
    }
  }
  for (const auto& [key, said] : commandSummaries()) {
    EXPECT_TRUE(words.contains(key)) << key << " is no route command";
    EXPECT_GE(said.size(), 16u) << key;
    EXPECT_TRUE(said.ends_with(".")) << key;
    EXPECT_EQ(commandSummary(key), said);
  }
  EXPECT_EQ(commandSummary("config sett"), "");
  EXPECT_EQ(commandSummary(""), "");
  EXPECT_EQ(commandSummary("zzz"), "");
}

TEST(Help, DescribeField) {
  fieldSet inbox = fields(api::InboxItem::kDescription);
  fieldSet image = fields(api::AttachChatImageRequest::kDescription);
  fieldSet send = fields(FindOp("session", "SendMessage").request_type[0]);
  fieldSet list = fields(FindOp("project", "ListProjects").request_type[0]);
  fieldSet dispatch = fields(FindOp("secretary", "Dispatch").request_type[0]);
  fieldSet respond = fields(FindOp("session", "RespondRequest").request_type[0]);
  struct Case {
    const fieldSet* fs;
    std::string flag;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {&inbox, "reasons", "repeatable "},  // checked for its names below
           {&inbox, "state", ""},
           {&image, "data", "string"},
           {&image, "command-id", "string"},
           {&send, "memory-refs", "repeatable string"},
           // A record takes its JSON form; those a word fills read as text.
           {&send, "quote", "JSON object"},
           {&send, "session-refs", "repeatable string"},
           {&send, "people", "repeatable string"},
           {&dispatch, "session", "JSON object"},
           {&respond, "answers", "repeatable JSON object"},
           {&send, "text", "string"},
           {&list, "limit", "integer"},
       }) {
    const field* f = c.fs->find(c.flag);
    ASSERT_NE(f, nullptr) << c.flag;
    std::string got = describeField(*f);
    if (c.want.empty() || c.want == "repeatable ") {
      std::vector<std::string> names = enumList(enumNames(*f->desc->enumeration()));
      ASSERT_FALSE(names.empty());
      std::string joined;
      for (const std::string& n : names) joined += (joined.empty() ? "" : "|") + n;
      EXPECT_EQ(got, c.want + joined) << c.flag;
    } else {
      EXPECT_EQ(got, c.want) << c.flag;
    }
  }
}

TEST(Help, AliasesLeaveOutFlagsOfTheRequest) {
  fieldSet send = fields(FindOp("session", "SendMessage").request_type[0]);
  EXPECT_THAT(aliasesOf("people", send), ElementsAre("person"));
  EXPECT_THAT(aliasesOf("text", send), IsEmpty());
  // A request with both org-id and org lists no alias for org-id.
  for (const auto& list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      for (const routes::Op& op : s.Ops) {
        if (op.request_type == nullptr) continue;
        fieldSet fs = fields(*op.request_type);
        if (fs.find("org-id") == nullptr) continue;
        if (fs.find("org") != nullptr) {
          EXPECT_THAT(aliasesOf("org-id", fs), IsEmpty()) << op.Name;
        } else {
          EXPECT_THAT(aliasesOf("org-id", fs), ElementsAre("org")) << op.Name;
        }
      }
    }
  }
}

// Every help screen of the command tree, each apart: the top of both builds, each noun's, each
// command's through printHelp, and each native command's own, as they are said in the language
// of lang.
std::vector<std::pair<std::string, std::string>> EveryScreen(std::string_view lang) {
  commandLanguage language(lang);
  const commandTree t = tree();
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&out](std::string name, auto&& print) {
    std::ostringstream o;
    print(o);
    out.emplace_back(std::move(name), o.str());
  };
  add("top", [&](std::ostream& o) { printTop(t, o, false); });
  add("top, headless", [&](std::ostream& o) { printTop(t, o, true); });
  std::set<std::string> nouns;
  for (const auto& [noun, verbs] : t) nouns.insert(noun);
  for (const nativeEntry& e : natives()) {
    nouns.insert(std::string(e.name.substr(0, e.name.find(' '))));
  }
  for (const std::string& noun : nouns) {
    add(noun, [&](std::ostream& o) { printNoun(t, noun, o); });
    const auto verbs = t.find(noun);
    for (const std::string& verb :
         commandVerbs(noun, verbs == t.end() ? nullptr : &verbs->second)) {
      add(noun + " " + verb, [&](std::ostream& o) { printHelp(t, noun, verb, o); });
    }
  }
  for (const nativeEntry& e : natives()) {
    add(std::string(e.name) + " (native)", [&](std::ostream& o) {
      printNativeHelp(o, e, {"host-daemon-grace"},
                      [](const std::string&, const std::string&) { return "read"; });
    });
  }
  return out;
}

bool HasChinese(std::string_view text) {
  // Any character of the CJK blocks, which begin with the bytes E3 to E9 in UTF-8, or the
  // full-width punctuation (EF BC, EF BD).
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 0xE3 && c <= 0xE9) ||
        (c == 0xEF && (static_cast<unsigned char>(text[i + 1]) & 0xFE) == 0xBC)) {
      return true;
    }
  }
  return false;
}

// The English prose of a text: three words or more of letters in a row, one of them a word no
// name of a command, flag or kind is (the, of, to ...). Names, flags, kinds and values stay as
// they are typed in either language, and never read so.
std::vector<std::string> EnglishProse(const std::string& text) {
  static const re2::RE2 run("((?:[A-Za-z']+ ){2,}[A-Za-z']+)");
  static const std::set<std::string, std::less<>> kSmall = {
      "the", "a",   "an",   "of", "to",   "is",   "in",  "on", "for",  "with", "and",
      "or",  "its", "when", "it", "this", "that", "not", "as", "from", "by",   "your"};
  std::vector<std::string> out;
  re2::StringPiece in(text);
  std::string found;
  while (RE2::FindAndConsume(&in, run, &found)) {
    std::string_view words(found);
    for (size_t at = 0; at <= words.size();) {
      size_t end = words.find(' ', at);
      if (end == std::string_view::npos) end = words.size();
      if (kSmall.contains(words.substr(at, end - at))) {
        out.push_back(found);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// A screen is said in one language whole: in Chinese when every text on it has its Chinese,
// else in English, never a Chinese frame around English rows ("风险：write", "必需; the ...").
TEST(HelpTree, EveryScreenIsSaidInOneLanguage) {
  // What the check finds: the rows the help printed in Chinese before.
  EXPECT_THAT(EnglishProse("  --session  JSON object  必需; the session to start"),
              ElementsAre("the session to start"));
  EXPECT_THAT(EnglishProse("风险：write"), IsEmpty());
  const commandTree t = tree();
  for (const char* lang : {"zh_CN.UTF-8", "zh_TW.UTF-8"}) {
    for (const auto& [name, screen] : EveryScreen(lang)) {
      SCOPED_TRACE(std::string(lang) + ": " + name);
      if (HasChinese(screen)) {
        EXPECT_THAT(EnglishProse(screen), IsEmpty()) << screen;
      } else if (!EnglishProse(screen).empty()) {
        // A screen in English is a route command's, whose help and flags have no Chinese.
        EXPECT_TRUE(name.find(' ') != std::string::npos && !name.ends_with("(native)") &&
                    nativeByName(name) == nullptr)
            << screen;
      }
    }
  }
  for (const auto& [name, screen] : EveryScreen("C")) {
    EXPECT_FALSE(HasChinese(screen)) << name;
  }
}

// No screen names an operation of the API, which no one at the command line can look up: a
// sentence of the route table that does ("Refusals: as the server's `StartSecondFactor`.") is
// left out of the help.
TEST(HelpTree, NoScreenNamesAnOperation) {
  static const re2::RE2 named("(`[A-Z][a-z]+[A-Z][A-Za-z]*`)");
  for (const auto& [name, screen] : EveryScreen("C")) {
    std::string op;
    EXPECT_FALSE(RE2::PartialMatch(screen, named, &op)) << name << " names " << op;
  }
}

// No screen lists the refusals of the API ("Refusals: none beyond transport."), which name its
// codes or the transport, not what a person meets.
TEST(HelpTree, NoScreenListsTheRefusalsOfTheAPI) {
  for (const auto& [name, screen] : EveryScreen("C")) {
    EXPECT_THAT(screen, Not(HasSubstr("Refusals:"))) << name;
  }
}

// The risk line of a native command's screen is in the screen's language, its class too; a
// class the tables cannot word leaves the whole screen in English.
TEST(HelpTree, TheRiskLineIsInTheScreensLanguage) {
  const nativeEntry* stop = nativeByName("host stop");
  ASSERT_NE(stop, nullptr);
  const struct {
    std::string level;
    std::string line;
  } cases[] = {
      {"read", "\n\n风险：只读\n"},
      {"write", "\n\n风险：写操作\n"},
      {"high-risk-write", "\n\n风险：高风险写操作\n"},
      {"odd", "\n\nRisk: odd\n"},
  };
  commandLanguage zh("zh_CN.UTF-8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::ostringstream out;
    printNativeHelp(out, *stop, {},
                    [&](const std::string&, const std::string&) { return c.level; });
    EXPECT_THAT(out.str(), HasSubstr(c.line));
    EXPECT_EQ(HasChinese(out.str()), c.level != "odd") << out.str();
  }
}

// Every flag row of every route command says what its value is: after its mark (required, the
// command id's, the password's) the field's words from the model's declarations, or the command's
// own note for the flag.
TEST(HelpTree, EveryFlagRowSaysWhatItsValueIs) {
  static const re2::RE2 cells("  (--\\S+(?:, --\\S+)*) +(\\S+(?: \\S+)*?)(?:  +(.*))?");
  size_t rows = 0;
  for (const auto& [name, screen] : EveryScreen("C")) {
    if (name.ends_with("(native)") || name.find(' ') == std::string::npos) continue;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("  --")) continue;
      std::string flag, kind, said;
      ASSERT_TRUE(RE2::FullMatch(line, cells, &flag, &kind, &said)) << name << ": " << line;
      ++rows;
      EXPECT_THAT(said, Not(::testing::AnyOf("", "required", "asked on the terminal when not given",
                                             "default false", "default true")))
          << name << ": " << line;
    }
  }
  EXPECT_GT(rows, 0u);
}

// A Traditional-Chinese reader is told once, at the foot of the first screen and in their own
// script, that the command line speaks Simplified Chinese and how to have English.
TEST(HelpTree, ATraditionalLocaleIsToldOnceOfSimplifiedChinese) {
  const std::string note = "quav 只提供簡體中文";
  struct Case {
    const char* lang;
    bool told;
  } cases[] = {{"zh_TW.UTF-8", true},  {"zh_HK", true},  {"zh-Hant-TW", true}, {"ZH_MO.utf8", true},
               {"zh_CN.UTF-8", false}, {"zh_SG", false}, {"zh", false},        {"C", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    size_t screens = 0;
    for (const auto& [name, screen] : EveryScreen(c.lang)) {
      if (screen.find(note) != std::string::npos) {
        ++screens;
        EXPECT_THAT(name, ::testing::StartsWith("top")) << screen;
      }
    }
    EXPECT_EQ(screens, c.told ? 2u : 0u);
  }
}

}  // namespace
}  // namespace quav::cli
