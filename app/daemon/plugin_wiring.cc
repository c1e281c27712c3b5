// The plugin module as the host builds it, tenth, only when the host has an account link: the
// service's options from the "plugin" settings and the host's socket, the link's login, the
// records service's own operations, the secretary's placement, the catalogue fetcher, secrets
// sealed for this user, and the starter that runs each plugin program through a pipes launcher of
// its own.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/caller/releases/releases.h"
#include "app/caller/server/transport.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/assembly.h"
#include "app/internal/httpclient/client.h"
#include "app/internal/platform/seal.h"
#include "app/module/link/module.h"
#include "app/module/link/service/service.h"
#include "app/module/plugin/module.h"
#include "app/module/plugin/settings.h"
#include "app/module/records/service/service.h"
#include "app/module/secretary/module.h"
#include "app/module/session/launcher/launcher.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"

namespace quav::daemon {
namespace {

namespace launcher = session::launcher;

constexpr base::Duration kStopGrace = 5 * base::kSecond;
constexpr base::Duration kSendWithin = 10 * base::kSecond;
// A sealed secret setting is kept as this prefix and the base64 of the sealed bytes.
constexpr std::string_view kSealed = "sealed1:";

// One running plugin process on a launcher of its own; its process group is killed when the
// handle goes.
class PluginProc final : public plugin::service::Proc {
 public:
  PluginProc(std::unique_ptr<launcher::pipes::Launcher> l, std::string id)
      : launcher_(std::move(l)), id_(std::move(id)) {}
  ~PluginProc() override {
    try {
      launcher_->Shutdown(base::Context().WithTimeout(kStopGrace));
    } catch (const std::exception&) {
    }
    // The watcher's end: the events the launcher's end left are still handed out.
    watcher_ = std::jthread();
  }

  int Pid() override { return pid_; }
  std::shared_ptr<base::Queue<std::string>> Lines() override { return lines_; }
  std::shared_ptr<base::Queue<std::string>> Exited() override { return exited_; }
  void Stop() override {
    try {
      launcher_->StopWithin(base::Context(), id_, kStopGrace);
    } catch (const std::exception&) {
    }
  }

  void Launch(const launcher::StartSpec& spec) { launcher_->Start(base::Context(), spec); }

  // The first event, the token's delivery and the exit watcher; throws when it did not start.
  void Begin(const std::string& input) {
    events_ = launcher_->Events(base::Context(), id_);
    lines_ = launcher_->Lines(base::Context(), id_);
    std::optional<launcher::Event> first = events_->Pop();
    if (!first) throw base::Error("");
    if (first->Kind != launcher::EventKind::EventStarted) throw base::Error(first->Error);
    pid_ = first->PID;
    try {
      launcher_->Send(base::Context().WithTimeout(kSendWithin), id_, input);
    } catch (...) {
      Stop();
      throw;
    }
    watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  }

 private:
  void Watch(const std::stop_token& stop) {
    std::string reason;
    for (;;) {
      std::optional<launcher::Event> e = events_->Pop(base::Context(stop));
      if (!e) return;
      if (e->Kind == launcher::EventKind::EventStartFailed) {
        reason = e->Error;
        break;
      }
      if (e->Kind == launcher::EventKind::EventExited) {
        reason = fmt::format("it exited with {}", e->ExitCode);
        break;
      }
    }
    try {
      launcher::ErrorTail tail = launcher_->ErrorOutput(base::Context(), id_);
      // The tail's last line feed would end the one-line reason.
      std::string text = std::move(tail.Text);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) reason += ": " + text;
    } catch (const std::exception&) {
    }
    exited_->TryPush(std::move(reason));
  }

  std::unique_ptr<launcher::pipes::Launcher> launcher_;
  const std::string id_;
  int pid_ = 0;
  launcher::EventQueue events_;
  launcher::LineQueue lines_;
  std::shared_ptr<base::Queue<std::string>> exited_ = std::make_shared<base::Queue<std::string>>(1);
  std::jthread watcher_;  // last: it watches the members above
};

std::shared_ptr<plugin::service::Proc> StartPlugin(const std::vector<std::string>& command,
                                                   const std::string& dir,
                                                   const std::map<std::string, std::string>& env,
                                                   const std::string& input) {
  const std::string id = "plugin_" + base::RandomHex(8);
  launcher::pipes::Options o;
  o.Harnesses["plugin"] = launcher::pipes::Harness{.Command = command};
  o.StopGrace = kStopGrace;
  auto proc =
      std::make_shared<PluginProc>(std::make_unique<launcher::pipes::Launcher>(std::move(o)), id);
  launcher::StartSpec spec;
  spec.RuntimeID = id;
  spec.Harness = "plugin";
  spec.WorkingDir = dir;
  spec.Env = env;
  proc->Launch(spec);
  proc->Begin(input);
  return proc;
}

}  // namespace

void BuildPlugin(Assembly& a) {
  std::shared_ptr<link::Module> account = a.link();
  if (!account) return;
  conf::Config& cfg = a.config();

  plugin::service::Options o;
  o.DataDir = a.dir();
  // A configuration that does not declare the plugin settings runs with their defaults.
  const settings::Value* run = cfg.Get("plugin", "run");
  const auto* on = run != nullptr ? std::get_if<bool>(&run->V) : nullptr;
  o.Off = on != nullptr && !*on;
  const settings::Value* max = cfg.Get("plugin", "max_failures");
  const auto* failures = max != nullptr ? std::get_if<int64_t>(&max->V) : nullptr;
  o.MaxFailures = failures != nullptr ? *failures : 0;
  o.Socket = cfg.String(*conf::Host(), "socket");
  o.Start = StartPlugin;
  o.Login = account->Faces.get();
  // The secretary is built before this module: a plugin that runs beside it asks it where the
  // account's secretary runs, and wakes at its changes.
  std::shared_ptr<secretary::Module> sec = a.secretary();
  if (sec && sec->Service) o.Secretary = sec->Host.get();
  o.HostOwn = &records::service::Service::HostOwn;
  if (cfg.Declares("plugin")) {
    o.Index = [live = cfg.Live(*plugin::Settings(), "index")] {
      settings::Value v = live();
      const auto* s = std::get_if<std::string>(&v.V);
      return s != nullptr ? *s : std::string();
    };
  }
  httpclient::Options http;
  http.ca_pem = server::RootsPem(server::BuildRoots());
  http.proxy = server::EnvironmentProxies();
  auto fetcher = std::make_shared<releases::Releases>(
      releases::Releases::Options{.Client = std::make_shared<httpclient::Client>(std::move(http)),
                                  .Timeout = releases::kRequestLimit});
  o.Releases = fetcher.get();
  auto sealer = std::make_shared<platform::Sealer>();
  o.Seal = [sealer](std::string_view plain) {
    std::string out(kSealed);
    base::AppendBase64(out, sealer->Seal(plain));
    return out;
  };
  o.Unseal = [sealer](std::string_view stored) {
    if (!stored.starts_with(kSealed)) return std::string(stored);
    std::string sealed;
    if (!base::DecodeBase64(stored.substr(kSealed.size()), sealed)) return std::string(stored);
    return sealer->Open(sealed);
  };
  o.Now = a.now();
  o.Log = a.log();
  // The service holds the catalogue fetcher and the secretary it asks.
  o.Owned = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(fetcher, sec);

  std::shared_ptr<plugin::Module> mod = plugin::New(a.st(), std::move(o));
  a.SetPlugin(mod);
  a.Mount("plugin", mod->Handler);
}

}  // namespace quav::daemon
