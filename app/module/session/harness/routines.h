// Small routines the adapters share, so that they treat resumes and forks, tool text and paths,
// permissions, credentials shown in profile previews and answers to question groups alike. The
// session service uses PermissionFlag, ValidateAnswers and ToolOutputFile too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/observation.h"

namespace quav::session::harness {

// A tool call's input as shown: trimmed, at most 4000 characters ("…" ends a cut one).
std::string ToolInput(std::string_view input);

// The tail of a tool's output as shown: at most 4000 characters; a cut one starts with "…" and a
// newline and, where it can, at the start of a line.
std::string ToolOutputTail(std::string_view output);

// ToolOutputTail of the last 64 KiB of the file; empty for anything that is not a regular file
// that can be read. A FIFO never makes it wait.
std::string ToolOutputFile(const std::string& path);

// Whether the harness still keeps a record of the conversation `id`, for a run of that
// environment and working folder.
using KeptFunc = bool (*)(const StringMap& env, const std::string& dir, const std::string& id);

// The spec a start runs with: a resume of a conversation that is not kept starts a fresh one
// instead; a fork of one fails with ErrNoForkRecord, and a fork resumes nothing itself (it names
// its source).
RunSpec StartSpec(const RunSpec& in, KeptFunc kept);

// The text without its bytes that are not UTF-8 (a character cut at the end among them).
std::string ValidPart(std::string_view text);

// A tool's text as its one-line summary: trimmed, cut at its first line break (CR or LF; " …"
// marks the cut) and to at most 200 characters ("…" ends a cut one).
std::string SummaryLine(std::string_view text);

// The path relative to the folder when it lies inside it (lexically, or once symbolic links of
// the folder and of the path's directory are resolved); else the path unchanged.
std::string PathWithin(const std::string& path, const std::string& folder);

// The first of a harness's configured arguments that sets the agent's permissions (a permission
// or sandbox flag, or a configuration key about approvals), or empty.
std::string PermissionFlag(const std::vector<std::string>& args);

// A credential masked for display: "(N characters)" under 12 characters, else its first 3
// characters, "…" and its last 4.
std::string MaskSecret(std::string_view secret);

// Whether a profile leaves its credential to a local proxy: the URL's host is a loopback name
// and one of the values is the placeholder XGQFV_EPLCOVZ.
bool ProxyPlaceholder(std::string_view url, const std::vector<std::string>& values);

// Checks a group of answers against its questions; throws base::Error naming the first fault.
void ValidateAnswers(const std::vector<Question>& questions, const Answers& answers);

}  // namespace quav::session::harness
