// The parts of a session's activity view that read the outside: the changes of a folder through
// the read-only git runner, and the subagents a harness recorded through its adapter. Neither
// ever fails: what cannot be read is told by the part's state and reason.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "app/module/session/harness/harness.h"
#include "base/context.h"
#include "base/time.h"

namespace quav::api {
struct GitActivity;
struct SessionSummary;
struct SubagentActivity;
}  // namespace quav::api

namespace quav::session::model {
struct Worktree;
}

namespace quav::session::service {

// The changes of the folder since its change base (hint: a base branch, or empty), untracked
// files counted as added: UNAVAILABLE with a reason when they cannot be read.
api::GitActivity GitChanges(const base::Context& ctx, const std::string& folder,
                            const std::optional<model::Worktree>& worktree,
                            const std::string& hint);

// The first configured harness of exactly that name; err is the listing's failure. No table
// finds nothing and fails nothing.
struct HarnessFound {
  harness::Info info;
  bool found = false;
  std::exception_ptr err;
};
HarnessFound ActivityHarness(const base::Context& ctx, harness::Table* table,
                             const std::string& name);

// What the subagents part asks of the session.
struct SubagentQuery {
  std::string harness;       // the session's harness
  std::string conversation;  // the harness's conversation id
  std::string directory;     // the session's workdir
  bool live = false;         // its runtime is starting or ready
};
// Fills `out` from the adapter's activity capability; UNSUPPORTED stays as it is when the
// harness is not configured or its adapter lacks the capability.
void ReadSubagents(const base::Context& ctx, harness::Table* table,
                   const harness::Adapters* adapters, const SubagentQuery& q,
                   api::SubagentActivity& out);

// UTC, RFC 3339 with as many fraction digits as the time needs, up to nine.
std::string NanoTime(base::Time t);
// Nothing for the zero time, else NanoTime.
std::optional<std::string> ToldAt(base::Time t);

}  // namespace quav::session::service
