// `quav plugin ...` through the program itself on a running `quav serve`: installs from a folder,
// a .tar.gz and the offered catalogue, a replace that keeps the settings and the state, an
// optional grant left out, a secret kept out of the store, refused packages (damaged ones too)
// and folders, a folder's links left out and named, a replace from the installed folder; and,
// signed in, the plugin program run under supervision: its token on standard input, restarts with
// growing waits until it is stopped, its exit and standard error, a stop it ignores, a token per
// run, and a plugin that runs only beside the account's secretary. A request blocked for good
// does not keep the host from ending.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/internal/release/tar_testing.h"
#include "base/file.h"
#include "base/sha256.h"
#include "base/shell_testing.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Said;
namespace fs = std::filesystem;

constexpr int kWaiting = 5, kFailed = 6, kRunning = 3, kDisabled = 1;

class PluginCommandsTest : public testing::AccountHostTest {
 protected:
  std::string src_ = folders_.data() + "/../src";
  std::string out_ = folders_.data() + "/../probe.out";

  void SetUp() override {
    accounts_.Add(Bob());
    host_env_["PLUGIN_PROBE_OUT"] = out_;
  }

  // A plugin folder holding the probe program and the manifest; its path.
  std::string Plugin(const std::string& dir, const json& manifest) {
    const std::string at = src_ + "/" + dir;
    base::MakeDirs(at, 0755);
    fs::copy_file(PLUGIN_PROBE, at + "/probe", fs::copy_options::overwrite_existing);
    base::WriteFileAtomic(at + "/plugin.json", manifest.dump(), 0644);
    return at;
  }
  static json Runs(const std::string& name, std::vector<std::string> args, json extra = {}) {
    json m = {{"name", name}, {"version", "1.0"}, {"command", json::array({"./probe"})}};
    for (auto& a : args) m["command"].push_back(a);
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }
  // A .tar.gz of the folder's files (its name the archive's top folder); its path.
  std::string Pack(const std::string& dir, const std::string& extra_flags = "") {
    const std::string pkg = dir + ".tar.gz";
    base::testing::Streams s = base::testing::RunShellApart(
        fmt::format("tar -czf '{}' {} -C '{}' '{}'", pkg, extra_flags,
                    fs::path(dir).parent_path().string(), fs::path(dir).filename().string()));
    EXPECT_EQ(s.code, 0) << s.err;
    return pkg;
  }
  // A plugin's package laid down block by block (p/plugin.json, p/run, p/lib/one.sh, two.sh and
  // three.sh), for a test to damage; damaged_at_ is where the header of two.sh begins.
  std::string Damageable() {
    std::string tar;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"p/plugin.json", Runs("p", {"say"}).dump()},
        {"p/run", "#!/bin/sh\n"},
        {"p/lib/one.sh", "one\n"},
        {"p/lib/two.sh", "two\n"},
        {"p/lib/three.sh", "three\n"}};
    for (const auto& [name, data] : files) {
      if (name == "p/lib/two.sh") damaged_at_ = tar.size();
      tar += release::testing::TarMember(name, data, 0755);
    }
    return tar + release::testing::TarEnd();
  }
  size_t damaged_at_ = 0;
  // The gzip stream in a package file; its path.
  std::string Written(const std::string& name, const std::string& gz) {
    const std::string pkg = src_ + "/" + name + ".tar.gz";
    base::MakeDirs(src_, 0755);
    base::WriteFileAtomic(pkg, gz, 0644);
    return pkg;
  }
  // The tar, gzipped, in a package file; its path.
  std::string Packed(const std::string& name, const std::string& tar) {
    return Written(name, release::testing::Gzip(tar));
  }
  json Status(const std::string& name) { return Json({"plugin", "status", name})["plugin"]; }
  json AwaitState(const std::string& name, int state,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    json p;
    EXPECT_TRUE(Eventually(
        [&] {
          p = Status(name);
          return p.value("state", 0) == state;
        },
        limit))
        << p.dump();
    return p;
  }
  // The probe's lines that begin with the word.
  std::vector<std::string> Probe(const std::string& word) {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(out_) ? base::ReadFile(out_) : "");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(word + " ")) out.push_back(line.substr(word.size() + 1));
    }
    return out;
  }
  void SignIn() {
    json in = Json({"auth", "login", "--email", "bob@example.com", "--password", "pw"});
    ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  }
  // Waits up to the limit for the host to end; its exit code, or none when it had to be killed.
  // What it said meanwhile is kept in left_said_.
  std::optional<int> LeftWithin(std::chrono::seconds limit) {
    std::mutex mu;
    std::condition_variable cv;
    bool left = false;
    int code = -1;
    std::thread waiter([&] {
      const int c = host_->Wait();
      std::lock_guard lock(mu);
      code = c;
      left = true;
      cv.notify_one();
    });
    bool in_time = false;
    {
      std::unique_lock lock(mu);
      in_time = cv.wait_for(lock, limit, [&] { return left; });
    }
    if (!in_time) host_->Close();
    waiter.join();
    char buf[4096];
    for (pollfd p{host_out_.get(), POLLIN, 0}; ::poll(&p, 1, 5000) > 0;) {
      const ssize_t n = ::read(host_out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      left_said_.append(buf, static_cast<size_t>(n));
    }
    host_.reset();
    host_out_.Reset();
    if (!in_time) return std::nullopt;
    return code;
  }
  std::string left_said_;

  // Everything the host keeps in its data folder, as one text.
  std::string StoreFiles() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(folders_.data())) {
      if (e.is_regular_file() && e.path().string().find("/plugins/") == std::string::npos &&
          e.path().filename().string().starts_with("quav.db")) {
        all += base::ReadFile(e.path().string());
      }
    }
    return all;
  }
};

TEST_F(PluginCommandsTest, InstallsReplacesAndKeepsASecretOutOfTheStore) {
  ConfigureLink();
  Start();
  json m = Runs("p", {"say"},
                {{"grants", json::array({{{"op", "session.SendMessage"}},
                                         {{"op", "session.ListSessions"}, {"optional", true}}})},
                 {"settings", json::array({{{"name", "key"}, {"kind", "text"}, {"secret", true}},
                                           {{"name", "mode"}, {"kind", "text"}}})}});
  const std::string dir = Plugin("p", m);
  json installed = Json({"plugin", "install", dir, "--without", "session.ListSessions"});
  EXPECT_EQ(installed["plugin"]["granted"], json::array({"session.SendMessage"}));
  const std::string signed_out = "this host is signed out: a plugin runs under its sign-in";
  EXPECT_EQ(installed["plugin"].value("reason", ""), signed_out);
  json p = Status("p");
  EXPECT_EQ(p.value("state", 0), kWaiting);
  EXPECT_EQ(p.value("reason", ""), signed_out);

  ASSERT_EQ(Quav({"plugin", "set", "p", "key", "hunter2-secret"}).code, 0);
  ASSERT_EQ(Quav({"plugin", "set", "p", "mode", "fast"}).code, 0);
  json key = Status("p")["settings"][0];
  EXPECT_EQ(key.value("value", "x"), "");
  EXPECT_TRUE(key.value("set", false));
  EXPECT_EQ(StoreFiles().find("hunter2-secret"), std::string::npos);

  // A replace from a package keeps the settings and the state folder.
  const std::string state = p.value("folder", "") + "/state/acc_bob";
  base::MakeDirs(state, 0700);
  base::WriteFileAtomic(state + "/kept", "mine", 0600);
  m["version"] = "2.0";
  Plugin("p", m);
  const std::string pkg = Pack(dir);
  Said again = Quav({"plugin", "install", pkg});
  EXPECT_NE(again.code, 0);
  EXPECT_NE(
      again.out.find("a plugin named p is installed; remove it first, or install with replace"),
      std::string::npos)
      << again.out;
  json replaced = Json({"plugin", "install", pkg, "--replace"});
  EXPECT_EQ(replaced["plugin"]["manifest"].value("version", ""), "2.0");
  // The answer tells what the plugin waits for, as its status does.
  EXPECT_EQ(replaced["plugin"].value("state", 0), kWaiting);
  EXPECT_EQ(replaced["plugin"].value("reason", ""), signed_out);
  EXPECT_EQ(replaced["plugin"]["settings"][1].value("value", ""), "fast");
  EXPECT_EQ(base::ReadFile(state + "/kept"), "mine");
  EXPECT_EQ(replaced["plugin"]["granted"],
            json::array({"session.SendMessage", "session.ListSessions"}));

  // A second plugin straight from a package; then both listed, one removed.
  Pack(Plugin("q", Runs("q", {"say"})));
  ASSERT_EQ(Quav({"plugin", "install", src_ + "/q.tar.gz"}).code, 0);
  json list = Json({"plugin", "list"});
  ASSERT_EQ(list["items"].size(), 2u);
  ASSERT_EQ(Quav({"plugin", "remove", "q"}).code, 0);
  EXPECT_EQ(Json({"plugin", "list"})["items"].size(), 1u);
}

TEST_F(PluginCommandsTest, RefusedPackages) {
  ConfigureLink();
  Start();
  const std::string dir = Plugin("bad", Runs("bad", {"say"}));
  struct Case {
    std::string what;
    std::function<std::string()> make;  // the package's path
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a parent step",
       [&] {
         base::WriteFileAtomic(src_ + "/outside", "x", 0644);
         return Pack(dir, "-P --transform='s,^bad/probe$,../outside,'");
       },
       "../outside is outside the package"},
      {"a link",
       [&] {
         fs::create_symlink("/etc/passwd", dir + "/link");
         std::string pkg = Pack(dir);
         fs::remove(dir + "/link");
         return pkg;
       },
       "bad/link is neither a folder nor a file"},
      {"a backslash",
       [&] {
         base::WriteFileAtomic(dir + "/a\\b", "x", 0644);
         std::string pkg = Pack(dir);
         fs::remove(dir + "/a\\b");
         return pkg;
       },
       "bad/a\\b is outside the package"},
      {"over 256 MiB",
       [&] {
         base::testing::RunShellApart(fmt::format("truncate -s 268435457 '{}/big'", dir));
         std::string pkg = Pack(dir);
         fs::remove(dir + "/big");
         return pkg;
       },
       "the package is larger than a plugin"},
      {"no gzip",
       [&] {
         base::WriteFileAtomic(src_ + "/plain.tar.gz", "not a package", 0644);
         return src_ + "/plain.tar.gz";
       },
       "not a .tar.gz: "},
      {"the first header's checksum off by one digit",
       [&] {
         std::string tar = Damageable();
         char& digit = tar[release::testing::kTarChecksum + 5];
         digit = digit == '7' ? '6' : static_cast<char>(digit + 1);
         return Packed("first", tar);
       },
       "Damaged tar archive: a header at its start fails its checksum"},
      // Stored blocks (zlib's for bytes that do not compress) hold a file's bytes as they are:
      // the gzip trailer alone tells them changed.
      {"three bytes of a file changed in stored blocks",
       [&] {
         std::string gz = release::testing::Gzip(Damageable(), 0);
         gz.replace(gz.find("three\n"), 3, "THR");
         return Written("stored", gz);
       },
       "Damaged gzip data: a member's bytes fail its CRC-32"},
      {"a wrong length",
       [&] {
         std::string gz = release::testing::Gzip(Damageable());
         gz[gz.size() - 4] = static_cast<char>(gz[gz.size() - 4] ^ 1);
         return Written("length", gz);
       },
       "Damaged gzip data: a member's length is not the one its trailer records"},
      {"a header's checksum off by one digit",
       [&] {
         std::string tar = Damageable();
         char& digit = tar[damaged_at_ + release::testing::kTarChecksum + 5];
         digit = digit == '7' ? '6' : static_cast<char>(digit + 1);
         return Packed("checksum", tar);
       },
       "Damaged tar archive: a header after p/lib/one.sh fails its checksum"},
      {"a zero block in place of a header",
       [&] {
         std::string tar = Damageable();
         std::fill_n(tar.begin() + static_cast<std::ptrdiff_t>(damaged_at_),
                     release::testing::kTarBlock, '\0');
         return Packed("zero", tar);
       },
       "Damaged tar archive: more follows the zero block after p/lib/one.sh"},
  };
  for (const Case& c : cases) {
    Said s = Quav({"plugin", "install", c.make()});
    EXPECT_NE(s.code, 0) << c.what;
    EXPECT_NE(s.out.find(c.want), std::string::npos) << c.what << ": " << s.out;
  }
  EXPECT_EQ(Json({"plugin", "list"})["items"].size(), 0u);
  // Undamaged, the same package installs whole.
  json installed = Json({"plugin", "install", Packed("whole", Damageable())});
  const std::string folder = installed["plugin"].value("folder", "");
  for (const std::string f : {"plugin.json", "run", "lib/one.sh", "lib/two.sh", "lib/three.sh"}) {
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + f)) << f;
  }
}

// A folder is read and copied by one rule, folders and files, and never from where the plugin
// goes: a pipe in it (never opened), a plugin.json that is a link, or the plugin's own folder
// made by hand is refused, naming the entry, and nothing is removed; the store answers on.
TEST_F(PluginCommandsTest, RefusedFolders) {
  ConfigureLink();
  Start();
  ASSERT_EQ(Quav({"plugin", "install", Plugin("q", Runs("q", {"say"}))}).code, 0);
  const std::string plugins = fs::path(Status("q").value("folder", "")).parent_path().string();
  ASSERT_FALSE(plugins.empty());
  // The folders as the command line names them, cleaned.
  const std::string src = fs::path(src_).lexically_normal().string();
  std::string pipe;
  // A reader blocked on the pipe, were there one, is let go however the test ends.
  struct LetGo {
    const std::string& at;
    ~LetGo() {
      if (at.empty()) return;
      const int fd = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } let_go{pipe};
  struct Case {
    std::string what;
    std::function<std::string()> make;  // the folder's path
    std::string want;
    std::vector<std::string> kept;  // files that must still be there
  };
  const std::vector<Case> cases = {
      {"a pipe",
       [&] {
         const std::string dir = Plugin("pp", Runs("pp", {"say"}));
         pipe = dir + "/pipe";
         EXPECT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
         return dir;
       },
       src + "/pp/pipe is neither a folder nor a file",
       {}},
      {"plugin.json a link",
       [&] {
         const std::string dir = Plugin("pl", Runs("pl", {"say"}));
         fs::rename(dir + "/plugin.json", src_ + "/pl.json");
         fs::create_symlink(src_ + "/pl.json", dir + "/plugin.json");
         return dir;
       },
       src + "/pl/plugin.json is a symbolic link: a plugin holds its own files",
       {}},
      {"the plugin's own folder, made by hand",
       [&] {
         const std::string dir = plugins + "/handmade";
         base::MakeDirs(dir, 0755);
         base::WriteFileAtomic(dir + "/plugin.json", Runs("handmade", {"say"}).dump(), 0644);
         base::WriteFileAtomic(dir + "/notes", "mine", 0644);
         base::WriteFileAtomic(dir + "/more", "mine too", 0644);
         return dir;
       },
       plugins +
           "/handmade is where the plugin handmade goes: install it from there with --replace, or "
           "from a copy kept elsewhere",
       {plugins + "/handmade/plugin.json", plugins + "/handmade/notes",
        plugins + "/handmade/more"}},
  };
  for (const Case& c : cases) {
    Said s = Quav({"plugin", "install", c.make()});
    EXPECT_EQ(s.code, 2) << c.what << ": " << s.out;
    EXPECT_THAT(s.out, HasSubstr(c.want)) << c.what;
    for (const std::string& f : c.kept) EXPECT_TRUE(fs::exists(f)) << c.what << ": " << f;
  }
  EXPECT_EQ(Json({"plugin", "list"})["items"].size(), 1u);
  // The owner's store was held by none of them.
  EXPECT_EQ(Quav({"project", "create", "After"}, 10).code, 0);
}

// Symbolic links in a plugin's folder are left out of the installed copy, and the install's
// answer and the host's log name them; a replace from the installed folder itself is taken, its
// state kept, while an install from there that is no replace is refused.
TEST_F(PluginCommandsTest, LinksAreLeftOutAndAReplaceFromTheInstalledFolder) {
  ConfigureLink();
  Start();
  const std::string dir = Plugin("p", Runs("p", {"say"}));
  base::MakeDirs(dir + "/lib", 0755);
  base::WriteFileAtomic(dir + "/lib/one.sh", "one\n", 0644);
  fs::create_symlink("one.sh", dir + "/lib/link");
  fs::create_symlink("/etc/passwd", dir + "/passwd");
  json installed = Json({"plugin", "install", dir});
  EXPECT_THAT(installed["plugin"].value("reason", ""),
              HasSubstr("left out 2 symbolic links: lib/link, passwd"))
      << installed.dump();
  const std::string folder = installed["plugin"].value("folder", "");
  EXPECT_EQ(base::ReadFile(folder + "/lib/one.sh"), "one\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/lib/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/passwd")));
  json logged;
  EXPECT_TRUE(Eventually([&] {
    logged = Json({"host", "logs", "--text", "plugin install left out symbolic links"})["items"];
    return !logged.empty();
  }));
  EXPECT_EQ(logged[0]["fields"].value("links", ""), "lib/link, passwd") << logged.dump();

  base::MakeDirs(folder + "/state/acc_bob", 0700);
  base::WriteFileAtomic(folder + "/state/acc_bob/kept", "mine", 0600);
  json m = Runs("p", {"say"});
  m["version"] = "2.0";
  base::WriteFileAtomic(folder + "/plugin.json", m.dump(), 0644);
  json replaced = Json({"plugin", "install", folder, "--replace"});
  EXPECT_EQ(replaced["plugin"]["manifest"].value("version", ""), "2.0");
  EXPECT_EQ(base::ReadFile(folder + "/state/acc_bob/kept"), "mine");
  EXPECT_EQ(base::ReadFile(folder + "/lib/one.sh"), "one\n");
  EXPECT_FALSE(fs::exists(folder + ".next"));
  EXPECT_FALSE(fs::exists(folder + ".old"));

  Said again = Quav({"plugin", "install", folder});
  EXPECT_EQ(again.code, 2) << again.out;
  EXPECT_THAT(again.out, HasSubstr(folder + " is where the plugin p goes: install it from there "
                                            "with --replace"));
  EXPECT_EQ(base::ReadFile(folder + "/state/acc_bob/kept"), "mine");
}

TEST_F(PluginCommandsTest, OfferedPluginsFromAFolder) {
  const std::string offer = folders_.data() + "/../offer";
  base::MakeDirs(offer, 0755);
  const std::string pkg = Pack(Plugin("o", Runs("o", {"say"})));
  const std::string bytes = base::ReadFile(pkg);
  fs::copy_file(pkg, offer + "/o.tar.gz");
  json pack = {{"system", "linux"},
               {"file", "o.tar.gz"},
               {"size", bytes.size()},
               {"sha256", base::Sha256Hex(bytes)}};
  json index = {{"plugins",
                 json::array({{{"manifest", Runs("o", {"say"})}, {"packages", json::array({pack})}},
                              {{"manifest", Runs("v", {"say"}, {{"version", "1.0.0"}})},
                               {"packages", json::array({pack})}}})}};
  base::WriteFileAtomic(offer + "/index.json", index.dump(), 0644);
  ConfigureLink({{"plugin", {{"index", offer}}}});
  Start();

  json offered = Json({"plugin", "offered"});
  EXPECT_EQ(offered.value("index", ""), offer);
  ASSERT_EQ(offered["items"].size(), 2u);
  EXPECT_TRUE(offered["items"][0].value("available", false));
  json got = Json({"plugin", "install", "--offered", "o"});
  EXPECT_EQ(got["plugin"]["manifest"].value("name", ""), "o");
  EXPECT_EQ(Json({"plugin", "offered"})["items"][0].value("installed", ""), "1.0");
  // The package of v holds o 1.0.
  Said wrong = Quav({"plugin", "install", "--offered", "v"});
  EXPECT_NE(wrong.code, 0);
  EXPECT_NE(
      wrong.out.find("v's package o.tar.gz is not the one offered: it holds o 1.0, not v 1.0.0"),
      std::string::npos)
      << wrong.out;
}

TEST_F(PluginCommandsTest, SignedInItRunsWithATokenOfItsOwnForEachRun) {
  ConfigureLink();
  Start();
  Plugin("p", Runs("p", {"self"}));
  ASSERT_EQ(Quav({"plugin", "install", src_ + "/p"}).code, 0);
  EXPECT_EQ(Status("p").value("state", 0), kWaiting);
  SignIn();
  ASSERT_TRUE(Eventually([&] { return Probe("self").size() == 1; })) << base::ReadFile(out_);
  const std::string token = Probe("token").at(0);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string self = Probe("self").at(0);
  ASSERT_TRUE(self.starts_with("200 ")) << self;
  json answer = json::parse(self.substr(4));
  EXPECT_EQ(answer["self"].value("name", ""), "p");
  EXPECT_EQ(answer["self"].value("account_id", ""), "acc_bob");
  EXPECT_EQ(AwaitState("p", kRunning).value("pid", 0), std::stoi(Probe("start p").at(0)));

  // The host's own clients cannot call the plugin's own operations, nor pass for a plugin.
  EXPECT_EQ(Raw("GET", "/plugin/v1/self").status, 403);
  const std::string host_token = base::ReadFile(folders_.socket() + ".token");
  EXPECT_EQ(httpapi::testing::Client::Unix(folders_.socket())
                .Do("GET", "/plugin/v1/self", "",
                    {{"Authorization", "Bearer " + host_token}, {"Quav-Plugin-Caller", "p"}})
                .status,
            403);
  // Enabling restarts it: a new token, and the old one is no one's.
  ASSERT_EQ(Quav({"plugin", "enable", "p"}).code, 0);
  ASSERT_TRUE(Eventually([&] { return Probe("self").size() == 2; })) << base::ReadFile(out_);
  EXPECT_NE(Probe("token").at(1), token);
  httpapi::testing::Response old =
      httpapi::testing::Client::Unix(folders_.socket())
          .Do("GET", "/plugin/v1/self", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(old.status, 401) << old.body;
  httpapi::testing::Response ungranted =
      httpapi::testing::Client::Unix(folders_.socket())
          .Do("GET", "/plugin/v1/plugins", "",
              {{"Authorization", "Bearer " + Probe("token").at(1)}});
  EXPECT_EQ(ungranted.status, 403) << ungranted.body;
  EXPECT_NE(ungranted.body.find("plugin p was not granted GET /plugin/v1/plugins"),
            std::string::npos);
  // The host's reserved paths are no operation a plugin is given.
  EXPECT_EQ(httpapi::testing::Client::Unix(folders_.socket())
                .Do("GET", "/-/web", "", {{"Authorization", "Bearer " + Probe("token").at(1)}})
                .status,
            403);
}

TEST_F(PluginCommandsTest, AFailingProgramIsRestartedWithGrowingWaitsThenStopped) {
  ConfigureLink();
  Start();
  Plugin("p", Runs("p", {"exit", "3"}));
  ASSERT_EQ(Quav({"plugin", "install", src_ + "/p"}).code, 0);
  SignIn();
  json p = AwaitState("p", kFailed, std::chrono::seconds(90));
  EXPECT_EQ(p.value("reason", ""), "it failed 5 times within 10m0s; last: it exited with 3: boom");
  EXPECT_EQ(p.value("restarts", 0), 5);
  std::vector<std::string> starts = Probe("start p");
  ASSERT_EQ(starts.size(), 5u);
  std::vector<long long> at;
  for (const std::string& s : starts) at.push_back(std::stoll(s.substr(s.find(' ') + 1)));
  const std::vector<long long> waits = {1000, 2000, 4000, 8000};
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(at[i + 1] - at[i], waits[i]) << "between runs " << i + 1 << " and " << i + 2;
  }
}

TEST_F(PluginCommandsTest, AnExitShowsItsCodeAndItsErrorsAndAStopIgnoredEndsAt5s) {
  ConfigureLink({{"plugin", {{"max_failures", 1}}}});
  Start();
  Plugin("p", Runs("p", {"exit", "3"}));
  Plugin("i", Runs("i", {"ignore"}));
  ASSERT_EQ(Quav({"plugin", "install", src_ + "/p"}).code, 0);
  ASSERT_EQ(Quav({"plugin", "install", src_ + "/i"}).code, 0);
  SignIn();
  EXPECT_EQ(AwaitState("p", kFailed).value("reason", ""),
            "it failed 1 times within 10m0s; last: it exited with 3: boom");

  AwaitState("i", kRunning);
  ASSERT_TRUE(Eventually([&] {
    return !Probe("start i").empty() && base::ReadFile(out_).find("waiting") != std::string::npos;
  }));
  const pid_t pid = std::stoi(Probe("start i").back());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(Quav({"plugin", "disable", "i"}).code, 0);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(::kill(pid, 0), 0) << "the program that ignored the stop still runs";
  EXPECT_EQ(Status("i").value("state", 0), kDisabled);
}

// A request blocked for good in a call that heeds no cancellation (here the read of a catalogue's
// index.json that is a pipe whose writer never writes) does not keep SIGTERM from ending the
// host: its graceful end gives up on the request after 30 s, and its way out after 10 s more.
TEST_F(PluginCommandsTest, ARequestBlockedForGoodDoesNotKeepTheHostFromEnding) {
  const std::string offer = folders_.data() + "/../offer";
  base::MakeDirs(offer, 0755);
  const std::string pipe = offer + "/index.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ConfigureLink({{"plugin", {{"index", offer}}}});
  Start();
  Said offered;
  std::thread asks([&] { offered = Quav({"plugin", "offered"}); });
  base::Fd writer;
  // The command and the host's reader are let go however the test ends.
  struct Joined {
    std::thread& t;
    base::Fd& w;
    ~Joined() {
      w.Reset();
      t.join();
    }
  } joined{asks, writer};
  // A writer's open finds the host's reader in the pipe's open; held open, the read waits on.
  ASSERT_TRUE(Eventually([&] {
    writer.Reset(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return writer.valid();
  })) << "the host never opened the index";
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  const std::optional<int> code = LeftWithin(std::chrono::seconds(60));
  ASSERT_TRUE(code) << "quav serve did not end within 60 s of SIGTERM: " << left_said_;
  EXPECT_EQ(*code, 7) << left_said_;
  EXPECT_THAT(left_said_, HasSubstr("quav: a request was still being answered 30s after the host "
                                    "began to leave, and 10s more did not end it; the host ends "
                                    "without waiting for it\n"));
}

// Bob's account names another device, Laptop, as the host of its secretary.
class PluginBesideTheSecretaryTest : public PluginCommandsTest {
 protected:
  void SetUp() override {
    PluginCommandsTest::SetUp();
    accounts_.AddDevice("acc_bob", "dev_other", "Laptop");
    settings_.Add("devices", "secretary.inbox_host", "dev_other");
    settings_.Add("devices", "secretary.enabled", "true");
  }
  server::testing::SettingsRoutes settings_{*server_};
};

// A plugin that runs only beside the account's secretary waits while another device hosts it;
// `plugin setup` makes this device the host and finds the status line the plugin reports once it
// runs here; when the account names the other device again, the plugin is stopped.
TEST_F(PluginBesideTheSecretaryTest, ItRunsWhileThisDeviceHostsTheSecretary) {
  json sections = EchoSessions();
  sections["secretary"] = {{"enabled", true}, {"harness", "echo"}};
  ConfigureLink(sections);
  Start();
  const std::string device = SignInBob();
  const std::string bound = "\u5df2\u7ed1\u5b9a bob";
  json m = Runs(
      "feishu", {"status", bound},
      {{"runs_on", "secretary_host"},
       {"settings", json::array({{{"name", "app_id"}, {"kind", "text"}},
                                 {{"name", "app_secret"}, {"kind", "text"}, {"secret", true}}})}});
  ASSERT_EQ(Quav({"plugin", "install", Plugin("feishu", m)}).code, 0);
  const std::string elsewhere =
      "it runs only on the device the account's secretary runs on (secretary.inbox_host)";
  EXPECT_EQ(AwaitState("feishu", kWaiting).value("reason", ""), elsewhere);
  ASSERT_EQ(Quav({"plugin", "set", "feishu", "app_id", "cli_a1"}).code, 0);
  ASSERT_EQ(Quav({"plugin", "set", "feishu", "app_secret", "s3cret"}).code, 0);

  Said setup = Quav({"plugin", "setup", "feishu", "--app-id", "cli_a1", "--wait", "40s", "--yes"});
  EXPECT_EQ(setup.code, 0) << setup.out;
  EXPECT_THAT(setup.printed, HasSubstr("The secretary runs on this device now.\n"));
  EXPECT_THAT(setup.printed, EndsWith(bound + "\n")) << setup.out;
  EXPECT_EQ(settings_.Value("secretary.inbox_host"), device);
  const json running = AwaitState("feishu", kRunning);
  EXPECT_EQ(running.value("status", ""), bound);
  const pid_t pid = running.value("pid", 0);
  ASSERT_GT(pid, 0);

  // The account names Laptop again: the plugin is stopped at its next look (the secretary's
  // change, or its 30 s timer), once this host's reading of the account's settings is renewed.
  settings_.Add("devices", "secretary.inbox_host", "dev_other");
  EXPECT_EQ(AwaitState("feishu", kWaiting, std::chrono::seconds(90)).value("reason", ""),
            elsewhere);
  EXPECT_TRUE(Eventually([&] { return Probe("start feishu").size() == 1 && ::kill(pid, 0) != 0; }))
      << base::ReadFile(out_);
}

}  // namespace
}  // namespace quav::cmd
