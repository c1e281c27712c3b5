/*
 * Drives the settings calls of the service against a real store and a configuration folder on
 * disk. Each test writes the folder's entrypoint, loads a configuration from it, makes a service
 * over both, then edits and reads back through the service's own answers. Two pieces of state
 * carry over between calls: the receipts in the store, keyed by command id, and the revision,
 * which an edit takes and moves. An edit therefore needs an id of its own unless a replay is
 * meant. A setting that waits for a restart keeps its value and shows the edit as pending.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/module/host/service/profile_table.h"
#include "app/module/host/service/service.h"
#include "app/module/host/service/service_testing.h"
#include "app/port/testing/records.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"

namespace quav::host::service {
namespace {

using ::testing::HasSubstr;
using testing::HostServiceTest;
using testing::Refused;

class SettingsTest : public HostServiceTest {
 protected:
  // The service gets a bare pointer to the fixture's store, which closes in TearDown, so a service
  // made here must not be used past its test.
  std::unique_ptr<Service> Make(std::shared_ptr<conf::Config> cfg) {
    Options o = Opts();
    o.Settings = std::move(cfg);
    // Asked for while the setting's value is empty; the answer goes out as ZeroPath and the value
    // itself stays empty.
    o.FolderDefaults["aaa.folder"] = [] { return std::string("/home/me"); };
    return std::make_unique<Service>(st_.get(), std::move(o));
  }
  // Without a revision the edit hands the configuration an empty one and skips the stale check.
  // The id sits in WriteMeta here, while a reset request carries it directly.
  static api::SetSettingRequest Set(std::string id, std::string name, std::string value,
                                    std::optional<std::string> revision = std::nullopt) {
    api::SetSettingRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = std::move(id);
    r.Name = std::move(name);
    r.Value = std::move(value);
    r.Revision = std::move(revision);
    return r;
  }
  // Null when no item has the name, so a test asserts the result first wherever the setting might
  // be missing.
  static std::shared_ptr<api::SettingField> Item(const api::ListSettingsResult& l,
                                                 const std::string& name) {
    for (const auto& i : l.GetItems()) {
      if (i->Name == name) return i;
    }
    return nullptr;
  }
};

TEST_F(SettingsTest, AListingIsInModuleOrderAndAFilterKeepsOneModule) {
  auto s = Make(Config());
  api::ListSettingsResult all = s->ListSettings(std::nullopt);
  EXPECT_EQ(all.ConfigDir, ConfDir());
  EXPECT_FALSE(all.Revision.empty());
  EXPECT_FALSE(all.IsSetProblem());
  std::vector<std::string> modules;
  for (const auto& i : all.GetItems()) {
    // A module is noted at each change from the item before, so one split into two runs shows
    // twice: aaa, host, aaa would give three entries and fail the comparison.
    if (modules.empty() || modules.back() != i->Module) modules.push_back(i->Module);
  }
  EXPECT_EQ(modules, (std::vector<std::string>{"aaa", "harness", "host"}))
      << "byte order of the names, not the order of resolution";

  api::ListSettingsResult host = s->ListSettings("host");
  ASSERT_FALSE(host.GetItems().empty());
  for (const auto& i : host.GetItems()) EXPECT_EQ(i->Module, "host") << i->Name;
  std::vector<std::string> in_all, in_host;
  for (const auto& i : all.GetItems()) {
    if (i->Module == "host") in_all.push_back(i->Name);
  }
  // The listing sorts by module alone and stably. An unstable sort, or one by full name, could
  // break the order compared here.
  for (const auto& i : host.GetItems()) in_host.push_back(i->Name);
  EXPECT_EQ(in_host, in_all) << "a module keeps its own order";
  EXPECT_EQ(in_host.front(), "host.data_dir") << "declaration order, not byte order";
  EXPECT_EQ(s->ListSettings("").GetItems().size(), all.GetItems().size()) << "empty: no filter";
}

TEST_F(SettingsTest, ASettingIsPackedWithItsMarksBoundsAndWhereItComesFrom) {
  // One setting comes from the folder and one from a flag, so both kinds of source are packed from
  // the same configuration.
  auto s = Make(Config(R"({"aaa": {"token": "s3cret"}})", {{"harness-connect", "off"}}));
  api::ListSettingsResult l = s->ListSettings(std::nullopt);

  std::shared_ptr<api::SettingField> token = Item(l, "aaa.token");
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->Secret);
  EXPECT_EQ(token->Value, "") << "a secret is never shown";
  // The source is still told for a secret, so a reader can see that one is set without seeing it.
  EXPECT_EQ(token->Source, "file");
  EXPECT_EQ(token->Flag, "--aaa-token");
  EXPECT_EQ(token->Env, "QUAV_AAA_TOKEN");
  EXPECT_TRUE(token->Writable);
  EXPECT_FALSE(token->IsSetPendingValue());

  std::shared_ptr<api::SettingField> folder = Item(l, "aaa.folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->Folder, std::optional<bool>(true));
  EXPECT_EQ(folder->ZeroPath, std::optional<std::string>("/home/me"));
  // The mark is left unset for a setting that is no folder, rather than sent as false.
  EXPECT_FALSE(Item(l, "aaa.word")->IsSetFolder());

  std::shared_ptr<api::SettingField> flagged = Item(l, "harness.connect");
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->Source, "flag");
  // A value from a flag or a variable outranks the folder, so an edit there would change nothing
  // in use; Why names the flag to blame.
  EXPECT_FALSE(flagged->Writable);
  EXPECT_THAT(flagged->GetWhy(), HasSubstr("set by --harness-connect for this host"));

  std::shared_ptr<api::SettingField> wait = Item(l, "host.startup_check_timeout");
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->Kind, "duration");
  EXPECT_EQ(wait->Value, "20s");
  // Bounds are sent when they hold a number or a duration, written in the same form as the value.
  EXPECT_EQ(wait->GetMin(), "1s");
  EXPECT_EQ(wait->GetMax(), "5m");
  EXPECT_FALSE(wait->LabelEn.empty());
  EXPECT_FALSE(wait->LabelZh.empty());

  // A secret edited in the folder is pending with an empty value, never its text.
  base::WriteFileAtomic(ConfDir() + "/entrypoint.json", R"({"aaa": {"token": "other"}})");
  // The same service is asked again: the loaded token stays in use because it waits for a restart,
  // and the new text in the folder counts as pending. Pending must be set though empty, or the
  // waiting change would go unseen.
  token = Item(s->ListSettings("aaa"), "aaa.token");
  ASSERT_TRUE(token->IsSetPendingValue());
  EXPECT_EQ(token->GetPendingValue(), "");
  EXPECT_FALSE(token->GetPendingOrigin().empty());
}

TEST_F(SettingsTest, GetAnswersOneSettingOrNone) {
  auto s = Make(Config());
  api::GetSettingResult got = s->GetSetting("aaa.word");
  ASSERT_TRUE(got.Setting);
  EXPECT_EQ(got.Setting->Value, "plain");
  EXPECT_FALSE(got.Revision.empty());
  // With no account composed in, a name that no module declares falls through the local lookup to
  // the plain refusal.
  EXPECT_TRUE(Refused([&] { s->GetSetting("aaa.nope"); }, fail::HostNoSuchSetting("aaa.nope")));

  // Options without Settings: the service can be made, and its settings calls refuse when they
  // reach for the configuration.
  Service bare(st_.get(), Opts());
  EXPECT_TRUE(
      Refused([&] { bare.GetSetting("aaa.word"); }, fail::HostComposedWithoutConfiguration()));
  EXPECT_TRUE(Refused([&] { bare.SetSetting(Set("", "aaa.word", "x")); },
                      fail::CommonIdentifierMalformed("write_meta.command_id")))
      << "the command id is checked before the configuration";
}

TEST_F(SettingsTest, ASetWritesAtARevisionAndARetryReplays) {
  auto s = Make(Config());
  const std::string revision = s->ListSettings(std::nullopt).Revision;
  api::SetSettingResult first = s->SetSetting(Set("c1", "aaa.word", "fancy", revision));
  ASSERT_TRUE(first.Setting && first.Receipt);
  EXPECT_EQ(first.Setting->GetPendingValue(), "fancy") << "in use from the next start";
  EXPECT_NE(first.Revision, revision);
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(first.Receipt->CommandID, "c1");

  // The request must match the first in full, revision included, since its whole text is compared.
  // The stored result comes back without the edit running; run again, it would be refused, as its
  // revision has passed.
  api::SetSettingResult again = s->SetSetting(Set("c1", "aaa.word", "fancy", revision));
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Revision, first.Revision);
  EXPECT_EQ(again.Receipt->RecordedAt, first.Receipt->RecordedAt);
  // The same id with another value is a different request, so it is refused instead of being
  // answered with the first one's result.
  EXPECT_TRUE(Refused([&] { s->SetSetting(Set("c1", "aaa.word", "other")); },
                      fail::CommonCommandIdWasAlreadyUsed()));

  // The first revision is stale now; without one the write always goes through.
  const std::exception_ptr stale =
      base::Thrown([&] { s->SetSetting(Set("c2", "aaa.word", "x", revision)); });
  // The configuration itself finds this revision stale, since the folder has moved, and the
  // service turns that into its typed error. Key, code and field are checked one by one because
  // the text is the configuration's.
  const auto* f = base::As<fail::Error>(stale);
  ASSERT_NE(f, nullptr) << base::TextOf(stale);
  EXPECT_EQ(f->Key(), "host.setting_stale");
  EXPECT_EQ(f->Code(), api::Code::VERSION_CONFLICT);
  EXPECT_EQ(f->Field(), "revision");
  EXPECT_EQ(s->SetSetting(Set("c3", "aaa.word", "x")).Setting->GetPendingValue(), "x");
}

// Of two edits made at one revision only the first goes through, even when it leaves the folder
// as it was (its bytes, and so the folder's own revision, unchanged).
TEST_F(SettingsTest, AnEditThatChangesNothingStillTakesItsRevision) {
  struct Case {
    const char* name;
    std::function<void(Service&, const std::string& id, const std::string& revision)> first;
  };
  const Case cases[] = {
      {"a set to the value written",
       [](Service& s, const std::string& id, const std::string& revision) {
         // The folder already holds this word, so the write leaves its revision where it was.
         s.SetSetting(Set(id, "aaa.word", "fancy", revision));
       }},
      {"a reset of a value no document holds",
       [](Service& s, const std::string& id, const std::string& revision) {
         api::ResetSettingRequest r;
         r.CommandID = id;
         // The entrypoint has no token, so there is nothing to take out of the folder.
         r.Name = "aaa.token";
         r.Revision = revision;
         s.ResetSetting(r);
       }},
  };
  // The cases share the fixture's store and its receipts, so each needs fresh ids: n1a to n1d,
  // then n2a to n2d. A repeated id would replay or be refused.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the entrypoint, so the second case does not start from what the first one left, and
    // the new service starts with no count of unmoved edits.
    auto s = Make(Config(R"({"aaa": {"word": "fancy"}})"));
    const std::string id = "n" + std::to_string(++n);
    const std::string read = s->GetSetting("aaa.word").Revision;
    c.first(*s, id + "a", read);
    const std::string now = s->GetSetting("aaa.word").Revision;
    // The folder stays at, say, R, so the service counts the edit and answers R.1 from now on.
    EXPECT_NE(now, read);
    // R still names the folder's present revision, so the configuration would accept it; it is the
    // service's comparison of R with R.1 that refuses.
    EXPECT_TRUE(Refused(
        [&] { s->SetSetting(Set(id + "b", "aaa.word", "other", read)); },
        fail::HostSettingStale(fmt::format("it is at {}, you read {}; read it again", now, read))));
    // The refused edit wrote nothing: the folder still agrees with the value in use, so nothing is
    // pending.
    EXPECT_EQ(s->GetSetting("aaa.word").Setting->GetPendingValue(), "");
    // Read again, the edit goes through; the folder moves, and its revision with it.
    api::SetSettingResult again = s->SetSetting(Set(id + "c", "aaa.word", "other", now));
    EXPECT_EQ(again.Setting->GetPendingValue(), "other");
    EXPECT_EQ(again.Revision, s->ListSettings(std::nullopt).Revision);
    // R.1 is taken apart into R, which the configuration accepts. The folder then moves to a new
    // revision, say S, and the count is dropped, so the answer has no dot.
    EXPECT_EQ(again.Revision.find('.'), std::string::npos) << again.Revision;
    // Now R.1 fails in the configuration instead, as the folder is at S. The configuration is
    // handed R without the count, so its message names R, hence the cut at the dot.
    EXPECT_TRUE(
        Refused([&] { s->SetSetting(Set(id + "d", "aaa.word", "x", now)); },
                fail::HostSettingStale(fmt::format("it is at {}, you read {}; read it again",
                                                   again.Revision, now.substr(0, now.find('.'))))));
  }
}

TEST_F(SettingsTest, RefusalsOfTheConfigurationKeepTheirKinds) {
  auto s = Make(Config("{}", {{"harness-connect", "off"}}));
  struct Case {
    std::string name, value;
    const char* key;
    api::Code code;
    const char* field;
  };
  // Each row meets a different refusal of the configuration: an undeclared name, a setting held by
  // a flag, and a text that does not parse for its kind.
  const Case cases[] = {
      {"aaa.nope", "1", "host.setting_unknown", api::Code::NOT_FOUND, "name"},
      {"harness.connect", "on", "host.setting_not_writable", api::Code::FAILED_PRECONDITION,
       "name"},
      {"host.font_size", "big", "host.setting_invalid", api::Code::INVALID_ARGUMENT, "value"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::exception_ptr e =
        base::Thrown([&] { s->SetSetting(Set("r" + std::to_string(++n), c.name, c.value)); });
    const auto* f = base::As<fail::Error>(e);
    ASSERT_NE(f, nullptr) << base::TextOf(e);
    EXPECT_EQ(f->Key(), c.key) << c.name;
    EXPECT_EQ(f->Code(), c.code) << c.name;
    EXPECT_EQ(f->Field(), c.field) << c.name;
  }
  const std::exception_ptr e =
      base::Thrown([&] { s->SetSetting(Set("r9", "harness.connect", "on")); });
  EXPECT_THAT(base::TextOf(e), HasSubstr("--harness-connect")) << "the text names the flag";
}

TEST_F(SettingsTest, AHookThatFailsPutsTheSettingBackAsItWas) {
  std::vector<std::string> applied;
  bool failing = true;
  Options o = Opts();
  o.Settings = Config(R"({"aaa": {"word": "before"}})");
  // Captures by reference, so the copies the service keeps still see the switch flipped later and
  // add to the same list.
  auto hook = [&](const std::string& v) {
    applied.push_back(v);
    if (failing) throw base::Error("the system said no");
  };
  o.Applies["aaa.word"] = hook;
  o.Applies["aaa.folder"] = hook;
  Service s(st_.get(), o);

  // A value the folder held is written back; one only the default gave is reset again.
  EXPECT_TRUE(Refused([&] { s.SetSetting(Set("h1", "aaa.word", "after")); },
                      fail::HostCouldNotTakeEffectSo("aaa.word", "the system said no")));
  // The word came from the folder, so the undo writes the old text back. With the folder and the
  // value in use equal again, nothing is pending.
  std::shared_ptr<api::SettingField> word = s.GetSetting("aaa.word").Setting;
  EXPECT_EQ(word->Value, "before");
  EXPECT_FALSE(word->IsSetPendingValue()) << "the folder says what it said";
  EXPECT_TRUE(Refused([&] { s.SetSetting(Set("h2", "aaa.folder", "/x")); },
                      fail::HostCouldNotTakeEffectSo("aaa.folder", "the system said no")));
  // Only the default stood here, so the undo is a reset and the source is the default again, not
  // the folder.
  std::shared_ptr<api::SettingField> folder = s.GetSetting("aaa.folder").Setting;
  EXPECT_EQ(folder->Source, "default");
  EXPECT_FALSE(folder->IsSetPendingValue());
  // The undo goes straight to the configuration and does not call the hook, so the old values are
  // not in the list.
  EXPECT_THAT(applied, ::testing::ElementsAre("after", "/x"));

  // The refused edit kept no receipt: once the hook takes it, the same command goes through.
  failing = false;
  // The hook's failure leaves the receipted write by an exception, so the id is still free and the
  // outcome is applied, not replayed.
  api::SetSettingResult ok = s.SetSetting(Set("h1", "aaa.word", "after"));
  EXPECT_EQ(ok.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(ok.Setting->GetPendingValue(), "after");
  // The hook is given what the folder now says, the pending text, even though the value in use is
  // still the old one.
  EXPECT_EQ(applied.back(), "after");
}

TEST_F(SettingsTest, AResetTakesTheCommandIdFromTheRequest) {
  auto s = Make(Config(R"({"aaa": {"word": "set"}})"));
  api::ResetSettingRequest r;
  r.Name = "aaa.word";
  // The field named is command_id, without the write_meta prefix a set reports, because a reset
  // carries the id itself.
  EXPECT_TRUE(Refused([&] { s->ResetSetting(r); }, fail::CommonIdentifierMalformed("command_id")));
  r.CommandID = "z1";
  api::ResetSettingResult got = s->ResetSetting(r);
  // The word in use stays until a restart; what waits is the default, and its origin says so.
  EXPECT_EQ(got.Setting->GetPendingOrigin(), "built-in default");
  EXPECT_EQ(s->ResetSetting(r).Receipt->Outcome, api::WriteOutcome::REPLAYED);
}

TEST_F(SettingsTest, TheAccountsSettingsStandBesideTheLocalOnes) {
  auto account = std::make_shared<port::testing::FakeHostRecords>();
  account->listed.signedIn = true;
  // The first item has the name of a local setting, so the listing must leave the local one out;
  // the second belongs to no local module.
  account->listed.items = {port::testing::FakeHostRecords::Field("aaa", "word"),
                           port::testing::FakeHostRecords::Field("voice", "on")};
  account->missing = {"chat", "memory"};
  Options o = Opts();
  o.Settings = Config();
  o.Records = account;
  // The service shares the fake with the test and asks it again on each call, so the changes made
  // to it below show at once.
  Service s(st_.get(), o);

  api::ListSettingsResult l = s.ListSettings(std::nullopt);
  int words = 0;
  for (const auto& i : l.GetItems()) words += i->Name == "aaa.word";
  EXPECT_EQ(words, 1) << "a name the account serves is listed once, as the account's";
  EXPECT_EQ(Item(l, "aaa.word")->Scope, "account");
  EXPECT_EQ(l.GetItems().back()->Name, "voice.on");
  EXPECT_EQ(l.GetProblem(),
            "your account's chat, memory settings are not listed: the server does not serve them");
  EXPECT_EQ(s.GetSetting("aaa.word").Setting->Scope, "account");

  api::SetSettingResult set = s.SetSetting(Set("a1", "voice.on", "true"));
  // An account's edit does not touch the folder, so there is no folder revision to answer with.
  EXPECT_EQ(set.Revision, "");
  EXPECT_THAT(account->sets, ::testing::ElementsAre("voice.on=true"));
  EXPECT_TRUE(Refused([&] { s.GetSetting("zzz.none"); }, fail::HostNoSuchSetting("zzz.none")));

  account->listed.signedIn = false;
  account->listed.items.clear();
  // Signed out, the service cannot tell whether the account would have the name, so the refusal
  // differs from the signed-in one above.
  EXPECT_TRUE(
      Refused([&] { s.GetSetting("zzz.none"); }, fail::HostNoSuchSettingUntilSignIn("zzz.none")));
  // With the account's items gone, the local setting of the same name is listed again.
  EXPECT_EQ(Item(s.ListSettings(std::nullopt), "aaa.word")->Scope, "host");

  account->listed.signedIn = true;
  account->listed.error = std::make_exception_ptr(base::Error("unreachable"));
  // A failed account read does not fail the listing: the local settings are still given and the
  // failure is told as a problem beside them.
  api::ListSettingsResult failed = s.ListSettings("aaa");
  EXPECT_EQ(failed.GetProblem(), "your account's settings could not be read: unreachable");
  EXPECT_EQ(Item(failed, "aaa.word")->Scope, "host");
}

// The sessions' profile table is written through the host service, as an edit of
// session.profiles at the revision it was read at.
TEST_F(SettingsTest, TheProfileTableIsWrittenThroughTheService) {
  // session.profiles as this test host declares it: a plain text.
  const conf::Modules session = {settings::Declare(
      "session", {settings::String("profiles", "{}", settings::Label("Profiles", "配置"))})};
  // Adds a module to the usual three, so the table's setting is declared in this configuration. It
  // does not wait for a restart, so an edit shows in the value itself, not as pending.
  std::shared_ptr<Service> found = Make(Config("{}", {}, session));
  ProfileTable table(*found);
  const std::string text = R"({"claude":{}})";
  const std::string revision = found->ListSettings(std::nullopt).Revision;
  table.SetProfileTable("p1", text, revision);
  EXPECT_EQ(found->GetSetting("session.profiles").Setting->Value, text) << "read live: in use";

  // The revision it read is stale now; without one the write always goes through.
  const std::exception_ptr stale =
      base::Thrown([&] { table.SetProfileTable("p2", "{}", revision); });
  const auto* f = base::As<fail::Error>(stale);
  ASSERT_NE(f, nullptr) << base::TextOf(stale);
  EXPECT_EQ(f->Code(), api::Code::VERSION_CONFLICT);
  // An empty revision counts as none given, so neither the service nor the configuration holds the
  // edit to one.
  table.SetProfileTable("p3", "{}", "");
  EXPECT_EQ(found->GetSetting("session.profiles").Setting->Value, "{}");
}

}  // namespace
}  // namespace quav::host::service
