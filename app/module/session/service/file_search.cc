// The file-name search of a session's working folder.
#include "app/module/session/service/file_search.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/platform/beneath.h"
#include "app/internal/platform/dir.h"
#include "app/internal/store/store.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/files.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/settings_read.h"
#include "base/context.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

constexpr int64_t kEntriesLeast = 100, kEntriesMost = 100000;
constexpr int64_t kResultsLeast = 1, kResultsMost = 100;
constexpr size_t kBatch = 128;

// The characters of q in order within s, each at the first place after the previous: the
// characters of s skipped between the first and the last matched one.
std::optional<int64_t> Gap(std::string_view s, std::string_view q) {
  // Positions count characters, not bytes. For "m_a_i_n.txt" and "main", first is 0, last is 6 and
  // matched is 4, so the gap is 6 - 0 + 1 - 4 = 3. An early match is not revisited: "m_m_ain" also
  // gives 3, although starting from its second m would give 1.
  int64_t at = 0, first = -1, last = -1, matched = 0;
  while (!s.empty() && !q.empty()) {
    const size_t n = base::DecodeRune(s).size;
    const size_t m = base::DecodeRune(q).size;
    if (s.substr(0, n) == q.substr(0, m)) {
      if (first < 0) first = at;
      last = at;
      ++matched;
      q.remove_prefix(m);
    }
    s.remove_prefix(n);
    ++at;
  }
  if (!q.empty()) return std::nullopt;
  return last - first + 1 - matched;
}

struct Match {
  int64_t score = 0;
  std::string name;
  int64_t size = 0;
};

// The ranked order: by score, then by name in byte order.
bool Before(const Match& a, const Match& b) {
  return a.score != b.score ? a.score < b.score : a.name < b.name;
}

// One walk's state.
class Walk {
 public:
  // Keeps references to ctx, root and limits, so these must outlive the walk. The query must
  // arrive lowered, because entry() matches it against lowered paths.
  Walk(const base::Context& ctx, platform::Dir& root, std::string query,
       const FileSearchLimits& limits)
      : ctx_(ctx), root_(root), query_(std::move(query)), limits_(limits) {
    for (const std::string& e : limits.exclude) excluded_.insert(LowerName(e));
  }

  // Reads folders in the order they were found until the queue, the budget or the time ends.
  void Run() {
    // Paths are relative to the root, and "." stands for the root itself. folder() appends
    // sub-folders at the back, so shallow files are seen before deeper ones when the budget runs
    // out.
    std::deque<std::string> queue{"."};
    while (!queue.empty()) {
      if (spent()) {
        truncated_ = true;
        return;
      }
      const std::string d = std::move(queue.front());
      queue.pop_front();
      folder(d, queue);
    }
  }

  bool truncated() const { return truncated_; }
  std::vector<Match>& ranked() { return ranked_; }

 private:
  bool spent() const { return ctx_.Done() || read_ >= limits_.entries; }

  void folder(const std::string& d, std::deque<std::string>& queue) {
    if (spent()) {
      truncated_ = true;
      return;
    }
    const bool top = d == ".";
    platform::Dir opened;
    if (!top) {
      if (limits_.opening) limits_.opening(d);
      try {
        // Opened from the root by its whole relative path, so queued folders hold no open handles.
        // A folder that cannot be opened loses its own contents and sets truncated_, and the walk
        // goes on with the next one.
        opened = root_.OpenDir(d);
      } catch (const std::exception&) {
        truncated_ = true;
        return;
      }
    }
    platform::Dir& dir = top ? root_ : opened;
    const std::string lower_d = top ? "" : LowerName(d) + "/";
    const std::string prefix = top ? "" : d + "/";
    for (bool first = true;; first = false) {
      // At least 1, because spent() was false on the way in and at the end of the previous turn.
      // An empty batch stands for the end of the folder, so a request for 0 entries would blur the
      // two. With 100 entries left, n is 100 and not 128.
      const auto n = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(kBatch), limits_.entries - read_));
      std::vector<platform::Dir::Entry> batch;
      try {
        batch = dir.Next(n);
      } catch (const std::exception&) {
        // A root that fails on its first read leaves nothing to answer, so the caller gets the
        // exception. A later failure keeps the matches found so far.
        if (top && first) throw;
        truncated_ = true;
        return;
      }
      if (batch.empty()) return;
      read_ += static_cast<int64_t>(batch.size());
      for (const platform::Dir::Entry& e : batch) {
        // Tests the time and not spent(): read_ already counts the whole batch, so testing the
        // budget here would throw away the last batch unscored.
        if (ctx_.Done()) {
          truncated_ = true;
          return;
        }
        entry(dir, e, prefix, lower_d, queue);
      }
      // A budget used up exactly by the last entry also reports a cut, since the end of a folder
      // shows only in one more, empty read.
      if (spent()) {
        truncated_ = true;
        return;
      }
    }
  }

  void entry(platform::Dir& dir, const platform::Dir::Entry& e, const std::string& prefix,
             const std::string& lower_d, std::deque<std::string>& queue) {
    using Type = platform::Dir::Type;
    if (e.type == Type::Link || e.name.empty()) return;
    if (!limits_.hidden && e.name.front() == '.') return;
    const std::string lower = LowerName(e.name);
    if (e.type == Type::Folder) {
      if (excluded_.count(lower) == 0) queue.push_back(prefix + e.name);
      return;
    }
    if (e.type != Type::File) return;
    const std::optional<int64_t> score = FileNameScore(lower_d + lower, query_);
    if (!score) return;
    Match m{*score, prefix + e.name, 0};
    // A candidate that would land past a full list changes nothing once the answer is already
    // cut short: its size is not read.
    if (truncated_ && ranked_.size() >= static_cast<size_t>(limits_.results) &&
        !Before(m, ranked_.back())) {
      return;
    }
    // While truncated_ is still false, a candidate that would land past a full list gets here too:
    // an empty file there must not mark the answer as cut short, and only the size tells.
    platform::FileInfo info;
    try {
      info = dir.Lstat(e.name);
    } catch (const std::exception&) {
      truncated_ = true;
      return;
    }
    if (!info.Regular()) {
      truncated_ = true;
      return;
    }
    if (info.size <= 0) return;
    m.size = info.size;
    place(std::move(m));
  }

  // Into the ranked list by score, then name in byte order; never longer than the limit.
  void place(Match m) {
    const auto limit = static_cast<size_t>(limits_.results);
    // Needs ranked_ sorted by Before, which inserting at the found place preserves. The distance
    // from the start is the rank the match would take: with a limit of 2, ranks 0 and 1 go in and
    // rank 2 is dropped. One insertion exceeds the limit by at most one, so a single pop_back is
    // enough.
    auto at = std::upper_bound(ranked_.begin(), ranked_.end(), m, Before);
    if (static_cast<size_t>(at - ranked_.begin()) >= limit) {
      truncated_ = true;
      return;
    }
    ranked_.insert(at, std::move(m));
    if (ranked_.size() > limit) {
      ranked_.pop_back();
      truncated_ = true;
    }
  }

  const base::Context& ctx_;
  platform::Dir& root_;
  const std::string query_;
  const FileSearchLimits& limits_;
  std::unordered_set<std::string> excluded_;
  std::vector<Match> ranked_;
  int64_t read_ = 0;
  bool truncated_ = false;
};

}  // namespace

std::optional<int64_t> FileNameScore(std::string_view p, std::string_view q) {
  const size_t slash = p.rfind('/');
  const std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (q.empty() || b == q) return 0;
  if (b.starts_with(q)) return 10000 + static_cast<int64_t>(b.size());
  if (const size_t at = b.find(q); at != std::string_view::npos) {
    return 20000 + static_cast<int64_t>(at);
  }
  // A query with a slash cannot lie in the base name and ends up in the path tiers: "src/ma" lies
  // at offset 0 of "src/main.md" and scores 30000.
  if (const size_t at = p.find(q); at != std::string_view::npos) {
    return 30000 + static_cast<int64_t>(at);
  }
  if (std::optional<int64_t> gap = Gap(b, q)) return 40000 + *gap;
  if (std::optional<int64_t> gap = Gap(p, q)) return 50000 + *gap;
  return std::nullopt;
}

std::string LowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : s.front());
      s.remove_prefix(1);
      continue;
    }
    const base::Rune r = base::DecodeRune(s);
    // The size tells a stray byte from a genuine U+FFFD in the text, which takes three bytes in
    // UTF-8 and goes through the mapping like other characters.
    if (r.value == base::kRuneError && r.size == 1) {
      out.push_back(s.front());  // a byte that is no character stays as it is
    } else {
      // The lowered character may take fewer bytes than the original, as the Kelvin sign (three
      // bytes) becomes "k" (one), so the offsets in a score count bytes of the lowered text.
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

api::DeviceDirResponse SearchFileNames(const base::Context& ctx, platform::Dir& root,
                                       const std::string& workdir, std::string_view query,
                                       const FileSearchLimits& limits) {
  std::string q(query);
  std::replace(q.begin(), q.end(), '\\', '/');
  Walk walk(ctx, root, LowerName(q), limits);
  walk.Run();
  api::DeviceDirResponse out;
  out.Path = workdir;
  out.Searched = true;
  out.Truncated = walk.truncated();
  std::vector<std::shared_ptr<api::DeviceDirEntry>> entries;
  entries.reserve(walk.ranked().size());
  for (Match& m : walk.ranked()) {
    auto e = std::make_shared<api::DeviceDirEntry>();
    e->Name = std::move(m.name);
    e->Dir = false;
    e->Size = m.size;
    entries.push_back(std::move(e));
  }
  out.Entries = std::move(entries);
  return out;
}

api::BrowseSessionDeviceDirResult Files::SearchSessionFiles(
    const base::Context& ctx, const api::BrowseSessionDeviceDirRequest& req) {
  hostcontract::CheckID("id", req.ID);
  const std::string& query = req.GetQuery();
  bool plain = req.GetPath().empty() && query.size() <= kFileQueryMax && base::ValidUTF8(query);
  for (const char c : query) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) plain = false;
  }
  if (!plain) throw fail::SessionQueryMustUtf8Text();
  model::Session s;
  try {
    st_->Read([&](store::Tx& tx) { s = core_.load(tx, req.ID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (s.Workdir.empty() || (s.Worktree && s.Worktree->RemovedAt)) {
    throw fail::SessionHasNoWorkingFolder();
  }
  FileSearchLimits limits;
  limits.entries = std::clamp(LiveInt(opt_, "file_search_entries"), kEntriesLeast, kEntriesMost);
  limits.results = std::clamp(LiveInt(opt_, "file_search_results"), kResultsLeast, kResultsMost);
  limits.exclude = LiveList(opt_, "file_search_exclude");
  limits.hidden = BrowseHidden(opt_);
  try {
    platform::Dir root = platform::Dir::Open(s.Workdir);
    api::BrowseSessionDeviceDirResult r;
    // The context made by WithTimeout is a temporary that lives until this full statement ends,
    // which covers the walk that refers to it. Running out of time is no failure here: it gives a
    // truncated answer.
    r.Dir = std::make_shared<api::DeviceDirResponse>(
        SearchFileNames(ctx.WithTimeout(ActivityLimit(opt_)), root, s.Workdir, query, limits));
    return r;
  } catch (const std::exception&) {
    // Reached when the folder cannot be opened or its first read fails. Trouble further down the
    // tree has already been turned into truncated by the walk.
    throw fail::SessionWorkingFolderUnsearchable();
  }
}

}  // namespace quav::session::service
