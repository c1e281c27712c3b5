// Opaque paging cursors of the key-set listings (projects, subjects, a subject's sessions, the
// session board). A cursor names the sort keys of the last item delivered; its text is the
// unpadded URL-safe base64 of a kind prefix and a small JSON object, so that a cursor of one
// listing handed to another is refused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record_json.h"

namespace quav::cursor {

// Every bad cursor, whatever its fault, is this one failure; callers turn it into their typed
// refusal of the request's cursor.
inline constexpr base::Sentinel ErrCursor{"this cursor is not from this listing"};

inline constexpr std::string_view kBoardKind = "sb1:";
inline constexpr std::string_view kProjectKind = "p1:";
inline constexpr std::string_view kSubjectKind = "s1:";
inline constexpr std::string_view kSubjectSessionKind = "ss1:";

// The session board (ListSessionMeta): weight, time mark, id.
struct Board {
  int16_t W = 0;
  int64_t At = 0;
  std::string ID;

  std::string String() const;

  static constexpr auto kJsonMembers = std::tuple{base::record_json::Member{"w", &Board::W},
                                                  base::record_json::Member{"u", &Board::At},
                                                  base::record_json::Member{"i", &Board::ID}};
};

// ListProjects.
struct Project {
  std::string Name;
  std::string ID;

  std::string String() const;

  static constexpr auto kJsonMembers = std::tuple{base::record_json::Member{"n", &Project::Name},
                                                  base::record_json::Member{"i", &Project::ID}};
};

// ListSubjects.
struct Subject {
  int64_t At = 0;
  std::string ID;

  std::string String() const;

  static constexpr auto kJsonMembers = std::tuple{base::record_json::Member{"u", &Subject::At},
                                                  base::record_json::Member{"i", &Subject::ID}};
};

// ListSubjectSessions.
struct SubjectSession {
  int64_t At = 0;
  std::string ID;

  std::string String() const;

  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"c", &SubjectSession::At},
                 base::record_json::Member{"i", &SubjectSession::ID}};
};

// The cursor text of the record under the kind prefix.
std::string Encode(std::string_view kind, const Board& record);
std::string Encode(std::string_view kind, const Project& record);
std::string Encode(std::string_view kind, const Subject& record);
std::string Encode(std::string_view kind, const SubjectSession& record);

// Fills the record from a cursor text made under the kind prefix; throws base::Error of kind
// ErrCursor for any text that is not one (a member of another kind, null included). Members the
// record does not have are ignored.
void Decode(std::string_view kind, std::string_view text, Board& record);
void Decode(std::string_view kind, std::string_view text, Project& record);
void Decode(std::string_view kind, std::string_view text, Subject& record);
void Decode(std::string_view kind, std::string_view text, SubjectSession& record);

// Decode under the record's own prefix, refusing (ErrCursor) a cursor with an empty ID too.
// An absent or empty cursor parameter is the first page: callers do not read it.
Board ReadBoard(std::string_view text);
Project ReadProject(std::string_view text);
Subject ReadSubject(std::string_view text);
SubjectSession ReadSubjectSession(std::string_view text);

// The order of the board: weight ascending, then time mark descending, then id descending
// (bytes compared as unsigned).
bool BoardBefore(const Board& a, const Board& b);

template <class T>
struct Page {
  std::vector<T> items;
  // The board cursor after the page's last item; empty when the list ended.
  std::string next;
};

namespace internal {
[[noreturn]] void BadLimit(int limit);
}  // namespace internal

// One page of the board: the items sorted stably by the board keys that `key` gives (the
// caller's list is left as it is), those up to and including `after` dropped (its item need not
// still exist), then at most `limit` of them. The listings refuse limits below 1 before paging;
// one here is a programming fault.
template <class T, class KeyFn>
Page<T> BoardPage(std::span<const T> items, KeyFn key, const std::optional<Board>& after,
                  int limit) {
  if (limit < 1) internal::BadLimit(limit);
  std::vector<std::pair<Board, size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key(items[i]), i);
  auto before = [](const std::pair<Board, size_t>& a, const std::pair<Board, size_t>& b) {
    return BoardBefore(a.first, b.first);
  };
  std::stable_sort(keyed.begin(), keyed.end(), before);
  auto first = keyed.begin();
  if (after.has_value()) {
    first = std::upper_bound(
        keyed.begin(), keyed.end(), *after,
        [](const Board& c, const std::pair<Board, size_t>& k) { return BoardBefore(c, k.first); });
  }
  Page<T> page;
  size_t left = static_cast<size_t>(keyed.end() - first);
  size_t take = std::min(left, static_cast<size_t>(limit));
  page.items.reserve(take);
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(take); ++it) {
    page.items.push_back(items[it->second]);
  }
  if (take < left) page.next = (first + static_cast<std::ptrdiff_t>(take) - 1)->first.String();
  return page;
}

template <class T, class KeyFn>
Page<T> BoardPage(const std::vector<T>& items, KeyFn key, const std::optional<Board>& after,
                  int limit) {
  return BoardPage(std::span<const T>(items), std::move(key), after, limit);
}

}  // namespace quav::cursor
