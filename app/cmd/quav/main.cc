// The one executable: the signal context, the program's own path, then one command line.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/useragent.h"
#include "app/cmd/quav/adopt_start.h"
#include "app/cmd/quav/entry.h"
#include "base/context.h"
#include "base/error.h"

namespace {

// This program's own path, as the system knows it.
std::string OwnPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) throw quav::base::ErrnoError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) >= sizeof buf) {
    throw quav::base::Error("readlink /proc/self/exe: the path is too long");
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// The console-setup mode of pseudo consoles has no counterpart here: a terminal on this system
// needs no code page, so "--internal-console-code-page" is a flag like any other, and refused
// as unknown.
int main(int argc, char** argv) try {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code;
  {
    // A command that only prints waits on nothing an interrupt could end: it keeps the signals'
    // own actions and is spared the watcher's thread, which would cost it more than its work.
    std::optional<quav::cmd::Interrupts> interrupts;
    if (!quav::cmd::printsOnly(args)) interrupts.emplace();
    const quav::base::Context ctx = interrupts ? interrupts->context() : quav::base::Context();
    // What every request to the account server says of this program.
    quav::server::SetUserAgent(quav::cmd::versionText(), quav::cmd::kVariant);
    std::string self;
    try {
      self = OwnPath();
    } catch (const std::exception& e) {
      std::cerr << "quav: cannot find this program to start a host with: " << e.what() << '\n';
      return 8;
    }
    // qel's install and data are taken over before any command; a failure ends the run, exit 8.
    quav::cmd::adoptFormer(ctx, args, quav::cmd::ProcessEnv, std::cerr);
    // The start path is this executable until releases are installed beside one another.
    code = quav::cmd::run(ctx, args, std::cin, std::cout, std::cerr, quav::cmd::ProcessEnv, nullptr,
                          self);
    std::cout.flush();
  }
  return code;
} catch (const std::exception& e) {
  std::cerr << "quav: " << e.what() << '\n';
  return 8;
}
