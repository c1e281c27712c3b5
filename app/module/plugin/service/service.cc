// The plugin service's core: its construction, the rows and settings of the installed plugins,
// the records the API answers, and the change mark the host's event stream follows.
#include "app/module/plugin/service/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/plugin/service/internal.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/path.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

namespace {
// A plugin that cannot be read for the host's own use.
constexpr base::Sentinel kUnread{"plugin: cannot be read now"};
}  // namespace

// Zero or negative limits count as not given: a Backoff of 0 becomes one second and a MaxFailures
// of 0 becomes 5. The store and the pointers inside opt are only borrowed unless opt.Owned holds
// them, so they must outlive the service.
Service::Service(store::Store* st, Options opt) : st_(st), opt_(std::move(opt)) {
  if (opt_.Now == nullptr) opt_.Now = &base::RealTime();
  if (opt_.Log) log_ = *opt_.Log;
  if (opt_.Backoff <= base::Duration::zero()) opt_.Backoff = base::kSecond;
  if (opt_.MaxFailures <= 0) opt_.MaxFailures = 5;
  // Made here so that Changed has a signal to hand out and bump has one to notify before the first
  // change.
  moved_ = std::make_shared<base::Signal>();
}

Service::~Service() { Close(); }

std::string Service::folder(const std::string& name) const {
  return base::JoinPath({opt_.DataDir, "plugins", name});
}

// Answers an empty string both without a login source and when CurrentLogin throws, so callers
// have just that one case to handle.
std::string Service::account() {
  if (opt_.Login == nullptr) return "";
  try {
    return opt_.Login->CurrentLogin().AccountID;
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<Service::Row> Service::rows(const std::string& name) {
  std::vector<Row> out;
  st_->Read([&](store::Tx& tx) {
    // Emptied inside the callback, so that a callback run a second time would not double the rows.
    out.clear();
    // The bound name is looked for among '' and the column: "p" matches its own row alone, and an
    // empty name matches every row.
    tx.Query(
        "SELECT name, enabled, granted, installed_at FROM plugin_installed WHERE ? IN ('', name) "
        "ORDER BY name",
        {name}, [&](const store::Row& r) {
          Row row;
          row.name = r.Text(0);
          row.enabled = r.Int64(1) != 0;
          const std::string granted = r.Text(2);
          // "a,b" gives a (at 0, end 1), then b (at 2, end 3), and ends with at 4, past the size
          // 3. An empty text is skipped, for it would otherwise give one grant with an empty name.
          for (size_t at = 0; !granted.empty() && at <= granted.size();) {
            size_t end = granted.find(',', at);
            if (end == std::string::npos) end = granted.size();
            row.granted.push_back(granted.substr(at, end - at));
            at = end + 1;
          }
          row.installed = r.Int64(3);
          out.push_back(std::move(row));
        });
  });
  return out;
}

std::optional<Service::Row> Service::rowOf(const std::string& name) {
  std::vector<Row> all = rows(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Values come back as the store holds them; nothing is unsealed here.
std::map<std::string, std::string> Service::values(const std::string& name) {
  std::map<std::string, std::string> out;
  st_->Read([&](store::Tx& tx) {
    out.clear();
    tx.Query("SELECT name, value FROM plugin_setting WHERE plugin = ?", {name},
             [&](const store::Row& r) { out[r.Text(0)] = r.Text(1); });
  });
  return out;
}

std::map<std::string, std::map<std::string, std::string>> Service::allValues() {
  std::map<std::string, std::map<std::string, std::string>> out;
  st_->Read([&](store::Tx& tx) {
    out.clear();
    tx.Query("SELECT plugin, name, value FROM plugin_setting", {},
             [&](const store::Row& r) { out[r.Text(0)][r.Text(1)] = r.Text(2); });
  });
  return out;
}

// Builds a record even when something cannot be read. Without a manifest the record is FAILED with
// the row's name alone; without the stored values it is complete but shows each setting as unset.
// The second half carries the failure: ReadPlugin throws it, while packName and ListPlugins drop
// it.
std::pair<api::Plugin, std::exception_ptr> Service::packRead(
    const Row& row, const std::map<std::string, std::string>* given) {
  api::Plugin p;
  p.Granted = row.granted;
  p.InstalledAt = hostcontract::Timestamp(base::FromUnixMilli(row.installed));
  p.Folder = folder(row.name);
  p.Settings.emplace();
  p.State = api::PluginState::DISABLED;
  api::PluginManifest m;
  try {
    m = ReadManifest(*p.Folder, opt_.HostOwn);
  } catch (const std::exception& e) {
    auto bare = std::make_shared<api::PluginManifest>();
    bare->Name = row.name;
    bare->Grants.emplace();
    p.Manifest = std::move(bare);
    p.State = api::PluginState::FAILED;
    p.Reason = e.what();
    return {std::move(p), std::current_exception()};
  }
  const auto& systems = m.GetSystems();
  p.Applied =
      row.enabled && !opt_.Off &&
      (systems.empty() || std::find(systems.begin(), systems.end(), kHere) != systems.end());
  std::exception_ptr failure;
  std::map<std::string, std::string> stored;
  if (given != nullptr) {
    stored = *given;
  } else {
    try {
      stored = values(row.name);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const auto& spec : m.GetSettings()) {
    auto s = std::make_shared<api::PluginSetting>();
    s->Name = spec->Name;
    s->Secret = spec->GetSecret();
    auto it = stored.find(spec->Name);
    s->Set = it != stored.end();
    // A secret's value never enters the record; Set alone tells that one is stored.
    if (!s->Secret) s->Value = s->Set ? it->second : spec->GetDefaultValue();
    p.Settings->push_back(std::move(s));
  }
  std::shared_ptr<Runner> runner;
  {
    // Only the pointer is taken under mu_. A runner's lock is not taken while mu_ is held, so
    // runner->get() is called after this block.
    std::lock_guard lock(mu_);
    if (auto it = run_.find(row.name); it != run_.end()) runner = it->second;
    if (auto it = status_.find(row.name); it != status_.end() && !it->second.empty()) {
      p.Status = it->second;
    }
  }
  std::string reason;
  if (runner) {
    Runner::View v = runner->get();
    p.State = v.state;
    reason = v.reason;
    if (v.pid > 0) p.Pid = v.pid;
    p.Restarts = v.restarts;
  } else if (row.enabled) {
    // Off is asked first, so that a plugin with tools but no command also reads WAITING, not ON.
    if (opt_.Off) {
      p.State = api::PluginState::WAITING;
      reason = "plugin.run is off: no plugin is started";
    } else if (!m.Command) {
      p.State = api::PluginState::ON;
    } else {
      p.State = api::PluginState::WAITING;
      reason = "a resident host runs plugins (quav serve, or a UI's)";
    }
  }
  if (!reason.empty()) p.Reason = reason;
  // Moved last: the settings and the command above are read from m.
  p.Manifest = std::make_shared<api::PluginManifest>(std::move(m));
  return {std::move(p), failure};
}

api::Plugin Service::packName(const std::string& name) {
  std::optional<Row> row;
  try {
    row = rowOf(name);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (!row) throw fail::PluginNoPlugin(name);
  return packRead(*row).first;
}

api::ListPluginsResult Service::ListPlugins(const api::ListPluginsRequest&) {
  std::vector<Row> all;
  try {
    all = rows("");
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // The settings of all of them in one read; a failed read leaves each to read its own.
  std::optional<std::map<std::string, std::map<std::string, std::string>>> values;
  try {
    values = allValues();
  } catch (const std::exception&) {
  }
  // An empty map, not null, for a plugin without stored values: null would make packRead query the
  // store again for that plugin.
  static const std::map<std::string, std::string> kNone;
  api::ListPluginsResult out;
  out.Items.emplace();
  for (const Row& row : all) {
    const std::map<std::string, std::string>* stored = nullptr;
    if (values) {
      auto it = values->find(row.name);
      stored = it != values->end() ? &it->second : &kNone;
    }
    out.Items->push_back(std::make_shared<api::Plugin>(packRead(row, stored).first));
  }
  return out;
}

api::PluginResult Service::GetPlugin(const api::GetPluginRequest& req) {
  api::PluginResult out;
  out.Plugin = std::make_shared<api::Plugin>(packName(req.Name));
  return out;
}

// Stricter than GetPlugin: a record with a failed part is not answered but thrown as kUnread with
// the cause kept.
api::Plugin Service::ReadPlugin(const std::string& name) {
  std::optional<Row> row;
  try {
    row = rowOf(name);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (!row) throw fail::PluginNoPlugin(name);
  auto [p, failure] = packRead(*row);
  if (failure) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    }
    throw base::Error(kUnread, fmt::format("plugin {} cannot be read now: {}", name, text),
                      failure);
  }
  return p;
}

int64_t Service::Mark() {
  std::lock_guard lock(markMu_);
  return mark_;
}

std::shared_ptr<const base::Signal> Service::Changed() {
  std::lock_guard lock(markMu_);
  return moved_;
}

void Service::bump() {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(markMu_);
    ++mark_;
    // The old signal is swapped out under the same lock as the count, so whoever sees the new mark
    // gets a newer signal too. A waiter that took its signal before reading the state cannot miss
    // a change; Notify runs once the lock is released.
    fired = std::exchange(moved_, std::make_shared<base::Signal>());
  }
  fired->Notify();
}

}  // namespace quav::plugin::service
