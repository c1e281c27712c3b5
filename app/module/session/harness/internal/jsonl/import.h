// The frame of a history import that every adapter shares: which folders are listed, the entry
// and order of the files found, and one file read line by line, with its failures named by the
// harness (and the file) they came from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/capability.h"
#include "app/module/session/harness/internal/jsonl/jsonl.h"

namespace quav::session::harness::jsonl {

// The failure in flight again, as "<harness>: <cause>" or "<harness>: <path>: <cause>", the cause
// kept.
[[noreturn]] void RethrowAs(std::string_view harness, std::string_view path = {});

// Whether `root`/`folder` is a folder to list: false when it is missing or anything else; any
// other failure to look is thrown as RethrowAs(harness).
bool HistoryFolder(std::string_view harness, const std::string& root, const std::string& folder);

// The entry of a file found, `rel` being its path below the history root.
HistoryFile HistoryEntry(std::string rel, const platform::FileInfo& info);

// The files in the order an import lists them: oldest first, by path among those of one time.
void SortHistory(std::vector<HistoryFile>& files);

// Hands every line of the history file `path` below `root` to `line` and every line that cannot
// be handed over to `gap`, as Each. A failure to open it is thrown as RethrowAs(harness), a
// failure while reading as RethrowAs(harness, path).
void ReadHistoryFile(std::string_view harness, const std::string& root, const std::string& path,
                     const LineFunc& line, const GapFunc& gap);

// Settles the state of a turn read back: no reply with the failure when one is given, else
// replied when the agent said something, else no reply with "no reply".
void SettleTurn(HistoryTurn& turn, std::string failure);

// Throws ErrNoPersonConversation as "<harness>: <path>: <its text>".
[[noreturn]] void NoPersonConversation(std::string_view harness, std::string_view path);

}  // namespace quav::session::harness::jsonl
