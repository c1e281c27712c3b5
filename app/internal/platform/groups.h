// The ledger of the process groups a host started to end with it (process.h), and the sweep the
// next host runs as it starts, to end what a host that died still left of them.
//
// Each host process keeps one file, named by its identity (HostIdentity), in a folder that the
// hosts of one data folder share. The file is there only while the host has a group recorded,
// so a host that ended its groups leaves none. It names the boot, the host and, per group, the
// group's id, its leader's start time and its mark. A group is ended only once it is shown to be
// the recorded one: its leader still runs with the recorded start time, or one of its processes
// is the guard of that host, or carries the group's mark in its environment. A group id that
// now names another process's group is left alone. A process elsewhere that carries the mark
// left the group (for a session of its own) and is ended too; this process's own group never
// is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::platform {

// One recorded group.
struct LedgerGroup {
  pid_t group = 0;     // the group's id, its leader's pid
  uint64_t start = 0;  // the leader's start time (ProcStat::start)
  std::string mark;    // SpawnSpec::mark; may be empty
};

// One host's file.
struct Ledger {
  std::string boot;  // BootID() of the boot the host ran in
  std::string host;  // HostIdentity() of the host
  std::vector<LedgerGroup> groups;
};

// Bounds of a file a reader takes.
inline constexpr size_t kMaxLedger = 1 << 20;
inline constexpr size_t kMaxLedgerGroups = 4096;

// The file's text. A mark that holds a line break or a NUL is left out.
std::string FormatLedger(const Ledger& ledger);
// The ledger a text holds; none for a text that is not one, or is out of the bounds.
std::optional<Ledger> ParseLedger(std::string_view text);

// This boot's id; empty when the system does not tell it.
std::string BootID();

// Whether the text is a host identity, "<pid>.<start>" as HostIdentity (process.h) writes it.
bool IsHostIdentity(std::string_view identity);
// Whether the host of that identity still runs: this process, or the process of that pid that
// started at that time and has not died (a zombie not yet waited for runs no more). False for
// a text that is no identity.
bool HostRuns(std::string_view identity);

// This host's file in the folder.
class GroupLedger {
 public:
  // The folder is made (owner-only) at the first Add when it is missing.
  explicit GroupLedger(std::string dir);
  GroupLedger(const GroupLedger&) = delete;
  GroupLedger& operator=(const GroupLedger&) = delete;

  // Records a group before its start is reported. A failure to write is logged, not thrown: the
  // guard and the death signal still end the group with the host.
  void Add(pid_t group, uint64_t start, const std::string& mark) noexcept;
  // Forgets a group once it has ended; the file goes with the last group.
  void Remove(pid_t group) noexcept;

  const std::string& path() const { return path_; }

 private:
  void Write();  // REQUIRES: mu_ held

  const std::string dir_;
  const std::string path_;
  const std::string boot_;
  std::mutex mu_;  // guards groups_ and the file
  std::vector<LedgerGroup> groups_;
};

// What the sweep did with one recorded group.
struct Swept {
  enum class End {
    kGone,       // nothing of it runs
    kEnded,      // it still ran, and was killed
    kLeftAlone,  // something runs under its id that cannot be shown to be it
  };
  std::string host;  // the host that recorded it
  pid_t group = 0;
  End end = End::kGone;
  std::string why;  // with kLeftAlone
};

// Ends what hosts that are gone left of the groups their files in `dir` record, and removes their
// files (and what was left of their writes); the files of hosts that still run, this one among
// them, stay. A missing folder holds nothing. What it did, group by group.
std::vector<Swept> SweepGroups(const std::string& dir);

}  // namespace quav::platform
