/*
 * Checks the host, harness and update settings by resolving them as the program would, from flags
 * and facts, and comparing the values or the refusal text. ResolveHost gives the resolved
 * settings, and Refusal wraps it to turn an outcome into a string, empty when everything was
 * accepted. Many cases compare whole messages, so a change of wording in a check has to be made
 * here too.
 */
#include "app/conf/host_settings.h"

#include <gtest/gtest.h>

#include "app/conf/update_settings.h"
#include "base/base64.h"
#include "base/quote.h"
#include "plydoc/value.h"

namespace quav::conf {
namespace {

namespace s = quav::settings;

// Resolves host and harness with the given flags and facts, no environment and no file.
s::Resolved ResolveHost(std::map<std::string, std::string> flags, std::string goos,
                        std::string home) {
  // goos and home are the facts that the host's checks and defaults ask for. Passing them in lets
  // a Windows or a homeless host be tried on any machine that runs the tests.
  return s::Resolve({Host(), Harness()}, flags, s::EnvFunc(), nullptr, s::OriginFunc(),
                    {{"goos", goos}, {"home", home}});
}

// The default facts describe an ordinary Linux user, under which every computed default is valid,
// so a refusal comes from the flags a test passes.
std::string Refusal(std::map<std::string, std::string> flags, std::string goos = "linux",
                    std::string home = "/home/u") {
  try {
    ResolveHost(std::move(flags), std::move(goos), std::move(home));
  } catch (const s::Refusal& r) {
    // Holds each refusal to the invalid-value kind as well as to its text. An exception of another
    // type is not caught and fails the test.
    EXPECT_TRUE(base::Is(r, s::ErrInvalidValue));
    return r.Msg();
  }
  return "";
}

TEST(HostSettings, DeclaredInOrderWithTheirOutsideNames) {
  const s::Module& host = *Host();
  // Asserted, not just expected, because front() and back() on an empty list would be undefined.
  ASSERT_EQ(host.Fields.size(), 29u);
  EXPECT_EQ(host.Fields.front().Key, "data_dir");
  EXPECT_EQ(host.Fields.back().Key, "desktop_login_path_within");
  // data_dir and socket are declared Global and have flags without the module's name; daemon_grace
  // is not, and gets the "host-" prefix. Underscores become dashes in both.
  EXPECT_EQ(host.Field("data_dir")->Flag(), "data-dir");
  EXPECT_EQ(host.Field("data_dir")->Env(), "QUAV_DATA_DIR");
  EXPECT_EQ(host.Field("socket")->Flag(), "socket");
  EXPECT_EQ(host.Field("daemon_grace")->Flag(), "host-daemon-grace");
  EXPECT_EQ(host.Field("daemon_grace")->LegacyEnv(), "QEL_HOST_DAEMON_GRACE");
  // Covers the whole list, so a new field needs a label in both languages and an English help
  // text. The streamed key tells which field failed.
  for (const s::Field& f : host.Fields) {
    EXPECT_FALSE(f.Secret) << f.Key;
    EXPECT_FALSE(f.Label.En.empty()) << f.Key;
    EXPECT_FALSE(f.Label.Zh.empty()) << f.Key;
    EXPECT_FALSE(f.Help.En.empty()) << f.Key;
  }
  ASSERT_EQ(Harness()->Fields.size(), 1u);
  EXPECT_EQ(Harness()->Fields[0].Name(), "harness.connect");
}

TEST(HostSettings, ComputedDefaults) {
  s::Resolved r = ResolveHost({}, "linux", "/home/u");
  const s::Value* dir = r.Get("host", "data_dir");
  // Stops the test on a null pointer before the lines below read through it.
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Text(), "/home/u/.quav");
  EXPECT_EQ(dir->Origin, "home default");
  EXPECT_EQ(r.Get("host", "socket")->Text(), "/home/u/.quav/quav.sock");
  EXPECT_EQ(r.Get("host", "socket")->Origin, "data_dir/quav.sock");
  EXPECT_EQ(r.Get("host", "browser_import_home")->Text(), "/home/u");
  EXPECT_EQ(r.Get("host", "browser_import_home")->Origin, "user home");
  // The default is declared as 30 * kDay; the text form uses days, not 720h.
  EXPECT_EQ(r.Get("host", "web_remember")->Text(), "30d");
  EXPECT_EQ(r.String(*Harness(), "connect"), "on");

  // A data folder from a flag moves the computed socket with it.
  s::Resolved moved = ResolveHost({{"data-dir", "/srv/q"}}, "linux", "/home/u");
  EXPECT_EQ(moved.Get("host", "socket")->Text(), "/srv/q/quav.sock");
}

TEST(HostSettings, NoHomeMeansARelativeDataFolderWhichIsRefused) {
  // With no home the defaults of data_dir, socket and browser_import_home would all be relative or
  // empty; the refusal reported is the one for data_dir.
  EXPECT_EQ(Refusal({}, "linux", ""),
            "host.data_dir: its default could not be found: must be an absolute path");
  // Named elsewhere, it resolves.
  EXPECT_EQ(Refusal({{"data-dir", "/d"}, {"host-browser-import-home", "/h"}}, "linux", ""), "");
}

TEST(HostSettings, SocketPathLimit) {
  std::string dir93 = "/" + std::string(92, 'd');  // 93 bytes: socket path 103
  std::string dir94 = "/" + std::string(93, 'd');
  // 93 bytes and the 10 of "/quav.sock" make exactly 103, the longest path accepted. One byte more
  // in the folder is refused below, under the socket's name, though the flag given was the data
  // folder's.
  EXPECT_EQ(Refusal({{"data-dir", dir93}}), "");
  EXPECT_EQ(Refusal({{"data-dir", dir94}}),
            "host.socket: its default could not be found: is longer than 103 bytes, the limit a "
            "Unix socket path allows; set host.socket to a shorter path");
  // A shorter socket set explicitly lets the long data folder stand.
  EXPECT_EQ(Refusal({{"data-dir", dir94}, {"socket", "/run/q.sock"}}), "");
  // The length is measured once cleaned.
  std::string dotted = "/run/";
  // Twenty "./" add 40 bytes, so the path is 135 bytes as written and 95 once cleaned. It would
  // fail if the raw text were measured.
  for (int i = 0; i < 20; ++i) dotted += "./";
  EXPECT_EQ(Refusal({{"socket", dotted + std::string(90, 's')}}), "");
}

TEST(HostSettings, AbsolutePathsByTheNamedSystem) {
  struct Case {
    std::string goos, path;
    bool ok;
  } cases[] = {
      {"windows", "C:/x", true}, {"windows", "C:\\x", true}, {"windows", "\\\\srv\\x", true},
      {"windows", "C:x", false}, {"windows", "x", false},    {"linux", "/x", true},
      {"linux", "\\x", true},    {"linux", "x", false},      {"linux", "C:/x", false},
  };
  for (const auto& c : cases) {
    // The socket is given so that a bad folder is not also carried into its default; the outcome
    // then hangs on data-dir alone.
    std::string msg = Refusal({{"data-dir", c.path}, {"socket", "/s"}}, c.goos);
    EXPECT_EQ(msg.empty(), c.ok) << c.goos << " " << c.path << ": " << msg;
  }
}

TEST(HostSettings, WebListen) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"off", true},
      {"localhost:0", true},
      {"127.0.0.2:9000", true},
      {"[::1]:8080", true},
      {"127.0.0.1:65535", true},
      {"0.0.0.0:80", false},
      {"LOCALHOST:0", false},
      {"127.0.0.1", false},
      {"127.0.0.1:65536", false},
      {"example.com:80", false},
      {"::1:80", false},
      {"[::2]:80", false},
      {"127.0.0.1:x", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:+80", true},
      {"127.0.0.1:-0", true},
      {"127.0.0.1:-1", false},
      {"[::ffff:127.0.0.1]:80", true},
      {"[::1]", false},
      {"[::1:80", false},
      {"[::1]x:80", false},
      {"[::1]]:80", false},
      {"x[::1]:80", false},
      {"[]:80", false},
      {":80", false},
  };
  // Accepted cases must give no message at all, refused ones the full message with the value
  // quoted and the flag it came from.
  for (const auto& c : cases) {
    std::string msg = Refusal({{"host-web-listen", c.text}});
    if (c.ok) {
      EXPECT_EQ(msg, "") << c.text;
    } else {
      EXPECT_EQ(msg, "host.web_listen " + base::Quote(c.text) +
                         " from --host-web-listen: must be a loopback address with a port, such "
                         "as 127.0.0.1:0, or off: the workbench speaks plain HTTP and is for "
                         "this device only")
          << c.text;
    }
  }
}

TEST(HostSettings, FontSizeAndConnect) {
  // 9 lies inside the declared range of 0 to 24, so the refusal comes from CheckFontSize. 25 lies
  // outside it and gets the library's range message.
  EXPECT_EQ(Refusal({{"host-font-size", "9"}}),
            "host.font_size \"9\" from --host-font-size: 0 (the system's) or 10 to 24");
  EXPECT_EQ(Refusal({{"host-font-size", "25"}}),
            "host.font_size \"25\" from --host-font-size: must be at most 24");
  // Zero and both ends of the allowed sizes, where an off-by-one would show.
  for (std::string ok : {"0", "10", "24"}) EXPECT_EQ(Refusal({{"host-font-size", ok}}), "") << ok;
  EXPECT_EQ(Refusal({{"harness-connect", "off"}}), "");
  EXPECT_EQ(Refusal({{"harness-connect", "yes"}}),
            "harness.connect \"yes\" from --harness-connect: must be one of on, off");
}

// The update settings' own checks and the bounds the library keeps for them.
TEST(UpdateSettings, TheIndexAddressTheKeyAndTheChannelAreChecked) {
  // Resolves the update module by itself, so the host's defaults and checks cannot affect the
  // result. Like Refusal, it returns an empty string on acceptance.
  auto refusal = [](const std::string& flag, const std::string& value) -> std::string {
    try {
      s::Resolve({Update()}, {{flag, value}}, s::EnvFunc(), nullptr, s::OriginFunc(),
                 {{"goos", "linux"}, {"home", "/home/u"}});
    } catch (const s::Refusal& r) {
      return r.Msg();
    }
    return "";
  };
  const std::string plain =
      "an index over plain http:// could be changed on the way; use https:// or a folder";
  // A key as minisign writes it: "Ed", the key id and the Ed25519 key, in base64.
  std::string key;
  // 2 + 8 + 32 bytes make 42, which encode to 56 characters without padding. Cutting the first 4
  // characters, as a case below does, removes 3 bytes and with them the leading "Ed".
  base::AppendBase64(key, "Ed" + std::string(8, 'i') + std::string(32, 'k'));
  std::string other_algorithm;
  // Also 42 bytes, so the length is right and the refusal has to come from the leading "ED", which
  // differs from "Ed" in case alone.
  base::AppendBase64(other_algorithm, "ED" + std::string(40, 'k'));
  const std::string not_key =
      "not a minisign public key: give the base64 line of the publisher's .pub file";
  struct Case {
    std::string flag, value;
    bool refused;
    std::string says;
  } cases[] = {
      {"update-url", "", false, ""},
      {"update-url", "https://releases.example/quav", false, ""},
      {"update-url", "/srv/index", false, ""},
      {"update-url", "HTTP://releases.example", true, plain},
      {"update-url", "http://releases.example", true, plain},
      {"update-key", "", false, ""},
      {"update-key", key, false, ""},
      {"update-key", "untrusted comment: minisign public key\n" + key + "\n", false, ""},
      {"update-key", "abc", true, not_key},
      {"update-key", other_algorithm, true, not_key},
      {"update-key", key.substr(4), true, not_key},
      {"update-channel", "beta", false, ""},
      {"update-channel", "be/ta", true, "a channel is a name: stable, beta"},
      {"update-channel", "be ta", true, "a channel is a name: stable, beta"},
      {"update-check-interval", "0s", false, ""},
      {"update-check-interval", "500ms", true, "at least 1s"},
      {"update-auto", "sometimes", true, "notify"},
      {"update-max-mb", "5", true, "10"},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(c.flag, c.value);
    EXPECT_EQ(!got.empty(), c.refused) << c.flag << "=" << c.value << ": " << got;
    // says need only be a part of the message. For accepted cases it is empty, and find reports an
    // empty string at position 0, so the line holds for them too.
    EXPECT_NE(got.find(c.says), std::string::npos) << c.flag << "=" << c.value << ": " << got;
  }
  const s::Module& u = *Update();
  // Defaults are read from the declaration itself, without resolving, so no flag or fact plays a
  // part.
  EXPECT_EQ(s::TextOf(u.Field("auto")->Default), "install");
  EXPECT_EQ(s::TextOf(u.Field("url")->Default), "") << "nothing is fetched until one is set";
  EXPECT_EQ(s::TextOf(u.Field("key")->Default), "");
}

}  // namespace
}  // namespace quav::conf
