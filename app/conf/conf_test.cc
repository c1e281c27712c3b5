#include "app/conf/conf.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/conf/host_settings.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/record_json.h"
#include "plydoc/parse.h"
#include "plydoc/plydoc.h"
#include "server/pkg/settings/table.h"

namespace quav::conf {
namespace {

namespace s = quav::settings;
namespace fs = std::filesystem;
using base::kSecond;
using ::testing::ElementsAre;

struct Launch {
  std::string adapter;
  std::vector<std::string> command;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"adapter", &Launch::adapter},
                 base::record_json::Member{"command", &Launch::command}};
};

const std::shared_ptr<const s::Module>& Session() {
  static const auto m = [] {
    s::Field token = s::String("token", "tok-none", s::Label("Token", "令牌"));
    token.Secret = true;
    token.Pattern = s::CompilePattern("^tok-");
    return s::Declare(
        "session",
        {s::String("name", "default-name", s::Label("Name", "名称")),
         s::Duration("wait", 30 * kSecond, s::Range(1 * kSecond, 3600 * kSecond),
                     s::Label("Wait", "等待")),
         s::List("tags", {}, s::Label("Tags", "标签")),
         s::Int("limit", 10, s::Range(int64_t{1}, int64_t{100}), s::Restart(),
                s::Label("Limit", "上限")),
         s::Table<Launch>("harnesses", std::nullopt, s::Label("Harnesses", "智能体")), token});
  }();
  return m;
}

// A module whose computed default reads an earlier module's setting; its settings wait for a
// restart, as session.limit does.
const std::shared_ptr<const s::Module>& Store() {
  static const auto m = s::Declare(
      "store",
      {s::Int("pool", 0, s::Restart(), s::Label("Pool", "池"),
              s::DefaultFrom([](const s::Lookup& l) -> std::pair<s::SettingValue, std::string> {
                const s::Value* limit = l.Get("session", "limit");
                return {std::get<int64_t>(limit->V) * 2, "twice session.limit"};
              })),
       s::String("mode", "plain", s::Restart(), s::Label("Mode", "模式"))});
  return m;
}

Modules AllModules() { return {Host(), Harness(), Session(), Store()}; }

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/conf_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    fs::create_directories(home_);
    dir_ = root_ + "/cfg";
  }
  void TearDown() override { fs::remove_all(root_); }

  Inputs In(std::map<std::string, std::string> flags = {}) {
    Inputs in;
    in.Flags = std::move(flags);
    if (in.Flags.count("config") == 0) in.Flags["config"] = dir_;
    in.Env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    in.GOOS = "linux";
    in.Home = home_;
    return in;
  }
  std::shared_ptr<Config> Load(std::map<std::string, std::string> flags = {}) {
    return Config::Load(AllModules(), In(std::move(flags)));
  }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) { return base::ReadFile(dir_ + "/" + name); }
  // The folder the live readers' tests read: the session's document through an include, its
  // name from an env file.
  void WriteLiveFolder() {
    Write("entrypoint.json", R"({"session": "@file:session.json"})");
    Write("session.json", R"({"name": "$NAME", "limit": 7, "wait": "7s"})");
    Write("names.env", "NAME=n\n");
  }
  // Loads the folder with the clock as the readers' clock; the clock outlives what it loaded.
  std::shared_ptr<Config> LoadOn(base::FakeTime& clock) {
    Inputs in = In();
    in.Clock = &clock;
    return Config::Load(AllModules(), in);
  }
  // What a call refuses: the refusal's text, after checking its kind.
  template <class F>
  std::string RefusedAs(const base::Sentinel& kind, F&& f) {
    try {
      f();
    } catch (const s::Refusal& r) {
      EXPECT_TRUE(base::Is(r, kind)) << r.Msg();
      return r.Msg();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a refusal: " << e.what();
      return e.what();
    }
    ADD_FAILURE() << "not refused";
    return "";
  }
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  int Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string root_, home_, dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ConfTest, AMissingFolderOrEntrypointLoadsFromDefaults) {
  auto c = Load();
  EXPECT_EQ(c->Revision(), "empty");
  EXPECT_EQ(c->Dir(), dir_);
  EXPECT_EQ(c->DirSource(), "flag");
  EXPECT_EQ(c->DirOrigin(), "--config");
  EXPECT_EQ(c->String(*Host(), "data_dir"), home_ + "/.quav");
  EXPECT_EQ(c->Int(*Store(), "pool"), 20);
  EXPECT_EQ(c->Get("store", "pool")->Origin, "twice session.limit");
  EXPECT_EQ(c->WebListen(), "127.0.0.1:0");

  fs::create_directories(dir_);
  Write("notes.txt", "not an entrypoint");
  EXPECT_EQ(Load()->Revision(), "empty");
}

TEST_F(ConfTest, FolderRefusals) {
  Write("../afile", "x");
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue,
                      [&] {
                        Load({{"config", root_ + "/afile"}});
                      }),
            "configuration " + root_ +
                "/afile must be a directory holding entrypoint.json "
                "(plydoc)");
  fs::create_symlink(root_ + "/loop", root_ + "/loop");
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue,
                      [&] {
                        Load({{"config", root_ + "/loop"}});
                      }),
            "configuration directory " + root_ +
                "/loop: " + base::ErrnoError("stat " + root_ + "/loop", ELOOP).text());
  Write("entrypoint.json", "{}");
  Write("entrypoint.yml", "{}");
  std::string msg = RefusedAs(s::ErrInvalidValue, [&] { Load(); });
  EXPECT_EQ(msg.rfind("configuration " + dir_ + ": E_MULTIPLE_ENTRYPOINTS: 2 entrypoint files", 0),
            0u)
      << msg;
}

// A folder where the entrypoint belongs is no missing entrypoint: the folder is not read as if it
// held no configuration.
TEST_F(ConfTest, AFolderInTheEntrypointsPlaceIsRefused) {
  fs::create_directories(dir_ + "/entrypoint.json");
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue, [&] { Load(); }),
            "configuration " + dir_ + ": E_PARSE: cannot read entrypoint \"" + dir_ +
                "/entrypoint.json\": read " + dir_ + "/entrypoint.json: not a regular file");
}

// Every setting read from the folder names the place Inspect finds for it, however the
// documents include one another: a member that is an include, an included document whose root
// is an include, and a folder named relatively.
TEST_F(ConfTest, OriginsAreWhereInspectFindsTheValues) {
  Write("entrypoint.json", R"({
    "session": {"name": "@@x", "limit": "@file:parts/limit.json", "tags": ["a"]},
    "store": "@file:store.yaml"
  })");
  Write("parts/limit.json", "7");
  Write("store.yaml", "\"@file:inner/store.toml\"\n");
  Write("inner/store.toml", "mode = \"m\"\n");
  plydoc::Snapshot snap = plydoc::Open(dir_);
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  for (const std::string& dir : {dir_, std::string("cfg")}) {
    auto c = Load({{"config", dir}});
    int from_file = 0;
    for (const s::Value& v : c->All()) {
      if (v.Source != s::Source::kFile) continue;
      ++from_file;
      plydoc::Origin o = snap.Inspect("/" + v.Field->Module + "/" + v.Field->Key);
      EXPECT_EQ(v.Origin, dir + "/" + o.Document + " " + o.Pointer) << v.Field->Name();
    }
    EXPECT_EQ(from_file, 4);
    EXPECT_EQ(c->Get("session", "limit")->Origin, dir + "/parts/limit.json ");
    EXPECT_EQ(c->Get("store", "mode")->Origin, dir + "/inner/store.toml /mode");
  }
  fs::current_path(cwd);
}

TEST_F(ConfTest, AValueNamesItsPlaceAfterItsConfigurationIsGone) {
  Write("entrypoint.json", R"({"store": "@file:store.yaml"})");
  Write("store.yaml", "mode: m\n");
  std::optional<s::Value> mode;
  {
    auto c = Load({{"config", dir_}});
    mode = *c->Get("store", "mode");
  }
  fs::remove_all(dir_);
  EXPECT_EQ(mode->Origin, dir_ + "/store.yaml /mode");
}

TEST_F(ConfTest, ChoiceOfFolder) {
  Inputs in = In();
  in.Flags.erase("config");
  env_["QEL_CONFIG"] = root_ + "/legacy/";
  auto c = Config::Load(AllModules(), in);
  EXPECT_EQ(c->Dir(), root_ + "/legacy");
  EXPECT_EQ(c->DirSource(), "env");
  EXPECT_EQ(c->DirOrigin(), "QEL_CONFIG");
  env_["QUAV_CONFIG"] = root_ + "/new";
  EXPECT_EQ(Config::Load(AllModules(), in)->DirOrigin(), "QUAV_CONFIG");
  in.Flags["config"] = "";
  c = Config::Load(AllModules(), in);
  EXPECT_EQ(c->Dir(), ".");
  EXPECT_EQ(c->DirSource(), "flag");
  env_.clear();
  in.Flags.erase("config");
  c = Config::Load(AllModules(), in);
  EXPECT_EQ(c->Dir(), home_ + "/.quav");
  EXPECT_EQ(c->DirOrigin(), "home default");
}

TEST_F(ConfTest, FlagsAreSortedWithConfigAmongThem) {
  std::vector<std::string> flags = Flags(AllModules());
  EXPECT_TRUE(std::is_sorted(flags.begin(), flags.end()));
  EXPECT_NE(std::find(flags.begin(), flags.end(), "config"), flags.end());
  EXPECT_NE(std::find(flags.begin(), flags.end(), "data-dir"), flags.end());
  EXPECT_NE(std::find(flags.begin(), flags.end(), "session-wait"), flags.end());
  EXPECT_EQ(std::find(flags.begin(), flags.end(), "session-harnesses"), flags.end());
  EXPECT_EQ(flags.size(), 1u + 29 + 1 + 5 + 2);
}

TEST_F(ConfTest, RetiredSettingsAreDroppedBeforeResolution) {
  Write("entrypoint.json",
        R"({"pokes": {"rules": [], "recent": 3}, "memory": {},
            "session": {"trash_grace": "1h", "name": "kept"}})");
  auto c = Load();
  EXPECT_EQ(c->String(*Session(), "name"), "kept");

  Write("entrypoint.json", R"({"pokes": {"rules": [], "extra": 1}})");
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue, [&] { Load(); }),
            "the configuration names \"pokes\", which no module declares");

  plydoc::Value tree = plydoc::parseJSON("t", R"({"session": {"name": "x"}})");
  EXPECT_EQ(WithoutRetiredSettings(tree), tree);
}

// One folder with an entrypoint that includes a YAML and a TOML document, two env files and
// interpolation with defaults; precedence flag > QUAV_ > QEL_ > document > computed > built-in.
TEST_F(ConfTest, EndToEndFolderAndPrecedence) {
  Write("entrypoint.json", R"({
    "session": "@file:conf/session.yaml",
    "store": "@file:store.toml",
    "host": {"daemon_grace": "${GRACE:-90s}", "service": "${SERVICE}"}
  })");
  Write("conf/session.yaml", "name: ${WHO}-box\nlimit: ${LIMIT:-7}\ntags: [a, b]\n");
  Write("store.toml", "mode = \"$MODE\"\n");
  Write("a.env", "WHO=alice\nMODE=fancy\n");
  Write("b.env", "SERVICE=login\n");

  auto c = Load();
  EXPECT_EQ(c->String(*Session(), "name"), "alice-box");
  EXPECT_EQ(c->Int(*Session(), "limit"), 7);
  EXPECT_EQ(c->Resolved().List(*Session(), "tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->String(*Store(), "mode"), "fancy");
  EXPECT_EQ(c->Duration(*Host(), "daemon_grace"), 90 * kSecond);
  EXPECT_EQ(c->String(*Host(), "service"), "login");
  // Origins name the authoring document and the pointer inside it.
  EXPECT_EQ(c->Get("session", "limit")->Origin, dir_ + "/conf/session.yaml /limit");
  EXPECT_EQ(c->Get("session", "limit")->Source, s::Source::kFile);
  EXPECT_EQ(c->Get("store", "mode")->Origin, dir_ + "/store.toml /mode");
  EXPECT_EQ(c->Get("host", "service")->Origin, dir_ + "/entrypoint.json /host/service");
  // The computed default reads the earlier module's value.
  EXPECT_EQ(c->Int(*Store(), "pool"), 14);
  EXPECT_EQ(c->Get("store", "pool")->Source, s::Source::kDefault);
  EXPECT_EQ(c->Get("session", "wait")->Origin, "built-in default");
  std::string revision = c->Revision();
  EXPECT_EQ(revision.size(), 16u);

  // The variable beats the document, QUAV_ beats QEL_, the flag beats both.
  env_["QEL_SESSION_NAME"] = "legacy";
  c = Load();
  EXPECT_EQ(c->String(*Session(), "name"), "legacy");
  EXPECT_EQ(c->Get("session", "name")->Origin, "QEL_SESSION_NAME");
  env_["QUAV_SESSION_NAME"] = "";
  c = Load();
  EXPECT_EQ(c->String(*Session(), "name"), "");
  EXPECT_EQ(c->Get("session", "name")->Origin, "QUAV_SESSION_NAME");
  c = Load({{"session-name", "flagged"}, {"session-limit", "3"}});
  EXPECT_EQ(c->String(*Session(), "name"), "flagged");
  EXPECT_EQ(c->Get("session", "name")->Origin, "--session-name");
  EXPECT_EQ(c->Int(*Store(), "pool"), 6);

  // Any document's bytes move the revision; the same bytes keep it.
  EXPECT_EQ(c->Revision(), revision);
  Write("b.env", "SERVICE=login\n");
  EXPECT_EQ(Load()->Revision(), revision);
  Write("b.env", "SERVICE=boot\n");
  std::string after_env = Load()->Revision();
  EXPECT_NE(after_env, revision);
  Write("store.toml", "mode = \"$MODE\" # note\n");
  EXPECT_NE(Load()->Revision(), after_env);

  // A bad value in a document names the place it was written.
  Write("conf/session.yaml", "limit: 500\n");
  EXPECT_EQ(
      RefusedAs(s::ErrInvalidValue,
                [&] {
                  Load({{"session-name", "x"}});
                }),
      "session.limit \"500\" from " + dir_ + "/conf/session.yaml /limit: must be at most 100");
}

TEST_F(ConfTest, SetIntoAMissingFolderCreatesItOwnerOnly) {
  auto c = Load();
  std::string rev = c->Set("session.wait", "90s", "");
  EXPECT_EQ(Mode(dir_), 0700);
  EXPECT_EQ(Mode(dir_ + "/entrypoint.json"), 0600);
  EXPECT_EQ(Read("entrypoint.json"), "{\n  \"session\": {\n    \"wait\": \"1m30s\"\n  }\n}\n");
  EXPECT_EQ(rev, Load()->Revision());
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"entrypoint.json"}));
  // The values in use stay as loaded.
  EXPECT_EQ(c->Duration(*Session(), "wait"), 30 * kSecond);

  c->Set("session.tags", "x, y,,z", rev.substr(0, 0));
  c->Set("session.limit", "42", "");
  auto fresh = Load();
  EXPECT_EQ(fresh->Resolved().List(*Session(), "tags"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_NE(Read("entrypoint.json").find("\"limit\": 42"), std::string::npos);
  EXPECT_NE(Read("entrypoint.json").find("\"tags\": [\n      \"x\""), std::string::npos);
  // A literal value holding "$" or a leading "@" reads back as given.
  c->Set("session.name", "@home $HOME", "");
  EXPECT_EQ(Load()->String(*Session(), "name"), "@home $HOME");
}

TEST_F(ConfTest, ResetWithoutAnEntrypointOrAValue) {
  auto c = Load();
  EXPECT_EQ(c->Reset("session.wait", ""), "empty");
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(FolderEntries().empty());

  Write("entrypoint.json", R"({"session": {"name": "n"}})");
  std::string rev = Load()->Revision();
  EXPECT_EQ(c->Reset("session.wait", rev), rev);
  EXPECT_EQ(Read("entrypoint.json"), R"({"session": {"name": "n"}})");
  std::string after = c->Reset("session.name", rev);
  EXPECT_NE(after, rev);
  EXPECT_EQ(Read("entrypoint.json"), "{\n  \"session\": {}\n}\n");
}

TEST_F(ConfTest, RevisionsGuardEveryEdit) {
  auto c = Load();
  EXPECT_EQ(RefusedAs(ErrConfigurationChanged, [&] { c->Set("session.name", "a", "abc"); }),
            "its entrypoint was removed; read it again");
  std::string rev = c->Set("session.name", "a", "empty");
  std::string second = c->Set("session.name", "b", rev);
  EXPECT_EQ(RefusedAs(ErrConfigurationChanged, [&] { c->Set("session.name", "c", rev); }),
            "it is at " + second + ", you read " + rev + "; read it again");
  EXPECT_EQ(RefusedAs(ErrConfigurationChanged, [&] { c->Reset("session.name", rev); }),
            "it is at " + second + ", you read " + rev + "; read it again");
  EXPECT_EQ(Load()->String(*Session(), "name"), "b");
}

TEST_F(ConfTest, RefusalsOfSet) {
  auto c = Config::Load(AllModules(), In({{"data-dir", root_ + "/data"}}));
  EXPECT_EQ(RefusedAs(ErrNoSuchSetting, [&] { c->Set("session.nope", "1", ""); }),
            "no setting session.nope on this host: quav config list shows them");
  EXPECT_EQ(RefusedAs(ErrNoSuchSetting, [&] { c->Reset("Session.name", ""); }),
            "no setting Session.name on this host: quav config list shows them");
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue, [&] { c->Set("session.limit", "x", ""); }),
            "session.limit \"x\": must be a whole number");
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue, [&] { c->Set("session.wait", "2h", ""); }),
            "session.wait \"2h\": must be at most 1h");
  EXPECT_EQ(RefusedAs(ErrSetByFlagOrVariable, [&] { c->Set("host.data_dir", "/x", ""); }),
            "host.data_dir is set by --data-dir for this host; the configuration would not take "
            "effect");
  env_["QEL_SESSION_LIMIT"] = "5";
  EXPECT_EQ(RefusedAs(ErrSetByFlagOrVariable, [&] { c->Set("session.limit", "6", ""); }),
            "session.limit is set by QEL_SESSION_LIMIT; the configuration would not take effect");
  // Nothing was written by any refusal.
  EXPECT_FALSE(fs::exists(dir_));
  // A reset is never refused for a flag.
  EXPECT_EQ(c->Reset("host.data_dir", ""), "empty");
  // A table is never read from a variable, so its variable does not stand in the way.
  env_["QUAV_SESSION_HARNESSES"] = "{}";
  c->Set("session.harnesses", R"({"echo": {"adapter": "echo", "command": ["e"]}})", "");
  auto fresh = Load();
  const auto& table = s::TableOf<Launch>(fresh->Resolved(), *Session(), "harnesses");
  ASSERT_EQ(table.count("echo"), 1u);
  EXPECT_EQ(table.at("echo").command, std::vector<std::string>{"e"});
}

TEST_F(ConfTest, SecretValuesAreMaskedInRefusals) {
  auto c = Load();
  std::string msg = RefusedAs(s::ErrInvalidValue, [&] { c->Set("session.token", "s3cr3t", ""); });
  EXPECT_EQ(msg, "session.token \"********\": must match ^tok-");
  // Not secret: the text is shown.
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue, [&] { c->Set("session.limit", "hunter2", ""); }),
            "session.limit \"hunter2\": must be a whole number");
}

TEST_F(ConfTest, OnlyJsonDocumentsAreRewritten) {
  Write("entrypoint.yaml", "session:\n  name: y\n");
  auto c = Load();
  EXPECT_EQ(RefusedAs(ErrAuthoredElsewhere, [&] { c->Set("session.name", "z", ""); }),
            "session.name is authored in entrypoint.yaml; edit it there");
  EXPECT_EQ(RefusedAs(ErrAuthoredElsewhere, [&] { c->Set("session.limit", "3", ""); }),
            "session is authored in entrypoint.yaml; edit it there");
  EXPECT_EQ(RefusedAs(ErrAuthoredElsewhere, [&] { c->Reset("session.name", ""); }),
            "session.name is authored in entrypoint.yaml; edit it there");
  std::string msg = RefusedAs(s::ErrInvalidValue, [&] { c->Set("store.mode", "m", ""); });
  EXPECT_NE(msg.find("only JSON documents are writable"), std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("store.mode: E_UNSUPPORTED_EDIT: ", 0), 0u) << msg;
  EXPECT_EQ(Read("entrypoint.yaml"), "session:\n  name: y\n");
}

TEST_F(ConfTest, WritesGoThroughIncludesKeepingModeAndLinks) {
  fs::create_directories(root_ + "/shared");
  std::ofstream(root_ + "/shared/real.json") << R"({"name": "shared"})";
  ::chmod((root_ + "/shared/real.json").c_str(), 0640);
  Write("entrypoint.json", R"({"session": "@file:session.json"})");
  fs::create_symlink(root_ + "/shared/real.json", dir_ + "/session.json");
  auto c = Load();
  EXPECT_EQ(c->String(*Session(), "name"), "shared");

  c->Set("session.limit", "12", c->Revision());
  EXPECT_TRUE(fs::is_symlink(dir_ + "/session.json"));
  EXPECT_EQ(Mode(root_ + "/shared/real.json"), 0640);
  EXPECT_EQ(base::ReadFile(root_ + "/shared/real.json"),
            "{\n  \"limit\": 12,\n  \"name\": \"shared\"\n}\n");
  EXPECT_EQ(Read("entrypoint.json"), R"({"session": "@file:session.json"})");
  for (const auto& dir : {dir_, root_ + "/shared"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find("plydoc-tmp"), std::string::npos) << e.path();
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/.plydoc.lock"));
  auto fresh = Load();
  EXPECT_EQ(fresh->Int(*Session(), "limit"), 12);
  EXPECT_EQ(fresh->Get("session", "limit")->Origin, dir_ + "/session.json /limit");
}

TEST_F(ConfTest, AnEditThatBreaksAnotherSettingIsNotWritten) {
  Write("entrypoint.json", R"({"session": {"name": "n"}})");
  auto c = Load();
  std::string before = Read("entrypoint.json");
  std::string long_dir = "/" + std::string(100, 'd');
  std::string msg = RefusedAs(s::ErrInvalidValue, [&] { c->Set("host.data_dir", long_dir, ""); });
  EXPECT_EQ(msg.rfind("host.socket: its default could not be found: is longer than 103", 0), 0u)
      << msg;
  EXPECT_EQ(Read("entrypoint.json"), before);
}

TEST_F(ConfTest, ListShowsPendingValues) {
  Write("entrypoint.json", R"({"session": {"name": "n", "limit": 5}})");
  auto c = Load();
  Listing l = c->List();
  EXPECT_EQ(l.Revision, c->Revision());
  EXPECT_EQ(l.Problem, "");
  for (const Entry& e : l.Entries) EXPECT_FALSE(e.Pending) << e.Value.Field->Name();
  ASSERT_EQ(l.Entries.size(), c->All().size());

  // A setting that waits for a restart is pending; one that does not is in use as written,
  // whether or not a reader of it was made; one that waits, written with the value it runs with,
  // is in use as written.
  c->Set("session.limit", "6", "");
  c->Set("session.wait", "45s", "");
  c->Set("store.mode", "plain", "");
  l = c->List();
  EXPECT_NE(l.Revision, c->Revision());
  for (const Entry& e : l.Entries) {
    const std::string name = e.Value.Field->Name();
    if (name == "session.limit") {
      EXPECT_EQ(e.Value.Text(), "5");
      ASSERT_TRUE(e.Pending);
      EXPECT_EQ(e.Pending->Text(), "6");
    } else if (name == "store.pool") {
      // Computed from the limit, so it moves with it.
      ASSERT_TRUE(e.Pending);
      EXPECT_EQ(e.Pending->Text(), "12");
    } else {
      EXPECT_FALSE(e.Pending) << name;
    }
    if (name == "session.wait" || name == "store.mode") {
      EXPECT_EQ(e.Value.Text(), name == "session.wait" ? "45s" : "plain");
      EXPECT_EQ(e.Value.Source, s::Source::kFile) << name;
    }
  }

  // An unknown key: values in use stand, the problem is told, the revision is the folder's.
  Write("entrypoint.json", R"({"session": {"nope": 1}})");
  l = c->List();
  EXPECT_EQ(l.Problem, "the configuration names session.nope, which session does not declare");
  EXPECT_EQ(l.Revision.size(), 16u);
  EXPECT_NE(l.Revision, c->Revision());
  for (const Entry& e : l.Entries) EXPECT_FALSE(e.Pending);

  // The folder removed: values from the folder fall back to their defaults, as pending for the
  // settings that wait for a restart, in use for the others.
  fs::remove_all(dir_);
  l = c->List();
  EXPECT_EQ(l.Revision, "empty");
  EXPECT_EQ(l.Problem, "");
  for (const Entry& e : l.Entries) {
    std::string name = e.Value.Field->Name();
    bool waits = name == "session.limit" || name == "store.pool";
    EXPECT_EQ(e.Pending.has_value(), waits) << name;
    if (name == "session.name") {
      EXPECT_EQ(e.Value.Text(), "default-name");
    }
  }
}

TEST_F(ConfTest, LiveReaders) {
  Write("entrypoint.json", R"({"session": {"name": "n"}})");
  auto c = Load({{"session-wait", "9s"}});
  LiveReader name = c->Live(*Session(), "name");
  LiveReader name_or_error = c->LiveOrError(*Session(), "name");
  LiveReader wait = c->Live(*Session(), "wait");

  c->Set("session.name", "renamed", "");
  s::Value v = name();
  EXPECT_EQ(v.Text(), "renamed");
  EXPECT_EQ(v.Source, s::Source::kFile);
  EXPECT_EQ(v.Origin, dir_ + "/entrypoint.json /session/name");
  EXPECT_EQ(wait().Text(), "9s");  // a flag always wins
  for (const Entry& e : c->List().Entries) {
    if (e.Value.Field->Name() == "session.name") {
      EXPECT_EQ(e.Value.Text(), "renamed");
      EXPECT_FALSE(e.Pending);
    }
  }

  // Made invalid by hand.
  Write("entrypoint.json", R"({"session": {"name": 5}})");
  EXPECT_EQ(name().Text(), "n");
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue, [&] { name_or_error(); }),
            "the configuration holds no valid session.name now: correct it there, or set it "
            "again (quav config set session.name \u2026)");
  Write("entrypoint.json", "{");
  EXPECT_EQ(RefusedAs(s::ErrInvalidValue, [&] { name_or_error(); }),
            "the configuration cannot be read now: correct its entrypoint.json");
  fs::remove_all(dir_);
  EXPECT_EQ(name_or_error().Text(), "default-name");
  EXPECT_EQ(name_or_error().Source, s::Source::kDefault);
}

// A live reader re-reads the folder at every call: a document swapped for a named pipe or a
// device after the load must not hang it, nor an endless one fill the memory.
TEST_F(ConfTest, LiveReadersRefuseWhatIsNotABoundedRegularFile) {
  const std::string past_bound(plydoc::kMaxDocumentBytes + 1, ' ');
  struct Case {
    std::string name;  // the document replaced after the load
    std::function<void(const std::string& path)> replace;
  };
  const Case cases[] = {
      {"entrypoint.json", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"session.json", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"session.json", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"names.env", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"session.json", [&](const std::string& p) { base::WriteFileAtomic(p, past_bound); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    Write("entrypoint.json", R"({"session": "@file:session.json"})");
    Write("session.json", R"({"name": "$NAME"})");
    Write("names.env", "NAME=n\n");
    auto config = Load();
    LiveReader name = config->Live(*Session(), "name");
    LiveReader name_or_error = config->LiveOrError(*Session(), "name");
    ASSERT_EQ(name().Text(), "n");

    fs::remove(dir_ + "/" + c.name);
    c.replace(dir_ + "/" + c.name);
    EXPECT_EQ(name().Text(), "n") << "the value resolved at load stands in";
    EXPECT_EQ(RefusedAs(s::ErrInvalidValue, [&] { name_or_error(); }),
              "the configuration cannot be read now: correct its entrypoint.json");
  }
}

// Sets the times of the folder and of everything in it far into the past, so that any change
// from now on moves a stamp (the change times stay as they are).
void Age(const std::string& dir) {
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
}

// A live value is read at every call, from a folder whose stamps show it unchanged: no document
// is read again once the stamps are old enough to trust.
TEST_F(ConfTest, LiveReadsReadNoFileWhileTheFolderIsUnchanged) {
  WriteLiveFolder();
  base::FakeTime clock(base::Now() + 2 * plydoc::kStampMargin);
  auto c = LoadOn(clock);
  LiveReader name = c->Live(*Session(), "name");
  LiveReader wait = c->LiveOrError(*Session(), "wait");
  ASSERT_EQ(name().Text(), "n");  // written a moment ago: compared with what the load read
  const uint64_t reads = plydoc::readsSoFar();
  EXPECT_EQ(name().Text(), "n");
  EXPECT_EQ(name().Text(), "n");
  EXPECT_EQ(wait().Text(), "7s");
  EXPECT_EQ(plydoc::readsSoFar(), reads);
}

// The listing and the folder's revision answer from the live readers' look at the folder: while
// it is unchanged they read nothing either; an edit shows in all of them.
TEST_F(ConfTest, ListingAndRevisionShareTheLiveReadersLook) {
  WriteLiveFolder();
  base::FakeTime clock(base::Now() + 2 * plydoc::kStampMargin);
  auto c = LoadOn(clock);
  LiveReader name = c->Live(*Session(), "name");
  ASSERT_EQ(name().Text(), "n");
  const uint64_t reads = plydoc::readsSoFar();
  for (int i = 0; i < 3; ++i) {
    Listing l = c->List();
    EXPECT_EQ(l.Revision, c->Revision());
    EXPECT_EQ(l.Problem, "");
    for (const Entry& e : l.Entries) EXPECT_FALSE(e.Pending) << e.Value.Field->Name();
    EXPECT_EQ(c->CurrentRevision(), c->Revision());
    EXPECT_EQ(name().Text(), "n");
  }
  EXPECT_EQ(plydoc::readsSoFar(), reads);

  Write("session.json", R"({"name": "m", "limit": 8})");
  Listing l = c->List();
  EXPECT_NE(l.Revision, c->Revision());
  EXPECT_EQ(c->CurrentRevision(), l.Revision);
  for (const Entry& e : l.Entries) {
    const std::string n = e.Value.Field->Name();
    if (n == "session.name") {
      EXPECT_EQ(e.Value.Text(), "m") << "a live setting's value in use is the folder's";
      EXPECT_FALSE(e.Pending);
    } else if (n == "session.limit") {
      ASSERT_TRUE(e.Pending);
      EXPECT_EQ(e.Pending->Text(), "8");
    }
  }
  EXPECT_EQ(name().Text(), "m");

  // A folder that opens but no longer resolves: its revision, and the problem told.
  Write("session.json", R"({"nope": 1})");
  l = c->List();
  EXPECT_EQ(l.Problem, "the configuration names session.nope, which session does not declare");
  EXPECT_EQ(c->CurrentRevision(), l.Revision);
  EXPECT_NE(l.Revision, c->Revision());
}

// Whatever changes the folder, by hand or through another configuration (as `quav config set`
// in another process does), the next live read sees it: by the files' bytes while they are
// recent, by their stamps once they are old (aged first, so that an edit within the same tick of
// the file system's clock still moves a stamp).
TEST_F(ConfTest, LiveReadersSeeEveryEditAtOnce) {
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::string want;
  };
  const Case cases[] = {
      {"the entrypoint by hand, same size",
       [&] { Write("entrypoint.json", R"({"session": "@file:session.yaml"})"); }, "y"},
      {"an include by hand, same size", [&] { Write("session.json", R"({"name": "abcdefg"})"); },
       "abcdefg"},
      {"an include replaced",
       [&] { base::WriteFileAtomic(dir_ + "/session.json", R"({"name": "r"})"); }, "r"},
      {"the env file, same size", [&] { Write("names.env", "NAME=n3\n"); }, "n3"},
      {"through another configuration", [&] { Load()->Set("session.name", "set", ""); }, "set"},
      {"the entrypoint removed", [&] { fs::remove(dir_ + "/entrypoint.json"); }, "default-name"},
      {"the folder removed", [&] { fs::remove_all(dir_); }, "default-name"},
  };
  for (bool old : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name + (old ? ", old files" : ", recent files"));
      fs::remove_all(dir_);
      Write("entrypoint.json", R"({"session": "@file:session.json"})");
      Write("session.json", R"({"name": "${NAME}"})");
      Write("session.yaml", "name: y\n");
      Write("names.env", "NAME=n1\n");
      if (old) Age(dir_);
      base::FakeTime clock(base::Now() + (old ? 2 * plydoc::kStampMargin : base::Duration(0)));
      Inputs in = In();
      in.Clock = &clock;
      auto c = Config::Load(AllModules(), in);
      LiveReader name = c->Live(*Session(), "name");
      ASSERT_EQ(name().Text(), "n1");
      ASSERT_EQ(name().Text(), "n1");
      k.edit();
      EXPECT_EQ(name().Text(), k.want);
    }
  }
}

TEST_F(ConfTest, LiveReaderOfAnUndeclaredSettingStopsTheProgram) {
  auto c = Load();
  EXPECT_DEATH(c->Live(*Session(), "nope"), "conf: session.nope was not declared or not resolved");
}

// What the listing shows as pending, the host runs with as loaded: no live reader contradicts it.
TEST_F(ConfTest, ALiveReaderOfASettingThatWaitsForARestartStopsTheProgram) {
  auto c = Load();
  EXPECT_DEATH(c->LiveOrError(*Session(), "limit"),
               "conf: session.limit waits for a restart: it is read as loaded, never live");
}

// The reads of values as loaded are noted by name, those of live readers and listings not.
TEST_F(ConfTest, ReadsAsLoadedAreNoted) {
  Write("entrypoint.json", R"({"session": {"limit": 5}})");
  auto c = Load();
  EXPECT_TRUE(c->ReadAsLoaded().empty());
  LiveReader name = c->Live(*Session(), "name");
  name();
  c->List();
  EXPECT_TRUE(c->ReadAsLoaded().empty());
  EXPECT_EQ(c->Int(*Session(), "limit"), 5);
  EXPECT_EQ(c->String(*Store(), "mode"), "plain");
  EXPECT_NE(c->Get("session", "name"), nullptr);
  EXPECT_EQ(c->Get("session", "nope"), nullptr);
  EXPECT_THAT(c->ReadAsLoaded(), ElementsAre("session.limit", "session.name", "store.mode"));
  EXPECT_TRUE(c->Declares("store"));
  EXPECT_FALSE(c->Declares("nope"));
}

// Writers racing into a folder without an entrypoint: the first document is never replaced, and
// every edit that reports success is in the folder afterwards.
TEST_F(ConfTest, ConcurrentFirstWritesLoseNothing) {
  auto c = Load();
  const std::vector<std::string> keys = {"name", "wait", "tags", "limit"};
  const std::vector<std::string> texts = {"racer", "5s", "a,b", "3"};
  std::vector<std::string> outcome(keys.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        c->Set("session." + keys[i], texts[i], "");
        outcome[i] = "ok";
      } catch (const s::Refusal& r) {
        outcome[i] = base::Is(r, ErrConfigurationChanged) ? "changed" : r.Msg();
      } catch (const std::exception& e) {
        outcome[i] = std::string("failed: ") + e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto fresh = Load();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (outcome[i] == "ok") {
      EXPECT_EQ(fresh->Get("session", keys[i])->Source, s::Source::kFile) << keys[i];
    } else {
      EXPECT_EQ(outcome[i], "changed") << keys[i];
    }
  }
}

}  // namespace
}  // namespace quav::conf
