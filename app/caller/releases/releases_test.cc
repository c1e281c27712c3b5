/*
 * Drives the fetcher against plain folders and against a loopback HTTP server that can cut an
 * answer short, claim a wrong range or fail with a chosen status. The resume tests fetch one name
 * twice: the first fetch is cut and throws, and the second is judged by its result, by the Range
 * header the server recorded and by the files left in the partial folder. That folder is the only
 * link between the two fetches, so the order of steps in a test matters. The last test signs
 * documents with the minisign program, which must be installed, and reads them through
 * release::ReadSigned on top of the fetcher.
 */
#include "app/caller/releases/releases.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "app/internal/httpclient/test_server.h"
#include "app/internal/release/sign.h"
#include "app/port/errors.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/shell_testing.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::releases {
namespace {

namespace fs = std::filesystem;
using httpclient::testing::Answer;
using httpclient::testing::AnswerWriter;
using httpclient::testing::Exchange;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

// Byte i is 'a' + (7i + i/251) % 26, so a download joined at the wrong offset differs from the
// original: byte 0 is 'a', byte 40,000 is 'j' (280,159 % 26 = 9). The pattern repeats after 251 *
// 26 = 6,526 bytes; keep cut points off multiples of that, or a restart from byte 0 would look
// right at the seam. Being letters only, the text also fits into a JSON string without escaping.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Backdates a file's modification time.
void Age(const std::string& path, base::Duration age) {
  // utime takes whole seconds, so the age is exact to a second only; the tests stay at least a
  // minute away from the limits they probe.
  auto t = std::chrono::duration_cast<std::chrono::seconds>((base::Now() - age).time_since_epoch())
               .count();
  struct utimbuf times {
    t, t
  };
  // ASSERT needs a function returning void and leaves only this helper: after a failure here the
  // calling test still runs on.
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// The fetcher is built without options, so there is no partial folder here; each test gets a new
// temporary folder to serve as the release index.
class FolderTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"releases_test"};
  Releases fetcher_;
  base::Context ctx_;
};

TEST_F(FolderTest, ReadsFilesOfAFolder) {
  base::WriteFileAtomic(tmp_.path() + "/channels.json", "{}", 0644);
  fs::create_directories(tmp_.path() + "/v1.2.0");
  base::WriteFileAtomic(tmp_.path() + "/v1.2.0/manifest.json", "manifest", 0644);
  // The limit is inclusive: "{}" is 2 bytes and passes with a limit of 2, while the same file is
  // refused below with a limit of 1.
  EXPECT_EQ(fetcher_.Fetch(ctx_, tmp_.path(), "channels.json", 2, nullptr), "{}");
  std::vector<std::pair<int64_t, int64_t>> seen;
  // The same folder given as a file address, with a name that reaches into a subfolder. The last
  // progress call must report 8 of 8, the length of "manifest".
  EXPECT_EQ(fetcher_.Fetch(ctx_, "file://" + tmp_.path(), "v1.2.0/manifest.json", 100,
                           [&](int64_t d, int64_t t) { seen.emplace_back(d, t); }),
            "manifest");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{8, 8}));
  EXPECT_EQ(
      base::FailureText([&] { fetcher_.Fetch(ctx_, tmp_.path(), "channels.json", 1, nullptr); }),
      "releases: channels.json is larger than 1 bytes");
  EXPECT_TRUE(port::IsNotExist(
      base::Thrown([&] { fetcher_.Fetch(ctx_, tmp_.path(), "none.json", 10, nullptr); })));
  // ".." is refused wherever it stands in the name, not just as a path element: "a..b" could not
  // leave the folder, yet it fails like "../x".
  for (const char* name : {"", "../x", "a..b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(base::FailureText([&] { fetcher_.Fetch(ctx_, tmp_.path(), name, 10, nullptr); }),
              fmt::format("releases: \"{}\" is not a file of a release", name));
  }
}

// A release index on loopback. Files are served whole, or cut after a number of bytes once; each
// may carry an entity tag, a modification date, or neither.
class Index {
 public:
  struct File {
    std::string body;
    std::string etag;
    std::string modified;
    int64_t cut = -1;   // the next answer stops after this many body bytes
    int status = 0;     // when set, every answer is this status
    std::string range;  // when set, a range request is answered 206 with this Content-Range
  };

  // The handler captures this, so an Index has to stay where it was built.
  Index()
      : server_(TestServer::Options{},
                [this](const Exchange& ex, const base::Context&) { return Serve(ex); }) {}

  std::string Url() const { return server_.Url("/releases/"); }
  // Replaces the whole entry, so whatever the new File leaves out falls back to its default:
  // putting {.status = 416} over a file also drops its body and its tag. Tests use this to change
  // a file between two fetches, and to arm a cut again.
  void Put(const std::string& name, File f) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(f);
  }
  std::vector<Exchange> Exchanges() const { return server_.Exchanges(); }

 private:
  // Picks the answer in a fixed order: 404 for an unknown name, the forced status, the forced
  // Content-Range, a true partial answer, the whole body. The cut comes last and applies to
  // whichever body was chosen. The lock is held throughout because f refers into files_ and its
  // cut is written back.
  Answer Serve(const Exchange& ex) {
    std::lock_guard lock(mu_);
    auto it = files_.find(ex.target.substr(std::string_view("/releases/").size()));
    if (!ex.target.starts_with("/releases/") || it == files_.end()) return Reply(404, "no");
    File& f = it->second;
    if (f.status != 0) return Reply(f.status, "status");
    std::vector<std::pair<std::string, std::string>> headers;
    if (!f.etag.empty()) headers.emplace_back("ETag", f.etag);
    if (!f.modified.empty()) headers.emplace_back("Last-Modified", f.modified);
    std::string body = f.body;
    int status = 200;
    std::string range = ex.header.Get("Range");
    std::string if_range = ex.header.Get("If-Range");
    // An absent If-Range must not count as a match: without the first test, an empty header would
    // equal the empty etag or date of a file that has none.
    bool fits = !if_range.empty() && (if_range == f.etag || if_range == f.modified);
    // The forced range goes out without looking at If-Range, and the body is still the whole file;
    // only the header is meant to be wrong, so the fetcher has to judge by it.
    if (!f.range.empty() && !range.empty()) {
      status = 206;
      headers.emplace_back("Content-Range", f.range);
    } else if (range.starts_with("bytes=") && fits) {
      // Takes the number between "bytes=" (6 characters) and the closing dash: "bytes=400000-" has
      // 13 characters, so 6 are taken from position 6, giving 400000. Only this open-ended form is
      // understood.
      int64_t from = std::stoll(range.substr(6, range.size() - 7));
      if (from >= static_cast<int64_t>(body.size())) return Reply(416, "");
      status = 206;
      // The last position is inclusive: resuming 100,000 bytes from 40,000 announces "bytes
      // 40000-99999/100000" and leaves a body of 60,000.
      headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
      body = body.substr(static_cast<size_t>(from));
    }
    if (f.cut < 0) return Reply(status, body, headers);
    // The head announces the whole body; the connection closes after the cut.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status,
                                   status == 200 ? "OK" : "Partial Content", body.size());
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    // On a partial answer the cut counts from the start of the remaining bytes, not from the start
    // of the file.
    std::string sent = body.substr(0, static_cast<size_t>(f.cut));
    // A cut serves one answer only. The next request for the name gets everything it asks for,
    // which is what lets a second fetch complete without another Put.
    f.cut = -1;
    // Closing short of the announced Content-Length is what makes the client see a broken download
    // and not a short file.
    return Answer{.raw = head + sent, .close = true};
  }

  mutable std::mutex mu_;  // guards files_
  std::map<std::string, File> files_;
  // Declared last so that it is built after, and destroyed before, the mutex and the map its
  // handler uses.
  TestServer server_;
};

class HttpTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder; the fetcher does, which is how a test can check its
  // mode. A test that writes files of its own here needs a fetch to have run first.
  std::string Partial() const { return tmp_.path() + "/downloads"; }
  Releases Resuming() { return Releases(Releases::Options{.Partial = Partial()}); }
  // The partial files of one name.
  std::string Stem(const std::string& name) {
    // The stem hashes the full address, so the part must be looked up with the same base and name
    // that were given to Fetch.
    return Partial() + "/" + PartStem(index_.Url() + name);
  }

  base::TempDir tmp_{"releases_http_test"};
  Index index_;
  base::Context ctx_;
};

TEST_F(HttpTest, FetchesWithinTheLimit) {
  index_.Put("v1.2.0/manifest.json", {.body = "manifest"});
  index_.Put("exact", {.body = std::string(1000, 'x')});
  index_.Put("over", {.body = std::string(1001, 'x')});
  index_.Put("announced", {.body = std::string(5000, 'x'), .cut = 0});
  index_.Put("gone", {.status = 410});
  index_.Put("broken", {.status = 500});
  // The same expectations hold in memory and through the partial folder, so both paths run every
  // check.
  for (Releases r : {Releases(), Resuming()}) {
    // The trace text is itself a fetch. It is the first request the server sees, and the check of
    // Exchanges()[0] after the loop relies on that.
    SCOPED_TRACE(r.Fetch(ctx_, index_.Url(), "v1.2.0/manifest.json", 100, nullptr));
    EXPECT_EQ(r.Fetch(ctx_, index_.Url(), "exact", 1000, nullptr).size(), 1000u);
    EXPECT_EQ(base::FailureText([&] { r.Fetch(ctx_, index_.Url(), "over", 1000, nullptr); }),
              "releases: over is larger than 1000 bytes");
    // Put again in each round because an answer uses up the cut. The head announces 5,000 bytes
    // and no body follows, so the message about the limit, in place of one about a broken
    // connection, shows that the announced length alone led to the refusal.
    index_.Put("announced", {.body = std::string(5000, 'x'), .cut = 0});
    EXPECT_EQ(base::FailureText([&] { r.Fetch(ctx_, index_.Url(), "announced", 1000, nullptr); }),
              "releases: announced is larger than 1000 bytes");
    std::exception_ptr missing =
        base::Thrown([&] { r.Fetch(ctx_, index_.Url(), "channels.json.minisig", 100, nullptr); });
    EXPECT_TRUE(port::IsNotExist(missing));
    EXPECT_EQ(base::TextOf(missing), "releases: " + index_.Url() +
                                         "channels.json.minisig answered 404 Not Found: No such "
                                         "file or directory");
    EXPECT_TRUE(
        port::IsNotExist(base::Thrown([&] { r.Fetch(ctx_, index_.Url(), "gone", 9, nullptr); })));
    EXPECT_EQ(base::FailureText([&] { r.Fetch(ctx_, index_.Url(), "broken", 9, nullptr); }),
              "releases: " + index_.Url() + "broken answered 500 Internal Server Error");
  }
  EXPECT_EQ(index_.Exchanges()[0].target, "/releases/v1.2.0/manifest.json");
  // A password in the address is masked in failures.
  std::string with_user = index_.Url();
  // The first "//" is the one after the scheme, so the user and password land directly before the
  // host.
  with_user.replace(with_user.find("//"), 2, "//me:secret@");
  std::string text =
      base::FailureText([&] { Releases().Fetch(ctx_, with_user, "broken", 9, nullptr); });
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("me:xxxxx@"), std::string::npos) << text;
}

// A body cut after 400,000 of 1,000,000 bytes is resumed from there when the server names the
// file's version, by an entity tag or a modification date.
TEST_F(HttpTest, ResumesACutDownload) {
  const std::string body = Bytes(1'000'000);
  struct Case {
    std::string etag, modified;
  } cases[] = {{"\"v1\"", ""}, {"", "Tue, 29 Dec 2026 10:00:00 GMT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.etag + c.modified);
    // The case's index goes into the name, giving each case an address, and with it a stem, of its
    // own; no case can find parts of the one before.
    const std::string name = "objects/sha256/ab/" + std::to_string(&c - cases) + ".zst";
    index_.Put(name, {.body = body, .etag = c.etag, .modified = c.modified, .cut = 400'000});
    Releases r = Resuming();
    EXPECT_TRUE(base::Thrown([&] { r.Fetch(ctx_, index_.Url(), name, 2'000'000, nullptr); }));
    EXPECT_EQ(fs::file_size(Stem(name) + ".part"), 400'000u);
    // A failed fetch must give up its lock too, or the retry would find it held and go on in
    // memory without resuming.
    EXPECT_FALSE(fs::exists(Stem(name) + ".part.lock"));
    std::vector<std::pair<int64_t, int64_t>> seen;
    std::string got = r.Fetch(ctx_, index_.Url(), name, 2'000'000,
                              [&](int64_t d, int64_t t) { seen.emplace_back(d, t); });
    EXPECT_EQ(got, body);
    Exchange last = index_.Exchanges().back();
    EXPECT_EQ(last.header.Get("Range"), "bytes=400000-");
    EXPECT_EQ(last.header.Get("If-Range"), c.etag.empty() ? c.modified : c.etag);
    ASSERT_FALSE(seen.empty());
    // Progress counts the stored bytes: the first report already lies above 400,000, and the total
    // is the whole file, not the 600,000 bytes still to come.
    EXPECT_GT(seen.front().first, 400'000);
    EXPECT_EQ(seen.front().second, 1'000'000);
    EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{1'000'000, 1'000'000}));
    // Done: nothing of it stays.
    EXPECT_FALSE(fs::exists(Stem(name) + ".part"));
    EXPECT_FALSE(fs::exists(Stem(name) + ".part.json"));
  }
  EXPECT_EQ(fs::status(Partial()).permissions(), fs::perms(0700));
}

TEST_F(HttpTest, WithoutAValidatorACutDownloadStartsOver) {
  const std::string body = Bytes(100'000);
  index_.Put("patch", {.body = body, .cut = 40'000});
  Releases r = Resuming();
  EXPECT_TRUE(base::Thrown([&] { r.Fetch(ctx_, index_.Url(), "patch", 200'000, nullptr); }));
  // With neither tag nor date nothing could show that the stored bytes belong to the version
  // served later, so the 40,000 bytes received are not kept.
  EXPECT_FALSE(fs::exists(Stem("patch") + ".part"));
  EXPECT_FALSE(fs::exists(Stem("patch") + ".part.json"));
  EXPECT_EQ(r.Fetch(ctx_, index_.Url(), "patch", 200'000, nullptr), body);
  EXPECT_EQ(index_.Exchanges().back().header.Get("Range"), "");
}

TEST_F(HttpTest, RangesThatDoNotFitDropTheParts) {
  const std::string body = Bytes(100'000);
  struct Case {
    std::string range;  // the server's Content-Range for a range request
    std::string want;
  } cases[] = {
      {"bytes 0-99999/100000",
       "releases: {}f answered the range \"bytes 0-99999/100000\", not from 40000"},
      {"bytes */100000", "releases: {}f answered the range \"bytes */100000\", not from 40000"},
  };
  // The first range starts at 0 and the second names no start at all; neither continues the 40,000
  // stored bytes. Dropping the parts lets the next round begin afresh with the same name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    index_.Put("f", {.body = body, .etag = "\"t\"", .cut = 40'000});
    Releases r = Resuming();
    EXPECT_TRUE(base::Thrown([&] { r.Fetch(ctx_, index_.Url(), "f", 200'000, nullptr); }));
    // Without a stored part the second fetch would send no Range, and the forced answer would
    // never be used.
    ASSERT_TRUE(fs::exists(Stem("f") + ".part"));
    index_.Put("f", {.body = body, .etag = "\"t\"", .range = c.range});
    // The expected text is a format string known only at run time, hence fmt::runtime; its one
    // placeholder takes the index address.
    EXPECT_EQ(base::FailureText([&] { r.Fetch(ctx_, index_.Url(), "f", 200'000, nullptr); }),
              fmt::format(fmt::runtime(c.want), index_.Url()));
    EXPECT_FALSE(fs::exists(Stem("f") + ".part"));
    EXPECT_FALSE(fs::exists(Stem("f") + ".part.json"));
  }
  // A file that changed meanwhile (another tag) comes whole, from byte 0.
  index_.Put("f", {.body = body, .etag = "\"t\"", .cut = 40'000});
  Releases r = Resuming();
  EXPECT_TRUE(base::Thrown([&] { r.Fetch(ctx_, index_.Url(), "f", 200'000, nullptr); }));
  std::string changed = Bytes(120'000);
  // The stored tag "t" no longer matches, so the server answers 200 with all 120,000 bytes. The
  // result must equal the new body alone, with none of the 40,000 old bytes in front.
  index_.Put("f", {.body = changed, .etag = "\"u\""});
  EXPECT_EQ(r.Fetch(ctx_, index_.Url(), "f", 200'000, nullptr), changed);
  // 416: dropped.
  index_.Put("g", {.body = body, .etag = "\"t\"", .cut = 40'000});
  EXPECT_TRUE(base::Thrown([&] { r.Fetch(ctx_, index_.Url(), "g", 200'000, nullptr); }));
  index_.Put("g", {.status = 416});
  EXPECT_EQ(base::FailureText([&] { r.Fetch(ctx_, index_.Url(), "g", 200'000, nullptr); }),
            "releases: " + index_.Url() + "g answered 416 Requested Range Not Satisfiable");
  EXPECT_FALSE(fs::exists(Stem("g") + ".part"));
}

TEST_F(HttpTest, LocksAndTheSweep) {
  const std::string body = Bytes(100'000);
  index_.Put("f", {.body = body, .etag = "\"t\"", .cut = 40'000});
  Releases r = Resuming();
  EXPECT_TRUE(base::Thrown([&] { r.Fetch(ctx_, index_.Url(), "f", 200'000, nullptr); }));
  // Another fetch holds the download: this one goes on in memory and leaves the parts alone.
  base::WriteFileAtomic(Stem("f") + ".part.lock", "", 0600);
  EXPECT_EQ(r.Fetch(ctx_, index_.Url(), "f", 200'000, nullptr), body);
  EXPECT_EQ(index_.Exchanges().back().header.Get("Range"), "");
  EXPECT_EQ(fs::file_size(Stem("f") + ".part"), 40'000u);
  EXPECT_TRUE(fs::exists(Stem("f") + ".part.lock"));
  // A lock 12 minutes old is passed over and removed; the fetch after it resumes.
  Age(Stem("f") + ".part.lock", 12 * base::kMinute);
  EXPECT_EQ(r.Fetch(ctx_, index_.Url(), "f", 200'000, nullptr), body);
  EXPECT_EQ(index_.Exchanges().back().header.Get("Range"), "");
  EXPECT_FALSE(fs::exists(Stem("f") + ".part.lock"));
  // Other downloads' leftovers: 8 days old go with the next completed download, 6 days stay.
  base::WriteFileAtomic(Partial() + "/old.part", "", 0600);
  base::WriteFileAtomic(Partial() + "/recent.part", "", 0600);
  Age(Partial() + "/old.part", 8 * 24 * base::kHour);
  Age(Partial() + "/recent.part", 6 * 24 * base::kHour);
  // This fetch finds no lock, resumes from 40,000 and completes, and completing is what starts the
  // sweep. kSweepAfter is 7 days, so the two files lie one day to either side of it.
  EXPECT_EQ(r.Fetch(ctx_, index_.Url(), "f", 200'000, nullptr), body);
  EXPECT_EQ(index_.Exchanges().back().header.Get("Range"), "bytes=40000-");
  EXPECT_FALSE(fs::exists(Partial() + "/old.part"));
  EXPECT_TRUE(fs::exists(Partial() + "/recent.part"));
  EXPECT_EQ(fs::status(Partial() + "/recent.part").permissions(), fs::perms(0600));
}

// The index's documents signed by the real minisign, in its default and its legacy form, read
// through the fetcher; the manifest's first answer is cut, and the read after it resumes.
TEST_F(HttpTest, ReadsASignedIndexAndResumes) {
  const std::string dir = tmp_.path() + "/keys";
  fs::create_directories(dir);
  auto sh = [](const std::string& cmd) {
    auto [out, code] = base::testing::RunShell(cmd + " 2>&1");
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
  };
  // -W makes a key pair without a password, so the signing commands below can run without a
  // prompt.
  sh("cd " + dir + " && minisign -G -W -p pub -s sec");
  const std::string channels = R"({"format":1,"serial":4,"channels":{"stable":)"
                               R"({"version":"v1.4.0","rollout":100}}})";
  // The padding lifts the manifest above 300,000 bytes, well past the cut at 100,000.
  const std::string manifest = R"({"format":1,"version":"v1.4.0","packages":{},"objects":{},)"
                               R"("padding":")" +
                               Bytes(300'000) + "\"}";
  base::WriteFileAtomic(dir + "/channels.json", channels, 0644);
  base::WriteFileAtomic(dir + "/manifest.json", manifest, 0644);
  // Signing writes the signature next to the document as channels.json.minisig. The manifest is
  // signed with -l, the legacy form, so that both forms go through the one key.
  sh("cd " + dir + " && minisign -S -s sec -m channels.json -t 'serial 4'");
  sh("cd " + dir + " && minisign -S -l -s sec -m manifest.json");
  const std::string key_text = base::ReadFile(dir + "/pub");
  release::PublicKey key = release::ParsePublicKey(key_text);
  index_.Put("channels.json", {.body = channels, .etag = "\"c\""});
  index_.Put("channels.json.minisig", {.body = base::ReadFile(dir + "/channels.json.minisig")});
  index_.Put("v1.4.0/manifest.json", {.body = manifest, .etag = "\"m\"", .cut = 100'000});
  index_.Put("v1.4.0/manifest.json.minisig",
             {.body = base::ReadFile(dir + "/manifest.json.minisig")});
  Releases r = Resuming();
  // ReadSigned knows only names; this binds them to the index address and the resuming fetcher.
  release::FetchFn fetch = [&](const base::Context& ctx, std::string_view name, int64_t max,
                               const port::FetchProgressFn& progress) {
    return r.Fetch(ctx, index_.Url(), name, max, progress);
  };
  release::Signed c = release::ReadSigned(ctx_, fetch, "channels.json", 1 << 20, key);
  EXPECT_EQ(c.data, channels);
  EXPECT_EQ(c.unchecked, "");
  // The cut first answer surfaces as ErrUnread, and the part it left lets the repeated call below
  // succeed.
  EXPECT_TRUE(
      base::Throws([&] { release::ReadSigned(ctx_, fetch, "v1.4.0/manifest.json", 16 << 20, key); },
                   release::ErrUnread));
  release::Signed m = release::ReadSigned(ctx_, fetch, "v1.4.0/manifest.json", 16 << 20, key);
  EXPECT_EQ(m.data, manifest);
  std::vector<Exchange> ex = index_.Exchanges();
  bool resumed = false;
  // Searches all exchanges, since the manifest's request is not the only one its read makes: the
  // signature is fetched as well.
  for (const Exchange& e : ex) {
    resumed = resumed || (e.target == "/releases/v1.4.0/manifest.json" &&
                          e.header.Get("Range") == "bytes=100000-");
  }
  EXPECT_TRUE(resumed);
  // Without a key nothing is checked, and no signature is asked for.
  size_t asked = index_.Exchanges().size();
  release::Signed plain = release::ReadSigned(ctx_, fetch, "channels.json", 1 << 20, std::nullopt);
  EXPECT_EQ(plain.unchecked, "no update.key is set");
  // One more request, for the document itself; a second would mean that the signature had been
  // fetched without a key to check it.
  EXPECT_EQ(index_.Exchanges().size(), asked + 1);
  // A changed document, and an index without the signature.
  index_.Put("channels.json", {.body = channels + " "});
  // A single added space breaks the signature, although the JSON still means the same.
  EXPECT_EQ(
      base::FailureText([&] { release::ReadSigned(ctx_, fetch, "channels.json", 1 << 20, key); }),
      "channels.json refused: release: the signature does not match: the file was changed, "
      "or signed by another key");
  index_.Put("channels.json.minisig", {.status = 404});
  EXPECT_EQ(
      base::FailureText([&] { release::ReadSigned(ctx_, fetch, "channels.json", 1 << 20, key); }),
      "channels.json refused: the index carries no signature (no channels.json.minisig)");
  // An oversized signature file is reported as unread, unlike the missing one above, which has a
  // refusal text of its own.
  index_.Put("channels.json.minisig", {.body = std::string(70'000, 'x')});
  EXPECT_TRUE(base::Throws([&] { release::ReadSigned(ctx_, fetch, "channels.json", 1 << 20, key); },
                           release::ErrUnread));
  index_.Put("channels.json", {.status = 503});
  EXPECT_TRUE(base::Throws([&] { release::ReadSigned(ctx_, fetch, "channels.json", 1 << 20, key); },
                           release::ErrUnread));
}

}  // namespace
}  // namespace quav::releases
