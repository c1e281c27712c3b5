/*
 * Pins the plugin rules by the text of their failures: ErrorOf turns a throw into a string, and
 * tables of cases compare it with the words expected, empty for success. The copy tests build real
 * folders in a base::TempDir and run the calls that could block on a pipe through ErrorWithin. The
 * package tests write archives in memory with TarGz and feed them to Unpack and Untar. The
 * ReplaceTest cases lay out an installed plugin, some as an interrupted replace would leave it,
 * and expect ReplaceTree to end in the same tree.
 */
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/release/tar_testing.h"
#include "app/module/plugin/service/service.h"
#include "base/file.h"
#include "base/http.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "server/api/model/plugin.h"
#include "server/api/routes/routes.h"

namespace quav::plugin::service {
namespace {

// An empty answer means fn returned normally. A throw that is not a std::exception passes through
// and fails the test.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// n counts copies of the whole text, not bytes: 200 copies of a three-byte character are 600
// bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The names t0, t1, ... are valid and unique, so the number of tools is the one rule such a list
// can break. The doubled braces are fmt's way to write a single one.
std::string Tools(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{}{{\"name\":\"t{}\",\"command\":[\"x\"]}}", i ? "," : "", i);
  }
  return out;
}

// Like Tools, valid but for its length: the members s0, s1, ... of a settings list, without the
// brackets.
std::string Settings(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{}{{\"name\":\"s{}\",\"kind\":\"text\"}}", i ? "," : "", i);
  }
  return out;
}

// Compares whole messages, so rewording a rule breaks a case, and so does moving one ahead of
// another where a manifest breaks both.
TEST(ManifestTest, RulesInTheirOrder) {
  // 200 characters but 600 bytes: that it reads shows the summary limit counts characters.
  const std::string zh200 = Repeat("中", 200);
  struct Case {
    std::string body;  // the members after "name"
    std::string name;
    std::string want;  // empty: it reads
  };
  // Limits are tried on both sides: 200 and 201 characters of summary, 4 and 5 tools, 24 and 25
  // settings, 4000 and 4001 characters of instructions.
  const std::vector<Case> cases = {
      {R"("command":["x"])", "session", "plugin.json: \"session\" is a service of the host"},
      {R"("command":["x"])", "memory", "plugin.json: \"memory\" is a service of the host"},
      {R"("command":["x"])", "store", "plugin.json: \"store\" is a service of the host"},
      {R"("command":["x"])", "store2", ""},
      {R"("command":["x"])", "Web", "plugin.json: name must be a-z then a-z or 0-9, at most 32"},
      {R"("version":"1")", "p",
       "plugin.json: a plugin has a command, tools or a browser_extension"},
      {R"("command":[],"tools":[{"name":"t","command":["x"]}])", "p",
       "plugin.json: command names a program"},
      {R"("command":["  "])", "p", "plugin.json: command names a program"},
      {R"("tools":[{"name":"t","command":["x"]}])", "p", ""},
      {R"("command":["x"],"summary_zh":")" + zh200 + "\"", "p", ""},
      {R"("command":["x"],"summary_zh":")" + zh200 + "中\"", "p",
       "plugin.json: a summary is at most 200 characters"},
      {"\"tools\":[" + Tools(4) + "]", "p", ""},
      {"\"tools\":[" + Tools(5) + "]", "p", "plugin.json: at most 4 tools"},
      {R"("command":["x"],"runs_on":"")", "p", ""},
      {R"("command":["x"],"runs_on":"Any")", "p", "plugin.json: runs_on is any or secretary_host"},
      {"\"command\":[\"x\"],\"settings\":[" + Settings(24) + "]", "p", ""},
      {"\"command\":[\"x\"],\"settings\":[" + Settings(25) + "]", "p",
       "plugin.json: at most 24 settings"},
      {R"("command":["x"],"systems":["win"])", "p",
       "plugin.json: systems are darwin, linux, windows"},
      {R"("tools":[{"name":"quav","command":["x"]}])", "p",
       "plugin.json: tool \"quav\": a unique name, a-z then a-z, 0-9, _ or -, at most 32, not "
       "quav"},
      {R"("tools":[{"name":"web","command":["x"]},{"name":"web","command":["y"]}])", "p",
       "plugin.json: tool \"web\": a unique name, a-z then a-z, 0-9, _ or -, at most 32, not quav"},
      {R"("tools":[{"name":"web_search-2","command":["./bin/x"]}])", "p", ""},
      {R"("tools":[{"name":"t","command":["./../x"]}])", "p",
       "plugin.json: tool t: command names a program, one written ./ inside the plugin"},
      {R"("tools":[{"name":"t","command":["./a\\b"]}])", "p",
       "plugin.json: tool t: command names a program, one written ./ inside the plugin"},
      {R"("tools":[{"name":"t","command":["python"],"instructions":")" + Repeat("i", 4000) + "\"}]",
       "p", ""},
      {R"("tools":[{"name":"t","command":["x"],"instructions":")" + Repeat("i", 4001) + "\"}]", "p",
       "plugin.json: tool t: instructions are at most 4000 characters"},
      {R"("tools":[{"name":"t","command":["x"],"bypass_env":{"A B":"1"}}])", "p",
       "plugin.json: tool t: bypass_env \"A B\" is no variable's name"},
      {R"("browser_extension":{"dir":"../ext"})", "p",
       "plugin.json: browser_extension: dir is a folder inside the plugin"},
      {R"("browser_extension":{"dir":"ext","native_host":"h"})", "p",
       "plugin.json: browser_extension: native_host and native_command go together"},
      {R"("browser_extension":{"dir":"ext"})", "p",
       "plugin.json: browser_extension: no manifest.json in ext"},
      {R"("command":["x"],"grants":[{"op":"host.StopHost"}])", "p",
       "plugin.json: no plugin is given host.StopHost"},
      {R"("command":["x"],"grants":[{"op":"session.Nothing"}])", "p",
       "plugin.json: grant \"session.Nothing\" names no operation of the host"},
      {R"("command":["x"],"grants":[{"op":"session.SendMessage"},{"op":"voice.SwitchVoiceOff","optional":true}])",
       "p", ""},
      {R"("command":["x"],"settings":[{"name":"api_key","kind":"text"},{"name":"_key","kind":"bool"}])",
       "p", ""},
      {R"("command":["x"],"settings":[{"name":"Key","kind":"text"}])", "p",
       "plugin.json: setting \"Key\": a unique name, kind bool, enum (with choices), number or "
       "text, place plugins or secretary"},
      {R"("command":["x"],"settings":[{"name":"k","kind":"enum"}])", "p",
       "plugin.json: setting \"k\": a unique name, kind bool, enum (with choices), number or "
       "text, place plugins or secretary"},
      {R"("command":["x"],"settings":[{"name":"k","kind":"text","place":""}])", "p",
       "plugin.json: setting \"k\": a unique name, kind bool, enum (with choices), number or "
       "text, place plugins or secretary"},
      {R"("command":["x"],"settings":[{"name":"k","kind":"bool","default_value":"TRUE"}])", "p",
       "plugin.json: setting k: default \"TRUE\" is not true or false"},
      {R"("command":["x"],"settings":[{"name":"k","kind":"number","default_value":"12abc"}])", "p",
       ""},
      {R"("command":["x"],"colour":"red")", "p", "plugin.json: "},
  };
  for (const Case& c : cases) {
    const std::string text = fmt::format(R"({{"name":"{}",{}}})", c.name, c.body);
    // The folder does not exist, which is what makes the extension in "ext" fail for want of a
    // manifest.json. The other cases do not touch the disk.
    const std::string got = ErrorOf([&] { ParseManifest(text, "/nonexistent", nullptr); });
    // For an unknown key the rest of the text is the JSON reader's own, so the case asks for the
    // prefix and for something after it.
    if (c.want == "plugin.json: ") {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << text << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << text;
    }
  }
}

// One manifest is accepted without a predicate and refused with one, so the refusal comes from
// host_own and not from the fixed rules.
TEST(ManifestTest, HostOwnOperationsAndAnUnreadableFile) {
  const std::string text =
      R"({"name":"p","command":["x"],"grants":[{"op":"memory.SubmitPrompt"}]})";
  EXPECT_EQ(ErrorOf([&] { ParseManifest(text, "/x", nullptr); }), "");
  EXPECT_EQ(ErrorOf([&] {
              ParseManifest(text, "/x",
                            [](std::string_view op) { return op == "memory.SubmitPrompt"; });
            }),
            "plugin.json: no plugin is given memory.SubmitPrompt");
  // A plugin folder that is not there reads the same as one without a manifest.
  EXPECT_EQ(ErrorOf([] { ReadManifest("/nonexistent/p", nullptr); }),
            "no plugin.json in /nonexistent/p");
}

TEST(ManifestTest, BannedOperations) {
  struct Case {
    std::string op;
    bool banned;
  };
  // One operation for each of the five refused services, two of those refused by name, and the two
  // voice operations the settings rule lets through.
  for (const Case& c : std::vector<Case>{
           {"host.StopHost", true},
           {"link.Login", true},
           {"admin.ListUsers", true},
           {"plugin.ListPlugins", true},
           {"identity.SignUp", true},
           {"terminal.OpenTerminal", true},
           {"session.SendMessage", false},
           {"voice.SwitchVoiceOff", false},
           {"voice.ListAccountSettings", false},
           {"session.DeleteSession", true},
           {"webhooks.RotateWebhookSecret", true},
       }) {
    EXPECT_EQ(Banned(c.op, nullptr), c.banned) << c.op;
  }
  // Every operation of a settings path, or named for settings, is refused but the two excepted.
  bool some_setting = false, some_feed = false;
  // Goes through the real route lists, so a route added later is held to the rule without a new
  // case here.
  for (auto list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      for (const routes::Op& op : s.Ops) {
        const std::string name = fmt::format("{}.{}", s.Name, op.Name.view());
        // Skipped because the table above already expects these two to be allowed.
        if (name == "voice.SwitchVoiceOff" || name == "voice.ListAccountSettings") continue;
        // States the rule afresh from the row's name and path; a change to the one in Banned then
        // shows as a difference.
        if (op.Name.find("Setting") != std::string::npos ||
            op.Path.find("/settings") != std::string::npos) {
          some_setting = true;
          EXPECT_TRUE(Banned(name, nullptr)) << name;
        }
        if (op.Path.ends_with("/feed")) {
          some_feed = true;
          EXPECT_TRUE(Banned(name, nullptr)) << name;
        }
      }
    }
  }
  // Without these two checks the loop would pass without testing anything if no route were named
  // for settings or ended in /feed.
  EXPECT_TRUE(some_setting);
  EXPECT_TRUE(some_feed);
}

TEST(ManifestTest, OperationOfARequest) {
  struct Case {
    std::string method, target;
    std::optional<std::string> op;
  };
  // "%70" and "%28" are both valid escapes, yet differ in outcome: the usual form of p is p
  // itself, so the first was a choice and gets no operation, while the usual form of ( is %28, so
  // the second reads as GetPlugin. A known path with the wrong method gets none either.
  for (const Case& c : std::vector<Case>{
           {"GET", "/plugin/v1/self", "plugin.GetPluginSelf"},
           {"POST", "/plugin/v1/self/status", "plugin.ReportPluginStatus"},
           {"GET", "/plugin/v1/plugins/p", "plugin.GetPlugin"},
           {"GET", "/plugin/v1/plugins%2Fp", std::nullopt},
           {"GET", "/plugin/v1/plugins/%70", std::nullopt},
           {"GET", "/plugin/v1/plugins/a%28b", "plugin.GetPlugin"},
           {"GET", "/plugin/v1/plugins/a%20b", "plugin.GetPlugin"},
           {"DELETE", "/plugin/v1/self", std::nullopt},
           {"GET", "/nothing/v1/here", std::nullopt},
       }) {
    base::http::Request r = base::http::Request::Make(c.method, c.target);
    EXPECT_EQ(OpOf(r), c.op) << c.method << " " << c.target;
  }
}

TEST(ManifestTest, PathsWrittenInAManifest) {
  struct Case {
    std::string path;
    bool local;
  };
  // The device names are caught in lower case with an extension ("nul.txt") and as a later element
  // ("a/CON"); the drive letter is caught by its colon.
  for (const Case& c : std::vector<Case>{{"./bin/x", true},
                                         {"bin/x", true},
                                         {"./../x", false},
                                         {"../x", false},
                                         {"./a\\b", false},
                                         {"/abs", false},
                                         {"C:/tools/x.exe", false},
                                         {"./nul.txt", false},
                                         {"a/CON", false},
                                         {"", false}}) {
    EXPECT_EQ(Local(c.path), c.local) << c.path;
  }
  EXPECT_EQ(Program("/p", {"./bin/tool", "-v"}), (std::vector<std::string>{"/p/bin/tool", "-v"}));
  // Neither word changes: the program does not begin with "./", and an argument that does is left
  // for the program to read.
  EXPECT_EQ(Program("/p", {"python", "./x"}), (std::vector<std::string>{"python", "./x"}));
}

TEST(ManifestTest, ValuesOfTheirKind) {
  api::PluginSettingSpec spec;
  struct Case {
    std::string kind, value, want;
  };
  // Set once for all the cases; CheckValue looks at the choices for an enum alone.
  spec.Choices = std::vector<std::string>{"a", "b"};
  // " -1.5e3x" passes because strtod skips the space and stops at the x, having read -1500;
  // "0x1p3" is a hexadecimal number, 8. "True" fails since the words are compared by case, and the
  // last case shows that an empty value suits a bool.
  for (const Case& c : std::vector<Case>{{"bool", "true", ""},
                                         {"bool", "True", "\"True\" is not true or false"},
                                         {"number", " -1.5e3x", ""},
                                         {"number", "0x1p3", ""},
                                         {"number", "abc", "\"abc\" is not a number"},
                                         {"enum", "b", ""},
                                         {"enum", "c", "\"c\" is not one of a, b"},
                                         {"text", "anything", ""},
                                         {"bool", "", ""}}) {
    spec.Kind = c.kind;
    EXPECT_EQ(ErrorOf([&] { CheckValue(spec, c.value); }), c.want) << c.kind << " " << c.value;
  }
}

// The failure's text of fn, run on a task of its own: a call blocked on the pipe at `pipe` is let
// go (a writer opened and closed on it) rather than holding the test for good.
std::string ErrorWithin(const std::function<void()>& fn, const std::string& pipe) {
  // launch::async forces a thread of its own. A deferred task would not start until get(), and
  // wait_for would never report it ready.
  auto done = std::async(std::launch::async, [&] { return ErrorOf(fn); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << pipe;
    // Returning at once is no way out: the destructor of a future from std::async waits for its
    // task, so the blocked call has to be released first.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // Opening a pipe for writing without blocking fails while no reader is there, so the loop
      // tries again every 10 ms. Once it succeeds, the reader's open returns, and the close gives
      // it the end of the file.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  return done.get();
}

// A plugin's files are read and copied by one rule: folders and regular files. A link is never
// followed: the copy leaves it out and answers it, and a plugin.json that is one is refused. A
// pipe is refused by both, and never opened (its open would wait for a writer).
TEST(ManifestTest, ReadAndCopiedFoldersAndFilesOnly) {
  base::TempDir tmp("plugin_copy");
  const std::string from = tmp.path() + "/from";
  base::MakeDirs(from + "/sub", 0755);
  base::WriteFileAtomic(from + "/sub/run", "#!/bin/sh\n", 0755);
  base::WriteFileAtomic(from + "/plugin.json", R"({"name":"p","command":["./sub/run"]})", 0644);
  // A plain tree first: nothing is left out, so the list of links is empty.
  EXPECT_TRUE(CopyTree(from, tmp.path() + "/to").empty());
  EXPECT_EQ(base::ReadFile(tmp.path() + "/to/sub/run"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/to/sub/run").c_str(), &st), 0);
  // The manifest's command is this very file, so a copy that lost the execute bits would leave a
  // plugin that cannot start.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadManifest(tmp.path() + "/to", nullptr).Name, "p");
  // The top entry a caller leaves out is not copied, wherever the name stands below.
  base::MakeDirs(from + "/state", 0755);
  // The same name one level down, to show that leave applies to the top folder alone.
  base::WriteFileAtomic(from + "/sub/state", "x", 0644);
  CopyTree(from, tmp.path() + "/left", "state");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/left/state"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/left/sub/state"));
  // Puts the source back as it was, because each case below starts from a copy of it.
  std::filesystem::remove_all(from + "/state");
  std::filesystem::remove(from + "/sub/state");

  // make puts the odd entry at a path; want is what follows that path in the refusal. With
  // left_out the copy succeeds without the entry, though ReadManifest still refuses a plugin.json
  // of that kind.
  struct Case {
    std::string what;
    std::function<void(const std::string& at)> make;
    std::string want;  // after the entry's path
    bool left_out;     // whether the copy leaves it out rather than refusing it
  };
  // The links point outside the plugin, at a file of its own and at a folder, since the target
  // makes no difference to the rule.
  const std::vector<Case> cases = {
      {"a link", [](const std::string& at) { base::MakeSymlink("/etc/passwd", at); },
       " is a symbolic link: a plugin holds its own files", true},
      {"a link to a file of its own",
       [&](const std::string& at) { base::MakeSymlink(from + "/sub/run", at); },
       " is a symbolic link: a plugin holds its own files", true},
      {"a link to a folder", [&](const std::string& at) { base::MakeSymlink(from + "/sub", at); },
       " is a symbolic link: a plugin holds its own files", true},
      {"a pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       " is neither a folder nor a file", false},
  };
  // Gives every run a folder of its own: four cases at two places make case0 to case7, so nothing
  // is left over from the run before.
  int n = 0;
  for (const Case& c : cases) {
    for (const std::string entry : {"plugin.json", "sub/odd"}) {
      SCOPED_TRACE(c.what + " at " + entry);
      const std::string dir = tmp.path() + "/case" + std::to_string(n++);
      std::filesystem::copy(from, dir, std::filesystem::copy_options::recursive);
      const std::string at = dir + "/" + entry;
      // Clears the plugin.json that came with the copy, or make would fail on an existing name.
      // For sub/odd there is nothing to remove, which is no error.
      std::filesystem::remove(at);
      c.make(at);
      if (c.left_out) {
        std::vector<std::string> links;
        EXPECT_EQ(ErrorWithin([&] { links = CopyTree(dir, dir + ".copy"); }, at), "");
        // The link is named by its path inside the plugin, not by the full path that the refusals
        // use.
        EXPECT_EQ(links, std::vector<std::string>{entry});
        EXPECT_FALSE(std::filesystem::exists(dir + ".copy/" + entry));
        // Leaving a link out must not cut the copy short: the ordinary file beside it still
        // arrives.
        EXPECT_EQ(base::ReadFile(dir + ".copy/sub/run"), "#!/bin/sh\n");
      } else {
        // A pipe fails the whole copy, wherever it stands in the tree.
        EXPECT_EQ(ErrorWithin([&] { CopyTree(dir, dir + ".copy"); }, at), at + c.want);
      }
      // ReadManifest looks at plugin.json alone, so an odd entry below sub would not show there.
      if (entry == "plugin.json") {
        EXPECT_EQ(ErrorWithin([&] { ReadManifest(dir, nullptr); }, at), at + c.want);
      }
    }
  }
}

// ---- packages ----

struct Entry {
  // Written into the archive as it stands, so a case can hold names such as "../x" or "/etc/x".
  std::string name;
  std::string data;
  // libarchive's file types; TarGz turns them into tar's own type letters.
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  int64_t size = -1;  // the size written in the header; -1: the data's
};

// A .tar.gz of the entries; a link's target is /etc/passwd. A file given a size is that many
// zeros, written a MiB at a time.
std::string TarGz(const std::vector<Entry>& entries) {
  release::testing::GzipWriter gz;
  for (const Entry& e : entries) {
    // Entries with their data at hand go out whole. The letters are tar's: 5 a folder, 2 a
    // symbolic link, 0 a regular file.
    if (e.type != AE_IFREG || e.size < 0) {
      const char type = e.type == AE_IFDIR ? '5' : e.type == AE_IFLNK ? '2' : '0';
      gz.Write(release::testing::TarMember(e.name, e.data, e.perm, type,
                                           type == '2' ? "/etc/passwd" : ""));
      continue;
    }
    const auto size = static_cast<size_t>(e.size);
    // Header, data and padding are written one by one here, so a huge file does not have to be
    // held in memory. The header states the full size, so the loop must write exactly that many
    // bytes.
    gz.Write(release::testing::TarHeader(e.name, size, e.perm));
    const std::string zeros(1 << 20, '\0');
    for (size_t left = size; left > 0;) {
      // The last piece is the remainder: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
      const size_t n = std::min(left, zeros.size());
      gz.Write(std::string_view(zeros.data(), n));
      left -= n;
    }
    // Tar data fills whole blocks of 512 bytes; without the padding the next header would not be
    // found where it belongs.
    gz.Write(release::testing::TarPadding(size));
  }
  gz.Write(release::testing::TarEnd());
  return gz.Finish();
}

// The smallest manifest that passes the rules, placed at the top of the package.
const Entry kManifest{"plugin.json", R"({"name":"p","command":["x"]})"};

TEST(PackageTest, UnpackFindsTheManifest) {
  {
    // With the manifest one folder down, Dir is that folder rather than the temporary one around
    // it.
    Unpacked u = Unpack(TarGz({{"top/", "", AE_IFDIR, 0755}, {"top/plugin.json", "{}"}}));
    EXPECT_EQ(base::BasePath(u.Dir), "top");
    // The folder made for the unpacking, one above Dir. Cleanup must remove this one, not just
    // "top".
    const std::string tmp = base::DirPath(u.Dir);
    EXPECT_TRUE(base::BasePath(tmp).starts_with("quav-plugin-"));
    u.Cleanup();
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
  {
    // A manifest at the top wins, and the one in sub does not make the choice unclear.
    Unpacked u = Unpack(TarGz({kManifest, {"sub/plugin.json", "{}"}}));
    EXPECT_TRUE(base::BasePath(u.Dir).starts_with("quav-plugin-"));
    u.Cleanup();
  }
  // Two folders with a manifest each and none at the top: neither is picked.
  EXPECT_EQ(ErrorOf([] {
              Unpack(TarGz({{"a/plugin.json", "{}"}, {"b/plugin.json", "{}"}}));
            }),
            "the package holds no plugin.json");
}

TEST(PackageTest, RefusedEntries) {
  struct Case {
    std::vector<Entry> entries;
    std::string want;
  };
  // "./plugin.json" names the file the first entry has already made, so creating it fails instead
  // of replacing the manifest. The last case is one byte over the limit by itself, before the
  // manifest is counted.
  const std::vector<Case> cases = {
      {{kManifest, {"../x", "x"}}, "../x is outside the package"},
      {{kManifest, {"a/../../x", "x"}}, "a/../../x is outside the package"},
      {{kManifest, {"/etc/x", "x"}}, "/etc/x is outside the package"},
      {{kManifest, {"a\\b", "x"}}, "a\\b is outside the package"},
      {{kManifest, {"link", "", AE_IFLNK, 0777}}, "link is neither a folder nor a file"},
      {{kManifest, {"./plugin.json", "{}"}}, "create "},
      {{kManifest, {"big", "", AE_IFREG, 0644, kPackageMax + 1}},
       "the package is larger than a plugin"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so that "create " cannot come from a file an earlier case
    // left.
    base::TempDir tmp("plugin_untar");
    const std::string got = ErrorOf([&] { Untar(TarGz(c.entries), tmp.path()); });
    // Compared by the beginning, since some failures go on with a path or a reason that differs
    // from run to run.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  base::TempDir tmp("plugin_untar");
  EXPECT_TRUE(ErrorOf([&] { Untar("plain text", tmp.path()); }).starts_with("not a .tar.gz: "));
}

TEST(PackageTest, ModesAndTheSizeLimit) {
  base::TempDir tmp("plugin_untar");
  // The sizes add up to the limit exactly, 1 + 1 + (kPackageMax - 2), which shows that it covers
  // the sum of the files and that reaching it is still allowed.
  Untar(TarGz({{"run", "x", AE_IFREG, 0700},
               {"data", "y", AE_IFREG, 0600},
               {"big", "", AE_IFREG, 0644, kPackageMax - 2}}),
        tmp.path());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/run").c_str(), &st), 0);
  // The modes are not taken over as sent: 0700 becomes 0755 and 0600 becomes 0644, so what the
  // owner may run or read, others may too.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((tmp.path() + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((tmp.path() + "/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kPackageMax - 2);
}

// A new version in src_ and an installed plugin in dst_, each with a state folder. A replace has
// to take everything from the new tree but its state, and keep the installed one's.
class ReplaceTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"plugin_replace"};
  std::string src_ = tmp_.path() + "/src";
  std::string dst_ = tmp_.path() + "/plugins/p";

  void SetUp() override {
    // The new version ships a state folder of its own, which must not reach the installed plugin.
    base::MakeDirs(src_ + "/state", 0755);
    base::WriteFileAtomic(src_ + "/plugin.json", "new", 0644);
    base::WriteFileAtomic(src_ + "/state/shipped", "x", 0644);
    // Stands for data the plugin wrote while it was installed, which a replace must not lose.
    base::MakeDirs(dst_ + "/state/ac_1", 0700);
    base::WriteFileAtomic(dst_ + "/plugin.json", "old", 0644);
    base::WriteFileAtomic(dst_ + "/state/ac_1/kept", "mine", 0600);
  }
  // The result the interrupted and the plain replace share: the new manifest, the old state,
  // nothing of the shipped state, and neither working folder left beside the plugin.
  void ExpectReplaced() {
    EXPECT_EQ(base::ReadFile(dst_ + "/plugin.json"), "new");
    EXPECT_EQ(base::ReadFile(dst_ + "/state/ac_1/kept"), "mine");
    EXPECT_FALSE(std::filesystem::exists(dst_ + "/state/shipped"));
    EXPECT_FALSE(std::filesystem::exists(dst_ + ".next"));
    EXPECT_FALSE(std::filesystem::exists(dst_ + ".old"));
  }
};

TEST_F(ReplaceTest, KeepsTheStateFolder) {
  ReplaceTree(src_, dst_);
  ExpectReplaced();
  // Now a first install: there is no old tree, and even the parent folder is gone, so ReplaceTree
  // has to make it.
  std::filesystem::remove_all(tmp_.path() + "/plugins");
  ReplaceTree(src_, dst_);
  EXPECT_EQ(base::ReadFile(dst_ + "/plugin.json"), "new");
}

TEST_F(ReplaceTest, RecoversAnInterruptedReplace) {
  // Cut after the old tree moved aside: the state sits in the next folder.
  base::MakeDirs(dst_ + ".next", 0755);
  // The state has to move before the tree is renamed, since its path changes with it. What remains
  // is the old version under ".old", the state under ".next" and nothing at dst_ itself.
  std::filesystem::rename(dst_ + "/state", dst_ + ".next/state");
  std::filesystem::rename(dst_, dst_ + ".old");
  ReplaceTree(src_, dst_);
  ExpectReplaced();
}

TEST_F(ReplaceTest, RecoversAStateLeftInTheNextFolder) {
  // Cut after the state moved into the next folder, before the old tree moved aside.
  base::MakeDirs(dst_ + ".next", 0755);
  // The installed tree still stands but has no state, and the one copy is in ".next". Deleting
  // that folder as a leftover would lose the plugin's data, and ExpectReplaced would miss "kept".
  std::filesystem::rename(dst_ + "/state", dst_ + ".next/state");
  ReplaceTree(src_, dst_);
  ExpectReplaced();
}

}  // namespace
}  // namespace quav::plugin::service
