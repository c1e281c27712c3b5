// The hosted agent as this device stores it: a named definition of a harness, a folder on this
// device and the choices its sessions run with. The store's records only; nothing here checks or
// defaults a value (the service does, before a row is written).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quav::agent::model {

// One entry of an agent's scope: every project of an organisation (Org alone), one project
// (Project alone), or one subject of a project (Project and Subject). Absent ids are empty.
struct ScopeEntry {
  std::string Org;
  std::string Project;
  std::string Subject;
  bool operator==(const ScopeEntry&) const = default;
  auto operator<=>(const ScopeEntry&) const = default;
};

// One hosted agent, a row of agent_hosted with its scope rows.
struct Agent {
  std::string Name;
  std::string Description;
  std::string Harness;
  std::string Instructions;
  std::string Effort;   // empty: the harness's default
  std::string Model;    // empty: the harness's default
  std::string Problem;  // why the account server last refused to list it; empty while listed
  bool Paused = false;
  int64_t Created = 0;  // epoch milliseconds
  int64_t Updated = 0;  // epoch milliseconds
  std::string Workdir;  // absolute; empty only for an agent taken over from agents.offered
  std::string Mode;     // plan, ask, edits, auto, dont_ask or bypass
  std::string Profile;  // a harness profile's name; empty runs on the harness's own configuration
  std::string FolderTrust;  // trust or distrust
  std::vector<ScopeEntry> Scope;
  std::vector<std::string> SkillIDs;  // sk_ and 32 lowercase hexadecimal digits each
  bool operator==(const Agent&) const = default;
};

}  // namespace quav::agent::model
