/*
 * Drives the session routes end to end and checks what a caller sees: status, headers, body, and
 * the reason code of a refusal. The tests of the shared fixture first call Serve(), then send
 * requests with Do() and decode the answers with api::FromJSON or ReasonOf(). Sessions come either
 * from the create route (CreateOverHTTP) or straight from the fixture (AddSession), and StartReady
 * gives one a run. RawTest serves the same routes with its own file opener over a small folder, so
 * the raw route's headers and ranges can be compared with known bytes. Where the socket would hide
 * something, such as an answer never written or a descriptor left open, a test calls the mux or
 * ServeFileBytes directly with a RecordingWriter.
 */
#include "app/module/session/handler/handler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/httpcontent/media_type.h"
#include "app/module/session/handler/handler_testing.h"
#include "app/module/session/service/service_testing.h"
#include "base/ascii.h"
#include "base/file.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::session::handler {
namespace {

using httpapi::testing::Client;
using httpapi::testing::Response;
using testing::ReasonOf;
using testing::RoutesTest;

TEST_F(RoutesTest, TheFiftyThreeRoutesInTheirOrder) {
  Serve();
  std::vector<std::string> got = mux_->Patterns();
  // Stops the test on a wrong count, because front(), back() and got[36] below would read outside
  // a shorter list.
  ASSERT_EQ(got.size(), 53u);
  EXPECT_EQ(got.front(), "POST /session/v1/sessions");
  // Index 36 is the 37th route. Together with the first and the last it spot-checks the order,
  // which the set comparison below cannot see.
  EXPECT_EQ(got[36], "GET /session/v1/sessions/{id}/raw");
  EXPECT_EQ(got.back(), "POST /session/v1/folders");
  // Exactly the route table's session operations, each once.
  std::set<std::string> table;
  // Patterns are collected from the shared route table, so adding or removing a session operation
  // there without mounting it here fails the comparison; the 53 above must then be changed too.
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != "session") continue;
    for (const routes::Op& op : s.Ops) table.insert(op.Pattern());
  }
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), table);
}

TEST_F(RoutesTest, CreateStartSendAndReadTheReply) {
  Serve();
  // Each write below carries a command id of its own (c1, c2, c3), since a repeated id can be
  // answered as a replay of the earlier write.
  const std::string id = CreateOverHTTP("c1");
  // The path names the session started, whatever the body says.
  Response started =
      Do("POST", "/session/v1/sessions/" + id + "/start",
         R"({"write_meta":{"command_id":"c2"},"id":"se_00000000000000000000000000000009"})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto start = api::FromJSON<api::StartSessionResult>(started.body);
  ASSERT_TRUE(start.Runtime);
  EXPECT_EQ(start.Runtime->SessionID, id);
  // Being started is not enough to take a message: the wait ends when the runtime is both ready
  // and at its prompt, and the message is sent after that.
  Await(start.Runtime->ID, [](const model::Runtime& rt) {
    return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
  });

  Response sent = Do("POST", "/session/v1/sessions/" + id + "/messages",
                     R"({"write_meta":{"command_id":"c3"},"text":"hello over the socket"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The send's own answer carries the message as stored. It does not prove that the agent received
  // it, which is what the polling below is for.
  EXPECT_EQ(api::FromJSON<api::SendMessageResult>(sent.body).Message->Text,
            "hello over the socket");

  // The agent's echo comes back through the long poll of the messages route.
  int64_t after = 0;
  // The loop ends on the echo or after 10 seconds. One poll asks the server to wait up to 2
  // seconds, so a poll begun just before the limit can run a little past it; with no echo by then,
  // the check after the loop fails.
  bool echoed = false;
  base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
  while (!echoed && !limit.Done()) {
    Response page =
        Do("GET", fmt::format("/session/v1/sessions/{}/messages?after={}&wait_ms=2000", id, after));
    ASSERT_EQ(page.status, 200) << page.body;
    auto got = api::FromJSON<api::ListMessagesResult>(page.body);
    for (const auto& m : got.GetItems()) {
      // The sent message holds the same text, so the author is checked to avoid taking it for the
      // reply. Final leaves out a reply that is still being written.
      if (m->Author == api::MessageAuthor::AGENT && m->Final &&
          m->Text.find("hello over the socket") != std::string::npos) {
        echoed = true;
      }
    }
    // The cursor moves to the page's Next, so the next poll asks for later messages. Taking the
    // maximum keeps it from going backwards if a page returns a smaller Next.
    after = std::max(after, got.Next);
  }
  EXPECT_TRUE(echoed);
  Response one = Do("GET", "/session/v1/sessions/" + id + "?activity=1");
  EXPECT_EQ(one.status, 200) << one.body;
}

TEST_F(RoutesTest, BodiesUpToTheRoutesLimit) {
  Serve();
  struct Case {
    std::string target;
    int64_t limit;
  };
  // One route for each of the three limits. The session id names no session created here, which is
  // fine because the test looks at how the body is read and not at whether the operation succeeds.
  const Case cases[] = {
      {"/session/v1/sessions/se_00000000000000000000000000000001/start", kBodyLimit},
      {"/session/v1/profile-imports/preview", kProfileImportBodyLimit},
      {"/session/v1/sessions/se_00000000000000000000000000000001/attachments", kAttachBodyLimit},
  };
  // Worked out: 16 MiB is 16777216 bytes, times 4 / 3 gives 22369621 in integer division, plus
  // 1048576 for the rest of the record makes 23418197. Multiplying before dividing keeps the
  // rounding loss under one byte.
  EXPECT_EQ(kAttachBodyLimit, 23418197);
  for (const Case& c : cases) {
    // A JSON value of exactly the limit, padded inside an unknown member.
    const std::string head = R"({"write_meta":{"command_id":"b1"},"pad":")";
    // The 2 taken off stands for the closing quote and brace, so head, padding and ending add up
    // to exactly the limit.
    std::string exact = head + std::string(c.limit - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(static_cast<int64_t>(exact.size()), c.limit);
    Response read = Do("POST", c.target, exact);
    // The service may still refuse the request for its own reasons, so no status is expected; the
    // answer just must not be one of the two refusals that concern reading the body.
    EXPECT_NE(ReasonOf(read), "host.request_body_over_bytes") << c.target << " " << read.body;
    EXPECT_NE(ReasonOf(read), "host.request_body_not_valid_json") << c.target << " " << read.body;

    // Taking off 1 instead of 2 leaves one more padding byte, so this body is limit + 1 bytes
    // long: the smallest one that must be refused.
    std::string over = head + std::string(c.limit - head.size() - 1, 'a') + "\"}";
    Response refused = Do("POST", c.target, over);
    EXPECT_EQ(refused.status, 400) << c.target;
    EXPECT_EQ(ReasonOf(refused), "host.request_body_over_bytes") << c.target;
    EXPECT_NE(refused.body.find(fmt::format("request body is over {} bytes", c.limit)),
              std::string::npos)
        << refused.body;
  }
  // An empty body is refused as invalid JSON and is not read as an empty record.
  Response empty = Do("POST", cases[0].target, "");
  EXPECT_EQ(ReasonOf(empty), "host.request_body_not_valid_json") << empty.body;
}

TEST_F(RoutesTest, QueryValuesByTheirKind) {
  Serve();
  const std::string s = "/session/v1/sessions/" + std::string(service::kSession);
  // The cases under this session's path that expect 200, such as ?activity=1, need it to exist.
  AddSession();
  struct Case {
    std::string target;
    int status;
    std::string reason;  // empty: answered without a refusal of the handler's
    std::string field;
  };
  // Flags come in two kinds: new_chat, latest and hidden take the words true and false, and an
  // empty new_chat or latest counts as not given; activity takes 1 but refuses an empty value.
  // 4294967296 is 2^32, too big for limit, and 9223372036854775808 is 2^63, one past the largest
  // int64. %2B5 decodes to +5, so a leading plus is accepted. Where two values are bad, the case
  // fixes which one is reported: limit before state, after before holder or before, limit before
  // latest.
  const Case cases[] = {
      {"/session/v1/sessions?state=x", 400, "session.state_must_number", "state"},
      {"/session/v1/sessions?limit=x", 400, "host.must_integer", "limit"},
      {"/session/v1/sessions?limit=x&state=x", 400, "host.must_integer", "limit"},
      {"/session/v1/sessions?limit=", 400, "host.must_integer", "limit"},
      {"/session/v1/sessions?limit=4294967296", 400, "host.must_integer", "limit"},
      {"/session/v1/sessions?new_chat=", 200, "", ""},
      {"/session/v1/sessions?new_chat=1", 400, "session.new_chat_must_true_false", "new_chat"},
      {"/session/v1/sessions?new_chat=false&limit=%2B5", 200, "", ""},
      {s + "?activity=1", 200, "", ""},
      {s + "?activity=", 400, "session.activity_must_boolean", "activity"},
      {s + "?activity=yes", 400, "session.activity_must_boolean", "activity"},
      {"/session/v1/harnesses?models=1", 200, "", ""},
      // An empty holder is none; a negative after is the service's to refuse.
      {"/session/v1/statuses?holder=&wait_ms=0", 200, "", ""},
      {"/session/v1/statuses?after=-1&wait_ms=0", 400, "session.after_must_not_negative", "after"},
      {"/session/v1/statuses?after=x", 400, "session.after_must_integer", "after"},
      {"/session/v1/statuses?after=9223372036854775808", 400, "session.after_must_integer",
       "after"},
      {"/session/v1/statuses?holder=x&after=x", 400, "session.after_must_integer", "after"},
      {"/session/v1/statuses?holder=x&wait_ms=0", 400,
       "session.holder_must_sessionholder_json_object", "holder"},
      {s + "/messages?after=x&before=y", 400, "session.after_must_integer", "after"},
      {s + "/messages?before=y", 400, "session.before_must_integer", "before"},
      {s + "/messages?limit=y&latest=maybe", 400, "host.must_integer", "limit"},
      {s + "/messages?latest=maybe", 400, "session.latest_must_true_false", "latest"},
      {s + "/messages?latest=", 200, "", ""},
      {s + "/file?read_text=", 400, "session.read_text_must_boolean", "read_text"},
      {s + "/requests?state=open", 400, "host.must_integer", "state"},
      {"/session/v1/agents/mia/activity?days=x", 400, "host.must_integer", "days"},
      {"/session/v1/folders?hidden=1", 400, "session.hidden_must_true_false", "hidden"},
  };
  for (const Case& c : cases) {
    Response r = Do("GET", c.target);
    // Without an expected reason the status alone is checked, as there is no error record to look
    // into.
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(ReasonOf(r), c.reason) << c.target << " " << r.body;
    // Searches the raw body text, so it relies on the JSON being written without a space after the
    // colon.
    EXPECT_NE(r.body.find("\"field\":\"" + c.field + "\""), std::string::npos)
        << c.target << " " << r.body;
  }
  Response limit = Do("GET", "/session/v1/sessions?limit=x");
  EXPECT_NE(limit.body.find("limit must be an integer"), std::string::npos) << limit.body;
}

TEST_F(RoutesTest, UnknownPathsAndMethodsArePlain) {
  Serve();
  // The path is known but has no PUT, so the answer is 405 with the permitted methods in Allow. It
  // comes from the routing and not from an operation, which is why neither this answer nor the 404
  // below carries the typed error record.
  Response put = Do("PUT", "/session/v1/sessions/se_1", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_NE(put.header.Get("Allow").find("PATCH"), std::string::npos) << put.header.Get("Allow");
  EXPECT_EQ(put.body.find("\"error\""), std::string::npos) << put.body;
  Response none = Do("GET", "/session/v1/nowhere");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body.find("\"error\""), std::string::npos) << none.body;
  EXPECT_NE(none.header.Get("Content-Type"), "application/json");
}

TEST_F(RoutesTest, SeenReadsNoBodyAndNeverOpens) {
  Serve();
  const std::string id = CreateOverHTTP("c1");
  // The first body would mark the session opened if it were read, and the second would be refused
  // as invalid JSON. A 200 for both, with OpenedAt still unset, shows that the body has no effect.
  for (std::string body : {R"({"opened":true})", "not json at all"}) {
    Response r = Do("POST", "/session/v1/sessions/" + id + "/seen", body);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_FALSE(Row(id).OpenedAt.has_value());
}

TEST_F(RoutesTest, DeleteTakesItsCommandIdFromTheQuery) {
  Serve();
  const std::string id = CreateOverHTTP("c1");
  // The id in the body is ignored, so the service sees no command id at all and refuses the
  // delete.
  Response bare = Do("DELETE", "/session/v1/sessions/" + id, R"({"command_id":"from-body"})");
  EXPECT_EQ(bare.status, 400) << bare.body;
  EXPECT_EQ(ReasonOf(bare), "session.command_id_must_1_128");
  // A version that does not match is a conflict and leaves the session in place, which the next
  // delete relies on. That one gives no expected version and goes through.
  Response stale =
      Do("DELETE", "/session/v1/sessions/" + id + "?command_id=d1&expected_version=99");
  EXPECT_EQ(stale.status, 409) << stale.body;
  Response gone = Do("DELETE", "/session/v1/sessions/" + id + "?command_id=d2");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Do("GET", "/session/v1/sessions/" + id).status, 404);
}

// A delete's command id is any text of 1 to 128 bytes: one with spaces deletes, also when it has
// a run to end, and a retry of it is its replay.
TEST_F(RoutesTest, ADeleteTakesACommandIdWithSpaces) {
  Serve();
  AddSession();
  GiveAgent("mia");
  // With a run in progress the delete also has to end it; the idle session further down covers a
  // delete without one.
  StartReady();
  const std::string live = "/session/v1/sessions/" + std::string(service::kSession);
  // %20 and + both decode to a space in a query, so this id reads "take it away". The retry spells
  // it with + throughout and is still the same command.
  Response gone = Do("DELETE", live + "?command_id=take%20it+away");
  ASSERT_EQ(gone.status, 200) << gone.body;
  api::DeleteSessionResult r = api::FromJSON<api::DeleteSessionResult>(gone.body);
  EXPECT_EQ(r.Receipt->CommandID, "take it away");
  EXPECT_EQ(Do("GET", live).status, 404);
  // The session is already gone, yet the retry is answered 200 with the outcome REPLAYED and not
  // 404: the command id is recognised even though its session no longer exists.
  Response again = Do("DELETE", live + "?command_id=take+it+away");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(api::FromJSON<api::DeleteSessionResult>(again.body).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);

  const std::string idle = "/session/v1/sessions/" + CreateOverHTTP("c2");
  // Two spaces are a valid id of 2 bytes: it is neither trimmed nor taken for empty.
  Response spaced = Do("DELETE", idle + "?command_id=%20%20");
  EXPECT_EQ(spaced.status, 200) << spaced.body;
  EXPECT_EQ(Do("GET", idle).status, 404);
}

TEST_F(RoutesTest, ListingsOfTheRunAndTheHarnesses) {
  Serve();
  AddSession();
  GiveAgent("mia");
  const std::string s = "/session/v1/sessions/" + std::string(service::kSession);
  // Asked before any run, so the refusal is 422, a session in the wrong state; after StartReady
  // the same request succeeds. A runtime id that is not this session's gives 404 instead.
  Response never = Do("GET", s + "/diagnostics");
  EXPECT_EQ(never.status, 422) << never.body;
  EXPECT_EQ(ReasonOf(never), "session.session_has_not_run_yet");
  const std::string rt = StartReady();
  Response diag = Do("GET", s + "/diagnostics");
  ASSERT_EQ(diag.status, 200) << diag.body;
  EXPECT_EQ(api::FromJSON<api::ReadSessionDiagnosticsResult>(diag.body).RuntimeID, rt);
  Response other = Do("GET", s + "/diagnostics?runtime_id=rt_elsewhere");
  EXPECT_EQ(other.status, 404) << other.body;

  Response hs = Do("GET", "/session/v1/harnesses");
  ASSERT_EQ(hs.status, 200) << hs.body;
  auto listed = api::FromJSON<api::ListHarnessesResult>(hs.body);
  ASSERT_EQ(listed.GetItems().size(), 1u);
  EXPECT_EQ(listed.GetItems()[0]->Name, "echo");
  EXPECT_TRUE(listed.GetItems()[0]->IsDefault);
  Response skills = Do("GET", "/session/v1/harnesses/skills?harness=nope");
  EXPECT_EQ(ReasonOf(skills), "session.no_harness_configured_host_quav") << skills.body;
}

// ---- the raw route ----

class RawTest : public RoutesTest {
 protected:
  // The base set-up must come first, as the folder is built under root_. The files are written
  // before serving starts, and their sizes matter below: doc.pdf is 9 + 100 = 109 bytes and "a
  // b.txt" is 20.
  void SetUp() override {
    RoutesTest::SetUp();
    files_ = root_ + "/files";
    base::MakeDirs(files_);
    Put("doc.pdf", "%PDF-1.7\n" + std::string(100, 'p'));
    Put("page.html", "<!DOCTYPE html><html><body>hi</body></html>");
    Put("a b.txt", "0123456789abcdefghij");
    Put("\xe2\x82\xac"
        "uro.txt",
        "euro");
    // The length is passed because the literal starts with a zero byte; without it the string
    // would end there and the file would be empty.
    Put("blob", std::string("\x00\x01\x02\x03", 4));
    // The opener given here replaces the service's, so the raw route needs no real session in
    // these tests. It captures this, so the fixture has to outlive the serving.
    Serve([this](const std::string& id, const std::string& path) { return Open(id, path, true); });
  }
  void Put(const std::string& name, const std::string& bytes) {
    base::WriteFileAtomic(files_ + "/" + name, bytes);
  }
  // Opens the file by its name in the folder; the type told only when `typed`.
  service::SessionFileBytes Open(const std::string&, const std::string& path, bool typed) {
    // The session id is ignored and the path is joined to the folder as it is. A name that cannot
    // be opened throws the typed error, which the route turns into its 404 answer.
    std::string full = files_ + "/" + path;
    base::Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw fail::SessionFileMissingSessionFolder(path);
    struct stat st {};
    ::fstat(fd.get(), &st);
    service::SessionFileBytes f;
    f.Path = full;
    f.Size = st.st_size;
    f.ModTime = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (typed) {
      std::string first;
      // Reads no more than the number of bytes used for telling the type. The descriptor is not
      // rewound here; the whole-body checks show that the answer still starts at the first byte.
      base::ReadAll(fd.get(), first, httpcontent::kSniffBytes);
      f.MediaType = httpcontent::DetectMediaType(first);
    }
    // Ownership of the open file passes to the caller with the record, so this comes after the
    // last use of fd.
    f.File = std::move(fd);
    return f;
  }
  Response Raw(const std::string& name, const std::string& method = "GET",
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Do(method, "/session/v1/sessions/se_1/raw?path=" + Escape(name), {}, headers);
  }
  static std::string Escape(const std::string& s) {
    std::string out;
    // unsigned char matters twice: isalnum is undefined for negative values, and a byte such as
    // 0xE2 must print as %E2 and not as a negative number. A space becomes %20, so "a b.txt" is
    // sent as a%20b.txt.
    for (unsigned char c : s) {
      if (isalnum(c) || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  std::string files_;
};

TEST_F(RawTest, HeadersInTheirOrder) {
  Response r = Raw("page.html");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "<!DOCTYPE html><html><body>hi</body></html>");
  std::vector<std::string> names;
  for (const auto& [n, v] : r.header.Fields()) names.push_back(n);
  const std::vector<std::string> order = {
      "Content-Type",    "Cache-Control",           "X-Content-Type-Options",
      "X-Frame-Options", "Content-Security-Policy", "Content-Disposition"};
  size_t at = 0;
  for (const std::string& n : names) {
    // Walks the header names once and moves on when the next expected one turns up. Other headers
    // may stand in between, but a missing or misplaced name stops the count short of six.
    if (at < order.size() && base::EqualFoldAscii(n, order[at])) ++at;
  }
  EXPECT_EQ(at, order.size()) << fmt::format("{}", fmt::join(names, ", "));
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.header.Get("Content-Security-Policy"), "sandbox; frame-ancestors 'self'");
  EXPECT_EQ(r.header.Get("Content-Disposition"), "inline; filename=page.html");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.header.Get("Last-Modified").empty());

  Response pdf = Raw("doc.pdf");
  EXPECT_EQ(pdf.header.Get("Content-Type"), "application/pdf");
  // A PDF is answered without the sandbox directive, while HTML and bytes of unknown type, like
  // blob below, get it.
  EXPECT_EQ(pdf.header.Get("Content-Security-Policy"), "frame-ancestors 'self'");
  Response blob = Raw("blob");
  EXPECT_EQ(blob.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(blob.header.Get("Content-Security-Policy"), "sandbox; frame-ancestors 'self'");
  EXPECT_EQ(Raw("a b.txt").header.Get("Content-Disposition"), "inline; filename=\"a b.txt\"");
  EXPECT_EQ(Raw("\xe2\x82\xac"
                "uro.txt")
                .header.Get("Content-Disposition"),
            "inline; filename*=utf-8''%E2%82%ACuro.txt");

  Response missing = Raw("nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ReasonOf(missing), "session.file_missing_session_folder");
  // A failed open is answered as a JSON error, with none of the file's own type left in the
  // headers.
  EXPECT_EQ(missing.header.Get("Content-Type"), "application/json");
}

TEST_F(RawTest, RangesConditionsAndHead) {
  // The conditional cases send back the date the server itself gave. It has whole seconds while
  // the file's time has nanoseconds, so "not modified since" gives 304 only if the fraction is
  // left out of the comparison.
  const std::string mod = Raw("a b.txt").header.Get("Last-Modified");
  ASSERT_FALSE(mod.empty());
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;  // expected when not empty
  };
  // The file is 20 bytes, so valid positions are 0 to 19. bytes=15-99 is cut to 15-19 and gives
  // "fghij"; bytes=-4 counts from the end and gives 16-19; bytes=20- starts one past the last byte
  // and is refused with 416. Several ranges, or an If-Range date that does not match, make the
  // range ignored and the whole file is sent with 200.
  const Case cases[] = {
      {"the first ten", "GET", {{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/20"},
      {"a suffix", "GET", {{"Range", "bytes=-4"}}, 206, "ghij", "bytes 16-19/20"},
      {"open-ended past the end",
       "GET",
       {{"Range", "bytes=15-99"}},
       206,
       "fghij",
       "bytes 15-19/20"},
      {"starts past the end", "GET", {{"Range", "bytes=20-"}}, 416, "", "bytes */20"},
      {"not a range", "GET", {{"Range", "bytes=x-y"}}, 416, "", "bytes */20"},
      {"an empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "", "bytes */20"},
      {"several: the whole file",
       "GET",
       {{"Range", "bytes=0-1,4-5"}},
       200,
       "0123456789abcdefghij",
       ""},
      {"an If-Range of another date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "0123456789abcdefghij",
       ""},
      {"an If-Range of its date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", mod}},
       206,
       "01",
       "bytes 0-1/20"},
      {"not modified since", "GET", {{"If-Modified-Since", mod}}, 304, "", ""},
      {"modified since",
       "GET",
       {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "0123456789abcdefghij",
       ""},
      {"any tag matches none", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"a tag it does not have",
       "GET",
       {{"If-None-Match", "\"abc\""}},
       200,
       "0123456789abcdefghij",
       ""},
      {"unmodified since long ago",
       "GET",
       {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       412,
       "",
       ""},
      {"unmodified since its date",
       "GET",
       {{"If-Unmodified-Since", mod}},
       200,
       "0123456789abcdefghij",
       ""},
      {"a tag to match", "GET", {{"If-Match", "\"abc\""}}, 412, "", ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"head of a range", "HEAD", {{"Range", "bytes=0-9"}}, 206, "", "bytes 0-9/20"},
  };
  for (const Case& c : cases) {
    Response r = Raw("a b.txt", c.method, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A 416 may carry some text of its own, so its body is not compared; the empty string in those
    // cases is just a filler.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.header.Get("Content-Range"), c.content_range) << c.name;
    }
    if (c.status == 200 || c.status == 206) {
      // A HEAD answer has no body to measure, yet must announce the length GET would send: 10 for
      // bytes 0-9, 20 for the whole file.
      std::string length =
          c.method == "HEAD" ? (c.status == 206 ? "10" : "20") : std::to_string(c.body.size());
      EXPECT_EQ(r.header.Get("Content-Length"), length) << c.name;
    }
  }
}

TEST_F(RawTest, TheTypeComesFromTheFirstBytesAndTheFileIsClosed) {
  // An opener that does not tell the type: the route reads it from the file.
  std::string opened;
  // Passing false leaves MediaType unset. The full path is kept in opened so that the file can be
  // looked for among the open descriptors afterwards.
  FileOpener untyped = [&](const std::string& id, const std::string& path) {
    service::SessionFileBytes f = Open(id, path, false);
    opened = f.Path;
    return f;
  };
  auto r = base::http::Request::Make("GET", "/session/v1/sessions/se_1/raw?path=doc.pdf");
  // No mux matches this request, so the path value it would have filled in is set by hand.
  r.SetPathValue("id", "se_1");
  base::http::RecordingWriter w;
  ServeFileBytes(w, r, untyped);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/pdf");
  // All 109 bytes arrive even though the route has read the start of the file to tell its type.
  EXPECT_EQ(w.body().size(), 109u);
  // No descriptor of the process still points at the file.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Each entry is a link to what the descriptor points at. With the error code, an entry that
    // can no longer be read gives an empty path instead of throwing and ending the test.
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), opened);
  }
}

// ---- the conversation import with a caller gone ----

TEST_F(RoutesTest, AnImportWhoseCallerHungUpIsAnsweredNothing) {
  Serve();
  // Both calls send the same import, so the state of the caller's context is what differs between
  // them.
  auto make = [] {
    return base::http::Request::Make("POST", "/session/v1/imports",
                                     R"({"write_meta":{"command_id":"i1"},"preview":true})");
  };
  // A caller still there gets the service's answer.
  auto live = make();
  base::http::RecordingWriter answered;
  mux_->ServeHTTP(answered, live);
  EXPECT_NE(answered.status(), 0);
  EXPECT_FALSE(answered.body().empty());

  std::stop_source gone;
  // The stop is requested before the request is served, so its context is already done and the
  // outcome does not depend on timing.
  gone.request_stop();
  auto hung = make();
  hung.context = base::Context(gone.get_token());
  base::http::RecordingWriter w;
  mux_->ServeHTTP(w, hung);
  // Status 0 means the writer was never given an answer, not even an error.
  EXPECT_EQ(w.status(), 0);
  EXPECT_EQ(w.body(), "");

  // Over the socket, a caller that resets leaves the server serving the next one.
  Client c = Client::Unix(sock_);
  // The request is complete, with its 2 body bytes, before the connection is reset, so the server
  // may already be working on it. The check that follows is that another connection is still
  // served.
  c.SendRaw("POST /session/v1/imports HTTP/1.1\r\nHost: q\r\nContent-Length: 2\r\n\r\n{}");
  c.Reset();
  EXPECT_EQ(Do("GET", "/session/v1/waiting").status, 200);
}

TEST(InlineDisposition, TokenQuotedOrEncoded) {
  EXPECT_EQ(InlineDisposition("report-1.pdf"), "inline; filename=report-1.pdf");
  EXPECT_EQ(InlineDisposition("a b.txt"), "inline; filename=\"a b.txt\"");
  // Inside quotes, a quote and a backslash each get a backslash in front: say "hi"\.txt is written
  // as "say \"hi\"\\.txt".
  EXPECT_EQ(InlineDisposition("say \"hi\"\\.txt"), "inline; filename=\"say \\\"hi\\\"\\\\.txt\"");
  // The accented letter is two bytes, C3 A9, and each is percent-encoded. The space becomes %20
  // here, as this form has no quotes around it.
  EXPECT_EQ(InlineDisposition("r\xc3\xa9sum\xc3\xa9 1.txt"),
            "inline; filename*=utf-8''r%C3%A9sum%C3%A9%201.txt");
  // A line break is ASCII but still takes the encoded form, since written as it is it would end
  // the header line.
  EXPECT_EQ(InlineDisposition("line\nbreak"), "inline; filename*=utf-8''line%0Abreak");
}

}  // namespace
}  // namespace quav::session::handler
