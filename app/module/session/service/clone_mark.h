// The clone mark: the file in the .git folder of a repository clone by which this host knows the
// clone as its own, of which repository, made how, and when it was last fetched. Internal to the
// session service.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace quav::session::service {

// The mark's name, and the one an earlier version of this host wrote.
inline constexpr char kCloneMark[] = "quav-clone.json";
inline constexpr char kFormerCloneMark[] = "qel-clone.json";
// The most bytes of a mark that are read; a longer file is no mark.
inline constexpr size_t kCloneMarkMax = 64 << 10;

struct CloneMark {
  std::string Repo;  // owner/name, as asked
  std::string URL;   // where the clone was made from, without user information
  std::string Via;   // "gh" or "git"
  base::Time ClonedAt{};
  base::Time FetchedAt{};   // the last successful fetch
  std::string FetchFailed;  // why the last fetch failed; empty when it did not
};

// The mark a file holds: one JSON object whose keys Repo, URL, Via, ClonedAt, FetchedAt and
// FetchFailed match in any letter case (others are passed over), texts and times as texts (null
// leaves one unset). None when the text is no such object or names no repository.
std::optional<CloneMark> ParseCloneMark(std::string_view text);

// The file's text: the keys in that order, two-space indentation, a final line feed;
// FetchFailed only when there is a failure.
std::string CloneMarkText(const CloneMark& m);

// RFC 3339 in UTC with the fraction to nine digits, its trailing zeros dropped ("...:05Z",
// "...:05.12Z"); the zero time as "0001-01-01T00:00:00Z".
std::string MarkTime(base::Time t);

}  // namespace quav::session::service
