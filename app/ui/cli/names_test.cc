/*
 * Checks the name lookups, the project flag lookup and the not-found hooks against a scripted host
 * that runs in the test's own process. A test gives FakeHost its routes, built with the JSON
 * helpers, calls the function under test through an in-process client, and then compares the
 * result with the requests and bodies the host recorded. That record is shared state: it shows
 * which calls were made, in what order, and that nothing was written when a hook declined. The
 * fixture pins the context's clock to one instant, so a command id made from it can be compared
 * letter for letter. Tables that try several hosts build a fresh FakeHost for each case, which
 * keeps one case's requests out of the next one's counts.
 */
#include "app/ui/cli/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/cli/command.h"
#include "app/ui/cli/fields.h"
#include "app/ui/cli/tree.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "server/api/model/account.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/envelope.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::cli {
namespace {

using ::testing::ElementsAre;

// The host in this process: answers by method and path, notes "METHOD target" of every request
// and keeps each body. A route it was not given answers NOT_FOUND.
class FakeHost : public base::http::Handler {
 public:
  using Answer = std::function<std::pair<int, std::string>(const base::http::Request&)>;

  // Keys are "METHOD /path" without the query. Giving a route again replaces its answer, which
  // lets a test take a ready-made host and then make one of its routes fail.
  void On(std::string route, Answer answer) { routes_[std::move(route)] = std::move(answer); }
  // The fixed answer is copied into the handler, so the caller's strings need not outlive this
  // call and the route can be asked any number of times.
  void On(std::string route, int status, std::string body) {
    On(std::move(route), [status, body](const base::http::Request&) {
      return std::pair<int, std::string>{status, body};
    });
  }

  // The request is recorded before its route is looked up, so refused and unrouted requests also
  // show in seen and bodies. A test that expects no request at all can therefore rely on seen
  // being empty.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    seen.push_back(r.method + " " + r.target);
    bodies.push_back(r.body);
    // Without a '?' find gives npos and substr keeps the whole target. Routes match on the path
    // alone; a handler that cares about the query reads it from r.target itself.
    std::string path = r.target.substr(0, r.target.find('?'));
    auto it = routes_.find(r.method + " " + path);
    auto [status, body] = it != routes_.end() ? it->second(r) : NotFoundAnswer("no route");
    // A caller that pages without end fails instead of hanging the test.
    if (seen.size() > kMostRequests) {
      // Replaces the answer already computed: request 21 and those after it get 500 INTERNAL,
      // which makes a paging loop end with an error.
      std::tie(status, body) =
          std::pair{500, Refusal(api::Code::INTERNAL, "", "too many requests")};
    }
    w.Headers().Set("Content-Type", "application/json");
    if (status != 200) w.WriteHeader(status);
    w.Write(body);
  }

  static std::pair<int, std::string> NotFoundAnswer(std::string message) {
    return {404, Refusal(api::Code::NOT_FOUND, "", std::move(message))};
  }

  // An empty field leaves Field unset instead of sending an empty one. A field that is set ends up
  // in the worded failure: "org" gives "permission denied: not a member (org)".
  static std::string Refusal(api::Code code, std::string field, std::string message) {
    api::ErrorResponse envelope;
    envelope.Error = std::make_shared<api::Error>();
    envelope.Error->Code = code;
    envelope.Error->Message = std::move(message);
    if (!field.empty()) envelope.Error->Field = std::move(field);
    return api::ToJSON(envelope);
  }

  std::vector<std::string> seen;
  std::vector<std::string> bodies;

 private:
  // A ceiling well above what these tests need: the paging test, for one, makes three requests.
  static constexpr size_t kMostRequests = 20;
  std::map<std::string, Answer> routes_;
};

// A write's answer whose receipt carries the command id of the request's body, as the account
// server gives it.
template <class Res>
FakeHost::Answer Receipted() {
  // Echoing the id proves that the request carried one: with write_meta or command_id absent,
  // get<std::string>() throws on the null value and no receipt is made. Res can be any result type
  // with a Receipt member.
  return [](const base::http::Request& r) {
    nlohmann::json body = nlohmann::json::parse(r.body);
    Res res;
    res.Receipt = std::make_shared<api::Receipt>();
    res.Receipt->CommandID = body["write_meta"]["command_id"].get<std::string>();
    res.Receipt->Outcome = api::WriteOutcome{1};
    res.Receipt->RecordedAt = "t";
    return std::pair<int, std::string>{200, api::ToJSON(res)};
  };
}

struct Named {
  Named(std::string id, std::string name, std::string org = "")
      : id(std::move(id)), name(std::move(name)), org(std::move(org)) {}
  std::string id;
  std::string name;
  std::string org;  // empty: personal
};

// Page is set even on the last page, and NextCursor stays absent when next is empty, so a listing
// without a cursor reads as finished. Org is likewise absent for a personal project, not an empty
// string.
std::string Projects(std::vector<Named> items, std::string next = "") {
  api::ListProjectsResult r;
  r.Items.emplace();
  for (auto& [id, name, org] : items) {
    auto p = std::make_shared<api::Project>();
    p->ID = id;
    p->Name = name;
    if (!org.empty()) p->Org = org;
    p->Repos.emplace();
    r.Items->push_back(p);
  }
  r.Page = std::make_shared<api::PageInfo>();
  if (!next.empty()) r.Page->NextCursor = next;
  return api::ToJSON(r);
}

// Unlike Projects, this sets no page information, so it stands for a listing whose answer is
// complete in one piece.
std::string Orgs(std::vector<std::pair<std::string, std::string>> items) {
  api::ListMyOrgsResult r;
  r.Items.emplace();
  for (auto& [id, slug] : items) {
    auto o = std::make_shared<api::Org>();
    o->ID = id;
    o->Slug = slug;
    r.Items->push_back(o);
  }
  return api::ToJSON(r);
}

// An empty username or account is left out of the answer. That lets a test leave a single way to
// recognise the owner of an agent: by username, or by account id when there is no username.
std::string Status(bool signed_in, std::string username, std::string account, std::string device) {
  api::GetAccountStatusResult r;
  r.Status = std::make_shared<api::AccountStatus>();
  r.Status->SignedIn = signed_in;
  if (!username.empty()) r.Status->Username = username;
  if (!account.empty()) r.Status->AccountID = account;
  r.Status->DeviceID = std::move(device);
  r.Status->OtherOwners.emplace();
  return api::ToJSON(r);
}

// An empty device means that no device serves the agent; an empty device_name means the serving
// device is known by its id alone.
struct Card {
  std::string name;
  std::string owner;
  std::string device;
  std::string device_name;
};

// The id is built from the name, so two cards called "scout" with different owners share the id
// "ag_scout". Tests tell them apart by owner and device, not by id.
std::string Cards(std::vector<Card> cards) {
  api::ListAgentsResult r;
  r.Items.emplace();
  for (auto& c : cards) {
    auto a = std::make_shared<api::AgentCard>();
    a->ID = "ag_" + c.name;
    a->Name = c.name;
    a->Owner = c.owner;
    if (!c.device.empty()) a->ServingDevice = c.device;
    if (!c.device_name.empty()) a->ServingDeviceName = c.device_name;
    a->OfferedBy.emplace();
    r.Items->push_back(a);
  }
  return api::ToJSON(r);
}

// The state asked of a project listing, and its cursor.
std::pair<std::string, std::string> StateAndCursor(const base::http::Request& r) {
  // Both stay empty when the query lacks them, and an empty cursor is how the handlers recognise
  // the first page. Values are taken as they stand, without percent-decoding.
  std::string state, cursor;
  std::string q = r.target.substr(r.target.find('?') + 1);
  // For "limit=500&state=1" the first pass takes 0 to 9 and moves to 10; the second finds no '&',
  // ends at 17 and moves to 18, past the size, which stops the loop. Clamping end to the size
  // matters: npos + 1 would wrap to 0 and start over.
  for (size_t at = 0; at <= q.size();) {
    size_t end = q.find('&', at);
    if (end == std::string::npos) end = q.size();
    std::string pair = q.substr(at, end - at);
    if (pair.starts_with("state=")) state = pair.substr(6);
    if (pair.starts_with("cursor=")) cursor = pair.substr(7);
    at = end + 1;
  }
  return {state, cursor};
}

// The host's NOT_FOUND failure as the client throws it.
std::exception_ptr HostNotFound() {
  // Each call makes a separate failure object. Code and message alone cannot show that a hook
  // rethrew what it was given, hence the comparison of the pointers in GivesBack.
  api::Error wire;
  wire.Code = api::Code::NOT_FOUND;
  wire.Message = "no such thing";
  wire.Field = "id";
  return std::make_exception_ptr(client::Error(wire, 404, ""));
}

// Calls the hook and answers whether it threw the very failure it was given back.
bool GivesBack(const notFoundHook& hook, const base::Context& ctx, const client::Client& c,
               const rec& request, const std::exception_ptr& failure) {
  // exception_ptr values compare equal when they refer to the same exception object, so a hook
  // that throws a new error with the same text does not pass. A hook that returns a result gives
  // false too.
  try {
    hook(ctx, c, request, failure);
  } catch (...) {
    return std::current_exception() == failure;
  }
  return false;
}

// Members are initialised in the order they are declared: the context needs the clock before it
// and the client needs the host. made_id_ repeats the clock's nanoseconds, so changing one means
// changing the other.
class NamesTest : public ::testing::Test {
 protected:
  // 2026-12-16T10:00:00.000000123Z
  base::FakeTime clock_{base::Time(std::chrono::nanoseconds(1797415200000000123))};
  base::Context ctx_ = base::Context().On(clock_);
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  client::Client c_ = client::Client::NewInProcess(host_);
  std::string made_id_ = "cli-1797415200000000123";
};

// The answer is the name of the flag, not its value: every set flag holds "web app", yet "project
// view" answers "id". "session archive" also has an id flag, but it names a session, so setting it
// gives nothing.
TEST_F(NamesTest, ProjectRefIsTheSetFlagOfTheCommandsThatNameAProject) {
  struct Case {
    std::string_view words;
    std::string flag;  // set on the command line; empty: none
    std::optional<std::string> ref;
  } cases[] = {
      {"project view", "id", "id"},
      {"project view", "", std::nullopt},
      {"subject create", "project", "project"},
      {"subject list", "project", "project"},
      {"memory list", "project-id", "project-id"},
      {"memory list", "", std::nullopt},
      {"session archive", "id", std::nullopt},
  };
  for (const Case& tc : cases) {
    size_t space = tc.words.find(' ');
    // The words split at the first space into noun and verb, so "subject create" is looked up as
    // "subject" and "create".
    std::optional<command> cmd = commandOf(tc.words.substr(0, space), tc.words.substr(space + 1));
    ASSERT_TRUE(cmd.has_value()) << tc.words;
    fieldSet fs = fields(*cmd->op.request_type);
    if (!tc.flag.empty()) fs.set(tc.flag, "web app");
    EXPECT_EQ(serverProjectRef(*cmd, fs), tc.ref) << tc.words << " " << tc.flag;
  }
}

// Three requests cover both ways a listing ends. State 1 returns c1, is asked again with c1 and
// returns c1 once more, so it stops; state 2 has no items, so its cursor c9 is not followed. The
// match sits on the second page and differs in the case of a non-ASCII letter, so folding ASCII
// alone would miss it.
TEST_F(NamesTest, ProjectNamePagesThroughBothStatesUntilTheCursorRepeats) {
  host_->On("GET /project/v1/projects", [](const base::http::Request& r) {
    auto [state, cursor] = StateAndCursor(r);
    if (state == "1" && cursor.empty()) return std::pair{200, Projects({{"pr_1", "other"}}, "c1")};
    // The cursor comes back unchanged: the paging stops.
    if (state == "1") return std::pair{200, Projects({{"pr_2", "WEB Äpp"}}, "c1")};
    // No items: the paging stops, whatever the cursor says.
    return std::pair{200, Projects({}, "c9")};
  });
  lookup got = resolveServerProject(ctx_, c_, "web äPP");
  EXPECT_EQ(got.id, "pr_2");
  EXPECT_EQ(got.code, 0);
  EXPECT_FALSE(got.err);
  EXPECT_THAT(host_->seen, ElementsAre("GET /project/v1/projects?limit=500&state=1",
                                       "GET /project/v1/projects?cursor=c1&limit=500&state=1",
                                       "GET /project/v1/projects?limit=500&state=2"));
}

// One match gives the id with code 0, several give code 4 and none gives code 3. The ambiguous
// case has one active and one archived project, so an active match does not win silently over an
// archived one. Its message lists each owner, with "personal" where the project has no
// organization.
TEST_F(NamesTest, ProjectNameMatchesOnceTwiceOrNever) {
  struct Case {
    std::vector<Named> active, archived;
    std::string id;
    int code;
    std::string err;
  } cases[] = {
      {{}, {{"pr_9", "Web"}}, "pr_9", 0, ""},
      {{{"pr_1", "web"}, {"pr_3", "mobile"}},
       {{"pr_2", "Web", "acme"}},
       "",
       4,
       R"(2 projects are named "web" (personal pr_1, acme pr_2); give the id)"},
      {{{"pr_3", "mobile"}},
       {},
       "",
       3,
       R"(not found: no project named "web" that you see (give its id or its name))"},
  };
  for (const Case& tc : cases) {
    auto host = std::make_shared<FakeHost>();
    // The handler keeps a reference to tc, which is fine because the host is gone before the loop
    // moves to the next case.
    host->On("GET /project/v1/projects", [&tc](const base::http::Request& r) {
      return std::pair{200, Projects(StateAndCursor(r).first == "1" ? tc.active : tc.archived)};
    });
    lookup got = resolveServerProject(ctx_, client::Client::NewInProcess(host), "web");
    EXPECT_EQ(got.id, tc.id);
    EXPECT_EQ(got.code, tc.code);
    EXPECT_EQ(got.err ? base::TextOf(got.err) : "", tc.err);
    // Both states are read even after a match.
    EXPECT_EQ(host->seen.size(), 2u);
  }
}

// A refusal in the API's own form keeps its type and gets the exit code of its kind, here 6. A 200
// whose body does not parse is no client::Error and exits with 7.
TEST_F(NamesTest, AFailedListingIsWordedByItsCodeOrExitsSeven) {
  struct Case {
    int status;
    std::string body;
    int code;
    std::string err;
    bool typed;
  } cases[] = {
      {403, FakeHost::Refusal(api::Code::PERMISSION_DENIED, "org", "not a member"), 6,
       "permission denied: not a member (org)", true},
      {200, "not json", 7, "", false},
  };
  for (const Case& tc : cases) {
    for (bool org : {false, true}) {
      // Both routes get the same answer, so one table serves both lookups. The single request seen
      // at the end shows that a failed first page ends the lookup: the archived projects are not
      // asked for.
      auto host = std::make_shared<FakeHost>();
      host->On("GET /project/v1/projects", tc.status, tc.body);
      host->On("GET /identity/v1/orgs", tc.status, tc.body);
      client::Client c = client::Client::NewInProcess(host);
      lookup got = org ? resolveOrg(ctx_, c, "acme") : resolveServerProject(ctx_, c, "web");
      EXPECT_EQ(got.code, tc.code);
      ASSERT_TRUE(got.err);
      // The parse failure's wording is not pinned; an empty err in the table means that just its
      // presence and type are checked.
      if (!tc.err.empty()) {
        EXPECT_EQ(base::TextOf(got.err), tc.err);
      }
      EXPECT_EQ(base::As<client::Error>(got.err) != nullptr, tc.typed);
      EXPECT_EQ(host->seen.size(), 1u);
    }
  }
}

// The id belongs to the stored "Beta" although "BETA" was asked. A miss leaves the id empty and
// repeats the slug as it was typed.
TEST_F(NamesTest, OrgSlugIgnoresCase) {
  host_->On("GET /identity/v1/orgs", 200, Orgs({{"or_1", "acme"}, {"or_2", "Beta"}}));
  lookup got = resolveOrg(ctx_, c_, "BETA");
  EXPECT_EQ(got.id, "or_2");
  EXPECT_EQ(got.code, 0);
  EXPECT_FALSE(got.err);

  lookup none = resolveOrg(ctx_, c_, "gamma");
  EXPECT_EQ(none.id, "");
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(base::TextOf(none.err),
            R"(not found: no organization "gamma" that you are in (quav org list))");
}

TEST_F(NamesTest, AgentServedElsewhereIsChangedThroughTheAccountServer) {
  // The two cards before the right one are near misses: "scout-2" has a longer name and the first
  // "scout" belongs to bob. The fake listing ignores its query, so the exact name and the owner
  // have to be checked on the answer.
  host_->On("GET /link/v1/status", 200, Status(true, "ada", "ac_1", "dev_1"));
  host_->On("GET /sessions/v1/agents", 200,
            Cards({{"scout-2", "ada", "dev_2", "laptop"},
                   {"scout", "bob", "dev_3", "desk"},
                   {"scout", "ada", "dev_2", "laptop"}}));
  host_->On("POST /sessions/v1/agents/scout/pause", Receipted<api::PauseAgentResult>());

  auto request = std::make_shared<api::PauseAgentRequest>();
  request->Name = "scout";
  result got = agentFallbacks().at("agent pause")(ctx_, c_, rec::of(request), HostNotFound());
  EXPECT_EQ(got.hostedOn, "laptop");
  EXPECT_FALSE(got.at);
  auto* res = got.as<api::PauseAgentResult>();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Receipt->CommandID, made_id_);
  // The made id is written into the caller's own request, and the receipt returns the same one.
  // The order of requests below shows that the pause is posted after the account and the agent's
  // device are known.
  ASSERT_NE(request->WriteMeta, nullptr);
  EXPECT_EQ(request->WriteMeta->CommandID, made_id_);
  EXPECT_THAT(host_->seen, ElementsAre("GET /link/v1/status", "GET /sessions/v1/agents?query=scout",
                                       "POST /sessions/v1/agents/scout/pause"));
}

// With no username in the status, the owner "ac_1" can match by account id alone. The card has no
// device name, so hostedOn falls back to "dev_2", and a command id already in the request is
// passed on untouched.
TEST_F(NamesTest, AgentOwnedByAccountIDKeepsTheGivenCommandIDAndNamesTheDeviceByID) {
  host_->On("GET /link/v1/status", 200, Status(true, "", "ac_1", "dev_1"));
  host_->On("GET /sessions/v1/agents", 200, Cards({{"scout", "ac_1", "dev_2", ""}}));
  host_->On("POST /sessions/v1/agents/scout/delete", Receipted<api::DeleteAgentResult>());

  auto request = std::make_shared<api::DeleteAgentRequest>();
  request->Name = "scout";
  request->WriteMeta = std::make_shared<api::WriteMeta>();
  request->WriteMeta->CommandID = "cli-given";
  result got = agentFallbacks().at("agent delete")(ctx_, c_, rec::of(request), HostNotFound());
  EXPECT_EQ(got.hostedOn, "dev_2");
  ASSERT_NE(got.as<api::DeleteAgentResult>(), nullptr);
  EXPECT_EQ(got.as<api::DeleteAgentResult>()->Receipt->CommandID, "cli-given");
}

// Each row spoils one condition of an otherwise good match: the sign-in, the owner, the serving
// device being another one, there being one at all, or the exact name. "Scout" against "scout"
// shows that agent names, unlike project names, are compared with case.
TEST_F(NamesTest, TheHostsNotFoundStandsForAnAgentNotServedElsewhereForThisAccount) {
  struct Case {
    std::string why;
    std::string status;
    std::string cards;
  } cases[] = {
      {"signed out", Status(false, "ada", "ac_1", "dev_1"), Cards({{"scout", "ada", "dev_2", ""}})},
      {"someone else's", Status(true, "ada", "ac_1", "dev_1"),
       Cards({{"scout", "bob", "dev_2", ""}})},
      {"served here", Status(true, "ada", "ac_1", "dev_1"), Cards({{"scout", "ada", "dev_1", ""}})},
      {"served nowhere", Status(true, "ada", "ac_1", "dev_1"), Cards({{"scout", "ada", "", ""}})},
      {"another name", Status(true, "ada", "ac_1", "dev_1"),
       Cards({{"Scout", "ada", "dev_2", ""}})},
  };
  for (const Case& tc : cases) {
    auto host = std::make_shared<FakeHost>();
    host->On("GET /link/v1/status", 200, tc.status);
    host->On("GET /sessions/v1/agents", 200, tc.cards);
    client::Client c = client::Client::NewInProcess(host);
    auto request = std::make_shared<api::PauseAgentRequest>();
    request->Name = "scout";
    EXPECT_TRUE(
        GivesBack(agentFallbacks().at("agent pause"), ctx_, c, rec::of(request), HostNotFound()))
        << tc.why;
    for (const std::string& s : host->seen) {
      EXPECT_THAT(s, ::testing::Not(::testing::StartsWith("POST"))) << tc.why;
    }
    // A hook that declines leaves the request as it found it: no command id has been written into
    // it.
    EXPECT_EQ(request->WriteMeta, nullptr) << tc.why;
  }

  // A request of another type is not the hook's to handle.
  auto other = std::make_shared<api::DeleteAgentRequest>();
  other->Name = "scout";
  EXPECT_TRUE(
      GivesBack(agentFallbacks().at("agent pause"), ctx_, c_, rec::of(other), HostNotFound()));
  // The request's type is checked before anything is asked: not even the account status was read.
  EXPECT_TRUE(host_->seen.empty());
}

// Once the account is known to be signed in, a listing that fails is reported as such. Throwing
// the NOT_FOUND instead would tell the person that the agent does not exist when that is not
// known.
TEST_F(NamesTest, AgentListingFailureIsTheHooksFailure) {
  host_->On("GET /link/v1/status", 200, Status(true, "ada", "ac_1", "dev_1"));
  host_->On("GET /sessions/v1/agents", 503,
            FakeHost::Refusal(api::Code::UNAVAILABLE, "", "account server unreachable"));
  auto request = std::make_shared<api::UpdateAgentRequest>();
  request->Name = "scout";
  try {
    agentFallbacks().at("agent edit")(ctx_, c_, rec::of(request), HostNotFound());
    FAIL() << "no failure";
  } catch (const client::Error& e) {
    EXPECT_EQ(e.Code(), api::Code::UNAVAILABLE);
  }
}

// The host of a session on device dev_2 (the laptop), seen from dev_1.
void SessionOnLaptop(FakeHost& host, std::string device = "dev_2") {
  // The status says that this device is dev_1. Passing "dev_1" as device therefore makes the copy
  // one hosted here, and the default "dev_2" makes it one hosted on the laptop.
  host.On("GET /link/v1/status", 200, Status(true, "ada", "ac_1", "dev_1"));
  api::GetSessionCopyResult copy;
  copy.Session = std::make_shared<api::Session>();
  copy.Session->ID = "se_1";
  copy.Session->Title = "Fix it";
  copy.Device = std::move(device);
  host.On("GET /sessions/v1/copies/se_1", 200, api::ToJSON(copy));
  api::ListDevicesResult devices;
  devices.Items.emplace();
  auto d = std::make_shared<api::Device>();
  d->ID = "dev_2";
  d->Name = "laptop";
  // Offline on purpose: the archive test expects the operation to be sent all the same, with
  // Online false in the result.
  d->Online = false;
  devices.Items->push_back(d);
  host.On("GET /devices/v1/devices", 200, api::ToJSON(devices));
  host.On("POST /sessions/v1/ops", [](const base::http::Request& r) {
    nlohmann::json body = nlohmann::json::parse(r.body);
    api::SessionOpResult res;
    res.Op = std::make_shared<api::SessionOp>();
    res.Receipt = std::make_shared<api::Receipt>();
    res.Receipt->CommandID = body["write_meta"]["command_id"].get<std::string>();
    res.Receipt->Outcome = api::WriteOutcome{1};
    res.Receipt->RecordedAt = "t";
    return std::pair{200, api::ToJSON(res)};
  });
}

// A session's result names its device in at and leaves hostedOn empty, the reverse of the agent
// hooks. The last body recorded is the operation itself, and the kind goes over the wire as a
// number: ARCHIVE is 7.
TEST_F(NamesTest, SessionArchiveIsSentToTheDeviceThatHostsIt) {
  SessionOnLaptop(*host_);
  auto request = std::make_shared<api::SessionMoveRequest>();
  request->ID = "se_1";
  result got =
      fallbackElsewhere(api::SessionOpKind::ARCHIVE)(ctx_, c_, rec::of(request), HostNotFound());
  ASSERT_TRUE(got.at);
  EXPECT_EQ(got.at->Device, "laptop");
  EXPECT_EQ(got.at->Title, "Fix it");
  EXPECT_FALSE(got.at->Online);
  EXPECT_EQ(got.hostedOn, "");
  ASSERT_NE(got.as<api::SessionOpResult>(), nullptr);
  EXPECT_EQ(got.as<api::SessionOpResult>()->Receipt->CommandID, made_id_);
  ASSERT_FALSE(host_->bodies.empty());
  nlohmann::json sent = nlohmann::json::parse(host_->bodies.back());
  EXPECT_EQ(sent["session_id"], "se_1");
  EXPECT_EQ(sent["kind"], 7);
  EXPECT_EQ(sent["write_meta"]["command_id"], made_id_);
}

TEST_F(NamesTest, TheHostsNotFoundStandsForASessionThatIsNotElsewhere) {
  // A version and a run are conditions on the session at its host, and a request carrying either
  // is handed back. asks tells these early refusals, made without any request, from the last case,
  // where the hook must first learn that the session is on this very device.
  auto versioned = std::make_shared<api::SessionMoveRequest>();
  versioned->ID = "se_1";
  versioned->ExpectedVersion = "v3";
  auto of_a_run = std::make_shared<api::ShutdownSessionRequest>();
  of_a_run->ID = "se_1";
  of_a_run->RuntimeID = "rt_1";
  auto other = std::make_shared<api::PauseAgentRequest>();
  struct Case {
    std::string why;
    rec request;
    std::string device;
    bool asks;  // whether the hook asks the host where the session is
  } cases[] = {
      {"an expected version", rec::of(versioned), "dev_2", false},
      {"a run named", rec::of(of_a_run), "dev_2", false},
      {"another request", rec::of(other), "dev_2", false},
      {"on this device",
       rec::of(std::make_shared<api::SessionMoveRequest>(
           api::SessionMoveRequest{nullptr, "se_1", std::nullopt})),
       "dev_1", true},
  };
  for (const Case& tc : cases) {
    auto host = std::make_shared<FakeHost>();
    SessionOnLaptop(*host, tc.device);
    EXPECT_TRUE(GivesBack(fallbackElsewhere(api::SessionOpKind::ARCHIVE), ctx_,
                          client::Client::NewInProcess(host), tc.request, HostNotFound()))
        << tc.why;
    EXPECT_EQ(!host->seen.empty(), tc.asks) << tc.why;
    for (const std::string& s : host->seen) {
      EXPECT_NE(s, "POST /sessions/v1/ops") << tc.why;
    }
  }
}

TEST_F(NamesTest, ShutdownElsewhereFailureIsTheHooksFailure) {
  SessionOnLaptop(*host_);
  // Replaces the accepting answer that SessionOnLaptop has just set, so this line has to come
  // after that call.
  host_->On("POST /sessions/v1/ops", 403,
            FakeHost::Refusal(api::Code::PERMISSION_DENIED, "", "not yours"));
  auto request = std::make_shared<api::ShutdownSessionRequest>();
  request->ID = "se_1";
  try {
    fallbackElsewhere(api::SessionOpKind::SHUTDOWN)(ctx_, c_, rec::of(request), HostNotFound());
    FAIL() << "no failure";
  } catch (const client::Error& e) {
    EXPECT_EQ(e.Code(), api::Code::PERMISSION_DENIED);
  }
  // The refused request can still be read because the host records a body before it answers.
  // SHUTDOWN goes out as kind 9.
  nlohmann::json sent = nlohmann::json::parse(host_->bodies.back());
  EXPECT_EQ(sent["kind"], 9);
}

}  // namespace
}  // namespace quav::cli
