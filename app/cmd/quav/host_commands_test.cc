// The host's own commands through the program itself: `quav serve` in a home folder of its own,
// and `quav host ...`, `quav config ...` and `quav terminal attach` run against it as a person
// types them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/running_testing.h"
#include "app/internal/owners/owners.h"
#include "app/internal/platform/process.h"
#include "app/internal/platform/pty.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

using testing::Running;

// The next event of a running `quav host events`: each comes as one line, its frame's name and
// its record. Empty when none came.
json NextEvent(Running& events) {
  for (std::string line = events.Line(); !line.empty(); line = events.Line()) {
    json frame = json::parse(line, nullptr, false);
    if (!frame.is_discarded() && frame.value("event", "") == "event") return frame["data"];
  }
  return json::object();
}

class HostCommandsTest : public testing::AgentHostTest {
 protected:
  void SetUp() override { Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})"); }

  // The entrypoint document whole.
  void Entrypoint(const json& doc) {
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(folders_.config() + "/entrypoint.json", doc.dump());
  }
  // The entrypoint as it resolves: a module's object left empty says nothing.
  json Document() {
    json doc = json::parse(base::ReadFile(folders_.config() + "/entrypoint.json"));
    for (auto it = doc.begin(); it != doc.end();) {
      it = it->is_object() && it->empty() ? doc.erase(it) : std::next(it);
    }
    return doc;
  }
  std::string OwnerDir() const { return owners::Layout{.Root = folders_.data()}.Dir("local"); }
  // The command line of `quav` with this host's flags and these words.
  std::vector<std::string> Argv(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {QUAV_BIN};
    for (const auto& [name, value] : folders_.flags()) argv.push_back("--" + name + "=" + value);
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }
  // Waits for the host to have kept the first round of its startup checks; its status then.
  json Checked() {
    json status;
    EXPECT_TRUE(Eventually([&] {
      status = Json({"host", "status"})["status"];
      return status.contains("checks");
    }));
    return status;
  }
  // Waits for the host that serves by hand to leave on its own; its exit code.
  int Left() {
    int code = host_->Wait();
    host_.reset();
    host_out_.Reset();
    return code;
  }
  // What the host that serves by hand writes from now until its output ends.
  std::string HostSaid() {
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(host_out_.get(), buf, sizeof buf)) > 0;) {
      said.append(buf, static_cast<size_t>(n));
    }
    return said;
  }
  // What a command prints for a person: run on a terminal of its own, read until it ends.
  std::string Worded(const std::vector<std::string>& words) {
    platform::PtySpec spec;
    spec.path = QUAV_BIN;
    spec.argv = Argv(words);
    spec.env = platform::Environ();
    std::unique_ptr<platform::PtyProcess> pty = platform::PtyProcess::Start(spec);
    std::string out;
    char buf[4096];
    while (pty->WaitReadable()) {
      ssize_t n = pty->ReadNow(buf, sizeof buf);
      if (n < 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(pty->Wait(), 0) << out;
    return out;
  }
  bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Waits, each listing for the next change, until the session holds a hand-off ask; false when
  // none came within a minute.
  bool HandoffAsked(const std::string& session) {
    int64_t after = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < until;) {
      json page = Json(
          {"session", "messages", session, "--after", std::to_string(after), "--wait-ms", "10000"});
      for (const json& m : page.value("items", json::array())) {
        if (m.value("host_kind", "") == "handoff") return true;
      }
      after = page.value("next", after);
    }
    return false;
  }
  // The hand-off asks typed into the session's conversation.
  int HandoffAsks(const std::string& session) {
    int asks = 0;
    const json page = Json({"session", "messages", session});
    for (const json& m : page.value("items", json::array())) {
      if (m.value("host_kind", "") == "handoff") ++asks;
    }
    return asks;
  }
  // A connection of the host's socket on which a GET of the target went, with the host's token.
  base::Fd Send(const std::string& target) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    folders_.socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " +
                                base::ReadFile(folders_.socket() + ".token") + "\r\n\r\n";
    // A host that refuses the connection may have closed it before the request is written.
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  }
  // The answer on the connection: its head, and its body when the head gives its length (a
  // lease's head gives none, and nothing follows it).
  static std::string Answer(const base::Fd& fd) {
    std::string got;
    char buf[4096];
    auto whole = [&] {
      const size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      static const std::regex kLength("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
      std::smatch m;
      const std::string head = got.substr(0, end + 2);
      if (!std::regex_search(head, m, kLength)) return true;
      return got.size() >= end + 4 + std::stoul(m[1].str());
    };
    while (!whole()) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Harnesses "echo", "mute" and "brittle": mute passes back every line but one that holds
  // "handed over" (a hand-off ask among them), so a turn of such a line never ends; brittle
  // ends at such a line. ($$ is the configuration's own dollar sign.)
  static std::string EchoMuteAndBrittle() {
    auto at_handed_over = [](const std::string& does) {
      return json{{"adapter", "echo"},
                  {"command",
                   {"sh", "-c",
                    "while IFS= read -r l; do case \"$$l\" in *'handed over'*) " + does +
                        ";; *) printf '%s\\n' \"$$l\";; esac; done"}}};
    };
    return json{{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}},
                {"mute", at_handed_over(":")},
                {"brittle", at_handed_over("exit 3")}}
        .dump();
  }
};

TEST_F(HostCommandsTest, StatusAndDoctorOfAHostServedByHand) {
  Start();
  json status = Json({"host", "status"})["status"];
  EXPECT_EQ(status.value("mode", 0), 2);
  EXPECT_EQ(status.value("clients", -1), 0) << "the command's own lease is not counted";
  EXPECT_EQ(status.value("data_dir", ""), OwnerDir());
  EXPECT_EQ(status.value("pid", 0), host_->pid());
  EXPECT_EQ(status["services"].size(), 11u);
  EXPECT_FALSE(status.contains("can_restart")) << "quav serve run by hand cannot start again";
  // The update routine's first pass notes what stands in the way: no index is set.
  EXPECT_TRUE(Eventually([&] {
    json now = Json({"host", "status"})["status"];
    return now.contains("update") &&
           now["update"].value("why", "") == "no release index: set update.url";
  }));
  EXPECT_EQ(status["type_face"].value("family", ""), "var(--wb-font-sans)");

  const std::string worded = Worded({"host", "status"});
  EXPECT_THAT(worded, HasSubstr("host, running on its own since"));
  EXPECT_THAT(worded, HasSubstr("UIs holding it open: 0"));
  EXPECT_THAT(worded, HasSubstr("Device " + status.value("device_id", "") + "; data in "));

  json doctor = Json({"host", "doctor"});
  std::vector<std::string> names;
  for (const json& c : doctor["checks"]) names.push_back(c.value("name", ""));
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"store", "disk.data", "disk.temp", "update"}));
  EXPECT_EQ(doctor["checks"][3].value("finding", ""), "not checked: no update.url");
}

TEST_F(HostCommandsTest, StopRemovesTheSocketAndTheTokenAndRestartIsRefused) {
  Start();
  const std::string socket = folders_.socket();
  ASSERT_TRUE(Exists(socket));
  ASSERT_TRUE(Exists(socket + ".token"));
  Said restart = Quav({"host", "restart", "--yes"});
  EXPECT_EQ(restart.code, 5) << restart.out;
  EXPECT_THAT(restart.out, HasSubstr("this host cannot start itself again"));

  EXPECT_THAT(Worded({"host", "stop", "--yes"}), HasSubstr("The host stopped."));
  // The host's own terminal is told why it ends.
  EXPECT_THAT(HostSaid(), HasSubstr("quav: the host left: it was stopped (quav host stop)\n"));
  EXPECT_EQ(Left(), 0);
  EXPECT_FALSE(Exists(socket));
  EXPECT_FALSE(Exists(socket + ".token"));
  Said again = Quav({"host", "stop", "--yes"});
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("no host runs for this device: nothing to stop"));
}

TEST_F(HostCommandsTest, AHostAUIStartedRestartsAsAnotherProcess) {
  // Not served by hand: the first command starts the host in the background (host status only
  // joins one).
  Json({"agent", "hosted"});
  json before = Json({"host", "status"})["status"];
  const int64_t first = before.value("pid", 0);
  ASSERT_GT(first, 0);
  EXPECT_EQ(before.value("can_restart", false), true);
  EXPECT_EQ(Json({"host", "restart", "--yes"}).value("runs", -1), 0);
  int64_t now = first;
  EXPECT_TRUE(Eventually([&] {
    Said s = Quav({"host", "status", "--json"});
    if (s.code != 0) return false;
    json j = json::parse(s.printed, nullptr, false);
    if (j.is_discarded()) return false;
    now = j["status"].value("pid", int64_t{0});
    return now != first && now > 0;
  })) << "still "
      << first;
  Said stop = Quav({"host", "stop", "--yes"});
  EXPECT_EQ(stop.code, 0) << stop.out;
}

// host.daemon_grace takes effect at once: a host a UI started, set to stay a second after the
// last UI leaves while it runs, then leaves a second after the last UI left.
TEST_F(HostCommandsTest, TheGraceOfAHostAUIStartedFollowsTheSetting) {
  // An open event stream is a UI holding the host, so that it cannot leave between the commands
  // below however slowly they come.
  auto events = std::make_unique<Running>(Argv({"host", "events"}));
  ASSERT_FALSE(NextEvent(*events).empty());
  json before = Json({"host", "status"})["status"];
  const int64_t pid = before.value("pid", 0);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(before.contains("grace_ms")) << "until stopped";
  Json({"config", "set", "host.daemon_grace", "1s"});
  json now = Json({"host", "status"})["status"];
  EXPECT_EQ(now.value("pid", 0), pid) << "the same host";
  EXPECT_EQ(now.value("grace_ms", 0), 1000);
  events.reset();  // the last UI leaves
  EXPECT_TRUE(Eventually([&] { return testing::Serving(QUAV_BIN, folders_.socket()).empty(); }))
      << "still serving";
  EXPECT_FALSE(Exists(folders_.socket()));
}

// session.notify_delay takes effect at once: with ten minutes at the start and no delay set
// while the host runs, a session that waits on the person is told at once.
TEST_F(HostCommandsTest, TheNotifyDelayFollowsTheSetting) {
  const std::string told = Home() + "/told";
  const std::string notify = Home() + "/notify";
  base::WriteFileAtomic(notify, "#!/bin/sh\necho \"$1\" >>'" + told + "'\n", 0700);
  Entrypoint({{"host", {{"notify_command", notify}}},
              {"session",
               {{"notify_delay", "10m"},
                {"harnesses", {{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}}}}}}});
  Start();
  const std::string work = Home() + "/work";
  base::MakeDirs(work, 0700);
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", work});
  Json({"config", "set", "session.notify_delay", "0s"});
  const std::string session = NewSession("demo");
  Json({"session", "send", session, "--text", "ask Which way?"});
  EXPECT_TRUE(Eventually([&] { return Exists(told); })) << "not told";
  if (Exists(told)) EXPECT_THAT(base::ReadFile(told), HasSubstr("needs you"));
}

// host.socket and host.data_dir take effect at the next start: set while a host serves, they are
// pending, and every command still finds the host that runs, which host stop stops and beside
// which no second host starts. The host started after it runs on the new place.
TEST_F(HostCommandsTest, AHostIsFoundWhereItServesUntilItStartsOnTheNewPlace) {
  // Only the configuration folder is named: the data folder and the socket are the defaults.
  const std::string words =
      "'--config' '" + folders_.config() + "' '--harness-connect' 'off' '--host-own-scope' 'false'";
  auto run = [&](const std::string& args) {
    base::testing::Streams s = base::testing::RunShellApart(
        "timeout 60 '" + std::string(QUAV_BIN) + "' " + words + " " + args + " </dev/null");
    return Said{s.out + s.err, s.code, s.out, s.err};
  };
  auto status = [&] {
    Said s = run("host status --json");
    EXPECT_EQ(s.code, 0) << s.out;
    json j = json::parse(s.printed, nullptr, false);
    return j.is_discarded() ? json::object() : j["status"];
  };
  std::vector<int64_t> started;
  struct Killed {
    std::vector<int64_t>& pids;
    ~Killed() {
      for (int64_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } killed{started};
  auto gone = [](int64_t pid) {
    std::string stat;
    try {
      stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;
    }
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  };

  const std::string socket = Home() + "/.quav/quav.sock";
  struct Case {
    std::string name, value, socket_after, data_after;
  };
  const Case cases[] = {
      {"host.socket", Home() + "/elsewhere.sock", Home() + "/elsewhere.sock", Home() + "/.quav"},
      {"host.data_dir", Home() + "/moved", Home() + "/moved/quav.sock", Home() + "/moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start limit short of the default, so that a command that looks in the wrong place fails
    // soon, yet long enough for a host to make a fresh data folder on two busy cores.
    Entrypoint(
        {{"host", {{"start_within", "20s"}}},
         {"session", {{"harnesses", {{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}}}}}}});
    Running serve({QUAV_BIN, "serve", "--config", folders_.config(), "--harness-connect", "off",
                   "--host-own-scope", "false"});
    std::string line;
    for (line = serve.Line(); !line.empty() && line.find("stop with Ctrl-C") == std::string::npos;
         line = serve.Line()) {
    }
    ASSERT_NE(line.find(socket), std::string::npos) << line;
    const int64_t pid = status().value("pid", 0);
    ASSERT_GT(pid, 0);
    started.push_back(pid);

    Said set = run("config set " + c.name + " " + c.value + " --json");
    ASSERT_EQ(set.code, 0) << set.out;
    EXPECT_EQ(json::parse(set.printed)["setting"].value("pending_value", ""), c.value);

    json now = status();
    EXPECT_EQ(now.value("pid", 0), pid) << "the host that runs answers";
    Said again = run("serve");
    EXPECT_EQ(again.code, 7) << again.out;
    EXPECT_THAT(again.out, HasSubstr("a host is already running for this device"));
    EXPECT_FALSE(Exists(c.socket_after)) << "no host serves on the new place yet";

    Said stop = run("host stop --yes");
    EXPECT_EQ(stop.code, 0) << stop.out;
    EXPECT_THAT(stop.out, HasSubstr("\"runs\": 0")) << "the host that runs was stopped";
    ASSERT_TRUE(Eventually([&] { return gone(serve.pid()); })) << "still serving";
    EXPECT_EQ(serve.Wait(), 0);
    EXPECT_FALSE(Exists(socket));

    // The next command starts the host on the new place (host status only joins one).
    Said starts = run("agent hosted --json");
    EXPECT_EQ(starts.code, 0) << starts.out;
    json next = status();
    const int64_t moved = next.value("pid", 0);
    if (moved > 0) started.push_back(moved);
    EXPECT_NE(moved, pid);
    EXPECT_EQ(next.value("data_dir", "").rfind(c.data_after, 0), 0u) << next.dump();
    EXPECT_TRUE(Exists(c.socket_after));
    Said reset = run("config reset " + c.name + " --yes");
    EXPECT_EQ(reset.code, 0) << reset.out;
    Said stopped = run("host stop --yes");
    EXPECT_EQ(stopped.code, 0) << stopped.out;
    EXPECT_TRUE(Eventually([&] { return gone(moved); }));
  }
}

TEST_F(HostCommandsTest, ConfigEditsAtARevisionWithReceipts) {
  Start();
  json got = Json({"config", "get", "host.font_size"});
  const std::string revision = got.value("revision", "");
  EXPECT_EQ(got["setting"].value("value", ""), "0");

  json set =
      Json({"config", "set", "host.font_size", "14", "--command-id", "cli-0000000000000001"});
  EXPECT_EQ(set["setting"].value("value", ""), "14") << "read live: in use at once";
  EXPECT_EQ(set["receipt"].value("outcome", 0), 1);
  json again =
      Json({"config", "set", "host.font_size", "14", "--command-id", "cli-0000000000000001"});
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << "replayed";
  Said reused =
      Quav({"config", "set", "host.font_size", "15", "--command-id", "cli-0000000000000001"});
  EXPECT_EQ(reused.code, 4) << reused.out;
  EXPECT_THAT(reused.out, HasSubstr("command id was already used"));

  Said stale = Quav({"config", "set", "host.font_size", "16", "--revision", revision});
  EXPECT_EQ(stale.code, 4) << stale.out;
  EXPECT_EQ(Json({"config", "get", "host.font_size"})["setting"].value("value", ""), "14");

  // harness.connect is given by a flag on this host's command line.
  Said flagged = Quav({"config", "set", "harness.connect", "on"});
  EXPECT_EQ(flagged.code, 5) << flagged.out;
  EXPECT_THAT(flagged.out, HasSubstr("--harness-connect"));
  bool listed = false;
  const json items = Json({"config", "list"})["items"];
  for (const json& item : items) {
    if (item.value("name", "") != "harness.connect") continue;
    listed = true;
    EXPECT_FALSE(item.value("writable", true));
    EXPECT_EQ(item.value("source", ""), "flag");
  }
  EXPECT_TRUE(listed);

  Said reset = Quav({"config", "reset", "host.font_size", "--yes"});
  EXPECT_EQ(reset.code, 0) << reset.out;
  EXPECT_EQ(Json({"config", "get", "host.font_size"})["setting"].value("value", ""), "0");
}

// Of the edits made at one revision only one goes through, the others refused VERSION_CONFLICT:
// over the socket, several at once in each round, and through the command line, two at once.
// The values alternate, so in most rounds one of the edits sets the value already written.
TEST_F(HostCommandsTest, OfEditsAtOneRevisionOnlyOneGoesThrough) {
  Start();
  const client::Client c = client::Client::NewSocket(
      folders_.socket(),
      std::string(base::TrimUnicodeSpace(base::ReadFile(folders_.socket() + ".token"))));
  const base::Context ctx;
  auto revision = [&] {
    return json::parse(c.DoJSON(ctx, "GET", "/host/v1/settings/host.font_size", {}, std::nullopt))
        .value("revision", "");
  };
  constexpr int kWriters = 4;
  for (int round = 0; round < 10; ++round) {
    const std::string read = revision();
    std::latch start(kWriters);
    std::atomic<int> won{0}, stale{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        const json body = {
            {"write_meta",
             {{"command_id", "sock-" + std::to_string(round) + "-" + std::to_string(i)}}},
            {"value", i % 2 == 0 ? "12" : "14"},
            {"revision", read}};
        start.arrive_and_wait();
        try {
          c.DoJSON(ctx, "PUT", "/host/v1/settings/host.font_size", {}, body.dump());
          ++won;
        } catch (const client::Error& e) {
          EXPECT_EQ(e.Code(), api::Code::VERSION_CONFLICT) << e.Message();
          ++stale;
        }
      });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(won.load(), 1) << "round " << round;
    EXPECT_EQ(stale.load(), kWriters - 1) << "round " << round;
  }

  for (int round = 0; round < 5; ++round) {
    const std::string read = revision();
    Said said[2];
    std::thread first([&] {
      said[0] = Quav({"config", "set", "host.font_size", "12", "--revision", read});
    });
    said[1] = Quav({"config", "set", "host.font_size", "14", "--revision", read});
    first.join();
    std::vector<int> codes = {said[0].code, said[1].code};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 4})) << said[0].out << said[1].out;
  }
}

TEST_F(HostCommandsTest, AnAutostartModeThatCannotApplyLeavesTheConfigurationAsItWas) {
  // A systemctl that refuses everything, first on the host's search path.
  const std::string bin = Home() + "/fakebin";
  base::MakeDirs(bin, 0700);
  base::WriteFileAtomic(bin + "/systemctl",
                        "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n", 0700);
  host_env_["PATH"] = bin + ":" + std::getenv("PATH");
  Entrypoint(
      {{"session", {{"harnesses", {{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}}}}}}});
  const json before = Document();
  Start();
  Said set = Quav({"config", "set", "host.service", "login"});
  EXPECT_EQ(set.code, 5) << set.out;
  EXPECT_THAT(set.out, HasSubstr("host.service could not take effect, so it is as it was"));
  EXPECT_EQ(Document(), before);
  json got = Json({"config", "get", "host.service"})["setting"];
  EXPECT_EQ(got.value("source", ""), "default");
  EXPECT_FALSE(got.contains("pending_value"));
  // Nor does the failed install leave its unit behind to start the host at the next log-on.
  EXPECT_FALSE(Exists(Home() + "/.config/systemd/user/quav.service"));
  json service = Json({"host", "status"})["status"]["service"];
  EXPECT_EQ(service.value("installed", ""), "off") << service.dump();
  const std::string stopped = Worded({"host", "stop", "--yes"});
  EXPECT_THAT(stopped, HasSubstr("The host stopped."));
  EXPECT_THAT(stopped, ::testing::Not(HasSubstr("starts it again"))) << stopped;
  EXPECT_EQ(Left(), 0);
}

// update.key is read as a minisign key when it is set, not first when an update or an install
// needs it: a text that is none is refused and the configuration stays as it was.
TEST_F(HostCommandsTest, AnUpdateKeyThatIsNoMinisignKeyIsRefusedWhenItIsSet) {
  Start();
  const json before = Document();
  Said bad = Quav({"config", "set", "update.key", "abc"});
  EXPECT_EQ(bad.code, 2) << bad.out;
  EXPECT_THAT(bad.out, HasSubstr("not a minisign public key"));
  EXPECT_EQ(Document(), before);

  std::string key;
  base::AppendBase64(key, "Ed" + std::string(8, 'i') + std::string(32, 'k'));
  Json({"config", "set", "update.key", key});
  EXPECT_EQ(Document()["update"]["key"], key);
}

// Signed out, a hand-off ask of a session that never comes to its prompt (its agent is in a turn
// it never ends) says what it waited for: the host's waits, when they ran out first; a --timeout
// shorter than them, not a host that is not answering, when it did. The host stops waiting as
// the command goes, so that a stop right after ends it at once.
TEST_F(HostCommandsTest, AHandoffAskWithoutAnAnswerSaysWhatItWaitedFor) {
  Configure(EchoMuteAndBrittle());
  Start();
  Json({"agent", "create", "mute", "--harness", "mute", "--workdir", Home() + "/mute"});
  const std::string id = NewSession("mute");
  Json({"session", "send", id, "--text", "you are handed over"});
  EXPECT_THAT(
      Worded({"session", "handoff", id, "--prompt-wait-ms", "1000", "--answer-wait-ms", "2000"}),
      HasSubstr("No hand-off came: the agent was not at its prompt within 1s, or gave no "
                "answer within 2s of the ask.\r\n"));
  Said asked = Quav({"session", "handoff", id, "--timeout", "3s", "--prompt-wait-ms", "600000",
                     "--command-id", "h-1"});
  EXPECT_EQ(asked.code, 7) << asked.out;
  EXPECT_THAT(asked.err,
              HasSubstr("quav: no hand-off came within 3s: the host waits up to 10m0s for the "
                        "agent to be at its prompt, then up to 3m0s for its answer; give --timeout "
                        "13m30s or more, or shorter waits (--prompt-wait-ms, --answer-wait-ms). "
                        "The ask is sent once: run the same command with --command-id h-1 to read "
                        "the answer once it has come\n"));
  EXPECT_THAT(asked.out, ::testing::Not(HasSubstr("not answering")));
  Said stop = Quav({"host", "stop", "--yes"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  EXPECT_EQ(LeftWithin(), 0);
}

// A stop while a hand-off ask waits for the agent's answer, by host stop or by SIGTERM, ends the
// wait at once: the host leaves cleanly, and the command says why no hand-off came.
TEST_F(HostCommandsTest, AStopEndsTheWaitOfAHandoffAsk) {
  // Its agent never answers the ask, and does all else.
  Configure(EchoMuteAndBrittle());
  struct Case {
    const char* name;
    bool signal;  // SIGTERM, else host stop
  };
  const Case cases[] = {{"host stop", false}, {"SIGTERM", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    if (&c == &cases[0]) {
      Json({"agent", "create", "mute", "--harness", "mute", "--workdir", Home() + "/mute"});
    }
    const std::string id = NewSession("mute");
    Json({"session", "send", id, "--text", "hello"});
    ASSERT_EQ(Reply(id), "echo: hello");
    Running asking(Argv({"session", "handoff", id, "--answer-wait-ms", "600000", "--command-id",
                         c.signal ? "h-term" : "h-stop"}));
    ASSERT_TRUE(HandoffAsked(id));
    if (c.signal) {
      Stop();
    } else {
      Said stop = Quav({"host", "stop", "--yes"});
      EXPECT_EQ(stop.code, 0) << stop.out;
      EXPECT_EQ(LeftWithin(), 0);
    }
    EXPECT_EQ(asking.Line(),
              "quav: unavailable: this host is leaving, so it no longer waits for the hand-off; "
              "once it is back, ask again with the same command id to read what the agent "
              "answered");
    EXPECT_EQ(asking.Wait(), 7);
  }
}

// A hand-off ask of a session whose run is not up, never started or stopped, has no agent to
// answer it: it is refused at once, with how to start the run, and nothing is typed; with the
// run started the ask is answered.
TEST_F(HostCommandsTest, AHandoffAskOfASessionWithNoRunUpIsRefusedAtOnce) {
  Start();
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  const std::string never = NewSession("demo");
  const std::string stopped = NewSession("demo");
  Json({"session", "send", stopped, "--text", "hello"});
  ASSERT_EQ(Reply(stopped), "echo: hello");
  Json({"session", "shutdown", stopped});
  ASSERT_TRUE(Eventually([&] {
    return Json({"session", "view", stopped})["summary"]["runtime"].value("state", 0) > 2;
  })) << "the run did not end";

  for (const std::string& id : {never, stopped}) {
    SCOPED_TRACE(id == never ? "never started" : "stopped");
    // The host's wait is longer than the command's own: a wait would end in its timeout (7).
    Said asked = Quav({"session", "handoff", id, "--timeout", "30s", "--prompt-wait-ms", "600000"});
    EXPECT_EQ(asked.code, 5) << asked.out;
    EXPECT_THAT(asked.err, HasSubstr("quav: failed precondition: the session's run is not up, so "
                                     "its agent cannot be asked for a hand-off: start it (quav "
                                     "session start " +
                                     id + "), then ask again (session)\n"));
    EXPECT_EQ(HandoffAsks(id), 0);
  }
  Json({"session", "start", stopped});
  json asked = Json({"session", "handoff", stopped});
  EXPECT_THAT(asked.value("handoff", ""), ::testing::StartsWith("noted from the host (handoff): "))
      << asked.dump();
}

// A run shut down while a hand-off ask waits for its agent's prompt (the agent in a long turn)
// refuses the ask as soon as it stops, as for a run that is not up: never an empty hand-off.
TEST_F(HostCommandsTest, AShutdownUnderAHandoffAskRefusesIt) {
  Start();
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "slowly 60s long"});
  ASSERT_TRUE(Eventually([&] {
    return Json({"session", "view", id})["summary"]["runtime"].value("readiness", 0) == 2;
  })) << "the turn did not begin";
  Running asking(Argv({"session", "handoff", id, "--timeout", "3m"}));
  // The ask holds its lease while it waits.
  ASSERT_TRUE(Eventually([&] { return Json({"host", "status"})["status"]["clients"] == 1; }));
  Json({"session", "shutdown", id});
  EXPECT_EQ(asking.Line(std::chrono::seconds(60)),
            "quav: failed precondition: the session's run is not up, so its agent cannot be "
            "asked for a hand-off: start it (quav session start " +
                id + "), then ask again (session)");
  EXPECT_EQ(asking.Wait(), 5);
  EXPECT_EQ(HandoffAsks(id), 0);
}

// A run that ends while its agent is asked for a hand-off, before the answer, ends the wait for
// the answer at once: no answer is coming.
TEST_F(HostCommandsTest, ARunThatEndsUnderAHandoffAskEndsItsWait) {
  Configure(EchoMuteAndBrittle());
  Start();
  Json({"agent", "create", "brittle", "--harness", "brittle", "--workdir", Home() + "/brittle"});
  const std::string id = NewSession("brittle");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  Running asking(
      Argv({"session", "handoff", id, "--answer-wait-ms", "600000", "--timeout", "60s"}));
  EXPECT_EQ(asking.Line(std::chrono::seconds(90)),
            "quav: failed precondition: the session's run ended before its agent answered the "
            "hand-off ask: start it (quav session start " +
                id + "), then ask again under a new command id (session)");
  EXPECT_EQ(asking.Wait(), 5);
}

TEST_F(HostCommandsTest, ABackupIsPrivateAndNeverOverwrites) {
  Start();
  const std::string path = Home() + "/copy.db";
  json made = Json({"host", "backup", path});
  EXPECT_EQ(made.value("path", ""), path);
  EXPECT_GT(made.value("bytes", 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Said twice = Quav({"host", "backup", path});
  EXPECT_EQ(twice.code, 4) << twice.out;
  EXPECT_THAT(twice.out, HasSubstr("a backup never overwrites a file"));
  Said nowhere = Quav({"host", "backup", folders_.data() + "/none/copy.db"});
  EXPECT_EQ(nowhere.code, 2) << nowhere.out;
  EXPECT_THAT(nowhere.out, HasSubstr("no folder " + folders_.data() + "/none to back up into"));
  // Blanks around a path, as a pasted one may have, are not part of it.
  const std::string pasted = Home() + "/pasted.db";
  json trimmed = Json({"host", "backup", " \t" + pasted + " \n"});
  EXPECT_EQ(trimmed.value("path", ""), pasted);
  ASSERT_EQ(::stat(pasted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Said again = Quav({"host", "backup", " " + pasted});
  EXPECT_EQ(again.code, 4) << again.out;
  EXPECT_THAT(again.out, HasSubstr("a backup never overwrites a file"));
  Said blank = Quav({"host", "backup", " \t"});
  EXPECT_EQ(blank.code, 2) << blank.out;
  EXPECT_THAT(blank.out, HasSubstr("the backup path must be absolute"));
}

TEST_F(HostCommandsTest, TheLogIsListedAndItsRequestChecked) {
  Start();
  // The host refuses what it reads; an empty limit the command line refuses itself.
  struct Bad {
    std::vector<std::string> flags;
    int code;
    const char* said;
  };
  const Bad bad[] = {
      {{"--level", "verbose"}, 2, "level must be debug, info, warn or error (level)"},
      {{"--limit", "0"}, 2, "limit must be 1 to 1000 (limit)"},
      {{"--limit", "1001"}, 2, "limit must be 1 to 1000 (limit)"},
      {{"--limit", ""}, 1, "--limit must be an integer"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> args = {"host", "logs"};
    args.insert(args.end(), b.flags.begin(), b.flags.end());
    Said s = Quav(args);
    EXPECT_EQ(s.code, b.code) << b.flags[0] << " " << b.flags[1] << ": " << s.out;
    EXPECT_THAT(s.out, HasSubstr(b.said));
  }
  json listed = Json({"host", "logs", "--limit", "1000"});
  EXPECT_TRUE(listed.value("kept", false));
  std::vector<std::string> messages;
  for (const json& e : listed["items"]) messages.push_back(e.value("message", ""));
  EXPECT_THAT(messages, ::testing::Contains("host started"));

  // With host.log moved aside, its rotated copy is still read.
  ASSERT_EQ(::rename((OwnerDir() + "/host.log").c_str(), (OwnerDir() + "/host.log.1").c_str()), 0);
  messages.clear();
  const json rotated = Json({"host", "logs"})["items"];
  for (const json& e : rotated) messages.push_back(e.value("message", ""));
  EXPECT_THAT(messages, ::testing::Contains("host started"));
}

TEST_F(HostCommandsTest, TheEventStreamCountsAStoreWriteAndRefusesAListAsHolder) {
  // The checks' first round moves the status too: with the real claude in the table its
  // result shows in the status, so that the stream can start once it is behind us.
  const std::string claude = QUAV_CLAUDE_PROGRAM;
  if (claude.empty()) GTEST_SKIP() << "claude is not installed";
  Entrypoint(
      {{"session", {{"harnesses", {{"claude", {{"adapter", "claude"}, {"command", {claude}}}}}}}}});
  Start();
  Checked();
  Running events(Argv({"host", "events"}));
  json first = NextEvent(events);
  EXPECT_FALSE(first.value("device", "").empty()) << first.dump();
  EXPECT_EQ(first["served"].value("where", ""), "device");
  EXPECT_TRUE(first.contains("sessions"));
  EXPECT_EQ(first.value("status", -1), 0);

  Json({"config", "set", "host.font_size", "12"});  // a receipted store write
  json next = NextEvent(events);
  EXPECT_EQ(next.value("status", -1), 1) << next.dump();
  EXPECT_EQ(next.value("device", ""), first.value("device", ""));
  EXPECT_FALSE(next.contains("served")) << "only the first event says who serves";

  Said list = Quav({"host", "events", "--holder", "[]"});
  EXPECT_EQ(list.code, 2) << list.out;
  EXPECT_THAT(list.out, HasSubstr("holder must be a SessionHolder JSON object"));
}

// quav host events, as its host leaves, says that it left and why, in the person's language, on
// standard error after the host's last frame, which a script reads as any other event.
TEST_F(HostCommandsTest, HostEventsSaysThatItsHostLeftAndWhy) {
  Start();
  struct Case {
    std::string lang;
    std::string said;
  };
  const Case cases[] = {
      {"C", "quav: the host left: it was stopped (quav host stop)"},
      {"zh_CN.UTF-8", "quav: 主机已退出：它被停止了（quav host stop）"},
  };
  std::vector<std::unique_ptr<Running>> events;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/env", "LC_ALL=" + c.lang};
    for (const std::string& word : Argv({"host", "events"})) argv.push_back(word);
    events.push_back(std::make_unique<Running>(argv));
    ASSERT_FALSE(NextEvent(*events.back()).empty()) << c.lang;
  }
  Said stop = Quav({"host", "stop", "--yes"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(cases[i].lang);
    std::vector<std::string> rest;
    for (std::string line = events[i]->Line(); !line.empty(); line = events[i]->Line()) {
      rest.push_back(line);
    }
    EXPECT_EQ(events[i]->Wait(), 0);
    ASSERT_GE(rest.size(), 2u) << ::testing::PrintToString(rest);
    EXPECT_EQ(json::parse(rest[rest.size() - 2], nullptr, false),
              (json{{"event", "leaving"}, {"data", {{"why", "stop"}}}}));
    EXPECT_EQ(rest.back(), cases[i].said);
  }
  EXPECT_EQ(Left(), 0);
}

// A host whose graceful end runs out on a client that stopped reading a 50 MB answer names the
// request that held it and the wait that ran out, and fails; the stop, whose wait for the host's
// end runs out first, names it too, as the host's log tells it.
TEST_F(HostCommandsTest, AGracefulEndThatRunsOutNamesTheRequestThatHeldIt) {
  Start();
  const std::string work = Home() + "/work";
  base::MakeDirs(work, 0700);
  base::WriteFileAtomic(work + "/big.bin", "");
  ASSERT_EQ(::truncate((work + "/big.bin").c_str(), 50 << 20), 0);
  Json({"agent", "create", "big", "--harness", "echo", "--workdir", work});
  const std::string session = NewSession("big");
  ASSERT_FALSE(session.empty());

  const std::string token = base::ReadFile(folders_.socket() + ".token");
  auto reader = httpapi::testing::Client::Unix(folders_.socket());
  reader.SetReceiveBuffer(4096);
  const std::string path = "/session/v1/sessions/" + session + "/raw";
  // The answer begins, and nobody reads the rest of it.
  ASSERT_EQ(reader.Start("GET", path + "?path=big.bin", {}, {{"Authorization", "Bearer " + token}})
                .status,
            200);
  Said stop = Quav({"host", "stop", "--yes", "--timeout", "20s"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  EXPECT_EQ(stop.err, "quav: the host has not ended within 20s: its end still waits for GET " +
                          path +
                          " (its client stopped reading the answer), and the next command waits "
                          "for it to let go of its data\n");
  EXPECT_EQ(HostSaid(),
            "quav: the host left: it was stopped (quav host stop)\n"
            "quav: the graceful end of the host's servers ran out after 30s with GET " +
                path +
                " (its client stopped reading the answer) still being answered; the host left "
                "without finishing it\n");
  EXPECT_EQ(Left(), 7);
}

// Waits and leases past the host's long-lived places never take every place of the requests:
// with as many commands waiting as it holds (each a lease and a wait, as quav session wait
// --wait-ms 30000 is), and then leases to 192, the host answers its status, a plain command and
// its stop, and refuses the leases it has no room for as busy.
TEST_F(HostCommandsTest, AHostFullOfWaitsAndLeasesAnswersItsStatusAndItsStop) {
  Start();
  const json statuses = json::parse(Raw("GET", "/session/v1/statuses").body);
  const std::string wait =
      "/session/v1/statuses?after=" + std::to_string(statuses.value("next", int64_t{0})) +
      "&wait_ms=30000";
  const std::vector<std::vector<std::string>> commands = {{"session", "list"}, {"host", "status"}};
  std::vector<base::Fd> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(Send(wait));
    held.push_back(Send("/-/lease"));
    ASSERT_THAT(Answer(held.back()), ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << i;
  }
  for (const std::vector<std::string>& words : commands) {
    Said s = Quav(words);
    EXPECT_EQ(s.code, 0) << s.out;
  }
  int refused = 0;
  for (int i = 0; i < 128; ++i) {
    base::Fd lease = Send("/-/lease");
    const std::string answer = Answer(lease);
    if (answer.starts_with("HTTP/1.1 200 OK\r\n")) {
      held.push_back(std::move(lease));
      continue;
    }
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503 ")) << i;
    EXPECT_THAT(answer, HasSubstr("\"host.busy_answering_most_at_once\"")) << i;
    ++refused;
  }
  EXPECT_GT(refused, 0);
  for (const std::vector<std::string>& words : commands) {
    Said s = Quav(words);
    EXPECT_EQ(s.code, 0) << s.out;
  }
  Said stop = Quav({"host", "stop", "--yes"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  EXPECT_EQ(Left(), 0);
}

// quav host events whose host is killed says so in words alone, and fails as a command whose
// host does not answer does.
TEST_F(HostCommandsTest, HostEventsOfAKilledHostSaysItInWordsAlone) {
  Start();
  Running events(Argv({"host", "events"}));
  ASSERT_FALSE(NextEvent(events).empty());
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  std::vector<std::string> rest;
  for (std::string line = events.Line(); !line.empty(); line = events.Line()) rest.push_back(line);
  EXPECT_EQ(events.Wait(), 7);
  EXPECT_EQ(rest, std::vector<std::string>{"quav: This device's host is not answering — wait: it "
                                           "is tried again; or start it: quav serve"});
  Left();
}

// A host served by hand that another process ends with a signal says so in its terminal.
TEST_F(HostCommandsTest, ASignalThatEndsAHostServedByHandIsSaidInItsTerminal) {
  Start();
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  EXPECT_THAT(HostSaid(),
              HasSubstr("quav: the host left: its process was interrupted or told to end\n"));
  EXPECT_EQ(Left(), 0);
}

TEST_F(HostCommandsTest, ACheckPastItsTimeLimitAddsNothing) {
  // A claude that never answers its version.
  const std::string hang = Home() + "/hang";
  base::WriteFileAtomic(hang, "#!/bin/sh\nexec sleep 30\n", 0700);
  Entrypoint(
      {{"host", {{"startup_check_timeout", "1s"}}},
       {"session", {{"harnesses", {{"claude", {{"adapter", "claude"}, {"command", {hang}}}}}}}}});
  Start();
  json found;
  ASSERT_TRUE(Eventually([&] {
    found = Json({"host", "logs", "--text", "startup check: given up"})["items"];
    return !found.empty();
  }));
  EXPECT_EQ(found[0]["fields"].value("check", ""), "harness versions");
  EXPECT_EQ(found[0]["fields"].value("after", ""), "1s");
  json status = Json({"host", "status"})["status"];
  EXPECT_FALSE(status.contains("checks")) << "nothing was kept: " << status.dump();
}

TEST_F(HostCommandsTest, TheRealHarnessesVersionsAreChecked) {
  const std::string claude = QUAV_CLAUDE_PROGRAM, codex = QUAV_CODEX_PROGRAM;
  if (claude.empty() || codex.empty()) GTEST_SKIP() << "the agent programs are not installed";
  Entrypoint({{"session",
               {{"harnesses",
                 {{"claude", {{"adapter", "claude"}, {"command", {claude}}}},
                  {"codex", {{"adapter", "codex"}, {"command", {codex}}}}}}}}});
  Start();
  json status = Checked();
  std::map<std::string, json> by_name;
  for (const json& c : status["checks"]) by_name[c.value("name", "")] = c;
  ASSERT_TRUE(by_name.count("harness.claude")) << status.dump();
  EXPECT_EQ(by_name["harness.claude"].value("version", ""), QUAV_CLAUDE_VERSION);
  EXPECT_TRUE(by_name["harness.claude"].value("ok", false));
  EXPECT_FALSE(by_name["harness.claude"].value("required", "").empty());
  // Codex's adapter names no oldest version it supports, so it has no check to fail.
  EXPECT_EQ(by_name.count("harness.codex"), 0u) << status.dump();
}

TEST_F(HostCommandsTest, AttachOnATerminalLeavesItAsItWas) {
  Start();
  json opened = Json({"terminal", "open"});
  const std::string id = opened["terminal"].value("id", "");
  ASSERT_FALSE(id.empty()) << opened.dump();
  std::string cmd = "stty -g; '" + std::string(QUAV_BIN) + "'";
  for (const auto& [name, value] : folders_.flags()) cmd += " '--" + name + "=" + value + "'";
  cmd += " terminal attach " + id + "; echo \"rc=$?\"; stty -g";
  platform::PtySpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", cmd};
  spec.env = platform::Environ();
  std::unique_ptr<platform::PtyProcess> pty = platform::PtyProcess::Start(spec);
  std::string out;
  // Reads until the text shows, or (for an empty text) until the terminal ends.
  auto saw = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((text.empty() || out.find(text) == std::string::npos) &&
           std::chrono::steady_clock::now() < until) {
      if (!pty->WaitReadable()) break;
      char buf[4096];
      ssize_t n = pty->ReadNow(buf, sizeof buf);
      if (n < 0) return text.empty();
      out.append(buf, static_cast<size_t>(n));
    }
    return !text.empty() && out.find(text) != std::string::npos;
  };
  ASSERT_TRUE(saw("ctrl+] twice leaves")) << out;
  size_t written = 0;
  pty->Write("echo attached-$((6*7))\r", &written);
  ASSERT_TRUE(saw("attached-42")) << out;
  pty->Write("\x1d\x1d", &written);
  ASSERT_TRUE(saw("")) << out;
  EXPECT_EQ(pty->Wait(), 0);
  EXPECT_THAT(out, HasSubstr("quav: left; the shell keeps running (quav terminal attach " + id));
  EXPECT_THAT(out, HasSubstr("rc=0"));
  std::vector<std::string> modes;
  std::regex mode("[0-9a-f]+(:[0-9a-f]+){10,}");
  for (std::sregex_iterator it(out.begin(), out.end(), mode), end; it != end; ++it) {
    modes.push_back(it->str());
  }
  ASSERT_EQ(modes.size(), 2u) << out;
  EXPECT_EQ(modes[0], modes[1]) << "the terminal is back as it was";
}

// A host signed in to the scripted account server: the event stream tells the sign-in and
// names the account, the doctor shows it, and the startup checks reach the server.
class HostLinkTest : public HostCommandsTest {
 protected:
  void SetUp() override {
    accounts_.Add(
        {.id = "acc_bob", .email = "bob@example.com", .password = "pw", .username = "bob"});
    server_.On("devices", "ReportDeviceChecks",
               [](const server::testing::Request&) { return server::testing::Reply::Json("{}"); });
    Entrypoint(
        {{"session", {{"harnesses", {{"echo", {{"adapter", "echo"}, {"command", {"cat"}}}}}}}},
         {"link", {{"server", server_.Url()}}}});
  }

  server::testing::AccountServer server_;
  server::testing::Accounts accounts_{server_};
};

TEST_F(HostLinkTest, TheSignInReachesTheEventsTheDoctorAndTheServersCheckReports) {
  Start();
  const std::string device = Json({"auth", "status"})["status"].value("device_id", "");
  Running events(Argv({"host", "events"}));
  json first = NextEvent(events);
  ASSERT_TRUE(first.contains("served")) << first.dump();
  EXPECT_FALSE(first["served"].contains("account_id")) << "signed out names nobody";
  const int64_t status = first.value("status", int64_t{-1});

  json in = Json({"auth", "login", "--email", "bob@example.com", "--password", "pw"});
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();

  // The sign-in moves the status of the open stream.
  json moved;
  for (moved = NextEvent(events); !moved.empty() && !moved.contains("status");
       moved = NextEvent(events)) {
  }
  EXPECT_GT(moved.value("status", int64_t{-1}), status) << moved.dump();

  // A stream opened now says who is signed in.
  Running again(Argv({"host", "events"}));
  json served = NextEvent(again)["served"];
  EXPECT_EQ(served.value("account_id", ""), "acc_bob") << served.dump();
  EXPECT_EQ(served.value("username", ""), "bob");

  // Signed out at start, the checks' report waited for the sign-in.
  const base::Context within = base::Context().WithTimeout(base::kSecond * 30);
  server::testing::Request report = server_.AwaitRequest(within, "devices.ReportDeviceChecks");
  json sent = json::parse(report.body, nullptr, false);
  EXPECT_EQ(sent.value("id", ""), device) << report.body;
  EXPECT_THAT(report.header.Get("Authorization"), ::testing::StartsWith("Bearer "));

  json doctor = Json({"host", "doctor"});
  std::string account;
  for (const json& c : doctor["checks"]) {
    if (c.value("name", "") == "account") account = c.value("finding", "");
  }
  EXPECT_THAT(account, HasSubstr("signed in as bob"));
}

}  // namespace
}  // namespace quav::cmd
