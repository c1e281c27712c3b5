// The person's writes on the installed plugins, each idempotent by command id: install (from a
// folder, a package or the catalogue, optionally over the installed plugin), removal, enabling,
// disabling and one setting. After each applied write the plugin's supervisor is brought in line.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/contract/stored.h"
#include "app/internal/store/store.h"
#include "app/module/plugin/service/internal.h"
#include "app/module/plugin/service/service.h"
#include "base/error.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

namespace {

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The path as the file system resolves it (links and "..") as far as it exists.
std::string Resolved(const std::string& p) {
  std::error_code ec;
  std::filesystem::path r = std::filesystem::weakly_canonical(p, ec);
  // If the path cannot be resolved, it is cleaned as text alone, so the comparisons below still
  // get an answer.
  return ec ? base::CleanPath(p) : r.string();
}

bool Same(const std::string& a, const std::string& b) { return Resolved(a) == Resolved(b); }

// Whether one path lies at, inside or above the other, resolved.
bool Overlap(const std::string& a, const std::string& b) {
  const std::string x = Resolved(a);
  const std::string y = Resolved(b);
  // The character after the prefix must be a slash: /a/p/q lies under /a/p, but /a/pq does not. A
  // top that already ends in a slash, such as the root, brings its own.
  auto under = [](const std::string& in, const std::string& top) {
    return in.size() > top.size() && in.starts_with(top) &&
           (top.ends_with('/') || in[top.size()] == '/');
  };
  return x == y || under(x, y) || under(y, x);
}

// Runs at the end of the scope.
struct Finally {
  std::function<void()> fn;
  // An empty fn does nothing, so the guard can be armed late or disarmed by clearing fn, as
  // InstallPlugin does with its restart.
  ~Finally() {
    if (fn) fn();
  }
};

}  // namespace

// The common path of the person's writes. The look at the row, the step and the new receipt belong
// to one store write. The second value tells whether the receipt was replayed; callers use it to
// leave files and runners alone for a command that was already applied.
std::pair<std::string, bool> Service::change(const std::string& command_id, std::string_view op,
                                             const std::string& request,
                                             const std::function<void(store::Tx&)>& step,
                                             bool needs_row, const std::string& name) {
  const store::Result stored =
      hostcontract::Receipts(st_, kReceipts)
          .Write(command_id, hostcontract::Payload(op, request), [&](store::Tx& tx) {
            bool exists = false;
            // The row is looked up with the same tx the step writes with, so the step acts on what
            // was found here.
            tx.Query("SELECT 1 FROM plugin_installed WHERE name = ?", {name},
                     [&](const store::Row&) { exists = true; });
            if (op == "install" && exists) throw fail::PluginAlreadyInstalled(name);
            if (needs_row && !exists) throw fail::PluginNoPlugin(name);
            // Once the service is closed, only the operations that would start a plugin are
            // refused; removing, disabling and setting still go through.
            if ((op == "install" || op == "replace" || op == "enable") && closed_) {
              throw fail::PluginHostLeaving();
            }
            step(tx);
            return api::ToJSON(hostcontract::Receipt(command_id, std::nullopt, opt_.Now->Now()));
          });
  // A replay changed nothing, so there is no change to announce.
  if (!stored.Replayed) bump();
  return {stored.Body, stored.Replayed};
}

// The plugin is packed as it stands now, even on a replay, while the receipt is the stored one
// with its outcome set to REPLAYED.
api::PluginResult Service::result(const std::string& name, const std::string& receipt,
                                  bool replayed) {
  api::PluginResult out;
  out.Plugin = std::make_shared<api::Plugin>(packName(name));
  auto r = std::make_shared<api::Receipt>(hostcontract::Stored<api::Receipt>("plugin", receipt));
  if (replayed) r->Outcome = api::WriteOutcome::REPLAYED;
  out.Receipt = std::move(r);
  return out;
}

// Works in two halves. Up to the preview it finds the source and checks its manifest, place,
// systems and grants, without touching what is installed. After that, under lifecycle_, it copies
// the files and writes the row through change(), starts the plugin and reports its state.
api::PluginResult Service::InstallPlugin(const base::Context& ctx,
                                         const api::InstallPluginRequest& req) {
  const std::string path = Trimmed(req.GetPath());
  const std::string offered = Trimmed(req.GetOffered());
  // Equal means that both were given or neither was; exactly one must be.
  if (path.empty() == offered.empty()) throw fail::PluginPathOrOffered();
  const std::string field = path.empty() ? "offered" : "path";
  Unpacked source;
  if (!path.empty()) {
    if (!base::IsAbsPath(path)) throw fail::PluginPathMustAbsoluteFolderOrPackage();
    try {
      source = FolderOf(base::CleanPath(path));
    } catch (const fail::Error&) {
      // A fail::Error already says what the person should read and passes unchanged; anything else
      // is wrapped as a bad package below.
      throw;
    } catch (const std::exception& e) {
      throw fail::PluginPackageBad(e.what());
    }
  } else {
    source = fetchOffered(ctx, offered);
  }
  // From here on the source's clean-up runs on every way out, be it a refusal, a preview or a
  // finished install.
  Finally cleanup{source.Cleanup};
  api::PluginManifest m;
  try {
    m = ReadManifest(source.Dir, opt_.HostOwn);
  } catch (const std::exception& e) {
    if (path.empty()) throw fail::PluginOfferedManifestBad(e.what());
    throw fail::PluginManifestBadAtPath(e.what());
  }
  // The copy goes to a sibling of the plugin's folder, which then takes its place: a source there,
  // inside it or above it would be removed or copied into itself. A replace from the plugin's own
  // folder is the one exception: the copy is whole before it takes the folder's place.
  if (!path.empty()) {
    const std::string dest = folder(m.Name);
    const bool own = Same(source.Dir, dest);
    // The plugin's own folder is taken as it stands by a replace alone.
    if (own && !req.GetReplace()) {
      throw fail::PluginPackageBad(
          fmt::format("{} is where the plugin {} goes: install it from there with --replace, or "
                      "from a copy kept elsewhere",
                      source.Dir, m.Name));
    }
    // The siblings used for the swap are barred as well as the folder itself. A replace from the
    // plugin's own folder is let off for that folder only and is still checked against the two
    // siblings.
    for (const std::string& at : {dest, dest + ".next", dest + ".old"}) {
      if (!(own && at == dest) && Overlap(source.Dir, at)) {
        throw fail::PluginPackageBad(fmt::format(
            "{} lies at, inside or above {}, where the plugin {} goes: install it from a copy "
            "kept elsewhere",
            source.Dir, dest, m.Name));
      }
    }
  }
  const auto& systems = m.GetSystems();
  if (!systems.empty() && std::find(systems.begin(), systems.end(), kHere) == systems.end()) {
    throw fail::PluginRunsOnOtherSystems(m.Name, Joined(systems, ", "), kHere, field);
  }
  const auto& without = req.GetWithout();
  std::vector<std::string> granted;
  for (const auto& g : m.GetGrants()) {
    // A grant is left out only when it is optional and named in without. With a required and b
    // optional, without b grants just a; without a keeps a in this list, and the next loop then
    // refuses the request.
    if (g->GetOptional() && std::find(without.begin(), without.end(), g->Op) != without.end()) {
      continue;
    }
    granted.push_back(g->Op);
  }
  for (const std::string& w : without) {
    bool optional = false;
    for (const auto& g : m.GetGrants()) optional = optional || (g->GetOptional() && g->Op == w);
    if (!optional) throw fail::PluginNoOptionalGrant(w, m.Name);
  }
  // A preview ends before the command id is read, the lock is taken or a row is written, so it
  // needs no command id. The state is UNSPECIFIED because nothing was installed or started.
  if (req.GetPreview()) {
    api::PluginResult out;
    out.Plugin = std::make_shared<api::Plugin>();
    out.Plugin->Granted = granted;
    out.Plugin->Settings.emplace();
    out.Plugin->State = api::PluginState::UNSPECIFIED;
    out.Plugin->Manifest = std::make_shared<api::PluginManifest>(m);
    return out;
  }

  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  // Held to the end, so that the row, the folder and the runner of a plugin change together and no
  // other install, removal, enabling or disabling comes between.
  std::lock_guard lock(lifecycle_);
  const bool replace = req.GetReplace();
  const std::string name = m.Name;
  // Declared after the lock and so destroyed before it: the restart still runs with lifecycle_
  // held.
  Finally restart;
  if (replace) {
    // The running plugin is stopped before its folder is swapped. The guard starts it again if the
    // change below throws, so a failed replace does not leave it stopped.
    stop(name);
    restart.fn = [this, name] { start(name); };
  }
  const std::string dest = folder(name);
  const std::string from = source.Dir;
  const std::string joined = Joined(granted, ",");
  const int64_t at = base::UnixMilli(opt_.Now->Now());
  std::vector<std::string> left_out;  // the symbolic links the copy left out
  auto [receipt, replayed] = change(
      command_id, replace ? "replace" : "install", api::ToJSON(req),
      [&](store::Tx& tx) {
        // The files are copied inside the write and ahead of the row, so a copy that fails throws
        // out of the step before the row is written.
        if (replace) {
          try {
            left_out = ReplaceTree(from, dest);
          } catch (const std::exception& e) {
            // An odd entry is a fault of the source and is told to the person as a bad package.
            // Anything else is a failure of the host and keeps its cause.
            if (base::Is(e, ErrOddEntry)) throw fail::PluginPackageBad(e.what());
            throw base::Error(fmt::format("plugin: replace {} with {}: {}", dest, from, e.what()),
                              std::current_exception());
          }
          // The conflict clause leaves enabled alone, so a disabled plugin stays disabled through
          // a replace. With no row yet, a replace acts as an install and the plugin starts out
          // enabled.
          tx.Exec(
              "INSERT INTO plugin_installed (name, enabled, granted, installed_at) VALUES (?, 1, "
              "?, ?) ON CONFLICT (name) DO UPDATE SET granted = excluded.granted, installed_at = "
              "excluded.installed_at",
              name, joined, at);
          return;
        }
        try {
          left_out = InstallTree(from, dest);
        } catch (const std::exception& e) {
          // The person is told which entry it was, as for any other fault of the source.
          if (base::Is(e, ErrOddEntry)) throw fail::PluginPackageBad(e.what());
          throw base::Error(fmt::format("plugin: copy {}: {}", from, e.what()),
                            std::current_exception());
        }
        // No conflict clause is needed, as change() has already refused an installed name for
        // "install".
        tx.Exec(
            "INSERT INTO plugin_installed (name, enabled, granted, installed_at) VALUES (?, 1, ?, "
            "?)",
            name, joined, at);
      },
      false, name);
  const std::string links = NamedLinks(left_out);
  if (!replayed) {
    log_.Info(
        "plugin installed",
        {{"plugin", name}, {"version", m.GetVersion()}, {"grants", joined}, {"replace", replace}});
    if (!left_out.empty()) {
      log_.Warn("plugin install left out symbolic links",
                {{"plugin", name}, {"count", left_out.size()}, {"links", links}});
    }
    if (!replace) start(name);
  }
  // A replace's plugin starts again before the answer, so that the answer tells its state.
  if (replace) {
    // The guard is cleared first, or the plugin would be started a second time at the end of the
    // scope. This runs on a replay too, because the stop above did not wait to learn whether the
    // command was new.
    restart.fn = nullptr;
    start(name);
  }
  // The answer says what the copy left out, after what its state says.
  api::PluginResult out = result(name, receipt, replayed);
  // The note is added to the reason and does not replace it: a state reason "x" and two links give
  // "x; left out 2 symbolic links: " and their names. On a replay nothing was copied, so there is
  // no note.
  if (!left_out.empty()) {
    const std::string left = fmt::format("left out {} symbolic link{}: {}", left_out.size(),
                                         left_out.size() == 1 ? "" : "s", links);
    const std::string& reason = out.Plugin->GetReason();
    out.Plugin->Reason = reason.empty() ? left : reason + "; " + left;
  }
  return out;
}

// The row goes first, within the receipted write; the runner, the status and the files follow only
// when the command was new. A repeated command therefore cannot remove a plugin that was installed
// again in between.
api::RemovePluginResult Service::RemovePlugin(const api::PluginNameRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  std::lock_guard lock(lifecycle_);
  auto [receipt, replayed] = change(
      command_id, "remove", api::ToJSON(req),
      [&](store::Tx& tx) { tx.Exec("DELETE FROM plugin_installed WHERE name = ?", req.Name); },
      true, req.Name);
  if (!replayed) {
    stop(req.Name);
    {
      std::lock_guard l(mu_);
      status_.erase(req.Name);
    }
    std::error_code ec;
    // This overload reports through ec and does not throw, so leftover files do not turn a
    // recorded removal into a failure. The state folders of all accounts lie inside this folder
    // and go with it.
    std::filesystem::remove_all(folder(req.Name), ec);
    log_.Info("plugin removed", {{"plugin", req.Name}});
  }
  api::RemovePluginResult out;
  auto r = std::make_shared<api::Receipt>(hostcontract::Stored<api::Receipt>("plugin", receipt));
  if (replayed) r->Outcome = api::WriteOutcome::REPLAYED;
  out.Receipt = std::move(r);
  return out;
}

api::PluginResult Service::setEnabled(const api::PluginNameRequest& req, bool on) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  std::lock_guard lock(lifecycle_);
  auto [receipt, replayed] = change(
      command_id, on ? "enable" : "disable", api::ToJSON(req),
      [&](store::Tx& tx) {
        tx.Exec("UPDATE plugin_installed SET enabled = ? WHERE name = ?", on ? 1 : 0, req.Name);
      },
      true, req.Name);
  if (!replayed) {
    // Enabling stops first as well, so enabling a plugin that already runs restarts it and does
    // not leave two runners.
    stop(req.Name);
    if (on) start(req.Name);
  }
  return result(req.Name, receipt, replayed);
}

api::PluginResult Service::EnablePlugin(const api::PluginNameRequest& req) {
  return setEnabled(req, true);
}

api::PluginResult Service::DisablePlugin(const api::PluginNameRequest& req) {
  return setEnabled(req, false);
}

// The row is looked up before the manifest, so an unknown plugin is told apart from one whose
// manifest is bad. The spec is returned as a copy, because the manifest it comes from is local.
api::PluginSettingSpec Service::spec(const std::string& name, const std::string& setting) {
  std::optional<Row> row = rowOf(name);
  if (!row) throw fail::PluginNoPlugin(name);
  api::PluginManifest m;
  try {
    m = ReadManifest(folder(name), opt_.HostOwn);
  } catch (const std::exception& e) {
    throw fail::PluginManifestBadForName(e.what());
  }
  for (const auto& s : m.GetSettings()) {
    if (s->Name == setting) return *s;
  }
  throw fail::PluginHasNoSetting(name, setting);
}

// An empty value deletes the row, which brings back the manifest's default: GetPluginSelf uses the
// default whenever nothing is stored.
void Service::putSetting(store::Tx& tx, const std::string& name, const std::string& setting,
                         const std::string& value) {
  if (value.empty()) {
    tx.Exec("DELETE FROM plugin_setting WHERE plugin = ? AND name = ?", name, setting);
    return;
  }
  tx.Exec(
      "INSERT INTO plugin_setting (plugin, name, value) VALUES (?, ?, ?) ON CONFLICT (plugin, "
      "name) DO UPDATE SET value = excluded.value",
      name, setting, value);
}

api::PluginResult Service::SetPluginSetting(const api::SetPluginSettingRequest& req) {
  const api::PluginSettingSpec s = spec(req.Name, req.Setting);
  try {
    // The value is checked in its plain form, before it is sealed.
    CheckValue(s, req.Value);
  } catch (const std::exception& e) {
    throw fail::PluginValueBad(e.what());
  }
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  std::string value = req.Value;
  // An empty value is not sealed, as putSetting must still see it as empty to delete the row.
  if (s.GetSecret() && !value.empty() && opt_.Seal) value = opt_.Seal(value);
  // lifecycle_ is not held here, so the plugin may have gone since spec() looked; change()
  // therefore asks for the row again.
  auto [receipt, replayed] = change(
      command_id, "set", api::ToJSON(req),
      [&](store::Tx& tx) { putSetting(tx, req.Name, req.Setting, value); }, true, req.Name);
  return result(req.Name, receipt, replayed);
}

}  // namespace quav::plugin::service
