/*
 * Runs conversation import end to end: histories are written as files on disk, the service
 * previews or imports them, and the tests compare the answer with the store and with the turns
 * handed to memory. SetUp makes the folders and fake histories; a test then writes its
 * conversations and calls Serve to build the service over the shared table, memory and clock.
 * Preview and Import both end in ImportConversations and differ in the Preview flag and the
 * choices. Fingerprints taken from a preview go back in with the choices, so the order of preview,
 * change and import matters. The store outlives the service, so resetting svc_ and serving again
 * plays a restart.
 */
#include "app/module/session/dal/import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/session/service/import_testing.h"
#include "app/module/session/service/service_testing.h"
#include "app/port/testing/memory.h"
#include "base/utf8.h"

namespace quav::session::service {
namespace {

using ::testing::ElementsAre;
using testing::FakeHistory;
using ::testing::HasSubstr;
using testing::PastFile;
using testing::PastTurn;
using testing::PastTurns;
using testing::WritePast;

// A fixed instant, so that starts, file times and expected timestamps are the same in every run.
// Tests add minutes or hours to it to fix the order of a listing.
const base::Time kT0 = base::FromUnixMilli(1'700'000'000'000);

// echo (no history), other (its own history), past and past-alt (one adapter, one history).
class ImportTable : public harness::Table {
 public:
  std::string Default() override { return "echo"; }
  // Builds the table anew on each call and looks at broken first, so a test can make the table
  // unreadable while the service is already running.
  std::vector<harness::Info> List(const base::Context&) override {
    if (broken) throw base::Error("the table file is gone");
    auto info = [](std::string name, std::string adapter) {
      harness::Info i;
      i.Name = std::move(name);
      i.Adapter = std::move(adapter);
      i.Available = true;
      return i;
    };
    // The second name is the adapter; hist and hist2 are the names under which SetUp registers the
    // two fake histories.
    return {info("echo", "echo"), info("other", "hist2"), info("past", "hist"),
            info("past-alt", "hist")};
  }
  std::atomic<bool> broken{false};
};

// Learns what it is given, or fails when told to.
class LearningMemory : public port::testing::FakeMemorySource {
 public:
  // Counts every turn id as queued and every session as one span: one session with three turns
  // gives 3 and 1, the Queued and Spans that a single import is checked against.
  Learned LearnPast(const base::Context&,
                    const std::map<std::string, std::vector<std::string>>& turns) override {
    std::lock_guard lock(mu);
    // Recorded before the check of fail, so a call that is refused still shows up in calls.
    calls.push_back(turns);
    if (fail) throw base::Error("memory: the register is full");
    int32_t n = 0;
    for (const auto& [session, ids] : turns) n += static_cast<int32_t>(ids.size());
    return {n, static_cast<int32_t>(turns.size()), ""};
  }
  std::mutex mu;  // guards calls and fail
  std::vector<std::map<std::string, std::vector<std::string>>> calls;
  bool fail = false;
};

// The parts of a typed refusal as plain values, so tables of cases can compare them one by one.
struct Refused {
  std::string key, field, message;
  api::Code code{};
};
// Runs fn and takes apart what it throws. An error that is not a fail::Error puts its text into
// key as "<untyped: ...>", so the failed comparison of the key shows what was really thrown.
Refused RefusalOf(const std::function<void()>& fn) {
  std::exception_ptr e = base::Thrown(fn);
  const auto* f = base::As<fail::Error>(e);
  if (f == nullptr) return {"<untyped: " + base::TextOf(e) + ">", "", "", {}};
  return {f->Key(), f->Field(), f->Message(), f->Code()};
}

// Fixture with two history folders, a folder for conversations to have worked in, and a data
// folder for the host. The store, clock, adapters, root folder and service pointer come from
// ServiceTest.
class ImportTest : public ServiceTest {
 protected:
  // The base goes first because the folders are made below its root_. The service is not built
  // here: each test calls Serve itself, with the memory and resident settings it needs.
  void SetUp() override {
    ServiceTest::SetUp();
    hist_ = root_ + "/hist";
    hist2_ = root_ + "/hist2";
    work_ = root_ + "/work";
    data_ = root_ + "/data";
    for (const std::string& d : {hist_, hist2_, work_, data_}) base::MakeDirs(d);
    past_ = std::make_shared<FakeHistory>(hist_);
    other_ = std::make_shared<FakeHistory>(hist2_);
    adapters_.Register("hist", past_);
    adapters_.Register("hist2", other_);
    StartLauncher();
  }
  // Passing no memory gives the service a null source, and resident sets ServeOps. Together they
  // decide which reason an import gives for not learning its turns. A second call in one test
  // comes after svc_.reset() and finds the store as the first service left it.
  void Serve(bool with_memory = true, bool resident = false) {
    Options o = Opts(&clock_);
    o.ServeOps = resident;
    o.Harnesses = &table_;
    o.DataDir = data_;
    o.Memory = with_memory ? &memory_ : nullptr;
    svc_ = Service::New(st_.get(), std::move(o));
  }

  // A conversation of the past harness's history in its own file.
  void Past(const std::string& conversation, int turns, base::Time started,
            const std::string& file = "") {
    PastFile f;
    f.conversation = conversation;
    // Not in cleaned form, so the Workdir in a preview shows whether the path was cleaned.
    f.cwd = work_ + "/./";
    f.started = started;
    f.model = "m1";
    f.turns = PastTurns(turns, started);
    // Without a file name the conversation's id names the file, so writing c1 again with 5 turns
    // replaces its file of 3; this is how tests let a conversation grow. A name of its own lets
    // two files hold the same conversation.
    WritePast(hist_ + "/" + (file.empty() ? conversation + ".json" : file), f);
  }
  // Sets a file's modification time to `ms` milliseconds past kT0.
  static void Touch(const std::string& path, int64_t ms) {
    // Goes through nanoseconds and splits them for timespec. For ms = 1000 that is
    // 1'700'000'001'000 ms, or 1'700'000'001 seconds and 0 nanoseconds, well inside int64_t.
    const int64_t ns = (base::UnixMilli(kT0) + ms) * 1'000'000;
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
    // A fatal assertion needs a function returning void, and it leaves just this function: the
    // calling test goes on and is reported as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }

  static api::ImportConversationsRequest Req(const std::string& command, bool preview) {
    api::ImportConversationsRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    // Left unset for an import instead of set to false, so the imports here also check that a
    // missing flag means import.
    if (preview) r.Preview = true;
    return r;
  }
  api::ImportConversationsResult Preview(std::vector<std::string> harnesses = {},
                                         std::optional<int32_t> limit = std::nullopt,
                                         std::optional<std::string> cursor = std::nullopt) {
    // Every preview made here carries the same command id. That works because a preview claims no
    // id and stores no result, so a later one is worked out afresh.
    api::ImportConversationsRequest r = Req("preview-1", true);
    // No names leaves the filter unset, which is different from naming all harnesses: the
    // listing's fingerprint and cursors depend on the filter.
    if (!harnesses.empty()) r.Harnesses = std::move(harnesses);
    r.Limit = limit;
    r.Cursor = std::move(cursor);
    return svc_->imports().ImportConversations(base::Context(), r);
  }
  // Without a fingerprint the import takes the conversation as it is now; with one it is refused
  // if the conversation changed since the preview in a way that matters.
  static std::shared_ptr<api::ImportChoice> Choice(const std::string& harness,
                                                   const std::string& conversation,
                                                   std::optional<std::string> fp = std::nullopt) {
    auto c = std::make_shared<api::ImportChoice>();
    c->Harness = harness;
    c->Conversation = conversation;
    c->Fingerprint = std::move(fp);
    return c;
  }
  static api::ImportConversationsRequest ImportReq(
      const std::string& command, std::vector<std::shared_ptr<api::ImportChoice>> choices) {
    api::ImportConversationsRequest r = Req(command, false);
    r.Conversations = std::move(choices);
    return r;
  }
  api::ImportConversationsResult Import(const std::string& command,
                                        std::vector<std::shared_ptr<api::ImportChoice>> choices) {
    return svc_->imports().ImportConversations(base::Context(),
                                               ImportReq(command, std::move(choices)));
  }
  // Goes by the conversation id alone, so of two harnesses with the same id it returns the first
  // listed. Gives null when there is no such entry or the answer has no list at all.
  static std::shared_ptr<api::ImportedConversation> Find(const api::ImportConversationsResult& r,
                                                         const std::string& conversation) {
    for (const auto& c :
         r.Conversations.value_or(std::vector<std::shared_ptr<api::ImportedConversation>>{})) {
      if (c->Conversation == conversation) return c;
    }
    return nullptr;
  }
  // Keeps the order of the answer, so ElementsAre on the result also checks the sorting. The
  // answer must carry a list, though it may be empty.
  static std::vector<std::string> Keys(const api::ImportConversationsResult& r) {
    std::vector<std::string> out;
    for (const auto& c : *r.Conversations) out.push_back(c->Harness + "/" + c->Conversation);
    return out;
  }
  // Makes a new preview on every call, so the value describes the conversation at that moment:
  // take it before a change to have the older one. The check is an EXPECT because a fatal
  // assertion cannot be used in a function that returns a value; a missing conversation gives an
  // empty string.
  std::string FingerprintOf(const std::string& conversation) {
    std::shared_ptr<api::ImportedConversation> c = Find(Preview(), conversation);
    EXPECT_TRUE(c) << conversation;
    return c ? c->Fingerprint : "";
  }
  // The table name is joined into the statement because SQL parameters stand for values, not for
  // table names; callers pass fixed names.
  int64_t Count(const std::string& table) {
    int64_t n = 0;
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT COUNT(*) FROM " + table, {},
               [&](const store::Row& row) { n = row.Int64(0); });
    });
    return n;
  }
  // The key is made of the adapter and the conversation id, not the harness: c1 imported through
  // harness past is found as hist:c1.
  std::optional<model::Session> Imported(const std::string& key) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::SessionByImportKey(tx, key); });
    return s;
  }
  // Returns hist_seq and seen_seq, or -1 for both when no session has this id, so a missing row
  // cannot pass for a session with equal numbers of its own.
  std::pair<int64_t, int64_t> Seqs(const std::string& id) {
    std::pair<int64_t, int64_t> out{-1, -1};
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT hist_seq, seen_seq FROM session_session WHERE id = ?", {id},
               [&](const store::Row& row) {
                 out = {row.Int64(0), row.Int64(1)};
               });
    });
    return out;
  }
  // Takes the memory's mutex itself, so a caller must not already hold it: std::mutex cannot be
  // locked twice by one thread.
  size_t LearnCalls() {
    std::lock_guard lock(memory_.mu);
    return memory_.calls.size();
  }

  // hist_ is read through adapter hist and hist2_ through hist2. work_ is where the conversations
  // worked, and data_ is the host's DataDir: a conversation that worked below it is listed as
  // HOSTED.
  std::string hist_, hist2_, work_, data_;
  // The fakes behind hist and hist2, kept so that tests can make them fail through no_root and
  // no_list, or hook into reading through on_read, after the service was built.
  std::shared_ptr<FakeHistory> past_, other_;
  ImportTable table_;
  LearningMemory memory_;
};

// Puts one file for nearly every outcome into the past history, from new to unreadable, and one
// conversation into the other, then checks order, status, counts and reasons in a single unpaged
// preview that must leave the store empty.
TEST_F(ImportTest, PreviewListsEveryConversationWithWhatAnImportWouldDo) {
  Past("c-dup", 3, kT0, "b1.json");
  Past("c-dup", 5, kT0, "b2.json");  // the longer file of one conversation stands
  PastFile f;
  f.conversation = "c-new";
  f.cwd = work_;
  // Each run of whitespace becomes one space and the ends are trimmed, which gives "three words
  // here".
  f.title = "  three\t\twords \n here ";
  f.started = kT0 + std::chrono::minutes(10);
  f.model = "m1";
  f.turns = PastTurns(3, f.started);
  WritePast(hist_ + "/a.json", f);
  // Cleared so that the title, model and turns of c-new do not carry over; without turns the
  // conversation is EMPTY.
  f = {};
  f.conversation = "c-empty";
  f.cwd = work_;
  f.started = kT0 + std::chrono::minutes(20);
  WritePast(hist_ + "/e.json", f);
  f.conversation = "c-rel";
  f.cwd = "relative/dir";
  f.started = kT0 + std::chrono::minutes(30);
  f.turns = PastTurns(2, f.started);
  WritePast(hist_ + "/r.json", f);
  // f keeps the two turns given to c-rel, so c-data has them as well. Both are still expected with
  // 0, because Turns counts what an import would write and not what the file holds.
  f.conversation = "c-data";
  f.cwd = data_ + "/sub";
  f.started = kT0 + std::chrono::minutes(40);
  WritePast(hist_ + "/h.json", f);
  // No conversation id can be read from it, so it is listed under its file name. It has no start
  // either, which puts it ahead of the other entries of past.
  base::WriteFileAtomic(hist_ + "/x.json", "{not json");
  f = {};
  f.none = true;
  WritePast(hist_ + "/n.json", f);
  f = {};
  f.conversation = "c-other";
  f.cwd = work_;
  f.started = kT0;
  f.turns = PastTurns(1, kT0);
  WritePast(hist2_ + "/o.json", f);
  Serve();

  api::ImportConversationsRequest req = Req("p1", true);
  req.Cursor = "ignored without a limit";
  api::ImportConversationsResult r = svc_->imports().ImportConversations(base::Context(), req);
  EXPECT_TRUE(r.Preview);
  // By harness, then start (none first), then key; the file without the person's conversation
  // is left out.
  EXPECT_THAT(Keys(r), ElementsAre("other/c-other", "past/x.json", "past/c-dup", "past/c-new",
                                   "past/c-empty", "past/c-rel", "past/c-data"));
  // why is a part of the expected reason; an empty one means that the answer must give no reason.
  struct Want {
    std::string key;
    api::ImportStatus status;
    int32_t turns;
    std::string why;
  };
  for (const Want& w : std::vector<Want>{
           {"c-other", api::ImportStatus::NEW, 1, ""},
           {"x.json", api::ImportStatus::UNREADABLE, 0, "fake history: x.json: "},
           {"c-dup", api::ImportStatus::NEW, 5, ""},
           {"c-new", api::ImportStatus::NEW, 3, ""},
           {"c-empty", api::ImportStatus::EMPTY, 0, ""},
           {"c-rel", api::ImportStatus::UNREADABLE, 0,
            "it records no folder (its working directory is empty or not absolute)"},
           {"c-data", api::ImportStatus::HOSTED, 0, ""},
       }) {
    std::shared_ptr<api::ImportedConversation> c = Find(r, w.key);
    ASSERT_TRUE(c) << w.key;
    EXPECT_EQ(c->Status, w.status) << w.key;
    EXPECT_EQ(c->Turns, w.turns) << w.key;
    EXPECT_THAT(c->Why.value_or(""), HasSubstr(w.why)) << w.key;
    // HasSubstr with an empty string matches any text, so this line is the one that catches a
    // reason where none belongs.
    EXPECT_EQ(c->Why.has_value(), !w.why.empty()) << w.key;
    // Entries that cannot be imported have a fingerprint too, and one of the same length.
    EXPECT_EQ(c->Fingerprint.size(), 64u) << w.key;
    EXPECT_FALSE(c->SessionID) << w.key;
  }
  std::shared_ptr<api::ImportedConversation> n = Find(r, "c-new");
  EXPECT_EQ(n->Title, "three words here");
  EXPECT_EQ(n->Folder, work_);
  EXPECT_EQ(n->Workdir, work_);
  EXPECT_EQ(n->StartedAt, hostcontract::Timestamp(kT0 + std::chrono::minutes(10)));
  EXPECT_EQ(n->Model, "m1");
  EXPECT_EQ(Find(r, "c-dup")->Workdir, work_);  // recorded as work/./, cleaned
  EXPECT_FALSE(Find(r, "c-data")->Workdir);
  EXPECT_FALSE(Find(r, "x.json")->StartedAt);
  // Counts the NEW conversations alone: c-other, c-dup and c-new, with 1, 5 and 3 turns. c-dup
  // adds the 5 of its longer file, not 8 for both.
  EXPECT_EQ(r.Sessions, 3);
  EXPECT_EQ(r.Turns, 1 + 5 + 3);
  EXPECT_EQ(r.Fingerprint.size(), 64u);
  EXPECT_FALSE(r.Receipt);
  EXPECT_FALSE(r.NextCursor);
  // The two file counts come with paged previews; this request has no limit.
  EXPECT_FALSE(r.Files);
  EXPECT_FALSE(r.FilesRead);
  EXPECT_EQ(Count("session_session"), 0);
  // Nothing changed, nothing new in the listing's fingerprint.
  EXPECT_EQ(Preview().Fingerprint, r.Fingerprint);
}

// Without a filter the shared history is listed once, under past, so no conversation appears
// twice. Naming past-alt lists the same history under that name instead.
TEST_F(ImportTest, HarnessesOnOneAdapterShareOneHistory) {
  Past("c1", 1, kT0);
  Serve();
  EXPECT_THAT(Keys(Preview()), ElementsAre("past/c1"));
  EXPECT_THAT(Keys(Preview({"past-alt"})), ElementsAre("past-alt/c1"));
  EXPECT_THAT(Keys(Preview({"other"})), ElementsAre());
  EXPECT_EQ(Preview({"other"}).Conversations->size(), 0u);  // an empty list, not none
  // The filter goes into the listing's fingerprint.
  EXPECT_NE(Preview({"past"}).Fingerprint, Preview().Fingerprint);
}

// Each case spoils a valid preview request in one way and expects the key and field of the
// refusal. Limits 0 and 501 lie just outside the range of 1 to 500.
TEST_F(ImportTest, PreviewRefusesWhatItCannotList) {
  Serve();
  struct Case {
    std::string name;
    std::function<void(api::ImportConversationsRequest&)> edit;
    std::string key, field;
  };
  for (const Case& c : std::vector<Case>{
           {"no write_meta", [](auto& r) { r.WriteMeta.reset(); },
            "common.write_meta_command_id_required", "write_meta.command_id"},
           {"bad command id", [](auto& r) { r.WriteMeta->CommandID = "a b"; },
            "common.must_1_128_characters_letters", "write_meta.command_id"},
           {"named twice",
            [](auto& r) {
              r.Harnesses = {"past", "past"};
            },
            "session.harness_named_twice", "harnesses"},
           {"not configured", [](auto& r) { r.Harnesses = {"nope"}; },
            "session.no_harness_configured_host_quav_3", "harnesses"},
           {"no history", [](auto& r) { r.Harnesses = {"echo"}; },
            "session.harness_keeps_no_history_host", "harnesses"},
           {"limit 0", [](auto& r) { r.Limit = 0; }, "session.limit_must_1_2", "limit"},
           {"limit 501", [](auto& r) { r.Limit = 501; }, "session.limit_must_1_2", "limit"},
           {"broken cursor",
            [](auto& r) {
              r.Limit = 1;
              r.Cursor = "not base64!";
            },
            "session.cursor_does_not_belong_listing", "cursor"},
           {"padded cursor",
            [](auto& r) {
              // The text of the next case with padding added. Neither is taken as a cursor: one
              // for its form, the other for what it holds.
              r.Limit = 1;
              r.Cursor = "e30=";
            },
            "session.cursor_does_not_belong_listing", "cursor"},
           {"cursor of another kind",
            [](auto& r) {
              r.Limit = 1;
              r.Cursor = "e30";  // {}
            },
            "session.cursor_does_not_belong_listing", "cursor"},
       }) {
    api::ImportConversationsRequest r = Req("p1", true);
    c.edit(r);
    Refused got = RefusalOf([&] { svc_->imports().ImportConversations(base::Context(), r); });
    EXPECT_EQ(got.key, c.key) << c.name;
    EXPECT_EQ(got.field, c.field) << c.name;
  }
  EXPECT_EQ(RefusalOf([&] {
              api::ImportConversationsRequest r = Req("p1", true);
              r.Limit = 501;
              svc_->imports().ImportConversations(base::Context(), r);
            }).message,
            "limit must be 1 to 500");

  // The history and the table themselves.
  past_->no_root = true;
  // Each fault is switched off again before the next is switched on, so every refusal below has a
  // single cause.
  Refused got = RefusalOf([&] { Preview(); });
  EXPECT_EQ(got.key, "session.history_harness_cannot_found");
  EXPECT_EQ(got.code, api::Code::UNAVAILABLE);
  EXPECT_EQ(got.message, "the history of harness past cannot be found: fake history: no root here");
  past_->no_root = false;
  other_->no_list = true;
  // The history of past can be listed here, yet the whole preview is refused: a harness whose
  // history fails is reported, not quietly left out.
  got = RefusalOf([&] { Preview(); });
  EXPECT_EQ(got.key, "session.history_harness_cannot_listed");
  EXPECT_EQ(got.message,
            "the history of harness other cannot be listed: fake history: the folder cannot be "
            "listed");
  other_->no_list = false;
  table_.broken = true;
  got = RefusalOf([&] { Preview(); });
  EXPECT_EQ(got.key, "session.harness_table_cannot_read");
  EXPECT_EQ(got.message, "the harness table cannot be read: the table file is gone");
}

// Walks three files one per page while files come and go in between. A cursor marks a place in the
// order, not a number of entries to skip, so nothing is repeated or lost.
TEST_F(ImportTest, PagedPreviewCarriesOnAfterItsLastFile) {
  for (int i = 1; i <= 3; ++i) {
    Past("c" + std::to_string(i), 1, kT0 + std::chrono::hours(i));
    // Pages go by modification time, newest first, so each file gets its own, one second apart;
    // files written right after one another could be too close to tell.
    Touch(hist_ + "/c" + std::to_string(i) + ".json", i * 1000);
  }
  Serve();
  api::ImportConversationsResult p1 = Preview({"past", "other"}, 1);
  EXPECT_THAT(Keys(p1), ElementsAre("past/c3"));  // newest file first
  EXPECT_EQ(p1.Files, 3);
  EXPECT_EQ(p1.FilesRead, 1);
  ASSERT_TRUE(p1.NextCursor);

  // A file that comes between pages sorts before the cursor and moves nothing after it.
  Past("c4", 1, kT0 + std::chrono::hours(4));
  Touch(hist_ + "/c4.json", 4000);
  api::ImportConversationsResult p2 = Preview({"other", "past"}, 1, p1.NextCursor);
  EXPECT_THAT(Keys(p2), ElementsAre("past/c2"));
  EXPECT_EQ(p2.Files, 4);
  // Counts the files from the start of the order to the end of this page, not those of this page
  // alone: c4 and c3 lie before the cursor and c2 is the page, which makes 3 of 4. On the third
  // page c2 is gone, and c4, c3 and c1 make 3 of 3.
  EXPECT_EQ(p2.FilesRead, 3);
  ASSERT_TRUE(p2.NextCursor);
  // The file the cursor names may go: the next page starts after where it was.
  std::remove((hist_ + "/c2.json").c_str());
  api::ImportConversationsResult p3 = Preview({"past", "other"}, 1, p2.NextCursor);
  EXPECT_THAT(Keys(p3), ElementsAre("past/c1"));
  EXPECT_EQ(p3.Files, 3);
  EXPECT_EQ(p3.FilesRead, 3);
  EXPECT_FALSE(p3.NextCursor);

  // A cursor belongs to its harness filter, in any order of the names.
  for (const std::vector<std::string>& other_filter :
       {std::vector<std::string>{"past"}, std::vector<std::string>{}}) {
    // Both filters would list the same files as past and other together, since the history of
    // other is empty. The cursor is refused for the filter itself, not for what it finds.
    Refused got = RefusalOf([&] { Preview(other_filter, 1, p1.NextCursor); });
    EXPECT_EQ(got.key, "session.cursor_does_not_belong_listing");
    EXPECT_EQ(got.field, "cursor");
  }
  // Exactly `limit` files left: all of them, and no cursor to an empty page.
  api::ImportConversationsResult whole = Preview({}, 3);
  EXPECT_THAT(Keys(whole), ElementsAre("past/c4", "past/c3", "past/c1"));
  EXPECT_FALSE(whole.NextCursor);
}

// Imports three turns that differ in how they ended: one complete, one with no reply, one stopped
// with half a reply. Then it checks the session, its runtime, turns and messages, the learning,
// and the next preview.
TEST_F(ImportTest, ImportWritesAnArchivedSessionWithItsHistory) {
  PastFile f;
  f.conversation = "c1";
  f.cwd = work_;
  f.title = std::string(250, 't');
  f.started = kT0;
  f.model = "m1";
  f.turns = PastTurns(3, kT0);
  // The person's text crosses the cut in the middle of a two-byte character.
  f.turns[0].person = std::string(262'127, 'a') + std::string(20'000, '\xc3');
  // Turns the 20'000 added bytes into 10'000 two-byte characters, the first starting at byte
  // 262'127. A plain cut after 262'128 bytes would keep the first half of that character and leave
  // invalid UTF-8.
  for (size_t i = 262'127; i < f.turns[0].person.size(); i += 2) f.turns[0].person[i + 1] = '\xa9';
  f.turns[1].agent.clear();  // no reply: FAILED, "interrupted"
  // The state decides and not the text: this turn is stored as FAILED although it has a partial
  // reply, which is kept as message a3.
  f.turns[2].state = harness::HistoryNoReply;
  f.turns[2].agent = "half an answer";
  f.turns[2].error = "stopped by the person";
  WritePast(hist_ + "/c1.json", f);
  Serve();

  const std::string fp = FingerprintOf("c1");
  api::ImportConversationsResult r = Import("i1", {Choice("past", "c1", fp)});
  EXPECT_FALSE(r.Preview);
  ASSERT_TRUE(r.Receipt);
  EXPECT_EQ(r.Receipt->CommandID, "i1");
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(r.Receipt->RecordedAt, hostcontract::Timestamp(clock_.Now()));
  EXPECT_EQ(r.Sessions, 1);
  EXPECT_EQ(r.Turns, 3);
  ASSERT_EQ(r.Conversations->size(), 1u);
  const api::ImportedConversation& c = *r.Conversations->front();
  EXPECT_EQ(c.Status, api::ImportStatus::NEW);
  ASSERT_TRUE(c.SessionID);

  std::optional<model::Session> s = Imported("hist:c1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, *c.SessionID);
  EXPECT_EQ(s->State, model::State::kArchived);
  EXPECT_EQ(s->Origin, model::kOriginImported);
  // The title of 250 characters is cut to 200.
  EXPECT_EQ(s->Title, std::string(200, 't'));
  EXPECT_EQ(s->Harness, "past");
  EXPECT_EQ(s->Model, "m1");
  EXPECT_EQ(s->Workdir, work_);
  EXPECT_EQ(s->Version, 1u);
  EXPECT_EQ(s->Generation, 1);
  // Created and updated come from the history: the conversation's start and the end of its last
  // turn. ArchivedAt is the time of the import itself.
  EXPECT_EQ(s->CreatedAt, kT0);
  EXPECT_EQ(s->UpdatedAt, f.turns[2].ended);
  EXPECT_EQ(s->ArchivedAt, clock_.Now());
  EXPECT_TRUE(s->ProjectID.empty());
  // The session gets a runtime that has already exited and spans the first turn's start to the
  // last turn's end, so nothing about it looks as if it were still running.
  model::Runtime rt = Runtime(s->RuntimeID);
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_TRUE(rt.Stopped);
  EXPECT_EQ(rt.Generation, 1);
  EXPECT_EQ(rt.StartedAt, f.turns[0].started);
  EXPECT_EQ(rt.ExitedAt, f.turns[2].ended);

  std::vector<model::Turn> turns = Turns(s->ID);
  ASSERT_EQ(turns.size(), 3u);
  std::vector<std::string> ids;
  for (const model::Turn& t : turns) ids.push_back(t.ID);
  EXPECT_EQ(turns[0].ExtID, "t1");
  EXPECT_EQ(turns[0].NativeID, "n1");
  EXPECT_EQ(turns[0].State, model::TurnState::kEnded);
  // The numbers 3, 5 and 8 fit one count over messages and turns, with each turn after its
  // messages: p1 and a1 take 1 and 2, p2 takes 4, p3 and a3 take 6 and 7.
  EXPECT_EQ(turns[0].Seq, 3);
  EXPECT_EQ(turns[1].State, model::TurnState::kFailed);
  EXPECT_EQ(turns[1].Error, "interrupted");
  EXPECT_EQ(turns[1].Seq, 5);
  EXPECT_EQ(turns[2].State, model::TurnState::kFailed);
  EXPECT_EQ(turns[2].Error, "stopped by the person");
  EXPECT_EQ(turns[2].Seq, 8);
  std::vector<std::string> exts;
  for (const model::Message& m : Messages(s->ID)) exts.push_back(m.ExtID);
  // There is no a2, because a turn without a reply gets no empty message in its place.
  EXPECT_THAT(exts, ::testing::UnorderedElementsAre("p1", "a1", "p2", "p3", "a3"));
  for (const model::Message& m : Messages(s->ID)) {
    if (m.ExtID == "p1") {
      // The mark is 16 bytes long, so the limit comes to 262'144 bytes in all. The text may be
      // shorter, since the cut steps back rather than split a character: here 262'127 bytes plus
      // the mark.
      EXPECT_LE(m.Text.size(), 262'128u + std::string("\n[cut at import]").size());
      EXPECT_TRUE(m.Text.ends_with("\n[cut at import]"));
      EXPECT_TRUE(base::ValidUTF8(m.Text));
    }
    if (m.ExtID == "a3") {
      EXPECT_EQ(m.Text, "half an answer");
    }
  }
  // Nothing imported counts as unseen.
  EXPECT_EQ(Seqs(s->ID), std::make_pair(int64_t{8}, int64_t{8}));

  // Learning got the new turns.
  {
    std::lock_guard lock(memory_.mu);
    ASSERT_EQ(memory_.calls.size(), 1u);
    // Learning is given the ids of the stored turns, in their order, and not the t1 to t3 of the
    // history.
    EXPECT_EQ(memory_.calls[0].at(s->ID), ids);
  }
  EXPECT_EQ(r.Queued, 3);
  EXPECT_EQ(r.Spans, 1);
  EXPECT_FALSE(r.NotLearned);

  // The next preview finds it held, with its folder; the fingerprint changed.
  api::ImportConversationsResult again = Preview();
  std::shared_ptr<api::ImportedConversation> held = Find(again, "c1");
  EXPECT_EQ(held->Status, api::ImportStatus::ALREADY);
  EXPECT_EQ(held->SessionID, s->ID);
  EXPECT_EQ(held->Workdir, work_);
  EXPECT_EQ(held->Turns, 0);
  // Being imported changes the fingerprint, while growing after that does not.
  EXPECT_NE(held->Fingerprint, fp);
  EXPECT_EQ(again.Sessions, 0);
}

// A title of nothing but whitespace counts as no title, so the session is named after its harness
// and start.
TEST_F(ImportTest, TitlesWithoutTextTakeTheHarnessAndTheStart) {
  PastFile f;
  f.conversation = "c1";
  f.cwd = work_;
  f.title = " \t\n ";
  f.turns = PastTurns(1, kT0);  // no start of its own: the first turn's
  WritePast(hist_ + "/c1.json", f);
  Serve();
  Import("i1", {Choice("past", "c1")});
  std::optional<model::Session> s = Imported("hist:c1");
  ASSERT_TRUE(s);
  // Compared with the service's own DefaultTitle, so the test does not depend on how that title is
  // worded.
  EXPECT_EQ(s->Title, DefaultTitle("past", f.turns[0].started));
  EXPECT_EQ(s->CreatedAt, f.turns[0].started);
}

// Separates two ways of importing again: the same command is answered from its stored result,
// another command looks at the conversation afresh and finds it held.
TEST_F(ImportTest, RepeatedCommandsAndImportedConversations) {
  Past("c1", 2, kT0);
  Past("c2", 1, kT0 + std::chrono::hours(1));
  Serve();
  api::ImportConversationsResult first = Import("i1", {Choice("past", "c1")});
  ASSERT_EQ(Count("session_session"), 1);

  // The same command again: the stored answer, nothing written or learned again.
  api::ImportConversationsResult replay = Import("i1", {Choice("past", "c1")});
  EXPECT_EQ(replay.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(replay.Conversations->front()->SessionID, first.Conversations->front()->SessionID);
  // The count from the stored answer, not from new work. Under a new command the same conversation
  // answers 0, as checked further down.
  EXPECT_EQ(replay.Turns, 2);
  EXPECT_EQ(Count("session_session"), 1);
  EXPECT_EQ(Count("session_turn"), 2);
  EXPECT_EQ(LearnCalls(), 1u);

  // The command id with other choices.
  Refused reused = RefusalOf([&] { Import("i1", {Choice("past", "c2")}); });
  // c2 could be imported, so the id alone is at fault: it stays bound to the choices it was first
  // used with.
  EXPECT_EQ(reused.key, "common.command_id_was_already_used");
  EXPECT_EQ(reused.code, api::Code::COMMAND_REUSED);

  // A preview under an import's command id claims and stores nothing.
  api::ImportConversationsRequest p = Req("i1", true);
  EXPECT_FALSE(svc_->imports().ImportConversations(base::Context(), p).Receipt);

  // An imported conversation chosen again under another command is stored whole already:
  // it is answered as it is held, and nothing is written or learned.
  api::ImportConversationsResult again = Import("i2", {Choice("past", "c1")});
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(again.Conversations->front()->Status, api::ImportStatus::ALREADY);
  EXPECT_EQ(again.Conversations->front()->SessionID, first.Conversations->front()->SessionID);
  EXPECT_EQ(again.Sessions, 0);
  EXPECT_EQ(again.Turns, 0);
  EXPECT_EQ(Count("session_session"), 1);
  EXPECT_EQ(Count("session_turn"), 2);
  EXPECT_EQ(LearnCalls(), 1u);
}

// A conversation that got longer after its import keeps its session; the turns it already has stay
// as they are and the new ones are added behind them.
TEST_F(ImportTest, GrownConversationGetsOnlyItsNewTurns) {
  Past("c1", 3, kT0);
  Serve();
  Import("i1", {Choice("past", "c1")});
  std::optional<model::Session> before = Imported("hist:c1");
  ASSERT_TRUE(before);
  std::vector<model::Turn> old_turns = Turns(before->ID);
  // Taken while the conversation is held in full and handed in once it has grown, which shows that
  // growth does not make a fingerprint stale.
  const std::string already = FingerprintOf("c1");

  Past("c1", 5, kT0);  // the harness went on with it
  api::ImportConversationsResult p = Preview();
  std::shared_ptr<api::ImportedConversation> grown = Find(p, "c1");
  EXPECT_EQ(grown->Status, api::ImportStatus::GROWN);
  EXPECT_EQ(grown->Turns, 2);
  EXPECT_EQ(grown->Fingerprint, already);  // growing keeps the fingerprint
  EXPECT_EQ(grown->SessionID, before->ID);
  // Sessions counts those an import would create. This one exists already, so just its two turns
  // count.
  EXPECT_EQ(p.Sessions, 0);
  EXPECT_EQ(p.Turns, 2);

  api::ImportConversationsResult r = Import("i2", {Choice("past", "c1", already)});
  EXPECT_EQ(r.Sessions, 0);
  EXPECT_EQ(r.Turns, 2);
  EXPECT_EQ(r.Conversations->front()->Status, api::ImportStatus::GROWN);
  std::optional<model::Session> after = Imported("hist:c1");
  EXPECT_EQ(after->ID, before->ID);
  // One step for the whole addition, not one for each turn.
  EXPECT_EQ(after->Version, before->Version + 1);
  std::vector<model::Turn> turns = Turns(after->ID);
  ASSERT_EQ(turns.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(turns[i].ID, old_turns[i].ID);
    EXPECT_EQ(turns[i].Seq, old_turns[i].Seq);
  }
  EXPECT_EQ(turns[3].ExtID, "t4");
  EXPECT_EQ(turns[4].ExtID, "t5");
  EXPECT_EQ(turns[4].NativeID, "n5");
  EXPECT_GT(turns[3].Seq, old_turns[2].Seq);
  EXPECT_EQ(after->UpdatedAt, *turns[4].EndedAt);
  // Both numbers move on to the last added turn, so what was added does not count as unseen
  // either.
  EXPECT_EQ(Seqs(after->ID).first, turns[4].Seq);
  EXPECT_EQ(Seqs(after->ID).second, turns[4].Seq);
  {
    std::lock_guard lock(memory_.mu);
    ASSERT_EQ(memory_.calls.size(), 2u);
    // The three turns from the first import are not handed to learning a second time.
    EXPECT_EQ(memory_.calls[1].at(after->ID), (std::vector<std::string>{turns[3].ID, turns[4].ID}));
  }
  EXPECT_EQ(Find(Preview(), "c1")->Status, api::ImportStatus::ALREADY);
}

// Each refusal must come before the first write. c-run changes sides halfway: it is previewed as
// new and then becomes a conversation that this host ran.
TEST_F(ImportTest, ImportRefusesWhatItCannotImport) {
  Past("c-new", 1, kT0);
  Past("c-run", 1, kT0);
  PastFile f;
  f.conversation = "c-empty";
  f.cwd = work_;
  WritePast(hist_ + "/c-empty.json", f);
  f.conversation = "c-rel";
  f.cwd = "rel";
  f.turns = PastTurns(1, kT0);
  WritePast(hist_ + "/c-rel.json", f);
  Serve();
  // Must be taken before the commit below. Taken later it would describe the hosted state, and the
  // case would get the refusal for having nothing to import instead.
  const std::string run_fp = FingerprintOf("c-run");
  // This host ran c-run meanwhile.
  st_->Commit([&](store::Tx& tx) {
    model::Session s;
    s.ID = kSession;
    s.Title = "t";
    s.Harness = "past";
    s.State = model::State::kActive;
    s.Version = 1;
    s.Origin = model::kOriginLive;
    s.Workdir = work_;
    dal::InsertSession(tx, s);
    // The link to c-run is what ties the live session to the history entry; from here on a preview
    // lists c-run as HOSTED.
    dal::SetHarnessConversation(tx, kSession, "c-run");
  });

  struct Case {
    std::string name;
    std::vector<std::shared_ptr<api::ImportChoice>> choices;
    std::string key;
    std::string message;  // empty: not checked
  };
  int n = 0;
  // The order of the checks shows in two cases. The repeated c-new has a wrong fingerprint as
  // well, yet is refused as chosen twice. c-run with its older fingerprint is refused as changed,
  // and without one for having nothing to import.
  for (const Case& c : std::vector<Case>{
           {"no choice",
            {},
            "session.import_names_conversations_import_choose",
            "an import names the conversations to import: choose them from a preview"},
           {"null choice", {nullptr}, "session.each_chosen_conversation_names_harness", ""},
           {"no harness",
            {Choice("", "c-new")},
            "session.each_chosen_conversation_names_harness",
            ""},
           {"no id", {Choice("past", "")}, "session.each_chosen_conversation_names_harness", ""},
           {"twice",
            {Choice("past", "c-new"), Choice("past", "c-new", "x")},
            "session.conversation_harness_chosen_twice",
            "conversation c-new of harness past is chosen twice"},
           {"not in history",
            {Choice("past", "c-gone")},
            "session.conversation_harness_not_history_preview",
            "conversation c-gone of harness past is not in its history: preview again"},
           {"stale fingerprint",
            {Choice("past", "c-new", std::string(64, '0'))},
            "session.conversation_harness_changed_since_preview",
            ""},
           {"hosted since its preview",
            {Choice("past", "c-run", run_fp)},
            "session.conversation_harness_changed_since_preview",
            ""},
           {"hosted",
            {Choice("past", "c-run")},
            "session.conversation_harness_has_nothing_import",
            "conversation c-run of harness past has nothing to import (quav ran it, or it was "
            "continued in quav)"},
           {"empty",
            {Choice("past", "c-empty")},
            "session.conversation_harness_has_nothing_import",
            "conversation c-empty of harness past has nothing to import (it has no complete "
            "turn)"},
           {"unreadable",
            {Choice("past", "c-rel")},
            "session.conversation_harness_has_nothing_import",
            "conversation c-rel of harness past has nothing to import (unreadable: it records no "
            "folder (its working directory is empty or not absolute))"},
           // The first failing choice decides, and nothing is written before the checks pass.
           {"a good one first",
            {Choice("past", "c-new"), Choice("past", "c-empty")},
            "session.conversation_harness_has_nothing_import",
            ""},
       }) {
    // Each case has a command id of its own, so no refusal can come from an id being used again.
    api::ImportConversationsRequest r = ImportReq("i" + std::to_string(++n), c.choices);
    Refused got = RefusalOf([&] { svc_->imports().ImportConversations(base::Context(), r); });
    EXPECT_EQ(got.key, c.key) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.message, c.message) << c.name;
    }
    EXPECT_EQ(got.field, "conversations") << c.name;
  }
  EXPECT_EQ(Count("session_session"), 1);  // only the hosted session
  EXPECT_EQ(Find(Preview(), "c-run")->Status, api::ImportStatus::HOSTED);
}

// The host goes down after some conversations of an import were written: those stay, nothing
// else does, and no result is stored. The same request once it is back imports the rest, each
// conversation once; only a real change since the preview refuses it.
TEST_F(ImportTest, ImportCutMidwayFinishesWhenRepeated) {
  Past("c-g", 2, kT0);
  Serve();
  Import("i0", {Choice("past", "c-g")});
  Past("c-g", 4, kT0);  // grown by two since
  // c1 to c5 get as many turns as their number and start an hour apart, so the order of writing
  // and every count below are known.
  for (int i = 1; i <= 5; ++i) Past("c" + std::to_string(i), i, kT0 + std::chrono::hours(i));
  api::ImportConversationsResult p = Preview();
  ASSERT_EQ(Find(p, "c-g")->Status, api::ImportStatus::GROWN);
  std::vector<std::shared_ptr<api::ImportChoice>> choices;
  for (const std::string& c : std::vector<std::string>{"c-g", "c1", "c2", "c3", "c4", "c5"}) {
    // All fingerprints are from before the cut, and the repeats below send them unchanged.
    choices.push_back(Choice("past", c, Find(p, c)->Fingerprint));
  }
  // Kept as one value and sent several times: a command id goes with its choices, so the repeat
  // has to be the same request.
  const api::ImportConversationsRequest req = ImportReq("i1", choices);

  // The store takes no session past the third: c-g's turns and c1 and c2 are written (by start),
  // then the import stops.
  st_->Commit([&](store::Tx& tx) {
    // c-g already has a session, so its new turns insert none and the trigger stays quiet. c1 and
    // c2 bring the count from 1 to 3, and the insert for c3 is aborted.
    tx.Exec(
        "CREATE TRIGGER session_import_cut BEFORE INSERT ON session_session "
        "WHEN (SELECT COUNT(*) FROM session_session) >= 3 "
        "BEGIN SELECT RAISE(ABORT, 'the host went down'); END");
  });
  std::exception_ptr failed =
      base::Thrown([&] { svc_->imports().ImportConversations(base::Context(), req); });
  EXPECT_THAT(base::TextOf(failed), HasSubstr("the host went down"));
  st_->Commit([&](store::Tx& tx) { tx.Exec("DROP TRIGGER session_import_cut"); });
  std::map<std::string, std::string> ids;
  for (const std::string& c : std::vector<std::string>{"c-g", "c1", "c2"}) {
    std::optional<model::Session> s = Imported("hist:" + c);
    ASSERT_TRUE(s) << c;
    // Remembered so that the repeat can be shown to use these sessions and not create others for
    // the same conversations.
    ids[c] = s->ID;
  }
  EXPECT_FALSE(Imported("hist:c3"));
  ASSERT_EQ(Turns(ids["c-g"]).size(), 4u);
  // The host starts again, and c1 grows meanwhile.
  svc_.reset();
  Serve();
  // From one turn to three. This is growth and no reason to refuse, so the repeat is expected to
  // add two turns.
  Past("c1", 3, kT0 + std::chrono::hours(1));
  // 4 of c-g, 1 of c1 and 2 of c2, so 7.
  const int64_t turns_before = Count("session_turn");

  // Real changes since the preview still refuse the request, naming the conversation that
  // changed, and write nothing.
  struct Change {
    std::string name;
    // undo puts back exactly what make changed, so the next case and the final repeat start from
    // the same state.
    std::function<void()> make, undo;
    std::string conversation;
  };
  base::MakeDirs(work_ + "/elsewhere");
  for (const Change& c : std::vector<Change>{
           {"c4 worked in another folder",
            [&] {
              // The same turns, start and model as before; the folder is the one thing that
              // differs, and it is enough to refuse the import.
              PastFile f;
              f.conversation = "c4";
              f.cwd = work_ + "/elsewhere";
              f.started = kT0 + std::chrono::hours(4);
              f.model = "m1";
              f.turns = PastTurns(4, f.started);
              WritePast(hist_ + "/c4.json", f);
            },
            [&] { Past("c4", 4, kT0 + std::chrono::hours(4)); }, "c4"},
           {"c2, written by the cut import, continued in quav",
            [&] {
              st_->Commit([&](store::Tx& tx) {
                // Sessions are imported at generation 1; 2 makes c2 look continued on this host
                // after the cut import wrote it.
                tx.Exec("UPDATE session_session SET generation = 2 WHERE id = ?", ids["c2"]);
              });
            },
            [&] {
              st_->Commit([&](store::Tx& tx) {
                tx.Exec("UPDATE session_session SET generation = 1 WHERE id = ?", ids["c2"]);
              });
            },
            "c2"},
       }) {
    c.make();
    Refused got = RefusalOf([&] { svc_->imports().ImportConversations(base::Context(), req); });
    EXPECT_EQ(got.key, "session.conversation_harness_changed_since_preview") << c.name;
    EXPECT_EQ(got.code, api::Code::FAILED_PRECONDITION) << c.name;
    EXPECT_EQ(got.message, "conversation " + c.conversation +
                               " of harness past changed since the preview: preview again")
        << c.name;
    EXPECT_EQ(Count("session_session"), 3) << c.name;
    // c1 has two turns waiting and c3 comes before c4, but none of it is written: all choices are
    // checked before the first write.
    EXPECT_EQ(Count("session_turn"), turns_before) << c.name;
    c.undo();
  }

  // The same request: what the cut import wrote counts as done, the rest is written.
  api::ImportConversationsResult r = svc_->imports().ImportConversations(base::Context(), req);
  ASSERT_TRUE(r.Receipt);
  // APPLIED and not REPLAYED, since the import that was cut stored no result under the command id.
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_THAT(Keys(r),
              ElementsAre("past/c-g", "past/c1", "past/c2", "past/c3", "past/c4", "past/c5"));
  struct Want {
    std::string conversation;
    api::ImportStatus status;
    int32_t turns;  // in the answer
    size_t stored;  // in the store
  };
  // turns is what this run added and stored is the total after it: c1 had 1 from the cut import
  // and gets 2 more, which makes 3.
  for (const Want& w : std::vector<Want>{
           {"c-g", api::ImportStatus::ALREADY, 0, 4},
           {"c1", api::ImportStatus::GROWN, 2, 3},
           {"c2", api::ImportStatus::ALREADY, 0, 2},
           {"c3", api::ImportStatus::NEW, 3, 3},
           {"c4", api::ImportStatus::NEW, 4, 4},
           {"c5", api::ImportStatus::NEW, 5, 5},
       }) {
    std::shared_ptr<api::ImportedConversation> c = Find(r, w.conversation);
    EXPECT_EQ(c->Status, w.status) << w.conversation;
    EXPECT_EQ(c->Turns, w.turns) << w.conversation;
    std::optional<model::Session> s = Imported("hist:" + w.conversation);
    ASSERT_TRUE(s) << w.conversation;
    EXPECT_EQ(c->SessionID, s->ID) << w.conversation;
    // ids holds just c-g, c1 and c2; the others get their sessions in this run.
    if (ids.contains(w.conversation)) {
      EXPECT_EQ(s->ID, ids[w.conversation]) << w.conversation;
    }
    std::vector<std::string> exts, natives;
    for (const model::Turn& t : Turns(s->ID)) {
      exts.push_back(t.ExtID);
      natives.push_back(t.NativeID);
    }
    EXPECT_EQ(exts.size(), w.stored) << w.conversation;
    // The ids run from t1 and n1 upward without a gap or a repeat, so no turn was written twice or
    // left out across the two runs.
    for (size_t i = 0; i < exts.size(); ++i) {
      EXPECT_EQ(exts[i], "t" + std::to_string(i + 1)) << w.conversation;
      EXPECT_EQ(natives[i], "n" + std::to_string(i + 1)) << w.conversation;
    }
  }
  // c3, c4 and c5 are the sessions created in this run; the two turns added to c1 count below, but
  // not its session.
  EXPECT_EQ(r.Sessions, 3);
  EXPECT_EQ(r.Turns, 2 + 3 + 4 + 5);
  EXPECT_EQ(Count("session_session"), 6);
  EXPECT_EQ(Count("session_turn"), 4 + 3 + 2 + 3 + 4 + 5);
  // Once done, the command answers from its result.
  EXPECT_EQ(svc_->imports().ImportConversations(base::Context(), req).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
}

// A failure of the store midway hands what was written to learning and stores no result.
TEST_F(ImportTest, ImportThatFailedMidwayLearnsWhatItWrote) {
  Past("c-a", 1, kT0);
  Past("c-b", 2, kT0 + std::chrono::hours(1));
  Serve();
  const std::string fa = FingerprintOf("c-a"), fb = FingerprintOf("c-b");
  st_->Commit([&](store::Tx& tx) {
    // Goes by the import key, so it stops c-b alone and leaves every other conversation writable.
    tx.Exec(
        "CREATE TRIGGER session_import_refused BEFORE INSERT ON session_session "
        "WHEN NEW.import_key = 'hist:c-b' BEGIN SELECT RAISE(ABORT, 'no room for c-b'); END");
  });
  std::exception_ptr failed = base::Thrown([&] {
    // c-b is named first although it starts later. If the order of the choices decided, the import
    // would fail before it had written anything.
    Import("i1", {Choice("past", "c-b", fb), Choice("past", "c-a", fa)});
  });
  EXPECT_THAT(base::TextOf(failed), HasSubstr("no room for c-b"));
  // c-a went first (by start) and stays written; its turns were handed to learning.
  std::optional<model::Session> a = Imported("hist:c-a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(Imported("hist:c-b"));
  {
    // The block ends the lock before the retry below, which calls LearnPast and needs the same
    // mutex.
    std::lock_guard lock(memory_.mu);
    ASSERT_EQ(memory_.calls.size(), 1u);
    EXPECT_EQ(memory_.calls[0].size(), 1u);
    EXPECT_TRUE(memory_.calls[0].contains(a->ID));
  }
  st_->Commit([&](store::Tx& tx) { tx.Exec("DROP TRIGGER session_import_refused"); });

  // The retry learns only what it wrote itself.
  api::ImportConversationsResult done =
      Import("i1", {Choice("past", "c-b", fb), Choice("past", "c-a", fa)});
  // c-a was written by the failed import and counts as done, so c-b is the one new session.
  EXPECT_EQ(done.Sessions, 1);
  std::optional<model::Session> b = Imported("hist:c-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(Count("session_session"), 2);
  {
    std::lock_guard lock(memory_.mu);
    ASSERT_EQ(memory_.calls.size(), 2u);
    // A single entry, for c-b: c-a was handed over after the failure and is not sent again.
    EXPECT_EQ(memory_.calls[1].size(), 1u);
    EXPECT_TRUE(memory_.calls[1].contains(b->ID));
  }
}

// A stop during the reading ends the import with the cancellation error, before anything is
// written or stored under its command id.
TEST_F(ImportTest, EndedContextStopsTheReading) {
  for (int i = 0; i < 40; ++i) Past("c" + std::to_string(i), 1, kT0);
  Serve();
  std::stop_source stop;
  // Asks for the stop at the first file read; asking again on later reads has no effect.
  past_->on_read = [&](const std::string&) { stop.request_stop(); };
  base::Context ctx = base::Context().WithStop(stop.get_token());
  EXPECT_TRUE(base::Throws(
      [&] { svc_->imports().ImportConversations(ctx, ImportReq("i1", {Choice("past", "c1")})); },
      base::ErrCanceled));
  // Says that the reading ended early, not after how many files.
  EXPECT_LT(past_->reads.load(), 40);
  EXPECT_EQ(Count("session_session"), 0);
  // Nothing was stored under the command: it runs when tried again.
  past_->on_read = nullptr;
  EXPECT_EQ(Import("i1", {Choice("past", "c1")}).Receipt->Outcome, api::WriteOutcome::APPLIED);
}

// The import itself succeeds in each part. What could not be learned is reported in NotLearned,
// with a reason that depends on whether the host is resident, has no memory, or has one that
// fails.
TEST_F(ImportTest, LearningThatCannotHappenIsSaidNotFailed) {
  Past("c1", 1, kT0);
  Past("c2", 1, kT0);
  Past("c3", 1, kT0);
  Serve(/*with_memory=*/false);
  api::ImportConversationsResult r = Import("i1", {Choice("past", "c1")});
  EXPECT_EQ(r.NotLearned, "only a resident host keeps memory's register: run quav serve");
  EXPECT_EQ(r.Queued, 0);
  // The turn is stored all the same; just the learning is missing.
  EXPECT_EQ(r.Turns, 1);
  // The resident host is not told to run itself.
  svc_.reset();
  Serve(/*with_memory=*/false, /*resident=*/true);
  // Every part imports a conversation of its own, because one that is already held has no new
  // turns to learn.
  r = Import("i3", {Choice("past", "c3")});
  EXPECT_EQ(r.NotLearned, "this host keeps no memory register: learning is not built in");

  svc_.reset();
  Serve();
  {
    std::lock_guard lock(memory_.mu);
    // Set under the mutex, because LearnPast reads it under the same one.
    memory_.fail = true;
  }
  r = Import("i2", {Choice("past", "c2")});
  // The text of the error thrown by the memory becomes the reason in the answer, and the failure
  // is logged as well.
  EXPECT_EQ(r.NotLearned, "memory: the register is full");
  EXPECT_EQ(r.Queued, 0);
  EXPECT_EQ(r.Spans, 0);
  EXPECT_THAT(Log(), HasSubstr("session import: the turns could not be queued for learning"));
}

}  // namespace
}  // namespace quav::session::service
