// Every path a request names through the host's modules refuses a NUL character: a path cut at
// it by the system would name another file than the one the request and its record say.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/host.h"
#include "app/internal/store/settings.h"
#include "app/module/agent/settings.h"
#include "app/module/link/settings.h"
#include "app/module/project/settings.h"
#include "app/module/records/settings.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/settings.h"
#include "app/module/speech/handler/handler.h"
#include "app/module/terminal/handler/handler.h"
#include "app/port/desktop.h"
#include "app/port/testing/desktop.h"
#include "base/file.h"
#include "base/http.h"
#include "base/queue.h"
#include "base/temp_dir.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/session.h"

namespace quav::daemon {
namespace {

// Shells that run nothing and count the starts asked of them.
class CountingShells : public terminal::service::Shells, public terminal::service::Shutdowner {
 public:
  void Input(const base::Context&, std::string_view, std::string_view) override {}
  terminal::service::Chunk Output(const base::Context&, std::string_view, int64_t, int,
                                  std::chrono::milliseconds) override {
    return {};
  }
  void Resize(const base::Context&, std::string_view, int, int) override {}
  std::shared_ptr<base::Queue<terminal::service::End>> Ended(const base::Context&,
                                                             std::string_view) override {
    // Every caller gets the same queue, so the one Close in Shutdown ends them all.
    return ended_;
  }
  void Forget(std::string_view) override {}
  void Start(const base::Context&, std::string_view, std::string_view, int, int) override {
    // Counted rather than refused, so a terminal opened for a bad path shows up in State.
    ++starts;
  }
  void Stop(const base::Context&, std::string_view) override {}
  // What a shell started would follow ends with the host.
  void Shutdown(const base::Context&) override { ended_->Close(); }

  std::atomic<int> starts{0};

 private:
  std::shared_ptr<base::Queue<terminal::service::End>> ended_ =
      std::make_shared<base::Queue<terminal::service::End>>(1);
};

// A resident host over a real configuration and data folder, with a hosted agent and one
// session of it that has had no turn.
class NulPathsTest : public ::testing::Test {
 protected:
  NulPathsTest() : tmp_("daemon_nul_paths_test") {}

  void SetUp() override {
    // The adapter, the launcher's command and the agent created below must all use the same name,
    // echo, to find each other.
    adapters_->Register("echo", std::make_shared<session::harness::echo::Adapter>());
    session::launcher::pipes::Options lo;
    lo.Harnesses["echo"].Command = {FAKE_HARNESS};
    launcher_ = std::make_unique<session::launcher::pipes::Launcher>(std::move(lo));
    base::MakeDirs(tmp_.path() + "/conf");
    // The work folder and a.txt really exist, so a path cut at its NUL would name something valid
    // and the request could succeed; that is what gives the cases their force.
    base::MakeDirs(Work());
    base::WriteFileAtomic(Work() + "/a.txt", "a\n");
    base::WriteFileAtomic(tmp_.path() + "/conf/entrypoint.json", "{}");

    conf::Inputs in;
    in.Flags["config"] = tmp_.path() + "/conf";
    in.Flags["data-dir"] = tmp_.path() + "/data";
    // No environment variable is ever found, so the settings of the machine running the tests
    // cannot change the host's configuration.
    in.Env = [](std::string_view) { return std::optional<std::string>(); };
    in.GOOS = "linux";
    in.Home = tmp_.path();
    Options o;
    o.Config = conf::Config::Load(
        {conf::Host(), conf::Harness(), store::Settings(), agent::Settings(), link::Settings(),
         records::Settings(), session::Settings(), project::Settings(),
         terminal::handler::DeclareSettings(), speech::handler::DeclareSettings()},
        in);
    // The launcher, the harness table and the opener are passed as plain pointers, so the fixture
    // must keep them alive for as long as the host.
    o.Launcher = launcher_.get();
    o.Terminals = shells_;
    o.Harnesses = &table_;
    o.Adapters = adapters_;
    o.Opener = &opener_;
    o.Resident = true;  // terminals open only in a resident host
    host_ = Host::Open(std::move(o));

    // The agent and the session are made through the same routes the cases use, which also shows
    // that those routes accept an ordinary path.
    Answer agent = Do("POST", "/agent/v1/agents",
                      R"({"write_meta":{"command_id":"a1"},"name":"mia","harness":"echo",)"
                      R"("workdir":")" +
                          Work() + R"("})");
    ASSERT_EQ(agent.status, 200) << agent.body;
    Answer made = Do("POST", "/session/v1/sessions",
                     R"({"write_meta":{"command_id":"s1"},"agent_name":"mia"})");
    ASSERT_EQ(made.status, 200) << made.body;
    // Kept for the cases, where it takes the place of $S.
    session_ = api::FromJSON<api::CreateSessionResult>(made.body).Session->ID;
  }
  void TearDown() override {
    // SetUp may have failed before the host was opened, and then there is nothing to close.
    if (host_) host_->Close();
  }

  std::string Work() const { return tmp_.path() + "/work"; }

  struct Answer {
    int status;
    std::string body;
  };
  // Calls the host's handler directly on this thread with a recorded answer; no socket is
  // involved.
  Answer Do(std::string method, std::string target, std::string body = {}) {
    auto r = base::http::Request::Make(std::move(method), std::move(target), std::move(body));
    base::http::RecordingWriter w;
    host_->Handler()->ServeHTTP(w, r);
    return {w.status(), w.body()};
  }

  // What a request could have made or changed: the terminals, the agents, the sessions (the
  // one session's place among them), the work folder's entries, the shells started and the
  // files opened.
  std::string State() {
    // Everything is joined into one string in a fixed order, so a single comparison catches any
    // difference. This relies on the routes answering the same when nothing has changed, so
    // nothing that varies by itself belongs in it.
    std::string s;
    for (const char* target :
         {"/terminal/v1/terminals", "/agent/v1/agents", "/session/v1/sessions"}) {
      s += Do("GET", target).body;
    }
    s += Do("GET", "/session/v1/sessions/" + session_).body;
    // Lists the names directly inside the work folder, which is enough to show a folder or file
    // that a request made there.
    for (const auto& e : std::filesystem::directory_iterator(Work())) {
      s += e.path().filename().string() + "\n";
    }
    // The space keeps the two counts apart: 1 and 12 would otherwise read the same as 11 and 2.
    s += std::to_string(shells_->starts) + " " + std::to_string(opener_.opens);
    return s;
  }

  base::TempDir tmp_;
  session::service::OneHarness table_;
  std::shared_ptr<session::harness::Adapters> adapters_ =
      std::make_shared<session::harness::Adapters>();
  std::unique_ptr<session::launcher::pipes::Launcher> launcher_;
  std::shared_ptr<CountingShells> shells_ = std::make_shared<CountingShells>();
  port::testing::FakeOpener opener_;
  // Declared after the launcher, table, shells and opener, so the host is destroyed before them.
  std::unique_ptr<Host> host_;
  std::string session_;
};

TEST_F(NulPathsTest, EveryPathTakingRouteRefusesANul) {
  struct Case {
    std::string method;
    std::string target;  // "$S" stands for the session's id
    std::string body;    // "$W" stands for the work folder, "$C" for a command id
    // The name the refusal must give, both as its field and at the start of its message.
    std::string field;
  };
  const std::string meta = R"("write_meta":{"command_id":"$C"})";  // one of its own per case
  const Case cases[] = {
      {"POST", "/terminal/v1/terminals", "{" + meta + R"(,"dir":"$W\u0000/x"})", "dir"},
      {"POST", "/agent/v1/agents",
       "{" + meta + R"(,"name":"ada","harness":"echo","workdir":"$W\u0000/x"})", "workdir"},
      {"POST", "/agent/v1/agents/mia", "{" + meta + R"(,"workdir":"$W\u0000/x"})", "workdir"},
      {"POST", "/session/v1/sessions", "{" + meta + R"(,"workdir":"$W\u0000/x"})", "workdir"},
      {"POST", "/session/v1/sessions/$S/place", "{" + meta + R"(,"workdir":"$W\u0000/x"})",
       "workdir"},
      {"GET", "/session/v1/sessions?workdir=$W%00/x", "", "workdir"},
      {"GET", "/session/v1/folders?path=$W%00/x", "", "path"},
      {"POST", "/session/v1/folders", R"({"parent":"$W\u0000/x","name":"made"})", "parent"},
      {"POST", "/session/v1/folders", R"({"parent":"$W","name":"made\u0000x"})", "name"},
      {"GET", "/session/v1/sessions/$S/file?path=a.txt%00x", "", "path"},
      {"GET", "/session/v1/sessions/$S/raw?path=a.txt%00x", "", "path"},
      {"POST", "/session/v1/sessions/$S/files/stat", R"({"paths":["a.txt","a.txt\u0000x"]})",
       "paths"},
      {"GET", "/session/v1/sessions/$S/files/search?path=a%00x", "", "path"},
      {"POST", "/session/v1/sessions/$S/files/open", "{" + meta + R"(,"path":"a.txt\u0000x"})",
       "path"},
      {"GET", "/session/v1/sessions/$S/changes?path=a.txt%00x", "", "path"},
      {"POST", "/session/v1/sessions/$S/attachments",
       "{" + meta + R"(,"name":"a.txt","path":"$W/a.txt\u0000x"})", "path"},
      {"GET", "/session/v1/sessions/$S/attachments?path=a.txt%00x", "", "path"},
  };
  int n = 0;
  // Reads n when called, and the loop raises n first, so the first case gets the command id n1 and
  // the second n2.
  auto fill = [&](std::string text) {
    const std::string command = "n" + std::to_string(n);
    for (auto [mark, value] :
         {std::pair{"$S", session_}, std::pair{"$W", Work()}, std::pair{"$C", command}}) {
      // Both characters of the mark are replaced and the search starts again from the front, so a
      // value must not contain its own mark, or the loop would never end.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, value);
    }
    return text;
  };
  // The answer as "status|code|field|reason|message".
  auto refusal = [](const Answer& a) {
    api::ErrorResponse envelope;
    try {
      envelope = api::FromJSON<api::ErrorResponse>(a.body);
    } catch (const std::exception&) {
      // No envelope: the body is shown as it came.
    }
    std::string out = std::to_string(a.status);
    // Without an error in the answer the body itself is shown, so a request wrongly accepted fails
    // with something like "200|" and what it returned.
    if (!envelope.Error) return out + "|" + a.body;
    const api::Error& e = *envelope.Error;
    // A missing reason becomes an empty part between the bars, so the comparison fails readably
    // instead of reading through a null pointer.
    return out + "|" + std::string(api::String(e.Code)) + "|" + e.GetField() + "|" +
           (e.Reason ? e.Reason->Key : "") + "|" + e.Message;
  };
  // Taken once, before the first case: all cases are held against the same state, so a change left
  // by one also shows in those after it.
  const std::string before = State();
  for (const Case& c : cases) {
    // Names the case in a failure with its marks still in place, as it stands in the table.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    ++n;
    // For the first case the whole text is "400|INVALID_ARGUMENT|dir|host.must_not_hold_nul|dir
    // must not hold a NUL character". Comparing the reason as well keeps a 400 given for some
    // other cause, such as a folder that does not exist, from passing as the refusal wanted here.
    EXPECT_EQ(refusal(Do(c.method, fill(c.target), fill(c.body))),
              "400|INVALID_ARGUMENT|" + c.field + "|host.must_not_hold_nul|" + c.field +
                  " must not hold a NUL character");
    // Checked even when the answer was right, since a route could do its work first and refuse
    // afterwards.
    EXPECT_EQ(State(), before) << "the refused request made or changed something";
  }
}

}  // namespace
}  // namespace quav::daemon
