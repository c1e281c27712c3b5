// The intake routes served on a Unix socket over a real service on a fresh store.
#include "app/module/memory/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/dbschema/memory/steps.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/store/testutil.h"
#include "app/module/memory/service/service.h"
#include "server/api/routes/routes.h"

namespace quav::memory::handler {
namespace {

using httpapi::testing::Client;
using httpapi::testing::Response;
using nlohmann::json;

// Each test gets its own store, service and server, and its requests pass through the real socket,
// routing and decoding before they reach the service.
class RoutesTest : public store::testing::StoreTest {
 protected:
  // Each step needs the one before it: the service works on the migrated store, the routes hold a
  // bare pointer to the service, and the server listens only once the routes are in place.
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    st_->Migrate(dbschema::memory::kService, dbschema::memory::Steps());
    // A host composed in a command's process: no login, no register work, the notes all the same.
    service::Options o;
    o.Now = &clock_;
    svc_ = service::Service::New(st_.get(), o);
    mux_ = New(svc_.get());
    server_ = std::make_unique<httpapi::Server>(mux_);
    socket_ = tmp_.path() + "/api.sock";
    server_->ListenUnix(socket_);
  }
  // The server goes first because its handlers call the service through a bare pointer. The null
  // check covers a SetUp that stopped before the server was made.
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
  }
  Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Client::Unix(socket_).Do(method, target, body);
  }
  // An answer without a reason key makes the conversion to text throw, which fails the test
  // instead of passing as an empty reason.
  static std::string Reason(const Response& r) {
    return json::parse(r.body)["error"]["reason"]["key"].get<std::string>();
  }
  // An error that names no field gives empty text, which is what the cases with an empty field
  // expect.
  static std::string Field(const Response& r) {
    return json::parse(r.body)["error"].value("field", "");
  }
  // Titles come in the order of the answer. A wrong status is recorded as a failure but does not
  // stop the test.
  std::vector<std::string> Titles(std::string_view target) {
    Response r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // The list is copied out because the parsed document is a temporary, gone at the end of this
    // line. A missing list becomes null and reads as no titles, so the status check above is what
    // tells a refusal from an empty answer.
    const json items = json::parse(r.body)["items"];
    for (const json& m : items) out.push_back(m["title"]);
    return out;
  }

  // Members are destroyed in reverse order, so the service goes before the store it was given a
  // pointer to. Keep the store first.
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<routes::Mux> mux_;
  std::unique_ptr<httpapi::Server> server_;
  std::string socket_;
};

// The expected patterns come from the route table itself, and comparing whole lists makes a
// missing, an extra or a misplaced route fail.
TEST_F(RoutesTest, TheFiveRoutesOfTheTableInOrder) {
  std::vector<std::string> want;
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != "intake") continue;
    for (const routes::Op& op : s.Ops) want.push_back(op.Pattern());
  }
  EXPECT_EQ(mux_->Patterns(), want);
  // Without the count, a service name that matched nothing in the table could pass with two empty
  // lists.
  EXPECT_EQ(want.size(), 5u);
}

// Follows one note through its life. The request carries an unknown key and a workdir with a
// trailing slash: the first is ignored, the second is dropped from the kept path.
TEST_F(RoutesTest, NotesKeptRecalledAndForgottenOverHttp) {
  Response kept = Do("POST", "/intake/v1/device-memory",
                     R"({"write_meta":{"command_id":"n1"},"title":"Build","text":"use make",)"
                     R"("scope":2,"workdir":"/home/me/work/","extra":1})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  const json note = json::parse(kept.body)["memory"];
  EXPECT_EQ(note["workdir"], "/home/me/work");
  EXPECT_EQ(note["tags"], json::array()) << "tags are never left out";
  EXPECT_EQ(json::parse(kept.body)["receipt"]["outcome"], 1);

  // The two queries take different paths in the store: "BU" has two code points and is matched by
  // LIKE against the title, while "MAKE" has four and goes through the full-text index to the
  // text. Both must ignore case.
  EXPECT_EQ(Titles("/intake/v1/device-memory?scope=2&workdir=%2Fhome%2Fme%2Fwork%2F&query=BU"),
            std::vector<std::string>{"Build"});
  EXPECT_EQ(Titles("/intake/v1/device-memory?scope=2&workdir=/home/me/work&query=MAKE&limit=50"),
            std::vector<std::string>{"Build"});
  // Neither of these reads may find the note: the first names no scope, the second names the
  // parent directory, and a place is matched by its exact workdir, not by prefix.
  EXPECT_EQ(Titles("/intake/v1/device-memory"), std::vector<std::string>{});
  EXPECT_EQ(Titles("/intake/v1/device-memory?scope=2&workdir=/home/me"),
            std::vector<std::string>{});

  // The path names the note, over any id the body gives.
  const std::string id = note["id"];
  Response gone =
      Do("POST", "/intake/v1/device-memory/" + id + "/forget",
         R"({"write_meta":{"command_id":"f1"},"id":"dm_00000000000000000000000000000000"})");
  ASSERT_EQ(gone.status, 200) << gone.body;
  // The first request gave another id in its body and this one gives none, yet both count as the
  // same command, which holds only if the path's id replaces the body's before they are compared.
  Response again = Do("POST", "/intake/v1/device-memory/" + id + "/forget",
                      R"({"write_meta":{"command_id":"f1"}})");
  ASSERT_EQ(again.status, 200) << "the same request, the id from the path: " << again.body;
  // The repeat succeeds although the note is gone, with outcome 2 where the keeping gave 1. Only
  // the new command id below meets the missing note and gets 404.
  EXPECT_EQ(json::parse(again.body)["receipt"]["outcome"], 2);
  Response missing = Do("POST", "/intake/v1/device-memory/" + id + "/forget",
                        R"({"write_meta":{"command_id":"f2"}})");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(Reason(missing), "memory.device_memory_not_found");
}

TEST_F(RoutesTest, RefusalsBeforeAndInTheService) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* reason;
    const char* field;
  };
  // Several cases sit right at an edge: the learn body is one byte over kBodyMax, and a limit of
  // 51 is one over the highest allowed. With both limit and scope malformed the limit is named;
  // the next case shows the scope refused by itself. A workdir without a scope is judged as the
  // device scope.
  const Case cases[] = {
      {"POST", "/intake/v1/device-memory",
       R"({"write_meta":{"command_id":"big"},"title":"T","text":")" + std::string(kBodyMax, 'x') +
           R"(","scope":1})",
       400, "host.request_body_over_bytes", ""},
      {"POST", "/intake/v1/device-memory", "{not json", 400, "host.request_body_not_valid_json",
       ""},
      {"POST", "/intake/v1/device-memory/dm_00000000000000000000000000000000/forget", "", 400,
       "host.request_body_not_valid_json", ""},
      {"POST", "/intake/v1/device-memory/nope/forget", R"({"write_meta":{"command_id":"x"}})", 400,
       "memory.id_must_dm_followed_32", "id"},
      {"GET", "/intake/v1/device-memory?limit=x&scope=y", "", 400, "host.must_integer", "limit"},
      {"GET", "/intake/v1/device-memory?scope=y", "", 400, "host.must_integer", "scope"},
      {"GET", "/intake/v1/device-memory?limit=51", "", 400, "memory.limit_must_1_50", "limit"},
      {"GET", "/intake/v1/device-memory?workdir=/w", "", 400, "memory.device_scope_has_no_workdir",
       "workdir"},
      {"POST", "/intake/v1/learn", std::string(kBodyMax + 1, ' '), 400,
       "host.request_body_over_bytes", ""},
      {"POST", "/intake/v1/learn", R"({"session":"se_1"})", 422,
       "memory.only_resident_host_keeps_memory", ""},
  };
  // Expectations rather than assertions, so one failing case does not hide the rest; the target in
  // each message tells which one failed.
  for (const Case& c : cases) {
    Response r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body.substr(0, 200);
    EXPECT_EQ(Reason(r), c.reason) << c.target;
    EXPECT_EQ(Field(r), c.field) << c.target;
  }
}

// A NUL is refused in every text of the three requests, each under the key of the check that its
// field takes, never the host's general one; nothing is kept.
TEST_F(RoutesTest, ANulIsRefusedByTheFieldsOwnCheck) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* reason;
    const char* field;
  };
  const std::string note = "/intake/v1/device-memory";
  // The id is well formed, so the refusal in the forget case comes from the command id and not
  // from the path.
  const std::string forget = "/intake/v1/device-memory/dm_00000000000000000000000000000000/forget";
  // The bodies carry the NUL as a JSON escape and the targets as %00, so it appears only once the
  // server decodes them. A workdir of a single NUL is not empty, so the device scope refuses it
  // for being there at all. The limit keeps the host's key because it is parsed as a number before
  // the service is called.
  const Case cases[] = {
      {"POST", note,
       R"({"write_meta":{"command_id":"n1"},"title":"T","text":"a\u0000b","scope":1})",
       "memory.text_must_1_20000_characters", "text"},
      {"POST", note,
       R"({"write_meta":{"command_id":"n1"},"title":"T","text":"t","scope":2,"workdir":"/w\u0000"})",
       "memory.directory_scope_needs_absolute_workdir", "workdir"},
      {"POST", note,
       R"({"write_meta":{"command_id":"n1"},"title":"T","text":"t","scope":1,"workdir":"\u0000"})",
       "memory.device_scope_has_no_workdir", "workdir"},
      {"POST", note, R"({"write_meta":{"command_id":"n1"},"title":"T\u0000","text":"t","scope":1})",
       "common.must_not_contain_control_characters", "title"},
      {"POST", note,
       R"({"write_meta":{"command_id":"n1"},"title":"T","text":"t","scope":1,"tags":["a\u0000"]})",
       "common.must_not_contain_control_characters", "tags"},
      {"POST", note, R"({"write_meta":{"command_id":"n\u0000"},"title":"T","text":"t","scope":1})",
       "common.must_1_128_characters_letters", "write_meta.command_id"},
      {"POST", forget, R"({"write_meta":{"command_id":"f\u0000"}})",
       "common.must_1_128_characters_letters", "write_meta.command_id"},
      {"GET", note + "?query=a%00b", "", "memory.query_must_at_most_200", "query"},
      {"GET", note + "?scope=2&workdir=/w%00", "", "memory.directory_scope_needs_absolute_workdir",
       "workdir"},
      {"GET", note + "?workdir=%00", "", "memory.device_scope_has_no_workdir", "workdir"},
      {"GET", note + "?limit=1%00", "", "host.must_integer", "limit"},
  };
  for (const Case& c : cases) {
    Response r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body << " " << r.body;
    EXPECT_EQ(Reason(r), c.reason) << c.target << " " << c.body;
    EXPECT_EQ(Field(r), c.field) << c.target << " " << c.body;
  }
  // Read without a scope, this lists the device's own place, where a wrongly accepted note of
  // scope 1 would show.
  EXPECT_EQ(Titles(note), std::vector<std::string>{});
}

TEST_F(RoutesTest, TheStatusOfAHostSignedOut) {
  Response r = Do("GET", "/intake/v1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  // Parsed documents are compared, so key order and spacing do not matter, but an added or a
  // missing field fails the test.
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"signed_in":false,"memory_capture":false,"upload":false,)"
                        R"("upload_messages":false,"waiting_turns":0,"ready_turns":0})"));
}

}  // namespace
}  // namespace quav::memory::handler
