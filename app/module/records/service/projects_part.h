// The projects view: the account's projects and subjects read from the copy of the project feed,
// with the push check of a project bind (projects.cc); session metas from the copy of the session
// feed: one meta, the sessions of a subject and the work board, each completed with what a person
// sees of its sessions (from this host's own work board, the copied sessions and, for other
// devices' sessions, the server's live statuses; metas.cc).
//
// Locks: none of its own; reads are store reads, and the live statuses a server call made with
// no lock held.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/service/core.h"

namespace quav::records::service {

class Projects : private View {
 public:
  explicit Projects(const Core& core) : View(core) {}

  // The copy readers of projects and subjects with the bind's push check, and of session metas
  // and the board, entered in the tables once their signed-out readers are in.
  void readers(RouteTables& s);

  // Reads of the account routes as a local view reads them: from the copy when it may answer,
  // else from the server.
  api::ListProjectsResult ListProjects(const api::ListProjectsRequest& req);
  api::GetProjectResult GetProject(const api::GetProjectRequest& req);
  api::ListSubjectsResult ListSubjects(const api::ListSubjectsRequest& req);
  api::GetSubjectResult GetSubject(const api::GetSubjectRequest& req);
  api::GetSessionMetaResult GetSessionMeta(const api::GetSessionMetaRequest& req);
  api::ListSubjectSessionsResult ListSubjectSessions(const api::ListSubjectSessionsRequest& req);
  api::ListSessionMetaResult ListSessionMeta(const api::ListSessionMetaRequest& req);
  // The title a person sees of a session of the server's copy; empty when unknown.
  std::string SessionTitle(std::string_view server, std::string_view session_id);
  // What a person sees of each listed session (its title, state, harness and, when live, the
  // status the server has of sessions on other devices); drops local sessions this host no
  // longer has.
  void sessionsShown(std::vector<std::shared_ptr<api::SubjectSession>>& items, bool live);

 private:
  void projectReaders(RouteTables& s);  // projects.cc
  void metaReaders(RouteTables& s);     // metas.cc
  // The steps of sessionsShown: titles from the work board and the copied sessions, and the live
  // statuses of other devices' sessions from the server, in batches.
  void titled(std::vector<std::shared_ptr<api::SubjectSession>>& items, const port::Login& login);
  void statused(std::vector<std::shared_ptr<api::SubjectSession>>& items, const port::Login& login);
  // The username of an account as the login knows it: its own, else the copied people's.
  std::string ownerName(const port::Login& login, const std::string& account);
};

}  // namespace quav::records::service
