#include "app/module/terminal/service/service.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/platform/proc_testutil.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/terminal/pty/shells.h"
#include "app/module/terminal/pty/testutil.h"
#include "base/clock.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/terminal.h"

namespace quav::terminal::service {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<api::WriteMeta> Meta(std::string id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = std::move(id);
  return m;
}

// The typed failure fn throws: its reason key and field.
std::pair<std::string, std::string> Refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return {e.Reason()->Key, e.Field()};
  } catch (const std::exception& e) {
    return {std::string("untyped: ") + e.what(), ""};
  }
  return {"none", ""};
}

class ServiceTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"terminal_service_test"};
  std::unique_ptr<store::Store> st_;

  void SetUp() override { st_ = store::Open(store::testing::TestOptions(tmp_.path() + "/owner")); }

  std::unique_ptr<Service> Make(std::string shell = "/bin/sh", bool keep = true, int max = 32,
                                bool resident = true) {
    Options o;
    o.Shells = pty::testing::TestShells(shell);
    o.Shell = shell;
    o.StartDir = tmp_.path();
    o.KeepEnded = keep;
    o.Max = max;
    o.Resident = resident;
    return std::make_unique<Service>(st_.get(), o);
  }

  static api::OpenTerminalRequest OpenReq(std::string cmd) {
    api::OpenTerminalRequest r;
    r.WriteMeta = Meta(std::move(cmd));
    return r;
  }

  // Waits until the list shows the terminal's record ended (or the terminal left the list).
  static std::shared_ptr<api::Terminal> AfterEnd(Service& s, const std::string& id) {
    std::shared_ptr<api::Terminal> ended;
    bool came = platform::testing::Await([&] {
      bool listed = false;
      api::ListTerminalsResult list = s.List({});
      for (const auto& t : list.GetItems()) {
        if (t->ID != id) continue;
        listed = true;
        if (!t->Running) ended = t;
      }
      return !listed || ended != nullptr;
    });
    EXPECT_TRUE(came) << "terminal did not end";
    return ended;
  }
};

TEST_F(ServiceTest, OpenChecks) {
  auto s = Make();
  auto file = tmp_.path() + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::function<void(api::OpenTerminalRequest&)> edit;
    std::string key, field;
  };
  const Case cases[] = {
      {[](auto& r) { r.WriteMeta = nullptr; }, "common.write_meta_command_id_required",
       "write_meta.command_id"},
      {[](auto& r) { r.Cols = 0; }, "terminal.must_1_65535_2", "cols"},
      {[](auto& r) { r.Rows = 65536; }, "terminal.must_1_65535_2", "rows"},
      {[](auto& r) { r.Dir = "relative/dir"; }, "terminal.dir_must_absolute_path", "dir"},
      {[&](auto& r) { r.Dir = file; }, "terminal.not_folder_device", "dir"},
      {[&](auto& r) { r.Dir = tmp_.path() + "/missing"; }, "terminal.not_folder_device", "dir"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto req = OpenReq("c" + std::to_string(n++));
    c.edit(req);
    EXPECT_EQ(Refusal([&] { s->Open(req); }), std::make_pair(c.key, c.field)) << c.key;
  }
  EXPECT_TRUE(s->List({}).GetItems().empty());

  // The host's own checks come before any folder check.
  auto req = OpenReq("x");
  req.Dir = "relative";
  EXPECT_EQ(Refusal([&] { Make("/bin/sh", true, 32, false)->Open(req); }).first,
            "terminal.terminals_need_resident_host_one");
  Options none;
  none.Resident = true;
  Service bare(st_.get(), none);
  EXPECT_EQ(Refusal([&] { bare.Open(req); }).first, "terminal.host_runs_no_terminals");
  EXPECT_EQ(Refusal([&] { Make("")->Open(OpenReq("y")); }).first,
            "terminal.host_runs_no_terminals_2");
}

TEST_F(ServiceTest, OpenReplaysCloseAndTheLimit) {
  auto s = Make("/bin/sh", true, 2);
  auto a = s->Open(OpenReq("open-a"));
  EXPECT_EQ(a.Terminal->Title, "sh 1");
  EXPECT_EQ(a.Terminal->Dir, tmp_.path());
  EXPECT_TRUE(a.Terminal->Running);
  EXPECT_EQ(a.Terminal->ID.size(), 27u);
  EXPECT_EQ(a.Receipt->Outcome, api::WriteOutcome::APPLIED);

  auto again = s->Open(OpenReq("open-a"));
  EXPECT_EQ(again.Terminal->ID, a.Terminal->ID);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  auto other = OpenReq("open-a");
  other.Cols = 100;
  EXPECT_EQ(Refusal([&] { s->Open(other); }).first, "common.command_id_was_already_used");

  auto b = s->Open(OpenReq("open-b"));
  EXPECT_EQ(b.Terminal->Title, "sh 2");
  EXPECT_EQ(Refusal([&] { s->Open(OpenReq("open-c")); }).first,
            "terminal.terminals_open_most_host_keeps");
  api::ListTerminalsResult list = s->List({});
  ASSERT_EQ(list.GetItems().size(), 2u);
  EXPECT_EQ(list.GetItems()[0]->ID, a.Terminal->ID);

  api::CloseTerminalRequest close;
  close.WriteMeta = Meta("close-a");
  close.ID = a.Terminal->ID;
  EXPECT_EQ(s->CloseTerminal(close).Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(s->CloseTerminal(close).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  close.WriteMeta = Meta("close-again");
  EXPECT_EQ(Refusal([&] { s->CloseTerminal(close); }),
            std::make_pair(std::string("terminal.no_terminal_host"), std::string("id")));
  // The freed number is the next one given.
  EXPECT_EQ(s->Open(OpenReq("open-c")).Terminal->Title, "sh 1");
}

TEST_F(ServiceTest, ReadWriteAndResizeChecks) {
  auto s = Make();
  std::string id = s->Open(OpenReq("o")).Terminal->ID;
  struct Case {
    std::function<void()> call;
    std::string key, field;
  };
  auto out = [&](std::function<void(api::TerminalOutputRequest&)> edit) {
    return [&s, id, edit] {
      api::TerminalOutputRequest r;
      r.ID = id;
      edit(r);
      s->Output({}, r);
    };
  };
  auto in = [&](std::string id_, size_t n) {
    return [&s, id_, n] {
      api::TerminalInputRequest r;
      r.ID = id_;
      r.Data = std::string(n, 'a');
      s->Input({}, r);
    };
  };
  auto resize = [&](int cols, int rows) {
    return [&s, id, cols, rows] {
      api::TerminalResizeRequest r;
      r.ID = id;
      r.Cols = cols;
      r.Rows = rows;
      s->Resize({}, r);
    };
  };
  const Case cases[] = {
      {out([](auto& r) { r.From = -1; }), "terminal.from_must_not_negative", "from"},
      {out([](auto& r) { r.Max = 0; }), "terminal.max_must_1", "max"},
      {out([](auto& r) { r.Max = (1 << 20) + 1; }), "terminal.max_must_1", "max"},
      {out([](auto& r) { r.WaitMs = 30001; }), "terminal.wait_ms_must_0", "wait_ms"},
      {out([](auto& r) { r.GeometryAfter = -1; }), "terminal.geometry_after_must_not_negative",
       "geometry_after"},
      {out([](auto& r) {
         r.ID = "tm_missing";
         r.GeometryAfter = -1;
       }),
       "terminal.no_terminal_host", "id"},
      {out([](auto& r) { r.ID = "bad id"; }), "common.must_1_128_characters_letters", "id"},
      {in(id, 0), "terminal.data_must_1_bytes", "data"},
      {in("tm_missing", 65537), "terminal.data_must_1_bytes", "data"},
      {in("tm_missing", 1), "terminal.no_terminal_host", "id"},
      {resize(0, 10), "terminal.must_1_65535", "cols"},
      {resize(10, 65536), "terminal.must_1_65535", "rows"},
      {resize(0, 0), "terminal.must_1_65535", "cols"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.call), std::make_pair(c.key, c.field)) << c.key;
  }
}

TEST_F(ServiceTest, EndedTerminalsAreKeptOrLeave) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    auto s = Make("/bin/sh", keep);
    std::string id = s->Open(OpenReq(keep ? "keep" : "close")).Terminal->ID;
    api::TerminalInputRequest in;
    in.ID = id;
    in.Data = "echo bye-$((3*3)); exit 5\n";
    EXPECT_EQ(s->Input({}, in).Written, static_cast<int32_t>(in.Data->size()));
    auto t = AfterEnd(*s, id);
    api::TerminalOutputRequest out;
    out.ID = id;
    if (!keep) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(Refusal([&] { s->Output({}, out); }).first, "terminal.no_terminal_host");
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ExitCode, 5);
    EXPECT_FALSE(t->Error.has_value());
    auto r = s->Output({}, out);
    EXPECT_NE(r.GetData().find("bye-9"), std::string::npos);
    EXPECT_TRUE(r.Ended);
    EXPECT_EQ(Refusal([&] { s->Input({}, in); }).first, "terminal.shell_exited");
  }
}

TEST_F(ServiceTest, AShellThatCannotStartOpensAndEnds) {
  auto s = Make("/no/such/shell");
  auto r = s->Open(OpenReq("o"));
  EXPECT_EQ(r.Terminal->Title, "shell 1");
  auto t = AfterEnd(*s, r.Terminal->ID);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->ExitCode.has_value());
  EXPECT_EQ(t->GetError().rfind("could not start /no/such/shell: ", 0), 0u) << t->GetError();
}

base::Context Within(std::chrono::seconds s) { return base::Context().WithTimeout(s); }

// The threads of this process now.
int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Terminals opened and closed as fast as the service answers, from several threads at once: the
// service and its shells hold none of them once their shells have ended, and the threads stay
// bounded meanwhile, also while every closed shell is still within its stop's grace.
TEST_F(ServiceTest, ClosedTerminalsAreLetGoAndCostNoThreads) {
  const std::string stubborn = tmp_.path() + "/stubborn";
  std::ofstream(stubborn) << "#!/bin/sh\ntrap '' INT\necho ready\nwhile :; do sleep 1; done\n";
  ::chmod(stubborn.c_str(), 0700);
  struct Case {
    std::string name;
    std::string shell;
    bool lingers;  // ignores the close's Ctrl-C, and ends only with the grace
  };
  const Case cases[] = {
      {"stopped after the grace", stubborn, true},
      {"ended as it is closed", "/bin/true", false},
  };
  constexpr int kOpeners = 4, kPairs = 10;
  // The poller serving every terminal, and what the store and the test itself start.
  constexpr int kSlack = 3;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
    pty::Options po;
    po.Shell = c.shell;
    po.StopGrace = 60s;
    po.Clock = &clock;
    auto shells = std::make_shared<pty::Shells>(po);
    Options o;
    o.Shells = shells;
    o.Shell = c.shell;
    o.StartDir = tmp_.path();
    o.Max = kOpeners;
    o.Resident = true;
    Service s(st_.get(), o);
    const int before = Threads();

    std::mutex mu;  // guards ids and ends
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<base::Queue<End>>> ends;
    {
      std::vector<std::jthread> openers;
      for (int t = 0; t < kOpeners; ++t) {
        openers.emplace_back([&, t] {
          for (int i = 0; i < kPairs; ++i) {
            std::string cmd = fmt::format("r{}-t{}-{}", run, t, i);
            std::string id = s.Open(OpenReq("open-" + cmd)).Terminal->ID;
            auto end = shells->Ended({}, id);
            if (c.lingers) {
              // Closed once the shell ignores Ctrl-C, so that it stays for all of its grace.
              api::TerminalOutputRequest out;
              out.ID = id;
              out.WaitMs = 1000;
              std::string seen;
              for (int tries = 0; seen.find("ready") == std::string::npos && tries < 20; ++tries) {
                out.From = static_cast<int64_t>(seen.size());
                seen += s.Output({}, out).GetData();
              }
              EXPECT_NE(seen.find("ready"), std::string::npos) << seen;
            }
            api::CloseTerminalRequest close;
            close.WriteMeta = Meta("close-" + cmd);
            close.ID = id;
            s.CloseTerminal(close);
            std::lock_guard lock(mu);
            ids.push_back(id);
            ends.push_back(end);
          }
        });
      }
    }
    ++run;
    EXPECT_TRUE(s.List({}).GetItems().empty());
    if (c.lingers) {
      // Every closed shell is still there, within its grace.
      for (const auto& end : ends) EXPECT_FALSE(end->TryPop().has_value());
    }
    EXPECT_LE(Threads(), before + kSlack);

    clock.Advance(60s);
    for (const auto& end : ends) EXPECT_TRUE(end->Pop(Within(20s)).has_value());
    for (const std::string& id : ids) {
      EXPECT_TRUE(base::Throws([&] { shells->Output({}, id, 0, 0, 0ms); }, ErrUnknownShell))
          << id << " is still held";
    }
    EXPECT_LE(Threads(), before + kSlack);
  }
}

TEST_F(ServiceTest, OpensAfterCloseAreRefusedAsTheHostLeaving) {
  auto s = Make();
  s->Open(OpenReq("o"));
  s->Close();
  EXPECT_EQ(Refusal([&] { s->Open(OpenReq("p")); }).first, "terminal.host_leaving");
}

}  // namespace
}  // namespace quav::terminal::service
