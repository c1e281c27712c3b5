/*
 * Checks how a request for a draft's models travels through the service. The harness name picks an
 * entry of the table, the entry's adapter name picks the registered lister, and the draft maker
 * turns the draft into a profile or into none. The lister records the program, environment,
 * profile and time limit that reach it, so the tests can compare them with what went in. A test
 * sets the lister's answer before the call and reads the records after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/service/service_testing.h"
#include "base/build_tree_testing.h"
#include "base/clock.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

// An adapter that lists models and keeps what it was asked with.
class ListingAdapter : public harness::echo::Adapter, public harness::ModelLister {
 public:
  harness::ModelList ListModels(const base::Context& ctx, const std::string& program,
                                const harness::StringMap& env,
                                const std::optional<harness::Profile>& profile) override {
    std::lock_guard lock(mu);
    asked = true;
    this->program = program;
    this->env = env;
    this->profile = profile;
    // Read during the call and kept as plain values, because the service's context does not
    // outlive the call.
    remaining = ctx.Remaining();
    ended = ctx.Cancelled();
    return answer;
  }
  std::mutex mu;  // guards what ListModels records
  bool asked = false;
  std::string program;
  harness::StringMap env;
  std::optional<harness::Profile> profile;
  std::optional<base::Duration> remaining;
  bool ended = false;
  harness::ModelList answer;
};

// "echo" on the echo adapter, "work" (marked unavailable) on the listing adapter; or a table
// that cannot be listed.
class Table : public harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<harness::Info> List(const base::Context&) override {
    // The service catches this and refuses with the launcher's key, adding this text to the
    // message.
    if (broken) throw std::runtime_error("the table is gone");
    harness::Info echo;
    echo.Name = "echo";
    // This adapter is no model lister, so the entry serves the case of a known harness that lists
    // no models.
    echo.Adapter = "echo";
    echo.Program = FAKE_HARNESS;
    echo.Available = true;
    harness::Info work;
    work.Name = "work";
    work.Adapter = "lister";
    work.Program = "/opt/work/bin/agent";
    // A is there to be overridden by a draft and B to survive the merge.
    work.Env = {{"A", "from-harness"}, {"B", "kept"}};
    // The tests that reach the lister all use this entry, so they also show that an unavailable
    // harness is still asked.
    work.Available = false;
    work.Reason = "not signed in";
    return {echo, work};
  }
  bool broken = false;
};

class ProfileModelsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    adapters_.Register("lister", lister_);
    StartLauncher();
  }
  // Left at zero, the launcher time-out does not shorten the ask, and the model-list limit alone
  // applies.
  void New(bool with_draft = true, base::Duration launcher_timeout = {}) {
    // The fixture's clock is passed in so that the time left can be compared exactly.
    Options o = Opts(&clock_);
    o.Harnesses = &table_;
    o.LauncherTimeout = launcher_timeout;
    if (with_draft) {
      o.ProfileDraft = [this](const std::string& harness, const std::string& adapter,
                              const api::ProfileDraft* d) -> std::optional<harness::Profile> {
        // Recorded before the draft is looked at, so a refused draft is noted too.
        drafted_.push_back(harness + "/" + adapter);
        if (d->IsSetSettings() && d->GetSettings() == "bad") {
          throw base::Error("the draft's settings is not a JSON object");
        }
        // A draft without variables gives no profile, which leaves the harness's own environment
        // as it is.
        if (d->GetEnv().empty()) return std::nullopt;
        harness::Profile p;
        p.Name = "draft";
        p.Env = d->GetEnv();
        return p;
      };
    }
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // Passing false leaves the profile null, which differs from an empty draft: the first is
  // refused, the second is listed.
  static api::ListProfileModelsRequest Req(std::string harness, bool draft = true) {
    api::ListProfileModelsRequest r;
    r.Harness = std::move(harness);
    if (draft) r.Profile = std::make_shared<api::ProfileDraft>();
    return r;
  }

  std::shared_ptr<ListingAdapter> lister_ = std::make_shared<ListingAdapter>();
  Table table_;
  std::vector<std::string> drafted_;
};

TEST_F(ProfileModelsTest, Refusals) {
  struct Case {
    const char* name;
    api::ListProfileModelsRequest req;
    bool with_draft = true;
    bool broken = false;
    const char* key;
    const char* text;
  };
  api::ListProfileModelsRequest bad = Req("work");
  bad.Profile->Settings = "bad";
  // The cases follow the order of the service's checks, and each one passes the checks before its
  // own. The last gets as far as a found lister and is stopped by the draft maker.
  const Case cases[] = {
      {"no harness", Req(""), true, false, "session.name_harness_whose_models_listed",
       "name the harness whose models are listed"},
      {"no draft", Req("work", false), true, false, "session.give_profile_draft_models_listed",
       "give the profile draft the models are listed for"},
      {"no draft maker", Req("work"), false, false, "session.host_does_not_list_models",
       "this host does not list models for a profile draft"},
      {"table unreadable", Req("work"), true, true, "session.launcher_cannot_reached",
       "the launcher cannot be reached: the table is gone"},
      {"unknown harness", Req("nope"), true, false, "session.no_harness_configured_host_quav_4",
       "no harness \"nope\" is configured on this host; quav harness list shows them"},
      {"adapter lists none", Req("echo"), true, false, "session.harness_lists_no_models",
       "harness echo lists no models"},
      {"draft refused", bad, true, false, "session.profile_draft_bad",
       "the draft's settings is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_.broken = c.broken;
    // Built anew for each case, because the draft maker is part of the options and is fixed when
    // the service is made.
    New(c.with_draft);
    try {
      svc_->imports().ListProfileModels(c.req);
      // Reached only when nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "not refused";
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key);
      EXPECT_EQ(e.Message(), c.text);
    }
    svc_.reset();
  }
  // Checked once after the loop, as the flag is never reset: none of the cases got to the lister.
  EXPECT_FALSE(lister_->asked);
}

TEST_F(ProfileModelsTest, AsksTheListerWithTheDraftsEnvironmentOverTheHarnesss) {
  lister_->answer.Models = {"m1", "m2"};
  lister_->answer.Labels = {{"m1", "Model one"}};
  lister_->answer.Default = "m1";
  lister_->answer.Status = "listed";
  New();
  api::ListProfileModelsRequest req = Req("work");
  req.Profile->Env = std::map<std::string, std::string>{{"A", "from-draft"}, {"C", "new"}};
  api::ListProfileModelsResult r = svc_->imports().ListProfileModels(req);

  EXPECT_EQ(drafted_, std::vector<std::string>{"work/lister"});
  EXPECT_EQ(lister_->program, "/opt/work/bin/agent");
  // The harness gives A and B, then the draft's A replaces the first and its C is added, while B
  // stays.
  EXPECT_EQ(lister_->env, (harness::StringMap{{"A", "from-draft"}, {"B", "kept"}, {"C", "new"}}));
  ASSERT_TRUE(lister_->profile);
  EXPECT_EQ(lister_->profile->Name, "draft");
  EXPECT_EQ(r.GetModels(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(r.GetModelLabels().at("m1"), "Model one");
  EXPECT_EQ(r.GetDefaultModel(), "m1");
  EXPECT_EQ(r.ModelsStatus, "listed");
  // An empty reason from the lister leaves the field unset rather than set to an empty text.
  EXPECT_FALSE(r.IsSetModelsReason());
  // Asked within the model-list limit, on the service's clock.
  EXPECT_EQ(lister_->remaining, 4 * base::kSecond);
}

TEST_F(ProfileModelsTest, AnEmptyDraftListsWithNoProfileAndTheHarnesssEnvironment) {
  lister_->answer.Status = "configured";
  lister_->answer.Reason = "the provider was not asked";
  // Two seconds is below the four of the model-list limit, so the smaller bound must win.
  New(true, 2 * base::kSecond);
  api::ListProfileModelsResult r = svc_->imports().ListProfileModels(Req("work"));
  EXPECT_FALSE(lister_->profile);
  EXPECT_EQ(lister_->env, (harness::StringMap{{"A", "from-harness"}, {"B", "kept"}}));
  // The lister named no default, so the result carries none.
  EXPECT_FALSE(r.IsSetDefaultModel());
  EXPECT_EQ(r.GetModelsReason(), "the provider was not asked");
  EXPECT_EQ(r.ModelsStatus, "configured");
  // A launcher time-out below the model-list limit bounds the ask.
  EXPECT_EQ(lister_->remaining, 2 * base::kSecond);
}

// The context of the ask descends from the service's own, so stopping the service ends it. The
// call itself is not refused, and it is up to the lister to notice the ended context.
TEST_F(ProfileModelsTest, AStoppedServiceEndsTheAsk) {
  New();
  svc_->Stop();
  lister_->answer.Status = "configured";
  svc_->imports().ListProfileModels(Req("work"));
  // The lister is still called, and its context has already ended with the service.
  EXPECT_TRUE(lister_->asked);
  EXPECT_TRUE(lister_->ended);
}

}  // namespace
}  // namespace quav::session::service
