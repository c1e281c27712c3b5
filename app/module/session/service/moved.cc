// Sessions follow their folders when an owner store or a folder moves.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/workdir.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/workspace.h"
#include "base/path.h"

namespace quav::session::service {
namespace {

// Runs the write in one store transaction; its failure as the typed error of the store's.
int64_t Rewritten(store::Store* st, const std::function<int64_t(store::Tx&)>& rewrite) {
  // Filled by the lambda through its reference capture, so the count outlives the transaction
  // callback.
  int64_t n = 0;
  try {
    st->Commit([&](store::Tx& tx) { n = rewrite(tx); });
  } catch (...) {
    // Must stay inside the handler, where current_exception still holds the failure; callers then
    // see a throw, never a count of 0.
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return n;
}

}  // namespace

// Returns the count from the rewrite, or 0 without opening a transaction when a path is empty or
// both clean to the same folder.
int64_t Workspace::FolderMoved(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return 0;
  const std::string old_folder = base::CleanPath(from);
  const std::string new_folder = base::CleanPath(to);
  if (old_folder == new_folder) return 0;
  const int64_t n =
      Rewritten(st_, [&](store::Tx& tx) { return dal::MoveWorkdirs(tx, old_folder, new_folder); });
  // Reached only after Commit returns, so a failed write announces nothing, and neither does a
  // move that touched no rows.
  if (n > 0) reports_.publishChanged();
  return n;
}

// An empty names list is not turned away here: it goes to StrayWorkdirs as given, and only an
// empty owners or mine returns early.
int64_t Workspace::FoldersHome(const std::string& owners, const std::vector<std::string>& names,
                               const std::string& mine) {
  if (owners.empty() || mine.empty()) return 0;
  const std::string root = base::CleanPath(owners);
  const std::string home_folder = base::CleanPath(mine);
  const int64_t n = Rewritten(
      st_, [&](store::Tx& tx) { return dal::StrayWorkdirs(tx, root, names, home_folder); });
  if (n > 0) reports_.publishChanged();
  return n;
}

}  // namespace quav::session::service
