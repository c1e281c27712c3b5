// The project module's records as its tables keep them: the personal projects, their subjects,
// the place of each session in a subject (its meta), the create operations sent while signed out
// and the skills. The store's records only; nothing here checks a value (the services do before
// a row is written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace quav::project::model {

// A personal project's state; the numbers of the API's ProjectState.
enum class State : int64_t { kActive = 1, kArchived = 2 };
// A subject's state; the numbers of the API's SubjectState.
enum class SubjectState : int64_t { kOpen = 1, kClosed = 2, kArchived = 3 };

// The states of a create operation kept here; the numbers of the API's SessionOpState. An op is
// open while its state is below kSucceeded.
inline constexpr int64_t kOpAccepted = 1;
inline constexpr int64_t kOpRunning = 3;
inline constexpr int64_t kOpSucceeded = 4;
inline constexpr int64_t kOpFailed = 5;
inline constexpr int64_t kOpExpired = 7;

// One GitHub repository bound to a project: owner and name as typed (case kept).
struct Repo {
  std::string Owner{};
  std::string Name{};
  std::string AddedBy{};
  base::Time AddedAt{};

  // Owner "/" Name.
  std::string Full() const { return Owner + "/" + Name; }
  bool operator==(const Repo&) const = default;
};

// A row of project_personal.
struct Personal {
  std::string ID{};
  std::string Name{};
  std::optional<std::string> Description{};
  std::vector<Repo> Repos{};
  model::State State = model::State::kActive;
  uint64_t Version = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::optional<base::Time> ArchivedAt{};
  bool operator==(const Personal&) const = default;
};

// A row of project_subject.
struct Subject {
  std::string ID{};
  std::string ProjectID{};
  std::string Title{};
  std::optional<std::string> Description{};
  SubjectState State = SubjectState::kOpen;
  uint64_t Version = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::optional<base::Time> ClosedAt{};
  std::optional<base::Time> ArchivedAt{};
  bool operator==(const Subject&) const = default;
};

// A row of project_session_meta: where a session made in a subject belongs, for its life.
struct SessionMeta {
  std::string SessionID{};
  std::string DeviceID{};
  std::string AgentName{};
  std::string ProjectID{};
  std::string SubjectID{};
  int64_t WorkStatus = 2;  // 1 todo to 5 cancelled: the numbers of the API's WorkStatus
  std::vector<std::string> Labels{};
  uint64_t Version = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  bool operator==(const SessionMeta&) const = default;
};

// A row of project_session_op: a session-create operation sent while signed out.
struct SessionOp {
  std::string ID{};
  std::string SessionID{};
  std::string AgentName{};
  std::string ProjectID{};
  std::string SubjectID{};
  std::optional<std::string> Title{};  // none: the harness's default title
  std::string Fingerprint{};
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
  int64_t State = 0;  // 0 is written as kOpAccepted
  std::string Reason{};
  base::Time UpdatedAt{};  // the zero time until it moves
  std::string ForkOf{};
  std::string Workdir{};
  bool Worktree = false;
  std::string WorktreeBase{};
  bool WorktreeCarry = false;
  std::string Repo{};  // owner/name in lower case; empty for none
  bool operator==(const SessionOp&) const = default;
};

// A row of project_skill: of the account (no project), of a project, or of a subject of one.
struct Skill {
  std::string ID{};
  std::string Project{};  // empty for none (NULL)
  std::string Subject{};  // empty for none (NULL)
  std::string Name{};
  std::string Description{};
  std::string Content{};
  int64_t Version = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  bool operator==(const Skill&) const = default;
};

// The key under which a project's name is unique: each character mapped to its Unicode lower
// case (a byte that is not UTF-8 kept as it is).
std::string NameKey(std::string_view name);

}  // namespace quav::project::model
