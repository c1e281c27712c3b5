// The files kept for session ops on the scripted account server: AttachSessionOpFile keeps the
// bytes a device sends (a host reads a path for its caller and sends the bytes on), answered
// with the file's id, name, size and SHA-256; ReadSessionOpFile gives a kept file back, and a
// file not kept (or dropped by the test) is refused NOT_FOUND.
//
//   AccountServer server;
//   OpFiles files(server);
//   ... `quav op attach --session-id se_1 --path /tmp/a.txt` through the host ...
//   files.Attached()[0].GetData().size() == ...
//
// A request without a bearer token is refused UNAUTHENTICATED.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
struct AttachSessionOpFileRequest;
}  // namespace quav::api

namespace quav::server::testing {

class OpFiles {
 public:
  // Scripts the two operations on the server; the script outlives this object as the server's.
  explicit OpFiles(AccountServer& server);

  // The attach requests taken, in order, as they came.
  std::vector<api::AttachSessionOpFileRequest> Attached() const;
  // Forgets a kept file: its reads are refused NOT_FOUND from now on.
  void Drop(const std::string& id);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
