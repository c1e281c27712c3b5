#include "app/internal/platform/groups.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "app/internal/platform/process.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/number.h"
#include "base/path.h"
#include "base/random.h"

namespace quav::platform {

namespace {

constexpr std::string_view kHeader = "quav process groups 1";

// Puts `data` at `path` through a temporary file beside it and a rename, flushing neither the
// file nor the folder: the file is for a host that comes after this one died, not after the
// machine did. A write that returned is in the kernel's cache, and the rename shows it whole or
// not at all to any later reader, however the writer ends; a file a machine's crash left torn
// fails to parse, and what it recorded ended with that boot (a record of another boot is
// passed over anyway). A flush here cost a start a disk's wait. Throws ErrnoError
// "write <path>: <strerror>"; the temporary file goes on every failure.
void WriteUnflushed(const std::string& path, std::string_view data) {
  const std::string tmp =
      base::JoinPath(base::DirPath(path), "." + base::BasePath(path) + "." + base::RandomHex(8));
  int err = 0;
  {
    base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) throw base::ErrnoError("write " + path, errno);
    if (::fchmod(fd.get(), 0600) != 0) err = errno;
    if (err == 0) err = base::WriteAll(fd.get(), data);
    if (int closed = fd.Close(); err == 0) err = closed;
  }
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw base::ErrnoError("write " + path, err);
  }
}

// The next line of text, without its line feed; false at the end.
bool NextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;  // every line ends with a line feed
  line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  return true;
}

// The value after "<key> " on the line, or none.
std::optional<std::string_view> After(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}

// A number as the ledger writes it: decimal digits without a sign or a leading zero.
template <class I>
std::optional<I> Number(std::string_view s) {
  std::optional<I> n = base::ParseDecimal<I>(s);
  if (!n || fmt::format("{}", *n) != s) return std::nullopt;
  return n;
}

bool Plain(std::string_view s) {
  return !s.empty() && s.find_first_of(std::string_view(" \n\0", 3)) == std::string_view::npos;
}

// The pid and start time of a host identity "<pid>.<start>".
std::optional<std::pair<pid_t, uint64_t>> IdentityParts(std::string_view identity) {
  size_t dot = identity.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<pid_t> pid = Number<pid_t>(identity.substr(0, dot));
  std::optional<uint64_t> start = Number<uint64_t>(identity.substr(dot + 1));
  if (!pid || *pid <= 0 || !start) return std::nullopt;
  return std::make_pair(*pid, *start);
}

// The processes by group, read once per sweep.
std::map<pid_t, std::vector<pid_t>> ProcessesByGroup() {
  std::map<pid_t, std::vector<pid_t>> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return out;
  while (dirent* e = ::readdir(dir.get())) {
    std::optional<pid_t> pid = base::ParseDecimal<pid_t>(e->d_name);
    if (!pid) continue;
    if (std::optional<ProcStat> s = ReadProcStat(*pid)) out[s->group].push_back(*pid);
  }
  return out;
}

bool ProcFileIs(pid_t pid, const char* file, std::string_view want) {
  try {
    return base::ReadFile(fmt::format("/proc/{}/{}", pid, file), want.size()) == want;
  } catch (const std::exception&) {
    return false;
  }
}

bool Carries(pid_t pid, std::string_view mark) {
  std::string env;
  try {
    env = base::ReadFile(fmt::format("/proc/{}/environ", pid), kMaxLedger * 4);
  } catch (const std::exception&) {
    return false;
  }
  std::string_view rest = env;
  while (!rest.empty()) {
    size_t end = std::min(rest.find('\0'), rest.size());
    if (rest.substr(0, end) == mark) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// Whether one of the processes of the group shows it to be the recorded one.
bool Recorded(const LedgerGroup& g, const std::string& guard, const std::vector<pid_t>& members) {
  for (pid_t pid : members) {
    if (pid == g.group) {
      std::optional<uint64_t> start = StartTime(pid);
      if (start && *start == g.start) return true;
    }
    if (ProcFileIs(pid, "cmdline", guard)) return true;
    if (!g.mark.empty() && Carries(pid, g.mark)) return true;
  }
  return false;
}

}  // namespace

bool IsHostIdentity(std::string_view identity) { return IdentityParts(identity).has_value(); }

bool HostRuns(std::string_view identity) {
  auto parts = IdentityParts(identity);
  if (!parts) return false;
  if (parts->first == ::getpid()) return true;
  std::optional<ProcStat> s = ReadProcStat(parts->first);
  // A host killed outright stays a zombie until its parent (or init) waits for it, and its
  // line still gives its start time: dead (Z) or being taken away (X), it runs no more.
  return s && s->start == parts->second && s->state != 'Z' && s->state != 'X';
}

std::string FormatLedger(const Ledger& ledger) {
  std::string out = fmt::format("{}\nboot {}\nhost {}\n", kHeader, ledger.boot, ledger.host);
  for (const LedgerGroup& g : ledger.groups) {
    out += fmt::format("group {} {}", g.group, g.start);
    if (!g.mark.empty() && g.mark.find_first_of(std::string_view("\n\0", 2)) == std::string::npos) {
      out += " " + g.mark;
    }
    out += "\n";
  }
  return out;
}

std::optional<Ledger> ParseLedger(std::string_view text) {
  if (text.size() > kMaxLedger) return std::nullopt;
  std::string_view line;
  if (!NextLine(text, line) || line != kHeader) return std::nullopt;
  Ledger out;
  if (!NextLine(text, line)) return std::nullopt;
  std::optional<std::string_view> boot = After(line, "boot");
  if (!boot || !Plain(*boot)) return std::nullopt;
  out.boot = *boot;
  if (!NextLine(text, line)) return std::nullopt;
  std::optional<std::string_view> host = After(line, "host");
  if (!host || !IdentityParts(*host)) return std::nullopt;
  out.host = *host;
  while (NextLine(text, line)) {
    if (out.groups.size() == kMaxLedgerGroups) return std::nullopt;
    std::optional<std::string_view> rest = After(line, "group");
    if (!rest) return std::nullopt;
    size_t sp = rest->find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::optional<pid_t> group = Number<pid_t>(rest->substr(0, sp));
    std::string_view tail = rest->substr(sp + 1);
    size_t sp2 = tail.find(' ');
    std::optional<uint64_t> start = Number<uint64_t>(tail.substr(0, sp2));
    // Neither 0 nor 1: a kill of "group" 0 or 1 would reach this process's group, or every
    // process there is.
    if (!group || *group <= 1 || !start) return std::nullopt;
    LedgerGroup g{*group, *start, {}};
    if (sp2 != std::string_view::npos) {
      g.mark = tail.substr(sp2 + 1);
      if (g.mark.empty() || g.mark.find('\0') != std::string::npos) return std::nullopt;
    }
    out.groups.push_back(std::move(g));
  }
  if (!text.empty()) return std::nullopt;  // a last line without its line feed
  return out;
}

std::string BootID() {
  try {
    std::string id = base::ReadFile("/proc/sys/kernel/random/boot_id", 256);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return Plain(id) ? id : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

GroupLedger::GroupLedger(std::string dir)
    : dir_(std::move(dir)), path_(base::JoinPath(dir_, HostIdentity())), boot_(BootID()) {}

void GroupLedger::Add(pid_t group, uint64_t start, const std::string& mark) noexcept {
  std::lock_guard lock(mu_);
  try {
    groups_.push_back(LedgerGroup{group, start, mark});
    Write();
  } catch (const std::exception& e) {
    base::log::Default().Warn("a process group could not be recorded for the next host",
                              {{"path", path_}, {"group", group}, base::log::Err("error", e)});
  }
}

void GroupLedger::Remove(pid_t group) noexcept {
  std::lock_guard lock(mu_);
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [&](const LedgerGroup& g) { return g.group == group; });
  if (it == groups_.end()) return;
  groups_.erase(it);
  try {
    Write();
  } catch (const std::exception& e) {
    base::log::Default().Warn("an ended process group could not be struck from the record",
                              {{"path", path_}, {"group", group}, base::log::Err("error", e)});
  }
}

void GroupLedger::Write() {
  if (groups_.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      throw base::ErrnoError("remove " + path_, errno);
    }
    return;
  }
  base::MakeDirs(dir_, 0700);
  WriteUnflushed(path_, FormatLedger(Ledger{boot_, HostIdentity(), groups_}));
}

std::vector<Swept> SweepGroups(const std::string& dir) {
  std::vector<Swept> out;
  std::vector<std::string> names;
  try {
    names = base::ListDir(dir);
  } catch (const base::ErrnoError& e) {
    if (e.err() == ENOENT) return out;
    throw;
  }
  const std::string boot = BootID();
  const pid_t own_group = ::getpgrp();
  std::optional<std::map<pid_t, std::vector<pid_t>>> by_group;
  for (const std::string& name : names) {
    const std::string path = base::JoinPath(dir, name);
    if (name.starts_with(".")) {
      // What a write that was cut off left: ".<identity>.<random>".
      std::string_view identity = std::string_view(name).substr(1);
      identity = identity.substr(0, identity.rfind('.'));
      if (IdentityParts(identity) && !HostRuns(identity)) ::unlink(path.c_str());
      continue;
    }
    if (!IdentityParts(name) || HostRuns(name)) continue;
    std::optional<Ledger> ledger;
    try {
      ledger = ParseLedger(base::ReadRegularFile(path, kMaxLedger));
    } catch (const std::exception&) {
      // Unreadable or too large: nothing it says can be acted on.
    }
    // A record of another boot tells of processes that ended with it.
    if (ledger && ledger->host == name && ledger->boot == boot) {
      if (!by_group) by_group = ProcessesByGroup();
      for (const LedgerGroup& g : ledger->groups) {
        Swept s{ledger->host, g.group, Swept::End::kGone, {}};
        // Never this process's own group, whatever a record says.
        auto members = g.group == own_group ? by_group->end() : by_group->find(g.group);
        const bool runs = members != by_group->end() && !members->second.empty();
        if (runs && Recorded(g, GuardCommandLine(ledger->host, g.mark), members->second)) {
          ::kill(-g.group, SIGKILL);
          s.end = Swept::End::kEnded;
        }
        // What left the group for a session of its own still carries its mark.
        if (!g.mark.empty()) {
          for (const auto& [group, pids] : *by_group) {
            if (group == g.group || group == own_group) continue;
            for (pid_t pid : pids) {
              if (Carries(pid, g.mark)) {
                ::kill(pid, SIGKILL);
                s.end = Swept::End::kEnded;
              }
            }
          }
        }
        if (runs && s.end != Swept::End::kEnded) {
          s.end = Swept::End::kLeftAlone;
          s.why =
              "its id now names a group that none of its leader, its guard or its marked "
              "processes is in";
        }
        out.push_back(std::move(s));
      }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      base::log::Default().Warn("the record of an earlier host's process groups stays",
                                {{"path", path}, {"errno", static_cast<int64_t>(errno)}});
    }
  }
  return out;
}

}  // namespace quav::platform
