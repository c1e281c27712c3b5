// What the benchmarks of the resident host share: a host assembled in this process and served on
// its socket; the calls as the host client makes them are socket_rig.h's.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/cmd/quav/entry.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/host.h"
#include "app/daemon/private_files.h"
#include "app/daemon/serve.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "base/error.h"
#include "base/file.h"
#include "base/signal.h"
#include "bench/socket_rig.h"

namespace quav::benchrig {

class NoHarnesses : public session::harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<session::harness::Info> List(const base::Context&) override { return {}; }
};

// The echo harness alone, over cat.
class EchoHarness : public session::harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<session::harness::Info> List(const base::Context&) override {
    session::harness::Info i;
    i.Name = "echo";
    i.Adapter = "echo";
    i.Program = "/bin/cat";
    i.Available = true;
    return {i};
  }
};

// A host assembled in this process and served on its socket; with echo, its harness table has
// the echo harness, else none.
class HostRig {
 public:
  explicit HostRig(bool resident = false, bool echo = false) : dir_(TempDir()) {
    conf::Inputs in;
    in.Flags["config"] = dir_ + "/conf";
    in.Flags["data-dir"] = dir_ + "/data";
    base::MakeDirs(dir_ + "/conf");
    config_ = conf::Config::Load(cmd::settingsModules(), in);
    launcher_ =
        std::make_unique<session::launcher::pipes::Launcher>(session::launcher::pipes::Options{});
    daemon::Options o;
    o.Config = config_;
    o.Launcher = launcher_.get();
    if (echo) {
      o.Harnesses = &echo_;
    } else {
      o.Harnesses = &table_;
    }
    o.Version = "bench";
    o.Resident = resident;
    host_ = daemon::Host::Open(std::move(o));
    socket_ = config_->String(*conf::Host(), "socket");
    base::Signal ready;
    daemon::ServeOptions so;
    so.Socket = socket_;
    so.Ready = [&](const std::string&) { ready.Notify(); };
    serve_ = std::thread([this, so] { daemon::Serve({}, *host_, so); });
    ready.Wait();
    token_ = daemon::ReadToken(socket_ + ".token");
  }
  ~HostRig() {
    if (auto stop = host_->serving().Stopper()) stop();
    serve_.join();
    host_->Close();
    std::filesystem::remove_all(dir_);
  }
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  const std::string& socket() const { return socket_; }
  const std::string& token() const { return token_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::shared_ptr<conf::Config> config_;
  std::unique_ptr<session::launcher::pipes::Launcher> launcher_;
  NoHarnesses table_;
  EchoHarness echo_;
  std::unique_ptr<daemon::Host> host_;
  std::string socket_, token_;
  std::thread serve_;
};

}  // namespace quav::benchrig
