// The file-name search of a session's working folder: a breadth-first walk within an entries
// budget and a time bound that keeps the best-matching files, ranked by FileNameScore.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/service/settings_read.h"
#include "base/context.h"

namespace quav::platform {
class Dir;
}  // namespace quav::platform

namespace quav::api {
struct DeviceDirResponse;
}  // namespace quav::api

namespace quav::session::service {

// The longest query, in bytes.
inline constexpr size_t kFileQueryMax = 4096;

// How well a relative path (lower case, elements joined by "/") matches a query (lower case, "/"
// for separators); lower is better, nothing when it does not match at all. In order: the base
// name equal to the query (or an empty query) 0; the base name beginning with it 10000 + the base
// name's length; the query inside the base name 20000 + its offset there, inside the path 30000
// + its offset there; its characters in order inside the base name 40000 + the characters
// skipped between the first and last matched, inside the path 50000 + the same.
std::optional<int64_t> FileNameScore(std::string_view path, std::string_view query);

// The text with each character lowered by its simple lower-case mapping; bytes that are not
// UTF-8 stay as they are.
std::string LowerName(std::string_view s);

// What a search reads at most and answers at most; each at the default its setting declares
// (file_search_entries, file_search_results, file_search_exclude) unless set.
struct FileSearchLimits {
  int64_t entries = DefaultInt("file_search_entries");  // directory entries read, skipped ones too
  int64_t results = DefaultInt("file_search_results");  // files answered
  bool hidden = false;                                  // names beginning with "." are searched too
  std::vector<std::string> exclude = DefaultList("file_search_exclude");  // folder names, any case
  // Tests: called with a sub-folder's relative path just before it is opened.
  std::function<void(const std::string&)> opening;
};

// Searches below the open working folder for files whose relative path matches the query,
// answered under `workdir`. Never enters a link: each folder is opened through the working
// folder's handle with no link on the way, and entry types come from the listings. Fails only
// when the working folder itself cannot be listed; anything else cut short sets `truncated`.
api::DeviceDirResponse SearchFileNames(const base::Context& ctx, platform::Dir& root,
                                       const std::string& workdir, std::string_view query,
                                       const FileSearchLimits& limits);

}  // namespace quav::session::service
