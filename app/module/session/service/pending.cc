// Stand-ins for the operations of the session routes whose work has not landed yet: each is
// refused UNAVAILABLE, naming its operation. The work that builds an operation deletes its
// stand-in here.
#include <string>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::GetSessionChangesResult Service::Changes(const api::GetSessionChangesRequest&) {
  throw fail::SessionHostDoesNotServe("session.GetSessionChanges");
}

api::RemoveSessionWorktreeResult Service::RemoveWorktree(const api::RemoveSessionWorktreeRequest&) {
  throw fail::SessionHostDoesNotServe("session.RemoveSessionWorktree");
}

api::RestoreSessionWorktreeResult Service::RestoreWorktree(const api::RestoreSessionWorktreeRequest&) {
  throw fail::SessionHostDoesNotServe("session.RestoreSessionWorktree");
}

api::CreateSessionPullRequestResult Service::CreatePullRequest(const api::CreateSessionPullRequestRequest&) {
  throw fail::SessionHostDoesNotServe("session.CreateSessionPullRequest");
}

api::SetSessionPlaceResult Service::SetPlace(const api::SetSessionPlaceRequest&) {
  throw fail::SessionHostDoesNotServe("session.SetSessionPlace");
}

api::ListSessionClonesResult Service::ListClones(const api::ListSessionClonesRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListSessionClones");
}

api::ForkSessionResult Service::Fork(const api::ForkSessionRequest&) {
  throw fail::SessionHostDoesNotServe("session.ForkSession");
}

api::ContinueSessionResult Service::ContinueSession(const api::ContinueSessionRequest&) {
  throw fail::SessionHostDoesNotServe("session.ContinueSession");
}

api::ListFoldersResult Service::ListFolders(const api::ListFoldersRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListFolders");
}

api::CreateFolderResult Service::CreateFolder(const api::CreateFolderRequest&) {
  throw fail::SessionHostDoesNotServe("session.CreateFolder");
}

}  // namespace quav::session::service
