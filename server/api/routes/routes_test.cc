/*
 * Checks the route code against both the generated table and small operations built in the tests.
 * The Bind tests fill a request record and compare the exact path, query, body or error text; the
 * Match tests go the other way, from a URI to an operation's name. Find supplies table operations
 * and BindError turns a thrown error into a string, so a failure can be compared like any other
 * result. The last tests cover how operation texts are stored, the lookup of host operations and
 * the search for absent required records.
 */
#include "server/api/routes/routes.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"
#include "server/api/model/session.h"
#include "server/api/routes/testdata/required.h"

namespace quav::routes {
namespace {

// Looks in the host's list first and then the account server's, so a test need not know which of
// them holds a service.
const Op& Find(std::string_view service, std::string_view name) {
  for (std::span<const Service> list : {HostServices, ServerServices}) {
    for (const Service& s : list) {
      if (s.Name != service) continue;
      for (const Op& op : s.Ops) {
        if (op.Name == name) return op;
      }
    }
  }
  ADD_FAILURE() << "no operation " << service << "." << name;
  // ADD_FAILURE records the failure and carries on, but the function must return a reference and
  // has no operation to refer to, so the process ends here.
  std::abort();
}

// Gives the error's text, or "bound" when nothing was thrown, so one comparison covers both
// outcomes. Exceptions of other types pass through and fail the test.
std::string BindError(const Op& op, const void* request) {
  try {
    op.Bind(request);
  } catch (const base::Error& e) {
    return e.text();
  }
  return "bound";
}

TEST(Pattern, ParametersBecomeBraces) {
  EXPECT_EQ(pattern("POST", "/session/v1/sessions/:id/start"),
            "POST /session/v1/sessions/{id}/start");
  EXPECT_EQ(pattern("GET", "/a/:x/b/:y_z"), "GET /a/{x}/b/{y_z}");
  EXPECT_EQ(pattern("GET", "/a/b"), "GET /a/b");
  // Only a segment that begins with the colon is a parameter.
  EXPECT_EQ(pattern("GET", "/a/b:c/:/"), "GET /a/b:c/{}/");
  // The same conversion on an operation from the table, with two parameters and a fixed segment
  // between them.
  EXPECT_EQ(Find("session", "CancelHeldMessage").Pattern(),
            "POST /session/v1/sessions/{id}/held/{held_id}/cancel");
}

// The values hold a space, a slash and a percent sign, which Bind would escape or refuse. AtPath
// has to leave them alone, because it serves callers that want their own text in the path.
TEST(AtPath, FillsParametersAsGiven) {
  const Op& op = Find("session", "RespondRequest");
  std::vector<std::string> asked;
  std::string path = op.AtPath([&](std::string_view name) {
    asked.emplace_back(name);
    return name == "id" ? std::string("a b/c") : std::string("r%1");
  });
  EXPECT_EQ(path, "/session/v1/sessions/a b/c/requests/r%1/respond");
  // The callback is asked once for each parameter, from left to right, and gets the name without
  // its colon.
  EXPECT_EQ(asked, (std::vector<std::string>{"id", "request_id"}));
  // A path without parameters comes back unchanged, and the "x" that the callback would give
  // appears nowhere.
  EXPECT_EQ(Find("session", "ListSessions").AtPath([](std::string_view) { return "x"; }),
            "/session/v1/sessions");
}

TEST(Scalar, TextOfOneValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"null", ""},
      {R"("text")", "text"},
      {R"("a\"b\u00e9")", "a\"b\xc3\xa9"},
      {"9007199254740993", "9007199254740993"},
      {"-1.50e+3", "-1.50e+3"},
      {"0", "0"},
      {"true", "true"},
      {"false", "false"},
      {R"([1, "a"])", R"([1, "a"])"},
      {R"({"k":1})", R"({"k":1})"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(scalar(json), want) << json;
}

TEST(Bind, PathParameters) {
  const Op& get = Find("session", "GetSession");
  api::GetSessionRequest req;
  req.ID = "se_1";
  Bound b = get.Bind(req);
  EXPECT_EQ(b.path, "/session/v1/sessions/se_1");
  // A GET carries no body at all, which is different from an empty one.
  EXPECT_FALSE(b.body.has_value());

  // Escaped as a path segment: these stay, the rest becomes %XX.
  req.ID = "aZ09-_.~$&+:=@";
  EXPECT_EQ(get.Bind(req).path, "/session/v1/sessions/aZ09-_.~$&+:=@");
  req.ID = "a b;c,d?e%f\xc3\xa9";
  // Each reserved or non-ASCII byte is escaped by itself: the space is %20, not the "+" of a
  // query, and the percent sign becomes %25, so a value that looks escaped is not decoded into
  // something else.
  EXPECT_EQ(get.Bind(req).path, "/session/v1/sessions/a%20b%3Bc%2Cd%3Fe%25f%C3%A9");
  // Only "." and ".." have a special meaning as path segments; three dots are an ordinary value.
  req.ID = "...";
  EXPECT_EQ(get.Bind(req).path, "/session/v1/sessions/...");

  // A numeric parameter of 0 is a value, written as such.
  const Op& topic = Find("chat", "GetChatTopic");
  api::GetChatTopicRequest t;
  t.Chat = "c1";
  t.Seq = 0;
  EXPECT_EQ(topic.Bind(t).path, "/chat/v1/chats/c1/topics/0");
  // Beyond the range in which a double holds every integer, so a detour through floating point
  // would change the last digit.
  t.Seq = -9007199254740993;
  EXPECT_EQ(topic.Bind(t).path, "/chat/v1/chats/c1/topics/-9007199254740993");
}

// Separates the two refusals: a value that is absent or empty "needs" the parameter, and one that
// is present but cannot be a single segment is quoted in the error.
TEST(Bind, RefusesMissingAndUnservablePathValues) {
  const Op& get = Find("session", "GetSession");
  struct Case {
    // A std::string and not a C string, because one case has a NUL in the middle: the explicit
    // length of 4 keeps the bytes s, e, NUL and x, which a literal alone would cut to "se".
    std::string id;
    std::string error;
  };
  // A value that the router would clean away or split would reach another operation than the
  // one that a danger or approval check was shown, so none is bound.
  const Case cases[] = {
      {"", "GetSession needs id"},
      {".", "GetSession: id \".\" is not a path segment"},
      {"..", "GetSession: id \"..\" is not a path segment"},
      {"a b/c", "GetSession: id \"a b/c\" is not a path segment"},
      {"/", "GetSession: id \"/\" is not a path segment"},
      {"x/../../host/v1/stop", "GetSession: id \"x/../../host/v1/stop\" is not a path segment"},
      {std::string("se\0x", 4), "GetSession: id \"se\\x00x\" is not a path segment"},
  };
  for (const Case& c : cases) {
    api::GetSessionRequest req;
    req.ID = c.id;
    EXPECT_EQ(BindError(get, &req), c.error) << c.id;
  }
  // Without a request there are no members to fill from, so the first parameter of the path is
  // reported.
  EXPECT_EQ(BindError(get, nullptr), "GetSession needs id");
  // A record of another type that lacks the field.
  EXPECT_EQ(BindError(Find("session", "RespondRequest"), nullptr), "RespondRequest needs id");
  api::WaitSessionsRequest other;
  try {
    // The explicit description is needed here: the one-argument form would either take the type
    // from the record or assume the operation's own.
    get.Bind(&api::WaitSessionsRequest::kDescription, &other);
    ADD_FAILURE() << "bound";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "GetSession needs id");
  }
  // The second parameter is checked as well as the first.
  const Op& cancel = Find("session", "CancelHeldMessage");
  api::CancelHeldMessageRequest c;
  c.ID = "se_1";
  // The first parameter is filled by now, so the error names the second by its wire name, held_id.
  EXPECT_EQ(BindError(cancel, &c), "CancelHeldMessage needs held_id");
  c.HeldID = "..";
  EXPECT_EQ(BindError(cancel, &c), "CancelHeldMessage: held_id \"..\" is not a path segment");
}

TEST(Bind, QueryOfGetAndDelete) {
  struct Case {
    std::string name;
    std::string want;
    Bound bound;
  };
  // Each case stores the result of Bind and not the request, so the same record can be changed and
  // bound again for the next case.
  std::vector<Case> cases;

  api::ListPresenceRequest presence;
  presence.Org = "o";
  presence.Usernames = {"a", "b"};
  cases.push_back({"list of text", "/devices/v1/orgs/o/presence?usernames=a&usernames=b",
                   Find("devices", "ListPresence").Bind(presence)});
  // The list is set but has no elements, so no pair is written and the path does not even get its
  // "?".
  presence.Usernames = std::vector<std::string>{};
  cases.push_back({"empty list", "/devices/v1/orgs/o/presence",
                   Find("devices", "ListPresence").Bind(presence)});
  // The separators "&" and "=" inside a value must be escaped, or one user name would be read as
  // two parameters. A space becomes "+", and the real plus sign becomes "%2B".
  presence.Usernames = {"a b", "c&d=e", "\xc3\xa9+"};
  cases.push_back(
      {"query escapes",
       "/devices/v1/orgs/o/presence?usernames=a+b&usernames=c%26d%3De&usernames=%C3%A9%2B",
       Find("devices", "ListPresence").Bind(presence)});

  api::StreamFeedRequest feed;
  // Tail is set to false here and left unset in the next case; the two must differ in the query,
  // since an unset field says nothing and false is a choice.
  feed.Tail = false;
  cases.push_back(
      {"false is a value", "/chat/v1/feed?tail=false", Find("chat", "StreamFeed").Bind(feed)});
  cases.push_back(
      {"nothing set", "/chat/v1/feed", Find("chat", "StreamFeed").Bind(api::StreamFeedRequest{})});

  // The text is required and therefore written even when empty, which leaves a name with nothing
  // after its "=".
  cases.push_back({"required empty text", "/records/v1/search?query=",
                   Find("records", "Search").Bind(api::SearchRequest{})});

  // The expected order is by name: after, holder, wait_ms.
  api::WaitSessionsRequest wait;
  wait.After = 5;
  wait.WaitMs = 1000;
  wait.Holder = "h";
  cases.push_back({"names sorted", "/session/v1/statuses?after=5&holder=h&wait_ms=1000",
                   Find("session", "WaitSessions").Bind(wait)});
  // Clears Holder and WaitMs from the case before, so that After is the only parameter left.
  wait = {};
  wait.After = 9007199254740993;
  cases.push_back({"64-bit digits", "/session/v1/statuses?after=9007199254740993",
                   Find("session", "WaitSessions").Bind(wait)});

  // The id goes into the path and must not turn up a second time in the query; only command_id is
  // left for it.
  api::DeleteSessionRequest del;
  del.ID = "se_1";
  del.CommandID = "c 1";
  cases.push_back({"delete", "/session/v1/sessions/se_1?command_id=c+1",
                   Find("session", "DeleteSession").Bind(del)});
  // Everything set above is kept, so the added version is the one difference from the case before.
  del.ExpectedVersion = "7";
  cases.push_back({"delete with version",
                   "/session/v1/sessions/se_1?command_id=c+1&expected_version=7",
                   Find("session", "DeleteSession").Bind(del)});

  // No request at all: a GET of no parameter has no query.
  cases.push_back(
      {"no request", "/session/v1/sessions", Find("session", "ListSessions").Bind(nullptr)});

  // Run after all the binding is done; the trace gives the case's name when a comparison fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bound.path, c.want);
    EXPECT_FALSE(c.bound.body.has_value());
  }
}

TEST(Bind, BodyOfOtherMethods) {
  const Op& start = Find("session", "StartSession");
  api::StartSessionRequest req;
  req.ID = "se_1";
  // A nested record, so the body has to carry an object inside the object and not just flat
  // fields.
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = "c1";
  req.Resume = true;
  Bound b = start.Bind(req);
  EXPECT_EQ(b.path, "/session/v1/sessions/se_1/start");
  // ASSERT and not EXPECT: the lines below dereference the body, which is undefined behaviour on
  // an empty optional.
  ASSERT_TRUE(b.body.has_value());
  // The request whole, its path field included.
  EXPECT_EQ(*b.body, api::ToJSON(req));
  EXPECT_NE(b.body->find(R"("id":"se_1")"), std::string::npos);

  // A write with no request binds when its path has no parameter, and sends no body.
  Bound none = Find("session", "CreateSession").Bind(nullptr);
  EXPECT_EQ(none.path, "/session/v1/sessions");
  EXPECT_FALSE(none.body.has_value());
}

// Uses the path and the weight to tell a failure of the JSON writer from a refusal by Bind itself.
TEST(Bind, WriterFailureComesThrough) {
  // The operation names no request type. That is enough here, because binding a typed record takes
  // the description from the record's own class.
  static constexpr Op kOp = {.Service = "t", .Name = "Weigh", .Method = "GET", .Path = "/t/v1/:id"};
  api::NestOuter r;
  r.ID = "x";
  r.Weight = 2.5;
  // The successful bind comes first and shows that the operation and the id are fine, so the later
  // failure can only come from the weight.
  EXPECT_EQ(kOp.Bind(r).path, "/t/v1/x?weight=2.5");
  // A double that JSON cannot carry fails the write; nothing is bound.
  r.Weight = std::numeric_limits<double>::quiet_NaN();
  try {
    kOp.Bind(r);
    FAIL() << "bound";
  } catch (const base::Error& e) {
    // "needs" is the wording for a missing path parameter. Its absence shows that the error came
    // from writing the JSON, which happens before the path is filled.
    EXPECT_EQ(std::string(e.what()).find("needs"), std::string::npos) << e.what();
  }
}

TEST(Match, FindsTheOperation) {
  const Matcher m = NewMatcher({HostServices, ServerServices});
  struct Case {
    std::string method, uri;
    std::string want;  // service.Name, or empty for no match
  };
  // Some rows depend on rules that are easy to miss. HEAD finds the GET operation, a doubled slash
  // inside the path is tolerated, but a trailing slash is not. An absolute URL matches by its path
  // whatever its host. "%252F" is decoded once, to the text "%2F", and so remains one segment,
  // whereas "a%2Fb" would decode to a value with a slash in it and is refused.
  const Case cases[] = {
      {"POST", "/session/v1/sessions/se_1/start?x=1", "session.StartSession"},
      {"HEAD", "/session/v1/sessions", "session.ListSessions"},
      {"GET", "/session/v1//sessions", "session.ListSessions"},
      {"GET", "/session/v1/sessions/", ""},
      {"GET", "session/v1/sessions", ""},
      {"GET", "http://elsewhere:1/session/v1/sessions?y", "session.ListSessions"},
      {"GET", "/session/v1/sessions/se_1", "session.GetSession"},
      {"DELETE", "/session/v1/sessions/se_1?command_id=c", "session.DeleteSession"},
      {"PATCH", "/session/v1/sessions/se_1", "session.UpdateSession"},
      {"PUT", "/session/v1/sessions/se_1", ""},
      {"GET", "/session/v1/sessions/a%20b", "session.GetSession"},
      {"GET", "/session/v1/sessions/%E2%9C%93", "session.GetSession"},
      {"GET", "/session/v1/sessions/%252F", "session.GetSession"},
      // Paths the host refuses are no operation's: nothing is split or cleaned into one.
      {"GET", "/session/v1/sessions/a%2Fb", ""},
      {"POST", "/session/v1/sessions/A%2F..%2FB/start", ""},
      {"GET", "/session/v1/sessions/x/../se_1", ""},
      {"GET", "/session/v1/sessions/%2E%2E", ""},
      {"GET", "/session/v1/sessions/se_1/.", ""},
      {"GET", "/session/v1/sessions/se%00", ""},
      {"GET", "/session/v1/sessions/%zz", ""},
      {"GET", "", ""},
      {"GET", "*", ""},
      {"GET", "http://host", ""},
      {"POST", "/link/v1/reconnect", ""},
      {"GET", "/identity/v1/orgs/acme/members", "identity.ListOrgMembers"},
      {"GET", "/nothing/v1/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    const Op* op = m.Match(c.method, c.uri);
    // The service is part of the result because operation names are unique only within their
    // service.
    std::string got = op == nullptr ? "" : std::string(op->Service) + "." + std::string(op->Name);
    EXPECT_EQ(got, c.want);
  }
  // A default matcher matches nothing.
  EXPECT_EQ(Matcher().Match("GET", "/session/v1/sessions"), nullptr);
}

TEST(Match, FirstOfOnePatternWins) {
  // Static storage, because the matcher keeps pointers to the operations and not copies of them.
  static constexpr Op kFirst[] = {
      {.Service = "a", .Name = "One", .Method = "GET", .Path = "/a/v1/x/:id"}};
  static constexpr Op kSecond[] = {
      {.Service = "b", .Name = "Two", .Method = "GET", .Path = "/a/v1/x/:id"},
      {.Service = "b", .Name = "Three", .Method = "GET", .Path = "/a/v1/x/y"}};
  static constexpr Service kA[] = {{"a", "/a/v1/", kFirst}};
  static constexpr Service kB[] = {{"b", "/a/v1/", kSecond}};
  Matcher ab = NewMatcher({kA, kB});
  EXPECT_EQ(ab.Match("GET", "/a/v1/x/1")->Name, "One");
  // Both "/a/v1/x/{id}" and "/a/v1/x/y" fit this path, and the literal segment wins over the
  // parameter although it was registered later.
  EXPECT_EQ(ab.Match("GET", "/a/v1/x/y")->Name, "Three");
  // The same lists the other way round: now "Two" is met first, so the winner follows the order of
  // the arguments and not any order of names.
  Matcher ba = NewMatcher({kB, kA});
  EXPECT_EQ(ba.Match("GET", "/a/v1/x/1")->Name, "Two");
  // Patterns that would conflict on the router stop the matcher from being made.
  static constexpr Op kClash[] = {
      {.Service = "c", .Name = "Clash", .Method = "GET", .Path = "/a/v1/:k/y"}};
  static constexpr Service kC[] = {{"c", "/a/v1/", kClash}};
  // "/a/v1/x/y" would fit both patterns, and each has a literal where the other has a parameter,
  // so neither is the more specific one and the router cannot choose.
  auto clash = [&] { NewMatcher({kA, kC}); };
  EXPECT_TRUE(base::ThrowsText(
      clash, R"(routes: pattern "GET /a/v1/{k}/y" conflicts with "GET /a/v1/x/{id}")"));
}

// Text and RecordRef each have two forms, one for the generated table and one for run time;
// readers must not be able to tell which they hold.
TEST(Op, TextsAndTypesReadAlikeFromTheTableAndFromRunTime) {
  // The table's texts come out of its pool whole: each ends where the next begins, at a NUL, as
  // a literal's would.
  for (std::span<const Service> list : {HostServices, ServerServices}) {
    for (const Service& s : list) {
      for (const Op& op : s.Ops) {
        // Pointers, so that the fields themselves are examined and not copies of them.
        for (const Text* t : {&op.Service, &op.Name, &op.Method, &op.Path, &op.CLI, &op.Home,
                              &op.Copy, &op.Effect, &op.Danger, &op.Doc}) {
          ASSERT_EQ(t->view().find('\0'), std::string_view::npos) << op.Name;
          // Reads the byte just after the text. That is in bounds because the pool puts a NUL
          // behind each text; a general string_view gives no such promise.
          ASSERT_EQ(t->data()[t->size()], '\0') << op.Name << ": " << *t;
        }
        ASSERT_EQ(op.Service, s.Name);
      }
    }
  }

  const Op& table = Find("session", "GetSession");
  // Compared by address: the index in the table has to resolve to the very description that the
  // record's class exposes.
  EXPECT_EQ(table.request_type, &api::GetSessionRequest::kDescription);
  EXPECT_EQ(table.result_type, &api::GetSessionResult::kDescription);

  // A copy keeps the table's texts; one built at run time holds what it was given.
  Op op = table;
  EXPECT_EQ(op.Path, "/session/v1/sessions/:id");
  std::string name = "Renamed";
  // Only the pointer and the size are stored, so name has to stay alive and unchanged while op is
  // read.
  op.Name = name;
  op.Home = std::string_view();
  op.result_type = nullptr;
  // The same address, which shows that the assignment made no copy.
  EXPECT_EQ(op.Name.data(), name.data());
  EXPECT_EQ(op.Name, name);
  EXPECT_NE(op.Name, table.Name);
  // "GetSession" sorts before "Renamed"; this compares a pooled text with a run-time one, both
  // being of type Text.
  EXPECT_LT(table.Name, op.Name);
  // A default string_view has a null pointer, which Text also uses to mean "in the pool". The size
  // of 0 still makes it read as empty.
  EXPECT_TRUE(op.Home.empty());
  EXPECT_EQ(op.Home, "");
  EXPECT_EQ(op.request_type, table.request_type);
  EXPECT_EQ(op.result_type, nullptr);
  // A default operation has neither a description nor an index, so the reference converts to a
  // null pointer.
  EXPECT_FALSE(Op{}.request_type);
  // The pattern is made from Method and Path, which still come from the table; the new Name has no
  // part in it.
  EXPECT_EQ(op.Pattern(), "GET /session/v1/sessions/{id}");
}

TEST(HostOp, FindsTheHostsOperationAndChecksTheHandlersRecord) {
  // Compares addresses: HostOp must return the table's own entry, which lives as long as the
  // program, and not a copy.
  EXPECT_EQ(&HostOp("session", "GetSession"), &Find("session", "GetSession"));
  EXPECT_EQ(&HostOp("session", "GetSession", api::GetSessionRequest::kDescription),
            &Find("session", "GetSession"));
  // A handler whose record is not the table's request is refused before it serves.
  EXPECT_TRUE(base::ThrowsText(
      [] { HostOp("session", "GetSession", api::StartSessionRequest::kDescription); },
      "routes: session.GetSession takes GetSessionRequest, not StartSessionRequest"));
  // Only the host's operations: an account server's is none.
  EXPECT_TRUE(base::ThrowsText([] { HostOp("session", "GetSesion"); },
                               "routes: the host has no operation session.GetSesion"));
  EXPECT_TRUE(base::ThrowsText([] { HostOp("chat", "ListChats"); },
                               "routes: the host has no operation chat.ListChats"));
}

// Fills one record step by step. Each step removes the absence that was just reported, so the next
// answer shows where the search goes on.
TEST(Required, FindsTheFirstAbsentRecord) {
  const auto& desc = api::NestOuter::kDescription;
  auto leaf = [] { return std::make_shared<api::NestLeaf>(); };
  // With false the middle record is there but lacks its required leaf, which is the smallest case
  // that needs a nested path.
  auto middle = [&](bool with_leaf) {
    auto m = std::make_shared<api::NestMiddle>();
    if (with_leaf) m->Leaf = leaf();
    return m;
  };

  api::NestOuter r;
  EXPECT_EQ(MissingRequired(desc, &r), "middle");
  r.Middle = middle(false);
  EXPECT_EQ(MissingRequired(desc, &r), "middle.leaf");
  r.Middle->Spare = leaf();  // an optional record set changes nothing
  EXPECT_EQ(MissingRequired(desc, &r), "middle.leaf");
  r.Middle->Leaf = leaf();
  // Reached only now that middle is complete: the search finishes one field's nested records
  // before it moves to the next field.
  EXPECT_EQ(MissingRequired(desc, &r), "write_meta");
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  EXPECT_EQ(MissingRequired(desc, &r), "");
  // An optional record that is there owes its required ones.
  r.Maybe = middle(false);
  // Maybe was absent in the step before and was not reported; once set, its own missing leaf
  // counts as in a required record.
  EXPECT_EQ(MissingRequired(desc, &r), "maybe.leaf");
  r.Maybe = middle(true);
  EXPECT_EQ(MissingRequired(desc, &r), "");
  // A null record has no fields to look at and counts as complete.
  EXPECT_EQ(MissingRequired(desc, nullptr), "");

  // As the binder meets it: JSON with a required record null or left out.
  for (std::string json : {R"({"id":"x","middle":null,"write_meta":{}})",
                           R"({"id":"x","write_meta":{"command_id":"c"}})"}) {
    auto read = api::FromJSON<api::NestOuter>(json);
    EXPECT_EQ(MissingRequired(desc, &read), "middle") << json;
  }
  // The spare record is null but optional, so it is passed over. The empty write_meta is enough
  // here, because the search asks whether records are present and not whether their text fields
  // are filled.
  auto deep = api::FromJSON<api::NestOuter>(
      R"({"id":"x","middle":{"leaf":{"name":"n"},"spare":null},"maybe":{"leaf":null},"write_meta":{}})");
  // Having maybe itself left out would be fine; the null leaf inside it is what gets reported.
  EXPECT_EQ(MissingRequired(desc, &deep), "maybe.leaf");
}

TEST(Required, CheckRefusesWithTheTypedError) {
  // A field with a refusal of its own answers that one; any other field the generic one.
  struct Case {
    // The key is the reason that clients go by, and field is the one the error carries. The two
    // write_meta cases show that this may differ from the path searched for: "write_meta" is
    // absent, and the error names write_meta.command_id.
    std::string json, key, field, message;
  } cases[] = {
      {R"({"middle":{}})", "host.field_required", "middle.leaf", "middle.leaf is required"},
      {R"({"middle":{"leaf":{}}})", "common.write_meta_command_id_required",
       "write_meta.command_id", "write_meta.command_id is required"},
      {R"({"middle":{"leaf":{}},"write_meta":null})", "common.write_meta_command_id_required",
       "write_meta.command_id", "write_meta.command_id is required"},
      {R"({"middle":{"leaf":{}},"write_meta":{},"maybe":{}})", "host.field_required", "maybe.leaf",
       "maybe.leaf is required"},
  };
  for (const Case& c : cases) {
    // Reading the JSON accepts these incomplete records; the refusal is left to CheckRequired.
    auto r = api::FromJSON<api::NestOuter>(c.json);
    try {
      CheckRequired(api::NestOuter::kDescription, &r);
      // Reached only when nothing was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Code(), api::Code::INVALID_ARGUMENT) << c.json;
      EXPECT_EQ(e.Key(), c.key) << c.json;
      EXPECT_EQ(e.Field(), c.field) << c.json;
      EXPECT_EQ(e.Message(), c.message) << c.json;
    }
  }
  api::NestOuter r;
  r.Middle = std::make_shared<api::NestMiddle>();
  try {
    CheckRequired(api::NestOuter::kDescription, &r);
    ADD_FAILURE() << "accepted";
  } catch (const fail::Error& e) {
    // The generic refusal also carries the path as an argument of its reason, so it can be read
    // without parsing the message.
    EXPECT_EQ(e.Reason()->Arg("field"), "middle.leaf");
  }
  r.Middle->Leaf = std::make_shared<api::NestLeaf>();
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  // With middle, its leaf and write_meta present the check passes, though the leaf and write_meta
  // are otherwise as created and the optional records are absent.
  EXPECT_NO_THROW(CheckRequired(api::NestOuter::kDescription, &r));
}

}  // namespace
}  // namespace quav::routes
