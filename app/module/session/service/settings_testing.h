// Session settings a test sets, read live as a host's are: each key as the test's read of it
// gives it now, else at its declared default.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/module/session/settings.h"
#include "app/port/module_settings.h"
#include "base/error.h"
#include "server/pkg/settings/settings.h"

namespace quav::session::service {

class TestSettings final : public port::ModuleSettings {
 public:
  using Read = std::function<settings::SettingValue()>;

  // The key reads through `read` from now on; a plain value is read as it is.
  void Set(const std::string& key, Read read) {
    std::lock_guard lock(mu_);
    reads_[key] = std::move(read);
  }
  // A template, so that a plain value never competes with the read above for a conversion.
  template <class T>
  requires(!std::is_invocable_v<T&> &&
           std::is_constructible_v<settings::SettingValue, T>) void Set(const std::string& key,
                                                                        T v) {
    Set(key, Read([sv = settings::SettingValue(std::move(v))] { return sv; }));
  }

  settings::Value Live(std::string_view key) override {
    settings::Value out;
    for (const settings::Field& f : session::Settings()->Fields) {
      if (f.Key == key) {
        out.Field = &f;
        out.V = f.Default;
      }
    }
    Read read;
    {
      std::lock_guard lock(mu_);
      if (auto it = reads_.find(key); it != reads_.end()) read = it->second;
    }
    if (read) out.V = read();
    return out;
  }
  settings::Value LiveOrError(std::string_view key) override { return Live(key); }
  settings::Value Checked(std::string_view, const std::string&) override {
    throw base::Error("not checked here");
  }
  std::map<std::string, std::string> NotDefault() override { return {}; }

 private:
  std::mutex mu_;
  std::map<std::string, Read, std::less<>> reads_;
};

}  // namespace quav::session::service
