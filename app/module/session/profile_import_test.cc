/*
 * Tests the profile import, from its naming, comparison and sanitizing helpers up to whole preview
 * and import requests. The fixture wires an importer to an in-memory adapter, a two-row harness
 * table and a settings table, so a test changes the source through adapter_->candidates and the
 * saved state through settings_.text. The usual path is a preview, whose fingerprint is copied
 * into a choice, and then an import that reads the source again, compares fingerprints and writes
 * the table. Order matters: a choice made before its candidate changes is refused as stale.
 * Results are judged by outcomes, error keys and the command ids in settings_.writes.
 */
#include "app/module/session/profile_import.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/module/session/profile_draft.h"
#include "app/module/session/profile_import_testing.h"
#include "base/clock.h"
#include "base/error_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session {
namespace {

using testing::ImportingAdapter;
using testing::kSecret;
using testing::Settings;
using testing::Work;

// Only the Blocked text keeps this candidate out. Build still returns a body with one ordinary
// variable, so a BLOCKED status with no kept keys cannot be blamed on the contents.
harness::ProfileCandidate Blocked() {
  harness::ProfileCandidate c;
  c.ID = "browser";
  c.Name = "browser";
  c.Blocked = "it signs in through a browser";
  c.Build = [](bool, const std::vector<std::string>&) {
    harness::ProfileBody b;
    b.Env["X"] = "1";
    return b;
  };
  return c;
}

// Settings that still say who approves: the profile check blocks it.
harness::ProfileCandidate Approving() {
  // Blocked stays unset here, unlike in the browser candidate: the importer has to build the body
  // and check it before it can report this one as blocked.
  harness::ProfileCandidate c;
  c.ID = "approving";
  c.Name = "approving";
  c.Build = [](bool, const std::vector<std::string>&) {
    harness::ProfileBody b;
    b.Settings["permissions"] = R"({"allow":["Bash"]})";
    return b;
  };
  return c;
}

// Both rows are available, but the fixture registers an adapter for claude alone, which lets echo
// reach the refusal for a harness whose configuration cannot be imported. The variable on the
// claude row is there so that a test can see it arrive at the adapter.
class Harnesses : public harness::Table {
 public:
  std::string Default() override { return "claude"; }
  std::vector<harness::Info> List(const base::Context&) override {
    harness::Info c;
    c.Name = "claude";
    c.Adapter = "claude";
    c.Env = {{"CLAUDE_CONFIG_DIR_HINT", "x"}};
    c.Available = true;
    harness::Info e;
    e.Name = "echo";
    e.Adapter = "echo";
    e.Available = true;
    return {c, e};
  }
};

class ProfileImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapters_.Register("claude", adapter_);
    // Work() must stay at index 0: later tests replace candidates[0] to play a harness whose
    // configuration has changed.
    adapter_->candidates = {Work(), Blocked(), Approving()};
    ProfileImporterOptions o;
    // The options keep plain pointers to fixture members, and the reader below captures this, so
    // the importer must not outlive the fixture.
    o.Harnesses = &table_;
    o.Adapters = &adapters_;
    o.ProfileTable = [this] { return settings_.Read(); };
    o.SetProfileTable = &settings_;
    o.Now = &clock_;
    importer_ = std::make_unique<ProfileImporter>(std::move(o));
  }
  // A null src leaves req.Source unset, which means the device's own files. Otherwise the source
  // is copied, so the caller may change its own object afterwards.
  api::PreviewProfileImportResult Preview(const api::ProfileImportSource* src = nullptr) {
    api::PreviewProfileImportRequest req;
    req.Harness = "claude";
    if (src != nullptr) req.Source = std::make_shared<api::ProfileImportSource>(*src);
    return importer_->Preview(base::Context(), req);
  }
  api::ProfileImportCandidate Candidate(const api::PreviewProfileImportResult& r,
                                        const std::string& id) {
    for (const auto& c : r.GetCandidates()) {
      if (c->ID == id) return *c;
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so an empty candidate is returned
    // and the caller runs on with an empty fingerprint.
    ADD_FAILURE() << "no candidate " << id;
    return {};
  }
  // Runs a fresh preview on each call and takes the fingerprint from it. The choice therefore
  // matches the source as it is at this moment; changing that candidate later makes the choice
  // stale. The name, conflict rule, secret and opt-ins are left unset, so the importer's defaults
  // apply unless a test fills them in.
  std::shared_ptr<api::ProfileImportChoice> Choice(const std::string& id) {
    auto c = std::make_shared<api::ProfileImportChoice>();
    c->CandidateID = id;
    c->Fingerprint = Candidate(Preview(), id).Fingerprint;
    return c;
  }
  // The default command id suits a test with one import. Tests that import several times pass ids
  // of their own, so that settings_.writes tells which request wrote.
  api::ImportProfilesRequest Req(std::vector<std::shared_ptr<api::ProfileImportChoice>> choices,
                                 std::string command_id = "imp-1") {
    api::ImportProfilesRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = std::move(command_id);
    r.Harness = "claude";
    r.Choices = std::move(choices);
    return r;
  }
  api::ImportProfilesResult Import(api::ImportProfilesRequest req) {
    return importer_->Import(base::Context(), req);
  }
  static std::vector<std::pair<std::string, api::ProfileOutcome>> Outcomes(
      const api::ImportProfilesResult& r) {
    std::vector<std::pair<std::string, api::ProfileOutcome>> out;
    for (const auto& one : r.GetResults()) out.emplace_back(one->Name, one->Outcome);
    return out;
  }
  // The saved profiles of claude as the table now reads.
  std::vector<std::string> SavedNames() {
    // Text that is not a JSON object, or that has no claude member, counts as no saved profiles. A
    // claude member that is not an object makes value() throw below, which fails the test instead
    // of passing as an empty list.
    std::optional<harness::JSONValues> all = ObjectMembers(settings_.text);
    std::vector<std::string> out;
    if (!all || !all->contains("claude")) return out;
    const std::optional<harness::JSONValues> claude = ObjectMembers(all->at("claude"));
    for (const auto& [k, v] : claude.value()) out.push_back(k);
    return out;
  }

  base::FakeTime clock_{base::FromUnixMilli(1'800'000'000'000)};
  std::shared_ptr<ImportingAdapter> adapter_ = std::make_shared<ImportingAdapter>();
  harness::Adapters adapters_;
  Harnesses table_;
  Settings settings_;
  // Declared last, so it is destroyed first, while the clock, adapters, harness table and settings
  // it points at still exist.
  std::unique_ptr<ProfileImporter> importer_;
};

// An error of another type comes back as marked text instead of a null dereference, so a failed
// comparison prints what was really thrown.
std::string KeyOf(const std::exception_ptr& e) {
  const auto* f = base::As<fail::Error>(e);
  return f ? f->Key() : "<untyped: " + base::TextOf(e) + ">";
}

// The English of a typed error, without its code.
std::string MessageOf(const std::exception_ptr& e) {
  const auto* f = base::As<fail::Error>(e);
  return f ? f->Message() : "<untyped: " + base::TextOf(e) + ">";
}

// ---- the pieces ----

TEST(ProfileNames, SuggestionsBecomeProfileNames) {
  const std::string seventy(70, 'a');
  // A run of unusable characters becomes one hyphen and is dropped at either end, while hyphens
  // already in the name stay as they are. With nothing usable left the name is "profile". The cut
  // to 64 comes after the replacement: 63 b's, a space and an x become 63 b's, a hyphen and an x,
  // and the cut leaves a hyphen at the end.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my work profile!", "my-work-profile"},
      {"a--b", "a--b"},
      {"***", "profile"},
      {"", "profile"},
      {"  Работа 2 ", "Работа-2"},
      {"工作.eu_1", "工作.eu_1"},
      {seventy, std::string(64, 'a')},
      {std::string(63, 'b') + " x", std::string(63, 'b') + "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profileNameOf(c.in), c.want) << c.in;
    // Whatever the suggestion was, the result must pass the same check that a saved name has to
    // pass.
    EXPECT_TRUE(IsProfileName(profileNameOf(c.in))) << c.in;
  }
  EXPECT_FALSE(IsProfileName("has space"));
  EXPECT_FALSE(IsProfileName(std::string(65, 'a')));
  EXPECT_FALSE(IsProfileName(""));
  // The byte 0xff cannot occur in UTF-8, so the name is refused even though its length is fine.
  EXPECT_FALSE(IsProfileName("bad\xff"));
  EXPECT_TRUE(IsProfileName(std::string(64, 'a')));
}

TEST(ProfileNames, FreeNamesCountUpWithinSixtyFourCharacters) {
  std::set<std::string> taken = {"work", "work-2"};
  // Captures taken by reference, so the name inserted further down counts in the last call.
  auto is = [&](const std::string& n) { return taken.contains(n); };
  EXPECT_EQ(freeName("work", is), "work-3");
  const std::string long_name(64, 'x');
  // The bare name is not in taken, yet the answer has a suffix: freeName does not try the name
  // itself but starts at -2. To stay within 64 the stem is cut to 62 before the two characters of
  // "-2" are added.
  EXPECT_EQ(freeName(long_name, is), std::string(62, 'x') + "-2");
  taken.insert(std::string(62, 'x') + "-2");
  EXPECT_EQ(freeName(long_name, is), std::string(62, 'x') + "-3");
}

TEST(ProfileComparison, ConfigsThatSayTheSameAreTheSame) {
  // Configs are compared by their parsed values, so a table header and a dotted key, a different
  // order or other spacing make no difference.
  EXPECT_TRUE(
      sameConfig("model = \"o3\"\n[features]\nweb = true\n", "features.web = true\nmodel=\"o3\""));
  EXPECT_FALSE(sameConfig("model = \"o3\"", "model = \"o4\""));
  EXPECT_FALSE(sameConfig("model = \"o3\"", "model = \"o3\"\nextra = 1"));
  // Text that does not read compares as text.
  EXPECT_TRUE(sameConfig("= broken", "= broken"));
  EXPECT_FALSE(sameConfig("= broken", "=  broken"));
  // Nested and inline tables are flattened to dotted keys, an array stays one value written
  // without spaces, and a table with no members gives no key at all.
  EXPECT_EQ(configKeys("a = [1, 2]\n[t]\nx = {y = 1}\n[empty]\n"),
            (std::map<std::string, std::string>{{"a", "[1,2]"}, {"t.x.y", "1"}}));

  // The two profiles differ only in spelling: 1.0 against 1, and the members of env in another
  // order with other spacing. Comparing the stored JSON texts directly would call them different.
  Profile a, b;
  a.Settings["model"] = "\"opus\"";
  a.Settings["n"] = "1.0";
  a.Settings["env"] = R"({"A":"1","B":"2"})";
  b.Settings["n"] = "1";
  b.Settings["model"] = "\"opus\"";
  b.Settings["env"] = R"({ "B" : "2", "A":"1" })";
  EXPECT_TRUE(sameProfile(a, b));
  b.Settings["env"] = R"({"B":"2","A":"changed"})";
  EXPECT_FALSE(sameProfile(a, b));
  // The difference is traced into the nested object, so only the changed variable is named and the
  // equal B is left out.
  EXPECT_EQ(diffKeys(a, b), std::vector<std::string>{"settings.env.A"});
  b.Env["X"] = "1";
  EXPECT_EQ(diffKeys(a, b), (std::vector<std::string>{"env.X", "settings.env.A"}));
  EXPECT_EQ(keptKeys(a), (std::vector<std::string>{"settings.env.A", "settings.env.B",
                                                   "settings.model", "settings.n"}));

  // Both entries equal a and zeta is inserted first, so the answer "alpha" shows that the first
  // match in name order wins, whatever the order of insertion.
  ProfileMap saved;
  saved["zeta"] = a;
  saved["alpha"] = a;
  EXPECT_EQ(sameNamed(saved, a), "alpha");
  EXPECT_EQ(sameNamed(saved, b), std::nullopt);
}

TEST(ProfileSanitize, RemovesHomeMovingAndApprovingVariablesOnly) {
  Profile p;
  // Names are matched without regard to case: the lower-case home is removed here just as HOME is
  // at the end of this test.
  p.Settings["env"] = R"({"home":"/x","ANTHROPIC_MODEL":"opus"})";
  p.Settings["permissions"] = R"({"allow":[]})";
  p.Env = {{"approval_policy", "never"}, {"CODEX_HOME", "/y"}, {"KEEP", "1"}};
  auto [out, drops] = sanitize(p);
  EXPECT_EQ(out.Settings.at("env"), R"({"ANTHROPIC_MODEL":"opus"})");
  // Approval keys at the top of the settings are the profile check's, not sanitizing's.
  EXPECT_TRUE(out.Settings.contains("permissions"));
  EXPECT_EQ(out.Env, (harness::StringMap{{"KEEP", "1"}}));
  // The variables inside settings come first, then those of Env in map order, where capitals sort
  // before small letters: CODEX_HOME precedes approval_policy. Both places are reported under the
  // same "env." prefix.
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[0].Key, "env.home");
  EXPECT_EQ(drops[0].Reason, "it would move the harness's own files, which a profile may not");
  EXPECT_EQ(drops[1].Key, "env.CODEX_HOME");
  EXPECT_EQ(drops[2].Key, "env.approval_policy");
  EXPECT_EQ(drops[2].Reason,
            "who approves what the harness does is the agent's mode, not a profile's");

  // When its only variable is removed, the env member goes too; an empty object left behind would
  // still count as a setting.
  Profile only;
  only.Settings["env"] = R"({"HOME":"/x"})";
  EXPECT_FALSE(sanitize(only).first.Settings.contains("env"));
}

// ---- preview ----

TEST_F(ProfileImportTest, PreviewShowsEachCandidateWithItsSecretMasked) {
  api::PreviewProfileImportResult r = Preview();
  EXPECT_EQ(r.Harness, "claude");
  EXPECT_EQ(r.Adapter, "claude");
  EXPECT_EQ(r.Origin, "/home/me/.claude/settings.json");
  EXPECT_FALSE(r.IsSetError());
  ASSERT_EQ(r.GetDropped().size(), 1u);
  EXPECT_EQ(r.GetDropped()[0]->Key, "statusLine");
  // Blocked candidates are listed as well, so that a person can see why they cannot be chosen.
  ASSERT_EQ(r.GetCandidates().size(), 3u);
  // The adapter read with the harness's environment, this device's own files.
  EXPECT_EQ(adapter_->envs.back().at("CLAUDE_CONFIG_DIR_HINT"), "x");
  EXPECT_FALSE(adapter_->sources.back().Uploaded);

  api::ProfileImportCandidate w = Candidate(r, "settings");
  // The adapter's name "My Work  profile!" has two spaces in a row, which give a single hyphen.
  EXPECT_EQ(w.Name, "My-Work-profile");
  EXPECT_EQ(w.Status, api::ProfileImportStatus::NEW);
  EXPECT_EQ(w.GetBaseURL(), "https://gateway.example/v1");
  EXPECT_EQ(w.Fingerprint.size(), 64u);
  EXPECT_EQ(w.GetNeedsOptin(), std::vector<std::string>{"hooks"});
  EXPECT_EQ(w.GetUnvalidated(), std::vector<std::string>{"ANTHROPIC_BASE_URL"});
  // ASSERT stops the test here, because the next lines dereference Secret.
  ASSERT_TRUE(w.Secret);
  EXPECT_TRUE(w.Secret->Present);
  EXPECT_EQ(w.Secret->GetHint(), "sk-l…cdef");
  EXPECT_EQ(w.Secret->GetEnvVar(), "ANTHROPIC_API_KEY");
  // The variables that sanitizing removes, home and approval_policy, are missing from this list
  // and appear under Dropped instead.
  EXPECT_EQ(w.GetKeptKeys(),
            (std::vector<std::string>{"env.ANTHROPIC_API_KEY", "settings.env.ANTHROPIC_BASE_URL",
                                      "settings.model"}));
  std::vector<std::string> dropped;
  for (const auto& d : w.GetDropped()) dropped.push_back(d->Key);
  EXPECT_EQ(dropped, (std::vector<std::string>{"env.home", "env.approval_policy"}));
  // The whole answer never carries the secret itself.
  EXPECT_EQ(api::ToJSON(r).find(kSecret), std::string::npos);

  api::ProfileImportCandidate b = Candidate(r, "browser");
  EXPECT_EQ(b.Status, api::ProfileImportStatus::BLOCKED);
  EXPECT_EQ(b.GetBlockedReason(), "it signs in through a browser");
  // The list is present but empty, which differs from an unset field. Build would have returned X,
  // so a blocked candidate shows none of its contents as kept. Secret is likewise an object that
  // says no instead of a null pointer.
  EXPECT_TRUE(b.KeptKeys.has_value() && b.GetKeptKeys().empty());
  EXPECT_FALSE(b.Secret->Present);
  EXPECT_FALSE(b.Secret->IsSetHint());

  api::ProfileImportCandidate a = Candidate(r, "approving");
  EXPECT_EQ(a.Status, api::ProfileImportStatus::BLOCKED);
  EXPECT_NE(a.GetBlockedReason().find("sets permissions, which says who approves"),
            std::string::npos)
      << a.GetBlockedReason();
  EXPECT_TRUE(a.GetKeptKeys().empty());
  // Nothing was written.
  EXPECT_TRUE(settings_.writes.empty());
}

TEST_F(ProfileImportTest, ACandidateSavedUnderAnotherNameIsTheSame) {
  // The saved copy must go through the same steps as the import: built with the secret and no
  // opt-ins, then sanitized. Left unsanitized, home and approval_policy would make it differ from
  // the candidate.
  harness::ProfileBody b = Work().Build(true, {});
  Profile p;
  p.Settings = b.Settings;
  p.Env = b.Env;
  settings_.text = R"({"claude":{"kept":)" + EncodeProfile(sanitize(p).first) + "}}";
  api::ProfileImportCandidate c = Candidate(Preview(), "settings");
  EXPECT_EQ(c.Status, api::ProfileImportStatus::SAME);
  // The preview gives the name already in the table in place of the suggested My-Work-profile, and
  // the import below reports that same name.
  EXPECT_EQ(c.Name, "kept");
  api::ImportProfilesResult r = Import(Req({Choice("settings")}));
  EXPECT_EQ(Outcomes(r), (std::vector<std::pair<std::string, api::ProfileOutcome>>{
                             {"kept", api::ProfileOutcome::UNCHANGED}}));
  EXPECT_TRUE(settings_.writes.empty());
}

TEST_F(ProfileImportTest, AMissingSettingsFileIsShownWithWhereItWasLookedFor) {
  {
    // The inner braces release the lock before Preview runs. ReadProfiles takes the same mutex,
    // which is not recursive, so holding it longer would hang the test.
    std::lock_guard lock(adapter_->mu);
    adapter_->missing = true;
  }
  api::PreviewProfileImportResult r = Preview();
  EXPECT_EQ(r.GetError(), "there is no settings file at /home/me/.claude/settings.json");
  EXPECT_EQ(r.Origin, "/home/me/.claude/settings.json");
}

TEST_F(ProfileImportTest, AnUnreadableUploadIsAnErrorInPreviewAndARefusalInImport) {
  api::ProfileImportSource src;
  src.Text = "not json";
  api::PreviewProfileImportResult r = Preview(&src);
  EXPECT_EQ(r.GetError(), "the settings are not a JSON object");
  // The adapter's plain error names no origin, unlike the refusal for a missing file, so the
  // importer supplies "uploaded" itself.
  EXPECT_EQ(r.Origin, "uploaded");
  EXPECT_TRUE(r.Candidates.has_value() && r.GetCandidates().empty());
  EXPECT_TRUE(r.Dropped.has_value() && r.GetDropped().empty());

  // This choice has no fingerprint, yet the error is about the source: the source is read before
  // the choices are checked.
  api::ImportProfilesRequest req = Req({});
  auto c = std::make_shared<api::ProfileImportChoice>();
  c->CandidateID = "settings";
  req.Choices->push_back(c);
  req.Source = std::make_shared<api::ProfileImportSource>(src);
  std::exception_ptr e = base::Thrown([&] { Import(req); });
  EXPECT_EQ(KeyOf(e), "session.source_cannot_read");
  EXPECT_EQ(MessageOf(e), "the source cannot be read: the settings are not a JSON object");
}

TEST_F(ProfileImportTest, UploadedTextsAreBoundedAtOneMebibyte) {
  api::ProfileImportSource src;
  // 1 << 20 is 1,048,576 bytes, the largest text accepted. One byte more is refused below.
  src.Text = std::string(1 << 20, ' ');
  Preview(&src);
  EXPECT_TRUE(adapter_->sources.back().Uploaded);
  EXPECT_EQ(adapter_->sources.back().Text.size(), 1u << 20);

  src.Text = std::string((1 << 20) + 1, ' ');
  EXPECT_EQ(KeyOf(base::Thrown([&] { Preview(&src); })), "session.file_s_text_larger_than");
  // Text is cleared so that AuthText is the only one over the limit, which shows that it is
  // bounded as well.
  src.Text.reset();
  src.AuthText = std::string((1 << 20) + 1, ' ');
  EXPECT_EQ(KeyOf(base::Thrown([&] { Preview(&src); })), "session.file_s_text_larger_than");

  // A file name alone reads this device's own files.
  api::ProfileImportSource named;
  named.FileName = "settings.json";
  Preview(&named);
  EXPECT_FALSE(adapter_->sources.back().Uploaded);
}

TEST_F(ProfileImportTest, HarnessRefusals) {
  api::PreviewProfileImportRequest req;
  req.Harness = "nope";
  std::exception_ptr e = base::Thrown([&] { importer_->Preview(base::Context(), req); });
  EXPECT_EQ(KeyOf(e), "session.no_harness_configured_host_quav_4");
  // echo is in the harness table but has no registered adapter, so this gets past the
  // unknown-harness refusal and fails on the adapter instead.
  req.Harness = "echo";
  e = base::Thrown([&] { importer_->Preview(base::Context(), req); });
  EXPECT_EQ(KeyOf(e), "session.harness_runs_whose_configuration_profile");
  EXPECT_EQ(MessageOf(e),
            "harness echo runs on echo, whose configuration a profile cannot be imported from: "
            "claude and codex are");

  // With no options set the first thing missed is the harness table. The next importer has the
  // table and the adapters but no ProfileTable, and so gets as far as reading the saved profiles.
  ProfileImporter bare(ProfileImporterOptions{});
  req.Harness = "claude";
  EXPECT_EQ(KeyOf(base::Thrown([&] { bare.Preview(base::Context(), req); })),
            "session.host_has_no_harness_table");

  ProfileImporterOptions unreadable;
  unreadable.Harnesses = &table_;
  unreadable.Adapters = &adapters_;
  ProfileImporter no_reader(std::move(unreadable));
  EXPECT_EQ(KeyOf(base::Thrown([&] { no_reader.Preview(base::Context(), req); })),
            "session.host_cannot_read_profiles");

  // The text is valid JSON, but claude holds an array where an object of named profiles is needed.
  // The preview refuses instead of treating the table as empty.
  settings_.text = "{\"claude\": [1]}";
  EXPECT_EQ(KeyOf(base::Thrown([&] { Preview(); })), "session.session_profiles_does_not_read");
}

// ---- import ----

TEST_F(ProfileImportTest, ChoicesAreCheckedWholeBeforeAnythingIsWritten) {
  auto stale = Choice("settings");
  stale->Fingerprint = std::string(64, '0');
  auto optin = Choice("settings");
  // statusLine is dropped from the source as a whole and is not an opt-in of this candidate, whose
  // only one is "hooks".
  optin->OptIns = std::vector<std::string>{"statusLine"};
  auto named_a = Choice("settings");
  named_a->Name = "same";
  auto named_b = Choice("approving");
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<api::ProfileImportChoice>> choices;
    const char* key;
  } cases[] = {
      {"none", {}, "session.name_candidates_import_preview_lists"},
      {"not in the source",
       {[] {
         auto c = std::make_shared<api::ProfileImportChoice>();
         c->CandidateID = "gone";
         return c;
       }()},
       "session.candidate_not_source_preview_again"},
      {"null entry", {nullptr}, "session.candidate_not_source_preview_again"},
      {"twice", {Choice("settings"), Choice("settings")}, "session.candidate_named_twice"},
      {"blocked", {Choice("browser")}, "session.candidate_cannot_imported"},
      {"stale", {stale}, "session.candidate_not_what_preview_showed"},
      {"no such opt-in", {optin}, "session.candidate_has_no_opt"},
  };
  for (const Case& c : cases) {
    // Each request fails on its own, and the writes are checked once after the loop, so a single
    // stray write in any case is caught.
    EXPECT_EQ(KeyOf(base::Thrown([&] { Import(Req(c.choices)); })), c.key) << c.name;
  }
  EXPECT_TRUE(settings_.writes.empty());

  // Two candidates on one name, and a name that is none, are refused by the apply.
  adapter_->candidates.push_back(Work("\"sonnet\""));
  // Needs an id of its own, since Work() uses "settings" each time. The other model makes its body
  // different, so the two really compete for one name.
  adapter_->candidates.back().ID = "other";
  auto first = Choice("settings");
  // A given name is trimmed before names are compared, so " shared " collides with "shared".
  first->Name = " shared ";
  auto second = Choice("other");
  second->Name = "shared";
  std::exception_ptr e = base::Thrown([&] { Import(Req({first, second})); });
  EXPECT_EQ(KeyOf(e), "session.candidates_would_both_saved_give");
  EXPECT_EQ(MessageOf(e),
            "candidates \"settings\" and \"other\" would both be saved as shared: give each a "
            "name of its own");
  auto spaced = Choice("settings");
  // A name the person gives is checked, not repaired: "has space" is refused, whereas an adapter's
  // suggestion would become "has-space".
  spaced->Name = "has space";
  EXPECT_EQ(KeyOf(base::Thrown([&] { Import(Req({spaced})); })), "session.profile_name_must_1_64");
  EXPECT_TRUE(settings_.writes.empty());
}

TEST_F(ProfileImportTest, OutcomesOnConflict) {
  using O = api::ProfileOutcome;
  using Results = std::vector<std::pair<std::string, O>>;
  ASSERT_EQ(Outcomes(Import(Req({Choice("settings")}, "c1"))),
            (Results{{"My-Work-profile", O::CREATED}}));
  // The same body again changes nothing and writes nothing, whatever on_conflict says.
  auto again = Choice("settings");
  again->OnConflict = api::ProfileConflict::OVERWRITE;
  api::ImportProfilesResult unchanged = Import(Req({again}, "c2"));
  EXPECT_EQ(Outcomes(unchanged), (Results{{"My-Work-profile", O::UNCHANGED}}));
  ASSERT_TRUE(unchanged.Receipt);
  // The receipt says APPLIED and carries c2 although nothing was written, so a caller cannot tell
  // from the receipt alone whether the table changed.
  EXPECT_EQ(unchanged.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(unchanged.Receipt->CommandID, "c2");
  EXPECT_EQ(settings_.writes, std::vector<std::string>{"c1"});

  // The harness's configuration changed: the candidate now differs from the saved profile.
  adapter_->candidates[0] = Work("\"sonnet\"");
  api::ProfileImportCandidate differs = Candidate(Preview(), "settings");
  EXPECT_EQ(differs.Status, api::ProfileImportStatus::DIFFERS);
  EXPECT_EQ(differs.GetDiffers(), std::vector<std::string>{"settings.model"});

  auto skip = Choice("settings");
  skip->OnConflict = api::ProfileConflict::SKIP;
  EXPECT_EQ(Outcomes(Import(Req({skip}, "c3"))), (Results{{"My-Work-profile", O::SKIPPED}}));
  EXPECT_EQ(settings_.writes.size(), 1u);

  // With no conflict rule given the import renames: My-Work-profile holds the opus body, so the
  // sonnet body is saved under the next free name.
  EXPECT_EQ(Outcomes(Import(Req({Choice("settings")}, "c4"))),
            (Results{{"My-Work-profile-2", O::CREATED}}));
  // Now identical to My-Work-profile-2: a rename finds it instead of making a third.
  EXPECT_EQ(Outcomes(Import(Req({Choice("settings")}, "c5"))),
            (Results{{"My-Work-profile-2", O::UNCHANGED}}));
  adapter_->candidates[0] = Work("\"haiku\"");
  EXPECT_EQ(Outcomes(Import(Req({Choice("settings")}, "c6"))),
            (Results{{"My-Work-profile-3", O::CREATED}}));

  auto overwrite = Choice("settings");
  overwrite->OnConflict = api::ProfileConflict::OVERWRITE;
  // The haiku body is already saved as My-Work-profile-3. Giving the name aims the overwrite at
  // the first profile, and the match under another name does not turn this into UNCHANGED.
  overwrite->Name = "My-Work-profile";
  EXPECT_EQ(Outcomes(Import(Req({overwrite}, "c7"))), (Results{{"My-Work-profile", O::REPLACED}}));
  EXPECT_EQ(SavedNames(), (std::vector<std::string>{"My-Work-profile", "My-Work-profile-2",
                                                    "My-Work-profile-3"}));
  // c2, c3 and c5 are absent because skipped and unchanged outcomes do not write.
  EXPECT_EQ(settings_.writes, (std::vector<std::string>{"c1", "c4", "c6", "c7"}));
}

TEST_F(ProfileImportTest, WithoutTheSecretAndWithOptIns) {
  auto bare = Choice("settings");
  bare->WithSecret = false;
  bare->OptIns = std::vector<std::string>{"hooks"};
  bare->Name = "bare";
  Import(Req({bare}));
  // The search covers the whole stored text, so the secret would be found in whichever member it
  // had slipped into.
  EXPECT_EQ(settings_.text.find(kSecret), std::string::npos);
  EXPECT_NE(settings_.text.find("hooks"), std::string::npos);
  // What sanitizing removes never reaches the table.
  EXPECT_EQ(settings_.text.find("approval_policy"), std::string::npos);
  EXPECT_EQ(settings_.text.find("\"home\""), std::string::npos);

  auto full = Choice("settings");
  full->Name = "full";
  Import(Req({full}, "imp-2"));
  // WithSecret was left unset here, so the secret is included by default. Leaving it out takes an
  // explicit false.
  EXPECT_NE(settings_.text.find(kSecret), std::string::npos);
  // The table keeps the profile written earlier beside the new one.
  EXPECT_EQ(SavedNames(), (std::vector<std::string>{"bare", "full"}));
}

TEST_F(ProfileImportTest, AConflictIsAnsweredByOneMoreReadAndWrite) {
  // Makes the next write fail as stale. Choice only previews, so it does not use up the conflict.
  settings_.conflicts = 1;
  api::ImportProfilesResult r = Import(Req({Choice("settings")}, "imp-1.."));
  EXPECT_EQ(Outcomes(r).at(0).second, api::ProfileOutcome::CREATED);
  // The second attempt needs a command id of its own. The trailing dots of "imp-1.." are removed
  // before ".r2" is added, and the failed first attempt leaves no entry.
  EXPECT_EQ(settings_.writes, std::vector<std::string>{"imp-1.r2"});

  // A long command id is cut to 120 characters before the suffix.
  adapter_->candidates[0] = Work("\"sonnet\"");
  settings_.conflicts = 1;
  // 128 characters are cut to 120, and ".r2" brings the id to 123.
  const std::string long_id(128, 'k');
  Import(Req({Choice("settings")}, long_id));
  EXPECT_EQ(settings_.writes.back(), std::string(120, 'k') + ".r2");

  adapter_->candidates[0] = Work("\"haiku\"");
  // Both the first write and its one retry now fail, so the version conflict reaches the caller.
  // The two writes counted below are those of the earlier imports.
  settings_.conflicts = 2;
  std::exception_ptr e = base::Thrown([&] { Import(Req({Choice("settings")}, "imp-3")); });
  const auto* typed = base::As<fail::Error>(e);
  ASSERT_TRUE(typed) << base::TextOf(e);
  EXPECT_EQ(typed->Code(), api::Code::VERSION_CONFLICT);
  EXPECT_EQ(typed->Key(), "host.setting_stale");
  EXPECT_EQ(settings_.writes.size(), 2u);
}

TEST_F(ProfileImportTest, FingerprintsHangOnTheSourceNotOnTheSavedTable) {
  auto choice = Choice("settings");
  // The table changes after the choice was made, yet the import goes through and keeps the new
  // profile beside its own.
  settings_.text = R"({"claude":{"other":{"env":{"X":"1"}}}})";
  EXPECT_EQ(Outcomes(Import(Req({choice}))).at(0).second, api::ProfileOutcome::CREATED);
  EXPECT_EQ(SavedNames(), (std::vector<std::string>{"My-Work-profile", "other"}));

  // A change of the harness's own configuration does stale it.
  auto before = Choice("settings");
  adapter_->candidates[0] = Work("\"sonnet\"");
  std::exception_ptr e = base::Thrown([&] { Import(Req({before}, "imp-2")); });
  EXPECT_EQ(KeyOf(e), "session.candidate_not_what_preview_showed");
  EXPECT_EQ(base::As<fail::Error>(e)->Code(), api::Code::FAILED_PRECONDITION);
}

}  // namespace
}  // namespace quav::session
