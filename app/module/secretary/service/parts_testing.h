// The secretary's parts without the service, for their tests: a core of the test's own (FakeCore)
// standing for the service, and the router's parts with the turns (Parts) over one such core,
// wired to each other as the service wires them. Nothing of the service's own runs: no main loop,
// no status report; a test takes the parts' steps itself.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/module/secretary/service/briefs_part.h"
#include "app/module/secretary/service/candidates_part.h"
#include "app/module/secretary/service/core.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/handed_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/options.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/receipts.h"
#include "app/module/secretary/service/turns_part.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::secretary::service::testing {

// What a part reaches of the service: the options' store and clock (a fake clock of the core's
// own when they give none), their log, writes under "secretary" that move the mark as the
// service's do, and the choices and state as the service has them, over the hosting part when
// one is given (else the options' choices alone, and ready past off and unavailable).
class FakeCore : public Core {
 public:
  explicit FakeCore(Options o) : opt_(std::move(o)) {}
  ~FakeCore() {
    stop_.request_stop();
    tasks_.Close();
  }

  store::Store* store() override { return opt_.Store; }
  base::TimeSource& clock() override { return opt_.Now != nullptr ? *opt_.Now : clock_; }
  const base::log::Logger& log() override { return opt_.Log; }
  const Options& options() override { return opt_; }
  Writes& writes() override { return writes_; }
  ChangeMark& mark() override { return mark_; }
  Wake& wake() override { return wake_; }
  std::stop_token done() override { return stop_.get_token(); }
  base::Tasks& tasks() override { return tasks_; }
  Choices choices() override {
    return ChoicesWith(opt_, hosting != nullptr ? hosting->accountValues() : Values{});
  }
  StateNow stateWith(const Choices& c) override {
    if (hosting != nullptr) {
      if (std::optional<StateNow> short_of = hosting->notReady(c)) return *short_of;
    } else if (!c.Enabled) {
      return {api::SecretaryState::OFF, ""};
    } else if (c.Harness.empty()) {
      return {api::SecretaryState::UNAVAILABLE, c.Unavailable};
    }
    return {api::SecretaryState::READY, reason};
  }

  base::FakeTime clock_{base::FromUnixMilli(1'700'000'000'000)};
  Hosting* hosting = nullptr;  // the hosting part the state is read from, when set
  std::string reason;          // the reason a ready state gives

 private:
  const Options opt_;
  Writes writes_{opt_.Store, [this] { mark_.Move(); }};
  ChangeMark mark_;
  Wake wake_;
  std::stop_source stop_;
  base::Tasks tasks_{&clock()};
};

// The router's parts (the hosting, the kept-out names, the follows, the drafts, the candidates,
// the pass-through, the handed entries) with the briefs and the turns, over one fake core.
struct Parts {
  explicit Parts(Options o) : core(std::move(o)) { core.hosting = &hosting; }

  FakeCore core;
  Hosting hosting{core};
  KeptNames names{core};
  Follows follows{core, {.Names = &names}};
  Drafts drafts{core, {.Hosting = &hosting}};
  Candidates candidates{core, {.Hosting = &hosting}};
  Briefs briefs{core, {.Names = &names}};
  Passing passing{core, {.Hosting = &hosting, .Follows = &follows, .Names = &names}};
  HandedEntries handed{core,
                       {.Hosting = &hosting,
                        .Names = &names,
                        .Follows = &follows,
                        .Passing = &passing,
                        .Drafts = &drafts}};
  // Its needs in the order Turns::Needs lists them.
  Turns turns{core, {&hosting, &names, &follows, &drafts, &candidates, &briefs, &passing, &handed}};
};

}  // namespace quav::secretary::service::testing
