/*
 * Serves list, set and reset for four settings services out of one table keyed by the full setting
 * name. The constructor registers three handlers for each service, all sharing one State, and each
 * handler carries its service name so that it touches only that service's settings. Each request
 * takes the mutex and passes Gate before it reads or changes the table. The test-side methods lock
 * the same mutex, so a test may change settings between calls or while they run.
 */
#include "app/caller/server/testing/settings_routes.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/api/model/account_setting.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::server::testing {

namespace {

constexpr const char* kServices[] = {"chat", "devices", "memory", "voice"};
constexpr char kAt[] = "2026-01-01T00:00:00.000Z";

}  // namespace

struct SettingsRoutes::State {
  struct Setting {
    std::string service;
    std::string value;
    // The value given to Add; a reset copies it back into value, and FieldLocked compares against
    // it to name the source.
    std::string dflt;
    bool secret = false;
  };
  mutable std::mutex mu;  // guards everything below
  std::map<std::string, Setting> settings;
  std::map<std::string, bool> not_served;
  // A service without an entry here leaves Pushed unset in its list, which differs from an entry
  // of false.
  std::map<std::string, bool> pushed;
  std::vector<api::SetAccountSettingRequest> sets;

  // The caller must hold mu and have found the name already, since at() throws for a missing one.
  api::SettingField FieldLocked(const std::string& name) const {
    const Setting& s = settings.at(name);
    api::SettingField f;
    f.Name = name;
    f.Module = s.service;
    // "chat.tone" gives "tone". A name without a dot is kept whole, because npos + 1 wraps to 0.
    f.Key = name.substr(name.find('.') + 1);
    f.Kind = "string";
    f.Value = s.value;
    // Judged by value alone: setting "warm" on a setting whose default is "warm" still reports
    // "default".
    f.Source = s.value == s.dflt ? "default" : "account";
    f.LabelEn = name;
    f.Writable = true;
    f.Secret = s.secret;
    return f;
  }

  static Reply Receipted(api::SettingField f, const std::string& command_id) {
    api::AccountSettingResult out;
    out.Setting = std::make_shared<api::SettingField>(std::move(f));
    out.Receipt = std::make_shared<api::Receipt>();
    out.Receipt->CommandID = command_id;
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = kAt;
    return Reply::Record(out);
  }

  // The answer of a service that does not serve, or of a caller without a token; none else.
  std::optional<Reply> Gate(const std::string& service, const Request& r) const {
    // Tested ahead of the token, so a service that is not served answers 404 even to a caller
    // without one.
    if (not_served.count(service) != 0) return Reply::Bare(404);
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    return std::nullopt;
  }

  Reply List(const std::string& service, const Request& r) {
    std::lock_guard lock(mu);
    if (auto no = Gate(service, r)) return *no;
    api::ListAccountSettingsResult out;
    out.Items.emplace();
    for (const auto& [name, s] : settings) {
      if (s.service == service) {
        out.Items->push_back(std::make_shared<api::SettingField>(FieldLocked(name)));
      }
    }
    if (auto it = pushed.find(service); it != pushed.end()) out.Pushed = it->second;
    return Reply::Record(out);
  }

  Reply Set(const std::string& service, const Request& r) {
    auto req = api::FromJSON<api::SetAccountSettingRequest>(r.body);
    // The setting is named by the path, which overrides any name in the body.
    req.Name = r.Segment(4);
    std::lock_guard lock(mu);
    if (auto no = Gate(service, r)) return *no;
    // Taken after Gate but before the checks below, so sets refused with 404 or 412 are kept,
    // while those Gate turns away are not.
    sets.push_back(req);
    auto it = settings.find(req.Name);
    // A setting of another service counts as missing: chat.tone asked for through devices gets
    // 404.
    if (it == settings.end() || it->second.service != service) {
      return Reply::Refused(404, api::Code::NOT_FOUND, "no account setting " + req.Name, "name");
    }
    // Without an expected value the set is unconditional. With "warm" stored, a set expecting
    // "warm" and writing "cool" succeeds; sent again, it meets "cool" and gets 412. Comparing and
    // writing under one lock keeps another set from slipping in between.
    if (req.Expected && *req.Expected != it->second.value) {
      return Reply::Refused(412, api::Code::FAILED_PRECONDITION,
                            "the setting no longer holds the value expected", "expected");
    }
    it->second.value = req.Value;
    return Receipted(FieldLocked(req.Name), req.WriteMeta ? req.WriteMeta->CommandID : "");
  }

  Reply Reset(const std::string& service, const Request& r) {
    const std::string name = r.Segment(4);
    std::lock_guard lock(mu);
    if (auto no = Gate(service, r)) return *no;
    auto it = settings.find(name);
    if (it == settings.end() || it->second.service != service) {
      return Reply::Refused(404, api::Code::NOT_FOUND, "no account setting " + name, "name");
    }
    it->second.value = it->second.dflt;
    // The command id comes from a request parameter here, whereas Set reads it from the body.
    return Receipted(FieldLocked(name), r.Param("command_id"));
  }
};

SettingsRoutes::SettingsRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  for (const char* service : kServices) {
    const std::string name = service;
    // A string copied into each handler, giving every one its own service name for as long as the
    // server keeps it.
    server.On(service, "ListAccountSettings",
              [s = s_, name](const Request& r) { return s->List(name, r); });
    server.On(service, "SetAccountSetting",
              [s = s_, name](const Request& r) { return s->Set(name, r); });
    server.On(service, "ResetAccountSetting",
              [s = s_, name](const Request& r) { return s->Reset(name, r); });
  }
}

void SettingsRoutes::Add(const std::string& service, const std::string& name,
                         const std::string& value) {
  std::lock_guard lock(s_->mu);
  // Value and default start out equal. Adding a name again replaces the entry, which also clears
  // its secret mark.
  s_->settings[name] = State::Setting{service, value, value};
}

void SettingsRoutes::Secret(const std::string& name) {
  std::lock_guard lock(s_->mu);
  // The setting must have been added first; at() throws for an unknown name instead of creating an
  // entry.
  s_->settings.at(name).secret = true;
}

void SettingsRoutes::NotServed(const std::string& service) {
  std::lock_guard lock(s_->mu);
  s_->not_served[service] = true;
}

void SettingsRoutes::Pushed(const std::string& service, bool pushed) {
  std::lock_guard lock(s_->mu);
  s_->pushed[service] = pushed;
}

std::string SettingsRoutes::Value(const std::string& name) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->settings.find(name);
  return it == s_->settings.end() ? std::string() : it->second.value;
}

std::vector<api::SetAccountSettingRequest> SettingsRoutes::Sets() const {
  std::lock_guard lock(s_->mu);
  return s_->sets;
}

}  // namespace quav::server::testing
