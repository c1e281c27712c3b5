// One module's settings on this host as a test sets them: each key read live, as a host's are,
// through the test's read of it when it set one, else at the module's declared default; the
// values not at their defaults as the test gives them, each reading of them counted. No text is
// checked here. Header-only, so that any test program that links the settings can take it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/port/module_settings.h"
#include "base/error.h"
#include "server/pkg/settings/settings.h"

namespace quav::port::testing {

class FakeModuleSettings final : public port::ModuleSettings {
 public:
  using Read = std::function<settings::SettingValue()>;

  // The settings of the module declared (none: no key is), the values not at their defaults
  // being notDefault.
  explicit FakeModuleSettings(std::shared_ptr<const settings::Module> module = nullptr,
                              std::map<std::string, std::string> notDefault = {})
      : module_(std::move(module)), not_default_(std::move(notDefault)) {}

  // The key reads through `read` from now on.
  void Set(const std::string& key, Read read) {
    std::lock_guard lock(mu_);
    reads_[key] = std::move(read);
  }
  // A plain value, read as it is. A template, so that a plain value never competes with the
  // read above for a conversion.
  template <class T>
  requires(!std::is_invocable_v<T&> &&
           std::is_constructible_v<settings::SettingValue, T>) void Set(const std::string& key,
                                                                        T v) {
    Set(key, Read([sv = settings::SettingValue(std::move(v))] { return sv; }));
  }

  // The key's declared field and default, or the test's read of it.
  settings::Value Live(std::string_view key) override {
    settings::Value out;
    if (module_) {
      for (const settings::Field& f : module_->Fields) {
        if (f.Key == key) {
          out.Field = &f;
          out.V = f.Default;
        }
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
  // As Live: the test's folder is always read.
  settings::Value LiveOrError(std::string_view key) override { return Live(key); }
  // Refused: no text is checked here.
  settings::Value Checked(std::string_view, const std::string&) override {
    throw base::Error("not checked here");
  }
  // The values given as not at their defaults; counted in NotDefaultReads.
  std::map<std::string, std::string> NotDefault() override {
    ++not_default_reads_;
    return not_default_;
  }

  int NotDefaultReads() const { return not_default_reads_; }

 private:
  const std::shared_ptr<const settings::Module> module_;
  const std::map<std::string, std::string> not_default_;
  std::atomic<int> not_default_reads_{0};
  std::mutex mu_;  // guards reads_
  std::map<std::string, Read, std::less<>> reads_;
};

}  // namespace quav::port::testing
