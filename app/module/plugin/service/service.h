// The plugin service: the plugins installed on this device (their grants, whether each is enabled,
// their settings), kept in the owner's store under "plugin" with one folder each under the
// owner's plugins folder; their supervised processes; the catalogue the account offers; the tools
// they give to agents; and the admission of the calls a running plugin makes with its token.
//
// Lock order: lifecycle_, then the store's writer, then mu_; each runner has a lock of its own,
// taken after none of those. mu_ is held only while the maps are read or written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/link.h"
#include "app/port/plugin.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"

namespace quav::api {
struct GetPluginRequest;
struct InstallPluginRequest;
struct ListOfferedPluginsRequest;
struct ListOfferedPluginsResult;
struct ListPluginsRequest;
struct ListPluginsResult;
struct Plugin;
struct PluginManifest;
struct PluginNameRequest;
struct PluginResult;
struct PluginSelfResult;
struct PluginSettingSpec;
struct RemovePluginResult;
struct ReportPluginStatusRequest;
struct ReportPluginStatusResult;
struct SetPluginSelfSettingRequest;
struct SetPluginSettingRequest;
}  // namespace quav::api

namespace quav::base::http {
struct Request;
}

namespace quav::port {
class Releases;
class SecretaryPlace;
}  // namespace quav::port

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::plugin::service {

// The store module name of the plugin receipts, and the schema namespace.
inline constexpr char kReceipts[] = "plugin";
// The system and processor this build runs on.
inline constexpr char kHere[] = "linux";
inline constexpr char kArch[] = "amd64";
// The most bytes of a package's files together.
inline constexpr int64_t kPackageMax = int64_t{256} << 20;

// A started plugin process.
class Proc {
 public:
  virtual ~Proc() = default;
  virtual int Pid() = 0;
  // The process's standard-output lines; closed when its output ends.
  virtual std::shared_ptr<base::Queue<std::string>> Lines() = 0;
  // Delivers once the reason the process ended.
  virtual std::shared_ptr<base::Queue<std::string>> Exited() = 0;
  // Asks the process to end; returns at once.
  virtual void Stop() = 0;
};

// Starts a plugin program: its command, working folder, environment additions and the bytes for
// its standard input. Throws when it does not start.
using Starter = std::function<std::shared_ptr<Proc>(
    const std::vector<std::string>& command, const std::string& dir,
    const std::map<std::string, std::string>& env, const std::string& stdin_bytes)>;

// What the host gives the service.
struct Options {
  std::string DataDir;  // the owner's folder; plugins live in its "plugins" folder
  bool Off = false;     // plugin.run off: no process is started
  int64_t MaxFailures = 0;
  base::Duration Backoff{};
  std::string Socket;               // passed to the processes as QUAV_SOCKET
  Starter Start;                    // none: no plugin is ever started
  port::SignedIn* Login = nullptr;  // none: always signed out
  // Where the account's secretary runs; none: not known, and it never changes.
  port::SecretaryPlace* Secretary = nullptr;
  // The account operations only the host calls ("service.Op"), a fixed table; none: no op.
  bool (*HostOwn)(std::string_view op) = nullptr;
  std::function<std::string()> Index;  // the catalogue's address, read at each use
  port::Releases* Releases = nullptr;
  // Seals and opens secret setting values; none: kept as written.
  std::function<std::string(std::string_view)> Seal;
  std::function<std::string(std::string_view)> Unseal;
  base::TimeSource* Now = nullptr;
  std::optional<base::log::Logger> Log;
  // What the pointers above point into, held as long as the service.
  std::shared_ptr<void> Owned;
};

// ---- manifest and grants (manifest.cc) ----

// The plugin's manifest in the folder, checked; throws base::Error naming the first rule broken.
api::PluginManifest ReadManifest(const std::string& dir,
                                 const std::function<bool(std::string_view)>& host_own);
// The manifest document's text checked as ReadManifest checks it (for the fuzz target and the
// catalogue); files of tools and browser extensions are looked for under dir.
api::PluginManifest ParseManifest(std::string_view text, const std::string& dir,
                                  const std::function<bool(std::string_view)>& host_own);
// Throws base::Error when the value does not suit the setting's kind.
void CheckValue(const api::PluginSettingSpec& spec, std::string_view value);
// Whether no plugin may be granted the operation.
bool Banned(std::string_view op, const std::function<bool(std::string_view)>& host_own);
// The operation the request addresses; none for a path sent with escapes or one no operation has.
std::optional<std::string> OpOf(const base::http::Request& r);
// The command to run: a first word written "./x" becomes the absolute path under dir.
std::vector<std::string> Program(const std::string& dir, const std::vector<std::string>& command);
// Whether a path written in a manifest stays inside the plugin folder.
bool Local(std::string_view path);
// An entry of a plugin's folder that is neither a folder nor a regular file (a link, a pipe).
inline constexpr base::Sentinel ErrOddEntry{"a plugin holds folders and files only"};
// Copies the tree but its top entry `leave`: folders 0755, files with their permission bits, the
// symbolic links left out and answered; any other entry is refused unopened (ErrOddEntry).
std::vector<std::string> CopyTree(const std::string& from, const std::string& to,
                                  std::string_view leave = {});

// ---- packages (package.cc) ----

// A folder holding plugin.json and its clean-up.
struct Unpacked {
  std::string Dir;
  std::function<void()> Cleanup;
};
Unpacked FolderOf(const std::string& path);
Unpacked Unpack(std::string_view bytes);
// Unpacks the .tar.gz bytes into dir; throws the first fault.
void Untar(std::string_view bytes, const std::string& dir);
// Puts a copy of from at to, keeping to's state folder; recovers an interrupted replace first.
std::vector<std::string> ReplaceTree(const std::string& from, const std::string& to);
// Puts a copy of from at to in place of whatever stood there, kept until the copy is whole. Both
// answer the links left out, and put nothing whose manifest the copy no longer holds whole.
std::vector<std::string> InstallTree(const std::string& from, const std::string& to);

class Service {
 public:
  // Fills the defaults; starts no plugin.
  Service(store::Store* st, Options opt);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- records (service.cc) ----
  api::ListPluginsResult ListPlugins(const api::ListPluginsRequest& req);
  api::PluginResult GetPlugin(const api::GetPluginRequest& req);
  // For the host's own use: throws "plugin <name> cannot be read now: ..." when it cannot.
  api::Plugin ReadPlugin(const std::string& name);
  int64_t Mark();
  std::shared_ptr<const base::Signal> Changed();

  // ---- supervision (runner.cc) ----
  // The host serves: every installed plugin that may run gets a supervisor.
  void Start();
  // Every plugin process is stopped before it returns; installs and enables are refused after.
  void Close();

  // ---- catalogue and tools (catalogue.cc) ----
  api::ListOfferedPluginsResult ListOfferedPlugins(const base::Context& ctx,
                                                   const api::ListOfferedPluginsRequest& req);
  std::vector<port::PluginTool> Tools();

  // ---- writes (install.cc) ----
  api::PluginResult InstallPlugin(const base::Context& ctx, const api::InstallPluginRequest& req);
  api::RemovePluginResult RemovePlugin(const api::PluginNameRequest& req);
  api::PluginResult EnablePlugin(const api::PluginNameRequest& req);
  api::PluginResult DisablePlugin(const api::PluginNameRequest& req);
  api::PluginResult SetPluginSetting(const api::SetPluginSettingRequest& req);

  // The supervisor of one plugin (internal.h).
  class Runner;

  // ---- calls of the plugins (calls.cc) ----
  // (name, whether the token is a running plugin's); throws the refusal of an operation it was
  // not granted.
  std::pair<std::string, bool> Admit(std::string_view token, const base::http::Request& r);
  api::PluginSelfResult GetPluginSelf(const std::string& name);
  api::PluginSelfResult SetPluginSelfSetting(const std::string& name,
                                             const api::SetPluginSelfSettingRequest& req);
  api::ReportPluginStatusResult ReportPluginStatus(const std::string& name,
                                                   const api::ReportPluginStatusRequest& req);

 private:
  struct Row {
    std::string name;
    bool enabled = false;
    std::vector<std::string> granted;
    int64_t installed = 0;
  };

  std::vector<Row> rows(const std::string& name);
  std::optional<Row> rowOf(const std::string& name);
  std::map<std::string, std::string> values(const std::string& name);
  // Every plugin's stored values, by plugin, in one read.
  std::map<std::string, std::map<std::string, std::string>> allValues();
  // The record, and the failure of its manifest or its values' read (null when none); the
  // values read already, when given.
  std::pair<api::Plugin, std::exception_ptr> packRead(
      const Row& row, const std::map<std::string, std::string>* stored = nullptr);
  api::Plugin packName(const std::string& name);
  std::string folder(const std::string& name) const;
  void bump();
  std::string account();

  void start(const std::string& name);
  void stop(const std::string& name);
  std::string blocked(const api::PluginManifest& m, bool running);
  // Runs the plugin until it is stopped, fails for good or cannot run; on the runner's task.
  void supervise(const std::shared_ptr<Runner>& r, const std::stop_token& stopped);
  // One run: the failure's text, or none when it ended without one.
  std::optional<std::string> runOnce(const std::shared_ptr<Runner>& r, const api::PluginManifest& m,
                                     const std::stop_token& stopped);
  void forget(const std::string& name, const std::string& token);

  struct Fetched {
    std::string base;
    std::shared_ptr<void> index;  // none without a catalogue
  };
  Fetched readIndex(const base::Context& ctx);
  Unpacked fetchOffered(const base::Context& ctx, const std::string& name);

  // The receipted write; (receipt JSON, replayed).
  std::pair<std::string, bool> change(const std::string& command_id, std::string_view op,
                                      const std::string& request,
                                      const std::function<void(store::Tx&)>& step, bool needs_row,
                                      const std::string& name);
  api::PluginResult result(const std::string& name, const std::string& receipt, bool replayed);
  api::PluginResult setEnabled(const api::PluginNameRequest& req, bool on);
  api::PluginSettingSpec spec(const std::string& name, const std::string& setting);
  void putSetting(store::Tx& tx, const std::string& name, const std::string& setting,
                  const std::string& value);

  store::Store* st_;
  Options opt_;
  base::log::Logger log_;
  std::mutex lifecycle_;
  std::mutex mu_;  // guards run_, tokens_, status_
  std::map<std::string, std::shared_ptr<Runner>> run_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::string> status_;
  bool started_ = false;  // under lifecycle_
  bool closed_ = false;   // under lifecycle_; read by writes under it
  std::mutex markMu_;
  int64_t mark_ = 0;
  std::shared_ptr<base::Signal> moved_;
  std::mutex tasksMu_;
  std::vector<std::shared_ptr<Runner>> supervised_;  // every runner whose task may still run
};

// Marks an admitted request as the named plugin's, over any mark the client sent; an empty name
// takes the mark away. The host's door applies it to every request it admits.
void WithCaller(base::http::Request& r, const std::string& name);
// The calling plugin's name; empty when the request is not a plugin's.
std::string CallerOf(const base::http::Request& r);

}  // namespace quav::plugin::service
