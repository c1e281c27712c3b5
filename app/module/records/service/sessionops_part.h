// The session ops view: the op ids this host names, the reads of one op and of an op listing from
// the copy of the account's session feed, the server's answers put into that copy, and what the
// session service's ops loop asks of the copy about the ops given to this device (ops.cc). While
// nobody is signed in this host takes a create op of the personal owner itself, checks it against
// the personal projects and the hosted agents on the work board, records it in the project
// module's store for the ops loop, and keeps its answer under the write's command id so that a
// repeat is answered the same (personalops.cc).
//
// Locks: personal_ops_ is taken first and held while one personal op is looked up, checked,
// recorded by the project service and kept, so that two sends of one op id cannot both record it;
// the session-op wake's is taken under it. No other lock is held across a store transaction or a
// server call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/service/core.h"

namespace quav::records::service {

class SessionOps : private View {
 public:
  explicit SessionOps(const Core& core) : View(core) {}

  // The copy readers of the op reads, entered in the tables; and, with a personal owner, the
  // signed-out answers of the op send and the op read, entered after the host's own.
  void readers(RouteTables& s);
  void signedOutReaders(RouteTables& s);

  // Sends an op of the personal owner, taken here (signed in it is the server's, refused);
  // reads one op (the personal owner's, or the copy's) and lists the copy's ops.
  api::SessionOpResult SendSessionOp(const api::SendSessionOpRequest& req);
  api::GetSessionOpResult GetSessionOp(const api::GetSessionOpRequest& req);
  api::ListSessionOpsResult ListSessionOps(const api::ListSessionOpsRequest& req);
  // What the session service's ops loop asks of the copy: the open ops given to this device (by
  // version), the states of a session's ops below a seq, whether the session feed is live and
  // whether an op ended; its reports and file reads go to the server, the reports' answers into
  // the copy.
  std::vector<api::SessionOp> OpsGiven(std::string_view server);
  std::map<int64_t, api::SessionOpState> EarlierOps(std::string_view server,
                                                    std::string_view session_id, int64_t seq);
  bool OpsLive(std::string_view server, std::string_view token);
  bool OpEnded(std::string_view server, std::string_view op_id);
  api::SessionOpResult ReportOp(const base::Context& ctx, std::string_view server,
                                std::string_view token, const api::ReportSessionOpRequest& req);
  api::ReadSessionOpFileResult ReadOpFile(const base::Context& ctx, std::string_view server,
                                          std::string_view token, std::string_view file_id);
  // Puts an op the server answered for that login into the copy (a higher version kept), then
  // wakes the op watchers.
  void opThrough(std::string_view server, std::string_view token,
                 const std::shared_ptr<api::SessionOp>& op);

  // The personal owner's port while the personal owner's store is open and nobody is signed in.
  port::PersonalOps* home();

 private:
  static void checkOps(const api::ListSessionOpsRequest& req);
  std::optional<api::GetSessionOpResult> opCopy(const port::Login& login,
                                                const api::GetSessionOpRequest& req);
  api::ListSessionOpsResult opsCopy(const port::Login& login,
                                    const api::ListSessionOpsRequest& req);
  // Why there is no personal owner to take an op: the sign-in failure, or signed in.
  [[noreturn]] void awayFromHome();
  api::SessionOpResult sendLocal(port::PersonalOps& port, const api::SendSessionOpRequest& req);
  api::SessionOpResult storedLocal(const std::string& command_id,
                                   const std::shared_ptr<api::SessionOp>& op, bool same);
  api::SessionOpResult asNow(port::PersonalOps& port, api::SessionOpResult kept);
  api::GetSessionOpResult getLocalOp(port::PersonalOps& port, const std::string& op_id);
  static std::optional<std::string> checkRepo(const api::SendSessionOpRequest& req);
  static std::string newSessionID();

  std::mutex personal_ops_;  // one personal op taken at a time (the head comment)
};

}  // namespace quav::records::service
