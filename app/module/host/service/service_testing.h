// The host service's tests: a store and a configuration folder in a temporary folder, a fake
// clock, the host's own settings modules beside one of the test's (with a secret, a folder and a
// table), a typed-refusal matcher, and fakes of the ports the tests drive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/internal/store/store.h"
#include "app/module/host/service/service.h"
#include "app/port/testing/session.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "server/api/fail/fail.h"
#include "server/api/model/session.h"
#include "server/pkg/settings/settings.h"

namespace quav::host::service::testing {

// Whether fn throws the typed failure meant: the same reason key, code, field and text.
inline ::testing::AssertionResult Refused(const std::function<void()>& fn,
                                          const fail::Error& want) {
  std::exception_ptr e = base::Thrown(fn);
  if (!e) return ::testing::AssertionFailure() << "no failure; want " << want.Key();
  const auto* got = base::As<fail::Error>(e);
  if (got == nullptr) {
    return ::testing::AssertionFailure() << "untyped failure \"" << base::TextOf(e) << "\"";
  }
  if (got->Key() != want.Key() || got->Code() != want.Code() || got->Field() != want.Field() ||
      got->Message() != want.Message()) {
    return ::testing::AssertionFailure()
           << "got " << got->Key() << " on \"" << got->Field() << "\": " << got->Message()
           << "; want " << want.Key() << " on \"" << want.Field() << "\": " << want.Message();
  }
  return ::testing::AssertionSuccess();
}

// The records a logger was given, kept for a test to read.
class Captured : public base::log::Handler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // The messages so far logged at the level or above.
  std::vector<std::string> AtLeast(int level) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const base::log::Record& r : records_) {
      if (r.level >= level) out.push_back(r.msg);
    }
    return out;
  }
  // The messages so far, each with the text of the attributes named, as "msg key=value ...".
  std::vector<std::string> Lines(const std::vector<std::string>& keys = {}) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const base::log::Record& r : records_) {
      std::string line = r.msg;
      for (const std::string& k : keys) {
        for (const base::log::Attr& a : r.attrs) {
          if (a.key != k) continue;
          line += " " + k + "=";
          if (const auto* s = std::get_if<std::string>(&a.value)) {
            line += *s;
          } else if (const auto* i = std::get_if<int64_t>(&a.value)) {
            line += std::to_string(*i);
          }
        }
      }
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<base::log::Record> records_;
};

// A settings module of the tests' own: a secret, a folder setting and a plain text, the secret and
// the text waiting for a restart.
inline const std::shared_ptr<const settings::Module>& TestSettings() {
  static const std::shared_ptr<const settings::Module> m = [] {
    settings::Field token =
        settings::String("token", "", settings::Restart(), settings::Label("Token", "令牌"));
    token.Secret = true;
    return settings::Declare(
        "aaa",
        {std::move(token),
         settings::String("folder", "", settings::Folder(), settings::Label("F", "F")),
         settings::String("word", "plain", settings::Restart(), settings::Label("Word", "词"))});
  }();
  return m;
}

class HostServiceTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"host_service_test"};
  // 2026-12-17T10:00:00Z.
  base::FakeTime clock_{base::FromUnixMilli(1797501600000)};
  std::unique_ptr<store::Store> st_;
  std::map<std::string, std::string> env_;

  void SetUp() override {
    base::MakeDirs(ConfDir(), 0700);
    base::MakeDirs(OwnerDir(), 0700);
    store::Options so;
    so.Dir = OwnerDir();
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    so.Now = &clock_;
    st_ = store::Open(so);
  }
  void TearDown() override {
    if (st_) st_->Close();
  }

  std::string ConfDir() const { return tmp_.path() + "/conf"; }
  std::string DataDir() const { return tmp_.path() + "/data"; }
  std::string OwnerDir() const { return tmp_.path() + "/data/owners/local"; }

  // The configuration from an entrypoint of that text and the flags given.
  // The configuration of the host's, the harness's and the test's settings, and of the modules
  // given besides them.
  std::shared_ptr<conf::Config> Config(const std::string& entrypoint = "{}",
                                       std::map<std::string, std::string> flags = {},
                                       const conf::Modules& besides = {}) {
    base::WriteFileAtomic(ConfDir() + "/entrypoint.json", entrypoint);
    conf::Inputs in;
    in.Flags = std::move(flags);
    in.Flags["config"] = ConfDir();
    in.Flags["data-dir"] = DataDir();
    in.Env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    in.GOOS = "linux";
    in.Home = tmp_.path();
    conf::Modules modules{conf::Host(), conf::Harness(), TestSettings()};
    modules.insert(modules.end(), besides.begin(), besides.end());
    return conf::Config::Load(std::move(modules), in);
  }

  // Options over this fixture; a test changes what it needs before making the service.
  Options Opts() {
    Options o;
    o.Version = "v1.2.3";
    o.DataDir = OwnerDir();
    o.Now = &clock_;
    return o;
  }
};

}  // namespace quav::host::service::testing
