/*
 * Runs route commands through `execute` and checks the exit code, the wording of the failure, what
 * was written to each output stream and which requests reached a scripted host. Cmd builds a
 * command from the route table and the tree's hooks, and Line supplies the environment, the
 * connection and a recorder that plays the host. Answers are queued on the recorder before the run
 * and handed out in that order, so a command that reads something before it writes needs the
 * answer to that read queued first. TypedLine puts a real pseudo terminal behind standard input
 * where a test types its answer.
 */
#include "app/ui/cli/execute.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/recording_testing.h"
#include "app/pkg/client/typed.h"
#include "app/ui/cli/command.h"
#include "app/ui/cli/execute_flows.h"
#include "app/ui/cli/fields.h"
#include "app/ui/cli/names.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/tree.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/temp_dir.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/agent.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/host.h"
#include "server/api/model/intercom.h"
#include "server/api/model/record.h"
#include "server/api/model/sessions.h"
#include "server/api/model/slot.h"
#include "server/api/model/webhook.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The route command of one operation with the hooks the tree gives its run, before its other
// customisations (arguments, presets, renderers, follow-ups).
command Cmd(std::string_view service, std::string_view name) {
  // The host's table is searched before the server's, so a service and name found in both resolve
  // to the host's operation. A name found in neither throws, which ends the test at once rather
  // than letting it run an empty command.
  const routes::Op* op = client::FindOp(routes::HostServices, service, name);
  if (op == nullptr) op = client::FindOp(routes::ServerServices, service, name);
  if (op == nullptr) throw base::Error("no operation " + std::string(name));
  command c;
  c.op = *op;
  // The CLI text holds the noun and the verb in one string, such as "session delete", and is split
  // at its first space to look the command up in the tree. An operation whose text has no space
  // comes back as its bare route entry, without hooks.
  std::string_view words = op->CLI;
  size_t space = words.find(' ');
  if (space == std::string_view::npos) return c;
  std::optional<command> built = commandOf(words.substr(0, space), words.substr(space + 1));
  // The tree may give the same words to another operation. Its hooks would expect that operation's
  // request, so they are not copied and the bare route command is returned.
  if (!built || built->op.Service != op->Service || built->op.Name != op->Name) return c;
  // A hook that a test depends on has to be copied here, or the command runs without it and the
  // test sees the plain behaviour. The members args, optional, secret, say and onNotFound are not
  // copied, which is why tests that need them set them by hand.
  c.resident = built->resident;
  c.streamed = built->streamed;
  c.highRisk = built->highRisk;
  c.projectFlag = built->projectFlag;
  c.projectInPath = built->projectInPath;
  c.fill = built->fill;
  c.ask = built->ask;
  c.send = built->send;
  c.limit = built->limit;
  c.refusal = built->refusal;
  c.dryRun = built->dryRun;
  c.event = built->event;
  return c;
}

// A record of the type with every required member there, nested records and lists too: an
// answer that passes the client's checks.
std::shared_ptr<void> Whole(const api::model::RecordDesc& desc, int depth = 0) {
  std::shared_ptr<void> r = api::model::NewRecord(desc);
  for (const api::model::FieldDesc& f : desc.fields()) {
    // Optional members stay out, so the record is the smallest one with its required members
    // there. A test that needs an optional value sets it on the record afterwards.
    if (f.optional) continue;
    void* slot = desc.field(r.get(), f.index);
    if (f.kind == api::model::Kind::kRecord) {
      // The depth limit ends the recursion for a record type that requires itself, directly or
      // through others. The outermost call has depth 0, and a required record met at depth 8 is
      // left unset.
      if (depth < 8) f.ops()->adopt(slot, Whole(*f.record(), depth + 1));
    } else if (f.kind == api::model::Kind::kList || f.kind == api::model::Kind::kMap ||
               f.kind == api::model::Kind::kBinary) {
      // Lists, maps and binary values are set without content, so they are there but empty.
      // Scalars keep the value the new record was created with.
      f.ops()->set(slot);
    }
  }
  return r;
}
// The type is taken from the command's own operation, so the body decodes as the answer that
// command expects. Where a hook replaces the operation, as for a chat message sent inside a
// session, the test has to build the other type's answer itself.
std::string Answer(const command& c) {
  return api::model::WriteJSON(*c.op.result_type, Whole(*c.op.result_type).get());
}

// Gives an empty string for a run without a failure, so it can be streamed into an assertion's
// message whether or not the run failed.
std::string TextOf(const outcome& o) { return o.err ? base::TextOf(o.err) : std::string(); }

// A host in this process behind a connection that counts how it is made and given back.
struct Line {
  // The recorder serves the connection as long as `handler` still points to it. A test that puts
  // its own handler there before the run gets no requests in Sent(), since the recorder no longer
  // sees them.
  std::shared_ptr<client::testing::Recorder> gw = std::make_shared<client::testing::Recorder>();
  std::shared_ptr<base::http::Handler> handler = gw;
  int connects = 0;
  int releases = 0;
  // Both flags are read when the command connects, so a test sets them before Run.
  bool resident = true;
  bool leased = false;

  std::ostringstream out, err;
  std::istringstream in;
  Env env;

  // The environment points at this object's own streams, and the connect and release functions
  // capture `this`. A Line therefore has to stay where it was made: a copy would write to the
  // first one's streams and count on its counters.
  Line() {
    env.Stdout = &out;
    env.Stderr = &err;
    env.Stdin = &in;
    env.Connect = [this](const Global&) {
      ++connects;
      Conn c;
      // The handler is looked up on each connect, not when the Line is built, which is what lets a
      // test replace it after construction.
      c.Client = std::make_shared<client::Client>(client::Client::NewInProcess(handler));
      c.Release = [this] { ++releases; };
      c.Resident = resident;
      c.Leased = leased;
      return c;
    };
  }
  // Sets what the environment says about the two ends while `in` remains a string stream. Commands
  // go by these flags, so a test can answer a question from a string without a real terminal.
  void Terminal(bool on) { env.StdinTTY = env.StdoutTTY = on; }

  // Reads the command line after the command's words as the dispatcher does and runs it.
  outcome Run(const command& c, const std::vector<std::string>& line) {
    parsedArgs parsed =
        readArgs(line, [](std::string_view flag) { return flag != "no-wait" && flag != "hidden"; });
    Global global = readGlobal(parsed.flags, {});
    outcome o = execute(c, parsed.positional, parsed.flags, parsed.occurrences, global, env);
    // Compared after each run whatever its outcome, so a path that fails once it has connected is
    // also held to giving the connection back. A run that never connects passes with 0 on both
    // sides, and the counters add up over several runs on one Line.
    EXPECT_EQ(releases, connects) << "a connection was not given back";
    return o;
  }
  std::vector<client::testing::Recorded> Sent() const { return gw->Requests(); }
};

// The printed request is compared as a whole, so the order of members, the indentation and the
// masking are all fixed here. A connection count of 0 shows that it is put together without the
// host. The warnings about credentials on the command line still appear, because the fill hooks
// run before a dry run prints.
TEST(Execute, DryRunPrintsTheRequestAndSendsNothing) {
  struct Case {
    std::string name;
    command c;
    std::vector<std::string> line;
    std::string out;
    std::string err = "";
  };
  command folders = Cmd("sessions", "ListDeviceFolders");
  folders.args = {"id", "path"};
  // The number counts the trailing arguments that may be left out. With "id" and "path" and a
  // count of 1, both `d1` alone and `d 1` followed by a path are accepted.
  folders.optional = 1;
  command login = Cmd("link", "SignIn");
  command set = Cmd("host", "SetSetting");
  set.args = {"name", "value"};
  set.optional = 1;
  // Names the argument whose value is masked in a printed request. The same member makes the
  // command ask for the value without echo when the host says the setting is secret, as a later
  // test checks.
  set.secret = "value";
  command hook = Cmd("webhooks", "CreateWebhook");
  command models = Cmd("session", "ListProfileModels");
  // A space is encoded in two ways: "d 1" in the path becomes d%201, while "/a b&c" in the query
  // becomes %2Fa+b%26c. Query names are sorted, so hidden comes before path although the path was
  // given first. Masked members keep their names, and within env its keys too, so the print still
  // shows which values were set.
  std::vector<Case> cases = {
      {"a profile draft's contents masked",
       models,
       {"--harness=h", R"(--profile={"settings":"s","env":{"A":"1","B":"2"}})", "--dry-run"},
       "POST /session/v1/profile-models\n"
       "{\n"
       "  \"harness\": \"h\",\n"
       "  \"profile\": {\n"
       "    \"settings\": \"***\",\n"
       "    \"env\": {\n"
       "      \"A\": \"***\",\n"
       "      \"B\": \"***\"\n"
       "    }\n"
       "  }\n"
       "}\n"},
      {"a GET with its query sorted and encoded",
       folders,
       {"d 1", "/a b&c", "--hidden", "--dry-run"},
       "GET /sessions/v1/devices/d%201/folders?hidden=true&path=%2Fa+b%26c\n"},
      {"a GET without a query",
       folders,
       {"d1", "--dry-run"},
       "GET /sessions/v1/devices/d1/folders\n"},
      {"a POST with its password masked",
       login,
       {"--email=a@b.c", "--password=pw\"x", "--command-id=cli-1", "--dry-run"},
       "POST /link/v1/sign-in\n"
       "{\n"
       "  \"write_meta\": {\n"
       "    \"command_id\": \"cli-1\"\n"
       "  },\n"
       "  \"email\": \"a@b.c\",\n"
       "  \"password\": \"***\"\n"
       "}\n"},
      {"the secret setting value masked",
       set,
       {"x.token", "s3cret", "--command-id=cli-2", "--dry-run"},
       "PUT /host/v1/settings/x.token\n"
       "{\n"
       "  \"write_meta\": {\n"
       "    \"command_id\": \"cli-2\"\n"
       "  },\n"
       "  \"name\": \"x.token\",\n"
       "  \"value\": \"***\"\n"
       "}\n"},
      {"webhook credentials masked",
       hook,
       {"--scope-kind=project", "--scope-id=pr_1", "--name=n", "--direction=inbound",
        "--kind=github", "--sign=@@abc", "--url=https://x", "--command-id=cli-3", "--dry-run"},
       "POST /webhooks/v1/webhooks\n"
       "{\n"
       "  \"write_meta\": {\n"
       "    \"command_id\": \"cli-3\"\n"
       "  },\n"
       "  \"scope_kind\": \"project\",\n"
       "  \"scope_id\": \"pr_1\",\n"
       "  \"name\": \"n\",\n"
       "  \"direction\": 1,\n"
       "  \"kind\": \"github\",\n"
       "  \"sign\": \"***\",\n"
       "  \"url\": \"***\"\n"
       "}\n",
       "warning: --sign contains a credential in argv; prefer @FILE, @- or @prompt\n"
       "warning: --url contains a credential in argv; prefer @FILE, @- or @prompt\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Line l;
    // With the terminal on, a question could be asked during the dry run. Its text would then
    // appear in the standard error compared below.
    l.Terminal(true);
    outcome o = l.Run(k.c, k.line);
    EXPECT_EQ(o.code, 0) << TextOf(o);
    EXPECT_EQ(l.out.str(), k.out);
    EXPECT_EQ(l.err.str(), k.err);
    EXPECT_EQ(l.connects, 0);
  }
}

// The accepted count runs from the number of args less `optional` up to the number of args:
// exactly 2 for state, 1 or 2 for set, 0 or 1 for agent and 0 for status. Outside that range the
// message states the range and then tries to say where the surplus value belongs.
TEST(Execute, PositionalArgumentCount) {
  command state = Cmd("webhooks", "SetWebhookState");
  state.args = {"id", "state"};
  command set = Cmd("host", "SetSetting");
  set.args = {"name", "value"};
  set.optional = 1;
  command status = Cmd("host", "GetStatus");
  command agent = Cmd("agent", "CreateAgent");
  agent.args = {"name"};
  agent.optional = 1;
  struct Case {
    // Points at the named commands of this test, which therefore have to stay alive as long as the
    // table of cases.
    const command* c;
    std::vector<std::string> line;
    std::string err;  // empty: accepted
  };
  // These six commands are left without arguments, so a single value is already too many and the
  // advice turns on what the value looks like. For the turns command a timestamp leads to --since,
  // a session's id leads to another command, and "yesterday", which is neither, gets just the
  // pointer to the help.
  command skill = Cmd("project", "CreateSkill");
  command search = Cmd("records", "SearchMemories");
  command turns = Cmd("records", "GetUsage");
  command learn = Cmd("intake", "LearnFromSession");
  command harnesses = Cmd("session", "ListHarnesses");
  command sessions = Cmd("session", "ListSessions");
  // Said as the command's help writes its arguments; a value too many goes with the flag it
  // likely belongs to, the required ones not given first, as the command would then read.
  std::vector<Case> cases = {
      {&state, {"wh_1"}, "expected 2 arguments (ID STATE), got 1"},
      {&state,
       {"wh_1", "enabled", "x"},
       "expected 2 arguments (ID STATE), got 3; a value goes after its flag: --expected-version "
       "(quav webhook state -h)"},
      {&state, {"wh_1", "enabled"}, ""},
      {&set, {}, "expected 1 or 2 arguments (NAME [VALUE]), got 0"},
      {&set,
       {"a.b", "v", "w"},
       "expected 1 or 2 arguments (NAME [VALUE]), got 3; a value goes after its flag: --revision "
       "(quav config set -h)"},
      {&set, {"a.b", "v"}, ""},
      // Nothing to name: the command takes no flags.
      {&status, {"x"}, "expected no arguments, got 1"},
      {&agent,
       {"a", "b"},
       "expected at most 1 argument ([NAME]), got 2; give it with its flag: quav agent create a "
       "--harness b"},
      {&skill,
       {"notes"},
       "expected no arguments, got 1; give it with its flag: quav skill create --name notes"},
      {&skill,
       {"notes", "be brief"},
       "expected no arguments, got 2; give it with its flag: quav skill create --name notes "
       "--content CONTENT"},
      {&search,
       {"hi"},
       "expected no arguments, got 1; give it with its flag: quav memory search --query hi"},
      {&learn,
       {"se_1"},
       "expected no arguments, got 1; give it with its flag: quav memory learn --session se_1"},
      // A flag is named only for a value of its kind: a time goes with --since; a session's id
      // with none, and the command that does what it asked is named instead.
      {&turns,
       {"2026-05-01T00:00:00Z"},
       "expected no arguments, got 1; a value goes after its flag: --since (quav session turns "
       "-h)"},
      {&turns,
       {"se_1"},
       "expected no arguments, got 1; quav session turns lists the turns you pay for, on this "
       "device and others; one session's turns: quav session view se_1 --activity"},
      {&turns, {"yesterday"}, "expected no arguments, got 1 (quav session turns -h)"},
      // A word or a number goes with the one flag of its kind.
      {&sessions,
       {"active"},
       "expected no arguments, got 1; a value goes after its flag: --state (quav session list "
       "-h)"},
      {&sessions,
       {"5"},
       "expected no arguments, got 1; a value goes after its flag: --limit (quav session list "
       "-h)"},
      // A word after a harness command names a harness, never a profile.
      {&harnesses,
       {"echo"},
       "expected no arguments, got 1; quav harness list lists every harness of this host, by "
       "name"},
      // A missing argument the command can also take from elsewhere is named as its help shows
      // it, beside the missing flags.
      {&agent, {}, "missing required NAME, --harness"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.line));
    Line l;
    std::vector<std::string> line = k.line;
    // A dry run lets the accepted lines end with code 0 without any answer queued. It also shows
    // that the count is checked before the request would be printed.
    line.push_back("--dry-run");
    outcome o = l.Run(*k.c, line);
    if (k.err.empty()) {
      EXPECT_EQ(o.code, 0) << TextOf(o);
    } else {
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(TextOf(o), k.err);
      // Code 1 is also what a declined question gives, so the type is checked beside the code and
      // the text.
      EXPECT_NE(base::As<usageErr>(o.err), nullptr);
    }
  }
}

// The body of a dry run of the command line.
std::string DryBody(Line& l, const command& c, std::vector<std::string> line) {
  // Returns the whole of standard output, including the line with the method and path. The output
  // of an earlier run is not cleared, so a Line serves one call of this function.
  line.push_back("--dry-run");
  outcome o = l.Run(c, line);
  EXPECT_EQ(o.code, 0) << TextOf(o);
  return l.out.str();
}

TEST(Execute, ValuesComeFromPresetsDefaultsFlagsAndArgumentsInThatOrder) {
  // Several sources set the same fields, so the value that comes out shows which one won. The
  // limit is 5 from the preset and 7 from the default, and 7 is printed. The query is set by the
  // preset, the flag and the argument, and the argument's text is printed.
  command recall = Cmd("memory", "RecallMemories");
  recall.args = {"query"};
  recall.preset = {{"limit", "5"}, {"query", "preset"}};
  recall.defaults = {{"limit", "7"}};
  {
    // A default after a preset, an argument after a flag, an alias for a request flag, and both
    // values of a list flag given twice.
    Line l;
    std::string body =
        DryBody(l, recall,
                {"--query=flag", "arg", "--project=pr_1", "--exclude-refs=a", "--exclude-refs=b"});
    EXPECT_THAT(body, HasSubstr("\"query\": \"arg\""));
    EXPECT_THAT(body, HasSubstr("\"limit\": 7"));
    EXPECT_THAT(body, HasSubstr("\"project_id\": \"pr_1\""));
    EXPECT_THAT(body, HasSubstr("\"exclude_refs\": [\n    \"a\",\n    \"b\"\n  ]"));
  }
  {
    // The person's flag after the default; a later scalar wins.
    Line l;
    std::string body = DryBody(l, recall, {"q", "--limit=8", "--limit=9"});
    EXPECT_THAT(body, HasSubstr("\"limit\": 9"));
  }
  {
    Line l;
    // An unknown flag is refused in a dry run as well, and the message points to the help of the
    // command that was run.
    outcome o = l.Run(recall, {"q", "--bogus=1", "--dry-run"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(TextOf(o), "unknown flag --bogus; run quav memory recall -h");
  }
}

// The session of the environment is a fallback. With "se_env" there, a named session replaces it,
// while a named project or subject leaves session_id out of the request altogether, so the two are
// not sent together.
TEST(Execute, MemoryCommandsInsideASessionTakeItsID) {
  command recall = Cmd("memory", "RecallMemories");
  recall.args = {"query"};
  struct Case {
    std::vector<std::string> line;
    std::string session_id;  // empty: none in the request
  };
  std::vector<Case> cases = {
      {{"q"}, "se_env"},
      {{"q", "--session=se_flag"}, "se_flag"},
      {{"q", "--project-id=pr_1"}, ""},
      {{"q", "--subject-id=sj_1"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.line));
    Line l;
    l.env.Session = "se_env";
    std::string body = DryBody(l, recall, k.line);
    if (k.session_id.empty()) {
      EXPECT_THAT(body, Not(HasSubstr("session_id")));
    } else {
      EXPECT_THAT(body, HasSubstr("\"session_id\": \"" + k.session_id + "\""));
    }
  }
}

// Counts the follow-up hooks of a command.
struct Hooked {
  int announced = 0;
  int waited = 0;
  command c;
  // The hooks capture `this`, so the object has to stay where it was built: a copied or moved
  // command would go on counting in the first one. The hooks that Cmd gave the command stay in
  // place, and only the switches, the announcement and the wait are set here.
  explicit Hooked(command base) : c(std::move(base)) {
    c.switches = {{"no-wait", "return at once"}};
    c.announce = [this](const Env&, const Global&, const result&) { ++announced; };
    c.wait = [this](const base::Context&, const client::Client&, const rec&, const result&) {
      ++waited;
      // A code other than 0 lets the test tell whether the run's code came from the wait or from
      // the call that succeeded.
      return outcome{4, nullptr};
    };
  }
};

TEST(Execute, TheNoWaitSwitchSkipsAnnounceAndWait) {
  struct Case {
    std::vector<std::string> line;
    bool follows;
  };
  // A bare switch and "=true" mean the same, while "=false" counts as not given, so the hooks run.
  // The value of the switch decides, not its presence on the line.
  std::vector<Case> cases = {
      {{"se_1"}, true},
      {{"se_1", "--no-wait"}, false},
      {{"se_1", "--no-wait=true"}, false},
      {{"se_1", "--no-wait=false"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.line));
    Hooked h(Cmd("session", "GetSession"));
    Line l;
    l.gw->Answer(200, Answer(h.c));
    outcome o = l.Run(h.c, k.line);
    EXPECT_EQ(h.announced, k.follows ? 1 : 0);
    EXPECT_EQ(h.waited, k.follows ? 1 : 0);
    // The wait's code is the run's; the switch never reaches the request.
    EXPECT_EQ(o.code, k.follows ? 4 : 0) << TextOf(o);
    ASSERT_EQ(l.Sent().size(), 1u);
    EXPECT_EQ(l.Sent()[0].target, "/session/v1/sessions/se_1");
  }
}

// A pseudo terminal whose far end stands for standard input.
class Pty {
 public:
  // The far end can be opened by name only after grantpt and unlockpt have succeeded, so the order
  // is fixed. O_NOCTTY keeps the process from taking the pseudo terminal as its controlling
  // terminal, and O_CLOEXEC keeps the descriptors out of programs it might start. Any failing step
  // throws, so no test runs on half a pair.
  Pty() {
    master_ = base::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      throw base::ErrnoError("open pty", errno);
    }
    int slave = ::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw base::ErrnoError("open pty slave", errno);
    // The stream buffer is built on the descriptor and closes it when destroyed. That is why
    // slave_ is kept as a plain number, used just to ask whether it is a terminal, and not as a
    // second owner.
    buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(slave, std::ios::in);
    in_ = std::make_unique<std::istream>(buf_.get());
    slave_ = slave;
  }
  // What is written to the master end arrives at the far end as if typed, and waits there, so a
  // test may type before the run starts. A terminal in its usual line mode hands input over a line
  // at a time, so the text needs its "\n". The ASSERT leaves this function only, not the test that
  // called it.
  void Type(std::string_view s) {
    ASSERT_EQ(::write(master_.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::istream& in() { return *in_; }
  bool IsTerminal() const { return ::isatty(slave_) == 1; }

 private:
  base::Fd master_;
  int slave_ = -1;  // owned by buf_
  // Declared before in_, which reads through it, so that the stream is destroyed first and the
  // buffer after it.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
  std::unique_ptr<std::istream> in_;
};

// A host line whose standard input is a pseudo terminal's far end: what is typed on it is read.
struct TypedLine : Line {
  // Runs after Line's own constructor and replaces the string input it set. StdinTTY is taken from
  // the descriptor itself and StdoutTTY is left as it was, so a command can ask questions without
  // its result being treated as shown at a terminal.
  TypedLine() {
    env.Stdin = &pty.in();
    env.StdinTTY = pty.IsTerminal();
  }
  Pty pty;
};

// A single "y" in either case goes on once its blanks are trimmed; "yes" and an empty line both
// count as no. The question goes to standard error and is asked even with --json, unlike the one
// about clearing a conversation, which --json turns into a refusal.
TEST(Execute, HighRiskWritesAreConfirmedOnATerminal) {
  command del = Cmd("session", "DeleteSession");
  struct Case {
    std::string typed;
    bool sent;
  };
  for (const Case& k : std::vector<Case>{
           {"y\n", true}, {"Y\n", true}, {" y \n", true}, {"yes\n", false}, {"\n", false}}) {
    SCOPED_TRACE(k.typed);
    TypedLine l;
    ASSERT_TRUE(l.pty.IsTerminal());
    // The session is read first, to name it and what goes with it.
    std::string shown = Answer(Cmd("session", "GetSession"));
    // The answer made by Whole holds an empty title, and `"title":""` is the ten characters
    // replaced here, so that the question has a name to show. This needs title to be in the
    // answer: if it were not, find would give npos and replace would throw.
    shown.replace(shown.find(R"("title":"")"), 10, R"("title":"notes")");
    // Two answers are queued, the read that names the session and then the delete. After a no the
    // second one is left unused, which the request count of 1 confirms.
    l.gw->Answer(200, shown);
    l.gw->Answer(200, Answer(del));
    l.pty.Type(k.typed);
    outcome o = l.Run(del, {"se_1", "--json"});
    EXPECT_EQ(l.err.str(),
              "se_1 (notes): once you go on, the conversation, its turns and its attachments are "
              "gone\n"
              "session delete se_1? Type y to continue: ");
    ASSERT_GE(l.Sent().size(), 1u);
    EXPECT_EQ(l.Sent()[0].method, "GET");
    EXPECT_EQ(l.Sent()[0].target, "/session/v1/sessions/se_1");
    if (k.sent) {
      ASSERT_EQ(l.Sent().size(), 2u);
      EXPECT_EQ(l.Sent()[1].method, "DELETE");
    } else {
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(TextOf(o), "not confirmed");
      EXPECT_EQ(l.Sent().size(), 1u);
    }
  }

  // The restart into an update says what it stops.
  {
    Line l;
    // The environment's flag decides whether a question can be asked, not the stream itself, so a
    // string stream can stand in for the typed line here.
    l.env.StdinTTY = true;
    l.in.str("n\n");
    outcome o = l.Run(Cmd("host", "RestartForUpdate"), {"--version=1.2"});
    EXPECT_EQ(TextOf(o), "not confirmed");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(l.err.str(),
              "Restart into the installed update now, stopping every running session? Type y to "
              "continue: ");
  }

  // Without a terminal nothing is asked; --yes asks nothing either.
  Line l;
  // The refusal comes before the read that would name the session, so the host gets no request at
  // all.
  outcome o = l.Run(del, {"se_1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(TextOf(o), "session delete is a high-risk write; pass --yes to confirm");
  EXPECT_EQ(l.err.str(), "");
  EXPECT_TRUE(l.Sent().empty());

  // With --yes there is no question to word, so the naming read is skipped too and the delete is
  // the single request.
  Line yes;
  yes.gw->Answer(200, Answer(del));
  EXPECT_EQ(yes.Run(del, {"se_1", "--yes"}).code, 0);
  EXPECT_EQ(yes.err.str(), "");
  EXPECT_EQ(yes.Sent().size(), 1u);
}

// A POST the route table gives a danger is asked about as a DELETE is: on a terminal, and refused
// without one unless --yes is given.
TEST(Execute, AWriteWithADangerIsConfirmedWhateverItsMethod) {
  command del = Cmd("agent", "DeleteAgent");
  // The two assertions hold the premise of the test: the operation is a POST and the table gives
  // it a danger. If either changed, the rest would no longer show that the danger, and not the
  // method, brings the question.
  ASSERT_EQ(del.op.Method, "POST");
  ASSERT_FALSE(del.op.Danger.empty());
  {
    TypedLine l;
    l.pty.Type("n\n");
    // The one queued answer is for the read that names the agent. Nothing is queued for the
    // delete, since the "n" typed above ends the run before it.
    l.gw->Answer(200, Answer(Cmd("agent", "GetHostedAgent")));
    outcome o = l.Run(del, {"demo"});
    EXPECT_EQ(l.err.str(),
              "demo: once you go on, the Agent and its settings are gone; its Sessions stay\n"
              "agent delete demo? Type y to continue: ");
    EXPECT_EQ(TextOf(o), "not confirmed");
    // The agent was read, nothing written.
    ASSERT_EQ(l.Sent().size(), 1u);
    EXPECT_EQ(l.Sent()[0].method, "GET");
    EXPECT_EQ(l.Sent()[0].target, "/agent/v1/agents/demo");
  }
  // What is not there is said so, and nothing is asked.
  for (const command& what : {del, Cmd("session", "DeleteSession")}) {
    TypedLine l;
    // The read made to word the question gets the 404, and that ends the run. The exit code is 3
    // for something not found, not the 1 of a declined question, and the write is not sent.
    l.gw->Answer(404, R"({"error":{"code":2,"message":"no such thing"}})");
    outcome o = l.Run(what, {"nosuch"});
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(TextOf(o), "not found: no such thing");
    EXPECT_EQ(l.err.str(), "");
    EXPECT_EQ(l.Sent().size(), 1u);
  }
  Line piped;
  outcome o = piped.Run(del, {"demo"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(TextOf(o), "agent delete is a high-risk write; pass --yes to confirm");
  EXPECT_TRUE(piped.Sent().empty());
  Line yes;
  yes.gw->Answer(200, Answer(del));
  EXPECT_EQ(yes.Run(del, {"demo", "--yes"}).code, 0);
  EXPECT_EQ(yes.Sent().size(), 1u);
}

// An agent this host does not serve, but the person's own on another device, is asked about as
// that one: the command goes there once confirmed. One found nowhere is said not found.
TEST(Execute, ADeleteOfAnAgentElsewhereIsAskedAboutAsThatOne) {
  command del = Cmd("agent", "DeleteAgent");
  ASSERT_TRUE(agentFallbacks().contains("agent delete"));
  // Cmd copies no fallback, so it is taken from the table here. Without it the 404 of the first
  // read would end the run before the person's other devices were looked at.
  del.onNotFound = agentFallbacks().at("agent delete");
  // This device is "dev_here" and the signed-in person is "eve". The card below has the same owner
  // but is served by "dev_laptop", and that pair of facts makes it the person's own agent on
  // another device.
  api::GetAccountStatusResult status;
  status.Status = std::make_shared<api::AccountStatus>();
  status.Status->SignedIn = true;
  status.Status->Username = "eve";
  status.Status->DeviceID = "dev_here";
  // The empty lists are put in explicitly here and in the two records below, so that they are
  // present in the JSON answers although they hold nothing.
  status.Status->OtherOwners.emplace();
  api::ListAgentsResult cards;
  cards.Items.emplace();
  auto card = std::make_shared<api::AgentCard>();
  card->ID = "ag_1";
  card->Name = "demo";
  card->Owner = "eve";
  card->ServingDevice = "dev_laptop";
  card->ServingDeviceName = "laptop";
  card->OfferedBy.emplace();
  cards.Items->push_back(card);
  const std::string not_here =
      R"({"error":{"code":2,"message":"this device hosts no agent demo"}})";
  {
    TypedLine l;
    // The order of the answers follows the order of the calls: the read on this host fails, then
    // the account's status is read, then the list of agents. After the "n" no further request
    // needs an answer.
    l.gw->Answer(404, not_here);
    l.gw->Answer(200, api::ToJSON(status));
    l.gw->Answer(200, api::ToJSON(cards));
    l.pty.Type("n\n");
    outcome o = l.Run(del, {"demo"});
    EXPECT_EQ(TextOf(o), "not confirmed");
    EXPECT_EQ(l.err.str(),
              "demo (on laptop): once you go on, the Agent and its settings are gone; its Sessions "
              "stay\n"
              "agent delete demo? Type y to continue: ");
  }
  // Signed in, and no such agent anywhere: not found, nothing asked.
  TypedLine l;
  l.gw->Answer(404, not_here);
  l.gw->Answer(200, api::ToJSON(status));
  // The same three calls with an empty list. The failure that comes out is the first 404 with its
  // own message, so the search elsewhere does not replace the host's wording.
  cards.Items->clear();
  l.gw->Answer(200, api::ToJSON(cards));
  outcome o = l.Run(del, {"demo"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(TextOf(o), "not found: this device hosts no agent demo");
  EXPECT_EQ(l.err.str(), "");
}

// A write the route table gives no danger is asked about too when its command says what it
// starts cannot be called back; the plain writes beside it are sent at once.
TEST(Execute, AWriteItsCommandMarksHighRiskIsConfirmed) {
  command convert = Cmd("webhooks", "ConvertWebhookToApp");
  // The route table gives no danger and the tree sets highRisk, so the question below can come
  // only from the command's mark. Cmd has to copy that mark for this to hold.
  ASSERT_TRUE(convert.op.Danger.empty());
  ASSERT_TRUE(convert.highRisk);
  {
    TypedLine l;
    l.pty.Type("n\n");
    // No answer is queued, because this question is worded from the command and its argument
    // alone. A no therefore leaves the host without any request, unlike the deletes above, which
    // read first.
    outcome o = l.Run(convert, {"wh_1", "--to=app"});
    EXPECT_EQ(l.err.str(), "webhook convert wh_1? Type y to continue: ");
    EXPECT_EQ(TextOf(o), "not confirmed");
    EXPECT_TRUE(l.Sent().empty());
  }
  Line piped;
  outcome o = piped.Run(convert, {"wh_1", "--to=app"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(TextOf(o), "webhook convert is a high-risk write; pass --yes to confirm");
  EXPECT_TRUE(piped.Sent().empty());
  Line yes;
  yes.gw->Answer(200, Answer(convert));
  EXPECT_EQ(yes.Run(convert, {"wh_1", "--to=app", "--yes"}).code, 0);
  ASSERT_EQ(yes.Sent().size(), 1u);
  EXPECT_EQ(yes.Sent()[0].target, "/webhooks/v1/webhooks/wh_1/convert");

  // The counterpart: no danger, no mark, and neither a terminal nor --yes. A write that needed
  // confirming would be refused here, so one sent request shows that it was not held back.
  command state = Cmd("webhooks", "SetWebhookState");
  ASSERT_FALSE(state.highRisk);
  Line plain;
  plain.gw->Answer(200, Answer(state));
  EXPECT_EQ(plain.Run(state, {"wh_1", "--state=disabled"}).code, 0);
  EXPECT_EQ(plain.Sent().size(), 1u);
}

TEST(Execute, MessagesThatClearTheConversationAreConfirmed) {
  command send = Cmd("session", "SendMessage");
  send.args = {"id", "text"};
  struct Case {
    std::string text;
    bool asks;
  };
  std::vector<Case> cases = {
      {"/clear", true},  {"/clear and go on", true}, {"/new", true},      {"/reset\tnow", true},
      {"/Clear", false}, {" /clear", false},         {"/clearly", false}, {"hello /clear", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    {
      // On a terminal: asked when it clears; a no stops it.
      Line l;
      l.Terminal(true);
      // A "n" and a host answer are both ready in each case, so the result shows whether the
      // question was asked. Text that clears the conversation reads the "n" and sends nothing,
      // while other text leaves it unread and is sent once.
      l.in.str("n\n");
      l.gw->Answer(200, Answer(send));
      outcome o = l.Run(send, {"se_1", k.text});
      // The comparison with 0 is true only when the question opens standard error, so this single
      // check covers the texts that ask and those that do not.
      EXPECT_EQ(l.err.str().find("Start a new conversation?") == 0, k.asks) << l.err.str();
      EXPECT_EQ(o.code, k.asks ? 1 : 0) << TextOf(o);
      EXPECT_EQ(l.Sent().size(), k.asks ? 0u : 1u);
    }
    if (!k.asks) continue;
    {
      Line l;
      l.Terminal(true);
      l.in.str("Y\n");
      l.gw->Answer(200, Answer(send));
      EXPECT_EQ(l.Run(send, {"se_1", k.text}).code, 0);
      EXPECT_EQ(l.Sent().size(), 1u);
    }
    {
      // --json refuses without asking; --yes lets it go.
      Line l;
      l.Terminal(true);
      outcome o = l.Run(send, {"se_1", k.text, "--json"});
      EXPECT_EQ(o.code, 1);
      // The refusal names just the command word, so the test cuts the text at its first blank or
      // tab: "/reset\tnow" gives "/reset", and "/clear", which has neither, is taken whole.
      std::string word = k.text.substr(0, k.text.find_first_of(" \t"));
      EXPECT_EQ(TextOf(o), word +
                               " starts a new conversation, the agent no longer seeing this one; "
                               "pass --yes to confirm");
      EXPECT_EQ(l.err.str(), "");
      EXPECT_TRUE(l.Sent().empty());

      // This Line has no terminal and the run has --json, either of which would refuse without
      // --yes. With it the message goes out at once.
      Line yes;
      yes.gw->Answer(200, Answer(send));
      EXPECT_EQ(yes.Run(send, {"se_1", k.text, "--json", "--yes"}).code, 0);
      EXPECT_EQ(yes.Sent().size(), 1u);
    }
  }
}

// A failed transport leaves open whether the host did the work, so the message offers a repeat
// under the same command id. It does so when the id was generated and the output goes to a person.
// With --json, without a terminal or with an id the person gave, the hint is left out.
TEST(Execute, TransportFailureNamesTheGeneratedCommandID) {
  command send = Cmd("session", "SendMessage");
  send.args = {"id", "text"};
  struct Case {
    std::string name;
    bool terminal;
    std::vector<std::string> flags;
    bool hint;
  };
  std::vector<Case> cases = {
      {"generated on a terminal", true, {}, true},
      {"with --json", true, {"--json"}, false},
      {"not on a terminal", false, {}, false},
      {"given by the person", true, {"--command-id=cli-mine"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Line l;
    l.Terminal(k.terminal);
    // The body is not the host's JSON error, so the status is read as a device that cannot be
    // reached. That gives code 7, not the code of a refusal.
    l.gw->Answer(502, "bad gateway");
    std::vector<std::string> line = {"se_1", "hi"};
    line.insert(line.end(), k.flags.begin(), k.flags.end());
    outcome o = l.Run(send, line);
    EXPECT_EQ(o.code, 7);
    EXPECT_TRUE(base::Is(o.err, client::ErrDeviceUnavailable));
    std::string text = TextOf(o);
    EXPECT_THAT(text, testing::StartsWith("client: device unavailable: status 502"));
    if (k.hint) {
      ASSERT_EQ(l.Sent().size(), 1u);
      std::string body = l.Sent()[0].body;
      size_t at = body.find("cli-");
      ASSERT_NE(at, std::string::npos);
      // Takes "cli-" and the 16 characters after it from the request that was sent. The hint has
      // to end with this very id: a repeat under another one would count as a new command and
      // could do the work twice.
      std::string id = body.substr(at, 20);
      EXPECT_THAT(
          text, testing::EndsWith("\nquav: it may have been done or not: run the same command with "
                                  "--command-id " +
                                  id + " to do it at most once"));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("--command-id")));
    }
  }
}

TEST(Execute, ThroughTheDispatcherAnInterruptExits130) {
  command status = Cmd("host", "GetStatus");
  Hooks hooks;
  // These hooks stand in for the whole tree with one noun and one verb, and pass the parsed line
  // straight to `execute`. The run then goes through the dispatcher's own parsing and its choice
  // of exit code.
  hooks.HasNoun = [](const std::string& noun) { return noun == "host"; };
  hooks.HasVerb = [](const std::string&, const std::string& verb) { return verb == "status"; };
  hooks.Execute = [&](const std::string&, const std::string&, const std::vector<std::string>& args,
                      flagMap& flags, const std::vector<flagOccurrence>& occurrences,
                      const Global& global, const Env& env) {
    return execute(status, args, flags, occurrences, global, env);
  };
  std::stop_source stop;
  Line l;
  l.env.Context = base::Context(stop.get_token());
  // The stop comes while connecting, and the connection itself is then returned working. The run
  // therefore has to notice the stop between connecting and sending, which the empty list of
  // requests confirms. It goes through cli::Run and not Line::Run, so the release count is not
  // compared.
  l.env.Connect = [&](const Global&) {
    stop.request_stop();  // Ctrl-C while the host is reached
    Conn c;
    c.Client = std::make_shared<client::Client>(client::Client::NewInProcess(l.gw));
    return c;
  };
  EXPECT_EQ(cli::Run({"host", "status"}, l.env, hooks), 130);
  EXPECT_EQ(l.err.str(), "quav: interrupted\n");
  EXPECT_TRUE(l.Sent().empty());
}

// Carries the field beside the message, which the printed failure shows in brackets: "not found:
// no such session (id)".
constexpr std::string_view kNotFound =
    R"({"error":{"code":2,"message":"no such session","field":"id"},"request_id":"h1"})";

TEST(Execute, HostRefusalsAndTheNotFoundFallback) {
  command view = Cmd("session", "GetSession");
  {
    Line l;
    l.gw->Answer(404, std::string(kNotFound));
    outcome o = l.Run(view, {"se_1"});
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(TextOf(o), "not found: no such session (id)");
    // The wording is changed for the person, but the host's error can still be found in the
    // failure, so code further up can act on its kind without reading the text.
    const client::Error* ce = base::As<client::Error>(o.err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code(), api::Code::NOT_FOUND);
    EXPECT_EQ(l.out.str(), "");
  }
  {
    // The fallback's answer is printed as the result.
    command elsewhere = view;
    int called = 0;
    // The fallback gets the request that failed and the failure itself. When it returns a result,
    // the run counts as a success with code 0, and the 404 is no longer reported.
    elsewhere.onNotFound = [&](const base::Context&, const client::Client&, const rec& request,
                               const std::exception_ptr& failure) {
      ++called;
      EXPECT_NE(base::As<client::Error>(failure), nullptr);
      EXPECT_NE(request.desc, nullptr);
      auto status = std::make_shared<api::GetHostStatusResult>();
      status->Status = std::make_shared<api::HostStatus>();
      status->Status->DeviceID = "far";
      result r;
      // Fills only the record part of the result, both the value and its description. The record
      // is of another type than this command's own answer, and it prints correctly because the
      // print goes by the description it carries.
      static_cast<rec&>(r) = rec::of(status);
      return r;
    };
    Line l;
    l.gw->Answer(404, std::string(kNotFound));
    outcome o = l.Run(elsewhere, {"se_1"});
    EXPECT_EQ(o.code, 0) << TextOf(o);
    EXPECT_EQ(called, 1);
    EXPECT_THAT(l.out.str(), HasSubstr("\"device_id\": \"far\""));
  }
  {
    // Another refusal than NOT_FOUND is not the fallback's.
    command elsewhere = view;
    // This fallback fails the test if it is called. A 409 is a refusal about something that does
    // exist, so it goes out with its own exit code, 4.
    elsewhere.onNotFound = [](const base::Context&, const client::Client&, const rec&,
                              const std::exception_ptr&) -> result {
      ADD_FAILURE() << "fallback called";
      return {};
    };
    Line l;
    l.gw->Answer(409, R"({"error":{"code":4,"message":"changed"}})");
    EXPECT_EQ(l.Run(elsewhere, {"se_1"}).code, 4);
  }
}

std::string HostStatus(int clients) {
  // Relies on Status being a required member, which Whole has then created, so the pointer can be
  // followed without a check.
  std::shared_ptr<void> r = Whole(api::GetHostStatusResult::kDescription);
  static_cast<api::GetHostStatusResult*>(r.get())->Status->Clients = clients;
  return api::model::WriteJSON(api::GetHostStatusResult::kDescription, r.get());
}

TEST(Execute, HostStatusThroughALeaseCountsOneClientFewer) {
  command status = Cmd("host", "GetStatus");
  struct Case {
    bool leased;
    int clients;
    int shown;
  };
  // Through a lease the command is itself one of the clients the host counts, so 2 is shown as 1.
  // A count of 0 stays 0 and does not go below it, and without a lease the 2 is shown as it came.
  for (const Case& k : std::vector<Case>{{true, 2, 1}, {true, 0, 0}, {false, 2, 2}}) {
    SCOPED_TRACE(k.clients);
    Line l;
    l.leased = k.leased;
    l.gw->Answer(200, HostStatus(k.clients));
    outcome o = l.Run(status, {});
    EXPECT_EQ(o.code, 0) << TextOf(o);
    EXPECT_THAT(l.out.str(), HasSubstr("\"clients\": " + std::to_string(k.shown) + "\n"));
  }
}

TEST(Execute, RenderersRunOnlyForAPersonAtATerminalAndSeeNames) {
  const std::string ann = "ac_" + std::string(31, '0') + "1";
  command list = Cmd("sessions", "ListSessionOps");
  // Cmd leaves the renderer out, so it is set here. Without it the terminal case would have
  // nothing that turns the record into words.
  list.say = sayers().at("op list");
  api::ListSessionOpsResult ops;
  ops.Items.emplace();
  auto op = std::make_shared<api::SessionOp>();
  op->ID = "op_1";
  op->Requester = ann;
  op->Kind = api::SessionOpKind::INPUT;
  op->CreatedAt = "x";
  ops.Items->push_back(op);
  ops.Page = std::make_shared<api::PageInfo>();
  const std::string people =
      R"({"items":[{"id":")" + ann + R"(","username":"ann","display_name":""}]})";
  struct Case {
    bool terminal;
    std::vector<std::string> line;
    bool words;
  };
  for (const Case& k :
       std::vector<Case>{{true, {}, true}, {false, {}, false}, {true, {"--json"}, false}}) {
    SCOPED_TRACE(k.terminal);
    Line l;
    l.Terminal(k.terminal);
    l.gw->Answer(200, api::ToJSON(ops));
    // The second answer is for the lookup of people by id, which the renderer causes. In the two
    // JSON cases it stays in the queue, and the id is printed as the host gave it.
    l.gw->Answer(200, people);
    outcome o = l.Run(list, k.line);
    EXPECT_EQ(o.code, 0) << TextOf(o);
    if (k.words) {
      EXPECT_THAT(l.out.str(), HasSubstr("SEQ  KIND   STATE"));
      EXPECT_THAT(l.out.str(), HasSubstr(" ann "));
      EXPECT_THAT(l.out.str(), Not(HasSubstr(ann)));
      ASSERT_EQ(l.Sent().size(), 2u);
      EXPECT_THAT(l.Sent()[1].target, HasSubstr("/identity/v1/people?ids=" + ann));
    } else {
      EXPECT_THAT(l.out.str(), HasSubstr("\"requester\": \"" + ann + "\""));
      EXPECT_EQ(l.Sent().size(), 1u) << "no names are asked for JSON";
    }
  }
}

// An event stream: a heartbeat between two events.
class Events : public base::http::Handler {
 public:
  // Writes the whole stream at once and returns, which ends the stream and with it the command.
  // The blank line after each data line closes an event. The lock lets this run on another thread
  // than the test that reads the target.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    {
      std::lock_guard lock(mu_);
      target_ = r.target;
    }
    w.Headers().Set("Content-Type", "text/event-stream");
    w.Write(
        "event: session\ndata: {\"id\":\"se_1\"}\n\n"
        "event: heartbeat\ndata: {}\n\n"
        "event: note\ndata: [1,2]\n\n");
  }
  std::string target() {
    std::lock_guard lock(mu_);
    return target_;
  }

 private:
  std::mutex mu_;  // guards target_
  std::string target_;
};

TEST(Execute, StreamsWriteOneLinePerEventAndNeedAResidentHost) {
  command events = Cmd("host", "StreamEvents");
  {
    Line l;
    auto stream = std::make_shared<Events>();
    l.handler = stream;
    outcome o = l.Run(events, {"--holder=me"});
    EXPECT_EQ(o.code, 0) << TextOf(o);
    // The heartbeat is dropped and the other two events become one line of JSON each. The data is
    // passed on as it came, an object for the first and a list for the second.
    EXPECT_EQ(l.out.str(),
              "{\"event\":\"session\",\"data\":{\"id\":\"se_1\"}}\n"
              "{\"event\":\"note\",\"data\":[1,2]}\n");
    EXPECT_EQ(stream->target(), "/host/v1/events?holder=me");
  }
  for (const command& c : {events, Cmd("session", "StartSession")}) {
    SCOPED_TRACE(c.op.Name);
    Line l;
    // The connection is made first, since that is what tells whether the host is resident. The
    // refusal follows with code 5 and before any request. It holds for a call that starts work as
    // well as for the stream.
    l.resident = false;
    outcome o = l.Run(c, c.op.Name == "StartSession" ? std::vector<std::string>{"se_1"}
                                                     : std::vector<std::string>{});
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(TextOf(o), std::string(c.words()) +
                             " needs a resident host; this host was composed in-process and ends "
                             "with the command");
    EXPECT_TRUE(l.Sent().empty());
  }
}

// Notes how long each request had left.
class Deadlines : public base::http::Handler {
 public:
  // Notes the time left in the request's own context, which shows the limit as it reached the
  // host's side of the call. The answer is an empty object, which need not satisfy each command,
  // so the test that uses this does not check the exit code.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    {
      std::lock_guard lock(mu_);
      left_ = r.context.Remaining();
    }
    w.Headers().Set("Content-Type", "application/json");
    w.Write("{}");
  }
  // Empty when no request came or when the request had no deadline.
  std::optional<base::Duration> left() {
    std::lock_guard lock(mu_);
    return left_;
  }

 private:
  std::mutex mu_;  // guards left_
  std::optional<base::Duration> left_;
};

TEST(Execute, LongCallsHaveTheirOwnLimitUnlessTimeoutIsGiven) {
  struct Case {
    command c;
    std::vector<std::string> line;
    base::Duration limit;
  };
  // The hand-off limits add up from the waits: 1000 ms and 600000 ms are 601 s, and 30 s more give
  // the 631 s below. Without those flags the limit is 270 s, so the host's own waits count for 240
  // s. A --timeout replaces the sum and is not added to it.
  std::vector<Case> cases = {
      {Cmd("host", "ApplyUpdate"), {}, 600 * base::kSecond},
      {Cmd("host", "ApplyUpdate"), {"--timeout=5s"}, 5 * base::kSecond},
      {Cmd("host", "GetStatus"), {}, 30 * base::kSecond},
      {Cmd("host", "GetStatus"), {"--timeout=1m"}, 60 * base::kSecond},
      // A hand-off ask waits as long as the host does for the prompt and the answer, and more.
      {Cmd("host", "AskHandoff"), {"se_1"}, 270 * base::kSecond},
      {Cmd("host", "AskHandoff"),
       {"se_1", "--prompt-wait-ms=1000", "--answer-wait-ms=600000"},
       631 * base::kSecond},
      {Cmd("host", "AskHandoff"), {"se_1", "--timeout=5s"}, 5 * base::kSecond},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.c.op.Name);
    Line l;
    auto seen = std::make_shared<Deadlines>();
    l.handler = seen;
    outcome o = l.Run(k.c, k.line);
    // An assertion that stops the test, because the lines below read the value. It fails when the
    // run ended before its request or set no deadline.
    ASSERT_TRUE(seen->left().has_value()) << TextOf(o);
    // Some time has passed by the time the handler looks, so the value is a little under the
    // limit. Ten seconds of slack keep a slow machine from failing the test. For the 5 s cases the
    // lower bound is below zero, and the upper bound is what tells them apart from the longer
    // limits.
    EXPECT_LE(*seen->left(), k.limit);
    EXPECT_GT(*seen->left(), k.limit - 10 * base::kSecond);
  }
}

TEST(Execute, AnInterruptedRunSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  Line l;
  l.env.Context = base::Context(stop.get_token());
  // The stop was requested before the run began. Called directly, `execute` gives 7 and the
  // cancelled failure; the 130 of an interrupt comes from the dispatcher, as the test through
  // cli::Run shows.
  outcome o = l.Run(Cmd("host", "GetStatus"), {});
  EXPECT_EQ(o.code, 7);
  EXPECT_TRUE(base::Is(o.err, base::ErrCanceled));
  EXPECT_TRUE(l.Sent().empty());
}

std::string SecretSetting() {
  std::shared_ptr<void> r = Whole(api::GetSettingResult::kDescription);
  auto* setting = static_cast<api::GetSettingResult*>(r.get());
  setting->Setting->Name = "x.token";
  // This flag in the host's answer is what makes the set command ask for the value without echo,
  // so the command has to read the setting before it can know.
  setting->Setting->Secret = true;
  return api::model::WriteJSON(api::GetSettingResult::kDescription, r.get());
}

TEST(Execute, SecretSettingValuesAreAskedForWithoutEcho) {
  command set = Cmd("host", "SetSetting");
  set.args = {"name", "value"};
  set.optional = 1;
  set.secret = "value";
  {
    Line l;
    l.Terminal(true);
    std::vector<std::string> prompts;
    l.env.ReadSecret = [&](const std::string& prompt) {
      prompts.push_back(prompt);
      return std::string("tok-123");
    };
    // The setting is read first and written second, so the two answers stand in that order. The
    // prompt is made of the setting's name and a colon.
    l.gw->Answer(200, SecretSetting());
    l.gw->Answer(200, Answer(set));
    outcome o = l.Run(set, {"x.token"});
    EXPECT_EQ(prompts, std::vector<std::string>{"x.token: "});
    std::vector<client::testing::Recorded> sent = l.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/host/v1/settings/x.token");
    EXPECT_EQ(sent[1].method, "PUT");
    EXPECT_THAT(sent[1].body, HasSubstr(R"("value":"tok-123")"));
    EXPECT_THAT(l.err.str() + l.out.str(), Not(HasSubstr("tok-123")));
    EXPECT_EQ(l.connects, 1);  // one connection for the read and the write
    (void)o;
  }
  {
    // A dry run asks nothing and reaches no host.
    Line l;
    l.Terminal(true);
    l.env.ReadSecret = [](const std::string&) -> std::string {
      ADD_FAILURE() << "asked";
      return "";
    };
    // Whether to ask depends on what the host says about the setting, and a dry run of this
    // command does not connect. The missing value is therefore reported as a missing argument.
    outcome o = l.Run(set, {"x.token", "--dry-run"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(TextOf(o), "missing required VALUE");
    EXPECT_EQ(l.connects, 0);
  }
}

TEST(Execute, PasswordsAreAskedForOnATerminal) {
  command login = Cmd("link", "SignIn");
  Line l;
  l.Terminal(true);
  std::vector<std::string> prompts;
  l.env.ReadSecret = [&](const std::string& prompt) {
    prompts.push_back(prompt);
    return std::string("pw");
  };
  // Unlike a secret setting's value, the password is asked for in a dry run too: the fill hook
  // needs nothing from the host to know that it is missing. The typed value is masked in the print
  // just as one given by flag.
  EXPECT_EQ(l.Run(login, {"--email=a@b.c", "--dry-run"}).code, 0);
  EXPECT_EQ(prompts, std::vector<std::string>{"password: "});
  EXPECT_THAT(l.out.str(), HasSubstr("\"password\": \"***\""));

  // A second-factor answer sends no password and asks for none.
  Line factor;
  factor.Terminal(true);
  factor.env.ReadSecret = [](const std::string&) -> std::string {
    ADD_FAILURE() << "asked";
    return "";
  };
  EXPECT_EQ(factor.Run(login, {"--email=a@b.c", "--challenge=ch_1", "--dry-run"}).code, 0);
}

TEST(Execute, ASignUpAsksForTheEmailCode) {
  command login = Cmd("link", "SignIn");
  std::vector<std::string> line = {"--create", "--email=a@b.c", "--password=pw"};
  {
    Line l;
    l.Terminal(true);
    // The code is read from standard input and trimmed, so "  123 " is sent as "123". The first
    // queued answer is for the request that mails the code, the second for the sign-in.
    l.in.str("  123 \n");
    l.gw->Answer(200, R"({"expires_at":"T1","resend_at":"R1"})");
    l.gw->Answer(200, Answer(login));
    outcome o = l.Run(login, line);
    EXPECT_EQ(o.code, 0) << TextOf(o);
    EXPECT_EQ(l.err.str(), "A code went to a@b.c (it expires at T1).\nemail code: ");
    std::vector<client::testing::Recorded> sent = l.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/link/v1/email-code");
    EXPECT_EQ(sent[0].body, R"({"email":"a@b.c"})");
    EXPECT_THAT(sent[1].body, HasSubstr(R"("email_code":"123")"));
    EXPECT_EQ(l.connects, 1);
  }
  {
    // The host sends no codes: the sign-up goes without one.
    Line l;
    l.Terminal(true);
    // This refusal of the mail request means that the host cannot send codes, so nothing is asked
    // and the sign-in follows without an email_code member. Standard input is left empty here,
    // since it is not needed.
    l.gw->Answer(400, R"({"error":{"code":8,"message":"no mail here"}})");
    l.gw->Answer(200, Answer(login));
    EXPECT_EQ(l.Run(login, line).code, 0);
    ASSERT_EQ(l.Sent().size(), 2u);
    EXPECT_THAT(l.Sent()[1].body, Not(HasSubstr("email_code")));
  }
  {
    Line l;
    l.Terminal(true);
    // A line of blanks is no code. The run stops with code 1 after the mail request, and the
    // sign-in is not sent.
    l.in.str(" \n");
    l.gw->Answer(200, R"({"expires_at":"T1","resend_at":"R1"})");
    outcome o = l.Run(login, line);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(TextOf(o), "no email code given; run again, or give --email-code");
    EXPECT_EQ(l.Sent().size(), 1u);
  }
}

std::string Account(const std::string& username) {
  std::shared_ptr<void> r = Whole(api::GetAccountStatusResult::kDescription);
  // An empty name leaves the status as Whole made it, which `org leave` takes as a host that is
  // signed out.
  if (!username.empty()) {
    static_cast<api::GetAccountStatusResult*>(r.get())->Status->Username = username;
  }
  return api::model::WriteJSON(api::GetAccountStatusResult::kDescription, r.get());
}

TEST(Execute, OrgLeaveNamesTheSignedInMember) {
  command leave = Cmd("identity", "LeaveOrg");
  leave.args = {"slug"};
  {
    // Even a dry run reads the account to fill the member.
    Line l;
    // The member is part of the path, so even the printed request needs the name, and the run
    // connects to read it. The one recorded request is that read, and the removal itself is not
    // sent.
    l.gw->Answer(200, Account("ada"));
    EXPECT_EQ(DryBody(l, leave, {"acme"}), "DELETE /identity/v1/orgs/acme/members/ada\n");
    ASSERT_EQ(l.Sent().size(), 1u);
    EXPECT_EQ(l.Sent()[0].target, "/link/v1/status");
  }
  {
    Line l;
    l.gw->Answer(200, Account(""));
    outcome o = l.Run(leave, {"acme", "--dry-run"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(TextOf(o),
              "this host is signed out: quav auth login, or name the member with --username");
  }
  {
    // With the member named there is nothing left to ask the host, so the dry run does not
    // connect.
    Line l;
    EXPECT_EQ(DryBody(l, leave, {"acme", "--username=bob"}),
              "DELETE /identity/v1/orgs/acme/members/bob\n");
    EXPECT_EQ(l.connects, 0);
  }
}

TEST(Execute, NamesThatAreIDsAreNeverLookedUp) {
  command hosted = Cmd("agent", "CreateAgent");
  Line l;
  std::string body =
      DryBody(l, hosted,
              {"--name=a", "--harness=h", "--scope=pr_1", "--scope=org:or_2", "--scope=pr_3/sj_4"});
  EXPECT_EQ(l.connects, 0);
  EXPECT_THAT(body, HasSubstr("\"project_id\": \"pr_1\""));
  EXPECT_THAT(body, HasSubstr("\"org_id\": \"or_2\""));
  EXPECT_THAT(body, HasSubstr("\"project_id\": \"pr_3\""));
}

TEST(Execute, RunHooksAndAlternativeCommands) {
  // A command run natively gets the line as it came.
  command native = Cmd("host", "StopHost");
  std::vector<std::string> seen_args;
  // A run hook takes the place of the whole call. Its code, 6, becomes the run's code as it is,
  // and the host gets no request.
  native.run = [&](const std::vector<std::string>& args, flagMap&, const Global&, const Env&) {
    seen_args = args;
    return outcome{6, nullptr};
  };
  {
    Line l;
    EXPECT_EQ(l.Run(native, {}).code, 6);
    EXPECT_TRUE(l.Sent().empty());
  }

  // With exactly two arguments, the second chooses the alternative, which gets the first.
  command goal = Cmd("session", "UpdateSessionGoal");
  goal.args = {"id", "action", "objective"};
  goal.optional = 1;
  auto view = std::make_shared<command>(Cmd("session", "GetSession"));
  goal.alt = {{"show", view}};
  {
    Line l;
    EXPECT_EQ(DryBody(l, goal, {"se_1", "show"}), "GET /session/v1/sessions/se_1\n");
  }
  {
    Line l;
    // A third argument makes it the goal command itself, whose action "show" is not.
    outcome o = l.Run(goal, {"se_1", "show", "more", "--dry-run"});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(TextOf(o), HasSubstr("--action must be one of"));
    Line set;
    EXPECT_THAT(DryBody(set, goal, {"se_1", "set", "more"}),
                testing::StartsWith("POST /session/v1/sessions/se_1/goal\n"));
  }
}

TEST(Execute, VerifyRefusesAfterThePrintAndEnterFollows) {
  command view = Cmd("session", "GetSession");
  // The check runs after the result is printed, so its failure gives code 5 while standard output
  // already holds the answer. A script has to look at the exit code and not at the output alone.
  view.verify = [](const rec&, const result&) { throw base::Error("kept nothing"); };
  {
    Line l;
    l.gw->Answer(200, Answer(view));
    outcome o = l.Run(view, {"se_1"});
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(TextOf(o), "kept nothing");
    EXPECT_THAT(l.out.str(), HasSubstr("\"summary\": {"));
  }
  command open = Cmd("session", "GetSession");
  open.enter = [](const result&) { return std::string("te_1"); };
  {
    Line l;
    l.Terminal(true);
    std::string entered;
    // Starts at -1, so that the 0 expected below proves two things: the terminal was entered, and
    // the connection had not been given back by then.
    int released_before = -1;
    l.env.Terminal = [&](const Conn&, const std::string& id) {
      entered = id;
      released_before = l.releases;
    };
    l.gw->Answer(200, Answer(view));
    EXPECT_EQ(l.Run(open, {"se_1"}).code, 0);
    EXPECT_EQ(entered, "te_1");
    EXPECT_EQ(released_before, 0);  // the lease is held while the terminal is in use
  }
  {
    // A refusal of the terminal is worded and mapped.
    Line l;
    l.Terminal(true);
    l.env.Terminal = [](const Conn&, const std::string&) {
      // A host error thrown while the terminal is in use is treated like the refusal of a call,
      // with the same kind of wording and code 6 for a denied permission.
      api::Error wire;
      wire.Code = api::Code::PERMISSION_DENIED;
      wire.Message = "not yours";
      throw client::Error(wire, 403, "h2");
    };
    l.gw->Answer(200, Answer(view));
    outcome o = l.Run(open, {"se_1"});
    EXPECT_EQ(o.code, 6);
    EXPECT_EQ(TextOf(o), "permission denied: not yours");
  }
}

TEST(Execute, ChatSendInsideASessionIsTheSessionsPost) {
  command send = Cmd("chat", "SendChatMessage");
  {
    Line l;
    l.env.Session = "se_in";
    // Inside a session the hook sends another operation than the command's own, so the answer has
    // to be of that operation's type.
    l.gw->Answer(200, api::model::WriteJSON(api::PostToChatResult::kDescription,
                                            Whole(api::PostToChatResult::kDescription).get()));
    // The secretary flag is given as false and the post goes through, so its value counts and not
    // its presence. The command id given by flag is kept, which lets a repeat be recognised
    // although the operation changed.
    outcome o = l.Run(send, {"ch_1", "--body=hi", "--command-id=cli-9", "--as-secretary=false"});
    EXPECT_EQ(o.code, 0) << TextOf(o);
    std::vector<client::testing::Recorded> sent = l.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/intercom/v1/chat-messages");
    EXPECT_EQ(sent[0].body,
              R"({"write_meta":{"command_id":"cli-9"},"from_session_id":"se_in","chat":"ch_1",)"
              R"("body":"hi"})");
  }
  for (std::string flag : {"--as-secretary=true", "--images=a.png"}) {
    SCOPED_TRACE(flag);
    Line l;
    l.env.Session = "se_in";
    outcome o = l.Run(send, {"ch_1", "--body=hi", flag});
    // Refused while the post is being put together, so nothing is sent and nothing has to be
    // undone.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(TextOf(o),
              "a session's agent sends no pictures and never as the secretary: send them outside "
              "the session");
    EXPECT_TRUE(l.Sent().empty());
  }
  {
    Line l;  // outside a session: the chat's own send
    l.gw->Answer(200, Answer(send));
    l.Run(send, {"ch_1", "--body=hi"});
    ASSERT_EQ(l.Sent().size(), 1u);
    EXPECT_EQ(l.Sent()[0].target, "/chat/v1/chats/ch_1/messages");
  }
}

TEST(Execute, BotRemovalIsCheckedUnlessYes) {
  command remove = Cmd("chat", "RemoveChatMember");
  std::shared_ptr<void> chat = Whole(api::GetChatResult::kDescription);
  // The whole answer is changed into a group chat with an organization, because the rules are
  // counted for the chat's organization: its id is the org in the second request's query.
  static_cast<api::GetChatResult*>(chat.get())->Chat->Group = true;
  static_cast<api::GetChatResult*>(chat.get())->Chat->Org = "or_1";
  std::string kGroup = api::model::WriteJSON(api::GetChatResult::kDescription, chat.get());
  constexpr std::string_view kRules = R"({"bot":true,"rules":2,"by_default":0,"projects":1})";
  {
    Line l;
    l.Terminal(true);
    l.gw->Answer(200, std::string(kGroup));
    l.gw->Answer(200, std::string(kRules));
    outcome o = l.Run(remove, {"ch_1", "--member=bot1", "--json"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(TextOf(o),
              "2 webhook rule(s) post to this group through bot1; their group cards fail once it "
              "is out; pass --yes to remove it");
    // Both requests are reads: the chat, then the rules that post through the member. The removal
    // is not among them, because --json leaves no way to ask.
    std::vector<client::testing::Recorded> sent = l.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/chat/v1/chats/ch_1?limit=1");
    EXPECT_EQ(sent[1].target, "/webhooks/v1/groups/ch_1/rules?member=bot1&org=or_1");
  }
  {
    // A count that fails is reported and the removal goes ahead.
    Line l;
    // The 404 hits the first read, so the rules cannot be counted. That is reported on standard
    // error and the removal is the next request, so a check that fails does not block it.
    l.gw->Answer(404, std::string(kNotFound));
    l.gw->Answer(200, Answer(remove));
    outcome o = l.Run(remove, {"ch_1", "--member=bot1"});
    EXPECT_THAT(l.err.str(), testing::StartsWith("quav: could not tell whether webhook rules "
                                                 "post to this group through bot1:\n"));
    ASSERT_EQ(l.Sent().size(), 2u);
    EXPECT_EQ(l.Sent()[1].target, "/chat/v1/chats/ch_1/members/remove");
    (void)o;
  }
  {
    // With --yes the check itself is skipped, not just its question, so the removal is the one
    // request sent.
    Line l;
    l.gw->Answer(200, Answer(remove));
    l.Run(remove, {"ch_1", "--member=bot1", "--yes"});
    ASSERT_EQ(l.Sent().size(), 1u);
  }
}

TEST(WebhookCredentials, ReadFromFilesPipesAndPrompts) {
  base::TempDir dir;
  // Returns the flag's value, "@" and the path, ready to be set. The binary mode keeps "\r\n" as
  // written, and the temporary stream closes at the end of its statement, so the content is on
  // disk before it is read.
  auto file = [&](std::string name, std::string content) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return "@" + path;
  };
  // "\r\n" counts as one line end, so "abc\r\n" becomes "abc". Of two line ends just the last is
  // cut, so "abc\n\n" keeps one and becomes "abc\n".
  std::string crlf = file("crlf", "abc\r\n");
  std::string two = file("two", "abc\n\n");
  // The limit is inclusive: a file of exactly kCredentialBytes bytes is taken whole, and one byte
  // more is refused rather than cut short.
  std::string edge = file("edge", std::string(kCredentialBytes, 'x'));
  std::string over = file("over", std::string(kCredentialBytes + 1, 'x'));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> flags;
    bool tty;
    std::string piped;
    std::string sign;  // the value set, or the refusal
    bool refused = false;
  };
  std::vector<Case> cases = {
      {"a file's line end cut", {{"sign", crlf}}, false, "", "abc"},
      {"only one line end cut", {{"sign", two}}, false, "", "abc\n"},
      {"the largest file", {{"sign", edge}}, false, "", std::string(kCredentialBytes, 'x')},
      {"one byte more",
       {{"sign", over}},
       false,
       "",
       "cannot read bounded credential input for --sign",
       true},
      {"no such file", {{"sign", "@"}}, false, "", "cannot open credential file for --sign", true},
      {"piped once", {{"sign", "@-"}}, false, "pipe\n", "pipe"},
      {"piped twice",
       {{"sign", "@-"}, {"url", "@-"}},
       false,
       "x",
       "use @- for one credential on piped stdin, or @prompt on a terminal",
       true},
      {"piped from a terminal",
       {{"sign", "@-"}},
       true,
       "",
       "use @- for one credential on piped stdin, or @prompt on a terminal",
       true},
      {"a prompt", {{"sign", "@prompt"}}, true, "", "asked sign: "},
      {"a prompt without a terminal",
       {{"sign", "@prompt"}},
       false,
       "",
       "--sign @prompt needs a no-echo terminal",
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fieldSet fs = fields(*Cmd("webhooks", "CreateWebhook").op.request_type);
    // The flags are set as raw text, so the field first holds the "@..." form. The call under test
    // then replaces it with the value it stands for.
    for (const auto& [flag, text] : k.flags) fs.set(flag, text);
    std::istringstream in(k.piped);
    std::ostringstream err;
    Env env;
    env.Stdin = &in;
    env.Stderr = &err;
    env.StdinTTY = k.tty;
    env.ReadSecret = [](const std::string& prompt) { return "asked " + prompt; };
    try {
      prepareWebhookCredentials(fs, env);
      EXPECT_FALSE(k.refused);
      EXPECT_EQ(static_cast<api::CreateWebhookRequest*>(fs.v.get())->GetSign(), k.sign);
      // None of the accepted cases writes the credential itself on the command line, so no warning
      // is expected here. The dry-run test above covers the warning.
      EXPECT_EQ(err.str(), "");
    } catch (const usageErr& e) {
      EXPECT_TRUE(k.refused) << e.what();
      EXPECT_EQ(e.msg, k.sign);
    }
  }
}

}  // namespace
}  // namespace quav::cli
