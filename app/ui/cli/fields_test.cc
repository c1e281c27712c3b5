/*
 * Checks how command-line text becomes a filled request record and what can then be read back from
 * it: typed members, command ids, query values and paths. Most tests bind a fresh record with
 * fields, feed it through set as a command line would, and look at the result through rec, as JSON
 * or through the fieldSet's own answers. Single conversions and their refusals form one table run
 * by the Assign suite; what depends on several calls in order has tests of its own. The working
 * folder and the two cached flag sets belong to the whole process, so the tests that touch them
 * must not rely on running first or alone.
 */
#include "app/ui/cli/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"

namespace quav::cli {
namespace {

using ::testing::ElementsAre;

// Views the record behind the untyped pointer as R. Nothing checks the cast, so R must be the type
// whose kDescription was given to fields. The reference points into the record that fs holds and
// shows what later set calls write.
template <class R>
R& rec(const fieldSet& fs) {
  return *static_cast<R*>(fs.v.get());
}

// Keeps the order of list, so an ElementsAre on the result checks the declaration order as well as
// the names.
std::vector<std::string> flagsOf(const fieldSet& fs) {
  std::vector<std::string> out;
  for (const field& f : fs.list) out.push_back(f.flag);
  return out;
}

TEST(Fields, BindsTopLevelMembers) {
  fieldSet fs = fields(api::SendMessageRequest::kDescription);
  EXPECT_THAT(flagsOf(fs), ElementsAre("command-id", "id", "text", "memory-refs", "quote",
                                       "session-refs", "people"));
  const field* cmd = fs.find("command-id");
  ASSERT_NE(cmd, nullptr);
  EXPECT_TRUE(cmd->commandID);
  EXPECT_EQ(cmd->json, "write_meta");
  EXPECT_TRUE(fs.find("id")->path);
  EXPECT_TRUE(fs.find("text")->required);
  EXPECT_FALSE(fs.find("memory-refs")->required);
  // Lookup takes the flag's spelling with "-" only; the JSON name with "_" is unknown to find,
  // which gives null, and to set, which throws.
  EXPECT_EQ(fs.find("memory_refs"), nullptr);
  EXPECT_EQ(base::FailureText([&] { fs.set("memory_refs", "m_1"); }), "unknown flag --memory_refs");

  // A command id fills the write meta, which is made for it.
  auto& r = rec<api::SendMessageRequest>(fs);
  // The null check comes before the set, to show that the nested record is made by that call and
  // not by the binding.
  ASSERT_EQ(r.WriteMeta, nullptr);
  fs.set("command-id", "c-1");
  ASSERT_NE(r.WriteMeta, nullptr);
  EXPECT_EQ(r.WriteMeta->CommandID, "c-1");
  EXPECT_TRUE(fs.find("command-id")->set);
  EXPECT_EQ(fs.pathFields().size(), 1u);
  EXPECT_EQ(fs.pathFields()[0].flag, "id");
  // The path parameter id was not given either, but missing leaves path parameters out, so only
  // text is named.
  EXPECT_THAT(fs.missing(), ElementsAre("text"));
}

// Here the command id is a plain text member of the request itself, with no write meta around it;
// the flag is still "command-id".
TEST(Fields, CommandIdMember) {
  fieldSet fs = fields(api::DeleteProjectRequest::kDescription);
  EXPECT_THAT(flagsOf(fs), ElementsAre("command-id", "id", "expected-version"));
  fs.set("command-id", "c-9");
  EXPECT_EQ(rec<api::DeleteProjectRequest>(fs).CommandID, "c-9");
  EXPECT_EQ(fs.ensureCommandID(), "c-9");
  EXPECT_FALSE(fs.generatedID);
}

// One text given to one flag of a real request, and what it must give.
struct assignCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  std::string name;
  const api::model::RecordDesc* desc;
  std::string flag;
  std::string text;
  std::string error;  // empty: accepted
  std::string json;   // the request's JSON afterwards, when accepted and not empty
};

// Leaves error empty, which the test reads as "the text must be accepted".
assignCase ok(std::string name, const api::model::RecordDesc* desc, std::string flag,
              std::string text, std::string json) {
  return {std::move(name), desc, std::move(flag), std::move(text), "", std::move(json)};
}
// The error must not be empty, or the case would count as one that expects acceptance.
assignCase no(std::string name, const api::model::RecordDesc* desc, std::string flag,
              std::string text, std::string error) {
  return {std::move(name), desc, std::move(flag), std::move(text), std::move(error), ""};
}

class Assign : public ::testing::TestWithParam<assignCase> {};

// Each case gets its own record, so no case sees a value left by another.
TEST_P(Assign, Text) {
  const assignCase& c = GetParam();
  fieldSet fs = fields(*c.desc);
  // The text is empty when set throws nothing, so one comparison covers both accepted and refused
  // cases.
  std::string err = base::FailureText([&] { fs.set(c.flag, c.text); });
  EXPECT_EQ(err, c.error);
  if (c.error.empty() && !c.json.empty()) {
    // Comparing the whole JSON also catches a change to a member that the flag should not touch.
    // Absent optional members are left out of it, while members such as write_meta, id and text
    // appear as null or "" even when not given.
    EXPECT_EQ(api::model::WriteJSON(*c.desc, fs.v.get()), c.json);
  }
}

// The cases keep just the address of a description; it is read when a test binds its record.
const auto* kImport = &api::ImportConversationsRequest::kDescription;
const auto* kSend = &api::SendMessageRequest::kDescription;
const auto* kProjects = &api::ListProjectsRequest::kDescription;
const auto* kUpdateProject = &api::UpdateProjectRequest::kDescription;
const auto* kRules = &api::SetWebhookRulesRequest::kDescription;
const auto* kSubs = &api::SetWebhookSubscriptionsRequest::kDescription;
const auto* kCreateAgent = &api::CreateAgentRequest::kDescription;

// A string_view, so the cases that use it build a std::string explicitly for the parameter of no.
constexpr std::string_view kChoiceRefused =
    "--conversations must be HARNESS:ID[:FINGERPRINT], as a preview prints it";

// Some neighbouring cases mark a boundary together. "codex:c1:fp:x:y" is cut at the first two
// colons, so the fingerprint keeps the rest, "fp:x:y"; a third part that is present but empty is
// refused. "web/sj_1" gives a project and a subject, while "team/web" stays one project id.
// "@@ann" loses one "@". "[]" clears rules just in that exact spelling, since "[ ]" is refused.
// The function at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Assign,
    ::testing::Values(
        // Integers, as typed: a sign is taken, a blank is not, the width is the member's.
        ok("i32_max", kImport, "limit", "2147483647", R"({"write_meta":null,"limit":2147483647})"),
        no("i32_over", kImport, "limit", "3000000000", "--limit must be an integer"),
        ok("i32_plus", kImport, "limit", "+5", R"({"write_meta":null,"limit":5})"),
        ok("i32_minus", kImport, "limit", "-5", R"({"write_meta":null,"limit":-5})"),
        no("i32_blank", kImport, "limit", " 5", "--limit must be an integer"),
        no("i32_word", kImport, "limit", "five", "--limit must be an integer"),
        no("i32_empty", kImport, "limit", "", "--limit must be an integer"),
        // Booleans: Go's words, untrimmed.
        ok("bool_T", kImport, "preview", "T", R"({"write_meta":null,"preview":true})"),
        ok("bool_False", kImport, "preview", "False", R"({"write_meta":null,"preview":false})"),
        no("bool_yes", kImport, "preview", "yes", "--preview must be true or false"),
        no("bool_tRUE", kImport, "preview", "tRUE", "--preview must be true or false"),
        no("bool_blank", kImport, "preview", "true ", "--preview must be true or false"),
        // Enumerations: names in any case, never numbers.
        ok("enum_upper", kProjects, "state", "ARCHIVED", R"({"state":2})"),
        ok("enum_mixed", kProjects, "state", "Active", R"({"state":1})"),
        no("enum_number", kProjects, "state", "1", "--state must be one of active, archived"),
        no("enum_unspecified", kProjects, "state", "unspecified",
           "--state must be one of active, archived"),
        // Records given as words.
        ok("person_at", kSend, "people", "@ann",
           R"({"write_meta":null,"id":"","text":"","people":[{"username":"ann"}]})"),
        ok("person_two_at", kSend, "people", "@@ann",
           R"({"write_meta":null,"id":"","text":"","people":[{"username":"@ann"}]})"),
        ok("person_json", kSend, "people", R"( {"USERNAME":"bo","extra":1})",
           R"({"write_meta":null,"id":"","text":"","people":[{"username":"bo"}]})"),
        ok("session_ref", kSend, "session-refs", " se_1 ",
           R"({"write_meta":null,"id":"","text":"","session_refs":[{"id":"se_1","title":""}]})"),
        no("record_word", kSend, "quote", "hello", "--quote must be a JSON object"),
        // Conversation choices.
        ok("choice_two", kImport, "conversations", "claude:abc",
           R"({"write_meta":null,"conversations":[{"harness":"claude","conversation":"abc"}]})"),
        ok("choice_colons", kImport, "conversations", "codex:c1:fp:x:y",
           R"({"write_meta":null,"conversations":[{"harness":"codex","conversation":"c1","fingerprint":"fp:x:y"}]})"),
        no("choice_one", kImport, "conversations", "claude", std::string(kChoiceRefused)),
        no("choice_no_harness", kImport, "conversations", ":abc", std::string(kChoiceRefused)),
        no("choice_no_id", kImport, "conversations", "claude::fp", std::string(kChoiceRefused)),
        no("choice_empty_third", kImport, "conversations",
           "claude:abc:", std::string(kChoiceRefused)),
        // Scopes of an agent.
        ok("scope_none", kCreateAgent, "scope", "NONE",
           R"({"write_meta":null,"name":"","harness":"","scope":[]})"),
        ok("scope_org", kCreateAgent, "scope", "ORG: acme ",
           R"({"write_meta":null,"name":"","harness":"","scope":[{"project_id":"","org_id":"acme"}]})"),
        no("scope_org_empty", kCreateAgent, "scope",
           "org:  ", "--scope org:ORG takes an organization's slug"),
        ok("scope_subject", kCreateAgent, "scope", "web/sj_1",
           R"({"write_meta":null,"name":"","harness":"","scope":[{"project_id":"web","subject_id":"sj_1"}]})"),
        ok("scope_slash_name", kCreateAgent, "scope", "team/web",
           R"({"write_meta":null,"name":"","harness":"","scope":[{"project_id":"team/web"}]})"),
        no("scope_no_project", kCreateAgent, "scope", "/sj_1",
           "--scope takes PROJECT, PROJECT/SUBJECT or org:ORG, or none"),
        // Empty lists that clear.
        ok("skills_none", kCreateAgent, "skill-ids", " NONE ",
           R"({"write_meta":null,"name":"","harness":"","skill_ids":[]})"),
        ok("skills_word", kCreateAgent, "skill-ids", "sk_1",
           R"({"write_meta":null,"name":"","harness":"","skill_ids":["sk_1"]})"),
        ok("rules_empty", kRules, "rules", "[]", R"({"write_meta":null,"id":"","rules":[]})"),
        no("rules_spaced", kRules, "rules", "[ ]", "--rules must be a JSON object"),
        ok("subscriptions_empty", kSubs, "subscriptions", "[]",
           R"({"write_meta":null,"id":"","subscriptions":[]})"),
        // Elsewhere "[]" is just text.
        ok("memory_refs_brackets", kSend, "memory-refs", "[]",
           R"({"write_meta":null,"id":"","text":"","memory_refs":["[]"]})"),
        // Text stays as typed.
        ok("text_untrimmed", kUpdateProject, "name", " a b ",
           R"({"write_meta":null,"id":"","name":" a b "})")),
    [](const auto& info) { return info.param.name; });

TEST(Fields, BadJsonSaysWhy) {
  fieldSet fs = fields(api::SendMessageRequest::kDescription);
  // The opening brace makes this an attempt at JSON, so the refusal goes on after the colon with a
  // reason; the plain word "hello" in the table gets the message without one.
  std::string err = base::FailureText([&] { fs.set("quote", "{nope"); });
  EXPECT_TRUE(err.starts_with("--quote must be a JSON object: ")) << err;
  // Only the presence of a reason is checked, so the JSON reader may change its wording.
  EXPECT_GT(err.size(), std::string("--quote must be a JSON object: ").size()) << err;
}

TEST(Fields, RefusedValueLeavesOptionalAlone) {
  fieldSet fs = fields(api::ImportConversationsRequest::kDescription);
  fs.set("limit", "7");
  // The refused text comes after a good one, to show that a failed conversion neither clears nor
  // overwrites the 7 already stored.
  EXPECT_FALSE(base::FailureText([&] { fs.set("limit", "x"); }).empty());
  EXPECT_EQ(rec<api::ImportConversationsRequest>(fs).Limit, 7);
  EXPECT_FALSE(rec<api::ImportConversationsRequest>(fs).Preview.has_value());
}

// A list flag appends in the order given, with no sorting: "m_2" stays before "m_1". A flag of a
// single value keeps the last text.
TEST(Fields, RepeatedFlags) {
  fieldSet fs = fields(api::SendMessageRequest::kDescription);
  fs.set("memory-refs", "m_2");
  fs.set("memory-refs", "m_1");
  fs.set("text", "first");
  fs.set("text", "last");
  auto& r = rec<api::SendMessageRequest>(fs);
  EXPECT_THAT(*r.MemoryRefs, ElementsAre("m_2", "m_1"));
  EXPECT_EQ(r.Text, "last");

  // "none" adds no scope but keeps what earlier occurrences added.
  fieldSet agent = fields(api::CreateAgentRequest::kDescription);
  agent.set("scope", "web");
  agent.set("scope", "none");
  agent.set("scope", "org:acme");
  const auto& scopes = *rec<api::CreateAgentRequest>(agent).Scope;
  // Stops the test on a wrong size, since the next lines index the list.
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0]->ProjectID, "web");
  EXPECT_EQ(scopes[1]->GetOrgID(), "acme");
}

TEST(Fields, ZeroWords) {
  fieldSet fs = fields(api::UpdateProjectRequest::kDescription);
  // The words must be in place before the set calls that use them. Without its entry, "None" for
  // name would be stored as ordinary text.
  fs.zeroes = {{"state", "clear"}, {"name", "none"}};
  fs.set("state", "active");
  // The state is given a value first, so that the zero word is seen to remove it. The word matches
  // in any case and with blanks around it.
  fs.set("state", " CLEAR ");
  fs.set("name", "None");
  auto& r = rec<api::UpdateProjectRequest>(fs);
  EXPECT_FALSE(r.State.has_value());
  EXPECT_FALSE(r.Name.has_value());
  // A cleared member is absent from the record just like one not given; this mark is what tells
  // the two apart.
  EXPECT_TRUE(fs.find("state")->set);
}

TEST(Fields, EnsureCommandID) {
  // No command id at all.
  fieldSet list = fields(api::ListProjectsRequest::kDescription);
  // A request without a command id member is no error here: the text is empty and nothing is
  // marked as generated.
  EXPECT_EQ(list.ensureCommandID(), "");
  EXPECT_FALSE(list.generatedID);

  // Given by the person.
  fieldSet given = fields(api::SendMessageRequest::kDescription);
  given.set("command-id", "mine");
  EXPECT_EQ(given.ensureCommandID(), "mine");
  EXPECT_FALSE(given.generatedID);

  // Made here, once.
  fieldSet made = fields(api::SendMessageRequest::kDescription);
  std::string id = made.ensureCommandID();
  EXPECT_TRUE(made.generatedID);
  // 4 characters of "cli-" and 16 digits make 20.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_TRUE(id.starts_with("cli-"));
  // The search starts at position 4, after the prefix, whose "l", "i" and "-" are not hexadecimal
  // digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  EXPECT_EQ(rec<api::SendMessageRequest>(made).WriteMeta->CommandID, id);
  // A second call returns the id already in the record, so a request sent again carries the same
  // one.
  EXPECT_EQ(made.ensureCommandID(), id);
  // 16 hexadecimal digits are 64 random bits, so two equal ids by chance are not a practical
  // concern.
  EXPECT_NE(newCommandID(), newCommandID());
  EXPECT_THAT(made.missing(), ElementsAre("text"));
}

// A write that carries another write's request gives it a command id made from its own, the same
// on every retry, unless the person wrote one into it.
TEST(Fields, ANestedWriteGetsItsCommandIDFromTheOuter) {
  struct Case {
    std::string session, id, want;
  };
  // In the first case the outer id "d1", a "." and the member's name "session" give "d1.session".
  // In the second the nested record brings its own write_meta, which stays as written.
  const Case cases[] = {
      {R"({"agent_name":"demo"})", "d1", "d1.session"},
      {R"({"agent_name":"demo","write_meta":{"command_id":"mine"}})", "d1", "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    fieldSet fs = fields(api::DispatchRequest::kDescription);
    // The nested record must be there before ensureCommandID runs, because that call is what hands
    // the id down to it.
    fs.set("session", c.session);
    fs.set("command-id", c.id);
    // The result is the outer id in both cases; the nested one is seen only in the record.
    EXPECT_EQ(fs.ensureCommandID(), c.id);
    const api::DispatchRequest& r = rec<api::DispatchRequest>(fs);
    // Both pointers are checked first, as the lines below follow them.
    ASSERT_TRUE(r.Session && r.Session->WriteMeta);
    EXPECT_EQ(r.Session->WriteMeta->CommandID, c.want);
    EXPECT_EQ(r.Session->GetAgentName(), "demo");
  }
  // Without the record nothing is made for it.
  fieldSet none = fields(api::DispatchRequest::kDescription);
  // The outer id is still made, but an absent nested write stays null and is not created just to
  // hold an id.
  none.ensureCommandID();
  EXPECT_EQ(rec<api::DispatchRequest>(none).Session, nullptr);
}

TEST(Fields, Enumerations) {
  auto names = enumNames(api::kProjectStateDescription);
  // Two names, as the one for "unspecified" is left out: names are taken from the number 1 up.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("archived"), 2);
  EXPECT_THAT(enumList(names), ElementsAre("active", "archived"));
}

// Three flags are given but two names come out: slug belongs to the path. The repeated limit
// leaves one value, the last, while usernames keeps both in the order typed.
TEST(Fields, Query) {
  fieldSet fs = fields(api::ListOrgMembersRequest::kDescription);
  fs.set("slug", "acme");
  fs.set("limit", "20");
  fs.set("usernames", "bo");
  fs.set("usernames", "al");
  fs.set("limit", "30");
  queryValues q = fs.query();
  // The size is checked before the lookups below, because operator[] on a map adds an entry for a
  // name it lacks.
  EXPECT_EQ(q.size(), 2u);
  EXPECT_THAT(q["limit"], ElementsAre("30"));
  EXPECT_THAT(q["usernames"], ElementsAre("bo", "al"));

  fieldSet projects = fields(api::ListProjectsRequest::kDescription);
  projects.set("state", "archived");
  projects.set("personal", "false");
  q = projects.query();
  // The word typed was "archived"; the query carries the enumeration's number.
  EXPECT_THAT(q["state"], ElementsAre("2"));
  // A false that was given is still sent, so it differs from a flag left out.
  EXPECT_THAT(q["personal"], ElementsAre("false"));
  // Uses count, since q["limit"] would itself create the entry.
  EXPECT_EQ(q.count("limit"), 0u);
}

TEST(Fields, FieldText) {
  fieldSet fs = fields(api::ListProjectsRequest::kDescription);
  EXPECT_EQ(fs.fieldText("limit"), "");
  // An unknown flag gives empty text here, where set would throw.
  EXPECT_EQ(fs.fieldText("nothing"), "");
  fs.set("limit", "-3");
  // "1" is one of the accepted words for true; it reads back as "true", not as typed.
  fs.set("personal", "1");
  fs.set("org", "  acme ");
  EXPECT_EQ(fs.fieldText("limit"), "-3");
  EXPECT_EQ(fs.fieldText("personal"), "true");
  // The blanks go when the text is read; set stores text as typed.
  EXPECT_EQ(fs.fieldText("org"), "acme");

  fieldSet send = fields(api::SendMessageRequest::kDescription);
  send.set("id", "se_1");
  const field* id = send.find("id");
  // The description and the slot must come from the same field, since the first tells how to read
  // the second.
  EXPECT_EQ(pathText(*id->desc, send.value(*id)), "se_1");
}

// The results are compared as whole texts, so spacing and line breaks around a masked value must
// survive. In the first case the value ends at the quote after the escaped backslash, not at the
// escaped quote inside it. The number 12 stays, as only string values are masked. A quoted name
// inside a note, or "password" as a list element, is not a member name, and "values" does not
// match the secret "value".
TEST(Fields, MaskSecrets) {
  struct {
    std::string in, secret, want;
  } cases[] = {
      {R"({"username": "ann", "password": "a\"b\\", "x": 1})", "",
       R"({"username": "ann", "password": "***", "x": 1})"},
      {R"({"password":12,"current_password" :  "p","new_password":"q"})", "",
       R"({"password":12,"current_password" :  "***","new_password":"***"})"},
      {R"({"note":"\"password\": \"x\"","value":"s3","values":"t"})", "value",
       R"({"note":"\"password\": \"x\"","value":"***","values":"t"})"},
      {R"({"a":{"password":"deep"},"b":["password","x"]})", "",
       R"({"a":{"password":"***"},"b":["password","x"]})"},
      {"{\n  \"password\": \"line\"\n}", "", "{\n  \"password\": \"***\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecrets(c.in, c.secret), c.want) << c.in;
}

TEST(Fields, AbsoluteWorkdir) {
  base::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The second half of the buffer takes the new folder, so the starting folder at its front stays
  // intact for the way back, given a path under 2048 bytes. Asking the system for the folder
  // matters where the temporary path runs through a symbolic link, as getcwd gives the resolved
  // one.
  std::string cwd = ::getcwd(old + 2048, 2048);
  // For "a/./b/../c" the "." drops out and "b/.." cancels, leaving "a/c" under the current folder;
  // ".." gives its parent. "/abs/../x" is already absolute and is not even shortened.
  struct {
    std::string in, want;
  } cases[] = {
      {"a/./b/../c", cwd + "/a/c"},
      {"..", cwd.substr(0, cwd.rfind('/'))},
      {"/abs/../x", "/abs/../x"},
      {"~/code", "~/code"},
      {"", ""},
  };
  for (const auto& c : cases) {
    fieldSet fs = fields(api::CreateAgentRequest::kDescription);
    fs.set("workdir", c.in);
    absoluteWorkdir(fs);
    EXPECT_EQ(rec<api::CreateAgentRequest>(fs).GetWorkdir(), c.want) << c.in;
  }
  // Not given: nothing to do, also for a command without the flag.
  fieldSet unset = fields(api::CreateAgentRequest::kDescription);
  absoluteWorkdir(unset);
  // The hook must not turn an absent member into an empty one.
  EXPECT_FALSE(rec<api::CreateAgentRequest>(unset).Workdir.has_value());
  fieldSet none = fields(api::ListProjectsRequest::kDescription);
  absoluteWorkdir(none);
  // The current folder is shared by the whole process, so later tests would otherwise start in the
  // temporary one.
  ASSERT_EQ(::chdir(old), 0);
}

TEST(Fields, AbsoluteFieldCannotResolve) {
  base::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  std::string gone = dir.path() + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Removing the folder while it is the current one leaves a relative path with nothing to be
  // resolved against, which forces the failure.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  fieldSet fs = fields(api::CreateAgentRequest::kDescription);
  fs.set("workdir", "sub");
  std::string err = base::FailureText([&] { absoluteField("workdir")(fs); });
  // Goes back before the result is judged, so a wrong message does not leave the process in a
  // removed folder.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(err.starts_with("cannot resolve sub: ")) << err;
}

TEST(Fields, FlagSets) {
  std::string_view natives[] = {"follow"};
  // Calls the collecting function directly, so the contents checked here do not depend on who
  // first filled the cached set.
  flagNameSet bools = collectBoolFlags(natives);
  EXPECT_TRUE(bools.contains("preview"));   // session ImportConversations
  EXPECT_TRUE(bools.contains("personal"));  // project ListProjects
  EXPECT_TRUE(bools.contains("follow"));
  EXPECT_FALSE(bools.contains("limit"));
  EXPECT_FALSE(bools.contains("text"));
  EXPECT_FALSE(bools.contains("public"));  // only admin StartOperatorAppManifest has it
  // Built once per process: whichever call comes first (here or in another test of the
  // binary) builds the set that every later call gets.
  const flagNameSet& first = boolFlags(natives);
  // Compares addresses: a call with other names gets the very same set, its argument unused.
  EXPECT_EQ(&boolFlags({}), &first);
  // "preview" comes from the route table and is there whoever built the set; "follow" would depend
  // on the names given in the first call.
  EXPECT_TRUE(first.contains("preview"));

  // Both commands have "no-wait", which the set holds once, and "mine" shows that sugar flags
  // count beside switches.
  std::vector<commandFlags> tree = {{{"no-wait"}, {}}, {{"no-wait"}, {"mine"}}};
  EXPECT_EQ(collectSwitchFlags(tree), (flagNameSet{"mine", "no-wait"}));
  int calls = 0;
  auto source = [&] {
    ++calls;
    return tree;
  };
  const flagNameSet& switches = switchFlags(source);
  EXPECT_EQ(&switchFlags(source), &switches);
  // One call when this test builds the set, none when it was built before; two would mean the tree
  // was read again.
  EXPECT_LE(calls, 1);
}

}  // namespace
}  // namespace quav::cli
