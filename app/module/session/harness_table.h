// The table of harness programs (session.harnesses): which adapter drives each program and the
// command that starts it; the default entry a new session runs on, chosen by looking the
// programs up on the search path; and the reader of a script's #! line that tells why a program
// that was found may still not start.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record_json.h"
#include "server/pkg/settings/settings.h"

namespace quav::session {

// One entry of the table.
struct Harness {
  std::string Adapter;               // claude, codex, dsh, kimi, echo
  std::vector<std::string> Command;  // program, then arguments
  std::map<std::string, std::string> Env;
  std::string Channel;                  // empty or "structured"
  std::vector<std::string> ResumeArgs;  // accepted only empty
  std::string Ready;                    // accepted only empty

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"adapter", &Harness::Adapter},
      base::record_json::Member{"command", &Harness::Command},
      base::record_json::Member{"env", &Harness::Env, base::record_json::kOmitEmpty},
      base::record_json::Member{"channel", &Harness::Channel, base::record_json::kOmitEmpty},
      base::record_json::Member{"resume_args", &Harness::ResumeArgs, base::record_json::kOmitEmpty},
      base::record_json::Member{"ready", &Harness::Ready, base::record_json::kOmitEmpty},
  };
  bool operator==(const Harness&) const = default;
};

// Entry name to entry.
using HarnessTable = std::map<std::string, Harness>;

// The table a configuration without session.harnesses gets: claude, codex, dsh and kimi.
HarnessTable BuiltinHarnesses();

// Whether the text is an entry or adapter name: 1 to 64 of a-z, 0-9, '.', '_' or '-'.
bool IsHarnessName(std::string_view name);

// Throws the first failing sentence for a table that sessions cannot run on.
void CheckHarnessTable(const HarnessTable& table);

// The entry names in ascending byte order, joined by ", ".
std::string Names(const HarnessTable& table);

// The default entry: the first name in byte order whose program is on the search path (origin
// "first available agent harness"), else the first name ("first configured harness"). The
// table must not be empty.
std::pair<std::string, std::string> DefaultHarness(const HarnessTable& table, std::string_view goos,
                                                   const settings::EnvFunc& env);

// Whether the program can be found and run: a path is tried as it is, a bare name in each entry
// of PATH; outside Windows a candidate must be a file other than a folder with an execute bit.
bool OnPath(std::string_view program, std::string_view goos, const settings::EnvFunc& env);

// What a script's #! line says.
struct Shebang {
  std::string Interpreter;  // the program it names (env's own options and assignments skipped)
  std::string Line;         // the #! line, trimmed
  bool operator==(const Shebang&) const = default;
};
// The interpreter and line of a script; both empty for a file that cannot be read, that does not
// begin with #!, or whose line names no interpreter.
Shebang Interpreter(const std::string& path);

// The resolved session.harnesses that a check or a computed default may read; empty when it is
// not there.
const HarnessTable& HarnessesOf(const settings::Lookup& lookup);

// The declarations of session.harnesses and session.default_harness.
settings::Field HarnessesField();
settings::Field DefaultHarnessField();

}  // namespace quav::session
