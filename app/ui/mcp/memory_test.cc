// The memory tools: their argument readers, the requests they send and the answers they build,
// the session's place that bounds the editing tools, the reviews' paging and placing, and device
// memory with its held forget.
#include "app/ui/mcp/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/ui/mcp/danger.h"
#include "app/ui/mcp/mcp_testing.h"
#include "server/api/model/device_memory.h"
#include "server/api/model/memory.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LastSegment;
using testing::Logged;
using testing::MetaRec;
using testing::Missing;
using testing::QueryValue;
using testing::ReceiptOf;
using testing::Rig;
using testing::SegmentAfter;
using testing::SessionRec;

// Builds an active memory at version "3", the number the editing tests later expect back as
// expected_version. An empty project or subject means the memory has none, and the level is set as
// given, without being checked against the two ids.
std::shared_ptr<api::Memory> MemoryRec(std::string id, std::string project, std::string subject,
                                       api::MemoryScope level, std::string text = "body") {
  auto m = std::make_shared<api::Memory>();
  m->ID = std::move(id);
  m->Version = "3";
  // The title is built from m->ID because id was moved from two lines above and no longer holds
  // the text.
  m->Title = "title of " + m->ID;
  m->Text = std::move(text);
  m->State = api::MemoryState::ACTIVE;
  m->MadeBy = "person";
  m->CreatedAt = m->UpdatedAt = "2026-01-01T00:00:00.000Z";
  m->Scope = level;
  m->Tags = std::vector<std::string>{};
  // For an empty argument the field is left unset, which is not the same as holding an empty
  // string. That is how mm_org and mm_mine come to belong to no Project or Subject.
  if (!project.empty()) m->ProjectID = std::move(project);
  if (!subject.empty()) m->SubjectID = std::move(subject);
  return m;
}

// Builds an open review whose Candidate can be tied to a place in two ways: by the memory it
// targets or by the Subject its content names. The placing test sets the two against each other,
// so both are free arguments here.
std::shared_ptr<api::Review> ReviewRec(std::string id, std::string relation, std::string target,
                                       std::string subject) {
  auto r = std::make_shared<api::Review>();
  r->ID = std::move(id);
  r->RunID = "run_1";
  r->State = api::ReviewState::OPEN;
  r->CreatedAt = "2026-01-01T00:00:00.000Z";
  r->Candidate = std::make_shared<api::ReviewCandidate>();
  r->Candidate->Relation = std::move(relation);
  r->Candidate->Reason = "why";
  // An empty target leaves the whole Target object out, as for a review that proposes a new
  // memory; the answer then has no target id to look up.
  if (!target.empty()) {
    r->Candidate->Target = std::make_shared<api::ReviewTarget>();
    r->Candidate->Target->ID = std::move(target);
    r->Candidate->Target->Version = "1";
    r->Candidate->Target->MadeBy = "person";
  }
  r->Candidate->Content = std::make_shared<api::ReviewContent>();
  r->Candidate->Content->Title = "t";
  r->Candidate->Content->Text = "x";
  r->Candidate->Content->Tags = std::vector<std::string>{};
  r->Candidate->Content->Scope = api::MemoryScope::SUBJECT;
  // Unlike the target, the subject is assigned even when it is empty, so rv_2 in the placing test
  // carries an empty SubjectID and not an unset one.
  r->Candidate->Content->SubjectID = std::move(subject);
  r->Evidence = std::make_shared<api::ReviewEvidence>();
  r->Evidence->Outcome = "held";
  r->Evidence->Reason = "new";
  r->Evidence->Sources = std::vector<std::string>{};
  return r;
}

// A host with the account's memories and reviews: a session se_self of Subject sj_1 of Project
// pr_1, se_proj of pr_1 alone, se_subj naming only its Subject, se_new in neither.
class MemoryTest : public ::testing::Test {
 protected:
  // The answers are registered before each test, and those that capture this look into memories_
  // when a request arrives. A test can therefore change or add a record after construction and the
  // next call sees it; it can also register an operation again to give its own answer.
  MemoryTest() : rig_("se_self") {
    rig_.Local(SessionRec("se_self", "pr_1", "sj_1"));
    rig_.Meta(MetaRec("se_self", "pr_1", "sj_1"));
    rig_.Local(SessionRec("se_proj", "pr_1"));
    rig_.Local(SessionRec("se_subj", "", "sj_1"));
    rig_.Local(SessionRec("se_new"));
    // Whatever Subject is asked for is answered as one of pr_1. This is what lets se_subj, which
    // names no Project, still list mm_proj: its Project has to come from the Subject.
    rig_.host.On("project GetSubject", [](const Logged& l) {
      api::GetSubjectResult r;
      r.Subject = std::make_shared<api::Subject>();
      r.Subject->ID = LastSegment(l.path);
      r.Subject->Project = "pr_1";
      r.Subject->Title = "s";
      r.Subject->Manager = "ac_1";
      r.Subject->Participants.emplace();
      r.Subject->State = api::SubjectState::OPEN;
      r.Subject->Version = "1";
      r.Subject->CreatedAt = r.Subject->UpdatedAt = "2026-01-01T00:00:00.000Z";
      return Canned{200, api::ToJSON(r)};
    });
    // Seen from se_self, mm_sub and mm_proj are inside the session's place. The others each lie
    // outside for a different reason: another Subject of the same Project, the organization, the
    // person, and another Project.
    for (auto m : {MemoryRec("mm_sub", "pr_1", "sj_1", api::MemoryScope::SUBJECT),
                   MemoryRec("mm_proj", "pr_1", "", api::MemoryScope::PROJECT),
                   MemoryRec("mm_other", "pr_1", "sj_2", api::MemoryScope::SUBJECT),
                   MemoryRec("mm_org", "", "", api::MemoryScope::ORG),
                   MemoryRec("mm_mine", "", "", api::MemoryScope::PERSONAL),
                   MemoryRec("mm_far", "pr_9", "", api::MemoryScope::PROJECT)}) {
      memories_[m->ID] = m;
    }
    rig_.host.On("memory GetMemory", [this](const Logged& l) {
      auto it = memories_.find(LastSegment(l.path));
      // An id that is not in the map, such as mm_gone, gets a not-found answer, so the tests can
      // tell a missing memory from one that exists elsewhere.
      if (it == memories_.end()) return Missing("memory");
      api::GetMemoryResult r;
      r.Memory = it->second;
      return Canned{200, api::ToJSON(r)};
    });
    // The answer ignores level, state and limit and holds the entire map, so whatever is missing
    // from a tool's list was dropped by the tool itself. The map is ordered by id, which fixes the
    // order the tests compare: mm_proj comes before mm_sub.
    rig_.host.On("memory ListMemories", [this](const Logged&) {
      api::ListMemoriesResult r;
      r.Items.emplace();
      for (const auto& [id, m] : memories_) r.Items->push_back(m);
      r.Page = std::make_shared<api::PageInfo>();
      // There is always a further page on offer. The account test still finds a single request, so
      // list_memories leaves the cursor to its caller instead of following it.
      r.Page->NextCursor = "c2";
      return Canned{200, api::ToJSON(r)};
    });
    // One answer serves the five writes, each sending back a memory and a receipt. The stored
    // record is not changed by any of them, so mm_sub stays at version "3" however many writes a
    // test makes.
    for (const char* op : {"memory CorrectMemory", "memory ForgetMemory", "memory RestoreMemory",
                           "memory PromoteMemory", "memory CreateMemory"}) {
      rig_.host.On(op, [this](const Logged& l) {
        Json sent = ReadTree(l.body, false);
        api::CorrectMemoryResult r;
        // The record is copied, so the answer does not share the stored one. A create sends no id
        // and is answered with mm_sub; an id absent from the map would make at() throw, so writes
        // here must name a stored memory.
        r.Memory = std::make_shared<api::Memory>(*memories_.at(
            sent.contains("id") ? sent["id"].get<std::string>() : std::string("mm_sub")));
        r.Receipt = ReceiptOf(l.body);
        return Canned{200, api::ToJSON(r)};
      });
    }
  }

  // The tool's answer in the session's profile, or its refusal as "refused: ...".
  Json On(const std::string& session, const std::string& tool, const Json& args = Json::object()) {
    // The session is set on the shared connection and stays set after the call, so code that later
    // uses rig_.c directly runs in the last session given here.
    rig_.c.session = session;
    try {
      return rig_.Call(tool, args);
    } catch (const std::exception& e) {
      // A refusal comes back as a plain string while a success is an object. One comparison can
      // then cover both, and is_object() tells them apart.
      return "refused: " + errText(e);
    }
  }

  // The body (a write) or query (a read) of the one request of the operation.
  Json Sent(const std::string& op) {
    // The count runs from the last ClearRequests, so a test that calls the same operation twice
    // must clear in between. Different operations are counted apart and need no clearing.
    std::vector<Logged> seen = rig_.host.RequestsOf(op);
    // This is an EXPECT because the fatal ASSERT macros can only be used in functions returning
    // void. The test goes on after a failure, hence the check for an empty list before back() is
    // called.
    EXPECT_EQ(seen.size(), 1u) << op;
    if (seen.empty()) return Json();
    // A request with a body is parsed into a tree. One without is returned as its raw query
    // string, which callers read with get<std::string>() and QueryValue.
    return seen.back().body.empty() ? Json(seen.back().query) : ReadTree(seen.back().body, false);
  }

  Rig rig_;
  // Keyed by memory id. The records are shared pointers, so a test can alter one in place, such as
  // its Tags or Text, and the host's answers follow.
  std::map<std::string, std::shared_ptr<api::Memory>> memories_;
};

// Every reader's refusal, made before anything is sent.
TEST_F(MemoryTest, ArgumentsAreRefusedBeforeAnyRequest) {
  // Shared by the tools whose limit ends at 50; list_memories goes to 100 and has its own text.
  // The rows try both edges (0 and 51), a fraction, a number in quotes, a null, and 1e300, which
  // no integer type could hold and so must be refused before any conversion.
  const std::string limit50 = "refused: limit must be an integer from 1 to 50";
  // The rows use ids such as mm_a that the host does not have, so a reader that looked the memory
  // up first would answer not found instead. An explicit null counts as given: a null limit or
  // history is refused, not defaulted, and a null title beside approve is still a title. Blank
  // text counts as missing.
  const struct {
    std::string tool;
    Json args;
    std::string said;
  } cases[] = {
      {"recall_memory", Json::object(), "refused: query is required"},
      {"recall_memory", {{"query", "   "}}, "refused: query is required"},
      {"recall_memory", {{"query", "q"}, {"limit", 51}}, limit50},
      {"recall_memory", {{"query", "q"}, {"limit", 0}}, limit50},
      {"recall_memory", {{"query", "q"}, {"limit", 7.5}}, limit50},
      {"recall_memory", {{"query", "q"}, {"limit", "10"}}, limit50},
      {"recall_memory", {{"query", "q"}, {"limit", nullptr}}, limit50},
      {"recall_memory", {{"query", "q"}, {"limit", 1e300}}, limit50},
      {"read_memory", Json::object(), "refused: give ref or id"},
      {"read_memory", {{"ref", "   "}}, "refused: give ref or id"},
      {"read_memory", {{"ref", "mm_a@1"}, {"id", "mm_a"}}, "refused: give ref or id, not both"},
      {"read_memory", {{"ref", "@1"}}, "refused: ref must be an id and a version, mm_...@n"},
      {"read_memory",
       {{"id", "mm_a"}, {"history", 21}},
       "refused: history must be an integer from 0 to 20"},
      {"read_memory",
       {{"id", "mm_a"}, {"history", -1}},
       "refused: history must be an integer from 0 to 20"},
      {"read_memory",
       {{"id", "mm_a"}, {"history", nullptr}},
       "refused: history must be an integer from 0 to 20"},
      {"note_memory", {{"text", "t"}}, "refused: title is required"},
      {"note_memory", {{"title", "t"}}, "refused: text is required"},
      {"memory_injections", {{"limit", nullptr}}, limit50},
      {"list_memories", {{"limit", 101}}, "refused: limit must be an integer from 1 to 100"},
      {"list_memories", {{"state", "gone"}}, "refused: state must be active or forgotten"},
      {"list_memories", {{"level", "org"}}, "refused: level must be subject or project"},
      {"memory_reviews", {{"limit", 51}}, limit50},
      {"memory_reviews", {{"state", "closed"}}, "refused: state must be open or decided"},
      {"create_memory", {{"title", "t"}}, "refused: text is required"},
      {"create_memory",
       {{"title", "t"}, {"text", "x"}, {"level", "personal"}},
       "refused: level must be subject or project"},
      {"edit_memory", {{"id", "mm_a"}}, "refused: give a title, text or tags to change"},
      {"edit_memory",
       {{"id", "mm_a"}, {"title", " "}},
       "refused: give a title, text or tags to change"},
      {"edit_memory", {{"title", "t"}}, "refused: give id or ref"},
      {"forget_memory", {{"id", "mm_a"}, {"ref", "mm_a@1"}}, "refused: give id or ref, not both"},
      {"promote_memory", Json::object(), "refused: give id or ref"},
      {"decide_memory_review", {{"decision", "approve"}}, "refused: id is required"},
      {"decide_memory_review",
       {{"id", "rv_1"}, {"decision", "maybe"}},
       "refused: decision must be approve, reject or edit"},
      {"decide_memory_review",
       {{"id", "rv_1"}, {"decision", "edit"}, {"title", "t"}},
       "refused: edit needs the title and text to write"},
      {"decide_memory_review",
       {{"id", "rv_1"}, {"decision", "approve"}, {"title", nullptr}},
       "refused: title goes with edit only"},
      {"decide_memory_review",
       {{"id", "rv_1"}, {"decision", "reject"}, {"tags", Json::array()}},
       "refused: tags goes with edit only"},
      {"note_device_memory", {{"scope", "device"}, {"text", "x"}}, "refused: title is required"},
      {"note_device_memory",
       {{"title", "t"}, {"text", "x"}},
       "refused: scope is required: device (goes with the first message of every new task on "
       "this device, in every Project and organization) or directory (only tasks in that exact "
       "workdir)"},
      {"note_device_memory",
       {{"title", "t"}, {"text", "x"}, {"scope", "Directory"}},
       "refused: scope must be device or directory"},
      {"recall_device_memory",
       {{"scope", "Directory"}},
       "refused: scope must be device or directory"},
      {"recall_device_memory", {{"limit", 51}}, limit50},
      {"recall_device_memory", {{"limit", 1.5}}, limit50},
      {"recall_device_memory", {{"limit", "10"}}, limit50},
      {"forget_device_memory", {{"id", " "}}, "refused: id is required"},
  };
  for (const auto& k : cases) {
    // Clearing for each row ties the empty request list below to that row alone.
    rig_.host.ClearRequests();
    EXPECT_EQ(On("se_self", k.tool, k.args), k.said) << k.tool << " " << k.args.dump();
    // The right refusal text would not show by itself that nothing had been sent, so the log is
    // checked over all operations.
    EXPECT_TRUE(rig_.host.Requests().empty()) << k.tool << " " << k.args.dump();
  }
}

TEST_F(MemoryTest, RecallSendsWhatWasGivenAndAnswersTheBodies) {
  rig_.host.On("memory RecallMemories", [](const Logged&) {
    api::RecallMemoriesResult r;
    r.Items.emplace();
    // Both items have the title "Deploys". The first section opens with that title as its own
    // line, which the tool takes off; the second does not, and must come through whole.
    for (const char* section : {"Deploys\nuse the blue pipeline", "Other text"}) {
      auto item = std::make_shared<api::MemoryRecallItem>();
      item->Ref = "mm_a@2";
      item->Title = "Deploys";
      item->Section = section;
      item->Score = 0.5;
      item->Scope = api::MemoryScope::PROJECT;
      item->ProjectID = "pr_1";
      r.Items->push_back(item);
    }
    r.Ranking = api::MemoryRanking::RRF;
    r.Narrowed = api::RecallNarrowing::SHARED_OFF;
    return Canned{200, api::ToJSON(r)};
  });
  // The query is trimmed to "deploy", and 50.0 passes as an integer because it has no fraction. Of
  // the three refs, " mm_b@1 " is trimmed, the empty one is dropped and so is the number 3,
  // leaving one ref to send.
  Json got = On("se_self", "recall_memory",
                {{"query", " deploy "}, {"limit", 50.0}, {"exclude_refs", {" mm_b@1 ", "", 3}}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["items"][0]["text"], "use the blue pipeline");
  EXPECT_EQ(got["items"][1]["text"], "Other text");
  EXPECT_EQ(got["items"][0]["level"], "project");
  // The recalled item carries no organization, and the answer leaves the key out instead of giving
  // it empty.
  EXPECT_FALSE(got["items"][0].contains("org_id"));
  EXPECT_EQ(got["ranking"], "rrf");
  EXPECT_EQ(got["narrowed"], "shared_off");
  const Json q = Sent("memory RecallMemories");
  EXPECT_EQ(q["query"], "deploy");
  EXPECT_EQ(q["limit"], 50);
  EXPECT_EQ(q["exclude_refs"], Json::array({"mm_b@1"}));
  EXPECT_EQ(q["session_id"], "se_self");
  EXPECT_FALSE(q.contains("secretary"));

  // Without a limit none is sent; the secretary's and the person's variants.
  rig_.host.ClearRequests();
  rig_.c.session = "se_self";
  rig_.c.secretary = true;
  // The tool is picked from its own list and called directly, since On would take the one from the
  // session's profile. If no tool had the name, nothing would be sent and Sent would fail on its
  // count.
  for (const Tool& t : memoryTools("secretary")) {
    if (t.Name == "recall_memory") t.call(base::Context(), rig_.c, Args(Json{{"query", "q"}}));
  }
  const Json sq = Sent("memory RecallMemories");
  EXPECT_FALSE(sq.contains("limit"));
  EXPECT_FALSE(sq.contains("exclude_refs"));
  EXPECT_EQ(sq["secretary"], true);
  rig_.host.ClearRequests();
  // The flag lives on the shared connection, so it is taken back before the person's variant is
  // tried.
  rig_.c.secretary = false;
  std::vector<Tool> person = memoryTools("person");
  ASSERT_EQ(person.size(), 2u);
  EXPECT_EQ(person[0].Name, "recall_memory");
  EXPECT_EQ(person[1].Name, "read_memory");
  // The person's recall takes a Project or a Subject, not both. The requests are not cleared
  // before the next call, so the single request Sent finds afterwards also shows that this refusal
  // sent no recall.
  EXPECT_THROW(person[0].call(base::Context(), rig_.c,
                              Args(Json{{"query", "q"}, {"project_id", "p"}, {"subject_id", "s"}})),
               base::Error);
  person[0].call(base::Context(), rig_.c, Args(Json{{"query", "q"}}));
  // rig_.c.session still holds se_self here, so the missing session_id is the variant's choice and
  // not the result of an empty session.
  EXPECT_FALSE(Sent("memory RecallMemories").contains("session_id"))
      << "the person's recall names no session";
}

TEST_F(MemoryTest, ReadMemoryReadsTheCurrentVersionAndItsHistory) {
  rig_.host.On("memory ListMemoryVersions", [](const Logged&) {
    api::ListMemoryVersionsResult r;
    r.Items.emplace();
    auto v = std::make_shared<api::MemoryVersion>();
    v->Version = "3";
    v->Title = "t";
    v->Text = "x";
    v->State = api::MemoryState::ACTIVE;
    v->MadeBy = "person";
    v->CreatedAt = "2026-01-01T00:00:00.000Z";
    v->Tags = std::vector<std::string>{};
    r.Items->push_back(v);
    r.Page = std::make_shared<api::PageInfo>();
    // An engaged but empty cursor, as opposed to an unset one. Both must leave next_cursor out, or
    // a caller would ask for a page that does not exist.
    r.Page->NextCursor = "";
    return Canned{200, api::ToJSON(r)};
  });
  // Only the id before the @ decides what is read: mm_sub@1 asks for mm_sub, which stands at
  // version 3, and the answer's ref says so.
  Json got = On("se_self", "read_memory", {{"ref", "mm_sub@1"}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["ref"], "mm_sub@3") << "the current version, whatever the ref named";
  EXPECT_EQ(got["tags"], Json::array()) << "no tags is an empty list";
  EXPECT_FALSE(got.contains("versions"));
  EXPECT_EQ(QueryValue(Sent("memory GetMemory").get<std::string>(), "session_id"), "se_self");
  // Without history the versions are not asked for at all, which spares a second request.
  EXPECT_TRUE(rig_.host.RequestsOf("memory ListMemoryVersions").empty());
  rig_.host.ClearRequests();
  // A ref without a version is accepted for reading. The history number becomes the limit of the
  // versions request, and 20 is the largest the reader lets through.
  got = On("se_self", "read_memory", {{"ref", "mm_sub"}, {"history", 20}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["versions"].size(), 1u);
  EXPECT_EQ(got["versions"][0]["tags"], Json::array());
  EXPECT_FALSE(got.contains("next_cursor")) << "an empty cursor is no next page";
  EXPECT_EQ(QueryValue(Sent("memory ListMemoryVersions").get<std::string>(), "limit"), "20");
}

TEST_F(MemoryTest, NoteMemoryAnswersByOutcome) {
  // The same MemoryID is answered under two names. After a write it is the new memory, so the key
  // is "memory"; when the note was held or dropped it is the existing one it ran into, so the key
  // is "target". A review id appears only in the held rows.
  const struct {
    api::ProposeMemoryOutcome outcome;
    std::optional<std::string> memory, review;
    Json want;
  } cases[] = {
      {api::ProposeMemoryOutcome::WRITTEN,
       "mm_n",
       std::nullopt,
       {{"outcome", "written"}, {"reason", ""}, {"memory", "mm_n"}}},
      {api::ProposeMemoryOutcome::HELD,
       std::nullopt,
       "rv_1",
       {{"outcome", "held"}, {"reason", ""}, {"review", "rv_1"}}},
      {api::ProposeMemoryOutcome::HELD,
       "mm_t",
       "rv_2",
       {{"outcome", "held"}, {"reason", ""}, {"review", "rv_2"}, {"target", "mm_t"}}},
      {api::ProposeMemoryOutcome::DROPPED,
       "mm_t",
       std::nullopt,
       {{"outcome", "dropped"}, {"reason", ""}, {"target", "mm_t"}}},
  };
  for (const auto& k : cases) {
    rig_.host.ClearRequests();
    // Registered anew in each round so that the answer follows the row. The lambda refers to k, so
    // it must not be called after its round has ended.
    rig_.host.On("memory ProposeMemory", [&k](const Logged& l) {
      api::ProposeMemoryResult r;
      r.Outcome = k.outcome;
      r.MemoryID = k.memory;
      r.ReviewID = k.review;
      r.Receipt = ReceiptOf(l.body);
      return Canned{200, api::ToJSON(r)};
    });
    EXPECT_EQ(On("se_self", "note_memory", {{"title", "t"}, {"text", "x"}}), k.want);
    Json sent = Sent("memory ProposeMemory");
    EXPECT_EQ(sent["tags"], Json::array()) << "no tags is an empty list";
    EXPECT_EQ(sent["session_id"], "se_self");
    // No command_id was given, so the tool makes one of 36 characters. An id from the caller is
    // sent unchanged, as the forget in the editing test shows with "mine".
    EXPECT_EQ(sent["write_meta"]["command_id"].get<std::string>().size(), 36u);
    EXPECT_FALSE(sent.contains("secretary"));
  }
}

TEST_F(MemoryTest, InjectionsListTheSessionsAttachments) {
  rig_.host.On("memory ListMemoryInjections", [](const Logged&) {
    api::ListMemoryInjectionsResult r;
    r.Items.emplace();
    for (bool op : {true, false}) {
      auto i = std::make_shared<api::MemoryInjection>();
      i->InjectionID = op ? "in_1" : "in_2";
      i->State = api::MemoryInjectionState::SENT;
      i->CreatedAt = "2026-01-01T00:00:00.000Z";
      // The tool derives message from whether an op id is present: in_1 has one and answers true,
      // in_2 has none and answers false.
      if (op) i->OpID = "op_1";
      i->Refs = std::vector<std::string>{};
      r.Items->push_back(i);
    }
    // NextCursor is left unset here, and the answer must then have no next_cursor key.
    r.Page = std::make_shared<api::PageInfo>();
    return Canned{200, api::ToJSON(r)};
  });
  Json got = On("se_self", "memory_injections");
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["items"][0]["message"], true);
  EXPECT_EQ(got["items"][1]["message"], false);
  EXPECT_EQ(got["items"][1]["refs"], Json::array());
  EXPECT_FALSE(got.contains("next_cursor"));
  // With no limit given this tool sends 10 of its own, whereas recall_memory sends none and leaves
  // the number to the host.
  EXPECT_EQ(QueryValue(Sent("memory ListMemoryInjections").get<std::string>(), "limit"), "10");
}

std::vector<std::string> Ids(const Json& answer) {
  std::vector<std::string> out;
  // A refusal has no items, so its text is returned as a single element. A comparison of ids then
  // fails with the refusal in its message instead of throwing on the lookup.
  if (!answer.is_object()) return {answer.dump()};
  for (const Json& m : answer["items"]) out.push_back(m["id"].get<std::string>());
  return out;
}

// One table over the three kinds of place: what each memory editing call answers there.
TEST_F(MemoryTest, ThePlaceBoundsEveryEditingTool) {
  const std::string newChat = "refused: " + std::string(kNewChat);
  const std::string notHere = " is not one of this session's Subject or Project";
  // A marker for rows where any object will do. It cannot be mistaken for a refusal, since those
  // begin with "refused: ".
  const Json ok = "ok";
  // A memory that does not exist (mm_gone) and one that lies elsewhere get the same wording, so
  // the refusal does not reveal which it was. create_memory defaults to the Subject level, so
  // se_proj is refused without a level and accepted with "project". The row with level "Subject"
  // still lists mm_proj because the host ignores the level and the tool sifts by place; it also
  // shows that case does not matter.
  const struct {
    std::string session, tool;
    Json args, want;
  } cases[] = {
      {"se_self", "list_memories", Json::object(), Json::array({"mm_proj", "mm_sub"})},
      {"se_self", "list_memories", {{"level", "Subject"}}, Json::array({"mm_proj", "mm_sub"})},
      {"se_proj", "list_memories", Json::object(), Json::array({"mm_proj"})},
      {"se_subj", "list_memories", Json::object(), Json::array({"mm_proj", "mm_sub"})},
      {"se_proj", "list_memories", {{"level", "subject"}}, newChat},
      {"se_new", "list_memories", Json::object(), newChat},
      {"se_proj", "create_memory", {{"title", "t"}, {"text", "x"}}, newChat},
      {"se_proj", "create_memory", {{"title", "t"}, {"text", "x"}, {"level", "project"}}, ok},
      {"se_new", "create_memory", {{"title", "t"}, {"text", "x"}, {"level", "project"}}, newChat},
      {"se_self", "edit_memory", {{"id", "mm_sub"}, {"text", "new"}}, ok},
      {"se_self",
       "edit_memory",
       {{"id", "mm_other"}, {"text", "new"}},
       "refused: not found: memory mm_other" + notHere},
      {"se_self",
       "forget_memory",
       {{"ref", "mm_org@1"}},
       "refused: not found: memory mm_org" + notHere},
      {"se_self",
       "restore_memory",
       {{"id", "mm_mine"}},
       "refused: not found: memory mm_mine" + notHere},
      {"se_self",
       "forget_memory",
       {{"id", "mm_gone"}},
       "refused: not found: memory mm_gone" + notHere},
      {"se_proj",
       "forget_memory",
       {{"id", "mm_sub"}},
       "refused: not found: memory mm_sub" + notHere},
      {"se_self",
       "promote_memory",
       {{"id", "mm_far"}},
       "refused: not found: memory mm_far" + notHere},
      {"se_self", "promote_memory", {{"id", "mm_sub"}}, ok},
      {"se_self",
       "promote_memory",
       {{"id", "mm_proj"}},
       "refused: only a memory of this session's Subject is promoted, to its Project; this one "
       "is its Project's already"},
      {"se_new", "forget_memory", {{"id", "mm_sub"}}, newChat},
      {"", "list_memories", Json::object(), "refused: " + std::string(kOnlyInSession)},
      {"", "recall_memory", {{"query", "q"}}, "refused: " + std::string(kOnlyInSession)},
  };
  // The session is part of the row, so one loop runs the same tools in every kind of place,
  // including an empty session, where these memory tools refuse outright.
  for (const auto& k : cases) {
    rig_.host.ClearRequests();
    Json got = On(k.session, k.tool, k.args);
    const std::string what = k.session + " " + k.tool + " " + k.args.dump();
    if (k.want == ok) {
      EXPECT_TRUE(got.is_object()) << what << ": " << got;
    } else if (k.want.is_array()) {
      // The order counts as well as the ids: the tool must keep the host's order.
      EXPECT_EQ(Json(Ids(got)), k.want) << what;
    } else {
      EXPECT_EQ(got, k.want) << what;
    }
  }
}

TEST_F(MemoryTest, EditingToolsSendTheVersionReadAndWhatChanged) {
  // mm_sub is given a tag first, so that the empty list sent below is a real change and cannot be
  // confused with tags copied from the record.
  memories_["mm_sub"]->Tags = std::vector<std::string>{"old"};
  // An empty tags list is a change, although a blank title is not. The correction carries the
  // whole content, so the title and text that were not given are filled in from the memory just
  // read, along with its version.
  On("se_self", "edit_memory", {{"id", "mm_sub"}, {"tags", Json::array()}});
  Json sent = Sent("memory CorrectMemory");
  EXPECT_EQ(sent["tags"], Json::array()) << "an empty list clears the tags";
  EXPECT_EQ(sent["title"], "title of mm_sub");
  EXPECT_EQ(sent["text"], "body");
  EXPECT_EQ(sent["expected_version"], "3");
  On("se_self", "forget_memory", {{"id", "mm_sub"}, {"command_id", "mine"}});
  sent = Sent("memory ForgetMemory");
  EXPECT_EQ(sent["expected_version"], "3");
  EXPECT_EQ(sent["write_meta"]["command_id"], "mine");
  // A version from the caller wins over the one read: "2" is sent although the memory stands at
  // "3".
  On("se_self", "promote_memory", {{"id", "mm_sub"}, {"expected_version", "2"}});
  sent = Sent("memory PromoteMemory");
  EXPECT_EQ(sent["to"], static_cast<int>(api::MemoryScope::PROJECT));
  EXPECT_EQ(sent["expected_version"], "2");
  On("se_self", "create_memory", {{"title", "t"}, {"text", "x"}});
  sent = Sent("memory CreateMemory");
  // No level was given, so the new memory goes to the Subject level, with the Subject taken from
  // the session and not from the arguments.
  EXPECT_EQ(sent["scope"], static_cast<int>(api::MemoryScope::SUBJECT));
  EXPECT_EQ(sent["subject_id"], "sj_1");
  EXPECT_EQ(sent["tags"], Json::array());
}

TEST_F(MemoryTest, TheAccountVariantTakesLevelsAndPromotesALevelUp) {
  rig_.c.session = "se_self";
  std::map<std::string, Tool> tools;
  for (Tool& t : memoryEditTools("secretary")) tools.emplace(t.Name, std::move(t));
  // Does for this tool list what On does for the session's profile. The return type is spelled out
  // because the two branches return different types, a Json and a string.
  auto call = [&](const std::string& tool, const Json& args) -> Json {
    try {
      return tools.at(tool).call(base::Context(), rig_.c, Args(args));
    } catch (const std::exception& e) {
      return "refused: " + errText(e);
    }
  };
  EXPECT_EQ(call("list_memories", {{"level", "team"}}),
            "refused: level must be personal, org, project or subject");
  EXPECT_EQ(call("promote_memory", {{"id", "mm_mine"}}),
            "refused: a personal memory has no level above it to promote to");
  EXPECT_EQ(call("promote_memory", {{"id", "mm_sub"}, {"to", "up"}}),
            "refused: to must be project or org");
  rig_.host.ClearRequests();
  // mm_other belongs to another Subject, so the session's own tool would refuse it, but the
  // account variant is not bound to the place. Without "to" the target is one level up, from
  // Subject to Project.
  EXPECT_TRUE(call("promote_memory", {{"id", "mm_other"}}).is_object());
  EXPECT_EQ(Sent("memory PromoteMemory")["to"], static_cast<int>(api::MemoryScope::PROJECT));
  rig_.host.ClearRequests();
  // The state is read without regard to case. Level and state then travel as the enum's numbers,
  // so "org" and "FORGOTTEN" both arrive as "2" in their own fields.
  Json listed =
      call("list_memories", {{"level", "org"}, {"org_id", "org_1"}, {"state", "FORGOTTEN"}});
  EXPECT_EQ(Ids(listed).size(), memories_.size()) << "nothing is dropped outside a session";
  const std::string q = Sent("memory ListMemories").get<std::string>();
  EXPECT_EQ(QueryValue(q, "scope"), "2");
  EXPECT_EQ(QueryValue(q, "org_id"), "org_1");
  EXPECT_EQ(QueryValue(q, "state"), "2");
  EXPECT_EQ(QueryValue(q, "limit"), "20");
  // The connection does have a session; this variant leaves it out, or the listing would be tied
  // to that session.
  EXPECT_EQ(QueryValue(q, "session_id"), std::nullopt);
}

TEST_F(MemoryTest, TextsAreCutAt8000CodePoints) {
  std::string long_text;
  // Each of these characters is two bytes in UTF-8, so the text is 16000 bytes but 8000 code
  // points. A cut that counted bytes would already shorten this one.
  for (int i = 0; i < 8000; ++i) long_text += "é";
  memories_["mm_sub"]->Text = long_text;
  // At 8001 code points this is one too many, and losing the last gives back exactly long_text.
  // Both memories are therefore expected to show the same text and differ only in text_cut, which
  // is present only where something was cut.
  memories_["mm_proj"]->Text = long_text + "x";
  Json got = On("se_self", "list_memories");
  ASSERT_TRUE(got.is_object()) << got;
  for (const Json& m : got["items"]) {
    EXPECT_EQ(m["text"], long_text) << m["id"];
    EXPECT_EQ(m.contains("text_cut"), m["id"] == "mm_proj") << m["id"];
  }
}

TEST_F(MemoryTest, ReviewsArePlacedByTheirTargetReadOnceACall) {
  memories_["mm_sub2"] = MemoryRec("mm_sub2", "pr_1", "sj_1", api::MemoryScope::SUBJECT);
  rig_.host.On("memory ListMemoryReviews", [](const Logged&) {
    api::ListMemoryReviewsResult r;
    // A target decides alone when there is one. rv_1 stays because mm_sub is in the place, though
    // its content names sj_9; rv_3 goes because mm_other is not, though its content names sj_1;
    // rv_4 goes because its target cannot be found. Without a target the content's Subject
    // decides, so rv_5 stays and rv_6 goes.
    r.Items = {ReviewRec("rv_1", "correction", "mm_sub", "sj_9"),
               ReviewRec("rv_2", "correction", "mm_sub", ""),
               ReviewRec("rv_3", "correction", "mm_other", "sj_1"),
               ReviewRec("rv_4", "correction", "mm_gone", "sj_1"),
               ReviewRec("rv_5", "new", "", "sj_1"),
               ReviewRec("rv_6", "new", "", "sj_2")};
    r.Page = std::make_shared<api::PageInfo>();
    return Canned{200, api::ToJSON(r)};
  });
  Json got = On("se_self", "memory_reviews", {{"state", "Decided"}});
  EXPECT_THAT(Ids(got), ElementsAre("rv_1", "rv_2", "rv_5"));
  EXPECT_EQ(got["items"][0]["target"]["id"], "mm_sub");
  EXPECT_EQ(got["items"][2]["content"]["subject_id"], "sj_1");
  // Four reviews have a target but these name three memories: mm_sub, mm_other and mm_gone. The
  // lookup that finds nothing counts as a request too.
  EXPECT_EQ(rig_.host.RequestsOf("memory GetMemory").size(), 3u) << "mm_sub read once";
  const std::string q = Sent("memory ListMemoryReviews").get<std::string>();
  EXPECT_EQ(QueryValue(q, "state"), "2");
  EXPECT_EQ(QueryValue(q, "limit"), "20");
}

TEST_F(MemoryTest, DecidingSearchesTheOpenReviewsForTenPagesAtMost) {
  int pages = 0;
  // Each page is full and offers another, so the search would not end by itself; only the tool's
  // own bound stops it. Ids carry the page they were on, so rv_p3_7 is the eighth review of the
  // third page.
  rig_.host.On("memory ListMemoryReviews", [&pages](const Logged& l) {
    ++pages;
    // The search asks for 100 a page, more than the 20 that memory_reviews sends by default, so
    // ten pages cover 1000 reviews.
    EXPECT_EQ(QueryValue(l.query, "limit"), "100");
    EXPECT_EQ(QueryValue(l.query, "state"), std::nullopt);
    api::ListMemoryReviewsResult r;
    r.Items.emplace();
    for (int i = 0; i < 100; ++i) {
      r.Items->push_back(
          ReviewRec("rv_p" + std::to_string(pages) + "_" + std::to_string(i), "new", "", "sj_1"));
    }
    r.Page = std::make_shared<api::PageInfo>();
    r.Page->NextCursor = "c" + std::to_string(pages);
    return Canned{200, api::ToJSON(r)};
  });
  rig_.host.On("memory DecideMemoryReview", [](const Logged& l) {
    api::DecideMemoryReviewResult r;
    // The decided review takes its id from the request, so the id checked in the answer below is
    // the one the tool really sent.
    r.Review = ReviewRec(ReadTree(l.body, false)["id"], "new", "", "sj_1");
    r.Review->State = api::ReviewState::DECIDED;
    r.Review->Decision = api::ReviewDecision::APPROVE;
    r.Receipt = ReceiptOf(l.body);
    return Canned{200, api::ToJSON(r)};
  });
  // rv_p11_0 would be the first review of the eleventh page, just past the bound. The host would
  // have it, yet the tool answers not found and sends no decision.
  EXPECT_EQ(On("se_self", "decide_memory_review", {{"id", "rv_p11_0"}, {"decision", "approve"}}),
            "refused: not found: review rv_p11_0 is not one of this session's Subject or Project");
  EXPECT_EQ(pages, 10);
  EXPECT_TRUE(rig_.host.RequestsOf("memory DecideMemoryReview").empty());
  // The ids are made from this count, so it must start again at zero for the second search to meet
  // rv_p3_7 on its third page.
  pages = 0;
  Json got = On("se_self", "decide_memory_review", {{"id", "rv_p3_7"}, {"decision", "Approve"}});
  EXPECT_EQ(got, Json({{"id", "rv_p3_7"}, {"state", "decided"}, {"decision", "approve"}}));
  EXPECT_EQ(pages, 3);
  // The log still holds the ten requests of the first search, so the last one is read directly and
  // not through Sent. The third page is asked for with "c2", the cursor the second page returned.
  EXPECT_EQ(QueryValue(rig_.host.RequestsOf("memory ListMemoryReviews").back().query, "cursor"),
            "c2");
}

// Device memory: what is sent, untrimmed folders, and the forget held for the person.
TEST_F(MemoryTest, DeviceNotesPassThroughAndTheForgetIsHeld) {
  rig_.host.On("intake NoteDeviceMemory", [](const Logged& l) {
    api::NoteDeviceMemoryResult r;
    r.Memory = std::make_shared<api::DeviceMemory>();
    r.Memory->ID = "dm_" + std::string(32, 'a');
    r.Memory->Tags = std::vector<std::string>{};
    r.Receipt = ReceiptOf(l.body);
    return Canned{200, api::ToJSON(r)};
  });
  rig_.host.Answer("intake RecallDeviceMemories", R"({"items":[]})");
  // An empty session is enough for device notes, unlike recall_memory, which refuses there. The
  // scope is trimmed before it is read, but the workdir keeps its spaces, since they may be part
  // of a folder's name. A single string for tags becomes a list of one.
  Json got = On("", "note_device_memory",
                {{"title", "t"},
                 {"text", "x"},
                 {"scope", " directory "},
                 {"workdir", " /w "},
                 {"tags", "one"}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["memory"]["id"], "dm_" + std::string(32, 'a'));
  Json sent = Sent("intake NoteDeviceMemory");
  EXPECT_EQ(sent["workdir"], " /w ") << "the folder is sent as given";
  EXPECT_EQ(sent["scope"], 2);
  EXPECT_EQ(sent["tags"], Json::array({"one"}));
  got = On("", "recall_device_memory");
  EXPECT_EQ(got, Json({{"items", Json::array()}}));
  const std::string q = Sent("intake RecallDeviceMemories").get<std::string>();
  // Without arguments the scope is still sent, as the device one, while limit and workdir are left
  // out.
  EXPECT_EQ(QueryValue(q, "scope"), "1");
  EXPECT_EQ(QueryValue(q, "limit"), std::nullopt);
  EXPECT_EQ(QueryValue(q, "workdir"), std::nullopt);

  EXPECT_TRUE(heldTools(Tools("session")).contains("forget_device_memory"));
  std::vector<Tool> person = deviceMemoryTools("person");
  ASSERT_EQ(person.size(), 1u) << "the person's harness only reads the notes";
  EXPECT_EQ(person[0].Name, "recall_device_memory");
  rig_.host.ClearRequests();
  // A copy, so that emptying the session here leaves the rig's own connection as it was.
  conn outside = rig_.c;
  outside.session = "";
  const Tool* forget = nullptr;
  // The list is kept in a variable because forget points into it; a temporary would be gone by the
  // time of the call.
  std::vector<Tool> all = Tools("session");
  for (const Tool& t : all) {
    if (t.Name == "forget_device_memory") forget = &t;
  }
  ASSERT_NE(forget, nullptr);
  const Json id = {{"id", "dm_" + std::string(32, 'b')}};
  try {
    // The held tool is called through the connection that holding() makes for it. With no session
    // there is nowhere to hold the call for the person's answer, so it must throw and not go ahead
    // unasked.
    forget->call(base::Context(), holding(outside, "forget_device_memory"), Args(id));
    ADD_FAILURE() << "forgotten outside a session";
  } catch (const std::exception& e) {
    EXPECT_THAT(errText(e), HasSubstr("this call has none"));
  }
  EXPECT_TRUE(rig_.host.Requests().empty()) << "nothing deleted";
}

// Without randomness for a command id, a write ends before anything is written.
TEST_F(MemoryTest, AFailedRandomSourceEndsAWriteUnwritten) {
  // The source is set outside the fixture, so it outlasts this test unless it is put back at the
  // end.
  SetRandomSourceForTesting([](void*, size_t) { throw base::Error("getrandom: no entropy"); });
  const struct {
    std::string tool;
    Json args;
    std::string write;
  } cases[] = {
      {"note_memory", {{"title", "t"}, {"text", "x"}}, "memory ProposeMemory"},
      {"create_memory", {{"title", "t"}, {"text", "x"}}, "memory CreateMemory"},
      {"forget_memory", {{"id", "mm_sub"}}, "memory ForgetMemory"},
      {"note_device_memory",
       {{"title", "t"}, {"text", "x"}, {"scope", "device"}},
       "intake NoteDeviceMemory"},
  };
  for (const auto& k : cases) {
    rig_.host.ClearRequests();
    // The source's own error reaches the caller as the refusal. The arguments are valid, so no
    // reader stops the call earlier.
    EXPECT_EQ(On("se_self", k.tool, k.args), "refused: getrandom: no entropy") << k.tool;
    // Only the write is looked for, because a tool may read first: forget_memory needs the
    // memory's version before it can send anything.
    EXPECT_TRUE(rig_.host.RequestsOf(k.write).empty()) << k.tool;
  }
  // The checks above are all EXPECTs, which do not leave the function on failure, so this line is
  // reached and later tests get their command ids again.
  SetRandomSourceForTesting(nullptr);
}

TEST(MemoryReadersTest, OrListAndCutText) {
  EXPECT_EQ(orList({}), "");
  EXPECT_EQ(orList({"a"}), "a");
  EXPECT_EQ(orList({"subject", "project"}), "subject or project");
  EXPECT_EQ(orList({"personal", "org", "project", "subject"}), "personal, org, project or subject");
  // Starts as true so that the first check shows cutText setting it to false, not merely leaving
  // it alone.
  bool cut = true;
  // Five code points in six bytes: the limit of 5 is met exactly and nothing is cut. With a limit
  // of 2 the result is "hé", three bytes, so the two-byte letter is not split.
  EXPECT_EQ(cutText("héllo", 5, &cut), "héllo");
  EXPECT_FALSE(cut);
  EXPECT_EQ(cutText("héllo", 2, &cut), "hé");
  EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace quav::mcp
