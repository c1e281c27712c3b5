/*
 * Checks the encoding, splitting, fingerprint and file functions directly, and the export, preview
 * and import calls through a client that runs in process. Small builders make memories and
 * documents with fixed fields, so expected texts can be compared byte for byte and sizes near a
 * bound can be computed instead of written down. In the call tests the answers are queued on a
 * recorder before the client is called, and the recorded requests are then compared in order. The
 * recorder also notes how much time each request had left.
 */
#include "app/pkg/client/memdoc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/recording_testing.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/sha256.h"
#include "base/temp_dir.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/memory.h"

namespace quav::client {
namespace {

using namespace std::chrono_literals;

// Tags is set to an empty list, so that it is written as "tags":[] as the exact texts below
// expect.
std::shared_ptr<api::ExportedMemory> Memory(std::string title, std::string text = "") {
  auto m = std::make_shared<api::ExportedMemory>();
  m->Origin = "o";
  m->Title = std::move(title);
  m->Text = std::move(text);
  m->Tags.emplace();
  m->State = api::MemoryState::ACTIVE;
  return m;
}

// The export time is fixed, so every document built here has a frame of the same length, 71 bytes.
MemoryDocument Document(std::vector<std::shared_ptr<api::ExportedMemory>> memories) {
  MemoryDocument doc;
  doc.SchemaVersion = 1;
  doc.ExportedAt = "2026-01-02T03:04:05Z";
  doc.Memories = std::move(memories);
  return doc;
}

// Has to give the same text as the codec call inside ImportParts, because the size tests measure
// with this one.
std::string MemoryJSON(const std::shared_ptr<api::ExportedMemory>& m) { return api::ToJSON(m); }

// The frame's length: the document with no memories.
size_t Frame() { return EncodeDocument(Document({})).size(); }

// A memory whose encoding is exactly n bytes long.
std::shared_ptr<api::ExportedMemory> MemoryOfSize(size_t n) {
  // Each 'x' is written unescaped as one byte, so padding the text by the difference lands exactly
  // on n. n must be at least the bare length, or the unsigned subtraction wraps.
  size_t bare = MemoryJSON(Memory("t")).size();
  return Memory("t", std::string(n - bare, 'x'));
}

// The body of an error answer. The client turns it into a failure that reads as the code, a colon
// and the message, such as "UNAVAILABLE: later".
std::string Refusal(api::Code code, std::string message) {
  api::ErrorResponse envelope;
  envelope.Error = std::make_shared<api::Error>();
  envelope.Error->Code = code;
  envelope.Error->Message = std::move(message);
  return api::ToJSON(envelope);
}

TEST(MemoryDocumentTest, WritesTheThreeKeysAndEachMemoryInItsOrder) {
  auto m = Memory("T", "x<y");
  m->ProjectID = "pr_1";
  m->Scope = api::MemoryScope::PROJECT;
  m->SubjectID = "su_1";
  // Pins the order of the members as well as their values. The optional ones set above appear in
  // it; in the plain memories of the other tests they are left out.
  EXPECT_EQ(EncodeDocument(Document({m})),
            R"({"schema_version":1,"exported_at":"2026-01-02T03:04:05Z","memories":[)"
            R"({"origin":"o","title":"T","text":"x\u003cy","tags":[],"project_id":"pr_1",)"
            R"("state":1,"made_by":"","created_at":"","updated_at":"","scope":3,)"
            R"("subject_id":"su_1"}]})");
  // The three keys are written even when nothing was set.
  EXPECT_EQ(EncodeDocument(MemoryDocument{}),
            R"({"schema_version":0,"exported_at":"","memories":[]})");
}

TEST(ImportPartsTest, ReadsAnyLayoutAndWritesItCompact) {
  // One input for several liberties at once: keys in another order, "Origin" in another case,
  // extra whitespace, absent members and text after the object.
  std::string doc = R"(  { "memories" : [ { "title" : "a", "Origin": "o", "tags": ["x"],
      "state": 2 } ],
    "exported_at": "e", "schema_version": 1 }  trailing text is not looked at)";
  std::vector<std::string> parts = ImportParts(doc);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0],
            R"({"schema_version":1,"exported_at":"e","memories":[{"origin":"o","title":"a",)"
            R"("text":"","tags":["x"],"state":2,"made_by":"","created_at":"","updated_at":""}]})");
  // A part reads back as itself.
  EXPECT_EQ(ImportParts(parts[0]), parts);
}

TEST(ImportPartsTest, ADocumentWithoutMemoriesIsItsFrame) {
  const std::string frame = R"({"schema_version":1,"exported_at":"e","memories":[]})";
  // An absent list, a null one and an empty one must all give the same single part.
  for (std::string doc : {R"({"schema_version":1,"exported_at":"e"})",
                          R"({"schema_version":1,"exported_at":"e","memories":null})",
                          R"({"schema_version":1,"exported_at":"e","memories":[]})"}) {
    EXPECT_EQ(ImportParts(doc), std::vector<std::string>{frame}) << doc;
  }
}

TEST(ImportPartsTest, RefusesWhatIsNotADocument) {
  // The field says holds the start of the expected message. Where it is only the prefix, the exact
  // reason is left open.
  struct Case {
    std::string doc;
    std::string says;
  };
  const Case cases[] = {
      {R"({"schema_version":2,"memories":[]})", "schema_version must be 1, not 2"},
      {R"({"memories":[]})", "schema_version must be 1, not 0"},
      {R"({"schema_version":1,"memories":[{"title":"a","colour":"red"}]})", "invalid document: "},
      {R"({"schema_version":1,"memories":[],"extra":1})", "invalid document: "},
      {R"({"schema_version":1,"memories":[null]})", "invalid document: "},
      {R"({"schema_version":1,"memories":{}})", "invalid document: "},
      {R"({"schema_version":"1"})", "invalid document: "},
      {R"({"schema_version":1.5})", "invalid document: "},
      {R"([1])", "invalid document: "},
      {R"({"schema_version":1,"memories":[)", "invalid document: "},
      {"", "invalid document: "},
  };
  for (const Case& k : cases) {
    std::string text = base::FailureText([&] { ImportParts(k.doc); });
    EXPECT_TRUE(text.starts_with(k.says)) << k.doc << " -> " << text;
    // With only the prefix expected, the message must still go on to give some reason.
    if (k.says.ends_with(": ")) {
      EXPECT_GT(text.size(), k.says.size());
    }
  }
}

TEST(ImportPartsTest, RefusesADocumentOverItsBoundBeforeReadingIt) {
  // Untouched pages of an anonymous mapping cost nothing; only the size is looked at.
  size_t size = kMaxImportDocumentBytes + 1;
  // The bytes are never touched by the test, and no store is reserved for them, so a size above
  // 256 MiB is cheap to offer.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::string_view big(static_cast<const char*>(p), size);
  // Had the content been parsed first, the message would be about the JSON and not about the size.
  EXPECT_EQ(base::FailureText([&] { ImportParts(big); }), "invalid document: larger than 256 MiB");
  ::munmap(p, size);
}

TEST(ImportPartsTest, SplitsAtFiveHundredMemories) {
  std::vector<std::shared_ptr<api::ExportedMemory>> memories;
  // Each memory takes about a hundred bytes, so 500 of them stay far below the byte bound and only
  // the count can cause a split.
  for (int i = 0; i < 500; ++i) memories.push_back(Memory("m" + std::to_string(i)));
  EXPECT_EQ(ImportParts(EncodeDocument(Document(memories))).size(), 1u);

  // The 501st memory opens a second part and is alone in it.
  memories.push_back(Memory("last"));
  std::vector<std::string> parts = ImportParts(EncodeDocument(Document(memories)));
  ASSERT_EQ(parts.size(), 2u);
  std::vector<std::shared_ptr<api::ExportedMemory>> first(memories.begin(), memories.begin() + 500);
  // Comparing with a freshly encoded document shows that a part is nothing but the document of its
  // run.
  EXPECT_EQ(parts[0], EncodeDocument(Document(first)));
  EXPECT_EQ(parts[1], EncodeDocument(Document({memories.back()})));
}

TEST(ImportPartsTest, APartMayBeExactlyItsByteBound) {
  auto small = Memory("a");
  // What remains for the second memory once the frame, the first memory and the comma are taken
  // off: 524288 - 71 - 101 - 1 = 524115 bytes.
  size_t rest = kPartBytes - Frame() - MemoryJSON(small).size() - 1;  // the comma

  std::vector<std::string> parts =
      ImportParts(EncodeDocument(Document({small, MemoryOfSize(rest)})));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].size(), kPartBytes);

  // One byte more no longer fits beside the small memory, so it moves to a part of its own. That
  // part has no first memory and no comma, and ends up at 71 + 524116 = 524187 bytes.
  auto over = MemoryOfSize(rest + 1);
  parts = ImportParts(EncodeDocument(Document({small, over})));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], EncodeDocument(Document({small})));
  EXPECT_EQ(parts[1], EncodeDocument(Document({over})));
  EXPECT_EQ(parts[1].size(), Frame() + rest + 1);
}

TEST(ImportPartsTest, AMemoryThatDoesNotFitAloneFailsTheWholeDocument) {
  // Without a neighbour there is no comma to count, so a lone memory may take 524288 - 71 = 524217
  // bytes.
  size_t alone = kPartBytes - Frame();
  EXPECT_EQ(ImportParts(EncodeDocument(Document({MemoryOfSize(alone)})))[0].size(), kPartBytes);
  // In the second document two small memories already form a part when the large one is reached;
  // the call still throws and returns none of it.
  for (auto doc : {Document({MemoryOfSize(alone + 1)}),
                   Document({Memory("a"), Memory("b"), MemoryOfSize(alone + 1)})}) {
    auto parse = [&] { ImportParts(EncodeDocument(doc)); };
    EXPECT_TRUE(base::Throws(parse, ErrSingleMemoryTooLarge));
    EXPECT_EQ(base::FailureText(parse), "single memory exceeds 512 KiB");
  }
}

TEST(ImportFingerprintTest, DigestsThePartFingerprintsJoined) {
  // No fingerprints at all still give a digest, that of a hash finished without input.
  EXPECT_EQ(ImportFingerprint({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Only the joined bytes count, not where one fingerprint ends; the next check shows that their
  // order does matter.
  EXPECT_EQ(ImportFingerprint({"ab", "c", "def"}), base::Sha256Hex("abcdef"));
  EXPECT_NE(ImportFingerprint({"ab", "c"}), ImportFingerprint({"c", "ab"}));
}

TEST(WriteExportFileTest, ReplacesTheFileOwnerOnly) {
  base::TempDir dir;
  std::string path = dir.path() + "/memories.json";
  WriteExportFile(path, "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and the set-id and sticky bits, and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Loosens the mode first, so the second write has to bring back 0600 and cannot merely keep what
  // it finds.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  WriteExportFile(path, "two");
  EXPECT_EQ(base::ReadFile(path), "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The single entry shows that no temporary file stays behind in the folder.
  EXPECT_EQ(base::ListDir(dir.path()), std::vector<std::string>{"memories.json"});
}

TEST(WriteExportFileTest, AFailedWriteLeavesTheEarlierFile) {
  base::TempDir dir;
  std::string path = dir.path() + "/memories.json";
  WriteExportFile(path, "earlier");

  // A file size limit makes the write itself fail, whoever runs the test.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when a write passes the limit; ignored, the write
  // fails with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without privileges. The new
  // text is 15 bytes, well over 4.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The exception is kept and not checked yet, so that the limit and the handler are restored
  // before an expectation can report anything.
  auto thrown = base::Thrown([&] { WriteExportFile(path, "a longer export"); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(thrown);
  EXPECT_EQ(base::ReadFile(path), "earlier");
  // The temporary file of the failed write must be gone as well.
  EXPECT_EQ(base::ListDir(dir.path()), std::vector<std::string>{"memories.json"});
  // A folder that does not exist is a failure too; it is not created on the way.
  EXPECT_TRUE(base::Thrown([&] { WriteExportFile(dir.path() + "/no/such/folder", "x"); }));
}

// Records whether each request came with a deadline and how far off it was.
class Deadlines : public testing::Recorder {
 public:
  // Notes the time left before the recorder answers. The inner scope releases the lock first, so
  // it is not held while the request is served.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    {
      std::lock_guard lock(mu_);
      // Stays empty for a request whose context has no deadline, which the tests tell apart from
      // zero time left.
      remaining_.push_back(r.context.Remaining());
    }
    testing::Recorder::ServeHTTP(w, r);
  }
  // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
  std::vector<std::optional<base::Duration>> Remaining() const {
    std::lock_guard lock(mu_);
    return remaining_;
  }

 private:
  mutable std::mutex mu_;  // guards remaining_
  std::vector<std::optional<base::Duration>> remaining_;
};

class MemoryCallsTest : public ::testing::Test {
 protected:
  // Answers one export page. Both std::nullopt and "" for next end the export; schema and at can
  // be varied to give later pages values of their own.
  static std::string Page(std::vector<std::string> titles, std::optional<std::string> next,
                          int schema = 1, std::string at = "e1") {
    api::ExportMemoriesResult r;
    r.SchemaVersion = schema;
    r.ExportedAt = std::move(at);
    r.Items.emplace();
    for (auto& t : titles) r.Items->push_back(Memory(t));
    r.Page = std::make_shared<api::PageInfo>();
    r.Page->NextCursor = std::move(next);
    return api::ToJSON(r);
  }
  static std::string Previewed(std::string fingerprint, int total, int fresh, int duplicate) {
    api::PreviewMemoryImportResult r;
    r.Fingerprint = std::move(fingerprint);
    r.Total = total;
    r.New = fresh;
    r.Duplicate = duplicate;
    return api::ToJSON(r);
  }
  // The receipt must name the id the request was sent with, or the client rejects the answer as
  // malformed.
  static std::string Imported(std::string command_id, int total, int fresh, int duplicate) {
    api::ImportMemoriesResult r;
    // Matches none of the fingerprints the tests send, so a result that took its fingerprint from
    // the answers would show.
    r.Fingerprint = "f";
    r.Total = total;
    r.New = fresh;
    r.Duplicate = duplicate;
    r.Receipt = std::make_shared<api::Receipt>();
    r.Receipt->CommandID = std::move(command_id);
    r.Receipt->Outcome = api::WriteOutcome{1};
    r.Receipt->RecordedAt = "t";
    return api::ToJSON(r);
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const testing::Recorded& r : gw_->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Gives c1, c2 and so on. The count belongs to the fixture, so it goes on across all sources
  // made in one test.
  CommandIDSource Counter() {
    return [this] { return "c" + std::to_string(++ids_); };
  }

  // Declared before the client, since members are initialised in this order and the client is
  // built from it.
  std::shared_ptr<Deadlines> gw_ = std::make_shared<Deadlines>();
  Client c_ = Client::NewInProcess(gw_);
  base::Context ctx_;
  int ids_ = 0;
};

TEST_F(MemoryCallsTest, ExportOfNoMemoriesIsAnEmptyList) {
  gw_->Answer(200, Page({}, std::nullopt, 1, "2026-01-02T03:04:05Z"));
  MemoryDocument doc = c_.ExportDocument(ctx_, 5s);
  EXPECT_EQ(EncodeDocument(doc),
            R"({"schema_version":1,"exported_at":"2026-01-02T03:04:05Z","memories":[]})");
  // The first request carries the page size and no cursor.
  EXPECT_EQ(Targets(), std::vector<std::string>{"GET /memory/v1/export?limit=500"});
}

TEST_F(MemoryCallsTest, ExportPagesOnTheCursorEachPageUnderItsOwnDeadline) {
  gw_->Answer(200, Page({"a", "b"}, "k1", 1, "first"));
  // The empty cursor ends the export. The version 7 and the time "second" must not replace those
  // of the first page.
  gw_->Answer(200, Page({"c"}, "", 7, "second"));
  MemoryDocument doc = c_.ExportDocument(ctx_, 5s);
  EXPECT_EQ(doc.SchemaVersion, 1);
  EXPECT_EQ(doc.ExportedAt, "first");
  ASSERT_EQ(doc.Memories.size(), 3u);
  EXPECT_EQ(doc.Memories[2]->Title, "c");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /memory/v1/export?limit=500",
                                                 "GET /memory/v1/export?cursor=k1&limit=500"}));
  // Both pages must arrive with nearly the full limit; the lower bound leaves a second for a slow
  // machine.
  for (const auto& left : gw_->Remaining()) {
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, 5s);
    EXPECT_GT(*left, 4s);
  }
}

TEST_F(MemoryCallsTest, ExportFailsOnACursorThatDoesNotMove) {
  const std::string says =
      "client: device unavailable: malformed success response: the export's next cursor does "
      "not move";
  // The two ways of not moving: the same cursor given twice, and a page with a cursor but no
  // items, which already fails on the first answer.
  for (auto pages : {std::vector<std::string>{Page({"a"}, "k1"), Page({"b"}, "k1")},
                     std::vector<std::string>{Page({}, "k1")}}) {
    // Each case gets a recorder and a client of its own, so answers and request counts do not mix.
    auto gw = std::make_shared<testing::Recorder>();
    for (const auto& p : pages) gw->Answer(200, p);
    Client c = Client::NewInProcess(gw);
    auto thrown = base::Thrown([&] { c.ExportDocument(ctx_, 5s); });
    EXPECT_EQ(base::TextOf(thrown), says);
    EXPECT_TRUE(base::Is(thrown, ErrMalformedResponse));
    EXPECT_TRUE(base::Is(thrown, ErrDeviceUnavailable));
    // No request follows the page that showed the fault.
    EXPECT_EQ(gw->Requests().size(), pages.size());
  }
}

TEST_F(MemoryCallsTest, ExportGivesAPagesFailureUnchanged) {
  gw_->Answer(200, Page({"a"}, "k1"));
  // The second page fails, so the memory of the first is dropped and the message arrives with
  // nothing added.
  gw_->Answer(503, Refusal(api::Code::UNAVAILABLE, "later"));
  EXPECT_EQ(base::FailureText([&] { c_.ExportDocument(ctx_, 5s); }), "UNAVAILABLE: later");
}

TEST_F(MemoryCallsTest, ExportRefusesABadItemOfAPage) {
  // The export loop has no check for null items; the refusal comes from reading the answer, which
  // names the item by its index.
  gw_->Answer(200, R"({"schema_version":1,"exported_at":"e","items":[null],"page":{}})");
  auto thrown = base::Thrown([&] { c_.ExportDocument(ctx_, 5s); });
  EXPECT_TRUE(base::Is(thrown, ErrMalformedResponse));
  EXPECT_EQ(base::TextOf(thrown),
            "client: device unavailable: malformed success response: field items[0] is not a JSON "
            "object");
}

TEST_F(MemoryCallsTest, ALimitOfZeroGivesADeadlineAlreadyPassed) {
  // In process the handler is handed the ended context; over the socket the call fails at once.
  gw_->Answer(200, Page({}, std::nullopt));
  gw_->Answer(200, Previewed("f", 0, 0, 0));
  c_.ExportDocument(ctx_, 0s);
  // A negative limit counts as no time left, just like zero. The part "p" is no document, which
  // does not matter here: the client sends part texts without parsing them.
  c_.PreviewImport(ctx_, -1s, {"p"});
  auto remaining = gw_->Remaining();
  ASSERT_EQ(remaining.size(), 2u);
  for (const auto& left : remaining) EXPECT_EQ(left, base::Duration{0});
}

TEST_F(MemoryCallsTest, PreviewSumsThePartsUnderTheOverallFingerprint) {
  // The counts add up by column over the three parts: 3+5+1 = 9 in total, 2+5+0 = 7 new and 1+0+1
  // = 2 duplicate.
  gw_->Answer(200, Previewed("f1", 3, 2, 1));
  gw_->Answer(200, Previewed("f2", 5, 5, 0));
  gw_->Answer(200, Previewed("f3", 1, 0, 1));
  ImportPreview p = c_.PreviewImport(ctx_, 5s, {"one", "two", "three"});
  EXPECT_EQ(p.fingerprints, (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(p.combined.Fingerprint, base::Sha256Hex("f1f2f3"));
  EXPECT_EQ(p.combined.Total, 9);
  EXPECT_EQ(p.combined.New, 7);
  EXPECT_EQ(p.combined.Duplicate, 2);
  auto requests = gw_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /memory/v1/import-previews");
  // The part travels as one JSON string under "content", not as a nested object.
  EXPECT_EQ(requests[1].body, R"({"content":"two"})");
}

TEST_F(MemoryCallsTest, APreviewStopsAtAFailingPart) {
  gw_->Answer(200, Previewed("f1", 1, 1, 0));
  // The second answer ends the preview, so "c" is never sent and the fingerprint f1 is not
  // returned.
  gw_->Answer(400, Refusal(api::Code::INVALID_ARGUMENT, "bad part"));
  EXPECT_EQ(base::FailureText([&] {
              c_.PreviewImport(ctx_, 5s, {"a", "b", "c"});
            }),
            "INVALID_ARGUMENT: bad part");
  EXPECT_EQ(gw_->Requests().size(), 2u);
}

TEST_F(MemoryCallsTest, ImportSendsEachPartUnderItsFingerprintAndCommandID) {
  gw_->Answer(200, Imported("c1", 3, 2, 1));
  gw_->Answer(200, Imported("c2", 4, 4, 0));
  api::ImportMemoriesResult r = c_.ImportPreviewed(ctx_, 5s, {"a", "b"}, {"f1", "f2"}, Counter());
  EXPECT_EQ(r.Fingerprint, ImportFingerprint({"f1", "f2"}));
  EXPECT_EQ(r.Total, 7);
  EXPECT_EQ(r.New, 6);
  EXPECT_EQ(r.Duplicate, 1);
  // Each part has a receipt of its own and the result stands for several parts, so it carries
  // none.
  EXPECT_EQ(r.Receipt, nullptr);
  auto requests = gw_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /memory/v1/imports");
  // Shows the pairing: the first part goes with the first fingerprint and the first id, and the
  // next body moves on in all three.
  EXPECT_EQ(requests[0].body,
            R"({"write_meta":{"command_id":"c1"},"content":"a","fingerprint":"f1"})");
  EXPECT_EQ(requests[1].body,
            R"({"write_meta":{"command_id":"c2"},"content":"b","fingerprint":"f2"})");
}

TEST_F(MemoryCallsTest, AnImportStopsAtAFailingPartAndSaysSo) {
  gw_->Answer(200, Imported("c1", 1, 1, 0));
  gw_->Answer(412, Refusal(api::Code::FAILED_PRECONDITION, "preview again"));
  // Queued so that a third request would succeed; the count of two at the end shows that it was
  // not made.
  gw_->Answer(200, Imported("c3", 1, 1, 0));
  auto thrown = base::Thrown([&] {
    c_.ImportPreviewed(ctx_, 5s, {"a", "b", "c"}, {"f1", "f2", "f3"}, Counter());
  });
  EXPECT_EQ(base::TextOf(thrown),
            "part 2 of 3 failed, the parts before it stayed imported: FAILED_PRECONDITION: "
            "preview again");
  // The error of the host is still found behind the wrapping text, so a caller can act on its code
  // and need not parse the message.
  const Error* err = base::As<Error>(thrown);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code(), api::Code::FAILED_PRECONDITION);
  EXPECT_EQ(gw_->Requests().size(), 2u);
}

TEST_F(MemoryCallsTest, AnImportChecksEachReceiptAndItsCommandIDs) {
  // The request goes out as c1, while the receipt names another id.
  gw_->Answer(200, Imported("other", 1, 1, 0));
  auto thrown = base::Thrown([&] { c_.ImportPreviewed(ctx_, 5s, {"a"}, {"f1"}, Counter()); });
  EXPECT_TRUE(base::Is(thrown, ErrMalformedResponse));
  EXPECT_TRUE(base::TextOf(thrown).starts_with("part 1 of 1 failed"));

  // A source that gives an empty id fails like a missing one, and the kind is still found behind
  // the "part 1 of 1" text.
  auto empty = [] { return std::string(); };
  EXPECT_TRUE(base::Is(base::Thrown([&] { c_.ImportPreviewed(ctx_, 5s, {"a"}, {"f1"}, empty); }),
                       ErrWriteRequiresCommandID));
  // An exception thrown by the source itself is reported as the failure of the part it was asked
  // for.
  auto broken = []() -> std::string { throw base::Error("no ids today"); };
  EXPECT_EQ(base::FailureText([&] { c_.ImportPreviewed(ctx_, 5s, {"a"}, {"f1"}, broken); }),
            "part 1 of 1 failed, the parts before it stayed imported: no ids today");
  EXPECT_EQ(base::FailureText([&] {
              c_.ImportPreviewed(ctx_, 5s, {"a", "b"}, {"f1"}, Counter());
            }),
            "client: 1 part fingerprints for 2 parts");
  // Only the first of the four imports reached the host; the empty id, the throwing source and the
  // mismatched lists all failed before sending.
  EXPECT_EQ(gw_->Requests().size(), 1u);
}

}  // namespace
}  // namespace quav::client
