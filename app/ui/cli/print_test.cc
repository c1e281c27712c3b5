/*
 * Pins the exact text the command line writes for people, by building model records in memory,
 * printing them into a string stream and comparing the result. The tests go from the inside out:
 * flatten turns a record into key and value lines, printHuman lays those out as fields or tables,
 * and sayDeviceFolders, printHeldRequest and printImport write forms of their own. The last tests
 * cover the escaping of control characters, first alone, then across split writes, then through
 * printHuman. Small builders such as Folders, Ask, Question and Check supply the records, and the
 * tests share no mutable state, so they can run in any order. Spaces in the expected strings
 * count, including those at line ends.
 */
#include "app/ui/cli/print.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/pkg/client/imports.h"
#include "server/api/model/account.h"
#include "server/api/model/agent.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/model/identity.h"
#include "server/api/model/record.h"
#include "server/api/model/registry.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/testdata/shapes.h"

namespace quav::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Prints a result through printHuman and returns the text. The parameter is a plain reference, so
// a test must keep its result in a named variable. With the default argument the printer is empty,
// and held requests are then written in full instead of being handed to a callback.
template <class R>
std::string Human(R& result, const HeldRequestPrinter& held = {}) {
  std::ostringstream out;
  printHuman(out, result, held);
  return out.str();
}

// Joins key and value into one string so that a failed comparison shows whole lines. An empty
// value stays visible as a bare "key=", which is different from the line being absent.
std::vector<std::string> Lines(const std::vector<kv>& kvs) {
  std::vector<std::string> lines;
  for (const kv& line : kvs) lines.push_back(line.k + "=" + line.v);
  return lines;
}

// Covers which members give a line and how scalars are spelled. Map entries come in key order, so
// a precedes x although x was listed first. Real numbers keep the digits they need: 123456.5 stays
// whole, while 1e6 becomes 1e+06. The third item leaves Data and OptReal alone and gets no line
// for either, yet its untouched S, B and integers still appear with their defaults.
TEST(Flatten, LeavesAndScalarForms) {
  api::Containers c;
  c.Names = {"a", "b"};
  c.Counts = std::map<std::string, int64_t>{{"x", 2}, {"a", -1}};
  c.Kept.emplace();  // set but empty: nothing
  auto first = std::make_shared<api::Scalars>();
  first->S = "";
  first->B = true;
  first->Small = -3;
  first->Medium = 7;
  first->Large = 1234567890123;
  first->Real = 1e6;
  first->Data = "raw";
  first->Level = api::Level::HIGH;
  first->OptReal = 1e-5;
  auto second = std::make_shared<api::Scalars>();
  second->Real = 123456.5;
  // The null sits in the middle on purpose: numbers are positions counted from 1, so the item
  // after it must come out as items.3 and not items.2.
  c.Items = {first, nullptr, second};
  // The cast makes a value that has no name in the enum. It must read as <unset>, the same as a
  // level that was not assigned, rather than as a number or a failure.
  c.Levels = {api::Level::LOW, static_cast<api::Level>(99)};
  c.Reals = {0.25, 1.5e-7};
  std::vector<kv> got;
  flatten(api::Containers::kDescription, &c, "", got);
  EXPECT_THAT(Lines(got),
              ::testing::ElementsAre(
                  "names=a, b", "counts.a=-1", "counts.x=2",
                  // the first element: every required leaf, the absent optional ones left out
                  "items.1.s=", "items.1.b=true", "items.1.small=-3", "items.1.medium=7",
                  "items.1.large=1234567890123", "items.1.real=1e+06", "items.1.data=raw",
                  "items.1.level=high", "items.1.opt_real=1e-05",
                  // a null element adds nothing but keeps its number
                  "items.3.s=", "items.3.b=false", "items.3.small=0", "items.3.medium=0",
                  "items.3.large=0", "items.3.real=123456.5", "items.3.level=<unset>",
                  "levels=low, <unset>", "reals=0.25, 1.5e-07"));
}

// With a prefix, keys are joined to it by a point, giving one.s; the test above shows that an
// empty prefix adds no leading point.
TEST(Flatten, UnderAPrefix) {
  api::Scalars s;
  s.OptS = "";
  std::vector<kv> got;
  flatten(api::Scalars::kDescription, &s, "one", got);
  // This has to be an assertion that ends the test, because front and back on an empty vector are
  // undefined.
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got.front().k, "one.s");
  EXPECT_EQ(Lines(got).back(), "one.opt_s=");  // present but empty: kept, with an empty value
}

// A string that parses whole as a JSON object is spread out under its own key. An array of scalars
// is joined on one line, an array of objects is numbered from 1 (s.scope.1.project_id), and null
// gives an empty value. An array at the top level, broken JSON, or an object followed by more text
// stays one plain line.
TEST(Flatten, ATextHoldingAJSONObjectIsWordedByItsMembers) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {R"({"harness":"echo","mode":"ask","skills":["a","b"],"scope":[{"project_id":"pr_1"}],)"
       R"("paused":false,"limit":3,"note":null})",
       {"s.harness=echo", "s.mode=ask", "s.skills=a, b", "s.scope.1.project_id=pr_1",
        "s.paused=false", "s.limit=3", "s.note="}},
      // Any other text is shown as it is.
      {"{not json", {"s={not json"}},
      {R"({"a":1} and more)", {R"(s={"a":1} and more)"}},
      {"[1,2]", {"s=[1,2]"}},
      {"plain", {"s=plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    api::Scalars rec;
    rec.S = c.text;
    std::vector<kv> got;
    flatten(api::Scalars::kDescription, &rec, "", got);
    std::vector<std::string> lines = Lines(got);
    // The record's other members follow the lines of s and are cut off here, as each case is only
    // about s. Taking the smaller size keeps a result that is too short from being padded with
    // empty strings, so it still fails by its length.
    lines.resize(std::min(lines.size(), c.lines.size()));
    EXPECT_EQ(lines, c.lines);
  }
}

// A listing with wide and combining characters: the other members unaligned, then the table.
api::ListFoldersResult Folders() {
  api::ListFoldersResult r;
  r.Path = "/home/ada";
  r.Home = "/home/ada";
  r.Roots = {"/", "/mnt"};
  // Both names fill four columns but differ in bytes and characters: two wide characters in six
  // bytes here, and below four letters plus a combining accent, also six bytes. Padding by byte or
  // character count would shift the columns after them.
  auto wide = std::make_shared<api::Folder>();
  wide->Name = "項目";
  wide->Path = "/home/ada/項目";
  wide->Git = true;
  wide->Readable = true;
  auto combining = std::make_shared<api::Folder>();
  combining->Name = "cafe\xcc\x81";
  combining->Path = "/home/ada/cafe\xcc\x81";
  r.Items = {wide, combining};
  return r;
}

// NAME is four columns wide plus a gap of two. PATH is as wide as its longest cell, 10 columns of
// ASCII and 4 of wide characters, so its header is padded from 4 to 16 with the gap. The last
// column gets no padding, so lines end without spaces.
constexpr std::string_view kFoldersText =
    "path: /home/ada\n"
    "home: /home/ada\n"
    "roots: /, /mnt\n"
    "truncated: false\n"
    "hidden: false\n"
    "NAME  PATH            GIT    READABLE\n"
    "項目  /home/ada/項目  true   true\n"
    "cafe\xcc\x81  /home/ada/cafe\xcc\x81  false  false\n";

TEST(PrintHuman, ItemsAsATableByDisplayWidth) {
  api::ListFoldersResult r = Folders();
  EXPECT_EQ(Human(r), kFoldersText);
}

// The listing sits one level down in this result, yet the output must equal that of the bare
// listing, with no "folders." prefix on the keys.
TEST(PrintHuman, DeviceFoldersAreTheirListing) {
  api::ListDeviceFoldersResult r;
  r.Folders = std::make_shared<api::ListFoldersResult>(Folders());
  std::ostringstream out;
  sayDeviceFolders(out, api::ListDeviceFoldersRequest{}, r);
  EXPECT_EQ(out.str(), kFoldersText);
}

// A page without a cursor and a page whose cursor is the empty string both mean the end of the
// list, so neither may add the "More:" line.
TEST(PrintHuman, AnEmptyListAndNoNextPage) {
  api::ListSessionsResult r;
  r.Page = std::make_shared<api::PageInfo>();
  EXPECT_EQ(Human(r), "Nothing to list\n");
  r.Page->NextCursor = "";
  EXPECT_EQ(Human(r), "Nothing to list\n");
}

// Columns come from the summary's own members and from the session one level down. The origin has
// no column but is added to the title, which makes that cell 4 + 1 + 10 = 15 columns wide, more
// than its 13-column header. Project and title show "-" where they are empty, and the status reads
// as words, "needs you", not as the enum name.
TEST(PrintHuman, SessionListShowsStatusInWords) {
  api::ListSessionsResult r;
  auto one = std::make_shared<api::SessionSummary>();
  one->Session = std::make_shared<api::Session>();
  one->Session->ID = "s1";
  one->Session->Title = "修复";
  one->Session->Harness = "claude";
  one->Session->State = api::SessionState::ACTIVE;
  one->Session->Version = "2";
  one->Session->Origin = "imported";
  one->Session->PullRequest = std::make_shared<api::SessionPullRequest>();
  one->Session->PullRequest->Number = 12;  // session.pull_request.number: two points, no column
  one->Status = api::SessionStatus::READY;
  one->Unread = true;
  auto two = std::make_shared<api::SessionSummary>();
  two->Session = std::make_shared<api::Session>();
  two->Session->ID = "s2";
  two->Session->Harness = "codex";
  two->Session->State = api::SessionState::ACTIVE;
  two->Session->Version = "1";
  two->Status = api::SessionStatus::NEEDS_YOU;
  r.Items = {one, two};
  r.Page = std::make_shared<api::PageInfo>();
  r.Page->NextCursor = "c2";
  EXPECT_EQ(Human(r),
            "SESSION ID  SESSION PROJECT_ID  SESSION TITLE    SESSION HARNESS  SESSION STATE  "
            "SESSION VERSION  STATUS     UNREAD\n"
            "s1          -                   修复 (imported)  claude           active         "
            "2                ready      true\n"
            "s2          -                   -                codex            active         "
            "1                needs you  false\n"
            "More: the same command with --cursor c2\n");
}

TEST(PrintHuman, StatusIsNoColumnOutsideSessionLists) {
  api::ListFoldersResult r = Folders();
  std::ostringstream out;
  printTable(out, api::ListFoldersResult::kDescription, &r, "roots");  // a list of texts
  // Only the absence of the column is checked, so the layout of a table of plain texts can change
  // without touching this test.
  EXPECT_THAT(out.str(), Not(HasSubstr("STATUS")));
}

// The name is 66 columns wide and the limit is 60. The ellipsis takes one, leaving 59: the 30
// letters and 14 wide characters make 58, and a fifteenth would make 60 before the ellipsis. The
// clipped cell is thus 59 columns and sets the column's width, so just the two-space gap follows
// it. The empty path shows as "-".
TEST(PrintHuman, CellsAreClippedToSixtyColumns) {
  api::ListFoldersResult r;
  auto f = std::make_shared<api::Folder>();
  f->Name = std::string(30, 'x') + "待查看待查看待查看待查看待查看待查看";  // 30 + 36 columns
  f->Path = "";
  r.Items = {f};
  std::string text = Human(r);
  // 30 + 28 columns and "…": a wide character that would make it 61 is left out.
  EXPECT_THAT(text, HasSubstr(std::string(30, 'x') + "待查看待查看待查看待查看待查…  -     false"));
}

// Values line up two spaces after the longest key, "message.by_secretary:". The author carries the
// secretary mark even though an agent is set too, and the raw flags are still printed below it.
// The sentence about waiting comes last, after the fields.
TEST(PrintHuman, ARecordAsAlignedLinesWithTheWaitingWords) {
  api::ChatWriteResult r;
  r.Message = std::make_shared<api::ChatMessage>();
  r.Message->ID = "m1";
  r.Message->Seq = 4;
  r.Message->Author = "ada";
  r.Message->At = "2026-01-02T03:04:05Z";
  r.Message->BySecretary = true;
  r.Message->ByAgent = "helper";
  r.NotLive = {"ada", "bo"};
  EXPECT_EQ(Human(r),
            "message.id:            m1\n"
            "message.seq:           4\n"
            "message.author:        ada (secretary)\n"
            "message.at:            2026-01-02T03:04:05Z\n"
            "message.by_secretary:  true\n"
            "message.by_agent:      helper\n"
            "not_live:              ada, bo\n"
            "kept: the secretaries of ada, bo are not live now; the message waits until it is\n");
}

// The sentences a person must act on come before the fields, the second factor first and the
// deletion second. Recovery codes must not show at all: the checks cover both a value and the key,
// so a masked or empty line would fail too.
TEST(PrintHuman, SignInSentencesAndNoRecoveryCodes) {
  api::SignInResult r;
  r.SecondFactorDueAt = "2027-01-01";
  r.Deleting = std::make_shared<api::AccountDeleting>();
  r.Deleting->PurgeAt = "2027-02-01";
  r.Deleting->RestoreUntil = "2027-01-31";
  r.Deleting->Ticket = "tk-1";
  r.RecoveryCodes = {"code-one", "code-two"};
  std::string text = Human(r);
  EXPECT_THAT(text,
              ::testing::StartsWith(
                  "This server asks every account for a second factor: set one up by 2027-01-01 "
                  "(quav auth factor-add --kind totp), or signing in will ask you to.\n"
                  "This account will be deleted on 2027-02-01. To restore it before 2027-01-31, "
                  "sign in on a terminal, or give --restore-ticket tk-1.\n"));
  EXPECT_THAT(text, HasSubstr("second_factor_due_at:"));
  EXPECT_THAT(text, Not(HasSubstr("code-one")));
  EXPECT_THAT(text, Not(HasSubstr("recovery_codes")));
}

// The mark follows a fixed precedence: secretary, then named agent, then session alone, then
// nothing. Each case removes the winner of the one before, so swapping two checks in markSender
// breaks a row. Empty strings count as not set, and the author is rewritten in place.
TEST(MarkSender, FirstThatApplies) {
  struct Case {
    bool secretary;
    std::string agent, session, want;
  };
  const Case cases[] = {
      {true, "helper", "s1", "ada (secretary)"},
      {false, "helper", "s1", "ada (agent helper)"},
      {false, "", "s1", "ada (agent)"},
      {false, "", "", "ada"},
  };
  for (const auto& c : cases) {
    api::ChatMessage m;
    m.Author = "ada";
    if (c.secretary) m.BySecretary = true;
    m.ByAgent = c.agent;
    m.BySession = c.session;
    markSender(m);
    EXPECT_EQ(m.Author, c.want);
  }
}

// One name takes the possessive form; several names are joined by commas in another sentence.
TEST(WaitingWords, OneAndMore) {
  EXPECT_EQ(waitingWords({"ada"}),
            "kept: ada's secretary is not live now; the message waits until it is");
  EXPECT_EQ(waitingWords({"ada", "bo", "cy"}),
            "kept: the secretaries of ada, bo, cy are not live now; the message waits until it is");
}

// Stands in for the real printer and notes each call as "id@session", so a test can check both the
// text and what was passed on. The returned callback holds a pointer to this object, which must
// therefore outlive it. Calls pile up over several prints and are not cleared.
struct HeldSeen {
  std::vector<std::string> calls;
  HeldRequestPrinter printer() {
    return [this](std::ostream& out, const api::HeldRequest& r, std::string_view session) {
      calls.push_back(r.ID + "@" + std::string(session));
      out << "[held " << r.ID << "]\n";
    };
  }
};

std::shared_ptr<api::HeldRequest> Held(std::string id) {
  auto r = std::make_shared<api::HeldRequest>();
  r->ID = std::move(id);
  return r;
}

// This list does not say which session a request belongs to, so the printer is given the literal
// placeholder SESSION_ID. The first print has no items and adds no calls, which is why exactly two
// are expected at the end.
TEST(PrintHuman, HeldRequests) {
  api::ListRequestsResult r;
  HeldSeen seen;
  EXPECT_EQ(Human(r, seen.printer()), "no held requests\n");
  r.Items = {Held("q1"), Held("q2")};
  EXPECT_EQ(Human(r, seen.printer()), "[held q1]\n[held q2]\n");
  EXPECT_THAT(seen.calls, ::testing::ElementsAre("q1@SESSION_ID", "q2@SESSION_ID"));
}

std::string HeldText(const api::HeldRequest& r, std::string_view session = "se_1") {
  std::ostringstream out;
  printHeldRequest(out, session, r);
  return out.str();
}

// Builds the least a request needs to be printed. It is open unless a state is given, since the
// state decides whether the answer command appears.
api::HeldRequest Ask(std::string kind, std::vector<std::string> choices,
                     api::HeldRequestState state = api::HeldRequestState::OPEN) {
  api::HeldRequest r;
  r.ID = "hr_1";
  r.Kind = std::move(kind);
  r.Text = "run it?";
  r.Choices = std::move(choices);
  r.State = state;
  return r;
}

// The kind changes the wording: "allow" approves a plan but lets a tool run. The command lists the
// choices in their given order, while only those with a known explanation get a line, so
// allow_always appears in the command alone. Without choices, an input request asks for --text. A
// state that is expired or has no name prints the heading only, with no way to answer.
TEST(PrintHeldRequest, PermissionAsksNameTheirChoicesWhileOpen) {
  struct Case {
    api::HeldRequest request;
    std::string want;
  } cases[] = {
      {Ask("plan", {"allow", "deny"}),
       "  plan hr_1: run it? (OPEN)\n"
       "    answer: quav session respond se_1 hr_1 --choice allow|deny\n"
       "      allow: approve the plan: the agent acts on it\n"
       "      deny: do not approve it: the agent does not act on it\n"},
      {Ask("tool", {"allow", "allow_always", "deny", "deny_stop", "trust", "distrust"}),
       "  tool hr_1: run it? (OPEN)\n"
       "    answer: quav session respond se_1 hr_1 --choice "
       "allow|allow_always|deny|deny_stop|trust|distrust\n"
       "      allow: let the agent do it\n"
       "      deny: refuse: the agent goes on without it\n"
       "      deny_stop: refuse and stop the turn\n"
       "      trust: trust the folder\n"
       "      distrust: do not trust it\n"},
      {Ask("input", {}),
       "  input hr_1: run it? (OPEN)\n"
       "    answer: quav session respond se_1 hr_1 --text TEXT\n"},
      {Ask("tool", {"allow"}, api::HeldRequestState::EXPIRED), "  tool hr_1: run it? (EXPIRED)\n"},
      {Ask("tool", {"allow"}, static_cast<api::HeldRequestState>(7)),
       "  tool hr_1: run it? (<UNSET>)\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(HeldText(tc.request), tc.want);
}

std::shared_ptr<api::HeldQuestion> Question(std::string id, bool multi,
                                            std::vector<std::string> labels) {
  auto q = std::make_shared<api::HeldQuestion>();
  q->ID = std::move(id);
  q->Text = "which?";
  q->MultiSelect = multi;
  // The option list is optional and must be created before anything is pushed into it. It also
  // means a question without labels has a present but empty list, not an absent one.
  q->Options.emplace();
  for (std::string& label : labels) {
    auto o = std::make_shared<api::QuestionOption>();
    o->Label = std::move(label);
    q->Options->push_back(o);
  }
  return q;
}

// Covers a request that carries questions. Its "allow" choice is then not offered; the answers go
// through --answers, one per question. The --clarify line appears because q1 is single-select, and
// the second half shows it gone when only a multi-select question is left.
TEST(PrintHeldRequest, QuestionsWithDetailOptionsAndTheirExample) {
  api::HeldRequest r = Ask("question", {"allow"});
  r.Detail = std::make_shared<api::RequestDetail>();
  r.Detail->Subagent = "reviewer";
  r.Detail->Folder = "/src/app";
  r.Detail->Tool = "Bash";
  r.Detail->Paths = std::vector<std::string>{"a.cc", "b.cc"};
  // Present but empty: no "what it does:" line may appear, unlike the files line just before,
  // which has two entries.
  r.Detail->Actions = std::vector<std::string>{};
  // Line ends at the end of the text are dropped, but the blank line inside is kept and indented
  // like its neighbours, so the plan prints as three lines.
  r.Detail->Plan = "a\n\nb\n\n";
  r.Detail->Review = true;
  // A diff of nothing but line ends is left out together with its heading. The preview of the
  // second option holds the same text and is treated differently: it still prints one indented
  // empty line.
  r.Detail->Diff = "\n\n";
  auto pick = Question("q1", false, {"it's <&> fine", "no"});
  pick->Header = "Choice";
  pick->Options->front()->Description = "the first";
  pick->Options->front()->Preview = "line 1\nline 2\n";
  (*pick->Options)[1]->Preview = "\n\n";
  pick->AllowOther = true;
  // Without options there is no label to show in the example, so the q2 answer holds just its
  // question_id. The missing header leaves two spaces after "q2".
  r.Questions = {pick, Question("q2", true, {})};
  EXPECT_EQ(HeldText(r),
            "  question hr_1: run it? (OPEN)\n"
            "    asked by subagent: reviewer\n"
            "    folder: /src/app (for its harness)\n"
            "    tool: Bash\n"
            "    files: a.cc, b.cc\n"
            "    plan:\n"
            "      a\n"
            "      \n"
            "      b\n"
            "    read it before you approve it\n"
            "    q1 Choice (single-select): which?\n"
            "      it's <&> fine: the first\n"
            "        line 1\n"
            "        line 2\n"
            "      no: \n"
            "        \n"
            "      Other: custom text; single-select excludes offered labels; multi-select may "
            "combine labels and text\n"
            "    q2  (multi-select): which?\n"
            "    example (POSIX shell): quav session respond se_1 hr_1 "
            R"(--answers '{"question_id":"q1","selections":["it'\''s \u003c\u0026\u003e fine"]}' )"
            R"(--answers '{"question_id":"q2"}')"
            "\n"
            "    chat about this instead: quav session respond se_1 hr_1 --clarify\n");

  // Only multi-select questions: no clarify line; a closed request: its reason and no answers.
  r.Detail.reset();
  r.Questions = {Question("q2", true, {"x"})};
  EXPECT_EQ(HeldText(r, "SESSION_ID"),
            "  question hr_1: run it? (OPEN)\n"
            "    q2  (multi-select): which?\n"
            "      x: \n"
            "    example (POSIX shell): quav session respond SESSION_ID hr_1 "
            R"(--answers '{"question_id":"q2","selections":["x"]}')"
            "\n");
  // Closing the request keeps the questions and options readable, adds the reason under the
  // heading and drops the example command.
  r.State = api::HeldRequestState::CANCELLED;
  r.ClosedReason = "turn ended";
  EXPECT_EQ(HeldText(r),
            "  question hr_1: run it? (CANCELLED)\n"
            "    closed: turn ended\n"
            "    q2  (multi-select): which?\n"
            "      x: \n");

  // A present but empty list of questions still gives the example line, and nothing else.
  r.State = api::HeldRequestState::OPEN;
  r.ClosedReason.reset();
  r.Questions.emplace();
  EXPECT_EQ(HeldText(r),
            "  question hr_1: run it? (OPEN)\n"
            "    example (POSIX shell): quav session respond se_1 hr_1 \n");
}

// The counterpart of the test above: a named harness replaces "its harness", Review set to false
// adds no "read it" line, and the file of a plan is shown though there is no plan text. Details
// are printed for an answered request as well; only the answer command is left out.
TEST(PrintHeldRequest, DetailFolderOfAHarnessCommandAndDiff) {
  api::HeldRequest r = Ask("tool", {}, api::HeldRequestState::ANSWERED);
  r.Detail = std::make_shared<api::RequestDetail>();
  r.Detail->Folder = "/src";
  r.Detail->Harness = "codex";
  r.Detail->Command = "rm -rf build";
  r.Detail->Dir = "/src/app";
  r.Detail->BlockedPath = "/etc";
  r.Detail->Actions = std::vector<std::string>{"deletes", "writes"};
  r.Detail->Reason = "cleanup";
  r.Detail->PlanFile = "plan.md";
  r.Detail->Review = false;
  r.Detail->Diff = "-a\n+b\n";
  EXPECT_EQ(HeldText(r),
            "  tool hr_1: run it? (ANSWERED)\n"
            "    folder: /src (for codex)\n"
            "    command: rm -rf build\n"
            "    in: /src/app\n"
            "    outside its folders: /etc\n"
            "    what it does: deletes, writes\n"
            "    why: cleanup\n"
            "    plan kept in: plan.md\n"
            "    diff:\n"
            "      -a\n"
            "      +b\n");
}

// An empty callback must not be called, as calling an empty std::function throws. The list falls
// back to the full form, with SESSION_ID in the command to be filled in by the reader.
TEST(PrintHuman, HeldRequestsWithoutAPrinterAreWrittenInFull) {
  api::ListRequestsResult r;
  r.Items = {std::make_shared<api::HeldRequest>(Ask("input", {}))};
  EXPECT_EQ(Human(r),
            "  input hr_1: run it? (OPEN)\n"
            "    answer: quav session respond SESSION_ID hr_1 --text TEXT\n");
}

// Here the session is known, so the printer receives its real id, s1, in contrast to the plain
// list of requests. A session without a title is named by its harness. The reply keeps its double
// space and its blank line, and that blank line gets no indent.
TEST(PrintHuman, WaitingSessions) {
  api::ListWaitingResult r;
  EXPECT_EQ(Human(r), "nothing waits on you\n");

  auto asked = std::make_shared<api::WaitingItem>();
  asked->Session = std::make_shared<api::SessionSummary>();
  asked->Session->Session = std::make_shared<api::Session>();
  asked->Session->Session->ID = "s1";
  asked->Session->Session->Title = "fix";
  asked->Session->Status = api::SessionStatus::NEEDS_YOU;
  asked->Requests = {Held("q1")};
  asked->Since = "10:00";
  auto replied = std::make_shared<api::WaitingItem>();
  replied->Session = std::make_shared<api::SessionSummary>();
  replied->Session->Session = std::make_shared<api::Session>();
  replied->Session->Session->ID = "s2";
  replied->Session->Session->Harness = "codex";
  replied->Session->Status = api::SessionStatus::READY;
  replied->LastReply = std::make_shared<api::Message>();
  replied->LastReply->Text = "all  done\n\nsee the diff";
  replied->Since = "11:00";
  r.Items = {asked, replied};
  HeldSeen seen;
  EXPECT_EQ(Human(r, seen.printer()),
            "s1  fix  needs you  since 10:00\n"
            "[held q1]\n"
            "s2  (untitled codex)  ready  since 11:00\n"
            "  last reply:\n"
            "    all  done\n"
            "\n"
            "    see the diff\n");
  EXPECT_THAT(seen.calls, ::testing::ElementsAre("q1@s1"));
}

// A reply that quotes the secretary's batch turn (an echoing harness does) reads as its words:
// the frame tags are taken out, any text like them that frames nothing stays.
TEST(PrintHuman, AWaitingReplyReadsWithoutTheBatchFrames) {
  // The first case shows that a line left empty by removing its tag disappears, as does the space
  // before a removed tag at a line's end. The second shows that upper and lower case are treated
  // alike. The last two keep names that merely start like a frame, a tag that is not closed, and
  // ordinary markup.
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"noted from the host (batch): <card n=\"1\" kind=\"handed\" ref=\"handed:se_1\">\n"
       "Handed: session \"Fix\" (ready)\n</card>\n<open>nothing</open>",
       "noted from the host (batch):\n    Handed: session \"Fix\" (ready)\n    nothing"},
      {"<CARD n=\"2\">x</Card> <left>a, b</left>", "x a, b"},
      {"a <cards> and <open-door> and <card", "a <cards> and <open-door> and <card"},
      {"1 < 2 and <b>bold</b>", "1 < 2 and <b>bold</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    api::ListWaitingResult r;
    auto item = std::make_shared<api::WaitingItem>();
    item->Session = std::make_shared<api::SessionSummary>();
    item->Session->Session = std::make_shared<api::Session>();
    item->Session->Session->ID = "s9";
    item->Session->Session->Title = "Secretary";
    item->Session->Status = api::SessionStatus::READY;
    item->LastReply = std::make_shared<api::Message>();
    item->LastReply->Text = c.text;
    item->Since = "12:00";
    r.Items = {item};
    // The indent of the first line is added here; the later lines of a want string carry their own
    // four spaces.
    EXPECT_EQ(Human(r), "s9  Secretary  ready  since 12:00\n  last reply:\n    " + c.want + "\n");
  }
}

std::shared_ptr<api::DoctorCheck> Check(api::CheckStatus status, std::string title,
                                        std::optional<std::string> fix = std::nullopt) {
  auto c = std::make_shared<api::DoctorCheck>();
  c->Status = status;
  // Copied rather than moved, because the next line still reads the title to build the finding.
  c->Title = title;
  c->Finding = title + " found";
  c->Fix = std::move(fix);
  return c;
}

// Failures come first, then warnings, then passes, and passes keep their given order (store before
// token). A check with an unspecified status is not shown. The fix takes a line of its own, only
// where there is one.
TEST(PrintHuman, DoctorWorstFirst) {
  api::RunDoctorResult r;
  r.Checks = {Check(api::CheckStatus::OK, "store"),
              Check(api::CheckStatus::WARN, "git", "install git"),
              Check(api::CheckStatus::UNSPECIFIED, "odd"), Check(api::CheckStatus::FAIL, "socket"),
              Check(api::CheckStatus::OK, "token")};
  EXPECT_EQ(Human(r),
            "FAIL  socket: socket found\n"
            "warn  git: git found\n"
            "      → install git\n"
            "ok    store: store found\n"
            "ok    token: token found\n");
}

// Two kinds of nothing have to stay apart: a host that keeps no log, and a log that is kept but
// has no lines. Fields are written in key order and those with an empty value are skipped. An
// entry without fields still ends in the two-space gap, and levels are padded to the longest, so
// "info" gets one space more than "error".
TEST(PrintHuman, HostLogs) {
  api::ListHostLogsResult r;
  EXPECT_EQ(Human(r),
            "this host keeps no log: only a resident host does (quav serve, or a UI's host)\n");
  r.Kept = true;
  EXPECT_EQ(Human(r), "No log lines to show\n");
  auto e = std::make_shared<api::LogEntry>();
  e->At = "10:00";
  e->Level = "info";
  e->Message = "started";
  e->Fields = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}, {"empty", ""}};
  auto bare = std::make_shared<api::LogEntry>();
  bare->At = "10:01";
  bare->Level = "error";
  bare->Message = "stopped";
  r.Items = {e, bare};
  EXPECT_EQ(Human(r),
            "10:00  info   started  a=2 z=1\n"
            "10:01  error  stopped  \n");
}

// Of the three actions only the first is offered: the second is not a command and the third has no
// value. Each offered command is named by the message it came from.
TEST(PrintHuman, MessagesThenTheCommandsTheyOffer) {
  api::ListMessagesResult r;
  auto m = std::make_shared<api::Message>();
  m->ID = "m1";
  m->Text = "done";
  auto command = std::make_shared<api::MessageAction>();
  command->Kind = "command";
  command->Value = "/compact";
  auto link = std::make_shared<api::MessageAction>();
  link->Kind = "link";
  link->Value = "https://x";
  auto blank = std::make_shared<api::MessageAction>();
  blank->Kind = "command";
  m->Actions = {command, link, blank};
  r.Items = {m};
  r.Next = 9;
  std::string text = Human(r);
  EXPECT_THAT(text, ::testing::StartsWith("next: 9\nID "));
  EXPECT_THAT(text, ::testing::EndsWith(
                        "\nCommands the results offer next (quav session send SESSION_ID --text "
                        "COMMAND):\n  m1: /compact\n"));

  // The result holds the same message object, so changing it here changes what is printed next.
  // With no command left, the heading must go as well.
  m->Actions = {link};
  EXPECT_THAT(Human(r), Not(HasSubstr("Commands the results offer")));
}

std::shared_ptr<api::ImportedConversation> Conversation(api::ImportStatus status) {
  auto c = std::make_shared<api::ImportedConversation>();
  c->Harness = "claude";
  // The id is made from the status number, so each conversation differs and the expected texts
  // depend on the enum's values: NEW gives c-1 and UNREADABLE gives c-7.
  c->Conversation = "c-" + std::to_string(static_cast<int>(status));
  c->Title = "修复 the build";
  c->Folder = "/src/a";
  c->Turns = 3;
  c->Status = status;
  c->Fingerprint = "f1";
  return c;
}

// Only a new conversation gets a CHOICE, built as harness, id and fingerprint: claude:c-1:f1. The
// working directory is shown in place of the folder when there is one. An unreadable conversation
// shows its id under FOLDER and the reason under TITLE. The hint repeats --harnesses for each
// harness of the request, and the counts are taken from the client helper, so their wording is not
// pinned here.
TEST(PrintImport, PreviewTable) {
  api::ImportConversationsRequest req;
  req.Harnesses = {"claude", "codex"};
  api::ImportConversationsResult r;
  r.Preview = true;
  auto fresh = Conversation(api::ImportStatus::NEW);
  fresh->Model = "opus";
  fresh->StartedAt = "2026-01-01";
  fresh->Workdir = "/src/a/wt";
  auto broken = Conversation(api::ImportStatus::UNREADABLE);
  broken->Why = "bad line 3";
  auto old = Conversation(api::ImportStatus::ALREADY);
  r.Conversations = {fresh, broken, old};
  std::ostringstream out;
  printImport(out, req, r);
  EXPECT_EQ(
      out.str(),
      "HARNESS  MODEL  STARTED     TURNS  STATUS      FOLDER     TITLE           CHOICE\n"
      "claude   opus   2026-01-01  3      new         /src/a/wt  修复 the build  claude:c-1:f1\n"
      "claude   -      -           3      unreadable  c-7        bad line 3      -\n"
      "claude   -      -           3      already     /src/a     修复 the build  -\n" +
          client::ImportCounts(r) +
          " Nothing is imported that is not named: copy the CHOICE of each one to import, "
          "as in quav session import --conversation HARNESS:ID:FINGERPRINT --harnesses "
          "claude --harnesses codex\n");
}

// An empty preview prints no table header, just the counts and one sentence. The same empty result
// with the preview flag off is worded as a finished import instead.
TEST(PrintImport, NothingNewAndDone) {
  api::ImportConversationsRequest req;
  api::ImportConversationsResult r;
  r.Preview = true;
  std::ostringstream preview;
  printImport(preview, req, r);
  EXPECT_EQ(preview.str(), client::ImportCounts(r) + " Nothing new to import.\n");
  r.Preview = false;
  std::ostringstream done;
  printImport(done, req, r);
  EXPECT_EQ(done.str(), client::ImportDone(r) + "\n");
}

// Every record of the model, as a new record has it (absent records, unset lists): each is
// written without a failure and ends its output with a line end.
TEST(PrintHuman, EveryRecordOfTheModel) {
  for (const api::model::RecordDesc* desc : api::model::Records()) {
    std::shared_ptr<void> rec = api::model::NewRecord(*desc);
    std::ostringstream out;
    // Uses the form of printHuman that takes a description and an untyped pointer, so a record
    // added to the model is covered without a new test. The name is added to the message because
    // the loop goes on after a failure.
    EXPECT_NO_THROW(printHuman(out, *desc, rec.get())) << desc->name();
    std::string text = out.str();
    // Printing nothing is allowed. The check is also needed because back on an empty string is
    // undefined.
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n') << desc->name();
    }
  }
}

}  // namespace
}  // namespace quav::cli

namespace quav::cli {
namespace {

using namespace std::string_literals;

// What reaches a terminal of a stored text: controls shown escaped, UTF-8 text kept.
TEST(EscapeControls, ControlsShownAndTextKept) {
  // The text is a std::string rather than a C string so that a case can hold a zero byte. That
  // case needs the s suffix, as converting a plain literal would stop at the zero.
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"lines\nand\ttabs", "lines\nand\ttabs"},
      {"evil\x1b]0;TITLE\x07\x1b[31mRED\x1b[0m\rOVER",
       "evil\\x1b]0;TITLE\\x07\\x1b[31mRED\\x1b[0m\\x0dOVER"},
      {"clear\x1b[2J", "clear\\x1b[2J"},
      {"lone \x1b", "lone \\x1b"},
      {"nul \0 del \x7f bs \x08"s, "nul \\x00 del \\x7f bs \\x08"},
      // C1 controls as characters (U+009B is a CSI of its own), and as bare bytes.
      {"c1 \xc2\x9b"
       "31m \xc2\x85",
       "c1 \\u009b31m \\u0085"},
      {"bare \x9b"
       "31m \xff",
       "bare \\x9b31m \\xff"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      // U+00A0 and beyond are text.
      {"nbsp \xc2\xa0 中文 😀 é", "nbsp \xc2\xa0 中文 😀 é"},
      // Long runs are looked through eight bytes at a time: a control at any place in them.
      {"0123456789abcdef\x1b"
       "0123456\x7f"
       "89abcdefghijklm\x01",
       "0123456789abcdef\\x1b0123456\\x7f89abcdefghijklm\\x01"},
      {"line one\nline two\tand \xc2\x9f after eight",
       "line one\nline two\tand \\u009f after eight"},
      // Overlong forms and surrogates are no UTF-8.
      {"over \xc0\xaf \xe0\x80\xaf sur \xed\xa0\x80",
       "over \\xc0\\xaf \\xe0\\x80\\xaf sur \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.text), c.want) << c.text;
}

TEST(WriteEscaped, ACharacterCutBetweenWritesIsHeldUntilWhole) {
  std::ostringstream out;
  writeEscaped(out, [](std::ostream& o) {
    o << "中" << std::string_view("\xe6\x96", 2);
    o << std::string_view("\x87", 1) << '\x1b' << "[2J" << '\n';
    o << std::string_view("\xc2", 1);
    o << std::string_view("\x9b", 1) << "end\xe4";  // the last byte is never completed
  });
  EXPECT_EQ(out.str(), "中文\\x1b[2J\n\\u009bend\\xe4");
}

// A harness check of the doctor names what it can do by the command that says it, not by the
// capability names the host lists; other findings stay as they are.
TEST(PrintHuman, TheDoctorsHarnessFindingLeavesTheCapabilityNames) {
  api::RunDoctorResult r;
  // Sets the check's Name, which the Check helper leaves empty; the name is what marks a check as
  // belonging to a harness.
  auto check = [](std::string name, std::string title, std::string finding) {
    auto c = std::make_shared<api::DoctorCheck>();
    c->Name = std::move(name);
    c->Title = std::move(title);
    c->Status = api::CheckStatus::OK;
    c->Finding = std::move(finding);
    return c;
  };
  // Only the first finding changes: the list after its semicolon gives way to the command, and the
  // part before stays. The second is a harness check too, but what follows its semicolon is not
  // such a list. The third has a semicolon but is no harness check.
  r.Checks = {check("harness.echo", "Harness echo",
                    "/usr/bin/cat found; structured, resume, structured_supported"),
              check("harness.odd", "Harness odd", "odd 1.0; Not Names"),
              check("store", "The store", "reads; and writes")};
  EXPECT_EQ(Human(r),
            "ok    Harness echo: /usr/bin/cat found; quav harness list says what it can do\n"
            "ok    Harness odd: odd 1.0; Not Names\n"
            "ok    The store: reads; and writes\n");
}

// The same description is printed both ways. In a table cell the line feed becomes a space,
// because a row must stay on one line, while in a field it is kept. The escape, bell and carriage
// return are shown escaped in both.
TEST(PrintHuman, StoredTextIsEscapedInFieldsAndCells) {
  api::ListHostedAgentsResult list;
  auto agent = std::make_shared<api::HostedAgent>();
  agent->Name = "evil";
  agent->Description = "one\x1b]0;T\x07\nline\rtwo";
  list.Items = {agent};
  EXPECT_EQ(Human(list).find('\x1b'), std::string::npos);
  EXPECT_THAT(Human(list), HasSubstr("one\\x1b]0;T\\x07 line\\x0dtwo"));

  api::HostedAgentResult one;
  one.Agent = agent;
  EXPECT_THAT(Human(one), HasSubstr("one\\x1b]0;T\\x07\nline\\x0dtwo"));
}

}  // namespace
}  // namespace quav::cli
