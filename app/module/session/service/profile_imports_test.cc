/*
 * Drives the service's profile imports with an in-memory importer in place of the settings write.
 * Each test builds the service through New, with or without the importer, and calls it through
 * imports(). The importer counts its runs, and that count together with an APPLIED or REPLAYED
 * outcome shows whether an answer came from a fresh import or from the stored receipt. The signals
 * let a test stop an import halfway on a second thread and look at the command id meanwhile.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/module/session/service/ports.h"
#include "app/module/session/service/service_testing.h"
#include "base/signal.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

// An importer that answers one CREATED result per choice, and can be held or made to fail.
class FakeImporter : public ProfileImporter {
 public:
  api::PreviewProfileImportResult Preview(const base::Context&,
                                          const api::PreviewProfileImportRequest& req) override {
    api::PreviewProfileImportResult r;
    r.Harness = req.Harness;
    r.Origin = "uploaded";
    return r;
  }
  api::ImportProfilesResult Import(const base::Context&,
                                   const api::ImportProfilesRequest& req) override {
    // Counted before the hold and the failure, so a failed run counts too.
    ++imports;
    // Notified before the wait, so a test that sees it knows the service has already claimed the
    // command id.
    entered.Notify();
    // The wait is bounded, so a test that never releases the importer ends after ten seconds
    // instead of hanging.
    if (hold) release.Wait(base::Context().WithTimeout(10 * base::kSecond));
    if (failing) throw std::runtime_error("the settings are not ready");
    api::ImportProfilesResult r;
    for (const auto& c : req.GetChoices()) {
      auto one = std::make_shared<api::ProfileImportResult>();
      one->CandidateID = c->CandidateID;
      // Derived from the candidate, so c1 gives p-c1 and a replayed result can be matched to its
      // request.
      one->Name = "p-" + c->CandidateID;
      one->Outcome = api::ProfileOutcome::CREATED;
      r.Results.emplace().push_back(one);
    }
    r.Receipt = std::make_shared<api::Receipt>();
    r.Receipt->CommandID = req.WriteMeta->CommandID;
    // The importer always says APPLIED, so a REPLAYED outcome can only have been set by the
    // service's receipts.
    r.Receipt->Outcome = api::WriteOutcome::APPLIED;
    return r;
  }
  std::atomic<int> imports{0};
  std::atomic<bool> failing{false};
  // A plain bool is enough: it is set before the thread that reads it starts. The counter is
  // atomic because imports may run on another thread than the test's.
  bool hold = false;
  base::Signal entered;
  base::Signal release;
};

class ProfileImportsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
  }
  void New(bool with_importer = true) {
    Options o = Opts();
    if (with_importer) o.ProfileImport = &importer_;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // Changing the candidate under the same command id changes the payload, which is how the tests
  // make a conflicting request.
  static api::ImportProfilesRequest Req(const std::string& command_id,
                                        const std::string& candidate = "c1") {
    api::ImportProfilesRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command_id;
    r.Harness = "claude";
    auto c = std::make_shared<api::ProfileImportChoice>();
    c->CandidateID = candidate;
    c->Fingerprint = std::string(64, 'a');
    r.Choices.emplace().push_back(c);
    return r;
  }
  FakeImporter importer_;
};

TEST_F(ProfileImportsTest, WithoutAnImporterBothAreRefused) {
  New(false);
  api::PreviewProfileImportRequest preview;
  preview.Harness = "claude";
  EXPECT_EQ(
      KeyOf(base::Thrown([&] { svc_->imports().PreviewProfileImport(base::Context(), preview); })),
      "session.host_does_not_import_profiles");
  EXPECT_EQ(
      KeyOf(base::Thrown([&] { svc_->imports().ImportProfiles(base::Context(), Req("cmd-1")); })),
      "session.host_does_not_import_profiles");
}

TEST_F(ProfileImportsTest, PreviewIsTheImportersAnswer) {
  New();
  api::PreviewProfileImportRequest preview;
  preview.Harness = "claude";
  api::PreviewProfileImportResult r =
      svc_->imports().PreviewProfileImport(base::Context(), preview);
  EXPECT_EQ(r.Harness, "claude");
  EXPECT_EQ(r.Origin, "uploaded");
}

// A missing write meta and an id with a space are both refused before the importer runs, so the
// count stays at zero.
TEST_F(ProfileImportsTest, CommandIDsAreChecked) {
  New();
  api::ImportProfilesRequest none = Req("x");
  none.WriteMeta = nullptr;
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->imports().ImportProfiles(base::Context(), none); })),
            "common.write_meta_command_id_required");
  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->imports().ImportProfiles(base::Context(), Req("has space")); })),
            "common.must_1_128_characters_letters");
  EXPECT_EQ(importer_.imports, 0);
}

// The first call imports and stores its result. The equal request gets that result back as
// REPLAYED, and candidate c2 under cmd-1 is refused because its payload differs. The importer has
// run once throughout.
TEST_F(ProfileImportsTest, ARepeatIsReplayedAndAnotherRequestUnderTheIdIsRefused) {
  New();
  api::ImportProfilesResult first = svc_->imports().ImportProfiles(base::Context(), Req("cmd-1"));
  ASSERT_TRUE(first.Receipt);
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  ASSERT_EQ(first.GetResults().size(), 1u);
  EXPECT_EQ(first.GetResults()[0]->Name, "p-c1");

  api::ImportProfilesResult again = svc_->imports().ImportProfiles(base::Context(), Req("cmd-1"));
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  ASSERT_EQ(again.GetResults().size(), 1u);
  EXPECT_EQ(again.GetResults()[0]->Name, "p-c1");
  EXPECT_EQ(importer_.imports, 1);

  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->imports().ImportProfiles(base::Context(), Req("cmd-1", "c2")); })),
            "common.command_id_was_already_used");
  EXPECT_EQ(importer_.imports, 1);
}

// The exception leaves ImportProfiles before the receipt is written, and the claim ends with it.
// The same id can therefore be tried again: the second call is APPLIED and is the importer's
// second run.
TEST_F(ProfileImportsTest, AFailedImportStoresNothing) {
  New();
  importer_.failing = true;
  EXPECT_THROW(svc_->imports().ImportProfiles(base::Context(), Req("cmd-1")), std::runtime_error);
  importer_.failing = false;
  api::ImportProfilesResult r = svc_->imports().ImportProfiles(base::Context(), Req("cmd-1"));
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(importer_.imports, 2);
}

TEST_F(ProfileImportsTest, TheCommandIdIsClaimedWhileTheImportRuns) {
  New();
  importer_.hold = true;
  api::ImportProfilesResult first;
  std::thread t([&] { first = svc_->imports().ImportProfiles(base::Context(), Req("cmd-1")); });
  // From here the other thread is inside Import and holds the claim. The conflicting request must
  // use c2: an equal one would wait for the claim on this thread, which is the one that has to
  // release the importer.
  ASSERT_TRUE(importer_.entered.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  // Nothing is stored yet: only the claim can tell that the id is in use.
  EXPECT_EQ(KeyOf(base::Thrown(
                [&] { svc_->imports().ImportProfiles(base::Context(), Req("cmd-1", "c2")); })),
            "common.command_id_was_already_used");
  importer_.release.Notify();
  // The join comes before the read of first, which the other thread writes.
  t.join();
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(svc_->imports().ImportProfiles(base::Context(), Req("cmd-1")).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  EXPECT_EQ(importer_.imports, 1);
}

}  // namespace
}  // namespace quav::session::service
