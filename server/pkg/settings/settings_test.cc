#include "server/pkg/settings/settings.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "plydoc/value.h"

namespace quav::settings {
namespace {

using base::kHour;
using base::kMillisecond;
using base::kMinute;
using base::kSecond;
using ModuleList = std::vector<std::shared_ptr<const Module>>;
using Flags = std::map<std::string, std::string>;

constexpr base::Duration kDay = 24 * kHour;

Option L() { return Label("A label", "标签"); }

EnvFunc MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The text of the refusal that resolution throws; fails the test when it does not refuse.
std::string Refused(const ModuleList& modules, const Flags& flags, EnvFunc env,
                    const plydoc::Value* tree, OriginFunc origin = nullptr,
                    std::map<std::string, std::string> facts = {}) {
  try {
    Resolve(modules, flags, std::move(env), tree, std::move(origin), std::move(facts));
  } catch (const Refusal& r) {
    EXPECT_TRUE(base::Is(r, ErrInvalidValue)) << r.what();
    EXPECT_EQ(&r.Kind(), &ErrInvalidValue);
    EXPECT_EQ(r.Msg(), r.what());
    return r.Msg();
  }
  ADD_FAILURE() << "resolution did not refuse";
  return "";
}

// The reason Parse gives, or "" when it takes the text.
std::string ParseReason(const Field& f, std::string_view text) {
  try {
    Parse(f, text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class NoLookup : public Lookup {
 public:
  std::optional<std::string> Env(std::string_view) const override { return std::nullopt; }
  std::string Fact(std::string_view) const override { return ""; }
  const Value* Get(std::string_view, std::string_view) const override { return nullptr; }
};

std::string ValidateReason(const Field& f, const SettingValue& v) {
  try {
    Validate(f, v, NoLookup());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

plydoc::Value Tree(std::string module, plydoc::Object settings) {
  return plydoc::Value(plydoc::Object{{std::move(module), plydoc::Value(std::move(settings))}});
}

// --- Declarations ---

TEST(DeclareDeathTest, ModuleNames) {
  const char* bad[] = {"Host", "1host", "my-host", "abcdefghijklmnopqrstuvwxyzabcdefg", ""};
  for (const char* name : bad) {
    EXPECT_DEATH(Declare(name, {}), "settings: bad module name ") << name;
  }
  EXPECT_EQ(Declare("a", {})->Name, "a");
  EXPECT_EQ(Declare("abcdefghijklmnopqrstuvwxyz_01234", {})->Name.size(), 32u);
}

TEST(DeclareDeathTest, Keys) {
  EXPECT_DEATH(Declare("m", {Int("k", 1, L()), Int("k", 2, L())}),
               "settings: bad or repeated key m\\.k");
  EXPECT_DEATH(Declare("m", {Int("Bad", 1, L())}), "settings: bad or repeated key m\\.Bad");
  EXPECT_DEATH(Declare("m", {Int("k", 1)}), "settings: m\\.k has no label");
  // The same key in two modules is fine.
  auto a = Declare("a", {Int("k", 1, L())});
  auto b = Declare("b", {Int("k", 1, L())});
  EXPECT_EQ(a->Field("k")->Name(), "a.k");
  EXPECT_EQ(b->Field("k")->Name(), "b.k");
  EXPECT_EQ(a->Field("missing"), nullptr);
}

TEST(Declare, FieldsFoundByKeyInSmallAndLargeModules) {
  // Keys that are prefixes of others and keys out of byte order, in modules read through and in
  // modules searched.
  for (int count : {3, 16, 17, 40}) {
    std::vector<Field> fields;
    for (int i = count - 1; i >= 0; --i) fields.push_back(Int("k" + std::to_string(i), i, L()));
    auto m = Declare("m", std::move(fields));
    for (int i = 0; i < count; ++i) {
      const Field* f = m->Field("k" + std::to_string(i));
      ASSERT_NE(f, nullptr) << count << " " << i;
      EXPECT_EQ(std::get<int64_t>(f->Default), i);
    }
    for (const std::string& missing :
         std::vector<std::string>{"k", "k" + std::to_string(count), "j1", ""}) {
      EXPECT_EQ(m->Field(missing), nullptr) << count << " " << missing;
    }
  }
}

TEST(DeclareDeathTest, ZeroMeansAndHelp) {
  struct Case {
    const char* en;
    const char* zh;
    bool dies;
  } cases[] = {
      {"Stays 0s after.", "", true}, {"", "为 0s 时", true},
      {"Zero (0) stops.", "", true}, {"0", "", true},
      {"At least 10s.", "", false},  {"A 0.5 s step.", "", false},
      {"Up to 1,000.", "", false},   {"", "", false},
  };
  for (const Case& c : cases) {
    auto declare = [&] {
      Declare("m", {Duration("d", kSecond, L(), Help(c.en, c.zh), ZeroMeans("never", "从不"))});
    };
    if (c.dies) {
      EXPECT_DEATH(declare(), "settings: m\\.d's help says what 0 means; ZeroMeans says it")
          << c.en << c.zh;
    } else {
      declare();
    }
  }
  // Without ZeroMeans, or for another kind, the help may say 0.
  Declare("m", {Duration("d", kSecond, L(), Help("0s stops.", ""))});
  Declare("m", {Int("n", 0, L(), Help("0 is the system's.", ""), ZeroMeans("system", "系统"))});
}

TEST(DeclareDeathTest, Defaults) {
  EXPECT_DEATH(Declare("m", {Enum("e", "never", {"off", "login"}, L())}),
               "settings: m\\.e's default is not one of its options");
  EXPECT_DEATH(Declare("m", {Duration("d", 2 * kHour, L(), Range(kSecond, kHour))}),
               "settings: m\\.d's default: must be at most 1h");
  EXPECT_DEATH(Declare("m", {URL("u", "ftp://x", L())}),
               "settings: m\\.u's default: must be an http:// or https:// address");
  // Bounds are not run on a computed field's default, nor on a table's; the check never.
  auto m = Declare(
      "m", {Duration("d", 2 * kHour, L(), Range(kSecond, kHour), DefaultFrom([](const Lookup&) {
                       return std::pair<SettingValue, std::string>{kMinute, "x"};
                     })),
            String("s", "", L(),
                   Check([](const SettingValue&, const Lookup&) { throw base::Error("no"); }))});
  EXPECT_EQ(m->Fields.size(), 2u);
}

TEST(Declare, CopiesTheFields) {
  Field f = Int("k", 1, L(), Range(int64_t{0}, int64_t{9}), Advanced(), Restart());
  auto m = Declare("m", {f});
  f.Key = "other";
  const Field* got = m->Field("k");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Module, "m");
  EXPECT_TRUE(got->Advanced);
  EXPECT_TRUE(got->Restart);
  EXPECT_FALSE(got->Global);
  EXPECT_EQ(got->Scope, Scope::kHost);
  EXPECT_EQ(std::get<int64_t>(got->Max), 9);
  EXPECT_EQ(f.Module, "");
}

TEST(Declare, EnumOptionsAfterTheOptions) {
  Field f = Enum(
      "e", "a", {"a", "b"}, [](Field& x) { x.Options = {"z"}; }, L());
  EXPECT_EQ(f.Options, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.Kind, Kind::kEnum);
  // A later option overwrites an earlier one.
  Field g = String("s", "", Label("first", ""), Label("second", ""));
  EXPECT_EQ(g.Label.En, "second");
}

TEST(Field, OutsideNames) {
  auto session = Declare("session", {Bool("notify_quiet", false, L())});
  const Field& q = session->Fields[0];
  EXPECT_EQ(q.Name(), "session.notify_quiet");
  EXPECT_EQ(q.Flag(), "session-notify-quiet");
  EXPECT_EQ(q.Env(), "QUAV_SESSION_NOTIFY_QUIET");
  EXPECT_EQ(q.LegacyEnv(), "QEL_SESSION_NOTIFY_QUIET");

  auto host =
      Declare("host", {Path("data_dir", "/d", L(), Global()), Duration("daemon_grace", {}, L())});
  EXPECT_EQ(host->Fields[0].Flag(), "data-dir");
  EXPECT_EQ(host->Fields[0].Env(), "QUAV_DATA_DIR");
  EXPECT_EQ(host->Fields[0].LegacyEnv(), "QEL_DATA_DIR");
  EXPECT_EQ(host->Fields[0].Name(), "host.data_dir");
  EXPECT_EQ(host->Fields[1].Flag(), "host-daemon-grace");
  EXPECT_EQ(host->Fields[1].Env(), "QUAV_HOST_DAEMON_GRACE");

  auto two = Declare("my_mod", {Int("a_b", 0, L())});
  EXPECT_EQ(two->Fields[0].Flag(), "my-mod-a-b");
  EXPECT_EQ(two->Fields[0].Env(), "QUAV_MY_MOD_A_B");
}

// --- The program's environment ---

TEST(Env, OwnEnv) {
  EXPECT_EQ(OwnEnv("QUAV_"), "QUAV_");
  EXPECT_EQ(OwnEnv("QUAV_X"), "QUAV_X");
  EXPECT_EQ(OwnEnv("QEL_HOST_SOCKET"), "QUAV_HOST_SOCKET");
  EXPECT_EQ(OwnEnv("QUAVX"), std::nullopt);
  EXPECT_EQ(OwnEnv("PATH"), std::nullopt);
}

TEST(Env, LookupEnv) {
  EnvFunc env = MapEnv(
      {{"QEL_A", "legacy"}, {"QUAV_B", ""}, {"QEL_B", "x"}, {"OTHER", "o"}, {"QEL_OTHER", "no"}});
  auto a = LookupEnv(env, "QUAV_A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, "legacy");
  EXPECT_EQ(a->name, "QEL_A");
  auto b = LookupEnv(env, "QUAV_B");  // set to the empty text: counts as set, and wins
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, "");
  EXPECT_EQ(b->name, "QUAV_B");
  EXPECT_EQ(LookupEnv(env, "QUAV_C"), std::nullopt);
  EXPECT_EQ(LookupEnv(env, "OTHER")->value, "o");
  EXPECT_EQ(LookupEnv(env, "NONE"), std::nullopt);  // no fallback without the QUAV_ prefix
  EXPECT_EQ(LookupEnv(nullptr, "QUAV_A"), std::nullopt);
}

TEST(Env, ShellDefault) {
  struct Case {
    const char* goos;
    std::map<std::string, std::string> vars;
    const char* want;
  } cases[] = {
      {"windows", {{"COMSPEC", "\"C:\\Tools\\cmd.exe\""}}, "C:\\Tools\\cmd.exe"},
      {"windows",
       {{"COMSPEC", ""}, {"SystemRoot", "C:\\Windows\\"}},
       "C:\\Windows\\System32\\cmd.exe"},
      {"windows", {{"COMSPEC", "\"\""}, {"SystemRoot", "D:\\W/"}}, "D:\\W\\System32\\cmd.exe"},
      {"windows", {}, "cmd.exe"},
      {"linux", {{"SHELL", "/bin/zsh"}, {"COMSPEC", "x"}}, "/bin/zsh"},
      {"linux", {{"SHELL", ""}}, "/bin/sh"},
      {"darwin", {}, "/bin/sh"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellDefault(c.goos, MapEnv(c.vars)), c.want) << c.want;
  EXPECT_EQ(ShellDefault("linux", nullptr), "/bin/sh");
}

TEST(Env, WindowsAbs) {
  struct Case {
    const char* path;
    bool abs;
  } cases[] = {
      {"C:\\x", true}, {"C:/x", true}, {"\\\\server\\share", true},
      {"?:/", true},   {"C:x", false}, {"C:", false},
      {"/x", false},   {"\\x", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsAbs(c.path), c.abs) << c.path;
}

// --- Parse and Format ---

TEST(Parse, Int) {
  Field f = Int("k", 0, L());
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {" \t42\n", 42},
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"+", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.want) {
      EXPECT_EQ(std::get<int64_t>(Parse(f, c.text)), *c.want) << c.text;
    } else {
      EXPECT_EQ(ParseReason(f, c.text), "must be a whole number") << c.text;
    }
  }
}

TEST(Parse, Bool) {
  Field f = Bool("k", false, L());
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(std::get<bool>(Parse(f, t))) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(std::get<bool>(Parse(f, t))) << t;
  }
  for (const char* t : {"", " true", "yes", "tRUE", "on"}) {
    EXPECT_EQ(ParseReason(f, t), "must be true or false") << t;
  }
}

TEST(Parse, Duration) {
  Field f = Duration("k", {}, L());
  struct Case {
    const char* text;
    std::optional<base::Duration> want;
  } cases[] = {
      {"30d", 30 * kDay},
      {"1d", kDay},
      {"1d12h", 36 * kHour},
      {"1d-1h", 23 * kHour},
      {"100000d", 100000 * kDay},
      {" 5m ", 5 * kMinute},
      {"1h30m", 90 * kMinute},
      {"0", base::Duration::zero()},
      {"1.5s", 1500 * kMillisecond},
      {"-1d", std::nullopt},
      {"100001d", std::nullopt},
      {"30", std::nullopt},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"5 m", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.want) {
      EXPECT_EQ(std::get<base::Duration>(Parse(f, c.text)), *c.want) << c.text;
    } else {
      EXPECT_EQ(ParseReason(f, c.text), "must be a duration such as 30s, 5m, 2h or 30d") << c.text;
    }
  }
}

TEST(Parse, Bytes) {
  Field f = Bytes("k", 0, L());
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1048576", 1048576},
      {"64KiB", 65536},
      {"64 KiB", 65536},
      {"1MiB", 1048576},
      {"2GiB", int64_t{2} << 30},
      {"12B", 12},
      {" 7 ", 7},
      {"0", 0},
      {"8589934592GiB", std::nullopt},  // 2^63: beyond 64 bits
      {"8589934591GiB", INT64_MAX - (int64_t{1} << 30) + 1},
      {"1.5MiB", std::nullopt},
      {"1KB", std::nullopt},
      {"64kib", std::nullopt},
      {"-1", std::nullopt},
      {"KiB", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.want) {
      EXPECT_EQ(std::get<int64_t>(Parse(f, c.text)), *c.want) << c.text;
    } else {
      EXPECT_EQ(ParseReason(f, c.text), "must be a size such as 1048576, 64KiB or 1MiB") << c.text;
    }
  }
}

TEST(Parse, ListsAndTexts) {
  Field list = List("k", {}, L());
  EXPECT_EQ(std::get<std::vector<std::string>>(Parse(list, " a,,")),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(std::get<std::vector<std::string>>(Parse(list, "a , b,c ")),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(std::get<std::vector<std::string>>(Parse(list, "")).empty());
  for (Field f :
       {String("k", "", L()), Path("k", "", L()), URL("k", "", L()), Enum("k", "a", {"a"}, L())}) {
    EXPECT_EQ(std::get<std::string>(Parse(f, " as is ")), " as is ");
  }
  Field table = String("k", "", L());
  table.Kind = Kind::kTable;
  EXPECT_EQ(ParseReason(table, "{}"), "has no decoder");
  Field odd = String("k", "", L());
  odd.Kind = Kind{"colour"};
  EXPECT_EQ(ParseReason(odd, "red"), "has an unknown kind \"colour\"");
}

TEST(Format, ByKind) {
  Field bytes = Bytes("k", 0, L());
  struct BytesCase {
    int64_t v;
    const char* want;
  } bytes_cases[] = {
      {1073741824, "1GiB"},
      {65536, "64KiB"},
      {int64_t{2048} << 20, "2GiB"},
      {1048576, "1MiB"},
      {1536, "1536"},
      {1000, "1000"},
      {0, "0"},
      {int64_t{3} << 20, "3MiB"},
      {-1024, "-1024"},
  };
  for (const auto& c : bytes_cases) EXPECT_EQ(Format(bytes, c.v), c.want) << c.v;

  Field dur = Duration("k", {}, L());
  struct DurCase {
    base::Duration v;
    const char* want;
  } dur_cases[] = {
      {30 * kDay, "30d"},
      {2 * kDay, "2d"},
      {kDay, "24h"},
      {36 * kHour, "36h"},
      {2 * kHour, "2h"},
      {5 * kMinute, "5m"},
      {kHour + 30 * kSecond, "1h0m30s"},
      {90 * kMinute, "1h30m"},
      {90 * kSecond + 500 * kMillisecond, "1m30.5s"},
      {base::Duration::zero(), "0s"},
      {1500 * base::kMicrosecond, "1.5ms"},
      {100 * kMillisecond, "100ms"},
      {-2 * kDay, "-48h"},
      {2 * kDay + base::kNanosecond, "48h0m0.000000001s"},
  };
  for (const auto& c : dur_cases) EXPECT_EQ(Format(dur, c.v), c.want) << c.want;

  Field list = List("k", {}, L());
  EXPECT_EQ(Format(list, std::vector<std::string>{"a", "b c"}), "a,b c");
  EXPECT_EQ(Format(Int("k", 0, L()), int64_t{65536}), "65536");
  EXPECT_EQ(Format(Bool("k", false, L()), true), "true");
  EXPECT_EQ(Format(Bool("k", false, L()), false), "false");
  EXPECT_EQ(Format(String("k", "", L()), std::string("x y")), "x y");
  EXPECT_EQ(Format(String("k", "", L()), std::monostate{}), "");
}

// --- Bounds and checks ---

TEST(Validate, Bounds) {
  Field n = Int("k", 5, L(), Range(int64_t{1}, int64_t{10}));
  Field b = Bytes("k", 0, L(), Range(int64_t{0}, int64_t{16} << 20));
  Field d = Duration("k", kSecond, L(), Range(kSecond, kHour));
  Field z = Duration("k", kSecond, L(), Range(kSecond, kHour), ZeroMeans("until stopped", ""));
  Field u = URL("k", "", L());
  Field e = Enum("k", "off", {"off", "login", "boot"}, L());
  Field p = String("k", "", L());
  p.Pattern = CompilePattern("^[a-z]+$");
  // Bounds of another type than the kind's value are ignored.
  Field mixed = Int("k", 0, L(), Range(kSecond, kHour));
  struct Case {
    const Field* f;
    SettingValue v;
    const char* want;
  } cases[] = {
      {&n, int64_t{0}, "must be at least 1"},
      {&n, int64_t{11}, "must be at most 10"},
      {&n, int64_t{10}, ""},
      {&n, std::string("x"), "must be at least 1"},  // not an integer: counts as 0
      {&b, (int64_t{16} << 20) + 1, "must be at most 16MiB"},
      {&d, base::Duration::zero(), "must be at least 1s"},
      {&d, 2 * kHour, "must be at most 1h"},
      {&z, base::Duration::zero(), ""},
      {&z, 500 * kMillisecond, "must be at least 1s, or 0s: until stopped"},
      {&z, 2 * kHour, "must be at most 1h"},
      {&u, std::string(""), ""},
      {&u, std::string("HTTPS://example.com/x"), ""},
      {&u, std::string("http://127.0.0.1:8080"), ""},
      {&u, std::string("http://[::1]:80/"), ""},
      {&u, std::string("ftp://example.com"), "must be an http:// or https:// address"},
      {&u, std::string("http://"), "must be an http:// or https:// address"},
      {&u, std::string("http:///path"), "must be an http:// or https:// address"},
      {&u, std::string("http:example.com"), "must be an http:// or https:// address"},
      {&u, std::string("example.com"), "must be an http:// or https:// address"},
      {&u, std::string("http://exa mple.com"), "must be an http:// or https:// address"},
      {&u, std::string("http://x:port"), "must be an http:// or https:// address"},
      {&e, std::string("boot"), ""},
      {&e, std::string("Boot"), "must be one of off, login, boot"},
      {&p, std::string("abc"), ""},
      {&p, std::string("ab1"), "must match ^[a-z]+$"},
      {&mixed, int64_t{-5}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateReason(*c.f, c.v), c.want) << c.want;
}

// What an address setting takes: the scheme http or https in any case, a host, digits for a
// port; what follows the host is not looked at beyond control characters.
TEST(Validate, Addresses) {
  Field u = URL("k", "", L());
  const std::pair<const char*, bool> cases[] = {
      {"http://h", true},
      {"hTTpS://h", true},
      {"https://u:p w@h:8080/a b?q=1 2#f g", true},
      {"http://h:", true},
      {"http://[::1]", true},
      {"http://[fe80::1%25eth0]:80", true},
      {"http://%e4%b8%ad.example", true},
      {"http://a%25b", true},
      {"http://!$&'()*+,;=_~-.", true},
      {"http://h?x", true},
      {"http://h#x", true},
      {"http://ä¸­", true},
      {"http://h/", false},
      {"http://h/	", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://[::1]:8a", false},
      {"http://[]", false},
      {"http://h:8a", false},
      {"http://h:-1", false},
      {"http://a b", false},
      {"http://a{b", false},
      {"http://%41", false},
      {"http://%4", false},
      {"http://%zz", false},
      {"http://", false},
      {"http://u@", false},
      {"http://u@:80", false},
      {"http:/h", false},
      {"//h", false},
      {" http://h", false},
      {"ws://h", false},
      {"httpx://h", false},
      // Hosts the HTTP client would not take either: a stray bracket, a colon outside brackets.
      {"http://a]b", false},
      {"http://[::1]]", false},
      {"http://h:80:90", false},
  };
  for (const auto& [text, good] : cases) {
    EXPECT_EQ(ValidateReason(u, std::string(text)),
              good ? "" : "must be an http:// or https:// address")
        << text;
  }
}

TEST(Validate, PatternAppliesToEveryKindAndTextsContainAMatch) {
  Field p = Path("k", "", L());
  p.Pattern = CompilePattern("b");
  EXPECT_EQ(ValidateReason(p, std::string("abc")), "");
  Field n = Int("k", 0, L());
  n.Pattern = CompilePattern("x");
  EXPECT_EQ(ValidateReason(n, int64_t{1}), "must match x");  // a non-text is the empty text
}

TEST(Validate, RunsTheCheckAfterTheBounds) {
  Field f = Int("k", 5, L(), Range(int64_t{1}, int64_t{10}),
                Check([](const SettingValue& v, const Lookup&) {
                  if (std::get<int64_t>(v) % 2 != 0) throw base::Error("must be even");
                }));
  EXPECT_EQ(ValidateReason(f, int64_t{0}), "must be at least 1");
  EXPECT_EQ(ValidateReason(f, int64_t{3}), "must be even");
  EXPECT_EQ(ValidateReason(f, int64_t{4}), "");
}

TEST(ValidateDeathTest, BadPatternStops) {
  EXPECT_DEATH(CompilePattern("("), "settings: bad pattern \\(");
}

// --- Resolution ---

// Three modules: a global data folder computed from the home fact, a socket computed from it,
// and a later module with an int, a list and a string.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = Declare("host",
                    {Path("data_dir", "", L(), Global(), DefaultFrom([this](const Lookup& l) {
                            ++computed_;
                            return std::pair<SettingValue, std::string>{l.Fact("home") + "/.quav",
                                                                        "home default"};
                          })),
                     Path("socket", "", L(), Global(), DefaultFrom([](const Lookup& l) {
                            const Value* dir = l.Get("host", "data_dir");
                            if (dir == nullptr) throw base::Error("no data folder");
                            return std::pair<SettingValue, std::string>{
                                std::get<std::string>(dir->V) + "/quav.sock", "data_dir/quav.sock"};
                          })),
                     Duration("grace", {}, L(), Range(base::Duration::zero(), 2 * kDay))});
    // A computed default sees the settings before it, never a later one.
    link_ = Declare("link", {URL("server", "https://example.com", L()),
                             String("later", "", L(), DefaultFrom([](const Lookup& l) {
                                      bool seen = l.Get("store", "readers") != nullptr;
                                      return std::pair<SettingValue, std::string>{
                                          std::string(seen ? "seen" : "unseen"), "later"};
                                    }))});
    store_ =
        Declare("store", {Int("readers", 4, L(), Range(int64_t{1}, int64_t{64})),
                          List("tags", {"a"}, L()), String("name", "x", L()),
                          Path("dir", "", L(), DefaultFrom([](const Lookup& l) {
                                 const Value* dir = l.Get("host", "data_dir");
                                 return std::pair<SettingValue, std::string>{
                                     std::get<std::string>(dir->V) + "/store", "data_dir/store"};
                               }))});
    modules_ = {host_, link_, store_};
  }

  Resolved Run(const Flags& flags, std::map<std::string, std::string> env,
               const plydoc::Value* tree) {
    return Resolve(modules_, flags, MapEnv(std::move(env)), tree, nullptr, {{"home", "/h"}});
  }

  std::shared_ptr<const Module> host_, link_, store_;
  ModuleList modules_;
  int computed_ = 0;
};

TEST_F(ResolveTest, Precedence) {
  plydoc::Value tree(plydoc::Object{
      {"host", plydoc::Object{{"data_dir", "/file"}}},
      {"store", plydoc::Object{{"readers", 8}}},
  });
  struct Case {
    Flags flags;
    std::map<std::string, std::string> env;
    bool with_tree;
    const char* dir;
    Source source;
    const char* origin;
  } cases[] = {
      {{{"data-dir", "/flag"}},
       {{"QUAV_DATA_DIR", "/quav"}, {"QEL_DATA_DIR", "/qel"}},
       true,
       "/flag",
       Source::kFlag,
       "--data-dir"},
      {{},
       {{"QUAV_DATA_DIR", "/quav"}, {"QEL_DATA_DIR", "/qel"}},
       true,
       "/quav",
       Source::kEnv,
       "QUAV_DATA_DIR"},
      {{}, {{"QEL_DATA_DIR", "/qel"}}, true, "/qel", Source::kEnv, "QEL_DATA_DIR"},
      {{}, {}, true, "/file", Source::kFile, "configuration /host/data_dir"},
      {{}, {}, false, "/h/.quav", Source::kDefault, "home default"},
  };
  for (const Case& c : cases) {
    Resolved r = Run(c.flags, c.env, c.with_tree ? &tree : nullptr);
    const Value* dir = r.Get("host", "data_dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(r.String(*host_, "data_dir"), c.dir);
    EXPECT_EQ(dir->Source, c.source) << c.dir;
    EXPECT_EQ(dir->Origin, c.origin);
    // The socket's computed default reads the data folder as resolved before it.
    EXPECT_EQ(r.String(*host_, "socket"), std::string(c.dir) + "/quav.sock");
    EXPECT_EQ(r.Get("host", "socket")->Origin, "data_dir/quav.sock");
    EXPECT_EQ(r.Get("host", "socket")->Source, Source::kDefault);
    // So does a later module's.
    EXPECT_EQ(r.String(*store_, "dir"), std::string(c.dir) + "/store");
    EXPECT_EQ(r.String(*link_, "later"), "unseen");
  }
  // The computed default runs only when no other source has the setting.
  EXPECT_EQ(computed_, 1);
}

TEST_F(ResolveTest, ValuesGettersAndOrder) {
  plydoc::Value tree = Tree("store", {{"tags", plydoc::Array{" b", ""}}});
  Resolved r =
      Resolve(modules_, {{"store-readers", " 16 "}},
              MapEnv({{"QUAV_HOST_GRACE", "1d12h"}, {"QUAV_NO_SUCH_SETTING", "ignored"}}), &tree,
              [](std::string_view p) { return "entrypoint.json " + std::string(p); },
              {{"home", "/h"}, {"goos", "linux"}});
  EXPECT_EQ(r.Int(*store_, "readers"), 16);
  EXPECT_EQ(r.Duration(*host_, "grace"), 36 * kHour);
  EXPECT_EQ(r.Get("host", "grace")->Text(), "36h");
  EXPECT_EQ(r.Get("host", "grace")->Origin, "QUAV_HOST_GRACE");
  // A configuration array keeps its items as they are.
  EXPECT_EQ(r.List(*store_, "tags"), (std::vector<std::string>{" b", ""}));
  EXPECT_EQ(r.Get("store", "tags")->Origin, "entrypoint.json /store/tags");
  EXPECT_EQ(r.Get("store", "tags")->Source, Source::kFile);
  EXPECT_EQ(r.String(*store_, "name"), "x");
  EXPECT_EQ(r.Get("store", "name")->Origin, "built-in default");
  EXPECT_EQ(r.String(*link_, "server"), "https://example.com");
  EXPECT_EQ(r.Fact("goos"), "linux");
  EXPECT_EQ(r.Fact("none"), "");
  EXPECT_EQ(r.Env("QUAV_HOST_GRACE"), "1d12h");
  EXPECT_EQ(r.Get("store", "nothing"), nullptr);

  std::vector<std::string> names;
  for (const Value& v : r.All()) names.push_back(v.Field->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"host.data_dir", "host.socket", "host.grace",
                                             "link.server", "link.later", "store.readers",
                                             "store.tags", "store.name", "store.dir"}));

  Resolved none = Resolve(modules_, {}, nullptr, nullptr, nullptr, {{"home", "/h"}});
  EXPECT_EQ(none.Env("QUAV_HOST_GRACE"), std::nullopt);
}

TEST_F(ResolveTest, AConfigurationPlaceIsNamedOnlyWhenRead) {
  auto named = std::make_shared<int>(0);
  OriginFunc origin = [named](std::string_view p) {
    ++*named;
    return "entrypoint.json " + std::string(p);
  };
  plydoc::Value tree = Tree("store", {{"tags", plydoc::Array{"a"}}});
  std::optional<Value> tags;
  {
    Resolved r = Resolve(modules_, {}, nullptr, &tree, origin, {{"home", "/h"}});
    EXPECT_EQ(*named, 0);
    tags = *r.Get("store", "tags");
  }
  // A copy outlives its resolution and still names the place, at every read.
  EXPECT_EQ(tags->Origin, "entrypoint.json /store/tags");
  EXPECT_EQ(tags->Origin.Text(), "entrypoint.json /store/tags");
  EXPECT_EQ(*named, 2);
  EXPECT_NE(tags->Origin, "entrypoint.json /store/name");

  // Texts held as they are, fixed and named compare by their texts whatever their kinds.
  EXPECT_EQ(OriginText::Fixed("built-in default"), OriginText(std::string("built-in default")));
  EXPECT_EQ(tags->Origin, OriginText("entrypoint.json /store/tags"));
  EXPECT_NE(OriginText::Fixed("a"), OriginText("b"));
  EXPECT_EQ(OriginText().Text(), "");

  // A refused value names its place at once.
  const int before = *named;
  plydoc::Value bad = Tree("link", {{"server", "ftp://x"}});
  EXPECT_EQ(Refused(modules_, {}, nullptr, &bad, origin),
            "link.server \"ftp://x\" from entrypoint.json /link/server: must be an "
            "http:// or https:// address");
  EXPECT_EQ(*named, before + 1);
}

TEST_F(ResolveTest, EmptyTextsCountAsGiven) {
  Resolved r = Run({{"store-name", ""}}, {{"QUAV_STORE_TAGS", ""}}, nullptr);
  EXPECT_EQ(r.String(*store_, "name"), "");
  EXPECT_EQ(r.Get("store", "name")->Source, Source::kFlag);
  EXPECT_TRUE(r.List(*store_, "tags").empty());
  EXPECT_EQ(r.Get("store", "tags")->Source, Source::kEnv);

  EXPECT_EQ(Refused(modules_, {{"store-readers", ""}}, nullptr, nullptr),
            "store.readers \"\" from --store-readers: must be a whole number");
}

TEST_F(ResolveTest, BadValuesAreRefusedWhereTheyAre) {
  // A bad flag is refused even when the variable holds a good value.
  EXPECT_EQ(
      Refused(modules_, {{"store-readers", "99"}}, MapEnv({{"QUAV_STORE_READERS", "2"}}), nullptr),
      "store.readers \"99\" from --store-readers: must be at most 64");
  EXPECT_EQ(Refused(modules_, {}, MapEnv({{"QEL_STORE_READERS", "x"}}), nullptr),
            "store.readers \"x\" from QEL_STORE_READERS: must be a whole number");
  plydoc::Value tree = Tree("link", {{"server", "ftp://x"}});
  EXPECT_EQ(Refused(modules_, {}, nullptr, &tree),
            "link.server \"ftp://x\" from configuration /link/server: must be an http:// "
            "or https:// address");
}

TEST_F(ResolveTest, UnknownNamesBeforeAnyValue) {
  plydoc::Value no_module = Tree("nope", {});
  plydoc::Value no_key = Tree("store", {{"color", 1}});
  plydoc::Value not_object(plydoc::Object{{"store", plydoc::Value(3)}});
  struct Case {
    Flags flags;
    const plydoc::Value* tree;
    const char* want;
  } cases[] = {
      {{}, &no_module, "the configuration names \"nope\", which no module declares"},
      {{}, &no_key, "the configuration names store.color, which store does not declare"},
      {{}, &not_object, "the configuration's \"store\" must be an object of settings"},
      {{{"store-color", "1"}}, nullptr, "unknown flag --store-color"},
      {{{"data_dir", "/x"}}, nullptr, "unknown flag --data_dir"},
      // The configuration is examined before the flags.
      {{{"store-color", "1"}},
       &no_key,
       "the configuration names store.color, which store does not declare"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refused(modules_, c.flags, nullptr, c.tree, nullptr, {{"home", "/h"}}), c.want);
  }
  EXPECT_EQ(computed_, 0);
}

TEST_F(ResolveTest, ModuleGivenTwice) {
  ModuleList twice = {host_, store_, host_};
  try {
    Resolve(twice, {}, nullptr, nullptr, nullptr, {});
    FAIL() << "resolved";
  } catch (const Refusal&) {
    FAIL() << "a module given twice is no refusal";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "settings: module host declared twice");
    EXPECT_FALSE(base::Is(e, ErrInvalidValue));
  }
  // Of several given again, the first given again is the one named.
  try {
    Resolve({host_, store_, store_, host_}, {}, nullptr, nullptr, nullptr, {});
    FAIL() << "resolved";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "settings: module " + store_->Name + " declared twice");
  }
}

TEST(Resolve, TreeValuesByKind) {
  auto m = Declare("m", {Duration("d", kSecond, L()), Int("i", 0, L()), Bytes("b", 0, L()),
                         List("l", {}, L()), String("s", "", L()), Bool("t", false, L())});
  ModuleList mods = {m};
  auto refused = [&](const char* key, plydoc::Value v) {
    plydoc::Value tree = Tree("m", {{key, std::move(v)}});
    return Refused(mods, {}, nullptr, &tree);
  };
  EXPECT_EQ(refused("d", 30),
            "m.d \"30\" from configuration /m/d: a duration needs its unit, such as \"30s\"");
  EXPECT_EQ(refused("d", 30.0),
            "m.d \"30\" from configuration /m/d: a duration needs its unit, such as \"30s\"");
  EXPECT_EQ(refused("d", 1.5),
            "m.d \"1.5\" from configuration /m/d: has the wrong type for a "
            "duration");
  EXPECT_EQ(refused("i", 1.5), "m.i \"1.5\" from configuration /m/i: has the wrong type for a int");
  EXPECT_EQ(refused("i", 9007199254740992.0),
            "m.i \"9007199254740992\" from configuration /m/i: has the wrong type for a int");
  EXPECT_EQ(refused("i", true),
            "m.i \"true\" from configuration /m/i: has the wrong type for a int");
  EXPECT_EQ(refused("s", 5), "m.s \"5\" from configuration /m/s: has the wrong type for a string");
  EXPECT_EQ(refused("s", nullptr),
            "m.s \"null\" from configuration /m/s: has the wrong type for a string");
  EXPECT_EQ(refused("l", "a,b"), "m.l \"a,b\" from configuration /m/l: must be a list of strings");
  EXPECT_EQ(refused("l", plydoc::Array{"a", 1}),
            "m.l \"[\\\"a\\\",1]\" from configuration /m/l: must be a list of strings");
  EXPECT_EQ(refused("l", plydoc::Object{}),
            "m.l \"{}\" from configuration /m/l: has the wrong type for a list");
  EXPECT_EQ(refused("s", plydoc::Object{{"z", 1}, {"a", "<&>"}}),
            "m.s \"{\\\"a\\\":\\\"\\\\u003c\\\\u0026\\\\u003e\\\",\\\"z\\\":1}\" from "
            "configuration /m/s: has the wrong type for a string");

  plydoc::Value good = Tree("m", {{"d", "1d"},
                                  {"i", 30.0},
                                  {"b", "64KiB"},
                                  {"t", "T"},
                                  {"s", " kept "},
                                  {"l", plydoc::Array{}}});
  Resolved r = Resolve(mods, {}, nullptr, &good, nullptr, {});
  EXPECT_EQ(r.Duration(*m, "d"), kDay);
  EXPECT_EQ(r.Get("m", "d")->Text(), "24h");
  EXPECT_EQ(r.Int(*m, "i"), 30);
  EXPECT_EQ(r.Int(*m, "b"), 65536);
  EXPECT_EQ(r.Get("m", "b")->Text(), "64KiB");
  EXPECT_TRUE(r.Bool(*m, "t"));
  EXPECT_EQ(r.String(*m, "s"), " kept ");
  EXPECT_TRUE(r.List(*m, "l").empty());
  EXPECT_EQ(r.Get("m", "l")->Source, Source::kFile);
}

TEST(Resolve, TreeMembersMeetTheirFieldsInAnyModule) {
  // Keys declared out of byte order, some prefixes of others, in modules read through and in
  // modules searched; members given in part, and names no field has before, among and after the
  // keys.
  for (int count : {3, 17}) {
    std::vector<Field> fields;
    for (int i = count - 1; i >= 0; --i) fields.push_back(Int("k" + std::to_string(i), -1, L()));
    auto m = Declare("m", std::move(fields));
    plydoc::Object given;
    for (int i = 0; i < count; i += 2) given.emplace("k" + std::to_string(i), plydoc::Value(i));
    plydoc::Value tree(plydoc::Object{{"m", plydoc::Value(given)}});
    Resolved r = Resolve({m}, {}, nullptr, &tree, nullptr, {});
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(r.Int(*m, "k" + std::to_string(i)), i % 2 ? -1 : i) << count << " " << i;
      EXPECT_EQ(r.Get("m", "k" + std::to_string(i))->Source,
                i % 2 ? Source::kDefault : Source::kFile);
    }
    for (const char* stray : {"a", "k", "k1x", "z"}) {
      plydoc::Object with = given;
      with.emplace(stray, plydoc::Value(1));
      plydoc::Value bad(plydoc::Object{{"m", plydoc::Value(with)}});
      EXPECT_EQ(Refused({m}, {}, nullptr, &bad),
                fmt::format("the configuration names m.{}, which m does not declare", stray))
          << count;
    }
  }
}

TEST(Resolve, Defaults) {
  auto failing = Declare(
      "a", {Int("n", 0, L(), DefaultFrom([](const Lookup&) -> std::pair<SettingValue, std::string> {
                  throw base::Error("no home");
                }))});
  EXPECT_EQ(Refused({failing}, {}, nullptr, nullptr),
            "a.n: its default could not be found: no home");

  auto out_of_range =
      Declare("a", {Int("n", 0, L(), Range(int64_t{0}, int64_t{5}), DefaultFrom([](const Lookup&) {
                          return std::pair<SettingValue, std::string>{int64_t{6}, "computed"};
                        }))});
  EXPECT_EQ(Refused({out_of_range}, {}, nullptr, nullptr),
            "a.n: its default could not be found: must be at most 5");

  // Resolution runs the check on every value, built-in defaults included.
  auto checked =
      Declare("a", {String("s", "bad", L(), Check([](const SettingValue& v, const Lookup&) {
                             if (std::get<std::string>(v) == "bad") throw base::Error("nope");
                           }))});
  EXPECT_EQ(Refused({checked}, {}, nullptr, nullptr), "a.s's default: nope");
  Resolved r = Resolve({checked}, {{"a-s", "good"}}, nullptr, nullptr, nullptr, {});
  EXPECT_EQ(r.String(*checked, "s"), "good");
}

TEST(Resolve, SecretValuesAreNeverShown) {
  auto m = Declare("m", {[] {
                     Field f = Int("token", 0, L(), Range(int64_t{0}, int64_t{9}));
                     f.Secret = true;
                     return f;
                   }()});
  ModuleList mods = {m};
  EXPECT_EQ(Refused(mods, {{"m-token", "s3cr3t"}}, nullptr, nullptr),
            "m.token \"********\" from --m-token: must be a whole number");
  EXPECT_EQ(Refused(mods, {}, MapEnv({{"QUAV_M_TOKEN", "12345"}}), nullptr),
            "m.token \"********\" from QUAV_M_TOKEN: must be at most 9");
  plydoc::Value tree = Tree("m", {{"token", "hunter2"}});
  std::string msg = Refused(mods, {}, nullptr, &tree);
  EXPECT_EQ(msg, "m.token \"********\" from configuration /m/token: must be a whole number");
  EXPECT_EQ(msg.find("hunter2"), std::string::npos);
}

TEST(Resolve, OtherScopes) {
  Field account = String("nickname", "", L());
  account.Scope = Scope{"account"};
  auto m = Declare("m", {account, Int("n", 1, L())});
  ModuleList mods = {m};
  plydoc::Value tree = Tree("m", {{"nickname", "x"}});
  EXPECT_EQ(Refused(mods, {}, nullptr, &tree),
            "m.nickname is the account's, set in quav, not in this machine's configuration");
  EXPECT_EQ(Refused(mods, {{"m-nickname", "x"}}, nullptr, nullptr), "unknown flag --m-nickname");
  Resolved r = Resolve(mods, {}, MapEnv({{"QUAV_M_NICKNAME", "x"}}), nullptr, nullptr, {});
  EXPECT_EQ(r.Get("m", "nickname"), nullptr);
  EXPECT_EQ(r.All().size(), 1u);
  EXPECT_DEATH(r.String(*m, "nickname"), "settings: m\\.nickname was not declared or not resolved");
}

TEST(ResolvedDeathTest, Getters) {
  auto m = Declare("m", {Duration("d", kSecond, L()), List("l", {}, L()), Int("i", 1, L())});
  auto other = Declare("other", {Int("i", 1, L())});
  Resolved r = Resolve({m}, {}, nullptr, nullptr, nullptr, {});
  EXPECT_DEATH(r.Int(*m, "d"), "settings: m\\.d is a duration setting");
  EXPECT_DEATH(r.String(*m, "l"), "settings: m\\.l is a list setting");
  EXPECT_DEATH(r.Bool(*m, "i"), "settings: m\\.i is a int setting");
  EXPECT_DEATH(r.Int(*m, "x"), "settings: m\\.x was not declared or not resolved");
  EXPECT_DEATH(r.Int(*other, "i"), "settings: other\\.i was not declared or not resolved");
}

TEST(Refusal, KindAndText) {
  static constexpr base::Sentinel kOther{"conf: other"};
  Refusal r = Refuse(kOther, "a message");
  EXPECT_EQ(r.Msg(), "a message");
  EXPECT_STREQ(r.what(), "a message");
  EXPECT_TRUE(base::Is(r, kOther));
  EXPECT_FALSE(base::Is(r, ErrInvalidValue));
  Refusal i = invalidf("{} {}", "x", 3);
  EXPECT_EQ(i.Msg(), "x 3");
  EXPECT_TRUE(base::Is(i, ErrInvalidValue));
  EXPECT_STREQ(ErrInvalidValue.text, "settings: invalid value");
}

}  // namespace
}  // namespace quav::settings
