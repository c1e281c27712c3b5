// The records as the session service sees them: for its ops loop the ops the account gives this
// device, the reports and op files through the account server, the wake, and the names an op's
// notes give; for its session work the sessions of this device marked done; and for the memory
// source a session's place and its chosen memories; for a session's preamble its place as named
// there and a skill. Each face is a read or write of the part that
// owns it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/records.h"

namespace quav::records::service {

class Service;

class SessionFaces final : public port::SessionOps,
                           public port::SessionPlaces,
                           public port::PreambleRecords {
 public:
  // The service outlives it.
  explicit SessionFaces(Service& service) : service_(service) {}

  std::vector<api::SessionOp> OpsGiven(std::string_view server) override;
  std::map<int64_t, api::SessionOpState> EarlierOps(std::string_view server,
                                                    std::string_view session_id,
                                                    int64_t seq) override;
  bool OpsLive(std::string_view server, std::string_view token) override;
  bool OpEnded(std::string_view server, std::string_view op_id) override;
  api::SessionOpResult ReportOp(const base::Context& ctx, std::string_view server,
                                std::string_view token,
                                const api::ReportSessionOpRequest& req) override;
  api::ReadSessionOpFileResult ReadOpFile(const base::Context& ctx, std::string_view server,
                                          std::string_view token,
                                          std::string_view file_id) override;
  // The op wake.
  std::shared_ptr<const base::Signal> OpsMoved() override;
  std::string SessionTitle(std::string_view server, std::string_view session_id) override;
  std::map<std::string, std::string> Usernames(const base::Context& ctx, std::string_view server,
                                               const std::vector<std::string>& ids) override;

  port::PreamblePlace PlaceText(const std::string& session, const std::string& project,
                                const std::string& subject) override;
  api::Skill Skill(const base::Context& ctx, const std::string& id) override;

  base::Time SessionDone(std::string_view server, std::string_view session_id) override;

  std::pair<std::string, std::string> SessionPlace(const std::string& session_id) override;
  std::vector<api::Memory> SessionMemories(const std::string& session_id,
                                           const std::string& subject_id,
                                           const std::vector<std::string>& ids) override;

 private:
  Service& service_;
};

}  // namespace quav::records::service
