// The records as a session's preamble and its skill instructions read them: where a session
// belongs, and a skill of the account.
#pragma once

#include <string>

namespace quav::api {
struct Skill;
}  // namespace quav::api

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::port {

// Where a session belongs, as the records tell it. Lookups that failed leave fields empty.
struct PreamblePlace {
  std::string Username{};  // the signed-in person; empty when signed out
  std::string Owner{};     // the session's owner as its session meta records it
  std::string Agent{};     // the meta's agent name
  std::string AssignedBy{};
  std::string Project{};
  std::string Subject{};
  std::string ProjectName{};
  std::string Org{};
  bool ProjectKnown = false;
  std::string SubjectTitle{};
  std::string SubjectDescription{};
};

class PreambleRecords {
 public:
  virtual ~PreambleRecords() = default;
  // The place of a session (session id, project id, subject id); never throws: a failed read
  // gives the project and subject as asked.
  virtual PreamblePlace PlaceText(const std::string& session, const std::string& project,
                                  const std::string& subject) = 0;
  // A skill by id; throws a typed failure or the account server's answer.
  virtual api::Skill Skill(const base::Context& ctx, const std::string& id) = 0;
};

}  // namespace quav::port
