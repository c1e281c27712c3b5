// The imports of past conversations and of harness profiles, over the session routes on a real
// socket: a real store, the module's own profile importer over a fake profile table, and a
// harness table holding a history adapter and a profile-import adapter.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/handler/handler.h"
#include "app/module/session/handler/handler_testing.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/module.h"
#include "app/module/session/profile_import_testing.h"
#include "app/module/session/service/import_testing.h"
#include "base/file.h"
#include "base/time.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::handler {
namespace {

using httpapi::testing::Response;
using service::testing::FakeHistory;
using service::testing::PastFile;
using service::testing::PastTurns;
using service::testing::WritePast;
using session::testing::ImportingAdapter;
using session::testing::kSecret;
using session::testing::Settings;
using session::testing::Work;
using testing::ReasonOf;

const base::Time kT0 = base::FromUnixMilli(1'700'000'000'000);

// echo (no history, no profiles), past (its history) and claude (its profiles).
class ImportHarnesses : public harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<harness::Info> List(const base::Context&) override {
    auto info = [](std::string name, std::string adapter) {
      harness::Info i;
      i.Name = std::move(name);
      i.Adapter = std::move(adapter);
      i.Available = true;
      return i;
    };
    return {info("echo", "echo"), info("past", "hist"), info("claude", "claude")};
  }
};

// The error envelope's code number.
int CodeOf(const Response& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return -1;
  return j["error"].value("code", -1);
}

class ImportsTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    hist_ = root_ + "/hist";
    work_ = root_ + "/work";
    moved_ = root_ + "/moved";
    for (const std::string& d : {hist_, work_, moved_}) base::MakeDirs(d);
    past_ = std::make_shared<FakeHistory>(hist_);
    adapters_.Register("hist", past_);
    adapters_.Register("claude", profiles_);
    profiles_->candidates = {Work()};

    StartLauncher();
    service::Options o = CrudOpts();
    o.Harnesses = &harnesses_;
    o.ProfileTable = [this] { return settings_.Read(); };
    o.SetProfileTable = &settings_;
    // The module fills in its own importer, as the host's assembly does.
    svc_ = service::Service::New(st_.get(), FillOptions(std::move(o), &importer_));
    Listen(New(svc_.get()));
  }

  // Conversation `id` of the past harness with n answered turns, in its own file modified
  // `ms` milliseconds past kT0.
  void Past(const std::string& id, int n, int64_t ms = 0, const std::string& cwd = "") {
    PastFile f;
    f.conversation = id;
    f.cwd = cwd.empty() ? work_ : cwd;
    f.started = kT0 + std::chrono::hours(ms);
    f.model = "m1";
    f.turns = PastTurns(n, f.started);
    const std::string path = hist_ + "/" + id + ".json";
    WritePast(path, f);
    const int64_t ns = (base::UnixMilli(kT0) + ms) * 1'000'000;
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }

  api::ImportConversationsResult Conversations(const std::string& body) {
    Response r = Do("POST", "/session/v1/imports", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? api::FromJSON<api::ImportConversationsResult>(r.body)
                           : api::ImportConversationsResult{};
  }
  std::string FingerprintOf(const std::string& conversation) {
    const api::ImportConversationsResult r =
        Conversations(R"({"write_meta":{"command_id":"look"},"preview":true})");
    for (const auto& c : r.GetConversations()) {
      if (c->Conversation == conversation) return c->Fingerprint;
    }
    ADD_FAILURE() << "no conversation " << conversation;
    return "";
  }
  static std::string ImportBody(const std::string& command, const std::string& conversation,
                                const std::string& fingerprint) {
    return fmt::format(
        R"({{"write_meta":{{"command_id":"{}"}},"conversations":[{{"harness":"past","conversation":"{}","fingerprint":"{}"}}]}})",
        command, conversation, fingerprint);
  }

  api::PreviewProfileImportResult ProfilePreview() {
    Response r = Do("POST", "/session/v1/profile-imports/preview", R"({"harness":"claude"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
    return r.status == 200 ? api::FromJSON<api::PreviewProfileImportResult>(r.body)
                           : api::PreviewProfileImportResult{};
  }
  static std::string ProfileImportBody(const std::string& command, const std::string& fingerprint) {
    return fmt::format(
        R"({{"write_meta":{{"command_id":"{}"}},"harness":"claude","choices":[{{"candidate_id":"settings","fingerprint":"{}"}}]}})",
        command, fingerprint);
  }

  std::string hist_, work_, moved_;
  std::shared_ptr<FakeHistory> past_;
  std::shared_ptr<ImportingAdapter> profiles_ = std::make_shared<ImportingAdapter>();
  ImportHarnesses harnesses_;
  Settings settings_;
  // Made by the module for the service, which it outlives.
  std::unique_ptr<service::ProfileImporter> importer_;
};

// ---- past conversations ----

TEST_F(ImportsTest, AWholePreviewAndOneFollowedPageByPage) {
  Past("c-old", 1, 0);
  Past("c-mid", 2, 1);
  Past("c-new", 3, 2);

  api::ImportConversationsResult whole =
      Conversations(R"({"write_meta":{"command_id":"p1"},"preview":true})");
  EXPECT_TRUE(whole.Preview);
  ASSERT_EQ(whole.GetConversations().size(), 3u);
  // Ordered by harness, then start.
  EXPECT_EQ(whole.GetConversations()[0]->Conversation, "c-old");
  EXPECT_EQ(whole.GetConversations()[2]->Conversation, "c-new");
  for (const auto& c : whole.GetConversations()) {
    EXPECT_EQ(c->Status, api::ImportStatus::NEW) << c->Conversation;
    EXPECT_EQ(c->GetWorkdir(), work_);
  }
  EXPECT_EQ(whole.Sessions, 3);
  EXPECT_EQ(whole.Turns, 6);
  EXPECT_FALSE(whole.Receipt);
  EXPECT_FALSE(whole.NextCursor || whole.Files || whole.FilesRead);

  // One file a page, newest first, each page starting after the last one's file.
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (int page = 1; page <= 3; ++page) {
    std::string body = R"({"write_meta":{"command_id":"p1"},"preview":true,"limit":1)";
    if (cursor) body += R"(,"cursor":")" + *cursor + "\"";
    api::ImportConversationsResult r = Conversations(body + "}");
    ASSERT_EQ(r.GetConversations().size(), 1u) << "page " << page;
    seen.push_back(r.GetConversations()[0]->Conversation);
    EXPECT_EQ(r.Files, 3);
    EXPECT_EQ(r.FilesRead, page);
    EXPECT_EQ(r.NextCursor.has_value(), page < 3);
    cursor = r.NextCursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"c-new", "c-mid", "c-old"}));

  // Nothing was stored: the preview's command id is free for an import.
  api::ImportConversationsResult imported =
      Conversations(ImportBody("p1", "c-old", whole.GetConversations()[0]->Fingerprint));
  ASSERT_TRUE(imported.Receipt);
  EXPECT_EQ(imported.Receipt->Outcome, api::WriteOutcome::APPLIED);
}

TEST_F(ImportsTest, NewThenGrownThenRepeatedAndReused) {
  Past("c1", 2);
  const std::string fp = FingerprintOf("c1");
  const std::string first = ImportBody("imp-1", "c1", fp);
  api::ImportConversationsResult made = Conversations(first);
  ASSERT_EQ(made.GetConversations().size(), 1u);
  const api::ImportedConversation& c = *made.GetConversations()[0];
  EXPECT_EQ(c.Status, api::ImportStatus::NEW);
  ASSERT_TRUE(c.SessionID);
  EXPECT_EQ(made.Sessions, 1);
  EXPECT_EQ(made.Turns, 2);
  ASSERT_TRUE(made.Receipt);
  EXPECT_EQ(made.Receipt->CommandID, "imp-1");
  EXPECT_EQ(made.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // No memory source on this service: said, and no failure.
  EXPECT_EQ(made.GetNotLearned(), "only a resident host keeps memory's register: run quav serve");
  const std::string id = *c.SessionID;
  EXPECT_EQ(Row(id).State, model::State::kArchived);
  EXPECT_EQ(Turns(id).size(), 2u);

  // The same command again is answered from its receipt and writes nothing.
  api::ImportConversationsResult again = Conversations(first);
  ASSERT_TRUE(again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  ASSERT_EQ(again.GetConversations().size(), 1u);
  EXPECT_EQ(again.GetConversations()[0]->GetSessionID(), id);
  EXPECT_EQ(Turns(id).size(), 2u);

  // The same command id with another choice is refused.
  Response reused = Do(
      "POST", "/session/v1/imports",
      R"({"write_meta":{"command_id":"imp-1"},"conversations":[{"harness":"past","conversation":"c1"}]})");
  EXPECT_EQ(reused.status, 409) << reused.body;
  EXPECT_EQ(ReasonOf(reused), "common.command_id_was_already_used");
  EXPECT_EQ(CodeOf(reused), static_cast<int>(api::Code::COMMAND_REUSED));

  // The history grows by two turns: only those are imported, into the same session, and the
  // fingerprint stays the one its ALREADY listing showed.
  api::ImportConversationsResult held =
      Conversations(R"({"write_meta":{"command_id":"look"},"preview":true})");
  ASSERT_EQ(held.GetConversations().size(), 1u);
  EXPECT_EQ(held.GetConversations()[0]->Status, api::ImportStatus::ALREADY);
  EXPECT_EQ(held.GetConversations()[0]->Turns, 0);
  Past("c1", 4);
  api::ImportConversationsResult look =
      Conversations(R"({"write_meta":{"command_id":"look"},"preview":true})");
  ASSERT_EQ(look.GetConversations().size(), 1u);
  EXPECT_EQ(look.GetConversations()[0]->Status, api::ImportStatus::GROWN);
  EXPECT_EQ(look.GetConversations()[0]->Turns, 2);
  EXPECT_EQ(look.GetConversations()[0]->Fingerprint, held.GetConversations()[0]->Fingerprint);
  const uint64_t version = Row(id).Version;
  api::ImportConversationsResult grown =
      Conversations(ImportBody("imp-2", "c1", look.GetConversations()[0]->Fingerprint));
  ASSERT_EQ(grown.GetConversations().size(), 1u);
  EXPECT_EQ(grown.GetConversations()[0]->Status, api::ImportStatus::GROWN);
  EXPECT_EQ(grown.GetConversations()[0]->GetSessionID(), id);
  EXPECT_EQ(grown.Sessions, 0);
  EXPECT_EQ(grown.Turns, 2);
  std::vector<std::string> ext;
  for (const model::Turn& t : Turns(id)) ext.push_back(t.ExtID);
  EXPECT_EQ(ext, (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(Row(id).Version, version + 1);

  api::ImportConversationsResult after =
      Conversations(R"({"write_meta":{"command_id":"look"},"preview":true})");
  EXPECT_EQ(after.GetConversations()[0]->Status, api::ImportStatus::ALREADY);
  // Chosen once more (as a retry of an import that failed midway would choose it), it is told
  // as imported already, and nothing is written again.
  Response nothing = Do("POST", "/session/v1/imports",
                        R"({"write_meta":{"command_id":"imp-3"},)"
                        R"("conversations":[{"harness":"past","conversation":"c1"}]})");
  EXPECT_EQ(nothing.status, 200) << nothing.body;
  auto told = api::FromJSON<api::ImportConversationsResult>(nothing.body);
  ASSERT_EQ(told.GetConversations().size(), 1u) << nothing.body;
  EXPECT_EQ(told.GetConversations()[0]->Status, api::ImportStatus::ALREADY);
  EXPECT_EQ(told.GetConversations()[0]->GetSessionID(), id);
  EXPECT_EQ(told.Turns, 0);
  EXPECT_EQ(Turns(id).size(), 4u);
}

TEST_F(ImportsTest, ChoicesThatDoNotHoldAreRefusedAndWriteNothing) {
  Past("c1", 2);
  const std::string fp = FingerprintOf("c1");
  // The conversation moves to another folder since its preview.
  Past("c1", 2, 0, moved_);
  struct Case {
    std::string body;
    int status;
    api::Code code;
    std::string reason;
  };
  const Case cases[] = {
      {ImportBody("r1", "c1", fp), 422, api::Code::FAILED_PRECONDITION,
       "session.conversation_harness_changed_since_preview"},
      {ImportBody("r2", "c-gone", fp), 400, api::Code::INVALID_ARGUMENT,
       "session.conversation_harness_not_history_preview"},
      {R"({"write_meta":{"command_id":"r3"}})", 400, api::Code::INVALID_ARGUMENT,
       "session.import_names_conversations_import_choose"},
      {R"({"preview":true})", 400, api::Code::INVALID_ARGUMENT,
       "common.write_meta_command_id_required"},
  };
  for (const Case& c : cases) {
    Response r = Do("POST", "/session/v1/imports", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(CodeOf(r), static_cast<int>(c.code)) << r.body;
    EXPECT_EQ(ReasonOf(r), c.reason) << r.body;
    EXPECT_NE(r.body.find("\"request_id\""), std::string::npos) << r.body;
  }
  int64_t sessions = -1;
  st_->Read([&](store::Tx& tx) {
    tx.Query("SELECT COUNT(*) FROM session_session", {},
             [&](const store::Row& row) { sessions = row.Int64(0); });
  });
  EXPECT_EQ(sessions, 0);
  // A refused command stored nothing: its id imports once the choice holds.
  EXPECT_EQ(Conversations(ImportBody("r1", "c1", FingerprintOf("c1"))).Sessions, 1);
}

// ---- harness profiles ----

TEST_F(ImportsTest, AProfilePreviewMasksTheSecret) {
  api::PreviewProfileImportResult r = ProfilePreview();
  EXPECT_EQ(r.Harness, "claude");
  EXPECT_EQ(r.Adapter, "claude");
  ASSERT_EQ(r.GetCandidates().size(), 1u);
  const api::ProfileImportCandidate& c = *r.GetCandidates()[0];
  EXPECT_EQ(c.ID, "settings");
  EXPECT_EQ(c.Status, api::ProfileImportStatus::NEW);
  EXPECT_EQ(c.Fingerprint.size(), 64u);
  ASSERT_TRUE(c.Secret);
  EXPECT_TRUE(c.Secret->Present);
  EXPECT_EQ(c.Secret->GetHint(), "sk-l…cdef");
  EXPECT_EQ(c.Secret->GetEnvVar(), "ANTHROPIC_API_KEY");

  // An upload the adapter cannot read previews its sentence; an import of it is refused.
  Response bad = Do("POST", "/session/v1/profile-imports/preview",
                    R"({"harness":"claude","source":{"text":"not json"}})");
  ASSERT_EQ(bad.status, 200) << bad.body;
  auto read = api::FromJSON<api::PreviewProfileImportResult>(bad.body);
  EXPECT_EQ(read.GetError(), "the settings are not a JSON object");
  EXPECT_EQ(read.Origin, "uploaded");
  EXPECT_TRUE(read.Candidates && read.GetCandidates().empty());
  Response refused = Do(
      "POST", "/session/v1/profile-imports",
      R"({"write_meta":{"command_id":"u1"},"harness":"claude","source":{"text":"not json"},"choices":[{"candidate_id":"settings","fingerprint":"x"}]})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(ReasonOf(refused), "session.source_cannot_read");
  EXPECT_TRUE(settings_.writes.empty());
}

TEST_F(ImportsTest, AProfileImportRetriesOneConflictAndAnswersASecond) {
  const std::string fp = ProfilePreview().GetCandidates().at(0)->Fingerprint;
  // Another writer comes first once: the import reads again and writes under ".r2".
  settings_.conflicts = 1;
  const std::string body = ProfileImportBody("pi-1", fp);
  Response made = Do("POST", "/session/v1/profile-imports", body);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body.find(kSecret), std::string::npos);
  auto r = api::FromJSON<api::ImportProfilesResult>(made.body);
  ASSERT_EQ(r.GetResults().size(), 1u);
  EXPECT_EQ(r.GetResults()[0]->CandidateID, "settings");
  EXPECT_EQ(r.GetResults()[0]->Name, "My-Work-profile");
  EXPECT_EQ(r.GetResults()[0]->Outcome, api::ProfileOutcome::CREATED);
  ASSERT_TRUE(r.Receipt);
  EXPECT_EQ(r.Receipt->CommandID, "pi-1");
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(settings_.writes, std::vector<std::string>{"pi-1.r2"});
  EXPECT_NE(settings_.text.find("My-Work-profile"), std::string::npos);

  // The repeat is answered from its receipt; another request under the id is refused.
  Response again = Do("POST", "/session/v1/profile-imports", body);
  ASSERT_EQ(again.status, 200) << again.body;
  auto replayed = api::FromJSON<api::ImportProfilesResult>(again.body);
  ASSERT_TRUE(replayed.Receipt);
  EXPECT_EQ(replayed.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(replayed.GetResults().size(), 1u);
  Response reused = Do("POST", "/session/v1/profile-imports", ProfileImportBody("pi-1", "0"));
  EXPECT_EQ(reused.status, 409) << reused.body;
  EXPECT_EQ(ReasonOf(reused), "common.command_id_was_already_used");
  EXPECT_EQ(settings_.writes.size(), 1u);

  // The harness's own settings change, and two writers come first: the second conflict is
  // the answer, and nothing is written.
  profiles_->candidates = {Work("\"sonnet\"")};
  const std::string fp2 = ProfilePreview().GetCandidates().at(0)->Fingerprint;
  EXPECT_NE(fp2, fp);
  Response stale = Do("POST", "/session/v1/profile-imports", ProfileImportBody("pi-2", fp));
  EXPECT_EQ(stale.status, 422) << stale.body;
  EXPECT_EQ(ReasonOf(stale), "session.candidate_not_what_preview_showed");
  settings_.conflicts = 2;
  Response conflict = Do("POST", "/session/v1/profile-imports", ProfileImportBody("pi-3", fp2));
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(CodeOf(conflict), static_cast<int>(api::Code::VERSION_CONFLICT));
  EXPECT_EQ(ReasonOf(conflict), "host.setting_stale");
  EXPECT_NE(conflict.body.find(R"("field":"revision")"), std::string::npos) << conflict.body;
  EXPECT_EQ(settings_.writes.size(), 1u);
  // Nothing was stored for the refused command: once the configuration holds still, it runs.
  Response later = Do("POST", "/session/v1/profile-imports", ProfileImportBody("pi-3", fp2));
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(settings_.writes.back(), "pi-3");
}

TEST_F(ImportsTest, ProfileBodiesOverEightMiBAreRefusedUnread) {
  const int64_t limit = kProfileImportBodyLimit;
  EXPECT_EQ(limit, 8388608);
  for (const std::string target :
       {"/session/v1/profile-imports/preview", "/session/v1/profile-imports"}) {
    // A text inside the body, so that the body is a JSON value of exactly the length asked.
    auto body = [](int64_t size) {
      const std::string head =
          R"({"write_meta":{"command_id":"big"},"harness":"claude",)"
          R"("choices":[{"candidate_id":"settings","fingerprint":"x"}],"source":{"text":")";
      const std::string tail = R"("}})";
      return head + std::string(size - head.size() - tail.size(), 'a') + tail;
    };
    Response over = Do("POST", target, body(limit + 1));
    EXPECT_EQ(over.status, 400) << target;
    EXPECT_EQ(ReasonOf(over), "host.request_body_over_bytes") << target;
    EXPECT_NE(over.body.find("request body is over 8388608 bytes"), std::string::npos) << over.body;
    // At the limit the body is read, and its 8 MiB text is the importer's to refuse.
    Response at = Do("POST", target, body(limit));
    EXPECT_EQ(at.status, 400) << target;
    EXPECT_EQ(ReasonOf(at), "session.file_s_text_larger_than") << at.body;
  }
  std::lock_guard lock(profiles_->mu);
  EXPECT_TRUE(profiles_->sources.empty());
  EXPECT_TRUE(settings_.writes.empty());
}

}  // namespace
}  // namespace quav::session::handler
