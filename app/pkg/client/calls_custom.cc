// The typed calls whose requests are not a record, a key or nothing, or whose answers are checked
// in a way of their own. Their operations are bound with the others (calls.tsv, ops.h).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/ops.h"
#include "app/pkg/client/typed.h"
#include "base/context.h"
#include "server/api/model/account.h"
#include "server/api/model/agent.h"
#include "server/api/model/chat.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::client {

api::SignInResult Client::SignIn(const base::Context& ctx,
                                 const api::SignInRequest& request) const {
  const std::string& command_id = CommandIDOf(request);
  api::SignInResult result = Read<api::SignInResult>(*this, ctx, request, ops::link_SignIn());
  // A sign-in that asks for a second factor, or whether to restore an account being deleted, has
  // written nothing yet: its receipt, if any, is not the command's.
  if (result.Challenge == nullptr && result.Deleting == nullptr) {
    CheckReceipt(result.Receipt.get(), command_id);
  }
  return result;
}

api::ListHarnessesResult Client::ListHarnessModels(const base::Context& ctx) const {
  api::ListHarnessesRequest request;
  request.Models = true;
  return Read<api::ListHarnessesResult>(*this, ctx, request, ops::session_ListHarnesses());
}

api::GetChatResult Client::GetChat(const base::Context& ctx, const std::string& id,
                                   int64_t after) const {
  api::GetChatRequest request;
  request.ID = id;
  if (after > 0) request.After = after;
  return Read<api::GetChatResult>(*this, ctx, request, ops::chat_GetChat());
}

api::ListSessionMetaResult Client::ListSessionMeta(
    const base::Context& ctx, const api::ListSessionMetaRequest& request) const {
  api::ListSessionMetaRequest sent = request;
  for (std::optional<std::string>* filter :
       {&sent.Project, &sent.Subject, &sent.Label, &sent.Agent, &sent.Owner, &sent.Cursor}) {
    if (filter->has_value() && (*filter)->empty()) filter->reset();
  }
  return Read<api::ListSessionMetaResult>(*this, ctx, sent, ops::sessions_ListSessionMeta());
}

api::ListAgentsResult Client::ListAgents(const base::Context& ctx,
                                         const std::vector<std::string>& queries) const {
  api::ListAgentsRequest request;
  if (!queries.empty() && !queries.front().empty()) request.Query = queries.front();
  return Read<api::ListAgentsResult>(*this, ctx, request, ops::sessions_ListAgents());
}

api::ListAgentsResult Client::SubjectAgents(const base::Context& ctx,
                                            const std::string& subject) const {
  api::ListAgentsRequest request;
  request.Subject = subject;
  return Read<api::ListAgentsResult>(*this, ctx, request, ops::sessions_ListAgents());
}

api::ListDeviceSessionsResult Client::ListDeviceSessions(const base::Context& ctx,
                                                         const std::string& device,
                                                         const std::string& project) const {
  api::ListDeviceSessionsRequest request;
  request.ID = device;
  if (!project.empty()) request.Project = project;
  return Read<api::ListDeviceSessionsResult>(*this, ctx, request,
                                             ops::sessions_ListDeviceSessions());
}

api::ListSessionCopiesResult Client::ListSessionCopies(const base::Context& ctx,
                                                       const std::vector<std::string>& ids) const {
  api::ListSessionCopiesRequest request;
  request.Ids = ids;
  return Read<api::ListSessionCopiesResult>(*this, ctx, request, ops::sessions_ListSessionCopies());
}

api::ListSessionCopyMessagesResult Client::ListSessionCopyMessages(const base::Context& ctx,
                                                                   const std::string& session,
                                                                   int64_t after,
                                                                   int32_t limit) const {
  api::ListSessionCopyMessagesRequest request;
  request.Session = session;
  if (after > 0) request.After = after;
  if (limit > 0) request.Limit = limit;
  return Read<api::ListSessionCopyMessagesResult>(*this, ctx, request,
                                                  ops::sessions_ListSessionCopyMessages());
}

api::ListSessionCopyMessagesResult Client::LatestSessionCopyMessages(const base::Context& ctx,
                                                                     const std::string& session,
                                                                     int32_t limit) const {
  api::ListSessionCopyMessagesRequest request;
  request.Session = session;
  request.Latest = true;
  if (limit > 0) request.Limit = limit;
  return Read<api::ListSessionCopyMessagesResult>(*this, ctx, request,
                                                  ops::sessions_ListSessionCopyMessages());
}

}  // namespace quav::client
