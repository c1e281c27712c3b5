// Kept commits (turn marks, worktree snapshots, fork marks) and the worktrees they keep: removal,
// restore, the keep limit and fork worktrees.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

std::string Service::keepState(const base::Context&, const std::string&, const std::string&,
                               const std::string&) {
  throw base::Error("kept commits are not written on this host yet");
}

std::string Service::snapshot(const base::Context&, const std::string&, const std::string&,
                              const std::string&) {
  throw base::Error("snapshots are not written on this host yet");
}

void Service::worktreeAt(const base::Context&, const std::string&, const std::string&,
                         const std::string&, const std::string&) {
  throw base::Error("worktrees are not made again on this host yet");
}

Service::MadeWorktree Service::forkWorktree(const model::Session&, bool, const std::string&) {
  throw fail::SessionHostCannotForkSessionsYet();
}

void Service::keepWorktrees() {}

std::string Service::worktreeDir(const model::Session& s) {
  return s.Worktree && !s.Worktree->Dir.empty() ? s.Worktree->Dir : s.Workdir;
}

void Service::markTurn(const std::string&) {}

api::RemoveSessionWorktreeResult Service::RemoveWorktree(const api::RemoveSessionWorktreeRequest&) {
  throw fail::SessionHostDoesNotServe("session.RemoveSessionWorktree");
}

api::RestoreSessionWorktreeResult Service::RestoreWorktree(const api::RestoreSessionWorktreeRequest&) {
  throw fail::SessionHostDoesNotServe("session.RestoreSessionWorktree");
}

}  // namespace quav::session::service
