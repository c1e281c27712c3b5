// The resident host as the benchmarks start it: `daemon_bench_host serve [--<flag> <value>]...
// [--grace <duration>] [--started-by-ui]`, the configuration flags as finding or starting a host
// passes them. It opens the owner's store, assembles the modules and serves until it leaves.
// The program entry's serve command does the same with its environment; this stands in for it
// while there is none.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/cmd/quav/entry.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/conf_harnesses.h"
#include "app/daemon/host.h"
#include "app/daemon/serve.h"
#include "app/internal/platform/process.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"

namespace quav {
namespace {

int Run(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: %s serve [--<flag> <value>]... [--grace d] [--started-by-ui]\n",
                 argv[0]);
    return 2;
  }
  conf::Inputs in;
  base::Duration grace{};
  bool by_ui = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--started-by-ui") {
      by_ui = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--grace") {
        auto d = base::ParseDuration(v);
        if (!d) throw base::Error("bench host: bad --grace");
        grace = *d;
      } else {
        in.Flags[a.substr(2)] = v;
      }
    } else {
      throw base::Error("bench host: bad argument " + a);
    }
  }
  // The settings the program itself declares, so that every module the host builds finds its own.
  auto config = conf::Config::Load(cmd::settingsModules(), in);
  // The harness table from the session settings; each launcher row asks it for its program at
  // every start.
  daemon::ConfHarnesses table = daemon::HarnessesOf(*config);
  session::launcher::pipes::Options lo;
  for (const auto& [name, row] : table.Harnesses) {
    session::launcher::pipes::Harness& h = lo.Harnesses[name];
    h.Command = row.Command;
    h.Env = row.Env;
    h.Program = [&table, name = name] { return table.Program(name); };
  }
  session::launcher::pipes::Launcher launcher(std::move(lo));
  daemon::Options o;
  o.Config = config;
  o.Launcher = &launcher;
  o.Harnesses = &table;
  o.Version = "bench";
  o.Resident = true;
  o.Self = platform::SelfExecutable();
  auto host = daemon::Host::Open(std::move(o));

  daemon::ServeOptions so;
  so.Socket = config->String(*conf::Host(), "socket");
  so.Grace = grace;
  so.Busy = host->Busy();
  const char* waits = std::getenv("QUAV_UI_WAITS_ON_STDIN");
  if (by_ui && waits != nullptr && std::string(waits) == "1") {
    ::unsetenv("QUAV_UI_WAITS_ON_STDIN");
    auto starter = std::make_shared<base::Signal>();
    // The starter waits while its end of the pipe is open.
    std::thread([starter] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      starter->Notify();
    }).detach();
    so.Starter = starter;
  }
  int rc = 0;
  try {
    daemon::Serve({}, *host, so);
  } catch (const base::Error& e) {
    std::fprintf(stderr, "quav: %s\n", e.what());
    rc = 1;
  }
  host->Close();
  return rc;
}

}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  try {
    return quav::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quav: %s\n", e.what());
    return 1;
  }
}
