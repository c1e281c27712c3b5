// Each face a call of the part that owns the read or the write.
#include "app/module/records/service/sessionfaces.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/records/service/service.h"
#include "base/context.h"
#include "base/time.h"
#include "server/api/model/common.h"
#include "server/api/model/memory.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::records::service {

// Asks the session ops part, fetched from service_ at each call, so this class keeps no state of
// its own. The ops loop's other reads below go the same way, and a failure in the part reaches the
// loop as thrown.
std::vector<api::SessionOp> SessionFaces::OpsGiven(std::string_view server) {
  return service_.sessionOps().OpsGiven(server);
}

// The bound is exclusive: asked with seq 5, the op at seq 5 is not among the states returned.
std::map<int64_t, api::SessionOpState> SessionFaces::EarlierOps(std::string_view server,
                                                                std::string_view session_id,
                                                                int64_t seq) {
  return service_.sessionOps().EarlierOps(server, session_id, seq);
}

// Takes the token beside the server because the two together name the login whose feed is asked
// about; OpsGiven and OpEnded go by server alone.
bool SessionFaces::OpsLive(std::string_view server, std::string_view token) {
  return service_.sessionOps().OpsLive(server, token);
}

bool SessionFaces::OpEnded(std::string_view server, std::string_view op_id) {
  return service_.sessionOps().OpEnded(server, op_id);
}

// Goes to the account server under the caller's server and token, not a login looked up here. The
// part puts the answered op into the copy, so later reads of the copy can see the reported state.
api::SessionOpResult SessionFaces::ReportOp(const base::Context& ctx, std::string_view server,
                                            std::string_view token,
                                            const api::ReportSessionOpRequest& req) {
  return service_.sessionOps().ReportOp(ctx, server, token, req);
}

api::ReadSessionOpFileResult SessionFaces::ReadOpFile(const base::Context& ctx,
                                                      std::string_view server,
                                                      std::string_view token,
                                                      std::string_view file_id) {
  return service_.sessionOps().ReadOpFile(ctx, server, token, file_id);
}

// The wake comes from the service itself, not from the ops part. The shared pointer keeps the
// signal alive for as long as the caller holds it.
std::shared_ptr<const base::Signal> SessionFaces::OpsMoved() { return service_.OpsMoved(); }

std::string SessionFaces::SessionTitle(std::string_view server, std::string_view session_id) {
  return service_.projects().SessionTitle(server, session_id);
}

std::map<std::string, std::string> SessionFaces::Usernames(const base::Context& ctx,
                                                           std::string_view server,
                                                           const std::vector<std::string>& ids) {
  return service_.people().Usernames(ctx, server, ids);
}

base::Time SessionFaces::SessionDone(std::string_view server, std::string_view session_id) {
  return service_.voiceFlow().SessionDone(server, session_id);
}

// Passes no server or token, unlike the ops faces, so the choice of account is left to the
// memories part.
std::pair<std::string, std::string> SessionFaces::SessionPlace(const std::string& session_id) {
  return service_.memories().SessionPlace(session_id);
}

std::vector<api::Memory> SessionFaces::SessionMemories(const std::string& session_id,
                                                       const std::string& subject_id,
                                                       const std::vector<std::string>& ids) {
  return service_.memories().SessionMemories(session_id, subject_id, ids);
}

// Turns the part's Place into the port's type. A failure of the part is swallowed, so a session's
// preamble can still be built with less in it.
port::PreamblePlace SessionFaces::PlaceText(const std::string& session, const std::string& project,
                                            const std::string& subject) {
  // Filled before the try: if the part throws, the caller still gets back the project and subject
  // ids it gave, with ProjectKnown at its default.
  port::PreamblePlace out{.Project = project, .Subject = subject};
  try {
    Place got = service_.memories().PlaceText(session, project, subject);
    // Assigned in one step after the part has returned, so a failed read leaves no half-filled
    // place. The initializers have to keep the order in which port::PreamblePlace declares its
    // fields.
    out = port::PreamblePlace{.Username = std::move(got.Username),
                              .Owner = std::move(got.Owner),
                              .Agent = std::move(got.Agent),
                              .AssignedBy = std::move(got.AssignedBy),
                              .Project = std::move(got.Project),
                              .Subject = std::move(got.Subject),
                              .ProjectName = std::move(got.ProjectName),
                              .Org = std::move(got.Org),
                              .ProjectKnown = got.ProjectKnown,
                              .SubjectTitle = std::move(got.SubjectTitle),
                              .SubjectDescription = std::move(got.SubjectDescription)};
  } catch (const std::exception&) {
  }
  return out;
}

// Lets failures through, unlike PlaceText: the caller gets either a skill or the exception.
api::Skill SessionFaces::Skill(const base::Context& ctx, const std::string& id) {
  return service_.memories().Skill(ctx, id);
}

}  // namespace quav::records::service
