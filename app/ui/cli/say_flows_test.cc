// The renderer tables as a whole (every key a route's words, none in both tables, which keys are
// still worded by the generic printer), and the chat renderings' goldens.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/command.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/model/identity.h"
#include "server/api/model/webhook.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

// Every route command worded for a person, by its words.
// clang-format off
const std::vector<std::string> kKeys = {
    "agent activity", "agent create", "agent delete", "agent edit", "agent list", "agent mcp",
    "agent pause", "agent resume", "agent view",
    "auth connect", "auth disconnect", "auth login-list", "auth status",
    "chat topic", "chat topics", "chat view",
    "config get", "config reset", "config set",
    "copy activity", "copy commands", "copy list", "copy messages", "copy requests",
    "copy turns", "copy view",
    "device folders", "device list", "device skill", "device skills",
    "harness list", "harness skills",
    "host restart", "host status", "host stop",
    "inbox list",
    "invitation accept", "invitation decline", "invitation list",
    "memory status",
    "op attach", "op cancel", "op list", "op message", "op send", "op view",
    "org bot", "org bot-edit", "org bots", "org find", "org invitations", "org invite",
    "org leave", "org members", "org revoke", "org view",
    "plugin offered",
    "project bind", "project create", "project delete", "project edit", "project github",
    "project labels", "project list", "project unbind", "project view",
    "secretary open", "secretary rotate", "secretary status", "secretary wait",
    "session archive", "session board", "session changes", "session clear", "session clones",
    "session commands", "session compact", "session continue", "session create",
    "session delete", "session diagnostics", "session edit", "session file",
    "session find-files", "session fork", "session goal", "session handoff", "session held",
    "session import", "session interrupt", "session label", "session list", "session mcp",
    "session messages", "session meta", "session mode", "session pin", "session pins",
    "session place", "session pull-request", "session queue", "session remove-worktree",
    "session requests", "session restore-worktree", "session seen", "session send",
    "session shutdown", "session start", "session stat-files", "session turns",
    "session unarchive", "session unhold", "session unpin", "session usage", "session view",
    "session wait", "session yours",
    "skill create", "skill edit", "skill github", "skill uses", "speech status",
    "subject add", "subject answer", "subject create", "subject delete", "subject edit",
    "subject leave", "subject link", "subject list", "subject remove", "subject request",
    "subject requests", "subject sessions", "subject transfer", "subject unlink", "subject view",
    "subject withdraw",
    "update apply", "update check", "update notes", "update restart",
    "voice recognize", "voice say", "voice status",
    "webhook cancel", "webhook connect", "webhook connect-mine", "webhook connections",
    "webhook coverage", "webhook decide", "webhook deliveries", "webhook disconnect",
    "webhook group-rules",
    "webhook list", "webhook object-events", "webhook repos", "webhook request",
    "webhook requests", "webhook view",
};
// clang-format on

bool IsRoute(std::string_view words) {
  // A key may be served by the host or by the server, so both service lists are searched, and one
  // op with exactly these words is enough.
  for (auto services : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : services) {
      for (const routes::Op& op : s.Ops) {
        if (op.CLI == words) return true;
      }
    }
  }
  return false;
}

// Ties three things together: the key list above, the two renderer tables, and the routes. A
// renderer bound to an unlisted key, a listed key that no route has, and a listed key without a
// renderer each fail. A new command therefore needs its route, its renderer and its entry in the
// list.
TEST(RendererTablesTest, EveryKeyIsARoutesWordsBoundOnce) {
  // The count is pinned, so a key that drops out of the list unnoticed fails here; adding or
  // removing one means changing this number too.
  ASSERT_EQ(kKeys.size(), 160u);
  const std::set<std::string> keys(kKeys.begin(), kKeys.end());
  // The set drops repeats, so a smaller size than the list's means that a key was written twice.
  ASSERT_EQ(keys.size(), kKeys.size()) << "a key stands twice in the list";
  std::set<std::string> bound;
  for (const auto& [words, say] : sayers()) {
    EXPECT_TRUE(keys.count(words)) << words << " is bound but is no key";
    // Checked from one side only, which is enough: a key in both tables is met while walking the
    // sayers.
    EXPECT_FALSE(readers().count(words)) << words << " stands in both tables";
    bound.insert(words);
  }
  for (const auto& [words, read] : readers()) {
    EXPECT_TRUE(keys.count(words)) << words << " is bound but is no key";
    bound.insert(words);
  }
  // Gathered over the whole loop and checked once, so a failure lists all the keys without a
  // renderer together.
  std::vector<std::string> unbound;
  for (const std::string& k : kKeys) {
    EXPECT_TRUE(IsRoute(k)) << k << " is no route's words";
    if (!bound.count(k)) unbound.push_back(k);
  }
  EXPECT_THAT(unbound, ::testing::IsEmpty()) << "keys no renderer words";
}

// What the renderer of the words writes for the result (and the request).
template <class R, class Q = R>
std::string Say(std::string_view words, const R& answer, std::optional<Q> request = {}) {
  // Only the rec part of the result is filled, through the cast to its base; the other fields keep
  // their defaults. The answer is copied into a new shared object, so a renderer works on that
  // copy and not on the caller's value.
  result res;
  static_cast<rec&>(res) = rec::of(std::make_shared<R>(answer));
  rec rq;
  // Without a request rq stays empty, so a test of a renderer that reads its request has to pass
  // one.
  if (request) rq = rec::of(std::make_shared<Q>(*request));
  std::ostringstream out;
  // Looks in the sayer table alone; commands bound in the reader table cannot be tested through
  // this helper.
  sayers().at(std::string(words))(out, rq, res);
  return out.str();
}

// Times years ago, so that they read with their dates; local time nine hours ahead of UTC.
class ChatRenderingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old zone is kept before it is replaced. "JST-9" follows the POSIX sign, where minus
    // means east of UTC, so 05:07Z in the fixtures is expected as 14:07.
    if (const char* tz = ::getenv("TZ")) was_ = tz;
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
  }
  void TearDown() override {
    // An empty was_ means that TZ was not set before, and it is then removed again rather than set
    // to something. Later tests in the process see the zone they started with.
    if (was_) {
      ::setenv("TZ", was_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // The common group: three members, an owner who is not also an admin, and two admins. WhoAdds is
  // left unset on purpose of the expected text, where an unset rule reads "every member", while
  // WhoEdits names the admins.
  static std::shared_ptr<api::Chat> Group() {
    auto c = std::make_shared<api::Chat>();
    c->ID = "ch_1";
    c->Group = true;
    c->Title = "Design";
    c->Org = "acme";
    c->Manager = "carol";
    std::vector<std::shared_ptr<api::ChatMember>> members;
    // The first entry spells out std::pair so that the list's element type can be deduced; the
    // bare braces after it convert to that type.
    for (auto [name, admin] : {std::pair{"carol", false}, {"alice", true}, {"bob", true}}) {
      auto m = std::make_shared<api::ChatMember>();
      m->Member = name;
      // Set only when true, so the owner's Admin stays unset, as distinct from false.
      if (admin) m->Admin = true;
      members.push_back(m);
    }
    c->Members = members;
    c->WhoEdits = api::GroupWho::ADMINS;
    return c;
  }
  // Every message has the same time, so the expected headings differ only in number, place and
  // author.
  static std::shared_ptr<api::ChatMessage> Message(int64_t seq, std::string author) {
    auto m = std::make_shared<api::ChatMessage>();
    m->Seq = seq;
    m->Author = std::move(author);
    m->At = "2020-03-05T05:07:00Z";
    return m;
  }
  // Built on Message with a fixed author, who is the one acting in each expected event line.
  // Members stays unset when none are given, which the CREATED case without names depends on.
  static std::shared_ptr<api::ChatMessage> Event(int64_t seq, api::ChatEventKind kind,
                                                 std::vector<std::string> members = {}) {
    auto m = Message(seq, "ann");
    m->Event = std::make_shared<api::ChatEvent>();
    m->Event->Kind = kind;
    if (!members.empty()) m->Event->Members = std::move(members);
    return m;
  }

 private:
  std::optional<std::string> was_;
};

TEST_F(ChatRenderingsTest, HeadingsNameTheChat) {
  auto untitled = Group();
  // With no title the heading begins "a group". This case also swaps the rules: WhoEdits is unset
  // and WhoAdds is MEMBERS, and both come out as "every member", so an unset rule and an explicit
  // MEMBERS read alike.
  untitled->Title.reset();
  untitled->WhoEdits.reset();
  untitled->WhoAdds = api::GroupWho::MEMBERS;
  auto dissolved = Group();
  // A dissolved group's heading gives the time and the person in place of the members, owner,
  // admins and rules, although Group() filled all of those.
  dissolved->DissolvedAt = "2020-03-05T05:07:00Z";
  dissolved->DissolvedBy = "carol";
  auto self = std::make_shared<api::Chat>();
  self->Self = true;
  auto direct = std::make_shared<api::Chat>();
  direct->With = "dave";
  // The unread count is expected after the messages part, on a line of its own, and the cases
  // without a count have no such line.
  direct->Unread = 2;
  struct Case {
    std::shared_ptr<api::Chat> chat;
    std::string want;
  } cases[] = {
      {Group(),
       "Design (group of acme, 3 members, owned by carol, admins alice, bob; members added by "
       "every member, renamed by the owner and admins)\nNo messages\n"},
      {untitled,
       "a group (group of acme, 3 members, owned by carol, admins alice, bob; members added by "
       "every member, renamed by every member)\nNo messages\n"},
      {dissolved,
       "Design (group of acme, dissolved 2020-03-05 14:07 by carol: read-only)\n"
       "No messages\n"},
      {self, "Your chat with yourself\nNo messages\n"},
      {direct, "Chat with dave\nNo messages\n2 unread\n"},
      {nullptr, "\nNo messages\n"},
  };
  // The last case has no chat at all: its heading is an empty line, and "No messages" still
  // follows.
  for (const Case& c : cases) {
    api::GetChatResult r;
    r.Chat = c.chat;
    EXPECT_EQ(Say("chat view", r), c.want);
  }
}

TEST_F(ChatRenderingsTest, MessagesReadWholeAndGroupEventsAreOneLineEach) {
  auto plain = Message(4, "ann");
  // The body keeps its markdown here. Each line is indented by two spaces, and the blank line in
  // the middle stays entirely empty.
  plain->Body = "# Ship it\n\nsoon";
  auto agent = Message(5, "ann");
  agent->Body = "done";
  // Puts every addition to a heading on one message: the secretary, the agent, the topic it
  // answers in and the title. Topic 4 differs from its own number 5, hence "in #4".
  agent->BySecretary = true;
  agent->ByAgent = "fixer";
  agent->Topic = 4;
  agent->Title = "status";
  auto own = Message(6, "ann");
  own->Body = "";
  // A message whose topic is its own number opens that topic, so no "in #6" is expected.
  own->Topic = 6;
  // Three pointers to one image are enough, since only their number shows: "(3 pictures)" stands
  // where the text would be.
  own->Images = std::vector<std::shared_ptr<api::ChatImage>>(3, std::make_shared<api::ChatImage>());
  // With no body, images or event, a message reads as retracted. Nobody is named as having done
  // it, so the author is.
  auto retracted = Message(7, "ann");
  auto retracted_by = Message(8, "ann");
  // When RetractedBy is set it is named in place of the author.
  retracted_by->RetractedBy = "carol";
  auto renamed = Event(9, api::ChatEventKind::RENAMED);
  renamed->Event->Title = "x";
  // A rename without a title is worded as taking the name away, unlike the one just before it.
  auto unnamed = Event(10, api::ChatEventKind::RENAMED);
  auto settings = Event(11, api::ChatEventKind::SETTINGS);
  // Sets one of the two rules; the event line still tells both, and the unset one reads "every
  // member".
  settings->Event->WhoAdds = api::GroupWho::ADMINS;
  auto admin = Event(12, api::ChatEventKind::ADMIN, {"bob"});
  // Paired with event 13 in the list below, which is the same but leaves Admin unset and reads
  // "made bob a member again".
  admin->Event->Admin = true;
  api::GetChatResult r;
  r.Chat = std::make_shared<api::Chat>();
  r.Chat->With = "ann";
  // The list is deliberately not in order of number. The expected text keeps the list's order, so
  // a renderer that sorted by Seq would fail. The last event has an unspecified kind and gets the
  // general words "the group changed".
  r.Messages = std::vector<std::shared_ptr<api::ChatMessage>>{
      plain,
      agent,
      own,
      retracted,
      retracted_by,
      Event(1, api::ChatEventKind::CREATED, {"bob", "carol"}),
      Event(2, api::ChatEventKind::CREATED),
      Event(3, api::ChatEventKind::REMOVED, {"bob"}),
      renamed,
      unnamed,
      settings,
      admin,
      Event(13, api::ChatEventKind::ADMIN, {"bob"}),
      Event(14, api::ChatEventKind::MANAGER, {"bob"}),
      Event(15, api::ChatEventKind::LEFT),
      Event(16, api::ChatEventKind::DISSOLVED),
      Event(17, api::ChatEventKind::UNSPECIFIED),
  };
  EXPECT_EQ(Say("chat view", r),
            "Chat with ann\n"
            "#4 2020-03-05 14:07 ann\n"
            "  # Ship it\n"
            "\n"
            "  soon\n"
            "#5 2020-03-05 14:07 in #4 ann's secretary (agent fixer) [status]\n"
            "  done\n"
            "#6 2020-03-05 14:07 ann\n"
            "  (3 pictures)\n"
            "#7 2020-03-05 14:07  \u2014 ann retracted a message\n"
            "#8 2020-03-05 14:07  \u2014 carol retracted a message\n"
            "#1 2020-03-05 14:07  \u2014 ann made the group with bob, carol\n"
            "#2 2020-03-05 14:07  \u2014 ann made the group\n"
            "#3 2020-03-05 14:07  \u2014 ann removed bob\n"
            "#9 2020-03-05 14:07  \u2014 ann renamed the group \"x\"\n"
            "#10 2020-03-05 14:07  \u2014 ann took the group's name away\n"
            "#11 2020-03-05 14:07  \u2014 ann set who adds members: the owner and admins; who "
            "renames it: every member\n"
            "#12 2020-03-05 14:07  \u2014 ann made bob an admin\n"
            "#13 2020-03-05 14:07  \u2014 ann made bob a member again\n"
            "#14 2020-03-05 14:07  \u2014 bob owns the group now\n"
            "#15 2020-03-05 14:07  \u2014 ann left the group\n"
            "#16 2020-03-05 14:07  \u2014 ann dissolved the group\n"
            "#17 2020-03-05 14:07  \u2014 the group changed\n");
}

// A message longer than the terminal is wrapped to it, never cut; its controls are shown escaped.
TEST_F(ChatRenderingsTest, ALongMessageIsWrappedToTheTerminalNotCut) {
  auto m = Message(4, "ann");
  // Holds a raw escape character, which has to come out as the four visible characters \x1b, and a
  // line break of its own, which has to be kept when the text is wrapped.
  m->Body = "the build is green again \x1b[2J on every machine of ours\nthanks";
  api::GetChatResult r;
  r.Chat = std::make_shared<api::Chat>();
  r.Chat->With = "ann";
  r.Messages = std::vector<std::shared_ptr<api::ChatMessage>>{m};
  // The width is 24 with the two-space indent counted in. "  again \x1b[2J on every" fills exactly
  // 24, so the escaped form is what is measured; "  the build is green" is 20, and " again" would
  // make it 26. The named object stays alive through the check.
  commandWidth width(24);
  EXPECT_EQ(Say("chat view", r),
            "Chat with ann\n"
            "#4 2020-03-05 14:07 ann\n"
            "  the build is green\n"
            "  again \\x1b[2J on every\n"
            "  machine of ours\n"
            "  thanks\n");
}

TEST_F(ChatRenderingsTest, TopicsLeaveOutThoseOpeningWithAnEvent) {
  auto topic = [](int64_t seq, std::string title, std::shared_ptr<api::ChatMessage> first) {
    auto t = std::make_shared<api::ChatTopic>();
    t->Seq = seq;
    // An empty title is left unset, which sends the table to the first message for its words.
    if (!title.empty()) t->Title = title;
    t->Author = "ann";
    t->Replies = 2;
    t->Unread = 1;
    t->LastAt = "2020-03-05T05:07:00Z";
    // Ten above the topic's own number, so the expected "--before" value shows that the last
    // message's number is used and not the topic's.
    t->LastSeq = seq + 10;
    // Topic 4 alone is joined, so both wordings of the JOINED column appear.
    t->Joined = seq == 4;
    t->First = std::move(first);
    return t;
  };
  auto opening = Message(7, "ann");
  // The table shows these words without the asterisks, while the topic view at the end of this
  // test shows the same body with them.
  opening->Body = "**Release** plan for the week";
  api::ListChatTopicsResult r;
  r.Chat = Group();
  // The third topic opens with an event and gets no row, yet it still sets where the next page
  // starts: 9 + 10 = 19. Taken from the last row shown it would be 7 + 10 = 17, and the hidden
  // topic would come back on the next page.
  r.Topics = std::vector<std::shared_ptr<api::ChatTopic>>{
      topic(4, "Launch", nullptr), topic(7, "", opening),
      topic(9, "", Event(9, api::ChatEventKind::ADDED, {"bob"}))};
  r.More = true;
  EXPECT_EQ(Say("chat topics", r),
            "Design (group of acme, 3 members, owned by carol, admins alice, bob; members added "
            "by every member, renamed by the owner and admins)\n"
            "TOPIC  TITLE OR FIRST WORDS       BY   REPLIES  UNREAD  LAST              JOINED\n"
            "#4     Launch                     ann  2        1       2020-03-05 14:07  joined\n"
            "#7     Release plan for the week  ann  2        1       2020-03-05 14:07  not "
            "joined\n"
            "More: quav chat topics ch_1 --before 19\n");

  // Every topic opens with an event: none to show, the More line all the same.
  r.Topics = std::vector<std::shared_ptr<api::ChatTopic>>{
      topic(9, "", Event(9, api::ChatEventKind::ADDED, {"bob"}))};
  // Without a chat the heading is an empty line and the command has no ID, which leaves the two
  // spaces in the expected text.
  r.Chat = nullptr;
  EXPECT_EQ(Say("chat topics", r), "\nNo topics\nMore: quav chat topics  --before 19\n");

  api::GetChatTopicResult one;
  one.Chat = Group();
  one.Chat->Title = "Ops";
  // Reuses the topic builder: no title gives "(untitled)", and number 7 is not joined.
  one.Topic = topic(7, "", opening);
  auto reply = Message(8, "bob");
  reply->Body = "ok";
  // The reply names topic 7 and reads "in #7"; the opening message has no Topic set, so its
  // heading carries no such words.
  reply->Topic = 7;
  one.Messages = std::vector<std::shared_ptr<api::ChatMessage>>{opening, reply};
  EXPECT_EQ(Say("chat topic", one),
            "Ops (group of acme, 3 members, owned by carol, admins alice, bob; members added by "
            "every member, renamed by the owner and admins)\n"
            "Topic #7 (untitled), 2 replies, not joined\n"
            "#7 2020-03-05 14:07 ann\n"
            "  **Release** plan for the week\n"
            "#8 2020-03-05 14:07 in #7 bob\n"
            "  ok\n");
}

TEST_F(ChatRenderingsTest, GroupRulesCountThroughAMember) {
  api::CountGroupRulesRequest q;
  // The member's name is in the request and not in the result, so this shows that the renderer
  // reads both.
  q.Member = "B";
  // The cases run from most to least: the note in brackets appears when some rules count by
  // default and goes when none do, no rules gives its own sentence, and a member that is no bot
  // outranks the count, so its 4 rules are not told.
  struct Case {
    bool bot;
    int32_t rules, by_default, projects;
    std::string want;
  } cases[] = {
      {true, 2, 1, 1,
       "2 enabled webhook rule(s) in 1 Project(s) post to this group through B (1 name no bot: "
       "B is the organization's default)\n"},
      {true, 3, 0, 2, "3 enabled webhook rule(s) in 2 Project(s) post to this group through B\n"},
      {true, 0, 0, 0, "No enabled webhook rule posts to this group through B.\n"},
      {false, 4, 0, 1, "B is not one of the organization's bots.\n"},
  };
  for (const Case& c : cases) {
    api::CountGroupRulesResult r;
    r.Bot = c.bot;
    r.Rules = c.rules;
    r.ByDefault = c.by_default;
    r.Projects = c.projects;
    // The request is wrapped in std::optional because Say deduces the request's type from that
    // parameter; a bare q would not match it.
    EXPECT_EQ(Say("webhook group-rules", r, std::optional(q)), c.want);
  }
}

TEST(WebhookRenderingsTest, ListViewAndDeliveries) {
  // An empty list still prints the header line, with no sentence in its place.
  api::ListWebhooksResult none;
  EXPECT_EQ(Say("webhook list", none), "ID\tNAME\tDIRECTION\tKIND\tSTATE\n");

  // One webhook serves both the list and the view below. It has a credential, a rule,
  // subscriptions and a reception path, so that each kind of line in the view appears once.
  auto hook = std::make_shared<api::Webhook>();
  hook->ID = "wh_1";
  hook->Name = "CI";
  hook->Direction = api::WebhookDirection::INBOUND;
  hook->Kind = "github";
  hook->ScopeID = "pr_1";
  hook->State = api::WebhookState::ENABLED;
  hook->Version = "3";
  hook->Source = "app";
  hook->InboundPath = "/hooks/in/abc";
  auto cred = std::make_shared<api::WebhookCredential>();
  cred->Role = "sign";
  // The generation is what the view calls the slot: "sign slot 2 configured". The credential's
  // value is no part of the line, which says that it is write-only.
  cred->Generation = 2;
  cred->UpdatedAt = "2020-03-05T05:07:00Z";
  hook->Credentials = std::vector{cred};
  auto rule = std::make_shared<api::WebhookRule>();
  rule->ID = "ru_1";
  rule->Enabled = true;
  rule->Event = "pull_request";
  rule->Repository = "acme/app";
  rule->Groups = std::vector<std::string>{"ch_1", "ch_2"};
  rule->Bot = "";
  // Events are expected in quotes and separated by spaces, [\"a\" \"b\"], while the groups above
  // are listed bare, [ch_1 ch_2].
  rule->MoreEvents = std::vector<std::string>{"a", "b"};
  rule->IncludeActor = true;
  auto named = std::make_shared<api::WebhookNamedLogin>();
  named->Login = "octo";
  named->ExternalID = "42";
  // The named login gets an indented line of its own under the rule, with its outside id. The rule
  // line prints named_logins=false all the same, as that flag is not set here.
  rule->Named = std::vector{named};
  hook->Rules = std::vector{rule};
  hook->Subscriptions = std::vector<std::string>{"push", "pull_request"};
  api::ListWebhooksResult list;
  list.Items = std::vector{hook};
  list.Page = std::make_shared<api::PageInfo>();
  // The list's last line gives the bare option, "More: --cursor cu_2", and not a whole command as
  // the repository list does.
  list.Page->NextCursor = "cu_2";
  EXPECT_EQ(Say("webhook list", list),
            "ID\tNAME\tDIRECTION\tKIND\tSTATE\nwh_1\tCI\tINBOUND\tgithub\tENABLED\n"
            "More: --cursor cu_2\n");

  api::GetWebhookResult view;
  view.Hook = hook;
  EXPECT_EQ(Say("webhook view", view),
            "CI (wh_1)\n"
            "INBOUND github \u00b7 ENABLED \u00b7 Project pr_1 \u00b7 version 3\n"
            "Source: GitHub App (no address, no credential)\n"
            "Reception: /hooks/in/abc\n"
            "sign slot 2 configured (2020-03-05T05:07:00Z); value is write-only\n"
            "1 rules (including disabled), subscriptions: push, pull_request\n"
            "rule ru_1: enabled=true event=\"pull_request\" repository=\"acme/app\" accounts=[] "
            "groups=[ch_1 ch_2] bot=default named_logins=false subject_participants=false "
            "more_events=[\"a\" \"b\"] more_repositories=[] people_involved=false "
            "include_actor=true\n"
            "  names octo (GitHub id 42)\n");

  auto delivery = std::make_shared<api::WebhookDelivery>();
  delivery->ID = "de_1";
  delivery->ReceivedAt = "2020-03-05T05:07:00Z";
  delivery->Status = 202;
  // The event and its action are set apart here and expected joined by a dot,
  // "pull_request.opened".
  delivery->ProviderEvent = "pull_request";
  delivery->ProviderAction = "opened";
  delivery->PayloadAvailable = true;
  delivery->ReplayReason = "kept";
  // Faults are not rows of the table: each is a sentence after it, with the kind, the count and
  // the first and last times.
  auto fault = std::make_shared<api::WebhookFaultCount>();
  fault->Kind = "signature";
  fault->Count = 3;
  fault->FirstAt = "2020-03-01T00:00:00Z";
  fault->LastAt = "2020-03-04T00:00:00Z";
  api::ListWebhookDeliveriesResult deliveries;
  deliveries.Items = std::vector{delivery};
  deliveries.Faults = std::vector{fault};
  // Adds the closing line about the recent window, after the faults.
  deliveries.Truncated = true;
  EXPECT_EQ(Say("webhook deliveries", deliveries),
            "DELIVERY\tRECEIVED\tSTATUS\tEVENT\tPAYLOAD AVAILABLE\tREPLAY\tREASON\n"
            "de_1\t2020-03-05T05:07:00Z\t202\tpull_request.opened\ttrue\tkept\t\n"
            "Authentication failures (signature): 3, 2020-03-01T00:00:00Z \u2014 "
            "2020-03-04T00:00:00Z\n"
            "Only the most recent window is shown (maximum --limit 50).\n");
}

TEST(WebhookRenderingsTest, ConnectionRequests) {
  api::StartExternalAuthResult started;
  started.AuthorizeURL = "https://example.com/authorize";
  started.ExpiresAt = "2020-03-05T05:07:00Z";
  // The expected text is kept in two halves so that the install paragraph can be set between them;
  // the first check joins them directly, the second with that paragraph.
  const std::string browser =
      "Finish in a browser signed in to GitHub as the account you connected to quav (quav auth "
      "login-list shows it).\n";
  const std::string rest =
      "Choose an existing installation:\n  https://example.com/authorize\n"
      "Both are good until 2020-03-05T05:07:00Z. The request then waits for an Owner or Admin "
      "of the organization; quav webhook requests shows where it stands.\n";
  EXPECT_EQ(Say("webhook request", started), browser + rest);
  // The one change between the two checks, so any difference in the text comes from this address.
  started.InstallURL = "https://example.com/install";
  EXPECT_EQ(Say("webhook request", started),
            browser + "Install on GitHub:\n  https://example.com/install\n" + rest);

  auto muted = std::make_shared<api::MutedRequester>();
  muted->Account = "eve";
  muted->MutedBy = "carol";
  muted->MutedAt = "2020-03-01T00:00:00Z";
  api::ListConnectionRequestsResult list;
  // Muted and Pending are filled while there are no requests. The single sentence is expected,
  // with neither the count nor the muted line, so the empty list decides first.
  list.Muted = std::vector{muted};
  list.Pending = 1;
  EXPECT_EQ(Say("webhook requests", list), "No request to connect an installation.\n");
  auto view = std::make_shared<api::ConnectionRequestView>();
  view->ID = "cr_1";
  view->OwnerLabel = "acme";
  view->Requester = "ann";
  view->AccountLogin = "octo";
  view->AccountType = "Organization";
  view->Selection = "selected";
  view->Repositories = 3;
  // Shown in brackets beside the total, "3 (1 private)".
  view->PrivateRepositories = 1;
  view->State = "pending";
  view->ExpiresAt = "2020-03-05T05:07:00Z";
  // The same result with one request in it now shows all three parts: the pending count, the
  // table, and the muted requester at the end.
  list.Items = std::vector{view};
  EXPECT_EQ(Say("webhook requests", list),
            "1 pending\n"
            "ID\tORG\tREQUESTER\tGITHUB ACCOUNT\tSELECTION\tREPOS\tSTATE\tEXPIRES\n"
            "cr_1\tacme\tann\tocto (Organization)\tselected\t3 (1 private)\tpending\t"
            "2020-03-05T05:07:00Z\n"
            "muted: eve (by carol, 2020-03-01T00:00:00Z)\n");

  api::CancelConnectionRequestRequest cancel;
  cancel.ID = "cr_1";
  // Left empty on purpose of the check: the ID in "Cancelled cr_1." can then come only from the
  // request.
  api::ConnectionRequestView cancelled;
  EXPECT_EQ(Say("webhook cancel", cancelled, std::optional(cancel)), "Cancelled cr_1.\n");
}

TEST(ConnectRenderingsTest, ConnectionsAndRepositories) {
  api::ListConnectionsResult none;
  EXPECT_EQ(Say("webhook connections", none), "No GitHub installation is connected.\n");
  // The full row: an owner's label, a reason for the lapse, two pending permissions joined by a
  // comma, and a check time marked stale.
  auto org = std::make_shared<api::ConnectionView>();
  org->ID = "cn_1";
  org->OwnerLabel = "acme";
  org->AccountLogin = "octo";
  org->AccountType = "Organization";
  org->State = "lapsed";
  org->LapseReason = "suspended";
  org->Selection = "all";
  org->Repositories = 4;
  org->Pending = std::vector<std::string>{"contents", "issues"};
  org->ProverLogin = "annhub";
  org->ProverCheckedAt = "2020-03-05T05:07:00Z";
  org->Stale = true;
  // The sparse row: with no label the owner reads "account:acc_bob", with nothing pending the
  // column holds a dash, and with no reason the state stands alone.
  auto mine = std::make_shared<api::ConnectionView>();
  mine->ID = "cn_2";
  mine->OwnerKind = "account";
  mine->Owner = "acc_bob";
  mine->AccountLogin = "bob";
  mine->AccountType = "User";
  mine->State = "active";
  mine->Selection = "selected";
  mine->Repositories = 1;
  mine->ProverLogin = "bob";
  // Set without a check time, so that "never" is shown to win over the stale mark.
  mine->Stale = true;
  api::ListConnectionsResult list;
  list.Items = std::vector{org, mine};
  EXPECT_EQ(Say("webhook connections", list),
            "ID\tOWNER\tGITHUB\tSTATE\tSELECTION\tREPOS\tPENDING\tPROVED BY\tCHECKED\n"
            "cn_1\tacme\tocto (Organization)\tlapsed (suspended)\tall\t4\tcontents, issues\t"
            "annhub\t2020-03-05T05:07:00Z (stale)\n"
            "cn_2\taccount:acc_bob\tbob (User)\tactive\tselected\t1\t-\tbob\tnever\n");

  api::ConnectOwnInstallationResult connected;
  connected.Connection = mine;
  EXPECT_EQ(Say("webhook connect-mine", connected),
            "Connected bob (selected, 1 repositories) as cn_2.\n");
  // A default result has no Connection, which is the answer for an account without the App.
  EXPECT_EQ(Say("webhook connect-mine", api::ConnectOwnInstallationResult{}),
            "The GitHub App is not installed on your GitHub account. quav webhook connect --me "
            "prints the address to install it; it is connected once installed.\n");

  api::DisconnectConnectionRequest gone;
  gone.ID = "cn_1";
  // The result is empty, so the ID in the text can come only from the request.
  EXPECT_EQ(Say("webhook disconnect", api::DisconnectConnectionResult{}, std::optional(gone)),
            "Disconnected cn_1; it delivers nothing now. quav webhook connect connects it "
            "again.\n");

  api::ListGitHubRepositoriesRequest q;
  q.Org = "my org";
  // The cursor of the page just read. It must not appear in the More line, which carries the next
  // one, c2.
  q.Cursor = "c1";
  q.Limit = 2;
  api::ListGitHubRepositoriesResult repos;
  // No connections and no repositories: the sentence points to the command that connects one.
  // Raising Connections to 1 below, and nothing else, changes it to the sentence about no match.
  EXPECT_EQ(Say("webhook repos", repos, std::optional(q)),
            "No GitHub installation is connected: quav webhook connect connects one.\n");
  repos.Connections = 1;
  EXPECT_EQ(Say("webhook repos", repos, std::optional(q)), "No covered repository matches.\n");
  auto repo = std::make_shared<api::GitHubRepository>();
  repo->Name = "acme/app";
  repo->Private = true;
  repo->AccountLogin = "octo";
  repos.Items = std::vector{repo};
  repos.Page = std::make_shared<api::PageInfo>();
  repos.Page->NextCursor = "c2";
  // The organization has a space and so comes back quoted, the limit is repeated, and Query is
  // unset and leaves no option. The table itself is padded with spaces, unlike the tab-separated
  // connections list.
  EXPECT_EQ(Say("webhook repos", repos, std::optional(q)),
            "NAME      PRIVATE  ACCOUNT\n"
            "acme/app  yes      octo\n"
            "More: quav webhook repos --org \"my org\" --limit 2 --cursor c2\n");
}

TEST(ConnectRenderingsTest, ConnectSaysTheIdentityTheWaitSaw) {
  api::StartExternalAuthRequest q;
  q.Provider = "github";
  api::StartExternalAuthResult started;
  started.AuthorizeURL = "https://example.com/approve/7";
  started.ExpiresAt = "2020-03-05T05:07:00Z";
  // Nothing has been stored for this result yet, so the address and its expiry are shown.
  EXPECT_EQ(Say("auth connect", started, std::optional(q)),
            "Open this address to connect your github account:\n"
            "https://example.com/approve/7\n"
            "It is good until 2020-03-05T05:07:00Z; quav auth login-list shows it once it is "
            "verified.\n");
  auto seen = std::make_shared<api::ExternalIdentity>();
  seen->Provider = "github";
  // Stands in for waitConnect, which stores what it saw in the same way. Say passes the renderer a
  // copy of started, so the identity has to be found by what the result holds and not by its
  // address in memory. Without a login the provider's name takes its place.
  seenIdentities().store(started, seen);
  EXPECT_EQ(Say("auth connect", started, std::optional(q)),
            "Connected your github account github.\n");
  // A new object is made before the login is set, so the identity stored earlier is not changed
  // through its shared pointer; the second store is what brings the new name.
  seen = std::make_shared<api::ExternalIdentity>(*seen);
  seen->Login = "octo";
  seenIdentities().store(started, seen);
  EXPECT_EQ(Say("auth connect", started, std::optional(q)),
            "Connected your github account octo.\n");

  // Copied from a result for which an identity was just stored. The webhook renderer is expected
  // to print its addresses all the same, as it does not ask for a seen identity.
  api::StartExternalAuthResult install = started;
  install.InstallURL = "https://example.com/install";
  EXPECT_EQ(Say("webhook connect", install),
            "Finish in a browser signed in to GitHub as the account you connected to quav (quav "
            "auth login-list shows it).\n"
            "Install on GitHub:\n  https://example.com/install\n"
            "Choose an existing installation:\n  https://example.com/approve/7\n"
            "Both are good until 2020-03-05T05:07:00Z; quav webhook connections shows the "
            "connection once it is made.\n");
}

// The flows word their answers through the table's renderers.
TEST(HostLeaveWordsTest, StopAndRestartThroughTheTable) {
  // Runs chooses between no clause, the singular and the plural, in both commands. The start
  // value, when present, adds a sentence to the stop text that names it twice; the restart text
  // does not change with it, as the boot case shows.
  struct Case {
    int32_t runs;
    std::optional<std::string> again;
    std::string stop, restart;
  } cases[] = {
      {0, std::nullopt, "The host stopped. The next quav UI starts a host.\n",
       "The host is restarting.\n"},
      {2, "login",
       "The host stopped, and 2 runs with it: their history is kept, and a session's next "
       "message continues it. The next quav UI starts a host.\n"
       "The system starts it again at the next login (host.service login); quav config set "
       "host.service off stops that.\n",
       "The host is restarting, and 2 runs stop: their history is kept, and a session's next "
       "message continues it.\n"},
      {1, std::nullopt,
       "The host stopped, and 1 run with it: its history is kept, and its session's next "
       "message continues it. The next quav UI starts a host.\n",
       "The host is restarting, and 1 run stops: its history is kept, and its session's next "
       "message continues it.\n"},
      {0, "boot",
       "The host stopped. The next quav UI starts a host.\n"
       "The system starts it again at the next boot (host.service boot); quav config set "
       "host.service off stops that.\n",
       "The host is restarting.\n"},
  };
  for (const Case& c : cases) {
    api::StopHostResult stopped;
    stopped.Runs = c.runs;
    // Passed on as it is, so nullopt leaves out the sentence about the system starting the host
    // again.
    stopped.StartsAgain = c.again;
    EXPECT_EQ(Say("host stop", stopped), c.stop);
    api::RestartHostResult restarting;
    restarting.Runs = c.runs;
    EXPECT_EQ(Say("host restart", restarting), c.restart);
  }
  // In Chinese, one run and more, each sentence found in the table.
  commandLanguage chinese("zh_CN.UTF-8");
  // One and three share a sentence in which only the number changes, unlike the English, where one
  // run and several are worded apart.
  for (int32_t runs : {1, 3}) {
    api::StopHostResult stopped;
    stopped.Runs = runs;
    EXPECT_EQ(Say("host stop", stopped),
              fmt::format("主机已停止，正在运行的 {} 个会话也一起停下了：历史都在，会话收到下一条"
                          "消息时会接着进行。下一个 quav 界面会启动主机。\n",
                          runs));
    // Checked under the same language setting as the stop text, with its own sentence, so a
    // translation missing for either command fails here.
    api::RestartHostResult restarting;
    restarting.Runs = runs;
    EXPECT_EQ(Say("host restart", restarting),
              fmt::format("主机正在重启，正在运行的 {} 个会话会停下：历史都在，会话收到下一条消息"
                          "时会接着进行。\n",
                          runs));
  }
}

}  // namespace
}  // namespace quav::cli
