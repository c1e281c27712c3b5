/*
 * Tests the client calls that are built from several requests, such as finding out whether a
 * session runs on another device. The builders at the top turn plain values into JSON answer
 * bodies. A test queues those bodies on a recording gateway, makes one call, then checks both the
 * result and the requests the gateway saw. Answers are matched to requests by order alone, so each
 * test queues them in the order in which the client asks. A change to that order in the client
 * shows up here as a wrong answer to a request or a wrong list of targets.
 */
#include "app/pkg/client/composite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/recording_testing.h"
#include "base/error_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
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

namespace quav::client {
namespace {

// The error envelope of a refusal with that code, field (empty: none), message and reason key
// (empty: none).
std::string Refusal(api::Code code, std::string field, std::string message, std::string key = "") {
  // Field and Reason stay unset for empty arguments, so the body looks like that of a host that
  // left them out, not like one that sent empty strings.
  api::ErrorResponse envelope;
  envelope.Error = std::make_shared<api::Error>();
  envelope.Error->Code = code;
  envelope.Error->Message = std::move(message);
  if (!field.empty()) envelope.Error->Field = std::move(field);
  if (!key.empty()) {
    envelope.Error->Reason = std::make_shared<api::Reason>();
    envelope.Error->Reason->Key = std::move(key);
  }
  return api::ToJSON(envelope);
}

// What the host answers when the account server does not run the service; the message tells
// the services apart.
std::string NotServed(std::string which) {
  // The test of OrgKeptOutOfMemory looks for this key in the body to choose status 503, so the two
  // have to change together.
  return Refusal(api::Code::UNAVAILABLE, "server", std::move(which), "link.not_served");
}

// The field matters as much as the code: a setting write moves on to the next service when the
// field is "name", but stops when it is "org".
std::string NotFound(std::string field, std::string message = "not found") {
  return Refusal(api::Code::NOT_FOUND, std::move(field), std::move(message));
}

// Keeps the order and the duplicates of the pairs, which the tests need to show that the first
// "memory.off" decides.
std::string Settings(std::vector<std::pair<std::string, std::string>> items) {
  api::ListOrgSettingsResult r;
  // Makes the list present even when there are no items. A null list is refused as a missing
  // required field, so Settings({}) has to encode an empty one.
  r.Items.emplace();
  for (auto& [name, value] : items) {
    auto f = std::make_shared<api::SettingField>();
    f->Name = name;
    f->Value = value;
    f->Options.emplace();
    r.Items->push_back(f);
  }
  return api::ToJSON(r);
}

std::string Setting(std::string name) {
  api::AccountSettingResult r;
  r.Setting = std::make_shared<api::SettingField>();
  r.Setting->Name = std::move(name);
  r.Setting->Options.emplace();
  return api::ToJSON(r);
}

// Derives each username from its id, so a test can tell the expected name without a table: "a0"
// gives "u-a0".
std::string People(std::vector<std::string> ids) {
  api::ListPeopleResult r;
  r.Items.emplace();
  for (const std::string& id : ids) {
    auto p = std::make_shared<api::Person>();
    p->ID = id;
    p->Username = "u-" + id;
    r.Items->push_back(p);
  }
  return api::ToJSON(r);
}

// The device is the one the host itself runs as. SessionElsewhere compares it with the device of
// the copy to decide whether the session is elsewhere.
std::string Status(bool signed_in, std::string device) {
  api::GetAccountStatusResult r;
  r.Status = std::make_shared<api::AccountStatus>();
  r.Status->SignedIn = signed_in;
  r.Status->DeviceID = std::move(device);
  r.Status->OtherOwners.emplace();
  return api::ToJSON(r);
}

// The id is fixed to the "se_1" that the tests ask for; only the title and the project vary
// between answers.
std::shared_ptr<api::Session> SessionRecord(std::string title, std::string project) {
  auto s = std::make_shared<api::Session>();
  s->ID = "se_1";
  s->Title = std::move(title);
  s->ProjectID = std::move(project);
  return s;
}

// The device decides where the session runs, while the project matters only to
// SessionKeptOutOfMemory, which goes on from it to the organisation.
std::string Copy(std::string title, std::string device, std::string project = "") {
  api::GetSessionCopyResult r;
  r.Session = SessionRecord(std::move(title), std::move(project));
  r.Device = std::move(device);
  return api::ToJSON(r);
}

// The answer to the second lookup of SessionElsewhere, made when there is no copy. It names a
// device but has no title.
std::string Meta(std::string device) {
  api::GetSessionMetaResult r;
  r.Meta = std::make_shared<api::SessionMeta>();
  r.Meta->Session = "se_1";
  r.Meta->Device = std::move(device);
  r.Meta->Labels.emplace();
  return api::ToJSON(r);
}

// Each tuple is id, name and online. The client finds a device by its id and reports its name, so
// the tests give the two different values.
std::string Devices(std::vector<std::tuple<std::string, std::string, bool>> devices) {
  api::ListDevicesResult r;
  r.Items.emplace();
  for (auto& [id, name, online] : devices) {
    auto d = std::make_shared<api::Device>();
    d->ID = id;
    d->Name = name;
    d->Online = online;
    r.Items->push_back(d);
  }
  return api::ToJSON(r);
}

std::string Project(std::string org) {
  api::GetProjectResult r;
  r.Project = std::make_shared<api::Project>();
  r.Project->ID = "pr_1";
  r.Project->Repos.emplace();
  // An empty org leaves the member unset, which stands for a project that belongs to no
  // organisation.
  if (!org.empty()) r.Project->Org = std::move(org);
  return api::ToJSON(r);
}

// The host's own record of the session, which SessionKeptOutOfMemory asks for first; Copy builds
// the answer it falls back to.
std::string HostSession(std::string project) {
  api::GetSessionResult r;
  r.Summary = std::make_shared<api::SessionSummary>();
  r.Summary->Session = SessionRecord("t", std::move(project));
  r.Summary->Runtime = std::make_shared<api::Runtime>();
  return api::ToJSON(r);
}

// A sent operation's answer with a receipt for that command id.
std::string OpSent(std::string command_id) {
  // The client compares the receipt's command id with the one it sent, so a test passes the same
  // id for a good answer and another one for a malformed answer.
  api::SessionOpResult r;
  r.Op = std::make_shared<api::SessionOp>();
  r.Receipt = std::make_shared<api::Receipt>();
  r.Receipt->CommandID = std::move(command_id);
  r.Receipt->Outcome = api::WriteOutcome{1};
  r.Receipt->RecordedAt = "t";
  return api::ToJSON(r);
}

// An empty string gives a meta that is present but has no usable id, which the client refuses just
// as it refuses a null meta.
std::shared_ptr<api::WriteMeta> WithID(const char* command_id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = command_id;
  return m;
}

class CompositeTest : public ::testing::Test {
 protected:
  // A new gateway, for the next scenario of a test: the last answer of a gateway stays.
  void Fresh() {
    // The client is built over one recorder, so both are replaced together. Request counts start
    // again from zero after this call.
    gw_ = std::make_shared<testing::Recorder>();
    c_ = Client::NewInProcess(gw_);
  }
  // Gives one "METHOD target" string for each request, in the order sent, so that a single
  // comparison checks which requests were made and in what order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const testing::Recorded& r : gw_->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Has to stay declared before c_, whose initializer reads it: members are initialized in the
  // order of their declaration.
  std::shared_ptr<testing::Recorder> gw_ = std::make_shared<testing::Recorder>();
  Client c_ = Client::NewInProcess(gw_);
  base::Context ctx_;
};

// Checks the choice of services first against the real route tables, then against a small table
// made for the edge cases.
TEST(OrgSettingServicesTest, TakesTheServicesThatDeclareAllThree) {
  std::vector<std::string> names;
  for (const orgSettingOps& s : OrgSettingServicesOf(routes::ServerServices)) {
    names.push_back(std::string(s.list.Service));
    EXPECT_EQ(s.list.Name, "ListOrgSettings");
    EXPECT_EQ(s.set.Service, s.list.Service);
    EXPECT_EQ(s.reset.Method, "DELETE");
  }
  // This is also the order in which the organisation setting calls ask the services, and so the
  // order of the queued answers in the tests below.
  EXPECT_EQ(names, (std::vector<std::string>{"chat", "memory", "project"}));
  EXPECT_TRUE(OrgSettingServicesOf(routes::HostServices).empty());

  // Service "a" lacks ResetOrgSetting and is left out, since a service counts only with all three
  // operations.
  const routes::Op two[] = {{.Service = "a", .Name = "ListOrgSettings"},
                            {.Service = "a", .Name = "SetOrgSetting"}};
  // Service "b" has all three, in another order and with an unrelated one between them, so the
  // search must not depend on position.
  const routes::Op three[] = {{.Service = "b", .Name = "ResetOrgSetting"},
                              {.Service = "b", .Name = "Other"},
                              {.Service = "b", .Name = "SetOrgSetting"},
                              {.Service = "b", .Name = "ListOrgSettings"}};
  const routes::Service list[] = {{"a", "/a/v1/", two}, {"b", "/b/v1/", three}};
  auto found = OrgSettingServicesOf(list);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].list.Service, "b");
}

// The marks go out as name=value pairs joined by commas and then escaped: chats=5,inbox=2 becomes
// chats%3D5%2Cinbox%3D2. They are sorted by name because they sit in a std::map, although "inbox"
// is listed first here. The wait is sent even when it is 0.
TEST_F(CompositeTest, WaitAccountHandsBackTheMarksItSaw) {
  api::WaitAccountResult previous;
  previous.Marks = std::map<std::string, int64_t>{{"inbox", 2}, {"chats", 5}};
  // One queued answer serves all three calls, because the recorder goes on giving its last one.
  gw_->Answer(200, R"({"live":false,"marks":{}})");
  c_.WaitAccount(ctx_, &previous, 30000);
  c_.WaitAccount(ctx_, nullptr, 0);
  // Marks that are present but empty must drop the held parameter just as a null previous result
  // does.
  previous.Marks->clear();
  c_.WaitAccount(ctx_, &previous, 10);
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "GET /records/v1/sync/wait?held=chats%3D5%2Cinbox%3D2&wait_ms=30000",
                           "GET /records/v1/sync/wait?wait_ms=0",
                           "GET /records/v1/sync/wait?wait_ms=10",
                       }));
}

// Of the 252 ids given, the repeated "a7" and the empty one are dropped before the batches are
// cut, which leaves 250: batches of 100, 100 and 50. If they were dropped later, the third request
// would ask for more than 50. The failure of the second batch must not stop the third.
TEST_F(CompositeTest, UsernamesAsksInBatchesOfAHundredAndDropsAFailingOne) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back("a" + std::to_string(i));
  ids.push_back("a7");  // seen already
  ids.push_back("");
  // The answers hold the people of the first and third batches, a0 to a99 and a200 to a249; the
  // one between them fails.
  std::vector<std::string> first(ids.begin(), ids.begin() + 100);
  std::vector<std::string> third(ids.begin() + 200, ids.begin() + 250);
  gw_->Answer(200, People(first));
  gw_->Answer(503, Refusal(api::Code::UNAVAILABLE, "", "down"));
  gw_->Answer(200, People(third));

  std::map<std::string, std::string> names = c_.Usernames(ctx_, ids);

  auto requests = gw_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  auto asked = [&](size_t i) {
    // ids=a0&ids=a1...: count them and check the first.
    const std::string& t = requests[i].target;
    // Each id is a parameter of its own, so a target with 99 ampersands asks for 100 ids. Cutting
    // at the first ampersand leaves the path and the first id, which shows where the batch begins.
    return std::make_pair(std::count(t.begin(), t.end(), '&') + 1, t.substr(0, t.find('&')));
  };
  EXPECT_EQ(asked(0),
            std::make_pair(std::ptrdiff_t{100}, std::string("/identity/v1/people?ids=a0")));
  EXPECT_EQ(asked(1),
            std::make_pair(std::ptrdiff_t{100}, std::string("/identity/v1/people?ids=a100")));
  EXPECT_EQ(asked(2),
            std::make_pair(std::ptrdiff_t{50}, std::string("/identity/v1/people?ids=a200")));
  // Checked before the lookups below, since operator[] on a map would add a missing key and change
  // the size.
  EXPECT_EQ(names.size(), 150u);
  EXPECT_EQ(names["a0"], "u-a0");
  EXPECT_EQ(names["a249"], "u-a249");
  // An id of the failed batch is absent, not mapped to an empty name.
  EXPECT_EQ(names.count("a150"), 0u);
}

// Covers which ids are asked for and which people are kept. Only "a" ends up in the result: "b"
// has no username and "c" is marked as removed.
TEST_F(CompositeTest, UsernamesAsksOnceForEachIdAndSkipsWhoIsGone) {
  // With no id left to ask for, no request may go out at all.
  EXPECT_TRUE(c_.Usernames(ctx_, {}).empty());
  EXPECT_TRUE(c_.Usernames(ctx_, {"", ""}).empty());
  EXPECT_TRUE(gw_->Requests().empty());

  api::ListPeopleResult answer;
  answer.Items.emplace();
  auto person = [&](std::string id, std::string name, bool removed) {
    auto p = std::make_shared<api::Person>();
    p->ID = std::move(id);
    p->Username = std::move(name);
    if (removed) p->Removed = true;
    answer.Items->push_back(p);
  };
  person("a", "ann", false);
  person("b", "", false);
  person("c", "cat", true);
  person("a", "anna", false);  // a later item of the same id wins
  gw_->Answer(200, api::ToJSON(answer));
  auto names = c_.Usernames(ctx_, {"a", "", "a", "b", "c"});
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "anna"}}));
  ASSERT_EQ(gw_->Requests().size(), 1u);
  EXPECT_EQ(gw_->Requests()[0].target, "/identity/v1/people?ids=a&ids=b&ids=c");
}

// A service that is not served is passed over, and the items of the others are joined in the order
// of the services. Two services that declare the same name both keep their item, so "memory.off"
// comes back twice.
TEST_F(CompositeTest, ListOrgSettingsGathersWhatEveryServedServiceDeclares) {
  gw_->Answer(503, NotServed("chat"));
  gw_->Answer(200, Settings({{"memory.off", "true"}}));
  gw_->Answer(200, Settings({{"project.default", "p"}, {"memory.off", "x"}}));
  api::ListOrgSettingsResult r = c_.ListOrgSettings(ctx_, "acme");
  ASSERT_EQ(r.GetItems().size(), 3u);
  EXPECT_EQ(r.GetItems()[0]->Name, "memory.off");
  EXPECT_EQ(r.GetItems()[1]->Name, "project.default");
  EXPECT_EQ(r.GetItems()[2]->Name, "memory.off");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /chat/v1/orgs/acme/settings",
                                                 "GET /memory/v1/orgs/acme/settings",
                                                 "GET /project/v1/orgs/acme/settings"}));
}

// Each answer has its own message, so the text of the error shows which of the three refusals was
// kept.
TEST_F(CompositeTest, ListOrgSettingsFailsWithTheLastNotServedWhenNoneServes) {
  gw_->Answer(503, NotServed("chat"));
  gw_->Answer(503, NotServed("memory"));
  gw_->Answer(503, NotServed("project"));
  auto thrown = base::Thrown([&] { c_.ListOrgSettings(ctx_, "acme"); });
  const Error* err = base::As<Error>(thrown);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "project");
}

// Only a not served answer is passed over. The refusal by the second service ends the call, the
// item already read from the first is not returned, and the third is never asked, hence two
// requests.
TEST_F(CompositeTest, ListOrgSettingsStopsAtAnotherRefusal) {
  gw_->Answer(200, Settings({{"chat.x", "1"}}));
  gw_->Answer(403, Refusal(api::Code::PERMISSION_DENIED, "", "no"));
  EXPECT_EQ(base::FailureText([&] { c_.ListOrgSettings(ctx_, "acme"); }), "PERMISSION_DENIED: no");
  EXPECT_EQ(gw_->Requests().size(), 2u);
  // A request that does not bind is not asked of any service.
  EXPECT_EQ(base::FailureText([&] { c_.ListOrgSettings(ctx_, ""); }),
            "client: ListOrgSettings needs org");
  EXPECT_EQ(gw_->Requests().size(), 2u);
}

TEST_F(CompositeTest, AMalformedAnswerIsNoNotServedAnswer) {
  // A null list is as good as none: the answer is refused, and so is the whole listing.
  gw_->Answer(503, NotServed("chat"));
  gw_->Answer(200, R"({"items":null})");
  auto thrown = base::Thrown([&] { c_.ListOrgSettings(ctx_, "acme"); });
  EXPECT_TRUE(base::Is(thrown, ErrMalformedResponse));
  EXPECT_EQ(base::TextOf(thrown),
            "client: device unavailable: malformed success response: missing required field items");
  EXPECT_EQ(gw_->Requests().size(), 2u);

  // Usernames drops such a batch like any failing one.
  Fresh();
  // The 7 is not a person record, so the whole answer is refused and the well formed "ann" is lost
  // with it.
  gw_->Answer(200, R"({"items":[{"id":"a","username":"ann"},7]})");
  EXPECT_TRUE(c_.Usernames(ctx_, {"a"}).empty());
}

// NOT_FOUND on the field "name" means that this service does not declare the setting, so the next
// one is tried. The second takes the write, and the third must not be asked.
TEST_F(CompositeTest, SetOrgSettingWritesThroughTheFirstServiceThatDeclaresIt) {
  gw_->Answer(404, NotFound("name"));
  gw_->Answer(200, Setting("memory.off"));
  api::AccountSettingResult r = c_.SetOrgSetting(ctx_, "acme", "memory.off", "true");
  EXPECT_EQ(r.Setting->Name, "memory.off");
  auto requests = gw_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target,
            "PUT /chat/v1/orgs/acme/settings/memory.off");
  EXPECT_EQ(requests[1].target, "/memory/v1/orgs/acme/settings/memory.off");
  EXPECT_EQ(requests[1].body, R"({"org":"acme","name":"memory.off","value":"true"})");
}

// Both an undeclared name and a service that is not served let the write move on. When no service
// takes it, the first failure is thrown, unlike in ListOrgSettings, which throws the last not
// served one.
TEST_F(CompositeTest, OrgSettingWritesFailWithTheFirstServiceThatDidNotTakeIt) {
  gw_->Answer(404, NotFound("name", "chat has none"));
  gw_->Answer(503, NotServed("memory"));
  gw_->Answer(404, NotFound("name", "project has none"));
  EXPECT_EQ(base::FailureText([&] { c_.ResetOrgSetting(ctx_, "acme", "nope"); }),
            "NOT_FOUND (name): chat has none");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"DELETE /chat/v1/orgs/acme/settings/nope",
                                                 "DELETE /memory/v1/orgs/acme/settings/nope",
                                                 "DELETE /project/v1/orgs/acme/settings/nope"}));
}

// The code is NOT_FOUND as in the tests above, but the field is "org", so the failure concerns the
// organisation and no other service is tried. An empty name is refused before any request, which
// is why the count stays at 1.
TEST_F(CompositeTest, OrgSettingWritesStopAtAnyOtherRefusal) {
  gw_->Answer(404, NotFound("org", "not a member"));
  EXPECT_EQ(base::FailureText([&] { c_.SetOrgSetting(ctx_, "acme", "memory.off", "true"); }),
            "NOT_FOUND (org): not a member");
  EXPECT_EQ(gw_->Requests().size(), 1u);
  EXPECT_EQ(base::FailureText([&] { c_.SetOrgSetting(ctx_, "acme", "", "true"); }),
            "client: SetOrgSetting needs name");
  EXPECT_EQ(gw_->Requests().size(), 1u);
}

// Only the exact text "true" keeps an organisation out, so "TRUE" and "1" do not. The first
// "memory.off" decides: with "false" before "true" the answer is false. A memory service that is
// not served counts as not kept out, while any other refusal is thrown.
TEST_F(CompositeTest, OrgKeptOutOfMemoryTakesTheFirstMemoryOffAtItsWord) {
  struct Case {
    std::string answer;
    bool kept_out;
  };
  const Case cases[] = {
      {Settings({{"other", "true"}, {"memory.off", "true"}}), true},
      {Settings({{"memory.off", "TRUE"}}), false},
      {Settings({{"memory.off", "1"}}), false},
      {Settings({{"memory.off", "false"}, {"memory.off", "true"}}), false},
      {Settings({}), false},
      {NotServed("memory"), false},
  };
  for (const Case& k : cases) {
    auto gw = std::make_shared<testing::Recorder>();
    // The status has to agree with the kind of body, and the reason key inside the body tells a
    // refusal from a success.
    gw->Answer(k.answer.find("link.not_served") != std::string::npos ? 503 : 200, k.answer);
    Client c = Client::NewInProcess(gw);
    EXPECT_EQ(c.OrgKeptOutOfMemory(ctx_, "acme"), k.kept_out) << k.answer;
    ASSERT_EQ(gw->Requests().size(), 1u);
    EXPECT_EQ(gw->Requests()[0].target, "/memory/v1/orgs/acme/settings");
  }
  Fresh();
  gw_->Answer(403, Refusal(api::Code::PERMISSION_DENIED, "", "no"));
  EXPECT_EQ(base::FailureText([&] { c_.OrgKeptOutOfMemory(ctx_, "acme"); }),
            "PERMISSION_DENIED: no");
}

// Reads the project to learn its organisation, then asks for that organisation's settings. Unlike
// OrgKeptOutOfMemory, the call hands back a refusal in the failure member instead of throwing it.
// A project without an organisation ends after one request.
TEST_F(CompositeTest, ProjectKeptOutOfMemoryAsksTheProjectsOrganisation) {
  gw_->Answer(200, Project(""));
  KeptOut none = c_.ProjectKeptOutOfMemory(ctx_, "pr_1");
  EXPECT_EQ(none.org, "");
  EXPECT_FALSE(none.kept_out);
  EXPECT_FALSE(none.failure);
  EXPECT_EQ(gw_->Requests().size(), 1u);

  Fresh();
  gw_->Answer(200, Project("acme"));
  gw_->Answer(200, Settings({{"memory.off", "true"}}));
  KeptOut kept = c_.ProjectKeptOutOfMemory(ctx_, "pr_1");
  EXPECT_EQ(kept.org, "acme");
  EXPECT_TRUE(kept.kept_out);
  EXPECT_FALSE(kept.failure);

  // The organisation comes back even when its settings cannot be read.
  Fresh();
  gw_->Answer(200, Project("acme"));
  gw_->Answer(403, Refusal(api::Code::PERMISSION_DENIED, "", "no"));
  KeptOut failed = c_.ProjectKeptOutOfMemory(ctx_, "pr_1");
  EXPECT_EQ(failed.org, "acme");
  EXPECT_FALSE(failed.kept_out);
  EXPECT_EQ(base::TextOf(failed.failure), "PERMISSION_DENIED: no");

  Fresh();
  gw_->Answer(404, NotFound("id"));
  KeptOut missing = c_.ProjectKeptOutOfMemory(ctx_, "pr_2");
  EXPECT_EQ(missing.org, "");
  EXPECT_EQ(base::TextOf(missing.failure), "NOT_FOUND (id): not found");
}

// The host does not know the session, so its project comes from the copy. Each answer feeds the
// next request: pr_1 from the copy goes into the third, and acme from the project into the fourth.
TEST_F(CompositeTest, SessionKeptOutOfMemoryFollowsTheCopyOfASessionElsewhere) {
  gw_->Answer(404, NotFound("id"));
  gw_->Answer(200, Copy("t", "dev_2", "pr_1"));
  gw_->Answer(200, Project("acme"));
  gw_->Answer(200, Settings({{"memory.off", "true"}}));
  KeptOut k = c_.SessionKeptOutOfMemory(ctx_, "se_1");
  EXPECT_EQ(k.org, "acme");
  EXPECT_TRUE(k.kept_out);
  EXPECT_FALSE(k.failure);
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "GET /session/v1/sessions/se_1", "GET /sessions/v1/copies/se_1",
                           "GET /project/v1/projects/pr_1", "GET /memory/v1/orgs/acme/settings"}));
}

// The fallback to the copy also happens when the host answers 503, not only on 404. If both
// lookups fail, the copy's failure is reported and the host's is dropped.
TEST_F(CompositeTest, SessionKeptOutOfMemoryOfNoSessionGivesTheCopysFailure) {
  gw_->Answer(503, Refusal(api::Code::UNAVAILABLE, "", "host"));
  gw_->Answer(404, NotFound("session", "no copy"));
  KeptOut k = c_.SessionKeptOutOfMemory(ctx_, "se_1");
  EXPECT_EQ(base::TextOf(k.failure), "NOT_FOUND (session): no copy");
  EXPECT_EQ(k.org, "");

  // A session of this host without a project asks nothing more.
  auto gw = std::make_shared<testing::Recorder>();
  gw->Answer(200, HostSession(""));
  KeptOut here = Client::NewInProcess(gw).SessionKeptOutOfMemory(ctx_, "se_1");
  EXPECT_FALSE(here.failure);
  EXPECT_EQ(gw->Requests().size(), 1u);
}

// A null meta and an empty command id are both refused before anything is sent. The answer below
// has no receipt and is still accepted, unlike in OpElsewhere, where the receipt is compared.
TEST_F(CompositeTest, PauseAgentNeedsACommandIDButNoReceipt) {
  EXPECT_TRUE(
      base::Throws([&] { c_.PauseAgent(ctx_, "bot", nullptr); }, ErrWriteRequiresCommandID));
  EXPECT_TRUE(
      base::Throws([&] { c_.ResumeAgent(ctx_, "bot", WithID("")); }, ErrWriteRequiresCommandID));
  EXPECT_TRUE(gw_->Requests().empty());

  api::HostedAgentResult answer;
  answer.Agent = std::make_shared<api::HostedAgent>();
  gw_->Answer(200, api::ToJSON(answer));
  c_.PauseAgent(ctx_, "bot", WithID("c1"));
  c_.ResumeAgent(ctx_, "bot", WithID("c2"));
  auto requests = gw_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/agent/v1/agents/bot/pause");
  EXPECT_EQ(requests[0].body, R"({"write_meta":{"command_id":"c1"},"name":"bot"})");
  EXPECT_EQ(requests[1].target, "/agent/v1/agents/bot/resume");
}

// A failed status request is treated like being signed out: the search ends after one request,
// with no failure for the caller to see.
TEST_F(CompositeTest, SessionElsewhereIsNothingWhenSignedOutOrTheStatusFails) {
  for (auto [status, body] : {std::pair{200, Status(false, "dev_1")},
                              std::pair{503, Refusal(api::Code::UNAVAILABLE, "", "x")}}) {
    auto gw = std::make_shared<testing::Recorder>();
    gw->Answer(status, body);
    FoundElsewhere f = Client::NewInProcess(gw).SessionElsewhere(ctx_, "se_1");
    EXPECT_FALSE(f.elsewhere);
    EXPECT_FALSE(f.failure);
    EXPECT_EQ(f.where.Title, "");
    ASSERT_EQ(gw->Requests().size(), 1u);
    EXPECT_EQ(gw->Requests()[0].target, "/link/v1/status");
  }
}

// The status names this device as dev_1 and the copy names dev_2, so the session is elsewhere. The
// device list then gives the name and the online state; dev_2 is second in it, so the match must
// go by id and not by position.
TEST_F(CompositeTest, SessionElsewhereFindsTheOtherDevice) {
  gw_->Answer(200, Status(true, "dev_1"));
  gw_->Answer(200, Copy("Fix it", "dev_2"));
  gw_->Answer(200, Devices({{"dev_3", "three", false}, {"dev_2", "laptop", true}}));
  FoundElsewhere f = c_.SessionElsewhere(ctx_, "se_1");
  EXPECT_FALSE(f.failure);
  EXPECT_TRUE(f.elsewhere);
  EXPECT_EQ(f.where.Title, "Fix it");
  EXPECT_EQ(f.where.Device, "laptop");
  EXPECT_TRUE(f.where.Online);
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{"GET /link/v1/status", "GET /sessions/v1/copies/se_1",
                                      "GET /devices/v1/devices"}));
}

// The copy's device equals this one, so the device list is not asked for. The title is filled in
// all the same, so a caller must test elsewhere and not the title.
TEST_F(CompositeTest, SessionElsewhereOnThisDeviceIsNotElsewhere) {
  gw_->Answer(200, Status(true, "dev_1"));
  gw_->Answer(200, Copy("Fix it", "dev_1"));
  FoundElsewhere f = c_.SessionElsewhere(ctx_, "se_1");
  EXPECT_FALSE(f.elsewhere);
  EXPECT_FALSE(f.failure);
  EXPECT_EQ(f.where.Title, "Fix it");
  EXPECT_EQ(gw_->Requests().size(), 2u);
}

// Without a copy, the meta names the device. dev_9 is not in the device list, so the call reports
// a refusal instead of a place.
TEST_F(CompositeTest, SessionElsewhereFallsBackToTheMeta) {
  gw_->Answer(200, Status(true, "dev_1"));
  gw_->Answer(404, NotFound("session"));
  gw_->Answer(200, Meta("dev_9"));
  gw_->Answer(200, Devices({{"dev_2", "laptop", true}}));
  FoundElsewhere f = c_.SessionElsewhere(ctx_, "se_1");
  EXPECT_FALSE(f.elsewhere);
  const Error* err = base::As<Error>(f.failure);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::TextOf(f.failure),
            "PERMISSION_DENIED (id): that session runs on a device that is not yours: only its "
            "owner archives, unarchives or shuts it down there");
  ASSERT_NE(err->Reason(), nullptr);
  EXPECT_EQ(err->Reason()->Key, "session.on_device_not_yours");
  // The client made this refusal itself and no answer carried it, hence a status of 0.
  EXPECT_EQ(err->Status(), 0);
  EXPECT_TRUE(err->Details().empty());
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "GET /link/v1/status", "GET /sessions/v1/copies/se_1",
                           "GET /sessions/v1/sessions/se_1", "GET /devices/v1/devices"}));
}

// After a good status answer, NOT_FOUND for both the copy and the meta means only that the place
// is unknown, which is no failure. Any other refusal of a lookup is handed back, and the request
// count shows that the search stopped there.
TEST_F(CompositeTest, SessionElsewhereAnswersEachLookupsFailure) {
  struct Case {
    std::vector<std::pair<int, std::string>> answers;
    std::string failure;  // empty: none
    size_t requests;
  };
  const Case cases[] = {
      // Neither a copy nor a meta: nowhere known.
      {{{200, Status(true, "d1")}, {404, NotFound("session")}, {404, NotFound("id")}}, "", 3},
      {{{200, Status(true, "d1")}, {403, Refusal(api::Code::PERMISSION_DENIED, "", "copy")}},
       "PERMISSION_DENIED: copy",
       2},
      {{{200, Status(true, "d1")},
        {404, NotFound("session")},
        {503, Refusal(api::Code::UNAVAILABLE, "", "meta")}},
       "UNAVAILABLE: meta",
       3},
      {{{200, Status(true, "d1")},
        {200, Copy("t", "d2")},
        {503, Refusal(api::Code::UNAVAILABLE, "", "devices")}},
       "UNAVAILABLE: devices",
       3},
  };
  for (const Case& k : cases) {
    auto gw = std::make_shared<testing::Recorder>();
    for (const auto& [status, body] : k.answers) gw->Answer(status, body);
    FoundElsewhere f = Client::NewInProcess(gw).SessionElsewhere(ctx_, "se_1");
    EXPECT_FALSE(f.elsewhere);
    EXPECT_EQ(f.failure ? base::TextOf(f.failure) : "", k.failure);
    EXPECT_EQ(gw->Requests().size(), k.requests);
  }
}

// The kind is checked before any lookup, so no answer is queued and no request may be seen. The
// value 42 has no name of its own and is shown as "<UNSET>".
TEST_F(CompositeTest, OpElsewhereSendsOnlyArchiveUnarchiveAndShutdown) {
  for (auto [kind, name] : {std::pair{api::SessionOpKind::INPUT, "INPUT"},
                            std::pair{api::SessionOpKind{42}, "<UNSET>"}}) {
    SentElsewhere s = c_.OpElsewhere(ctx_, "se_1", kind, WithID("c1"));
    EXPECT_EQ(base::TextOf(s.failure),
              std::string("client: ") + name + " is not sent to another device this way");
    EXPECT_FALSE(s.sent);
  }
  EXPECT_TRUE(gw_->Requests().empty());
}

// The three lookups of SessionElsewhere come first, then the operation itself. The other device is
// offline here, which does not hold the operation back.
TEST_F(CompositeTest, OpElsewhereSendsTheOperationToTheOtherDevice) {
  gw_->Answer(200, Status(true, "dev_1"));
  gw_->Answer(200, Copy("Fix it", "dev_2"));
  gw_->Answer(200, Devices({{"dev_2", "laptop", false}}));
  gw_->Answer(200, OpSent("c1"));
  SentElsewhere s = c_.OpElsewhere(ctx_, "se_1", api::SessionOpKind::ARCHIVE, WithID("c1"));
  EXPECT_FALSE(s.failure) << base::TextOf(s.failure);
  EXPECT_TRUE(s.sent);
  ASSERT_NE(s.result, nullptr);
  EXPECT_EQ(s.where.Device, "laptop");
  auto requests = gw_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].method + " " + requests[3].target, "POST /sessions/v1/ops");
  // The kind travels as its number, which is 7 for ARCHIVE.
  EXPECT_EQ(requests[3].body, R"({"write_meta":{"command_id":"c1"},"kind":7,"session_id":"se_1"})");
}

TEST_F(CompositeTest, OpElsewhereChecksTheWrite) {
  gw_->Answer(200, Status(true, "dev_1"));
  gw_->Answer(200, Copy("Fix it", "dev_2"));
  gw_->Answer(200, Devices({{"dev_2", "laptop", true}}));
  // Looked up, then refused for want of a command id; sent is already true.
  SentElsewhere s = c_.OpElsewhere(ctx_, "se_1", api::SessionOpKind::SHUTDOWN, nullptr);
  // A true sent shows that the session was found elsewhere, not that the operation arrived. Only
  // the three lookups went out, so callers have to look at failure as well.
  EXPECT_TRUE(s.sent);
  EXPECT_TRUE(base::Is(s.failure, ErrWriteRequiresCommandID));
  EXPECT_EQ(s.result, nullptr);
  EXPECT_EQ(gw_->Requests().size(), 3u);

  Fresh();
  gw_->Answer(200, Status(true, "dev_1"));
  gw_->Answer(200, Copy("Fix it", "dev_2"));
  gw_->Answer(200, Devices({{"dev_2", "laptop", true}}));
  // The receipt is for "c9" while the request carried "c1", so the answer counts as malformed and
  // no result is handed over.
  gw_->Answer(200, OpSent("c9"));
  s = c_.OpElsewhere(ctx_, "se_1", api::SessionOpKind::UNARCHIVE, WithID("c1"));
  EXPECT_TRUE(s.sent);
  EXPECT_TRUE(base::Is(s.failure, ErrMalformedResponse));
  EXPECT_EQ(s.result, nullptr);

  // Not elsewhere: nothing sent, no failure.
  Fresh();
  gw_->Answer(200, Status(false, ""));
  s = c_.OpElsewhere(ctx_, "se_1", api::SessionOpKind::ARCHIVE, WithID("c1"));
  EXPECT_FALSE(s.sent);
  EXPECT_FALSE(s.failure);
}

}  // namespace
}  // namespace quav::client
