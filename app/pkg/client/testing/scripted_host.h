// A scripted host for the tests of the host's clients: a Unix-domain socket behind a fresh token,
// with the token file beside it and the lease path, that answers each route operation from the
// test's script, passes what the script leaves to a real host when it is given one, and logs
// every request it reads. Programs find it as they find a resident host (the socket path, its
// ".token" file, a lease on "/-/lease"), so commands and the MCP server run against it unchanged.
//
//   client::testing::ScriptedHost host;
//   host.Answer("sessions GetSessionMeta", R"({"meta":{...}})");
//   host.Refuse("project GetProject", api::Code::NOT_FOUND, "no project pr_1", "id");
//   host.PassTo(real_socket);          // the rest goes to a running host
//   ... QUAV_SOCKET=host.socket() quav ... ...
//   EXPECT_EQ(host.Requests()[0].op, "session GetSession");
//
// An operation is named as the route table names it, its service, one blank and its name, and
// found by the table's matcher (the host's services first). A request that no script answers is
// passed on, or refused NOT_FOUND "host.no_service_serves" as a host refuses a service it does not
// serve. A request without the token is refused UNAUTHENTICATED and not logged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/temp_dir.h"
#include "server/api/model/common.h"

namespace quav::httpapi {
class Server;
}  // namespace quav::httpapi

namespace quav::client::testing {

// One request as the scripted host read it.
struct Logged {
  std::string method;
  std::string target;  // the path and query as sent
  std::string path;    // the path, percent-decoded
  std::string query;   // the query as sent, without "?"
  std::string body;
  std::string op;  // "service Name" of the operation it addresses; empty when none does
  // The request's context: it ends when the client goes away or the host closes, so that a
  // script that waits (a long poll) ends with it.
  base::Context context;
};

// What a script answers: a status and a JSON body.
struct Canned {
  int status = 200;
  std::string body = "{}";
};

// The error envelope of a refusal, as a host writes it.
std::string Envelope(api::Code code, std::string_view message, std::string_view field = "",
                     std::string_view reason = "");

class ScriptedHost {
 public:
  // Serves a socket in a private folder of its own, with a fresh token, at once.
  ScriptedHost();
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  const std::string& socket() const { return socket_; }
  const std::string& token() const { return token_; }
  // A client on the socket with the token, as a command inside a session makes one.
  Client NewClient() const;

  // The function answers every request of the operation from now on, in place of an earlier
  // script of it; it runs on the request's own thread, and may block (a long poll).
  using Script = std::function<Canned(const Logged&)>;
  void On(std::string_view op, Script script);
  // A fixed answer to every request of the operation.
  void Answer(std::string_view op, std::string body, int status = 200);
  // A fixed refusal of every request of the operation.
  void Refuse(std::string_view op, api::Code code, std::string message, std::string field = "",
              std::string reason = "");
  // Takes back the operation's script: its requests go on as if none had been given.
  void Forget(std::string_view op);
  // Requests that no script answers go to the host on that socket, with the token of its token
  // file as it is at each request; the answer comes back as that host gave it.
  void PassTo(std::string socket);

  // Every request read so far, in the order they came.
  std::vector<Logged> Requests() const;
  // Those of one operation.
  std::vector<Logged> RequestsOf(std::string_view op) const;
  // Forgets the requests read so far.
  void ClearRequests();
  // Waits until a request that the predicate accepts has been read (one read before counts too),
  // for at most `within`; whether one was.
  bool AwaitRequest(const std::function<bool(const Logged&)>& accept, base::Duration within) const;

  // The connections the host has accepted so far.
  int Connections() const { return connections_; }

  // The leases held now, and a wait until that many are held, for at most `within`.
  int Leases() const;
  bool AwaitLeases(int n, base::Duration within) const;

 private:
  class Handler;
  Canned serve(const Logged& request);
  Canned passOn(const Logged& request, const base::Context& ctx);

  base::TempDir dir_{"quav-scripted"};
  std::string socket_;
  std::string token_;
  mutable std::mutex mu_;  // guards scripts_, pass_to_, log_ and leases_
  mutable std::condition_variable_any changed_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::string pass_to_;
  std::vector<Logged> log_;
  int leases_ = 0;
  std::atomic<int> connections_{0};
  std::unique_ptr<httpapi::Server> server_;  // last: it stops before what its handlers use
};

}  // namespace quav::client::testing
