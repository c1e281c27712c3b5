/*
 * Pins down the name rule, the field, folder and scope checks, the defaulting write, the packing
 * and the definition document. The free functions are called directly; the service's private
 * methods are reached through a peer class, on a service that the fixture makes for each test.
 * Refusals are turned into one line of key, field and message, so a test fixes both the wording
 * and which check speaks first. The folder tests work on real folders below the fixture's
 * temporary home, because the checks ask the file system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/model/model.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/service/service_testing.h"
#include "base/error.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"

namespace quav::agent::service {

// Reaches the service's field checks and packing.
class FieldsPeer {
 public:
  // Changes the caller's agent in place, which lets a test look at the normalised values after the
  // call.
  static void CheckFields(Service& s, model::Agent& a) { s.checkFields(a); }
  static std::string CheckWorkdir(Service& s, const std::string& w) { return s.checkWorkdir(w); }
  static std::vector<model::ScopeEntry> CheckScope(Service& s,
                                                   std::vector<model::ScopeEntry> scope) {
    return s.checkScope(std::move(scope));
  }
  static void Put(Service& s, store::Tx& tx, const model::Agent& a) { s.put(tx, a); }
  static api::HostedAgent Pack(Service& s, const model::Agent& a) { return s.pack(a); }
  // Sets the list that pack reads for Listed, under the same mutex pack takes, without having to
  // bring an agent into service.
  static void Serving(Service& s, std::vector<std::string> names) {
    std::lock_guard<std::mutex> l(s.mu_);
    s.serving_ = std::move(names);
  }
};

namespace {

// "key field: message" of the typed failure fn throws; "ok" when it returns, the text of any
// other failure.
std::string Refusal(const std::function<void()>& fn) {
  // The typed failure is caught first so that its key and field are kept; the general handler
  // would leave only the text, marked as untyped.
  try {
    fn();
  } catch (const fail::Error& e) {
    return e.Key() + " " + e.Field() + ": " + e.Message();
  } catch (const std::exception& e) {
    return std::string("untyped: ") + e.what();
  }
  return "ok";
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Well-formed ids: the prefix and 32 lowercase hex digits. kPr1 sorts before kPr2, which the
// expected scope orders below rely on.
const std::string kOrg = "or_" + std::string(32, 'a');
const std::string kPr1 = "pr_" + std::string(32, '1');
const std::string kPr2 = "pr_" + std::string(32, '2');
const std::string kSj1 = "sj_" + std::string(32, '1');
const std::string kSk1 = "sk_" + std::string(32, 'b');

// The braces follow the field order of ScopeEntry: organization, project, subject.
model::ScopeEntry Org(const std::string& org) { return {org, "", ""}; }
model::ScopeEntry Pr(const std::string& project, const std::string& subject = "") {
  return {"", project, subject};
}

class FieldsTest : public testing::ServiceTest {
 protected:
  // The base fixture comes first, as it prepares what the new service and the tests use, such as
  // the home and work folders.
  void SetUp() override {
    ServiceTest::SetUp();
    svc_ = NewService();
  }

  // A valid agent on the claude harness in the test's folder.
  model::Agent Valid() {
    // Mode, model, effort, profile and trust are left empty, so a test that changes one field
    // meets only the checks for that field and the defaults show where nothing was set.
    model::Agent a;
    a.Name = "helper";
    a.Harness = "claude";
    a.Workdir = work_;
    return a;
  }

  std::unique_ptr<Service> svc_;
};

// Each name goes through ValidName alone, without a service, since the rule depends on nothing but
// the text.
TEST(NameRule, LettersMarksNumbersAndThreeMarks) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The pairs of 64 and 65 fix the limit from both sides, in one-byte and in wider letters, so a
  // limit counted in bytes would fail here. "..." passes because only the exact names "." and ".."
  // are refused, and " .. " shows that this is judged after trimming.
  const Case cases[] = {
      {"helper", true},
      {"a.b_c-D9", true},
      {"  helper\t", true},          // surrounding white space is trimmed
      {"\u3000helper\u00a0", true},  // Unicode white space too
      {std::string(64, 'x'), true},
      {Repeat("\u0436", 64), true},  // 64 Cyrillic letters, 128 bytes
      {Repeat("\u4e2d", 64), true},  // 64 CJK letters
      {std::string(65, 'x'), false},
      {Repeat("\u0436", 65), false},
      {"e\u0301t\u00e9", true},      // a combining mark
      {"\u0661\u0662\u0663", true},  // Arabic-Indic digits
      {"\u2167", true},              // a letter-like number (Roman numeral eight)
      {"", false},
      {"   ", false},
      {"two words", false},
      {"a/b", false},
      {"a:b", false},
      {"smile\U0001F600", false},
      {"bad\xff", false},
      // The agent's paths end in its name, and these two are no path's segment.
      {".", false},
      {"..", false},
      {" .. ", false},
      {"...", true},
      {".a", true},
      {"a..", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
}

// ScopeOf only converts: it neither sorts nor refuses, which is left to checkScope.
TEST(ScopeOfTest, TrimsKeepsOrderAndEmptiesNull) {
  std::vector<std::shared_ptr<api::AgentScope>> in;
  auto a = std::make_shared<api::AgentScope>();
  a->ProjectID = " " + kPr2 + " ";
  a->SubjectID = kSj1;
  // Has no counterpart in the stored entry, so the expected value below is the same as without it.
  a->Inactive = true;
  in.push_back(a);
  // The null pointer has to come back as an empty entry in the middle, not vanish and move the
  // organization up.
  in.push_back(nullptr);
  auto b = std::make_shared<api::AgentScope>();
  b->OrgID = "\t" + kOrg;
  in.push_back(b);
  EXPECT_EQ(ScopeOf(in), (std::vector<model::ScopeEntry>{
                             Pr(kPr2, kSj1),
                             {},
                             Org(kOrg),
                         }));
}

TEST(TrustNamedTest, Decisions) {
  EXPECT_EQ(TrustNamed("folder_trust", api::TrustDecision::UNSPECIFIED), "");
  EXPECT_EQ(TrustNamed("folder_trust", api::TrustDecision::TRUST), "trust");
  EXPECT_EQ(TrustNamed("folder_trust", api::TrustDecision::DISTRUST), "distrust");
  // The failure lands on the caller's field.
  EXPECT_EQ(Refusal([] { TrustNamed("edit.folder_trust", static_cast<api::TrustDecision>(7)); }),
            "agent.folder_trust_trust_distrust edit.folder_trust: folder_trust is trust or "
            "distrust");
}

// Each case spoils a valid agent, so the refusal can only come from that change. Cases that spoil
// two or more fields fix the order of the checks: the expected text names the one that has to
// speak first.
TEST_F(FieldsTest, CheckFieldsRefusals) {
  struct Case {
    std::string what;
    std::function<void(model::Agent&)> change;
    std::string want;
  };
  // The two harnesses differ in what they take. As the cases show, claude runs in four modes,
  // keeps the profile work and takes the efforts low and high; echo lists no modes and takes no
  // profile, model or effort.
  const std::vector<Case> cases = {
      {"no folder", [](model::Agent& a) { a.Workdir = " "; },
       "agent.give_folder_device_agent_starts workdir: give the folder on this device the agent "
       "starts in (workdir)"},
      // The folder is checked before the harness and the mode.
      {"folder first",
       [](model::Agent& a) {
         a.Workdir = "";
         a.Harness = "nope";
         a.Mode = "fast";
       },
       "agent.give_folder_device_agent_starts workdir: give the folder on this device the agent "
       "starts in (workdir)"},
      {"unknown mode name", [](model::Agent& a) { a.Mode = "fast"; },
       "agent.mode_must mode: mode must be plan, ask, edits, auto, dont_ask, bypass"},
      // The mode name is checked before the harness exists.
      {"mode before harness",
       [](model::Agent& a) {
         // Mode names are compared by case, so "Ask" is unknown although "ask" is one of the six.
         a.Mode = "Ask";
         a.Harness = "nope";
       },
       "agent.mode_must mode: mode must be plan, ask, edits, auto, dont_ask, bypass"},
      {"skills",
       [](model::Agent& a) {
         // The id itself is well formed, so the repetition is what gets refused.
         a.SkillIDs = {kSk1, kSk1};
       },
       "agent.skill_ids_must_distinct_sk skill_ids: skill ids must be distinct sk_ ids"},
      {"scope before harness",
       [](model::Agent& a) {
         // The harness is unknown too, but the scope is checked before the harness is looked up.
         a.Scope = {Pr("p")};
         a.Harness = "nope";
       },
       "agent.no_project_s_id_pr scope: \"p\" is no project's id (pr_ and 32 hex digits)"},
      {"unknown harness", [](model::Agent& a) { a.Harness = "nope"; },
       "agent.no_harness_device_quav_harness harness: no harness \"nope\" on this device (quav "
       "harness list)"},
      {"harness as it stands", [](model::Agent& a) { a.Harness = " claude"; },
       "agent.no_harness_device_quav_harness harness: no harness \" claude\" on this device (quav "
       "harness list)"},
      {"mode the harness lacks", [](model::Agent& a) { a.Mode = "auto"; },
       "agent.harness_has_no_mode_runs mode: harness claude has no auto mode: it runs in plan, "
       "ask, edits, bypass"},
      {"no profiles",
       [](model::Agent& a) {
         // An empty list of profiles gets a message of its own; the next case, on a harness that
         // has some, gets the one that lists them.
         a.Harness = "echo";
         a.Profile = "work";
       },
       "agent.device_keeps_no_profile_harness profile: this device keeps no profile for harness "
       "echo: add one under session.profiles.echo, or leave the profile out to run on that "
       "harness's own configuration"},
      {"other profile", [](model::Agent& a) { a.Profile = "home"; },
       "agent.device_keeps_no_profile_harness_2 profile: this device keeps no profile home for "
       "harness claude: it keeps work"},
      // The model's own check runs before the harness is asked whether it takes one.
      {"model with a space",
       [](model::Agent& a) {
         // echo takes no model at all, yet the refusal is about the form of the name, which proves
         // the order.
         a.Harness = "echo";
         a.Model = "big model";
       },
       "common.use_model_id_alias_without model: "},
      {"model with a dash",
       [](model::Agent& a) {
         a.Harness = "echo";
         a.Model = "-m";
       },
       "common.use_model_id_alias_without model: "},
      {"model too long", [](model::Agent& a) { a.Model = std::string(201, 'm'); },
       "common.must_1_characters_after_trimming model: "},
      {"harness takes no model",
       [](model::Agent& a) {
         // A well-formed name this time, so it passes the form check and is refused by the
         // harness.
         a.Harness = "echo";
         a.Model = "m1";
       },
       "agent.harness_device_takes_no_model model: harness echo on this device takes no model: "
       "leave it empty, or remove model from the definition"},
      {"no efforts",
       [](model::Agent& a) {
         // As with the profiles, a harness without effort levels has its own message instead of an
         // empty list.
         a.Harness = "echo";
         a.Effort = "low";
       },
       "agent.harness_takes_no_effort_level effort: harness echo takes no effort level: leave it "
       "empty"},
      {"other effort", [](model::Agent& a) { a.Effort = "max"; },
       "agent.harness_takes_effort_none_default effort: harness claude takes the effort low, "
       "high, or none for its default"},
      {"description over", [](model::Agent& a) { a.Description = Repeat("\u00e9", 501); },
       "agent.description_over_characters description: the description is over 500 characters"},
      {"instructions over", [](model::Agent& a) { a.Instructions = Repeat("\u4e2d", 20001); },
       "agent.instructions_over_characters instructions: the instructions are over 20000 "
       "characters"},
  };
  for (const Case& c : cases) {
    // A fresh agent for each case, since checkFields changes the one it is given and may stop
    // halfway.
    model::Agent a = Valid();
    c.change(a);
    // Only the beginning is compared below, so a case can end after the field. The cases with a
    // full message still fix all of its text up to there.
    std::string got = Refusal([&] { FieldsPeer::CheckFields(*svc_, a); });
    // A refusal of the model check is told by its key and field alone.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << "\n  got " << got;
  }
}

// One agent with untidy but valid values in every field that is tidied, then the defaults.
TEST_F(FieldsTest, CheckFieldsNormalisesAndDefaults) {
  model::Agent a = Valid();
  // The folder x does not exist and need not: "/./x/../" is resolved in the text of the path
  // before the file system is asked.
  a.Workdir = "  " + work_ + "/./x/../ ";
  // Ends in a no-break space, so trimming only ASCII white space would leave an unknown mode.
  a.Mode = " plan\u00a0";
  a.Model = "  opus ";
  a.Effort = "\thigh ";
  a.Profile = "work";
  // Both texts sit exactly on their limits, in characters of two and three bytes: 1000 and 60000
  // bytes, which a limit on bytes would refuse.
  a.Description = Repeat("\u00e9", 500);
  a.Instructions = Repeat("\u4e2d", 20000);
  // Given out of order on purpose. The projects come out first, as their organization is empty,
  // and kPr1 before kPr2.
  a.Scope = {Pr(kPr2), Org(kOrg), Pr(kPr1)};
  ASSERT_EQ(Refusal([&] { FieldsPeer::CheckFields(*svc_, a); }), "ok");
  EXPECT_EQ(a.Workdir, work_);
  EXPECT_EQ(a.Mode, "plan");
  EXPECT_EQ(a.Model, "opus");
  EXPECT_EQ(a.Effort, "high");
  EXPECT_EQ(a.FolderTrust, "trust");
  EXPECT_EQ(a.Scope, (std::vector<model::ScopeEntry>{Pr(kPr1), Pr(kPr2), Org(kOrg)}));

  // No mode: "ask"; a harness that lists no modes takes any of the six.
  model::Agent b = Valid();
  b.Harness = "echo";
  // A decision already made must survive; only an empty one is filled with "trust".
  b.FolderTrust = "distrust";
  ASSERT_EQ(Refusal([&] { FieldsPeer::CheckFields(*svc_, b); }), "ok");
  EXPECT_EQ(b.Mode, "ask");
  EXPECT_EQ(b.FolderTrust, "distrust");
  // auto and dont_ask are the telling ones: they pass here because echo lists no modes, while
  // claude refuses auto in the cases above.
  for (const char* mode : {"plan", "ask", "edits", "auto", "dont_ask", "bypass"}) {
    model::Agent c = Valid();
    c.Harness = "echo";
    c.Mode = mode;
    EXPECT_EQ(Refusal([&] { FieldsPeer::CheckFields(*svc_, c); }), "ok") << mode;
  }
}

TEST_F(FieldsTest, NoHarnessesHostsNoAgents) {
  Options o = Opts();
  // Assigning null empties the function, which checkFields tests before it looks at any field.
  o.Harnesses = nullptr;
  auto svc = NewService(std::move(o));
  model::Agent a = Valid();
  a.Workdir = "";  // checked after
  EXPECT_EQ(Refusal([&] { FieldsPeer::CheckFields(*svc, a); }),
            "agent.host_runs_no_sessions_so : this host runs no sessions, so it hosts no agents");
}

// Runs checkWorkdir alone, for the forms a folder can be written in and the folder or refusal each
// one gives.
TEST_F(FieldsTest, WorkdirForms) {
  const std::string file = work_ + "/notes.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the cases run.
  std::ofstream(file) << "x";
  struct Case {
    std::string given;
    std::string want;  // the folder given back, or the refusal
  };
  // The home folder is known here, so "~" is expanded. The backslash case also creates its folder,
  // as a missing one below home. The last case ends in a slash that cleaning removes: the stat
  // then finds the file itself, and the answer is "not a folder" and not "no folder".
  const std::vector<Case> cases = {
      {"~", home_},
      {" ~/ ", home_},
      {"~/work", work_},
      {"~/work/sub/..//", work_},
      {work_ + "/.", work_},
      {"\t" + home_ + "/x/../work/ ", work_},
      // On this system a backslash is no separator: it names a folder below the home folder.
      {"~\\notes", home_ + "/\\notes"},
      {"~work",
       "agent.workdir_must_absolute_path_not workdir: workdir must be an absolute path: "
       "\"~work\" is not"},
      {"work/sub",
       "agent.workdir_must_absolute_path_not workdir: workdir must be an absolute "
       "path: \"work/sub\" is not"},
      {"",
       "agent.give_folder_device_agent_starts workdir: give the folder on this device the "
       "agent starts in (workdir)"},
      {"\u3000",
       "agent.give_folder_device_agent_starts workdir: give the folder on this device "
       "the agent starts in (workdir)"},
      {file + "/", "agent.not_folder workdir: " + file + " is not a folder"},
  };
  for (const Case& c : cases) {
    std::string got;
    std::string refusal = Refusal([&] { got = FieldsPeer::CheckWorkdir(*svc_, c.given); });
    // got is filled only when the call returns; after a refusal it is still empty, so the text of
    // the refusal is compared instead.
    EXPECT_EQ(refusal == "ok" ? got : refusal, c.want) << c.given;
  }
}

// Covers the one case in which the check writes to the disk, and the borders of it.
TEST_F(FieldsTest, WorkdirMadeOnlyBelowHome) {
  // Below the home folder a missing folder is made with its parents.
  const std::string deep = home_ + "/new/deeper";
  // Neither new nor deeper exists yet, so both have to be made.
  EXPECT_EQ(FieldsPeer::CheckWorkdir(*svc_, "~/new/deeper"), deep);
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner's bits are compared, because the process's umask may take bits from the group
  // and others.
  EXPECT_EQ(st.st_mode & 0700, 0700);

  // Outside it, or beside it under a name that only begins like it, nothing is made.
  for (const std::string& w : {tmp_.path() + "/outside/x", home_ + "sick/x"}) {
    // The second path is the home path with "sick/x" put straight after it. It begins with the
    // same characters but lacks the slash that would place it below home, so a bare prefix test
    // would wrongly create it.
    EXPECT_EQ(Refusal([&] { FieldsPeer::CheckWorkdir(*svc_, w); }),
              "agent.no_folder_device workdir: no folder " + w + " on this device");
    EXPECT_FALSE(std::filesystem::exists(w)) << w;
  }

  // The home folder itself, missing, is not made.
  Options o = Opts();
  const std::string gone = tmp_.path() + "/gone";
  // A home folder that is known by name but not on the disk, unlike the fixture's own.
  o.Home = [gone] { return gone; };
  auto svc = NewService(std::move(o));
  // "~" becomes the home folder itself, which is not strictly below itself, so it is refused like
  // any missing folder.
  EXPECT_EQ(Refusal([&] { FieldsPeer::CheckWorkdir(*svc, "~"); }),
            "agent.no_folder_device workdir: no folder " + gone + " on this device");
  // Has to be checked before the next call, which does create this folder on the way to p.
  EXPECT_FALSE(std::filesystem::exists(gone));
  // Below it, it is made with the home folder as a parent.
  EXPECT_EQ(FieldsPeer::CheckWorkdir(*svc, "~/p"), gone + "/p");
}

TEST_F(FieldsTest, WorkdirWithoutHome) {
  Options o = Opts();
  // checkWorkdir swallows this failure and goes on without a home folder, so no untyped error may
  // reach the caller.
  o.Home = []() -> std::string { throw base::Error("no home folder"); };
  auto svc = NewService(std::move(o));
  // Without a home folder the "~" stays in the path, which is then not absolute. The message shows
  // the path as it was given.
  EXPECT_EQ(Refusal([&] { FieldsPeer::CheckWorkdir(*svc, "~/work"); }),
            "agent.workdir_must_absolute_path_not workdir: workdir must be an absolute path: "
            "\"~/work\" is not");
  EXPECT_EQ(FieldsPeer::CheckWorkdir(*svc, work_), work_);
  // The same place below the fixture's home could be created by svc_; here it cannot, because this
  // service knows no home folder to be below.
  EXPECT_EQ(Refusal([&] { FieldsPeer::CheckWorkdir(*svc, work_ + "/missing"); }),
            "agent.no_folder_device workdir: no folder " + work_ + "/missing on this device");
}

// Fixes the message for each kind of malformed entry, the limit, and the order of what comes back.
TEST_F(FieldsTest, ScopeChecks) {
  struct Case {
    std::string what;
    std::vector<model::ScopeEntry> scope;
    std::string want;
  };
  // Hex digits have to be lowercase, as the first case shows. The 51 entries are all empty and
  // would each be refused for their project id, so the message about the number proves that the
  // size is checked before any entry.
  const std::vector<Case> cases = {
      {"bad org",
       {Org("or_" + std::string(32, 'A'))},
       "agent.no_organization_s_id_32 scope: \"or_" + std::string(32, 'A') +
           "\" is no organization's id (or_ and 32 hex digits)"},
      {"org with project",
       {{kOrg, kPr1, ""}},
       "agent.organization_s_entry_names_no scope: an organization's entry names no project or "
       "subject"},
      {"org with subject",
       {{kOrg, "", kSj1}},
       "agent.organization_s_entry_names_no scope: an organization's entry names no project or "
       "subject"},
      {"empty entry",
       {{}},
       "agent.no_project_s_id_pr scope: \"\" is no project's id (pr_ and 32 hex digits)"},
      {"short project",
       {Pr("pr_" + std::string(31, '1'))},
       "agent.no_project_s_id_pr scope: \"pr_" + std::string(31, '1') +
           "\" is no project's id (pr_ and 32 hex digits)"},
      {"subject without project",
       {Pr("", kSj1)},
       "agent.no_project_s_id_pr scope: \"\" is no project's id (pr_ and 32 hex digits)"},
      {"bad subject",
       {Pr(kPr1, "sj_x")},
       "agent.no_subject_s_id_sj scope: \"sj_x\" is no subject's id (sj_ and 32 hex digits)"},
      {"project twice",
       {Pr(kPr1), Pr(kPr2), Pr(kPr1)},
       "agent.scope_names_twice scope: the scope names " + kPr1 + " twice"},
      {"subject twice",
       {Pr(kPr1, kSj1), Pr(kPr1, kSj1)},
       "agent.scope_names_twice scope: the scope names " + kPr1 + "/" + kSj1 + " twice"},
      {"org twice",
       {Org(kOrg), Org(kOrg)},
       "agent.scope_names_twice scope: the scope names " + kOrg + " twice"},
      {"51 entries", std::vector<model::ScopeEntry>(51, model::ScopeEntry{}),
       "agent.scope_holds_at_most_entries scope: a scope holds at most 50 entries, not 51"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal([&] { FieldsPeer::CheckScope(*svc_, c.scope); }), c.want) << c.what;
  }

  // Fifty distinct entries pass; any order comes back sorted by org, project and subject.
  std::vector<model::ScopeEntry> fifty;
  // Counts down from 49 to 0, so the entries arrive in exactly the reverse of the sorted order and
  // an unsorted result could not pass.
  for (int i = 0; i < 50; ++i) {
    // Room for the 32 digits and the terminating zero; "%032x" pads with zeros to the full length
    // an id needs.
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", 49 - i);
    fifty.push_back(Pr("pr_" + std::string(hex)));
  }
  std::vector<model::ScopeEntry> got = FieldsPeer::CheckScope(*svc_, fifty);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));

  // A project without a subject sorts before the same project with one, since the empty text comes
  // first. The two are different entries and not a repetition.
  EXPECT_EQ(FieldsPeer::CheckScope(*svc_, {Org(kOrg), Pr(kPr2), Pr(kPr1, kSj1), Pr(kPr1)}),
            (std::vector<model::ScopeEntry>{Pr(kPr1), Pr(kPr1, kSj1), Pr(kPr2), Org(kOrg)}));
}

// put is called without checkFields before it, so the defaults found in the store can only come
// from put.
TEST_F(FieldsTest, PutFillsModeAndTrust) {
  model::Agent a = Valid();
  a.Created = a.Updated = 1000;
  // Written in one transaction and read back in another, so the values are those that were stored
  // and not those in memory; a is passed as const and keeps its empty fields.
  st_->Commit([&](store::Tx& tx) { FieldsPeer::Put(*svc_, tx, a); });
  std::optional<model::Agent> got;
  st_->Read([&](store::Tx& tx) { got = dal::Get(tx, "helper"); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Mode, "ask");
  EXPECT_EQ(got->FolderTrust, "trust");
}

// A full agent first, then a nearly empty one, to tell values that are sent from those that are
// left unset.
TEST_F(FieldsTest, PackFields) {
  model::Agent a = Valid();
  a.Description = "helps";
  a.Instructions = "be brief";
  // Milliseconds since the Unix epoch. The two times differ by 123, which has to show up as the
  // fraction .123 in the second timestamp.
  a.Created = 1797501600000;
  a.Updated = 1797501600123;
  a.Paused = true;
  a.Model = "opus";
  a.Mode = "dont_ask";
  a.FolderTrust = "distrust";
  a.Scope = {Pr(kPr1), Pr(kPr1, kSj1), Org(kOrg)};
  a.SkillIDs = {kSk1};
  // The agent's name is second in the list, so Listed has to come from a search of all of it.
  FieldsPeer::Serving(*svc_, {"other", "helper"});

  api::HostedAgent h = FieldsPeer::Pack(*svc_, a);
  EXPECT_EQ(h.Name, "helper");
  EXPECT_EQ(h.Description, "helps");
  EXPECT_EQ(h.Instructions, "be brief");
  EXPECT_EQ(h.Harness, "claude");
  EXPECT_TRUE(h.Listed);
  EXPECT_FALSE(h.Problem);
  EXPECT_EQ(h.CreatedAt, "2026-12-17T10:00:00.000Z");
  EXPECT_EQ(h.UpdatedAt, "2026-12-17T10:00:00.123Z");
  EXPECT_TRUE(h.Paused);
  // pack does not fill in the definition document; Effort and Profile below are unset because the
  // agent has none.
  EXPECT_FALSE(h.Definition);
  EXPECT_FALSE(h.Effort);
  EXPECT_EQ(h.Model, "opus");
  EXPECT_FALSE(h.Profile);
  EXPECT_EQ(h.Workdir, work_);
  EXPECT_EQ(h.Mode, api::AgentMode::DONT_ASK);
  EXPECT_EQ(h.FolderTrust, api::TrustDecision::DISTRUST);
  EXPECT_EQ(h.SkillIds, std::vector<std::string>{kSk1});
  ASSERT_TRUE(h.Scope);
  ASSERT_EQ(h.Scope->size(), 3u);
  // Read as JSON to see the difference between unset and empty: a project entry has no org_id key
  // at all, while the organization entry below still sends an empty project_id.
  EXPECT_EQ(api::ToJSON(*(*h.Scope)[0]), "{\"project_id\":\"" + kPr1 + "\"}");
  EXPECT_EQ(api::ToJSON(*(*h.Scope)[1]),
            "{\"project_id\":\"" + kPr1 + "\",\"subject_id\":\"" + kSj1 + "\"}");
  EXPECT_EQ(api::ToJSON(*(*h.Scope)[2]), "{\"project_id\":\"\",\"org_id\":\"" + kOrg + "\"}");

  // The bare agent: not listed, ASK for a mode without a name, TRUST, an empty list of skills,
  // an empty folder still sent.
  model::Agent bare;
  bare.Name = "bare";
  bare.Harness = "echo";
  // No mode has this name, so the lookup in pack finds nothing and its fallback is what gets
  // tested.
  bare.Mode = "sometimes";
  api::HostedAgent b = FieldsPeer::Pack(*svc_, bare);
  EXPECT_FALSE(b.Listed);
  EXPECT_EQ(b.Mode, api::AgentMode::ASK);
  EXPECT_EQ(b.FolderTrust, api::TrustDecision::TRUST);
  // An agent without a scope has no list at all, unlike the skills, which are sent as an empty
  // list.
  EXPECT_FALSE(b.Scope);
  std::string json = api::ToJSON(b);
  EXPECT_NE(json.find("\"skill_ids\":[]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"workdir\":\"\""), std::string::npos) << json;
}

// Walks through the sources of Problem from the lowest to the highest rank, on one agent whose
// folder is taken away and put back.
TEST_F(FieldsTest, PackProblems) {
  const std::string dir = home_ + "/project";
  std::filesystem::create_directories(dir);
  model::Agent a = Valid();
  a.Workdir = dir;
  EXPECT_FALSE(FieldsPeer::Pack(*svc_, a).Problem);

  // The folder is looked at each time: gone, then back.
  std::filesystem::remove(dir);
  EXPECT_EQ(FieldsPeer::Pack(*svc_, a).Problem,
            "its folder " + dir + " is no longer on this device");
  // A file under the folder's name is no folder to start in, so it is reported just like a missing
  // one.
  std::ofstream(dir) << "now a file";
  EXPECT_EQ(FieldsPeer::Pack(*svc_, a).Problem,
            "its folder " + dir + " is no longer on this device");
  std::filesystem::remove(dir);
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(FieldsPeer::Pack(*svc_, a).Problem);

  // The stored offer problem comes first.
  a.Problem = "the server refuses it";
  // Now two problems hold at once, the stored text and the missing folder, which shows that the
  // stored one wins.
  std::filesystem::remove(dir);
  EXPECT_EQ(FieldsPeer::Pack(*svc_, a).Problem, "the server refuses it");

  // Cleared first, or the stored text would hide the problem of the empty folder.
  a.Problem = "";
  a.Workdir = "";
  EXPECT_EQ(FieldsPeer::Pack(*svc_, a).Problem,
            "it has no folder to start in: edit it to give one");
}

// Checks the exact text, since the order of the keys and the omission of empty values are part of
// the document's form.
TEST(DefinitionTest, KeysInOrderEmptyLeftOut) {
  model::Agent a;
  // The name, folder and profile are set to show that they do not reach the document; only the
  // harness and the mode appear below.
  a.Name = "ignored";
  a.Harness = "echo";
  a.Mode = "ask";
  a.Workdir = "/w";
  a.Profile = "p";
  EXPECT_EQ(Definition(a), R"({"harness":"echo","mode":"ask"})");

  model::Agent none;
  // The harness is written even when it is empty, so the document always has at least this key.
  EXPECT_EQ(Definition(none), R"({"harness":""})");

  model::Agent full;
  full.Description = "d";
  full.Harness = "claude";
  full.Instructions = "i <b>";
  full.Effort = "high";
  full.Model = "opus";
  full.Mode = "plan";
  EXPECT_EQ(Definition(full),
            R"({"description":"d","harness":"claude","instructions":"i \u003cb\u003e",)"
            R"("effort":"high","model":"opus","mode":"plan"})");
  // The whole agent compares equal only because full sets no field outside the document; a name or
  // a folder would be lost on the way.
  EXPECT_EQ(FromDefinition(Definition(full)), full);
}

TEST(DefinitionTest, FromDefinitionReadsAndRefuses) {
  // Holds all five keys that are read and dropped, next to ones that are kept. None of the five
  // leaves a trace in the expected agent.
  model::Agent got = FromDefinition(
      R"({"harness":"claude","mode":"plan","access":"full","approve":"x","sessions":"s",)"
      R"("after":"a","max_tasks":3,"model":"m"})");
  model::Agent want;
  want.Harness = "claude";
  want.Mode = "plan";
  want.Model = "m";
  EXPECT_EQ(got, want);

  // The same key, field and opening words precede every decoder message, so the cases below hold
  // only the part that differs.
  const std::string refused =
      "agent.not_agent_s_definition definition: not an agent's "
      "definition: ";
  struct Case {
    std::string text;
    std::string detail;  // the start of the decoder's message
  };
  // A name or a folder in the document is refused as an unknown key, not ignored. max_tasks is
  // dropped after reading but its type still counts, so the text "3" in place of a number is
  // refused.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"harness: claude", "invalid character"},
      {R"({"harness":"echo","name":"x"})", "json: unknown field \"name\""},
      {R"({"harness":"echo","workdir":"/w"})", "json: unknown field \"workdir\""},
      {R"({"harness":7})", "json: harness must be a string"},
      {R"({"max_tasks":"3"})", "json: max_tasks must be a whole number"},
      {R"(["echo"])", "json: the definition must be an object"},
      {R"({"harness":"echo")", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    std::string r = Refusal([&] { FromDefinition(c.text); });
    // Compares only as much as the case states, because the decoder may add more after it, such as
    // the character it stumbled on.
    EXPECT_EQ(r.substr(0, refused.size() + c.detail.size()), refused + c.detail) << c.text;
  }
}

}  // namespace
}  // namespace quav::agent::service
