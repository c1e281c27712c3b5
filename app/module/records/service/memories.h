// The account's memories in the copy and the records around a session's place (memories.cc,
// skills.cc): the copy readers of the two memory read routes, the reach of a memory in a session,
// the place of a session in words, and the read of one skill.
#pragma once

#include <string>
#include <vector>

namespace quav::api {
struct ListMemoriesRequest;
}  // namespace quav::api

namespace quav::records::service {

// Where a session belongs, as the copy (or the personal owner's projects) tells it; fields not
// known are empty.
struct Place {
  std::string Username;  // the signed-in person; empty signed out
  std::string Owner;     // the username of the session meta's owner
  std::string Agent;     // the meta's agent name
  std::string AssignedBy;
  std::string Project;
  std::string Subject;
  std::string ProjectName;
  std::string Org;
  bool ProjectKnown = false;
  std::string SubjectTitle;
  std::string SubjectDescription;
};

// The tags of the copy a memory listing filters by, in their order: "l:" and the scope,
// "p:" the project, "o:" the organisation, "j:" the subject, each only when asked.
std::vector<std::string> listTags(const api::ListMemoriesRequest& req);

}  // namespace quav::records::service
