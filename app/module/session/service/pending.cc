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

api::GetAgentActivityResult Service::AgentActivity(const api::GetAgentActivityRequest&) {
  throw fail::SessionHostDoesNotServe("session.GetAgentActivity");
}

api::ListAgentMCPServersResult Service::ListAgentMCPServers(const api::ListAgentMCPServersRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListAgentMCPServers");
}

api::ControlSessionMCPServerResult Service::ControlSessionMCPServer(const api::ControlSessionMCPServerRequest&) {
  throw fail::SessionHostDoesNotServe("session.ControlSessionMCPServer");
}

api::ForkSessionResult Service::Fork(const api::ForkSessionRequest&) {
  throw fail::SessionHostDoesNotServe("session.ForkSession");
}

api::ReadSessionFileResult Service::ReadSessionFile(const api::ReadSessionFileRequest&) {
  throw fail::SessionHostDoesNotServe("session.ReadSessionFile");
}

api::OpenSessionFileResult Service::OpenSessionFile(const api::OpenSessionFileRequest&) {
  throw fail::SessionHostDoesNotServe("session.OpenSessionFile");
}

api::StatSessionFilesResult Service::StatSessionFiles(const api::StatSessionFilesRequest&) {
  throw fail::SessionHostDoesNotServe("session.StatSessionFiles");
}

api::BrowseSessionDeviceDirResult Service::SearchSessionFiles(const base::Context&, const api::BrowseSessionDeviceDirRequest&) {
  throw fail::SessionHostDoesNotServe("session.SearchSessionFiles");
}

api::AttachSessionFileResult Service::AttachSessionFile(const api::AttachSessionFileRequest&) {
  throw fail::SessionHostDoesNotServe("session.AttachSessionFile");
}

api::ReadSessionAttachmentResult Service::ReadSessionAttachment(const api::ReadSessionAttachmentRequest&) {
  throw fail::SessionHostDoesNotServe("session.ReadSessionAttachment");
}

api::ContinueSessionResult Service::ContinueSession(const api::ContinueSessionRequest&) {
  throw fail::SessionHostDoesNotServe("session.ContinueSession");
}

api::CompactSessionResult Service::CompactSession(const api::CompactSessionRequest&) {
  throw fail::SessionHostDoesNotServe("session.CompactSession");
}

api::UpdateSessionGoalResult Service::UpdateGoal(const api::UpdateSessionGoalRequest&) {
  throw fail::SessionHostDoesNotServe("session.UpdateSessionGoal");
}

api::ListSessionCommandsResult Service::ListCommands(const api::ListSessionCommandsRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListSessionCommands");
}

api::ListFoldersResult Service::ListFolders(const api::ListFoldersRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListFolders");
}

api::CreateFolderResult Service::CreateFolder(const api::CreateFolderRequest&) {
  throw fail::SessionHostDoesNotServe("session.CreateFolder");
}

SessionFileBytes Service::OpenSessionFileBytes(const std::string&, const std::string&) {
  throw fail::SessionHostDoesNotServe("session.ReadSessionFileBytes");
}

}  // namespace quav::session::service
