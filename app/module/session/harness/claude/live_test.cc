// Tests of the live settings, the tool servers and the title of a running program.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/module/session/harness/claude/own_testing.h"
#include "app/module/session/harness/claude/run.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
using testing::Bounded;
using testing::Live;
using testing::Next;
using testing::Sent;

// The cases share one run and build on each other. The first names no model, so its effort is
// compared with the run's current one, which the message shows to be opus. The last leaves sonnet
// behind, which the checks after the loop read.
TEST(LiveTest, EffortOutsideTheModelsLevelsIsRefused) {
  Live l;
  struct Case {
    harness::Settings settings;
    std::string message;  // empty: allowed
  } cases[] = {
      {{"", "max", ""}, "opus takes only low, medium, high, not max"},
      {{"haiku", "low", ""}, "haiku takes no effort level, not low"},
      {{"opus", "medium", ""}, ""},
      {{"sonnet", "max", ""}, ""},  // a model of unknown levels is not compared
  };
  for (const Case& c : cases) {
    // Tune does not return until its requests are answered, so it runs on a thread of its own
    // while the test plays the program's side.
    auto tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), c.settings); });
    if (!c.message.empty()) {
      try {
        // get rethrows on this thread what Tune threw on the other one.
        tuned.get();
        ADD_FAILURE() << c.message << ": no refusal";
      } catch (const Refusal& r) {
        // The refusal is made before anything is sent, yet it names the request that would have
        // carried the effort.
        EXPECT_EQ(r.Op, "apply_flag_settings");
        EXPECT_EQ(r.Code, "unsupported_effort");
        EXPECT_EQ(r.Message, c.message);
      }
      continue;
    }
    // An allowed change sends its model, its effort and reads the settings back; a refused one
    // sent nothing before it, or its lines would come first here.
    auto [line, sent] = l.Request();
    EXPECT_EQ(sent, Sent("set_model", {{"model", c.settings.Model}}));
    l.peer->Succeed(line, json::object());
    std::tie(line, sent) = l.Request();
    EXPECT_EQ(sent,
              Sent("apply_flag_settings", {{"settings", {{"effortLevel", c.settings.Effort}}}}));
    l.peer->Succeed(line, json::object());
    // The settings are read back last, after both the model and the effort have been accepted.
    std::tie(line, sent) = l.Request();
    EXPECT_EQ(sent, Sent("get_settings"));
    l.peer->Succeed(line,
                    {{"applied", {{"model", c.settings.Model}, {"effort", c.settings.Effort}}}});
    tuned.get();
    Observation o = Next(l.obs);
    EXPECT_EQ(o.Kind, KindSettings);
    EXPECT_EQ(o.Model, c.settings.Model);
    EXPECT_EQ(o.Effort, c.settings.Effort);
    // A part that was not changed is reported empty, so the mode stays blank here.
    EXPECT_EQ(o.Mode, "");
  }
  // The run's own threads may touch these fields too, so they are read under its mutex.
  std::lock_guard lock(l.run->mu);
  EXPECT_EQ(l.run->model, "sonnet");
  // The refused changes and the accepted ones must both clear this flag, or the next Tune would be
  // turned away with ErrNotAtPrompt.
  EXPECT_FALSE(l.run->tuning);
}

TEST(LiveTest, OnlyAModeChangesWhileATurnRuns) {
  Live l;
  testing::OpenTurn(*l.run, "t1");
  // The lambda turns the exception into a pointer that base::Is can look into; it returns an empty
  // pointer if the model change went through.
  EXPECT_TRUE(base::Is(
      [&] {
        try {
          // Called on the test's own thread: nobody would answer a request here, so the refusal
          // has to come before one is sent.
          l.run->Tune(Bounded(), {"sonnet", "", ""});
        } catch (const std::exception& e) {
          return std::current_exception();
        }
        return std::exception_ptr();
      }(),
      ErrNotAtPrompt));

  auto tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), {"", "", "ask"}); });
  // Taking the request first proves that the first change is under way. Without this wait the
  // second Tune could get in before it.
  auto [line, sent] = l.Request();
  EXPECT_EQ(sent, Sent("set_permission_mode", {{"mode", "manual"}}));
  // A second change while the first is applied is refused.
  try {
    // The first change cannot end until its request is answered further down, so this call must
    // fail at once instead of queueing behind it.
    l.run->Tune(Bounded(), {"", "", "plan"});
    ADD_FAILURE() << "a second Tune went through";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNotAtPrompt)) << e.what();
  }
  l.peer->Succeed(line, json::object());
  tuned.get();
  Observation o = Next(l.obs);
  EXPECT_EQ(o.Kind, KindSettings);
  // The three names differ for one mode: asked for as "ask", sent as "manual", reported as
  // "default".
  EXPECT_EQ(o.Mode, "default");
  EXPECT_EQ(o.Model, "");
  EXPECT_EQ(o.Effort, "");
}

// Three changes go through one run in turn. A refusal must leave the run free to take the next
// change, and must put nothing in the observations.
TEST(LiveTest, RefusedModeEmitsNothing) {
  Live l;
  auto tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), {"", "", "bypass"}); });
  auto [line, sent] = l.Request();
  EXPECT_EQ(sent.at("subtype"), "set_permission_mode");
  // The code in the answer decides the error: bypass_not_launched becomes ErrModeAtStart, while
  // the code "other" further down stays a plain Refusal.
  l.peer->Refuse(line, "start claude with bypass first", "bypass_not_launched");
  try {
    tuned.get();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrModeAtStart));
    // The program's own message is appended to the fixed text after a colon, so the reader still
    // sees what it said.
    EXPECT_EQ(std::string(e.what()),
              std::string(ErrModeAtStart.text) + ": start claude with bypass first");
  }

  // Any other refusal comes back as it is.
  tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), {"", "", "plan"}); });
  std::tie(line, sent) = l.Request();
  l.peer->Refuse(line, "no", "other");
  try {
    tuned.get();
    ADD_FAILURE() << "no error";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.Message, "no");
  }

  // The first observation is that of the next change that went through.
  tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), {"", "", "plan"}); });
  std::tie(line, sent) = l.Request();
  l.peer->Succeed(line, json::object());
  tuned.get();
  EXPECT_EQ(Next(l.obs).Kind, KindSettings);
}

// The model is sent before the effort, so a refused effort leaves a model that has already
// changed. Tune then reads the settings back and reports what is in force before it throws. In the
// first case sonnet and high are asked for, but sonnet-4 and medium are reported.
TEST(LiveTest, EffortFailureAfterAModelChange) {
  struct Case {
    const char* name;
    harness::Settings settings;
    bool effortFails;
    std::optional<json> readBack;  // none: get_settings fails
    // When the read-back fails, the model reported is the one asked for. The effort is the one
    // asked for if it was accepted, and empty if it was refused.
    std::string model, effort;     // reported
    bool fails;
  } cases[] = {
      {"read back",
       {"sonnet", "high", ""},
       true,
       json{{"applied", {{"model", "sonnet-4"}, {"effort", "medium"}}}},
       "sonnet-4",
       "medium",
       true},
      {"not read back", {"sonnet", "high", ""}, true, std::nullopt, "sonnet", "", true},
      {"both went, not read back",
       {"sonnet", "high", ""},
       false,
       std::nullopt,
       "sonnet",
       "high",
       false},
      {"with a mode",
       {"sonnet", "low", "ask"},
       false,
       json{{"applied", {{"model", "sonnet"}, {"effort", "low"}}}},
       "sonnet",
       "low",
       false},
  };
  for (const Case& c : cases) {
    // A new run for each case, so no request or observation is left over from the case before.
    Live l;
    auto tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), c.settings); });
    std::pair<json, json> r;
    // A mode in the same change goes out first, ahead of the model and the effort.
    if (!c.settings.Mode.empty()) {
      r = l.Request();
      EXPECT_EQ(r.second.at("subtype"), "set_permission_mode") << c.name;
      l.peer->Succeed(r.first, json::object());
    }
    r = l.Request();
    EXPECT_EQ(r.second.at("subtype"), "set_model") << c.name;
    l.peer->Succeed(r.first, json::object());
    r = l.Request();
    EXPECT_EQ(r.second.at("subtype"), "apply_flag_settings") << c.name;
    if (c.effortFails) {
      l.peer->Refuse(r.first, "not for this model");
    } else {
      l.peer->Succeed(r.first, json::object());
    }
    // This request must come even after a refused effort, because the model has changed by then.
    r = l.Request();
    EXPECT_EQ(r.second.at("subtype"), "get_settings") << c.name;
    if (c.readBack) {
      l.peer->Succeed(r.first, *c.readBack);
    } else {
      // A failed read-back alone does not fail the change: the third case ends without an
      // exception.
      l.peer->Refuse(r.first, "busy");
    }
    if (c.fails) {
      EXPECT_THROW(tuned.get(), Refusal) << c.name;
    } else {
      EXPECT_NO_THROW(tuned.get()) << c.name;
    }
    // The observation is there even when Tune threw, so whoever follows the run learns of the new
    // model.
    Observation o = Next(l.obs);
    EXPECT_EQ(o.Kind, KindSettings) << c.name;
    EXPECT_EQ(o.Model, c.model) << c.name;
    EXPECT_EQ(o.Effort, c.effort) << c.name;
    // "ask" is the program's "manual", reported as its "default".
    EXPECT_EQ(o.Mode, c.settings.Mode.empty() ? "" : "default") << c.name;
    // The lock is declared after the run, so it is released before the run is destroyed at the end
    // of the pass.
    std::lock_guard lock(l.run->mu);
    // The run keeps the model it reported, sonnet-4 in the first case, and not the name that was
    // asked for.
    EXPECT_EQ(l.run->model, c.model) << c.name;
  }
}

// With no model change before it, a refused effort has altered nothing, so there is no read-back
// and no observation.
TEST(LiveTest, EffortFailureAloneFailsAtOnce) {
  Live l;
  auto tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), {"", "low", ""}); });
  auto [line, sent] = l.Request();
  EXPECT_EQ(sent, Sent("apply_flag_settings", {{"settings", {{"effortLevel", "low"}}}}));
  l.peer->Refuse(line, "no");
  EXPECT_THROW(tuned.get(), Refusal);
  // Nothing was read back and nothing reported: the next line is the next change's.
  tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), {"", "", "ask"}); });
  std::tie(line, sent) = l.Request();
  EXPECT_EQ(sent.at("subtype"), "set_permission_mode");
  l.peer->Succeed(line, json::object());
  tuned.get();
  // An observation left by the failed effort would come first here, and would carry no mode.
  EXPECT_EQ(Next(l.obs).Mode, "default");
}

TEST(LiveTest, TuneNeedsAReadyRun) {
  Live l;
  {
    // The block ends the lock before Tune is called on the same thread.
    std::lock_guard lock(l.run->mu);
    l.run->ready = false;
  }
  try {
    l.run->Tune(Bounded(), {"", "", "plan"});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNotAtPrompt));
  }
  {
    std::lock_guard lock(l.run->mu);
    // Ready is set back so that the second refusal comes from Close and not from this flag.
    l.run->ready = true;
  }
  l.run->Close();
  try {
    l.run->Tune(Bounded(), {"", "", "plan"});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNotAtPrompt));
  }
}

// The name given to the assist tools is what marks a listed server as the run's own.
RunSpec WithOwnServer() {
  RunSpec spec;
  spec.Assist = harness::Assist{};
  spec.Assist->Tools.Name = "quav";
  return spec;
}

TEST(LiveTest, ServersAndTheirActions) {
  Live l(WithOwnServer());
  // One character over the limit and exactly at it: 301 are cut to 299 and an ellipsis, which
  // makes 300 again, while 300 stay as they are.
  const std::string cut(301, 'e');
  const std::string whole(300, 'w');
  auto listed = std::async(std::launch::async, [&] { return l.run->MCPServers(Bounded()); });
  auto [line, sent] = l.Request();
  EXPECT_EQ(sent, Sent("mcp_status"));
  // Five entries go in and four come out, since the one without a name is dropped. A missing tools
  // list counts as zero tools.
  l.peer->Succeed(line,
                  {{"mcpServers",
                    {{{"name", "quav"}, {"status", "connected"}, {"tools", {{{"name", "a"}}}}},
                     {{"name", "drive"}, {"status", "needs-auth"}, {"error", cut}},
                     {{"name", "old"}, {"status", "disabled"}, {"error", whole}},
                     {{"status", "connected"}},
                     {{"name", "git"},
                      {"status", "connected"},
                      {"scope", "user"},
                      {"tools", {{{"name", "a"}}, {{"name", "b"}}}}}}}});
  // The actions follow from the state: a connected server can be reconnected or disabled, one that
  // needs a sign-in can be disabled, a disabled one can be enabled. The own server offers none
  // although it is connected.
  std::vector<MCPServer> want = {
      {"quav", "connected", "", 1, true, {}},
      {"drive", "needs-auth", std::string(299, 'e') + "\xE2\x80\xA6", 0, false, {"disable"}},
      {"old", "disabled", whole, 0, false, {"enable"}},
      {"git", "connected", "", 2, false, {"reconnect", "disable"}},
  };
  EXPECT_EQ(listed.get(), want);

  // A response that does not read is a failure.
  listed = std::async(std::launch::async, [&] { return l.run->MCPServers(Bounded()); });
  std::tie(line, sent) = l.Request();
  // The request succeeds, but the list is a string where an array belongs.
  l.peer->Succeed(line, {{"mcpServers", "none"}});
  EXPECT_THROW(listed.get(), base::Error);
}

TEST(LiveTest, ServersWaitThirtySeconds) {
  base::FakeTime clock(base::Time{});
  Live l;
  // This context has no deadline of its own, unlike the bounded ones elsewhere, so the thirty
  // seconds can only come from MCPServers.
  base::Context c = base::Context().On(clock);
  auto listed = std::async(std::launch::async, [&] { return l.run->MCPServers(c); });
  // The request is taken and left unanswered.
  l.Request();
  // The clock may move only once the caller sleeps on it; moved earlier, the time would pass
  // before the wait had begun.
  clock.AwaitSleepers(1);
  clock.Advance(30 * base::kSecond);
  try {
    listed.get();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.what();
  }
}

TEST(LiveTest, ControlServer) {
  Live l(WithOwnServer());
  // Neither the own server nor an action the program takes no request for is sent.
  for (auto [server, action] : {std::pair{"quav", "disable"}, {"git", "login"}, {"git", "stop"}}) {
    try {
      // These calls run on the test's thread with nobody answering, so they must fail without a
      // request.
      l.run->ControlMCPServer(Bounded(), server, action);
      ADD_FAILURE() << server << " " << action;
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrCannot));
    }
  }
  // Enabling and disabling are one request that differs in a flag; reconnecting has its own. The
  // space in the server name goes through unchanged.
  struct Case {
    const char* action;
    json sent;
  } cases[] = {
      {"enable", Sent("mcp_toggle", {{"serverName", "my git"}, {"enabled", true}})},
      {"disable", Sent("mcp_toggle", {{"serverName", "my git"}, {"enabled", false}})},
      {"reconnect", Sent("mcp_reconnect", {{"serverName", "my git"}})},
  };
  for (const Case& c : cases) {
    auto done = std::async(std::launch::async,
                           [&] { l.run->ControlMCPServer(Bounded(), "my git", c.action); });
    // In the first pass this also shows that the refused calls above sent nothing, or their line
    // would be read here.
    auto [line, sent] = l.Request();
    EXPECT_EQ(sent, c.sent) << c.action;
    l.peer->Succeed(line, json::object());
    EXPECT_NO_THROW(done.get());
  }
  auto done =
      std::async(std::launch::async, [&] { l.run->ControlMCPServer(Bounded(), "git", "enable"); });
  auto [line, sent] = l.Request();
  l.peer->Refuse(line, "no such server");
  EXPECT_THROW(done.get(), Refusal);
}

TEST(LiveTest, TitleIsAskedOnceFromTheFirstWords) {
  RunSpec spec;
  spec.Untitled = true;
  Live l(spec);
  {
    // nameLocked is called with the mutex held. It cannot wait for the title, as this thread
    // answers the request only after the block.
    std::lock_guard lock(l.run->mu);
    l.run->nameLocked("");  // a slash command or host input has no words
    // The empty text before it does not use up the one request, so these words become the
    // description and the third call is ignored.
    l.run->nameLocked("fix the login bug");
    l.run->nameLocked("and the other one");
  }
  auto [line, sent] = l.Request();
  EXPECT_EQ(sent, Sent("generate_session_title",
                       {{"description", "fix the login bug"}, {"persist", true}}));
  l.peer->Succeed(line, {{"title", "  Fix the login bug \n"}});
  Observation o = Next(l.obs);
  EXPECT_EQ(o.Kind, KindTitle);
  // The spaces and the line break around the title are trimmed off.
  EXPECT_EQ(o.Text, "Fix the login bug");
  // Only the one request went: the next line is another request's.
  auto listed = std::async(std::launch::async, [&] { return l.run->MCPServers(Bounded()); });
  std::tie(line, sent) = l.Request();
  EXPECT_EQ(sent, Sent("mcp_status"));
  l.peer->Succeed(line, {{"mcpServers", json::array()}});
  EXPECT_TRUE(listed.get().empty());
}

TEST(LiveTest, TitleFailuresAndTitledSessions) {
  for (bool untitled : {true, false}) {
    RunSpec spec;
    spec.Untitled = untitled;
    Live l(spec);
    {
      std::lock_guard lock(l.run->mu);
      l.run->nameLocked("hello");
    }
    // A session that has a title sends no request for one, so there the first line read is the
    // settings change below.
    if (untitled) {
      auto [line, sent] = l.Request();
      EXPECT_EQ(sent.at("subtype"), "generate_session_title");
      l.peer->Succeed(line, {{"title", "   "}});  // a blank title is no title
    }
    // The next observation is the settings change's, not a title.
    auto tuned = std::async(std::launch::async, [&] { l.run->Tune(Bounded(), {"", "", "plan"}); });
    auto [line, sent] = l.Request();
    EXPECT_EQ(sent.at("subtype"), "set_permission_mode") << untitled;
    l.peer->Succeed(line, json::object());
    tuned.get();
    EXPECT_EQ(Next(l.obs).Kind, KindSettings) << untitled;
  }
}

}  // namespace
}  // namespace quav::session::harness::claude
