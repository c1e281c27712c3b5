#include "app/internal/hostlog/hostlog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "base/error_testing.h"
#include "base/file.h"
#include "base/json.h"
#include "base/temp_dir.h"

namespace quav::hostlog {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Pair;

class HostLogTest : public testing::Test {
 protected:
  base::TempDir tmp_{"hostlog_test"};
  void SetUp() override { dir_ = tmp_.path(); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& text) const {
    base::WriteFileAtomic(P(name), text);
  }
  std::string Get(const std::string& name) const { return base::ReadFile(P(name)); }
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<Entry> ReadAll(int level = base::log::kInfo, std::string_view text = "",
                             int limit = 100000) const {
    return Read(dir_, level, std::nullopt, text, limit);
  }

  std::string dir_;
};

// A line as the logger writes it, with the message and the given time.
std::string Line(std::string_view msg, std::string_view time = "2026-05-01T10:00:00.000Z",
                 std::string_view level = "INFO") {
  return fmt::format(R"({{"time":"{}","level":"{}","msg":"{}"}})", time, level, msg) + "\n";
}

// A line whose time is `second` seconds into the day, so that lines sort by it.
std::string LineAt(std::string_view msg, int second) {
  return Line(msg, fmt::format("2026-05-01T{:02d}:{:02d}:{:02d}Z", second / 3600, second / 60 % 60,
                               second % 60));
}

std::vector<std::string> Msgs(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Msg);
  return out;
}

TEST_F(HostLogTest, OpenCreatesTheFileOwnerOnlyAndAppends) {
  Put("host.log", Line("before"));
  auto log = Log::Open(dir_);
  EXPECT_EQ(log->options().MaxBytes, 10 * 1024 * 1024);
  EXPECT_EQ(log->options().Keep, 3);
  EXPECT_EQ(log->Write(Line("after")), Line("after").size());
  EXPECT_EQ(Get("host.log"), Line("before") + Line("after"));
  log->Close();

  fs::remove(P("host.log"));
  log = Log::Open(dir_);
  struct stat st;
  ASSERT_EQ(::stat(P("host.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostLogTest, OpenFailsInAMissingFolder) {
  EXPECT_TRUE(base::ThrowsErrno([&] { Log::Open(dir_ + "/absent"); }, ENOENT));
}

TEST_F(HostLogTest, RotatesBeforeARecordThatWouldPassMaxBytes) {
  struct Case {
    const char* name;
    int64_t existing;                // bytes already in host.log when opened
    std::vector<size_t> records;     // sizes written one after another
    std::vector<std::string> files;  // contents (as record sizes) of host.log, .1, .2 ...
  } cases[] = {
      {"fits exactly", 0, {4, 6}, {"4 6"}},
      {"one byte over", 0, {4, 7}, {"7", "4"}},
      {"first record into an empty file never rotates", 0, {25, 3}, {"3", "25"}},
      {"the size of the file opened counts", 8, {3}, {"3", "8"}},
      {"each rotation shifts the older files", 0, {10, 10, 10}, {"10", "10", "10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (c.existing > 0) Put("host.log", std::string(c.existing - 1, 'x') + "\n");
    auto log = Log::Open(dir_, {.MaxBytes = 10, .Keep = 5});
    for (size_t n : c.records) log->Write(std::string(n - 1, 'a' + n % 26) + "\n");
    log->Close();
    for (size_t i = 0; i < c.files.size(); ++i) {
      std::string name = i == 0 ? "host.log" : "host.log." + std::to_string(i);
      std::string got = Get(name);
      std::string sizes;
      size_t start = 0;
      while (start < got.size()) {
        size_t nl = got.find('\n', start);
        if (!sizes.empty()) sizes += " ";
        sizes += std::to_string(nl - start + 1);
        start = nl + 1;
      }
      EXPECT_EQ(sizes, c.files[i]) << name;
    }
    EXPECT_EQ(Files().size(), c.files.size());
  }
}

TEST_F(HostLogTest, ManyRotationsKeepAtMostFourFilesWithTheNewestRecords) {
  auto log = Log::Open(dir_, {.MaxBytes = 200});
  for (int i = 0; i < 100; ++i) log->Write(LineAt(fmt::format("m{:03d}", i), i));
  log->Close();
  EXPECT_THAT(Files(), ElementsAre("host.log", "host.log.1", "host.log.2", "host.log.3"));
  // Each file holds as many whole lines as fit; the current one the remainder; the oldest went.
  size_t per = 200 / LineAt("m000", 0).size();
  ASSERT_GT(per, 1u);
  size_t kept = (100 % per == 0 ? per : 100 % per) + 3 * per;
  std::vector<std::string> want;
  for (int i = 99; i >= 100 - static_cast<int>(kept); --i)
    want.push_back(fmt::format("m{:03d}", i));
  EXPECT_THAT(Msgs(ReadAll()), ElementsAreArray(want));
}

TEST_F(HostLogTest, ClosedLogWritesNothing) {
  auto log = Log::Open(dir_);
  base::log::Logger logger = log->Logger();
  log->Close();
  log->Close();  // a second close is no failure
  try {
    log->Write(Line("late"));
    FAIL() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrClosed));
    EXPECT_STREQ(e.what(), "file already closed");
  }
  logger.Info("late too");
  log.reset();
  logger.Info("after the log went away");
  EXPECT_EQ(Get("host.log"), "");
}

TEST_F(HostLogTest, LoggerWritesJSONLinesAtItsLevel) {
  auto log = Log::Open(dir_, {.Level = base::log::kWarn});
  base::log::Logger logger = log->Logger();
  logger.Info("quiet");
  logger.Warn("loud", {{"zeta", 1}, {"alpha", "two"}, {"ok", true}});
  logger.Log(base::log::kWarn + 2, "between");
  log->Close();

  std::string text = Get("host.log");
  std::string first = text.substr(0, text.find('\n'));
  // time, level, msg, then the attributes in the record's order.
  base::json::Reader r(first);
  std::vector<std::string> keys;
  for (auto t = r.Next(); t != base::json::Token::kEnd; t = r.Next()) {
    if (t == base::json::Token::kString && r.IsKey()) keys.push_back(r.Str());
  }
  EXPECT_THAT(keys, ElementsAre("time", "level", "msg", "zeta", "alpha", "ok"));

  std::vector<Entry> got = ReadAll(base::log::kDebug);
  ASSERT_EQ(got.size(), 2u);
  // Both may bear the same millisecond; then they keep the file's order.
  const Entry& loud = got[0].Msg == "loud" ? got[0] : got[1];
  const Entry& between = got[0].Msg == "loud" ? got[1] : got[0];
  EXPECT_EQ(between.Msg, "between");
  EXPECT_EQ(loud.Level, "WARN");
  EXPECT_THAT(loud.Attrs, ElementsAre(Pair("alpha", "two"), Pair("ok", "true"), Pair("zeta", "1")));
  EXPECT_EQ(between.Level, "WARN+2");
  EXPECT_LE(loud.At, between.At);
  EXPECT_GT(loud.At, base::Now() - std::chrono::hours(1));
}

TEST_F(HostLogTest, ReadLimits) {
  {
    auto log = Log::Open(dir_, {.MaxBytes = 5000, .Keep = 20});
    for (int i = 0; i < 250; ++i) log->Write(LineAt(fmt::format("m{:03d}", i), i));
  }
  EXPECT_EQ(ReadAll(base::log::kInfo, "", 0).size(), 200u);
  EXPECT_EQ(ReadAll(base::log::kInfo, "", -3).size(), 200u);
  EXPECT_EQ(ReadAll(base::log::kInfo, "", 1000).size(), 250u);
  EXPECT_THAT(Msgs(ReadAll(base::log::kInfo, "", 2)), ElementsAre("m249", "m248"));
}

TEST_F(HostLogTest, ReadStopsAtTheFileThatReachesTheLimit) {
  Put("host.log", Line("a1", "2026-05-01T10:00:05Z") + Line("a2", "2026-05-01T10:00:06Z"));
  Put("host.log.1", Line("b1", "2026-05-01T10:00:03Z") + Line("b2", "2026-05-01T10:00:04Z"));
  Put("host.log.2", Line("c1", "2026-05-01T10:00:01Z") + Line("c2", "2026-05-01T10:00:02Z"));
  // Reading a fourth file would fail on its over-long line.
  Put("host.log.3", std::string(kMaxLine + 10, 'x') + "\n");
  EXPECT_THAT(Msgs(ReadAll(base::log::kInfo, "", 5)), ElementsAre("a2", "a1", "b2", "b1", "c2"));
  EXPECT_THROW(ReadAll(base::log::kInfo, "", 7), ReadError);
}

TEST_F(HostLogTest, ReadFollowsTheFilesUntilTheFirstGap) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::vector<std::string> msgs;
  } cases[] = {
      {"no host.log, a first rotated file", {"host.log.1"}, {"host.log.1"}},
      {"a gap after host.log", {"host.log", "host.log.2"}, {"host.log"}},
      {"no files", {}, {}},
      {"all", {"host.log", "host.log.1", "host.log.2"}, {"host.log", "host.log.1", "host.log.2"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& f : c.present) Put(f, Line(f));
    EXPECT_THAT(Msgs(ReadAll()), ElementsAreArray(c.msgs)) << c.name;
  }
  fs::remove_all(dir_);
  EXPECT_THAT(ReadAll(), IsEmpty()) << "a missing folder has no entries";
}

TEST_F(HostLogTest, ReadsAtMostSixtySixFiles) {
  for (int i = 0; i <= 70; ++i) {
    Put(i == 0 ? "host.log" : "host.log." + std::to_string(i), Line(std::to_string(i)));
  }
  std::vector<Entry> got = ReadAll();
  ASSERT_EQ(got.size(), 66u);
  EXPECT_EQ(got.back().Msg, "65");
}

TEST_F(HostLogTest, LevelFilter) {
  std::string text;
  for (const char* level : {"DEBUG", "INFO", "INFO+2", "warn", "ERROR", "", "verbose", "DEBUG+3"}) {
    text += Line(level, "2026-05-01T10:00:00Z", level);
  }
  Put("host.log", text);
  struct Case {
    int lowest;
    std::vector<std::string> msgs;  // in file order (all times are equal)
  } cases[] = {
      {base::log::kDebug, {"DEBUG", "INFO", "INFO+2", "warn", "ERROR", "", "verbose", "DEBUG+3"}},
      {base::log::kInfo, {"INFO", "INFO+2", "warn", "ERROR", "", "verbose"}},
      {base::log::kInfo + 2, {"INFO+2", "warn", "ERROR", "", "verbose"}},
      {base::log::kWarn, {"warn", "ERROR", "", "verbose"}},
      {base::log::kError + 1, {"", "verbose"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Msgs(ReadAll(c.lowest)), ElementsAreArray(c.msgs)) << c.lowest;
  }
}

TEST_F(HostLogTest, SinceFilterAndOrderWithinAFile) {
  Put("host.log", Line("t2", "2026-05-01T10:00:02Z") + Line("t1", "2026-05-01T10:00:01Z") +
                      Line("t3a", "2026-05-01T10:00:03.5+00:00") +
                      Line("t3b", "2026-05-01T12:00:03.5+02:00") + Line("bad", "yesterday"));
  EXPECT_THAT(Msgs(ReadAll()), ElementsAre("t3a", "t3b", "t2", "t1", "bad"));
  std::optional<base::Time> since = base::ParseRFC3339("2026-05-01T10:00:02Z");
  EXPECT_THAT(Msgs(Read(dir_, base::log::kInfo, since, "", 0)), ElementsAre("t3a", "t3b", "t2"));
  EXPECT_EQ(ReadAll().back().At, base::Time{}) << "an unreadable time is the zero time";
}

TEST_F(HostLogTest, TextFilterLooksAtTheWholeLineInAnyCase) {
  Put("host.log",
      R"({"time":"2026-05-01T10:00:00Z","level":"INFO","msg":"Store Opened","Path":"/A/b"})"
      "\n"
      R"({"time":"2026-05-01T10:00:00Z","level":"INFO","msg":"Ärger im Büro"})"
      "\n");
  struct Case {
    const char* text;
    std::vector<std::string> msgs;
  } cases[] = {
      {"", {"Store Opened", "Ärger im Büro"}},
      {"store opened", {"Store Opened"}},
      {"STORE", {"Store Opened"}},
      {"path", {"Store Opened"}},  // a key name
      {"/a/B", {"Store Opened"}},  // a value
      {"\"level\":\"info\"", {"Store Opened", "Ärger im Büro"}},
      {"ÄRGER IM BÜRO", {"Ärger im Büro"}},
      {"absent", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Msgs(ReadAll(base::log::kInfo, c.text)), ElementsAreArray(c.msgs)) << c.text;
  }
}

// Lines that cannot hold an ASCII text are passed over in bulk: every one that does is still
// found, whatever its case, wherever it stands in a line and however the lines fall across the
// reads, and so is one whose characters Unicode's lowering turns into the text's letters.
TEST_F(HostLogTest, TheTextFilterFindsEveryLineThatHoldsIt) {
  const char* forms[] = {"upload stalled", "UPLOAD STALLED", "Upload Stalled", "uPlOaD sTaLlEd"};
  const char* misses[] = {"upload stalle", "pload stalled", "upload  stalled", "upload-stalled"};
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 4000; ++i) {
    // Pads of many lengths, some past a read of 64 KiB, so that lines straddle the reads.
    std::string pad(static_cast<size_t>(i * 37 % 3000 + (i % 997 == 0 ? 70000 : 0)), 'p');
    std::string note = misses[i % 4];
    if (i % 7 == 0) {
      want.push_back("m" + std::to_string(i));
      note = forms[i % 4];
    }
    std::string body = i % 3 == 0 ? note + pad : i % 3 == 1 ? pad + note : pad + note + pad;
    if (i % 11 == 0) body += "Ärger";  // a byte past ASCII in the line
    text += fmt::format(R"({{"time":"2026-05-01T10:00:00Z","level":"INFO","msg":"m{}","b":"{}"}})",
                        i, body) +
            "\n";
  }
  // The last line ends the file without its line end, the text at its very end.
  text += R"({"time":"2026-05-01T10:00:00Z","level":"INFO","msg":"last","b":"x upload stalled"})";
  want.push_back("last");
  Put("host.log", text);
  EXPECT_THAT(Msgs(ReadAll(base::log::kInfo, "Upload stalled")), ElementsAreArray(want));

  // The Kelvin sign and the dotted capital I lower to ASCII letters.
  const std::string kelvin =
                        "\u212A"
                        "elvin",
                    dotted =
                        "\u0130"
                        "ce";
  Put("host.log", Line(kelvin) + Line(dotted) + Line("plain") + std::string(R"({"msg":"nul)") +
                      '\0' + R"( kelvin"})" + "\n");
  EXPECT_THAT(Msgs(ReadAll(base::log::kInfo, "kelvin")), ElementsAre(kelvin));
  EXPECT_THAT(Msgs(ReadAll(base::log::kInfo, "ice")), ElementsAre(dotted));
  EXPECT_THAT(Msgs(ReadAll(base::log::kInfo, "p")), ElementsAre("plain"));
}

TEST(CandidateTest, TheFirstPlaceTheNeedleMayStandOrABytePastASCII) {
  const std::string long_miss = std::string(40, 'x') + "abd" + std::string(40, 'y');
  struct Case {
    std::string s, needle;
    size_t at;
  } cases[] = {
      {"", "a", std::string::npos},
      {"xxABCxx", "abc", 2},
      {"abc", "abc", 0},
      {"xxab", "abc", std::string::npos},
      {long_miss + "ABC", "abc", long_miss.size()},
      {long_miss + "\xc3\xa4" + "abc", "abc", long_miss.size()},
      {std::string(33, 'a') + "[", "{", std::string::npos},  // '[' is '{' with its case bit off
      {std::string(20, 'q') + "A B", "a b", 20},
      {std::string(20, 'q') + "a@b", "a`b", std::string::npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Candidate(c.s, c.needle), c.at) << c.s << " / " << c.needle;
    EXPECT_EQ(internal::CandidateNarrow(c.s, c.needle), c.at) << c.s << " / " << c.needle;
  }
}

TEST_F(HostLogTest, AttributesReadBackAsText) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"1.50", "1.50"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"-0.5e-10", "-0.5e-10"},
      {"\"a b\"", "a b"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {"[1,\"x\",[true,null]]", "[1 x [true <nil>]]"},
      {"{}", "map[]"},
      {"{\"b\":2,\"a\":{\"d\":[1],\"c\":\"z\"}}", "map[a:map[c:z d:[1]] b:2]"},
      {"[{\"k\":1}]", "[map[k:1]]"},
  };
  std::string text;
  for (const Case& c : cases) {
    text += fmt::format(R"({{"time":"2026-05-01T10:00:00Z","level":"INFO","msg":"m","v":{}}})",
                        c.json) +
            "\n";
  }
  Put("host.log", text);
  std::vector<Entry> got = ReadAll();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_THAT(got[i].Attrs, ElementsAre(Pair("v", cases[i].text))) << cases[i].json;
  }
}

TEST_F(HostLogTest, TheNamedKeysNeedTextValues) {
  Put("host.log", R"({"time":5,"level":["INFO"],"msg":null,"x":"y"})"
                  "\n"
                  R"({"msg":"first","msg":"second"})"
                  "\n");
  std::vector<Entry> got = ReadAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].At, base::Time{});
  EXPECT_EQ(got[0].Level, "");
  EXPECT_EQ(got[0].Msg, "");
  EXPECT_THAT(got[0].Attrs, ElementsAre(Pair("x", "y")));
  EXPECT_EQ(got[1].Msg, "second") << "a later duplicate key wins";
}

TEST_F(HostLogTest, DamagedLinesAreSkipped) {
  Put("host.log", std::string("\n   \t\n") + "not json\n" + "[1,2]\n" + "\"text\"\n" +
                      R"({"msg":"trailing"} x)" + "\n" + R"({"msg":"cut)" + "\n" +
                      R"({"msg":"crlf"})" + "\r\n" + R"({"msg":"bad \u0001 escape")" + "\n" +
                      R"({"msg":"last, no line end"})");
  EXPECT_THAT(Msgs(ReadAll()), ElementsAre("crlf", "last, no line end"));
}

TEST_F(HostLogTest, LineLimit) {
  std::string filler(kMaxLine - 40, 'x');
  std::string fits = fmt::format(R"({{"msg":"fits","f":"{}"}})", filler);
  fits += std::string(kMaxLine - 1 - fits.size(), ' ') + "\n";  // exactly kMaxLine with its end
  ASSERT_EQ(fits.size(), kMaxLine);
  Put("host.log", Line("newest"));
  Put("host.log.1", fits);
  EXPECT_THAT(Msgs(ReadAll()), ElementsAre("newest", "fits"));

  Put("host.log.1", Line("kept") + std::string(kMaxLine, 'y') + "\n" + Line("after"));
  Put("host.log.2", Line("never"));
  try {
    ReadAll();
    FAIL() << "no failure";
  } catch (const ReadError& e) {
    EXPECT_TRUE(base::Is(e, ErrTooLong));
    EXPECT_STREQ(e.what(), "token too long");
    // The entries of the files before the failing one, none of its own.
    EXPECT_THAT(Msgs(e.entries()), ElementsAre("newest"));
  }
  Put("host.log.1", std::string(kMaxLine, 'y'));  // at the end, with no line end
  EXPECT_THROW(ReadAll(), ReadError);
}

TEST_F(HostLogTest, AnUnreadableFileEndsTheReading) {
  Put("host.log", Line("newest"));
  fs::create_directory(P("host.log.1"));
  Put("host.log.2", Line("older"));
  try {
    ReadAll();
    FAIL() << "no failure";
  } catch (const ReadError& e) {
    EXPECT_THAT(Msgs(e.entries()), ElementsAre("newest"));
    EXPECT_THAT(e.what(), testing::HasSubstr("host.log.1"));
  }
}

// The folder goes away under a running log: the rotation cannot reopen host.log and the
// record is lost; once the folder is back, the next write, however short, gets a file again.
TEST_F(HostLogTest, AFailedRotationIsTriedAgain) {
  auto log = Log::Open(dir_, {.MaxBytes = 100});
  log->Write(std::string(60, 'a') + "\n");
  fs::remove_all(dir_);
  EXPECT_TRUE(base::ThrowsErrno([&] { log->Write(std::string(60, 'b') + "\n"); }, ENOENT));
  fs::create_directory(dir_);
  EXPECT_EQ(log->Write("c\n"), 2u);
  EXPECT_EQ(Get("host.log"), "c\n");
  log->Close();
}

// Rotation moved the files but reopening host.log failed (no descriptor to be had). Trying
// again must not shift the rotated files once more: that would leave host.log.1 missing, and
// Read, which stops at the first gap, would lose sight of every older file.
TEST_F(HostLogTest, ARetriedRotationLeavesNoGap) {
  Put("host.log.1", Line("older"));
  // The log takes the lowest free descriptor.
  int log_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(log_fd, 0);
  ::close(log_fd);
  auto log = Log::Open(dir_, {.MaxBytes = 100});
  log->Write(Line("old"));

  // Take every free descriptor below the log's and allow none from it on: once the rotation
  // closes the log's descriptor, reopening host.log finds none to use.
  std::vector<int> held;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    if (fd > log_fd) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  // The errno of the failure fn throws; 0 for none, -1 for a failure without one.
  auto errno_of = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const base::Error& e) {
      const auto* sys = dynamic_cast<const base::ErrnoError*>(&e);
      return sys != nullptr ? sys->err() : -1;
    }
    return 0;
  };
  // The sanitizers check a failure's type through a pipe the first time they see it, which they
  // could not open under the limit; let them see it now.
  ASSERT_EQ(errno_of([] { throw base::ErrnoError("open", EMFILE); }), EMFILE);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(log_fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int failed = errno_of([&] { log->Write(Line("lost")); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(failed, EMFILE);
  EXPECT_THAT(Files(), ElementsAre("host.log.1", "host.log.2"));

  log->Write(Line("new"));
  log->Close();
  EXPECT_THAT(Files(), ElementsAre("host.log", "host.log.1", "host.log.2"));
  EXPECT_THAT(Msgs(ReadAll()), ElementsAre("new", "old", "older"));
}

// Many threads log through one logger while the file rotates: every record lands whole, on a
// line of its own, and none is lost; a reader at the same time sees only whole entries.
TEST_F(HostLogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 6;
  constexpr int kEach = 150;
  auto log = Log::Open(dir_, {.MaxBytes = 4096, .Keep = 60});
  base::log::Logger logger = log->Logger();
  std::atomic<bool> done = false;
  std::atomic<int> read_failures = 0;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      while (!done) {
        try {
          for (const Entry& e : Read(dir_, base::log::kInfo, std::nullopt, "", 100000)) {
            if (e.Msg != "record") ++read_failures;
          }
        } catch (const std::exception&) {
          ++read_failures;
        }
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          logger.Info("record", {{"writer", t}, {"seq", i}, {"pad", std::string(t * 7, 'p')}});
        }
      });
    }
    writers.clear();
    done = true;
  }
  log->Close();
  EXPECT_EQ(read_failures, 0);

  std::set<std::pair<std::string, std::string>> seen;
  int files = 0;
  for (int i = 0; fs::exists(P(i == 0 ? "host.log" : "host.log." + std::to_string(i))); ++i) {
    ++files;
    std::string text = Get(i == 0 ? "host.log" : "host.log." + std::to_string(i));
    EXPECT_LE(text.size(), 4096u);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      ASSERT_NE(nl, std::string::npos);
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      base::json::Reader r(line);
      std::map<std::string, std::string> kv;
      ASSERT_NO_THROW({
        for (auto tok = r.Next(); tok != base::json::Token::kEnd; tok = r.Next()) {
          if (tok == base::json::Token::kString && r.IsKey()) {
            std::string k = r.Str();
            auto v = r.Next();
            kv[k] = v == base::json::Token::kNumber ? std::string(r.NumberText()) : r.Str();
          }
        }
      }) << line;
      EXPECT_TRUE(seen.emplace(kv["writer"], kv["seq"]).second) << line;
    }
  }
  EXPECT_GT(files, 10);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(ReadAll(base::log::kInfo, "", 100000).size(), seen.size());
}

}  // namespace
}  // namespace quav::hostlog
