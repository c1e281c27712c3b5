// The command-line environment: everything the command-line core reaches outside itself (the
// streams, terminal facts, version, language, session, the run's cancellation, and the functions
// that reach or become a host, install, publish releases and read secrets). The program entry
// builds one per process; an empty function field means that this build cannot do that thing,
// and every caller tests the field before calling it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace quav::client {
class Client;
}  // namespace quav::client

namespace quav::cli {

// What Join gives when no host answers on this device; recognised by identity.
inline constexpr base::Sentinel ErrNoHostRuns{"no host runs for this device"};

// The global flags of one command line.
struct Global {
  bool JSON = false;    // --json
  bool DryRun = false;  // --dry-run
  bool Yes = false;     // --yes
  std::string Host;     // --host; empty when not given
  // --timeout; the flag's declared default when not given.
  base::Duration Timeout = 30 * base::kSecond;
  bool TimeoutSet = false;  // --timeout was given
  // The host configuration overrides of this command line, by flag name.
  std::map<std::string, std::string> ConfFlags;
};

// A request the host's servers were still answering as their end waited: its method and path,
// and whether its answer waited for its client to read.
struct unanswered {
  std::string request;
  bool clientStalls = false;
};

// A connection to a host for one command.
struct Conn {
  std::shared_ptr<client::Client> Client;
  // Gives back what the connection holds (the lease, an in-process host); may be empty.
  std::function<void()> Release;
  // The host is the resident one, not composed in this process for this command.
  bool Resident = false;
  // This command holds a lease on the host.
  bool Leased = false;
  // Waits until the process of the host reached has ended, and with it everything it held of
  // the data folder; false when ctx ends first. Empty when that cannot be told.
  std::function<bool(const base::Context& ctx)> Ended;
  // What the host's end waited for, as the host's log said last from `since` on; none when it
  // said nothing. Empty when that cannot be told.
  std::function<std::vector<unanswered>(base::Time since)> EndWaits;
};

// What `install` is asked to do.
struct InstallOptions {
  bool Headless = false;
  std::string Channel;
  std::string Index;
  std::string Command;
  std::string AppDir;
};

// What `release-notes` is asked to do.
struct ReleaseNotesOptions {
  std::vector<std::string> Since;
  std::string Ships = "client";
  std::string Unwritten;
  std::string Version;
  int64_t Keep = 50;
};

// The change `release-channel` makes to one channel.
struct ChannelChange {
  std::string Channel = "stable";
  std::string Version;
  std::optional<int> Rollout;
  std::optional<bool> Paused;
  std::optional<std::string> MinVersion;
  // Above zero renews the expiry to now plus it, below zero takes it away, zero leaves it.
  base::Duration Expires{0};
};

// Every function field reports a failure by throwing.
struct Env {
  std::vector<std::string> ConfFlags;  // configuration flag names, sorted, without hyphens
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  std::istream* Stdin = nullptr;
  bool StdoutTTY = false;
  bool StdinTTY = false;
  int64_t Columns = 0;  // the width of the terminal standard output is; 0 when it gives none
  std::string Version;
  std::string Variant;
  std::string Lang;  // the person's locale text, raw
  std::function<Conn(const Global&)> Connect;
  // Whether the configuration as this command reads it names the harness; a host reads its
  // harness table as it starts, so one written since is not the host's yet.
  std::function<bool(const Global&, const std::string& harness)> Configured;
  std::function<Conn(const Global&)> Join;
  std::string Session;  // the session this command runs inside; empty outside one
  base::Context Context;
  std::function<int(const Global&, base::Duration grace, bool started_by_ui)> Serve;
  std::function<void(const Conn&, const std::string& terminal_id)> Terminal;
  std::function<void(const Global&, const std::string& profile, const std::string& session)> MCP;
  std::function<void(const Global&, const InstallOptions&, std::ostream&)> Install;
  std::function<void(const Global&, const std::string& next, const std::vector<std::string>& from,
                     bool check, std::ostream&)>
      ReleaseManifest;
  std::function<void(const Global&, const std::string& next, const ReleaseNotesOptions&,
                     std::ostream&)>
      ReleaseNotes;
  std::function<void(const Global&, const std::string& file, const ChannelChange&, std::ostream&)>
      ReleaseChannel;
  std::function<std::string(const std::string& prompt)> ReadSecret;
  std::function<void(const Global&, const std::string& address)> OpenURL;
  // The address to open and the failure, either or both: an address is printed even beside a
  // failure.
  std::function<std::pair<std::string, std::exception_ptr>(const Conn&, const Global&, bool open)>
      Web;
  std::function<void(const Conn&, const Global&, bool tray)> Desktop;
  std::function<void(const Global&, bool tray)> DesktopApart;
  std::function<std::string(const Global&)> DesktopMenu;
  bool Headless = false;
  // The installed desktop app's path and this program's own; an empty first when none is found.
  std::function<std::pair<std::string, std::string>()> DesktopElsewhere;
};

}  // namespace quav::cli
