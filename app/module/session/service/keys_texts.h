// The keys, names and texts the session service's parts share: the hashes and keys of notes,
// commands and starts, the checks of names and folders, and the texts of failures, exits and
// closed approvals. Each is defined in the source of its first user (notes.cc, idle.cc, update.cc,
// create.cc, trust.cc, failures.cc, open.cc, ops.cc, approvals.cc); the parts that need only
// these include this header instead of service.h.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "base/time.h"

namespace quav::session::service {

// ---- keys ----
// 16 lowercase hex digits of the first 8 bytes of the SHA-256 of the parts joined by NUL.
std::string Hash8(const std::vector<std::string>& parts);
// The key of a note written for an observation: "obs:", a word, ":" and its sequence number.
std::string ObsKey(std::string_view word, int64_t seq);
// The fingerprint of what a run starts on: 64 hex digits of a SHA-256 over the program, its
// arguments and environment and the profile (its settings file read too); empty when it cannot
// be made, which matches nothing.
std::string StartedOn(const std::string& program, const std::vector<std::string>& args,
                      const harness::StringMap& env,
                      const std::optional<harness::Profile>& profile);
// The command id of a rename to the harness's title: equal titles give equal ids.
std::string TitleCommand(const std::string& session_id, const std::string& title);

// ---- names and folders ----
// The harness name, a space, and the local date and time to the minute ("echo 2026-01-02 15:04").
std::string DefaultTitle(const std::string& harness, base::Time at);
// Whether the name is 1 to 64 letters, marks, digits, '.', '_' or '-' of any script.
bool IsAgentName(std::string_view name);
// Whether two model names are the same: trimmed, without regard to case (simple case folding).
// Never for an empty first name.
bool SameModel(std::string_view a, std::string_view b);
// The path cleaned, with symbolic links resolved; the cleaned path when they cannot be.
std::string RealFolder(const std::string& path);
// Whether git may find a work tree at the folder (worktree_keep.cc): false only when no ".git"
// and no git folder lies at or above it, where git can only say it lies in no repository.
bool MayBeInWorkTree(const std::string& folder);
// Whether the path is the folder or lies below it.
bool Within(const std::string& path, const std::string& folder);

// The first character in its Unicode upper case, the rest unchanged.
std::string UpperFirst(const std::string& s);

// ---- failures, exits and outcomes ----
// The last line of a text that is not blank and not a runtime banner; empty when none.
std::string LastLine(std::string_view text);
// The one-line error of a run that exited with a non-zero code.
std::string ExitReason(const std::string& harness, int code, bool silent,
                       const std::string& turn_error, const std::string& stderr_text,
                       const std::string& failure);
// A harness's end reason by number; unset for a number the session model does not have.
model::EndReason ModelEnd(harness::EndReason e);
// Whether the failure is a typed FAILED_PRECONDITION without a field (a run already live, for
// one), which a start made on the way to something else passes over.
bool FieldlessPrecondition(const std::exception_ptr& err);
// A failure's text, a typed error's code prefix left out where its text holds it.
std::string FailText(const std::exception_ptr& err);
// The sentence that tells the agent the outcome of one closed approval.
std::string ApprovalTold(const model::Approval& a);

}  // namespace quav::session::service
