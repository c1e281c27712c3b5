// The records copy's reads of the session ops the account server gives this device, and the
// account server's op calls made through the records (which write their answers into the copy),
// as the session service's ops loop asks after them. Refusals of the server are
// port::ServerError.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quav::api {
enum class SessionOpState : int64_t;
struct ReadSessionOpFileResult;
struct ReportSessionOpRequest;
struct SessionOp;
struct SessionOpResult;
}  // namespace quav::api

namespace quav::base {
class Context;
class Signal;
}  // namespace quav::base

namespace quav::port {

class SessionOps {
 public:
  virtual ~SessionOps() = default;
  // The copy's ops of the server that name this device and are ACCEPTED, DELIVERED or RUNNING,
  // in the copy's order.
  virtual std::vector<api::SessionOp> OpsGiven(std::string_view server) = 0;
  // The copy's states of the session's ops below the sequence number, by sequence number.
  virtual std::map<int64_t, api::SessionOpState> EarlierOps(std::string_view server,
                                                            std::string_view session_id,
                                                            int64_t seq) = 0;
  // Whether the account's session feed is live and was started for that server and token.
  virtual bool OpsLive(std::string_view server, std::string_view token) = 0;
  // Whether the copy shows the op ended (above RUNNING).
  virtual bool OpEnded(std::string_view server, std::string_view op_id) = 0;
  // Reports one state of an op; the server's op as it answered.
  virtual api::SessionOpResult ReportOp(const base::Context& ctx, std::string_view server,
                                        std::string_view token,
                                        const api::ReportSessionOpRequest& req) = 0;
  // A file the sender attached to an op, with its bytes.
  virtual api::ReadSessionOpFileResult ReadOpFile(const base::Context& ctx, std::string_view server,
                                                  std::string_view token,
                                                  std::string_view file_id) = 0;
  // Fires when the copy's ops may have moved; ask again for the next move.
  virtual std::shared_ptr<const base::Signal> OpsMoved() = 0;
  // The title of a session of the account as the copy holds it; empty when it holds none.
  virtual std::string SessionTitle(std::string_view server, std::string_view session_id) = 0;
  // The usernames of accounts, by account id; those it cannot name are left out.
  virtual std::map<std::string, std::string> Usernames(const base::Context& ctx,
                                                       std::string_view server,
                                                       const std::vector<std::string>& ids) = 0;
};

}  // namespace quav::port
