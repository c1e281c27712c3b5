// The records' faces of the host as tests fake them (app/port/records.h): the account's settings
// with their edits, and the account copy's marks. Header-only, so that any test program that
// links the taker can take them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/port/records.h"
#include "base/signal.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/host.h"

namespace quav::port::testing {

// The account's settings as the records service would give them.
class FakeAccountSettingEdits final : public port::AccountSettingEdits {
 public:
  Listed listed;
  std::vector<std::string> missing;
  std::vector<std::string> sets;
  Listed List() override { return listed; }
  std::vector<std::string> NotServed() override { return missing; }
  api::AccountSettingResult Set(const api::SetSettingRequest& req) override {
    sets.push_back(req.Name + "=" + req.Value);
    api::AccountSettingResult r;
    r.Setting = std::make_shared<api::SettingField>();
    r.Setting->Name = req.Name;
    r.Setting->Value = req.Value;
    r.Setting->Scope = "account";
    return r;
  }
  api::AccountSettingResult Reset(const api::ResetSettingRequest& req) override {
    sets.push_back(req.Name + " reset");
    return {};
  }
  static std::shared_ptr<api::SettingField> Field(std::string module, std::string key) {
    auto f = std::make_shared<api::SettingField>();
    f->Module = module;
    f->Key = key;
    f->Name = module + "." + key;
    f->Scope = "account";
    return f;
  }
};

// The account copy's marks: live, with inbox 4 and chats 2, never moving; each long poll's held
// marks kept ("none" when it held none).
class FakeAccountEvents final : public port::AccountEvents {
 public:
  std::vector<std::string> held;
  std::shared_ptr<const base::Signal> MarksChanged() override { return changed_; }
  api::WaitAccountResult WaitAccount(const base::Context&,
                                     const api::WaitAccountRequest& req) override {
    held.push_back(req.Held.value_or("none"));
    api::WaitAccountResult r;
    r.Live = true;
    r.Marks = std::map<std::string, int64_t>{{"inbox", 4}, {"chats", 2}};
    return r;
  }

 private:
  const std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
};

}  // namespace quav::port::testing
