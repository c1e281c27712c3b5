/*
 * Gives the adapters' history imports one shared form for failures, file entries and settled
 * turns. Exceptions caught here leave through RethrowAs, which puts the harness, and for a failed
 * read also the path, before the cause's text. The functions keep no state between calls, and the
 * reading itself is left to Open and Each.
 */
#include "app/module/session/harness/internal/jsonl/import.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "app/module/session/harness/harness.h"
#include "base/error.h"
#include "base/path.h"

namespace quav::session::harness::jsonl {

void RethrowAs(std::string_view harness, std::string_view path) {
  // Must run inside a catch block: outside one there is no current exception to take the text and
  // cause from.
  std::exception_ptr cause = std::current_exception();
  std::string text(harness);
  text += ": ";
  if (!path.empty()) {
    text += path;
    text += ": ";
  }
  text += base::TextOf(cause);
  throw base::Error(std::move(text), cause);
}

bool HistoryFolder(std::string_view harness, const std::string& root, const std::string& folder) {
  platform::FileInfo top;
  try {
    top = platform::Lstat(base::JoinPath(root, folder));
  } catch (const std::exception& e) {
    if (platform::IsNotFound(e)) return false;
    RethrowAs(harness);
  }
  return top.Dir();
}

HistoryFile HistoryEntry(std::string rel, const platform::FileInfo& info) {
  return HistoryFile{std::move(rel), info.size,
                     base::Time(std::chrono::nanoseconds(info.mtime_ns))};
}

void SortHistory(std::vector<HistoryFile>& files) {
  // std::sort is not stable, so the path decides between equal times and keeps the order the same
  // on every run.
  std::sort(files.begin(), files.end(), [](const HistoryFile& a, const HistoryFile& b) {
    if (a.Modified != b.Modified) return a.Modified < b.Modified;
    return a.Path < b.Path;
  });
}

void ReadHistoryFile(std::string_view harness, const std::string& root, const std::string& path,
                     const LineFunc& line, const GapFunc& gap) {
  std::unique_ptr<FileReader> file;
  try {
    file = Open(root, path);
  } catch (const std::exception&) {
    RethrowAs(harness);
  }
  try {
    Each(*file, line, gap);
  } catch (const std::exception&) {
    RethrowAs(harness, path);
  }
}

void SettleTurn(HistoryTurn& turn, std::string failure) {
  // A given failure wins even when the agent said something; its text then stays beside the error.
  if (!failure.empty()) {
    turn.State = HistoryNoReply;
    turn.Error = std::move(failure);
  } else if (!turn.Agent.empty()) {
    // Error is left untouched here, so a replied turn has to arrive with it empty.
    turn.State = HistoryReplied;
  } else {
    turn.State = HistoryNoReply;
    turn.Error = "no reply";
  }
}

void NoPersonConversation(std::string_view harness, std::string_view path) {
  std::string text(harness);
  text += ": ";
  text += path;
  text += ": ";
  text += ErrNoPersonConversation.text;
  throw base::Error(ErrNoPersonConversation, std::move(text));
}

}  // namespace quav::session::harness::jsonl
