// The guided flows through the program itself: `memory export` paging the account's export into
// one owner-only file, `memory import` previewing a file in parts and importing it under the
// preview's fingerprint, against `quav serve` signed in to the scripted account server, as are
// a connection request decided on the page GitHub shows, a webhook's credentials, `auth connect`
// waiting for the identity the person approves, chats and webhooks worded on a terminal, and a
// sign-in's second factor and restore typed there; plugin setup against a scripted host; and
// each flow's --dry-run plan, which reaches no host at all.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/testing/chat_reads.h"
#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/memory_routes.h"
#include "app/caller/server/testing/people_routes.h"
#include "app/caller/server/testing/webhook_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"
#include "app/pkg/client/memdoc.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "app/ui/cli/cli.h"
#include "base/file.h"
#include "base/time.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/model/identity.h"
#include "server/api/model/memory.h"
#include "server/api/model/plugin.h"
#include "server/api/model/record.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;
using ::testing::StartsWith;
using testing::Typing;

// An export page of the memories titled so, and the cursor of the page after it (none: the last).
api::ExportMemoriesResult Page(std::vector<std::string> titles, std::string next) {
  api::ExportMemoriesResult page;
  page.SchemaVersion = 1;
  page.ExportedAt = "2026-01-02T03:04:05Z";
  std::vector<std::shared_ptr<api::ExportedMemory>> items;
  for (std::string& t : titles) {
    auto m = std::make_shared<api::ExportedMemory>();
    m->Origin = "mem_" + t;
    m->Title = t;
    m->Text = "about " + t;
    m->Tags = std::vector<std::string>{"t"};
    m->State = api::MemoryState::ACTIVE;
    m->MadeBy = "person";
    m->CreatedAt = m->UpdatedAt = "2026-01-01T00:00:00Z";
    items.push_back(std::move(m));
  }
  page.Items = std::move(items);
  page.Page = std::make_shared<api::PageInfo>();
  if (!next.empty()) page.Page->NextCursor = std::move(next);
  return page;
}

// An export document of n small memories, as a file would hold it.
std::string Document(int n, int schema = 1) {
  json memories = json::array();
  for (int i = 0; i < n; ++i) {
    memories.push_back({{"origin", "mem_" + std::to_string(i)},
                        {"title", "m" + std::to_string(i)},
                        {"text", "about " + std::to_string(i)},
                        {"state", 1},
                        {"made_by", "person"},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"updated_at", "2026-01-01T00:00:00Z"}});
  }
  return json{
      {"schema_version", schema}, {"exported_at", "2026-01-02T03:04:05Z"}, {"memories", memories}}
      .dump(2);
}

class MemoryFlowsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink();
    Start();
    SignInBob();
  }
  std::string Put(const std::string& name, const std::string& text) {
    const std::string path = Home() + "/" + name;
    base::WriteFileAtomic(path, text);
    return path;
  }

  server::testing::MemoryRoutes memory_{*server_};
};

TEST_F(MemoryFlowsTest, ExportWritesEveryPageIntoOneOwnerOnlyFile) {
  memory_.SetExport({Page({"a", "b"}, "c1"), Page({"c", "d"}, "c2"), Page({"e"}, "")});
  const std::string path = Home() + "/export.json";
  // An earlier file, open to everyone, is replaced and made the owner's alone.
  base::WriteFileAtomic(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  Said s = Quav({"memory", "export", path});
  ASSERT_EQ(s.code, 0) << s.out;
  EXPECT_EQ(s.printed, "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = base::ReadFile(path);
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  json doc = json::parse(text);
  EXPECT_EQ(doc.value("schema_version", 0), 1);
  EXPECT_EQ(doc.value("exported_at", ""), "2026-01-02T03:04:05Z");
  std::vector<std::string> titles;
  for (const json& m : doc["memories"]) titles.push_back(m.value("title", ""));
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // "-" writes the same document to standard output, and nothing else.
  Said out = Quav({"memory", "export", "-"});
  ASSERT_EQ(out.code, 0) << out.out;
  EXPECT_EQ(out.printed, text);
}

TEST_F(MemoryFlowsTest, AnExportWhoseCursorDoesNotMoveWritesNothing) {
  // The second page gives again the cursor that asked for it.
  memory_.SetExport({Page({"a"}, "c1"), Page({"b"}, "c1")});
  const std::string path = Home() + "/export.json";
  Said s = Quav({"memory", "export", path});
  EXPECT_EQ(s.code, 7) << s.out;
  EXPECT_THAT(s.err, HasSubstr("the export's next cursor does not move"));
  EXPECT_NE(base::StatErrno(path), 0);
}

TEST_F(MemoryFlowsTest, ImportPreviewsThePartsAndImportsUnderTheFingerprint) {
  const std::string path = Put("doc.json", Document(1200));
  json previewed = Json({"memory", "import", path, "--preview"});
  EXPECT_EQ(previewed.value("total", 0), 1200) << previewed.dump();
  const std::string fingerprint = client::ImportFingerprint({"fp1-500", "fp1-500", "fp1-200"});
  EXPECT_EQ(previewed.value("fingerprint", ""), fingerprint);
  EXPECT_TRUE(memory_.Imports().empty());
  // --preview with a fingerprint too only previews.
  Json({"memory", "import", path, "--preview", "--fingerprint", fingerprint});
  EXPECT_TRUE(memory_.Imports().empty());

  json imported = Json({"memory", "import", path, "--fingerprint", fingerprint});
  EXPECT_EQ(imported.value("total", 0), 1200) << imported.dump();
  EXPECT_EQ(imported.value("fingerprint", ""), fingerprint);
  const auto imports = memory_.Imports();
  ASSERT_EQ(imports.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& i : imports) {
    ASSERT_TRUE(i.WriteMeta);
    EXPECT_THAT(i.WriteMeta->CommandID, ::testing::MatchesRegex("cli-[0-9a-f]{16}"));
    ids.push_back(i.WriteMeta->CommandID);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(imports[2].Fingerprint, "fp1-200");

  // The account's memories moved since that preview: nothing is imported.
  memory_.Change();
  Said stale = Quav({"memory", "import", path, "--fingerprint", fingerprint});
  EXPECT_EQ(stale.code, 5) << stale.out;
  EXPECT_THAT(stale.err, HasSubstr("fingerprint: the file or the account's memories changed "
                                   "since the preview: preview again"));
  EXPECT_EQ(memory_.Imports().size(), 3u);
}

TEST_F(MemoryFlowsTest, APartRefusedStopsTheImportNamingItWithItsKindsExitCode) {
  const std::string path = Put("doc.json", Document(1200));
  memory_.FailImport(2, server::testing::Reply::Refused(403, api::Code::PERMISSION_DENIED,
                                                        "imports are closed for this account"));
  const std::string fingerprint = client::ImportFingerprint({"fp1-500", "fp1-500", "fp1-200"});
  Said s = Quav({"memory", "import", path, "--fingerprint", fingerprint});
  EXPECT_EQ(s.code, cli::exitFor(api::Code::PERMISSION_DENIED, 8)) << s.out;
  EXPECT_NE(s.code, 7);
  EXPECT_THAT(s.err, HasSubstr("part 2 of 3 failed, the parts before it stayed imported: "));
  EXPECT_THAT(s.err, HasSubstr("imports are closed for this account"));
  // The first part stayed in; the third was never sent.
  EXPECT_EQ(memory_.Imports().size(), 2u);
}

TEST_F(MemoryFlowsTest, ImportRefusesBadInputBeforeReachingTheAccount) {
  const std::string good = Put("good.json", Document(3));
  const std::string two = Put("two.json", Document(1, 2));
  const std::string junk = Put("junk.json", "{\"schema_version\": 1, \"memories\": [");
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{good}, "fingerprint: required for import (preview the file to get its fingerprint)"},
      {{Home() + "/none.json"}, "fingerprint: required for import"},
      {{good, "--preview=maybe"}, "--preview must be true or false"},
      {{two, "--preview"}, two + ": schema_version must be 1, not 2"},
      {{junk, "--preview", "--dry-run"}, junk + ": "},
      {{Home() + "/none.json", "--preview"}, "cannot read " + Home() + "/none.json: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"memory", "import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Said s = Quav(args);
    EXPECT_EQ(s.code, 1) << c.args[0] << ": " << s.out;
    EXPECT_THAT(s.err, HasSubstr(c.said)) << s.out;
  }
  EXPECT_EQ(memory_.Previews(), 0u);
  EXPECT_TRUE(memory_.Imports().empty());
}

// A connection request's page as GitHub shows it, under that digest.
api::ConnectionRequestPage RequestPage(std::string digest, bool gone = false,
                                       std::string id = "cr_1") {
  api::ConnectionRequestPage page;
  page.Request = std::make_shared<api::ConnectionRequestView>();
  page.Request->ID = std::move(id);
  page.Request->OwnerLabel = "acme";
  page.Request->Requester = "ann";
  page.Request->AccountLogin = "octo";
  page.Request->AccountType = "Organization";
  page.Request->Selection = "all";
  page.Request->Repositories = 3;
  page.Request->PrivateRepositories = 1;
  page.Request->ExpiresAt = "2030-01-01T00:00:00Z";
  page.Request->ProverLogin = "annhub";
  page.Request->Names = std::vector<std::string>{};
  page.Request->CreatedAt = "2026-01-01T00:00:00Z";
  page.Permissions =
      std::map<std::string, std::string>{{"metadata", "read"}, {"contents", "write"}};
  page.Events = std::vector<std::string>{"push", "pull_request"};
  page.AccountID = "77";
  page.AccountLogin = "octo";
  page.AccountType = "Organization";
  page.AccountCreatedAt = "2019-01-01T00:00:00Z";
  page.Selection = "all";
  page.Repositories = 2;
  page.Names = std::vector<std::string>{"app", digest};
  page.Digest = std::move(digest);
  page.Gone = gone;
  return page;
}

class WebhookFlowsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink();
    Start();
    SignInBob();
  }
  // Quav with standard input read from the file.
  Said QuavFrom(const std::vector<std::string>& args, const std::string& input) {
    std::string cmd = std::string("timeout 60 '") + QUAV_BIN + "'";
    for (const auto& [name, value] : folders_.flags()) cmd += " '--" + name + "' '" + value + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " <'" + input + "'";
    base::testing::Streams s = base::testing::RunShellApart(cmd);
    return {s.out + s.err, s.code, s.out, s.err};
  }

  server::testing::WebhookRoutes hooks_{*server_};
};

TEST_F(WebhookFlowsTest, AnApprovalCarriesTheDigestOfThePageRead) {
  hooks_.AddRequest(RequestPage("d1"));
  hooks_.AddRequest(RequestPage("d9", false, "cr_2"));
  json approved = Json({"webhook", "decide", "cr_1", "approve", "--yes"});
  EXPECT_EQ(approved.value("state", ""), "approved") << approved.dump();
  auto decided = hooks_.Decided();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].GetDigest(), "d1");
  EXPECT_EQ(decided[0].Decision, "approve");

  // A denial reads no page and sends no digest.
  json denied = Json({"webhook", "decide", "cr_2", "deny"});
  EXPECT_EQ(denied.value("state", ""), "denied");
  decided = hooks_.Decided();
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_FALSE(decided[1].Digest.has_value());
  EXPECT_EQ(hooks_.PageReads(), 1u);

  // A decided request's page carries no digest: approving it again sends nothing.
  Said again = Quav({"webhook", "decide", "cr_1", "approve", "--yes"});
  EXPECT_EQ(again.code, 5) << again.out;
  EXPECT_THAT(again.err, HasSubstr("this request cannot be approved now"));
  EXPECT_EQ(hooks_.Decided().size(), 2u);
}

TEST_F(WebhookFlowsTest, AnApprovalThatCannotBeAskedOrCannotStandSendsNothing) {
  hooks_.AddRequest(RequestPage("d1"));
  Said piped = Quav({"webhook", "decide", "cr_1", "approve"});
  EXPECT_EQ(piped.code, 1) << piped.out;
  EXPECT_THAT(piped.err, HasSubstr("webhook decide approve is a high-risk write: it connects "
                                   "GitHub account octo (id 77) to acme; pass --yes to confirm"));
  // GitHub no longer shows the installation for the same account.
  hooks_.AddRequest(RequestPage("d1", true));
  Said gone = Quav({"webhook", "decide", "cr_1", "approve", "--yes"});
  EXPECT_EQ(gone.code, 5) << gone.out;
  EXPECT_THAT(gone.err, HasSubstr("this request cannot be approved now"));
  // A request the server does not have: the exit code of NOT_FOUND.
  Said none = Quav({"webhook", "decide", "cr_404", "approve", "--yes"});
  EXPECT_EQ(none.code, 3) << none.out;
  EXPECT_THAT(none.err, HasSubstr("no such request"));
  EXPECT_TRUE(hooks_.Decided().empty());
}

TEST_F(WebhookFlowsTest, AnApprovalRefusedAsChangedShowsTheNewPage) {
  // The installation changes while the person looks at the page: the server refuses the
  // approval of what they saw.
  hooks_.AddRequest(RequestPage("d1"));
  hooks_.ChangeOnceRead("cr_1", RequestPage("d2"));
  Said s = Quav({"webhook", "decide", "cr_1", "approve", "--yes"});
  EXPECT_EQ(s.code, 5) << s.out;
  // The page as it is now, on the errors whatever the output, then the refusal.
  EXPECT_THAT(s.err, HasSubstr("Request cr_1 for acme, asked by ann (state pending, expires "
                               "2030-01-01T00:00:00Z)\n"
                               "  GitHub account: octo (Organization), id 77, created "
                               "2019-01-01T00:00:00Z\n"
                               "  proved by:      annhub (GitHub account of the requester)\n"
                               "  selection:      all; 2 repositories, 0 private\n"
                               "  first names:    app, d2\n"
                               "  permissions:    contents: write, metadata: read\n"
                               "  events:         push, pull_request\n"));
  EXPECT_THAT(s.err, HasSubstr("the request changed since it was looked at"));
  EXPECT_EQ(s.printed, "");
  EXPECT_EQ(hooks_.PageReads(), 2u);
  ASSERT_EQ(hooks_.Decided().size(), 1u);
  EXPECT_EQ(hooks_.Decided()[0].GetDigest(), "d1");

  // Approved again, the page now read is the one the server holds to.
  json approved = Json({"webhook", "decide", "cr_1", "approve", "--yes"});
  EXPECT_EQ(approved.value("state", ""), "approved") << approved.dump();
  EXPECT_EQ(hooks_.Decided().back().GetDigest(), "d2");
}

// On a terminal the page is shown before the question, and the answer decides.
TEST_F(WebhookFlowsTest, ADecisionOnATerminal) {
  hooks_.AddRequest(RequestPage("d1"));
  hooks_.AddRequest(RequestPage("d9", false, "cr_2"));
  const std::string asked =
      "Request cr_1 for acme, asked by ann (state pending, expires 2030-01-01T00:00:00Z)\n"
      "  GitHub account: octo (Organization), id 77, created 2019-01-01T00:00:00Z\n"
      "  proved by:      annhub (GitHub account of the requester)\n"
      "  selection:      all; 2 repositories, 0 private\n"
      "  first names:    app, d1\n"
      "  permissions:    contents: write, metadata: read\n"
      "  events:         push, pull_request\n"
      "Approve connecting GitHub account octo (id 77, created 2019-01-01T00:00:00Z) to acme? "
      "Type y to continue: ";
  {
    // Not confirmed: nothing is sent.
    Typing t(folders_.flags(), {"webhook", "decide", "cr_1", "approve"});
    ASSERT_TRUE(t.Saw(asked)) << t.Out();
    t.Type("n\r");
    EXPECT_EQ(t.End(), 1) << t.Out();
    EXPECT_THAT(t.Out(), HasSubstr("not confirmed"));
    EXPECT_TRUE(hooks_.Decided().empty());
  }
  Typing t(folders_.flags(), {"webhook", "decide", "cr_1", "approve"});
  ASSERT_TRUE(t.Saw(asked)) << t.Out();
  t.Type("y\r");
  EXPECT_EQ(t.End(), 0) << t.Out();
  EXPECT_THAT(t.Out(), ::testing::EndsWith("Approved cr_1: GitHub account octo is connected to "
                                           "acme. quav webhook connections --org acme shows "
                                           "it.\n"));
  ASSERT_EQ(hooks_.Decided().size(), 1u);
  EXPECT_EQ(hooks_.Decided()[0].GetDigest(), "d1");

  // A denial asks nothing.
  Said denied = testing::OnTerminal(folders_.flags(), {"webhook", "decide", "cr_2", "deny"});
  EXPECT_EQ(denied.code, 0) << denied.out;
  EXPECT_EQ(denied.out,
            "Denied cr_2; the requester can ask again after the cooldown, or be muted from the "
            "organization page.\n");
}

// The credentials of a webhook reach the account as read from a file or piped in, bounded.
TEST_F(WebhookFlowsTest, CredentialsAreReadFromFilesAndPipedInput) {
  const std::string most = Home() + "/most";
  base::WriteFileAtomic(most, std::string(8192, 'a') + "\n");
  const std::string over = Home() + "/over";
  base::WriteFileAtomic(over, std::string(8194, 'a'));
  const std::string piped = Home() + "/piped";
  base::WriteFileAtomic(piped, "https://example.com/in\r\n");
  const std::vector<std::string> create = {"webhook",     "create",  "CI",     "--scope-id", "pr_1",
                                           "--direction", "inbound", "--kind", "github"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = create;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  Said made = QuavFrom(with({"--sign", "@" + most, "--url", "@-", "--json"}), piped);
  ASSERT_EQ(made.code, 0) << made.out;
  auto sent = hooks_.Created();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].GetSign(), std::string(8192, 'a'));
  EXPECT_EQ(sent[0].GetURL(), "https://example.com/in");
  // The webhook made is listed, its credentials never shown.
  json listed = Json({"webhook", "list", "pr_1"});
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0].value("name", ""), "CI");
  EXPECT_EQ(listed.dump().find("aaaa"), std::string::npos);

  Said too_long = Quav(with({"--sign", "@" + over}));
  EXPECT_EQ(too_long.code, 1) << too_long.out;
  EXPECT_THAT(too_long.err, HasSubstr("cannot read bounded credential input for --sign"));
  Said twice = QuavFrom(with({"--sign", "@-", "--url", "@-"}), piped);
  EXPECT_EQ(twice.code, 1) << twice.out;
  EXPECT_THAT(twice.err, HasSubstr("use @- for one credential on piped stdin"));
  EXPECT_EQ(hooks_.Created().size(), 1u);
}

// auth connect waits for the account to list a new verification of the provider; the test plays
// the person in the browser.
class ConnectFlowTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink();
    // github's own identity, verified long ago, and a foreign issuer's of the same provider.
    hooks_.Verify(Identity("", "2020-01-01T00:00:00Z"));
    hooks_.Verify(Identity("https://ghe.example.com", "2020-01-01T00:00:00Z"));
    Start();
    SignInBob();
  }
  static api::ExternalIdentity Identity(std::string issuer, std::string at) {
    api::ExternalIdentity id;
    id.Provider = "github";
    id.Issuer = std::move(issuer);
    id.Login = "octo";
    id.VerifiedAt = std::move(at);
    return id;
  }

  server::testing::WebhookRoutes hooks_{*server_};
};

TEST_F(ConnectFlowTest, ConnectEndsWhenANewIdentityKeyAppears) {
  // While the command waits, the other issuer's identity is verified anew, which does not end
  // the wait; then the person approves on GitHub, renewing github's own, which does.
  size_t approved_after = 0;
  std::thread browser([&] {
    const base::Context ctx = base::Context().WithTimeout(base::kMinute);
    if (!hooks_.AwaitLoginReads(ctx, 2)) return;
    hooks_.Verify(Identity("https://ghe.example.com", "2026-02-02T00:00:00Z"));
    if (!hooks_.AwaitLoginReads(ctx, 3)) return;
    approved_after = hooks_.Approve("octo");
  });
  Said s = Quav({"auth", "connect", "github", "--json"});
  browser.join();
  EXPECT_EQ(s.code, 0) << s.out;
  EXPECT_THAT(s.err, HasSubstr("Open this address and approve it on GitHub:\n  "
                               "https://github.example.com/login/oauth/authorize?state=st_1\n"));
  EXPECT_GE(approved_after, 3u);
  // The read after the approval ended the wait.
  EXPECT_EQ(hooks_.LoginReads(), approved_after + 1);
  EXPECT_EQ(json::parse(s.printed).value("authorize_url", ""),
            "https://github.example.com/login/oauth/authorize?state=st_1");
}

TEST_F(ConnectFlowTest, AnAttemptPastItsExpiryFailsNamingTheProvider) {
  hooks_.SetAttemptLife(base::kSecond);
  Said s = Quav({"auth", "connect", "github"});
  EXPECT_EQ(s.code, 7) << s.out;
  EXPECT_THAT(s.err, HasSubstr("the attempt expired; run quav auth connect github again"));

  // --no-wait only prints the address: no login is read.
  const size_t before = hooks_.LoginReads();
  json started = Json({"auth", "connect", "github", "--no-wait"});
  EXPECT_EQ(started.value("authorize_url", ""),
            "https://github.example.com/login/oauth/authorize?state=st_2");
  EXPECT_EQ(hooks_.LoginReads(), before);
}

// plugin setup against a scripted host: the secretary, the plugin's settings and its status line
// as the test sets them.
class PluginSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Answer<api::GetSecretaryResult>(
        "secretary GetSecretary",
        R"({"secretary":{"state":1,"this_inbox_host":true,"tools":[],"handed":[],"following":[],"followed":[],"drafts":[],"candidates":[],
                                        "session":{"session":{"id":"se_s"}}}})");
    Answer<api::GetAccountStatusResult>("link GetAccountStatus",
                                        R"({"status":{"signed_in":true,"other_owners":[]}})");
    host_.Refuse("host GetSetting", api::Code::NOT_FOUND, "no setting voice.feishu", "name");
    // Each read of the plugin answers the next status line, the last one again at the end.
    host_.On("plugin GetPlugin", [this](const client::testing::Logged&) {
      std::lock_guard lock(mu_);
      const std::string& line = lines_.at(std::min(reads_++, lines_.size() - 1));
      return client::testing::Canned{200, Plugin(line)};
    });
  }
  template <class R>
  void Answer(std::string_view op, std::string_view json) {
    std::shared_ptr<void> r = api::model::NewRecord(R::kDescription);
    api::model::ReadJSON(json, R::kDescription, r.get());
    host_.Answer(op, api::model::WriteJSON(R::kDescription, r.get()));
  }
  // The plugin, its id and secret set, running with that status line.
  std::string Plugin(const std::string& status) {
    std::shared_ptr<void> r = api::model::NewRecord(api::PluginResult::kDescription);
    api::model::ReadJSON(json{{"plugin",
                               {{"manifest",
                                 {{"name", "feishu"},
                                  {"command", json::array()},
                                  {"grants", json::array()},
                                  {"settings", json::array()},
                                  {"systems", json::array()},
                                  {"tools", json::array()}}},
                                {"granted", json::array()},
                                {"state", 3},
                                {"status", status},
                                {"settings",
                                 {{{"name", "app_id"}, {"value", "cli_a1"}, {"set", true}},
                                  {{"name", "app_secret"}, {"value", ""}, {"set", true}}}}}}}
                             .dump(),
                         api::PluginResult::kDescription, r.get());
    return api::model::WriteJSON(api::PluginResult::kDescription, r.get());
  }
  Said RunSetup(std::vector<std::string> args, const std::string& input = "/dev/null") {
    std::string cmd = std::string("timeout 60 '") + QUAV_BIN + "'";
    std::map<std::string, std::string> flags = folders_.flags();
    flags["socket"] = host_.socket();
    for (const auto& [name, value] : flags) cmd += " '--" + name + "' '" + value + "'";
    cmd += " plugin setup feishu";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " <'" + input + "'";
    base::testing::Streams s = base::testing::RunShellApart(cmd);
    return {s.out + s.err, s.code, s.out, s.err};
  }

  testing::HostFolders folders_;
  client::testing::ScriptedHost host_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  size_t reads_ = 0;
};

TEST_F(PluginSetupTest, TheStatusLineIsFollowedFromTheCheckToTheCodeToBound) {
  lines_ = {"checking the app's credentials", "checking the app's credentials",
            "waiting: send ABCD-EF23 to the bot", "waiting: send ABCD-EF23 to the bot",
            "\u5df2\u7ed1\u5b9a ann"};
  Said s = RunSetup({"--app-id", "cli_a1", "--wait", "1m"});
  EXPECT_EQ(s.code, 0) << s.out;
  EXPECT_THAT(s.printed, StartsWith("The secretary runs on this device.\nIn Feishu's console:\n"));
  EXPECT_THAT(s.printed, HasSubstr("/app/cli_a1/bot\n"));
  // Each line once, the code before the line that shows it.
  EXPECT_THAT(s.printed, ::testing::EndsWith("checking the app's credentials\n"
                                             "Code: ABCD-EF23\n"
                                             "waiting: send ABCD-EF23 to the bot\n"
                                             "\u5df2\u7ed1\u5b9a ann\n"));
  // The id and secret stood: nothing was written, nothing enabled.
  EXPECT_TRUE(host_.RequestsOf("plugin SetPluginSetting").empty());
  EXPECT_TRUE(host_.RequestsOf("plugin EnablePlugin").empty());
}

// A secretary not yet on this device is made its host on the first harness that runs here on a
// structured channel, the others passed over.
TEST_F(PluginSetupTest, ASecretaryNotHereIsMadeHostOnTheFirstStructuredHarness) {
  Answer<api::GetSecretaryResult>(
      "secretary GetSecretary",
      R"({"secretary":{"state":0,"this_inbox_host":false,"tools":[],"handed":[],"following":[],"followed":[],"drafts":[],"candidates":[]}})");
  Answer<api::ListHarnessesResult>(
      "session ListHarnesses",
      R"({"items":[{"name":"kimi","adapter":"kimi","program":"kimi","availability":2,"capabilities":["structured_supported"]},
                   {"name":"echo","adapter":"echo","program":"cat","availability":1,"capabilities":[]},
                   {"name":"claude","adapter":"claude","program":"claude","availability":1,"capabilities":["structured_supported"]},
                   {"name":"codex","adapter":"codex","program":"codex","availability":1,"capabilities":["structured_supported"]}]})");
  host_.On("host SetSetting", [](const client::testing::Logged& l) {
    api::SetSettingResult set;
    set.Setting = std::make_shared<api::SettingField>();
    set.Setting->Options.emplace();
    set.Receipt = std::make_shared<api::Receipt>();
    set.Receipt->CommandID = json::parse(l.body)["write_meta"].value("command_id", "");
    set.Receipt->Outcome = api::WriteOutcome::APPLIED;
    set.Receipt->RecordedAt = "2026-12-31T00:00:00Z";
    return client::testing::Canned{200, api::ToJSON(set)};
  });
  Answer<api::MakeInboxHostResult>(
      "secretary MakeInboxHost",
      R"({"secretary":{"state":1,"this_inbox_host":true,"tools":[],"handed":[],"following":[],"followed":[],"drafts":[],"candidates":[]}})");
  lines_ = {"\u5df2\u7ed1\u5b9a ann"};
  Said s = RunSetup({});
  EXPECT_EQ(s.code, 0) << s.out;
  EXPECT_THAT(s.printed, HasSubstr("The secretary is on, on this device, with claude.\n"));
  auto sets = host_.RequestsOf("host SetSetting");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(json::parse(sets[0].body).value("name", ""), "secretary.harness");
  EXPECT_EQ(json::parse(sets[0].body).value("value", ""), "claude");
  EXPECT_EQ(json::parse(sets[1].body).value("name", ""), "secretary.enabled");
  EXPECT_EQ(host_.RequestsOf("secretary MakeInboxHost").size(), 1u);
}

TEST_F(PluginSetupTest, WhatStopsTheSetup) {
  lines_ = {"checking the app's credentials"};
  Said late = RunSetup({"--wait", "3s"});
  EXPECT_EQ(late.code, 7) << late.out;
  EXPECT_THAT(late.err,
              HasSubstr("not bound within 3s: quav plugin status feishu shows where it is"));

  Said zero = RunSetup({"--wait", "0s"});
  EXPECT_EQ(zero.code, 0) << zero.out;
  EXPECT_THAT(zero.printed,
              ::testing::EndsWith("quav plugin status feishu shows the setup check failing, or the "
                                  "code to send.\n"));

  Answer<api::GetAccountStatusResult>("link GetAccountStatus",
                                      R"({"status":{"signed_in":false,"other_owners":[]}})");
  Said out = RunSetup({});
  EXPECT_EQ(out.code, 1) << out.out;
  EXPECT_THAT(out.err, HasSubstr("this device is not signed in: a plugin runs only while it is "
                                 "(quav auth login)"));
}

TEST_F(PluginSetupTest, ANewAppIDAsksTheSecretAgainAndAMissingPluginNeedsItsPackage) {
  lines_ = {"\u5df2\u7ed1\u5b9a ann"};
  host_.On("plugin SetPluginSetting", [this](const client::testing::Logged&) {
    return client::testing::Canned{200, Plugin("\u5df2\u7ed1\u5b9a ann")};
  });
  const std::string secret = std::string(std::getenv("HOME")) + "/secret";
  base::WriteFileAtomic(secret, "  s3cret \n");
  Said s = RunSetup({"--app-id", "cli_b2"}, secret);
  EXPECT_EQ(s.code, 0) << s.out;
  EXPECT_THAT(s.printed, HasSubstr("The app's id and secret are written.\n"));
  auto writes = host_.RequestsOf("plugin SetPluginSetting");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(json::parse(writes[0].body).value("value", ""), "cli_b2");
  EXPECT_EQ(json::parse(writes[1].body).value("value", ""), "s3cret");
  EXPECT_THAT(writes[1].path, ::testing::EndsWith("/settings/app_secret"));

  host_.Forget("plugin GetPlugin");
  host_.Refuse("plugin GetPlugin", api::Code::NOT_FOUND, "no plugin feishu", "name");
  Said none = RunSetup({});
  EXPECT_EQ(none.code, 1) << none.out;
  EXPECT_THAT(none.err, HasSubstr("feishu is not installed: give --from, the release's "
                                  "quav-VERSION-OS-ARCH-plugin-feishu.tar.gz or its folder"));
  Said missing = RunSetup({"--from", "/no/such/package.tar.gz"});
  EXPECT_EQ(missing.code, 1) << missing.out;
  EXPECT_THAT(missing.err, HasSubstr("--from /no/such/package.tar.gz: "));
  EXPECT_TRUE(host_.RequestsOf("plugin InstallPlugin").empty());
}

// What a person reads of chats and webhooks: quav on a terminal of its own, the local zone nine
// hours ahead of UTC, through a host signed in to the scripted account server whose chat feed
// holds a group and its topics, and whose people name the accounts.
class ChatWebhookWordsTest : public testing::AccountHostTest {
 protected:
  static constexpr char kCarol[] = "ac_cccccccccccccccccccccccccccccccc";
  static constexpr char kAlice[] = "ac_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

  void SetUp() override {
    accounts_.Add(Bob());
    accounts_.Add({.id = kCarol, .email = "carol@example.com", .username = "carol"});
    accounts_.Add({.id = kAlice, .email = "alice@example.com", .username = "alice"});
    const std::string group =
        fmt::format(R"({{"id":"ch_1","with":"","group":true,"title":"Design","org":"acme",
        "manager":"{0}","members":[{{"member":"{0}"}},{{"member":"{1}","admin":true}}],
        "who_edits":2,"started_at":"2020-03-05T05:07:00Z","last_at":"2020-03-05T05:09:00Z"}})",
                    kCarol, kAlice);
    feeds_.Put("chat", "chat", "ch_1", group);
    feeds_.Put("chat", "message", "ch_1/1",
               fmt::format(R"({{"id":"m1","seq":1,"author":"{}","at":"2020-03-05T05:07:00Z",
               "to":[],"images":[],"event":{{"kind":1,"members":["{}"]}}}})",
                           kCarol, kAlice));
    const std::string hello = fmt::format(
        R"({{"id":"m2","seq":2,"author":"{}","at":"2020-03-05T05:08:00Z","body":"hello",
        "to":[],"images":[]}})",
        kAlice);
    feeds_.Put("chat", "message", "ch_1/2", hello);
    // Two topics, the latest first: one on hello, and one older that opens with the group's
    // making (left out of the table).
    feeds_.Put("chat", "topic", "ch_1/2",
               fmt::format(R"({{"chat":"ch_1","seq":2,"author":"{}","replies":1,"unread":0,
               "last_at":"2020-03-05T05:09:00Z","last_seq":3,"joined":true,"repliers":[],"members":[],
               "last":[],"reads":[],"started_at":"2020-03-05T05:08:00Z","first":{}}})",
                           kAlice, hello));
    feeds_.Put("chat", "topic", "ch_1/1",
               fmt::format(R"({{"chat":"ch_1","seq":1,"author":"{0}","replies":0,"unread":0,
               "last_at":"2020-03-05T05:07:00Z","last_seq":1,"joined":false,"repliers":[],"members":[],
               "last":[],"reads":[],"started_at":"2020-03-05T05:07:00Z","first":{{"id":"m1","seq":1,"author":"{0}",
               "at":"2020-03-05T05:07:00Z","to":[],"images":[],"event":{{"kind":1}}}}}})",
                           kCarol));
    // The chat with oneself, a group dissolved, and a chat of two with a retracted message.
    feeds_.Put("chat", "chat", "ch_me",
               R"({"id":"ch_me","with":"acc_bob","last_at":"2020-03-05T05:00:00Z"})");
    feeds_.Put("chat", "chat", "ch_old",
               fmt::format(R"({{"id":"ch_old","with":"","group":true,"org":"acme",
               "manager":"{0}","members":[],"dissolved_at":"2020-03-05T05:10:00Z",
               "dissolved_by":"{0}","last_at":"2020-03-05T05:10:00Z"}})",
                           kCarol));
    feeds_.Put("chat", "chat", "ch_ali",
               fmt::format(R"({{"id":"ch_ali","with":"{}","unread":2,
               "last_at":"2020-03-05T05:11:00Z"}})",
                           kAlice));
    feeds_.Put("chat", "message", "ch_ali/1",
               fmt::format(R"({{"id":"m9","seq":1,"author":"{}","at":"2020-03-05T05:11:00Z",
               "to":[],"images":[]}})",
                           kAlice));
    api::CountGroupRulesResult rules;
    rules.Bot = true;
    rules.Rules = 2;
    rules.ByDefault = 1;
    rules.Projects = 1;
    hooks_.SetGroupRules("ch_1", "B", rules);
    hooks_.AddRequest(RequestPage("d1"));
    api::ConnectionView connection;
    connection.ID = "cn_1";
    connection.OwnerKind = "org";
    connection.Owner = "or_1";
    connection.OwnerLabel = "acme";
    connection.State = "active";
    connection.AccountLogin = "octo";
    connection.AccountType = "Organization";
    connection.Selection = "all";
    connection.Repositories = 4;
    connection.Pending = std::vector<std::string>{};
    connection.ProverLogin = "ann";
    connection.Permissions = std::map<std::string, std::string>{};
    connection.Events = std::vector<std::string>{};
    hooks_.AddConnection(connection);
    ConfigureLink();
    Start();
    SignInBob();
    // The host's copy of the chat feed caught up, so that reads see the whole chat either way.
    const int64_t head = feeds_.Head("chat");
    ASSERT_TRUE(Eventually([&] {
      const json status = Json({"sync", "status"});
      for (const json& src : status["sources"]) {
        if (src.value("source", "") == "chat") {
          return src.value("live", false) && src.value("seq", int64_t{0}) == head;
        }
      }
      return false;
    }));
  }
  Said Words(const std::vector<std::string>& args) {
    return testing::OnTerminal(folders_.flags(), args, {{"TZ", "JST-9"}});
  }

  server::testing::Feeds feeds_{*server_};
  server::testing::ChatReads reads_{*server_, feeds_, "acc_bob"};
  server::testing::PeopleRoutes people_{*server_, accounts_};
  server::testing::WebhookRoutes hooks_{*server_};
};

TEST_F(ChatWebhookWordsTest, ChatsAndWebhooksAreWordedForAPerson) {
  Said made = Quav({"webhook", "create", "CI", "--scope-id", "pr_1", "--direction", "inbound",
                    "--kind", "github", "--json"});
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string heading =
      "Design (group of acme, 2 members, owned by carol, admins alice; members added by every "
      "member, renamed by the owner and admins)\n";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"chat", "view", "ch_1"},
       heading + "#1 2020-03-05 14:07  \u2014 carol made the group with alice\n"
                 "#2 2020-03-05 14:08 alice\n"
                 "  hello\n"},
      {{"chat", "view", "ch_me"}, "Your chat with yourself\nNo messages\n"},
      {{"chat", "view", "ch_old"},
       "a group (group of acme, dissolved 2020-03-05 14:10 by carol: read-only)\nNo messages\n"},
      {{"chat", "view", "ch_ali"},
       "Chat with alice\n#1 2020-03-05 14:11  \u2014 alice retracted a message\n2 unread\n"},
      {{"chat", "topics", "ch_1", "--limit", "1"},
       heading + "TOPIC  TITLE OR FIRST WORDS  BY     REPLIES  UNREAD  LAST              JOINED\n"
                 "#2     hello                 alice  1        0       2020-03-05 14:09  joined\n"
                 "More: quav chat topics ch_1 --before 3\n"},
      // Every topic left opens with the group's making: none in the table.
      {{"chat", "topics", "ch_1", "--before", "3"}, heading + "No topics\n"},
      {{"webhook", "group-rules", "ch_1", "--org", "acme", "--member", "B"},
       "2 enabled webhook rule(s) in 1 Project(s) post to this group through B (1 name no bot: B "
       "is the organization's default)\n"},
      {{"webhook", "group-rules", "ch_1", "--org", "acme", "--member", "C"},
       "C is not one of the organization's bots.\n"},
      {{"webhook", "requests"},
       "1 pending\nID\tORG\tREQUESTER\tGITHUB ACCOUNT\tSELECTION\tREPOS\tSTATE\tEXPIRES\n"
       "cr_1\tacme\tann\tocto (Organization)\tall\t3 (1 private)\tpending\t"
       "2030-01-01T00:00:00Z\n"},
      {{"webhook", "list", "pr_1"},
       "ID\tNAME\tDIRECTION\tKIND\tSTATE\nwh_1\tCI\tINBOUND\tgithub\tENABLED\n"},
      {{"webhook", "connections"},
       "ID\tOWNER\tGITHUB\tSTATE\tSELECTION\tREPOS\tPENDING\tPROVED BY\tCHECKED\n"
       "cn_1\tacme\tocto (Organization)\tactive\tall\t4\t-\tann\tnever\n"},
  };
  for (const Case& c : cases) {
    Said s = Words(c.args);
    EXPECT_EQ(s.code, 0) << c.args[0] << " " << c.args[1] << ": " << s.out;
    EXPECT_EQ(s.out, c.said) << c.args[0] << " " << c.args[1];
  }
  // The group's rules were counted by the account server, for the organization the chat names.
  auto counted = server_->RequestsOf("webhooks.CountGroupRules");
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0].Param("org"), "acme");
}

// Taking a bot out of a group that webhook rules post through asks first, or is refused where
// nobody can be asked; the rules are counted by the account server for the chat's organization.
TEST_F(ChatWebhookWordsTest, RemovingABotTheRulesPostThroughAsksFirst) {
  const std::vector<std::string> remove = {"chat", "remove", "ch_1", "--member", "B"};
  Said piped = Quav(remove);
  EXPECT_EQ(piped.code, 1) << piped.out;
  EXPECT_THAT(piped.err, HasSubstr("2 webhook rule(s) post to this group through B; their group "
                                   "cards fail once it is out; pass --yes to remove it"));
  Typing t(folders_.flags(), remove);
  ASSERT_TRUE(
      t.Saw("2 webhook rule(s) in 1 Project(s) post to this group through B; their group "
            "cards fail once it is out. Remove it? Type y to continue: "))
      << t.Out();
  t.Type("n\r");
  EXPECT_EQ(t.End(), 1) << t.Out();
  EXPECT_THAT(t.Out(), HasSubstr("not confirmed"));
  auto counted = server_->RequestsOf("webhooks.CountGroupRules");
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[1].Param("org"), "acme");
  EXPECT_EQ(counted[1].Param("member"), "B");
  EXPECT_TRUE(server_->RequestsOf("chat.RemoveChatMember").empty());

  // A chat of two has no rules to count: the removal is sent without a question.
  Quav({"chat", "remove", "ch_ali", "--member", "B"});
  EXPECT_EQ(server_->RequestsOf("webhooks.CountGroupRules").size(), 2u);
  EXPECT_EQ(server_->RequestsOf("chat.RemoveChatMember").size(), 1u);
}

// A sign-in on a terminal against the scripted account server, through the host: the second
// factor asked and answered, the recovery codes shown once, and the account being deleted
// restored when the person says so.
class SignInStepsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    ConfigureLink();
    Start();
  }
  Typing Login(const std::string& email, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"auth", "login", "--email", email, "--password", "pw"};
    args.insert(args.end(), more.begin(), more.end());
    return Typing(folders_.flags(), args);
  }
  bool SignedIn() { return Json({"auth", "status"})["status"].value("signed_in", false); }
};

TEST_F(SignInStepsTest, ASecondFactorThenARestoreOnATerminal) {
  server::testing::Accounts::Account bob = Bob();
  bob.factor_code = "123456";
  bob.deleting = true;
  accounts_.Add(bob);
  Typing t = Login("bob@example.com", {"--command-id", "cmd-bob"});
  ASSERT_TRUE(t.Saw("code from your authenticator app: ")) << t.Out();
  t.Type("123456\r");
  ASSERT_TRUE(t.Saw("Restore my account? [y/N] ")) << t.Out();
  t.Type("y\r");
  EXPECT_EQ(t.End(), 0) << t.Out();
  const std::string out = t.Out();
  EXPECT_THAT(out, HasSubstr("Recovery codes, shown only now: each signs you in once if you lose "
                             "your second factor. Keep them somewhere safe:\n  rc-1\n  rc-2\n"
                             "This account will be deleted on 2099-01-01T00:00:00.000Z. You can "
                             "restore it until 2099-01-01T00:00:00.000Z.\nRestore my account? "));
  EXPECT_THAT(out, HasSubstr("Restored: your account is no longer being deleted.\n"));
  // The codes are shown once: not again in the sign-in's own words.
  EXPECT_EQ(out.find("rc-1"), out.rfind("rc-1")) << out;

  auto completed = server_->RequestsOf("identity.CompleteSignIn");
  ASSERT_EQ(completed.size(), 1u);
  auto answered = api::FromJSON<api::CompleteSignInRequest>(completed[0].body);
  EXPECT_EQ(answered.Method, "totp");
  EXPECT_EQ(answered.Code, "123456");
  EXPECT_EQ(server_->RequestsOf("identity.RestoreMyAccount").size(), 1u);
  EXPECT_FALSE(accounts_.Find("bob@example.com")->deleting);
  EXPECT_TRUE(SignedIn());

  // The restore was the write, under the first sign-in's id with its suffix: that id is taken,
  // and another sign-in under it is refused as a reuse without reaching the server.
  Said again = Quav({"auth", "login", "--email", "bob@example.com", "--password", "pw",
                     "--command-id", "cmd-bob-restore"});
  EXPECT_EQ(again.code, 4) << again.out;
  EXPECT_EQ(server_->RequestsOf("identity.CreateLoginSession").size(), 1u);
}

TEST_F(SignInStepsTest, TheAnswersThatEndTheStepAndTheMethodAskedFor) {
  server::testing::Accounts::Account bob = Bob();
  bob.factor_code = "654321";
  bob.factor_methods = {"totp", "email"};
  accounts_.Add(bob);
  struct Case {
    std::string typed;
    int code;
    std::string said;
  } cases[] = {
      // The server refuses a wrong code: the exit code of its kind.
      {"111111\r", 6, "the code is wrong"},
      // No code: the step ends naming the challenge, and nothing is sent.
      {"\r", 1, "no code given; run again, or give --challenge ch_"},
  };
  for (const Case& c : cases) {
    const size_t before = server_->RequestsOf("identity.CompleteSignIn").size();
    Typing t = Login("bob@example.com");
    // No method asked for: the challenge's first, and nothing sent before the prompt.
    ASSERT_TRUE(t.Saw("code from your authenticator app: ")) << t.Out();
    t.Type(c.typed);
    EXPECT_EQ(t.End(), c.code) << t.Out();
    EXPECT_THAT(t.Out(), HasSubstr(c.said));
    EXPECT_EQ(server_->RequestsOf("identity.CompleteSignIn").size(),
              before + (c.code == 1 ? 0 : 1));
    EXPECT_FALSE(SignedIn());
  }
  EXPECT_TRUE(server_->RequestsOf("identity.SendSignInCode").empty());

  // Email asked for, which the challenge offers: its code is sent first.
  Typing t = Login("bob@example.com", {"--factor-method", "email", "--command-id", "cmd-bob"});
  ASSERT_TRUE(t.Saw("A code went to your email.\ncode from your email: ")) << t.Out();
  EXPECT_EQ(server_->RequestsOf("identity.SendSignInCode").size(), 1u);
  t.Type("654321\r");
  EXPECT_EQ(t.End(), 0) << t.Out();
  const std::string out = t.Out();
  EXPECT_THAT(out, HasSubstr("Keep them somewhere safe:\n  rc-1\n  rc-2\n"));
  // The codes are shown once: not again in the sign-in's own words.
  EXPECT_EQ(out.find("rc-1"), out.rfind("rc-1")) << out;
  auto completed = server_->RequestsOf("identity.CompleteSignIn");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(api::FromJSON<api::CompleteSignInRequest>(completed[1].body).Method, "email");
  EXPECT_TRUE(SignedIn());
  // The sign-in was written under the first one's id with its suffix: that id is taken.
  Said again = Quav({"auth", "login", "--email", "bob@example.com", "--password", "pw",
                     "--command-id", "cmd-bob-factor"});
  EXPECT_EQ(again.code, 4) << again.out;
}

TEST_F(SignInStepsTest, ARestoreRefusedAndAnEnrolment) {
  // An account being deleted, not restored: nothing more is sent and nobody is signed in.
  server::testing::Accounts::Account bob = Bob();
  bob.deleting = true;
  accounts_.Add(bob);
  {
    Typing t = Login("bob@example.com");
    ASSERT_TRUE(t.Saw("Restore my account? [y/N] ")) << t.Out();
    t.Type("n\r");
    EXPECT_EQ(t.End(), 1) << t.Out();
    EXPECT_THAT(t.Out(),
                HasSubstr("not restored: the account stays deleting; sign in again to restore it"));
    EXPECT_TRUE(server_->RequestsOf("identity.RestoreMyAccount").empty());
    EXPECT_TRUE(accounts_.Find("bob@example.com")->deleting);
    EXPECT_FALSE(SignedIn());
  }

  // A server that asks the account to enrol a factor: the key shown, then the code asked.
  bob.deleting = false;
  bob.factor_code = "246810";
  bob.enroll = true;
  accounts_.Add(bob);
  Typing t = Login("bob@example.com");
  ASSERT_TRUE(
      t.Saw("This server asks every account for a second factor. Add this key to your "
            "authenticator app:\n  key: JBSWY3DPEHPK3PXP\n  or open: \n"
            "code from your authenticator app: "))
      << t.Out();
  EXPECT_EQ(server_->RequestsOf("identity.StartSecondFactor").size(), 1u);
  t.Type("246810\r");
  EXPECT_EQ(t.End(), 0) << t.Out();
  EXPECT_TRUE(SignedIn());
}

// The plans of the flows' dry runs, with no host running: none is started, and the account is
// never reached.
class DryRunTest : public testing::AccountHostTest {};

TEST_F(DryRunTest, EachPlanIsPrintedWithoutAHost) {
  const std::string doc = Home() + "/doc.json";
  base::WriteFileAtomic(doc, Document(1200));
  const std::vector<std::string> parts = client::ImportParts(base::ReadFile(doc));
  ASSERT_EQ(parts.size(), 3u);
  auto sizes = [&](size_t i) {
    return "part " + std::to_string(i + 1) + " of 3: " + std::to_string(parts[i].size()) +
           " bytes\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  } cases[] = {
      {{"host", "stop"}, "POST /host/v1/stop\n"},
      {{"host", "restart"}, "POST /host/v1/restart\n"},
      // Each step named by the command a person would type for it.
      {{"plugin", "setup", "feishu"},
       "Reads the secretary (quav secretary status); when it is not on here, turns it on (quav "
       "config set secretary.harness HARNESS, quav secretary inbox-host, quav config set "
       "secretary.enabled true), and opens it (quav secretary open) when its conversation never "
       "started\n"
       "Reads the plugin (quav plugin status feishu), and installs it from --from (quav plugin "
       "install PATH) when it is not installed\n"
       "Sets its app_id and app_secret (quav plugin set feishu app_id ID), enables it (quav plugin "
       "enable feishu), then reads its status every 2s until the status line says bound\n"},
      {{"webhook", "decide", "cr 1", "approve"},
       "POST /webhooks/v1/connection-requests/cr%201/decide\n{\n  \"id\": \"cr 1\",\n  "
       "\"decision\": \"approve\"\n}\n"},
      {{"memory", "export", Home() + "/out.json"},
       "GET /memory/v1/export?limit=500\nthen every next page, into one document written to " +
           Home() + "/out.json\n"},
      {{"memory", "import", doc, "--preview"},
       "POST /memory/v1/import-previews\n" + sizes(0) + sizes(1) + sizes(2) +
           "each part previewed; nothing imported\n"},
      {{"memory", "import", doc, "--fingerprint", "abc"},
       "POST /memory/v1/import-previews\nPOST /memory/v1/imports\n" + sizes(0) + sizes(1) +
           sizes(2) +
           "each part previewed again, then imported under its own fingerprint if the file's "
           "is abc\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--dry-run");
    Said s = Quav(args);
    EXPECT_EQ(s.code, 0) << s.out;
    EXPECT_EQ(s.printed, c.printed) << c.args[0] << " " << c.args[1];
  }
  EXPECT_NE(base::StatErrno(folders_.socket()), 0) << "a dry run started a host";
  EXPECT_NE(base::StatErrno(Home() + "/out.json"), 0);
}

// A request id that the path would not carry as one segment is a usage refusal, exit 1, planned
// or not, and told before any host is reached.
TEST_F(DryRunTest, ADecisionOnAnIdThatIsNoPathSegmentIsAUsageRefusal) {
  const std::vector<std::string> cases[] = {
      {"webhook", "decide", "cr_1/2", "approve", "--dry-run"},
      {"webhook", "decide", "..", "deny", "--dry-run"},
      {"webhook", "decide", "cr_1/2", "approve", "--yes"},
      {"webhook", "decide", "cr_1/2", "deny"},
  };
  for (const std::vector<std::string>& args : cases) {
    Said s = Quav(args);
    EXPECT_EQ(s.code, 1) << args[2] << " " << args.back() << ": " << s.out;
    EXPECT_THAT(s.err, HasSubstr(" is not a path segment")) << args[2] << " " << args.back();
    EXPECT_EQ(s.printed, "") << args[2] << " " << args.back();
  }
  EXPECT_NE(base::StatErrno(folders_.socket()), 0) << "a refused decision started a host";
}

}  // namespace
}  // namespace quav::cmd
