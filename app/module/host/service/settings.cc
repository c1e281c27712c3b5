// The settings service: every declared setting listed, read, set and reset at a revision of the
// configuration folder, beside the settings the account keeps. A local edit is a receipted write
// under "host", and a setting with an apply hook takes effect inside it or is put back.
#include "server/pkg/settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/conf/conf.h"
#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/contract/stored.h"
#include "app/internal/store/store.h"
#include "app/module/host/service/service.h"
#include "base/error.h"
#include "base/number.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"

namespace quav::host::service {

namespace {

// The text a document would hold for the value: a table's written form (its keys kept), any
// other kind as listings show it.
std::string WrittenText(const settings::Field& f, const settings::SettingValue& v) {
  if (f.Kind == settings::Kind::kTable && f.encode) {
    try {
      return f.encode(v);
    } catch (const std::exception&) {
      // Falls back to the shown form.
    }
  }
  return settings::Format(f, v);
}

// Where the folder stands for the setting now: its pending value when it has one, else its value.
const settings::Value& FolderValue(const conf::Entry& e) {
  return e.Pending ? *e.Pending : e.Value;
}

bool Bound(const settings::SettingValue& v) {
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<base::Duration>(v);
}

// A configuration's refusal as the typed error of its kind; any other failure as it is.
[[noreturn]] void Refused(const std::exception_ptr& e) {
  const std::string detail = base::TextOf(e);
  if (base::Is(e, conf::ErrNoSuchSetting)) throw fail::HostSettingUnknown(detail).Because(e);
  if (base::Is(e, conf::ErrSetByFlagOrVariable) || base::Is(e, conf::ErrAuthoredElsewhere)) {
    throw fail::HostSettingNotWritable(detail).Because(e);
  }
  if (base::Is(e, conf::ErrConfigurationChanged)) throw fail::HostSettingStale(detail).Because(e);
  if (base::Is(e, settings::ErrInvalidValue)) throw fail::HostSettingInvalid(detail).Because(e);
  std::rethrow_exception(e);
}

// A revision a caller gives: the folder's revision and the count of the edits that left the
// folder there (0 without one). A count that does not read as one stays part of the folder's
// revision, which then matches no folder.
std::pair<std::string, int64_t> Unpacked(const std::string& revision) {
  const size_t dot = revision.rfind('.');
  if (dot == std::string::npos) return {revision, 0};
  std::optional<int64_t> count = base::ParseDecimal<int64_t>(revision.substr(dot + 1));
  if (!count || *count <= 0) return {revision, 0};
  return {revision.substr(0, dot), *count};
}

}  // namespace

std::string Service::answered(const std::string& folder_revision) {
  std::lock_guard<std::mutex> lock(unmovedMu_);
  if (unmoved_.count == 0 || unmoved_.revision != folder_revision) return folder_revision;
  return fmt::format("{}.{}", folder_revision, unmoved_.count);
}

conf::Config& Service::config() {
  if (!opt_.Settings) throw fail::HostComposedWithoutConfiguration();
  return *opt_.Settings;
}

namespace {

// The wire record of one declared setting.
std::shared_ptr<api::SettingField> Pack(
    const conf::Entry& e,
    const std::map<std::string, std::function<std::string()>>& folder_defaults) {
  const settings::Field& f = *e.Value.Field;
  auto out = std::make_shared<api::SettingField>();
  out->Name = f.Name();
  out->Module = f.Module;
  out->Key = f.Key;
  out->Kind = std::string(f.Kind.text());
  out->Scope = std::string(f.Scope.text());
  const std::string value = settings::Format(f, e.Value.V);
  out->Value = f.Secret ? std::string() : value;
  out->Source = std::string(e.Value.Source.text());
  out->Origin = e.Value.Origin.Text();
  if (e.Pending) {
    out->PendingValue = f.Secret ? std::string() : settings::Format(f, e.Pending->V);
    out->PendingOrigin = e.Pending->Origin.Text();
  }
  out->Options = f.Options;
  if (Bound(f.Min)) out->Min = settings::Format(f, f.Min);
  if (Bound(f.Max)) out->Max = settings::Format(f, f.Max);
  if (!f.ZeroMeans.En.empty()) {
    out->ZeroMeans = f.ZeroMeans.En;
    out->ZeroMeansZh = f.ZeroMeans.Zh;
  }
  out->LabelEn = f.Label.En;
  out->LabelZh = f.Label.Zh;
  out->HelpEn = f.Help.En;
  out->HelpZh = f.Help.Zh;
  out->Restart = f.Restart;
  out->Secret = f.Secret;
  out->Advanced = f.Advanced;
  const bool table = f.Kind == settings::Kind::kTable;
  out->Flag = table ? std::string() : "--" + f.Flag();
  out->Env = table ? std::string() : f.Env();
  out->Writable =
      e.Value.Source != settings::Source::kFlag && e.Value.Source != settings::Source::kEnv;
  if (!out->Writable) {
    out->Why = fmt::format("set by {} for this host; the configuration would not take effect",
                           e.Value.Origin.Text());
  }
  if (f.Folder) {
    out->Folder = true;
    if (value.empty()) {
      if (auto it = folder_defaults.find(out->Name); it != folder_defaults.end() && it->second) {
        if (std::string dir = it->second(); !dir.empty()) out->ZeroPath = std::move(dir);
      }
    }
  }
  return out;
}

std::shared_ptr<api::SettingField> Named(
    const std::vector<std::shared_ptr<api::SettingField>>& items, const std::string& name) {
  for (const auto& item : items) {
    if (item && item->Name == name) return item;
  }
  return nullptr;
}

}  // namespace

bool Service::accountOwns(const std::string& name, port::HostRecords::Listed* listed) {
  if (!opt_.Records) return false;
  *listed = opt_.Records->List();
  if (!listed->signedIn) return false;
  if (!listed->error) return Named(listed->items, name) != nullptr;
  // The list could not be read: the account's is any name that no module here declares.
  try {
    config().Field(name);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

std::shared_ptr<api::SettingField> Service::localSetting(const std::string& name,
                                                         std::string* revision) {
  conf::Listing l = config().List();
  if (revision != nullptr) *revision = answered(l.Revision);
  for (const conf::Entry& e : l.Entries) {
    if (e.Value.Field != nullptr && e.Value.Field->Name() == name) {
      return Pack(e, opt_.FolderDefaults);
    }
  }
  return nullptr;
}

api::ListSettingsResult Service::ListSettings(const std::optional<std::string>& module) {
  conf::Config& cfg = config();
  conf::Listing l = cfg.List();
  api::ListSettingsResult out;
  out.Items = std::vector<std::shared_ptr<api::SettingField>>{};
  out.Revision = answered(l.Revision);
  out.ConfigDir = cfg.Dir();
  if (!l.Problem.empty()) out.Problem = l.Problem;

  std::vector<std::shared_ptr<api::SettingField>> account;
  std::string account_problem;
  if (opt_.Records) {
    port::HostRecords::Listed listed = opt_.Records->List();
    if (listed.error) {
      account_problem =
          fmt::format("your account's settings could not be read: {}", base::TextOf(listed.error));
    } else {
      account = std::move(listed.items);
      std::vector<std::string> missing = opt_.Records->NotServed();
      if (!missing.empty()) {
        std::string names;
        for (const std::string& n : missing) names += (names.empty() ? "" : ", ") + n;
        account_problem = fmt::format(
            "your account's {} settings are not listed: the server does not serve them", names);
      }
    }
  }
  std::set<std::string, std::less<>> account_names;
  for (const auto& a : account) {
    if (a) account_names.insert(a->Name);
  }
  const std::string wanted = module.value_or("");
  for (const conf::Entry& e : l.Entries) {
    if (e.Value.Field == nullptr) continue;
    if (!wanted.empty() && e.Value.Field->Module != wanted) continue;
    if (account_names.count(e.Value.Field->Name()) > 0) continue;
    out.Items->push_back(Pack(e, opt_.FolderDefaults));
  }
  for (const auto& a : account) {
    if (a && (wanted.empty() || a->Module == wanted)) out.Items->push_back(a);
  }
  if (!account_problem.empty()) {
    out.Problem = out.Problem ? *out.Problem + "; " + account_problem : account_problem;
  }
  std::stable_sort(out.Items->begin(), out.Items->end(),
                   [](const auto& a, const auto& b) { return a->Module < b->Module; });
  return out;
}

api::GetSettingResult Service::GetSetting(const std::string& name) {
  conf::Config& cfg = config();
  api::GetSettingResult out;
  port::HostRecords::Listed listed;
  if (accountOwns(name, &listed)) {
    listed = opt_.Records->List();
    if (!listed.error) {
      if (auto item = Named(listed.items, name)) {
        out.Setting = std::move(item);
        out.Revision = answered(cfg.List().Revision);
        return out;
      }
    }
  }
  if (auto local = localSetting(name, &out.Revision)) {
    out.Setting = std::move(local);
    return out;
  }
  if (opt_.Records) {
    listed = opt_.Records->List();
    if (listed.error) std::rethrow_exception(listed.error);
    if (!listed.signedIn) throw fail::HostNoSuchSettingUntilSignIn(name);
    if (auto item = Named(listed.items, name)) {
      out.Setting = std::move(item);
      out.Revision = answered(cfg.List().Revision);
      return out;
    }
  }
  throw fail::HostNoSuchSetting(name);
}

api::SetSettingResult Service::SetSetting(const api::SetSettingRequest& req) {
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  conf::Config& cfg = config();
  port::HostRecords::Listed listed;
  if (accountOwns(req.Name, &listed)) {
    api::AccountSettingResult got = opt_.Records->Set(req);
    if (got.Setting) {
      if (auto it = opt_.Applies.find(req.Name); it != opt_.Applies.end() && it->second) {
        try {
          it->second(got.Setting->Value);
        } catch (const std::exception&) {
          // The account holds the value now; this device follows it when it next reads it.
        }
      }
    }
    api::SetSettingResult out;
    out.Setting = std::move(got.Setting);
    out.Revision = "";
    out.Receipt = std::move(got.Receipt);
    return out;
  }
  const std::string name = req.Name;
  const std::string value = req.Value;
  return localEdit<api::SetSettingResult>(
      id, api::ToJSON(req), name, req.Revision,
      [&cfg, name, value](const std::string& revision) { return cfg.Set(name, value, revision); });
}

api::ResetSettingResult Service::ResetSetting(const api::ResetSettingRequest& req) {
  hostcontract::CheckID("command_id", req.CommandID);
  conf::Config& cfg = config();
  port::HostRecords::Listed listed;
  if (accountOwns(req.Name, &listed)) {
    api::AccountSettingResult got = opt_.Records->Reset(req);
    if (got.Setting) {
      if (auto it = opt_.Applies.find(req.Name); it != opt_.Applies.end() && it->second) {
        try {
          it->second(got.Setting->Value);
        } catch (const std::exception&) {
          // As for a set: the account's value stands.
        }
      }
    }
    api::ResetSettingResult out;
    out.Setting = std::move(got.Setting);
    out.Revision = "";
    out.Receipt = std::move(got.Receipt);
    return out;
  }
  const std::string name = req.Name;
  return localEdit<api::ResetSettingResult>(
      req.CommandID, api::ToJSON(req), name, req.Revision,
      [&cfg, name](const std::string& revision) { return cfg.Reset(name, revision); });
}

template <class Result>
Result Service::localEdit(const std::string& command_id, const std::string& request,
                          const std::string& name, const std::optional<std::string>& revision,
                          const std::function<std::string(const std::string&)>& change) {
  conf::Config& cfg = config();
  auto hook = opt_.Applies.find(name);
  const bool hooked = hook != opt_.Applies.end() && hook->second;
  auto entry = [&cfg, &name]() -> std::optional<conf::Entry> {
    conf::Listing l = cfg.List();
    for (conf::Entry& e : l.Entries) {
      if (e.Value.Field != nullptr && e.Value.Field->Name() == name) return std::move(e);
    }
    return std::nullopt;
  };
  return hostcontract::Receipts(st_, kReceipts)
      .Written<Result>(command_id, request, [&](store::Tx&) {
        // The undo restores what the folder said before: a reset when only the default stood.
        std::function<void()> undo;
        if (hooked) {
          if (std::optional<conf::Entry> before = entry()) {
            const settings::Value& was = FolderValue(*before);
            if (was.Source == settings::Source::kDefault) {
              undo = [&cfg, name] { cfg.Reset(name, ""); };
            } else {
              undo = [&cfg, name, text = WrittenText(*was.Field, was.V)] {
                cfg.Set(name, text, "");
              };
            }
          }
        }
        // Edits run one at a time (the store's single writer), so the count read here is the
        // one the edit below moves.
        const std::string given = revision.value_or("");
        const std::string folder = Unpacked(given).first;
        std::string before;
        try {
          before = cfg.CurrentRevision();
        } catch (const std::exception&) {
          // The change itself says what keeps the folder from being read.
        }
        if (!given.empty() && folder == before) {
          const std::string now = answered(before);
          if (now != given) {
            throw fail::HostSettingStale(
                fmt::format("it is at {}, you read {}; read it again", now, given));
          }
        }
        std::string moved;
        try {
          moved = change(folder);
        } catch (...) {
          Refused(std::current_exception());
        }
        if (hooked) {
          std::optional<conf::Entry> after = entry();
          const std::string text =
              after ? WrittenText(*FolderValue(*after).Field, FolderValue(*after).V) : "";
          try {
            hook->second(text);
          } catch (const std::exception& e) {
            const std::string detail = e.what();
            if (undo) {
              try {
                undo();
              } catch (const std::exception&) {
                // The new value stays written; the refusal below still says it did not apply.
              }
            }
            throw fail::HostCouldNotTakeEffectSo(name, detail).Because(std::current_exception());
          }
        }
        // Taken: the revision moves for everyone who read the one before.
        {
          std::lock_guard<std::mutex> lock(unmovedMu_);
          if (moved != before) {
            unmoved_ = Unmoved{};
          } else {
            if (unmoved_.revision != moved) unmoved_ = Unmoved{moved, 0};
            ++unmoved_.count;
          }
        }
        Result r;
        r.Setting = localSetting(name, nullptr);
        r.Revision = answered(moved);
        r.Receipt = hostcontract::Receipt(command_id, std::nullopt, now());
        return r;
      });
}

}  // namespace quav::host::service
