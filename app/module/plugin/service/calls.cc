// The calls a running plugin makes into the host with its token: their admission against the
// operations granted at install, and the three operations a plugin calls on itself.
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/plugin/service/internal.h"
#include "app/module/plugin/service/service.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

namespace {

// The header under which an admitted request carries its plugin's name. A client never sets it:
// the door takes away whatever came with the request.
constexpr char kCallerHeader[] = "Quav-Plugin-Caller";

// These operations need no grant: Admit lets them through for any plugin whose token it knows and
// which has a runner, as each acts on the caller's own name alone.
bool Self(std::string_view op) {
  return op == "plugin.GetPluginSelf" || op == "plugin.SetPluginSelfSetting" ||
         op == "plugin.ReportPluginStatus";
}

}  // namespace

// The header is deleted even when the name is empty, so a value sent by the client does not pass
// as a plugin's name. This has to run before a handler asks CallerOf.
void WithCaller(base::http::Request& r, const std::string& name) {
  r.header.Del(kCallerHeader);
  if (!name.empty()) r.header.Set(kCallerHeader, name);
}

std::string CallerOf(const base::http::Request& r) { return r.header.Get(kCallerHeader); }

// There are three outcomes. An unknown token, or one whose plugin has no runner, gives an empty
// name and false. A permitted operation gives the plugin's name and true. A known plugin asking
// for anything else raises PluginNotGranted, so the caller can tell a bad token from a missing
// grant.
std::pair<std::string, bool> Service::Admit(std::string_view token, const base::http::Request& r) {
  std::string name;
  std::shared_ptr<Runner> runner;
  {
    // The shared pointer is copied under the lock, so the runner stays alive for the check below
    // even if the plugin is stopped meanwhile.
    std::lock_guard lock(mu_);
    auto t = tokens_.find(std::string(token));
    if (t == tokens_.end()) return {"", false};
    name = t->second;
    auto it = run_.find(name);
    if (it == run_.end()) return {"", false};
    runner = it->second;
  }
  // A request that matches no operation gives no value here. It is then refused like an operation
  // without a grant, and logged with an empty op.
  const std::optional<std::string> op = OpOf(r);
  // The runner's allowed set is its granted set less what Banned refuses, made with it.
  if (op && (Self(*op) || runner->allowed.contains(*op))) {
    return {name, true};
  }
  log_.Warn("plugin call refused",
            {{"plugin", name}, {"op", op.value_or("")}, {"method", r.method}});
  throw fail::PluginNotGranted(name, r.method, r.path);
}

// Joins the manifest on disk, the stored values and the signed-in account. Without an account
// there is no answer, because the state folder is named after it.
api::PluginSelfResult Service::GetPluginSelf(const std::string& name) {
  const std::string account_id = account();
  if (account_id.empty()) throw fail::PluginHostSignedOut();
  api::PluginManifest m;
  try {
    m = ReadManifest(folder(name), opt_.HostOwn);
  } catch (const std::exception& e) {
    throw fail::PluginManifestBadNoField(e.what());
  }
  std::map<std::string, std::string> stored;
  try {
    stored = values(name);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  auto self = std::make_shared<api::PluginSelf>();
  self->Name = name;
  self->AccountID = account_id;
  self->Settings.emplace();
  for (const auto& spec : m.GetSettings()) {
    // The manifest's default stands until a stored value replaces it. Only a stored value is
    // unsealed, as the default is plain text from the manifest. Stored values of settings the
    // manifest does not declare are left out.
    std::string value = spec->GetDefaultValue();
    if (auto it = stored.find(spec->Name); it != stored.end()) {
      value = it->second;
      if (spec->GetSecret() && opt_.Unseal) value = opt_.Unseal(value);
    }
    (*self->Settings)[spec->Name] = std::move(value);
  }
  // State is kept apart for each account: for account a1 the path ends in state/a1 inside the
  // plugin's folder. It is made here, so it exists when the plugin gets the path.
  self->StateDir = base::JoinPath({folder(name), "state", account_id});
  base::MakeDirs(self->StateDir, 0700);
  api::PluginSelfResult out;
  out.Self = std::move(self);
  return out;
}

// Unlike SetPluginSetting this takes no command id and keeps no receipt, so a repeated call simply
// writes the value again. Secrets are refused before the value is looked at.
api::PluginSelfResult Service::SetPluginSelfSetting(const std::string& name,
                                                    const api::SetPluginSelfSettingRequest& req) {
  const api::PluginSettingSpec s = spec(name, req.Setting);
  if (s.GetSecret()) throw fail::PluginDoesNotWriteSecrets();
  try {
    CheckValue(s, req.Value);
  } catch (const std::exception& e) {
    throw fail::PluginValueBad(e.what());
  }
  try {
    st_->Commit([&](store::Tx& tx) { putSetting(tx, name, req.Setting, req.Value); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  bump();
  return GetPluginSelf(name);
}

api::ReportPluginStatusResult Service::ReportPluginStatus(
    const std::string& name, const api::ReportPluginStatusRequest& req) {
  // The limit counts characters and not bytes: 200 two-byte letters pass although they take 400
  // bytes.
  if (base::RuneCount(req.Text) > 200) throw fail::PluginStatusAtMost200Characters();
  {
    // The status lives in memory under mu_, and a new text replaces the last one. RemovePlugin
    // erases it.
    std::lock_guard lock(mu_);
    status_[name] = req.Text;
  }
  bump();
  return {};
}

}  // namespace quav::plugin::service
