// The folder-trust decisions that earlier versions recorded (session_folder_trust). Nothing
// records new ones: the host reads them once at start to carry distrust onto the agents working
// in those folders, then forgets them all. Runs inside the caller's transaction.
//
// Folders are compared by key: the path cleaned lexically, and lower-cased where the file system
// ignores case. Here the separator is '/' and case counts, so one folder's decision never covers
// another's; the Windows rule ('\\', drive and share prefixes, lower case) is kept reachable as a
// style for the rows written there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

struct PathStyle {
  char separator = '/';
  bool fold_case = false;
};
inline constexpr PathStyle kOwnPaths{'/', false};
inline constexpr PathStyle kWindowsPaths{'\\', true};

// The folder's key: cleaned (with Windows paths, '/' read as '\\' too) and, when the style folds
// case, lower-cased.
std::string FolderKey(std::string_view folder, PathStyle style = kOwnPaths);
// The cleaned folder, then each folder above it up to and including the root ("." for a relative
// path).
std::vector<std::string> Above(std::string_view folder, PathStyle style = kOwnPaths);

// The decision recorded for the harness on the earliest of the folders that has one; nothing when
// none has (and no statement for no folders).
std::optional<model::FolderTrust> FolderTrustOf(store::Tx& tx,
                                                const std::vector<std::string>& folders,
                                                std::string_view harness,
                                                PathStyle style = kOwnPaths);
// Deletes every recorded decision.
void ForgetAllFolderTrust(store::Tx& tx);

}  // namespace quav::session::dal
