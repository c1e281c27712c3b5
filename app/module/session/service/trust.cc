// Folder trust: which decisions cover a folder, whether a folder is distrusted for a harness,
// forgetting every decision (the folder trust part), and the runtimes held on a folder-trust
// question with their end (the service's).
#include "app/module/session/dal/trust.h"

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/service/folder_trust.h"
#include "app/module/session/service/service.h"
#include "base/path.h"

namespace quav::session::service {

std::string RealFolder(const std::string& path) {
  const std::string cleaned = base::CleanPath(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(cleaned.c_str(), nullptr),
                                                   &std::free);
  return real ? std::string(real.get()) : cleaned;
}

FolderTrust::FolderTrust(Core& core, Needs needs) : Part(core), needs_(std::move(needs)) {}

// A root, or the home folder: a decision there is about that very folder, and covers none below.
std::function<bool(const std::string&)> FolderTrust::wide() {
  std::string home_key;
  try {
    const std::string h = needs_.Home();
    if (!h.empty()) home_key = dal::FolderKey(RealFolder(h));
  } catch (const std::exception&) {
    home_key.clear();
  }
  return [home_key](const std::string& folder) {
    if (base::DirPath(folder) == folder) return true;
    return !home_key.empty() && dal::FolderKey(folder) == home_key;
  };
}

std::vector<std::string> FolderTrust::covering(const std::string& folder) {
  std::function<bool(const std::string&)> too_wide = wide();
  std::vector<std::string> out;
  for (const std::string& f : dal::Above(folder)) {
    if (out.empty() || !too_wide(f)) out.push_back(f);
  }
  return out;
}

bool FolderTrust::Distrusted(const std::string& folder, const std::string& harness) {
  const std::vector<std::string> folders = covering(RealFolder(folder));
  std::optional<model::FolderTrust> found;
  st_->Read([&](store::Tx& tx) { found = dal::FolderTrustOf(tx, folders, harness); });
  return found && found->Decision == model::TrustDecision::kDistrust;
}

void FolderTrust::ForgetFolderTrust() {
  st_->Commit([](store::Tx& tx) { dal::ForgetAllFolderTrust(tx); });
}

bool Service::heldRequest(store::Tx& tx, const model::Runtime& rt, model::Request* request) {
  if (!rt.Live() || rt.PID) return false;
  std::optional<model::Request> q = dal::RequestByExt(tx, rt.ID, "host:folder-trust");
  if (!q || q->Kind != "folder_trust" || q->State != model::RequestState::kOpen) return false;
  if (request != nullptr) *request = std::move(*q);
  return true;
}

}  // namespace quav::session::service
