// The account server as the host's modules see it. The account server client implements Server
// and TokenRejections; the records copy engine wraps Server to note that the server answers.
//
// Every call bound to an operation of the route table goes one road, Route, over the one raw
// call, Call: the typed calls below (each a row of server_calls.tsv, the way a module calls the
// server) and the route calls by an operation's constant (app/internal/servercall) alike, so
// that an implementation, a wrapper or a fake answers Call, by the operation it names, and the
// rest follows. The other virtual calls are those that are not one route-bound call: the event
// streams, the device records, the status report, the device data and the account settings.
//
// Every failure of a call is one of the records of app/port/errors.h, a failure of the caller's
// callback, or the context's own. The typed calls take and give the request and result records
// of the route-table operation they name, whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"

// The records of the typed calls (server_calls.tsv), and of the others.
#include "app/port/server_calls_fwd.inc"

namespace quav::api {
struct ResetAccountSettingRequest;
struct SetAccountSettingRequest;
struct AccountSettingResult;
struct FeedFrame;
struct SessionStatusNow;
namespace model {
struct RecordDesc;
}  // namespace model
}  // namespace quav::api

namespace quav::routes {
struct Op;
struct Bound;
}  // namespace quav::routes

namespace quav::port {

// One signed-in account on this device, as the account link keeps it.
struct Login {
  std::string Server{};  // the account server's address
  std::string Token{};   // the login token
  std::string AccountID{};
  std::string Username{};
  bool Registered = false;  // this device is registered with the account
  bool CutOff = false;      // true while the device link is disconnected
  std::string Epoch{};      // the upload epoch, decimal text
};

// One raw call, to pass an operation through.
struct ServerCall {
  std::string Method{};
  std::string Path{};                 // below the server's address
  std::optional<std::string> Body{};  // none for no body
  // The most bytes of a success that are read (the rest is not); 0: 4 MiB, as for every error.
  size_t Limit = 0;
  // The answer is to read as JSON: a success whose body opens with "<" is refused as a web page,
  // as one of type text/html always is.
  bool Json = false;
};

struct ServerAnswer {
  int Status = 0;
  std::string Body{};
  // The feed positions the answer reports (each above 0), by feed name; filled for a success
  // only, empty when the answer reports none.
  std::map<std::string, int64_t> Positions{};
};

// The JSON member names of the upload records are in the comments.
struct DeviceMessage {
  std::string Session{};  // "session": the session id
  std::string Message{};  // "message": the message's JSON
};

struct DeviceTurn {
  std::string Session{};  // "session"
  std::string Turn{};     // "turn": the turn's JSON
};

struct DeviceRequest {
  std::string Session{};  // "session"
  std::string Request{};  // "request": the held request's JSON
};

// A record of that kind that was removed.
struct RemovedRecord {
  std::string Kind{};  // "kind"
  std::string ID{};    // "id"
};

// One upload of this device's session data.
struct DeviceBatch {
  std::vector<std::string> Sessions{};  // JSON session records
  std::vector<DeviceMessage> Messages{};
  std::vector<RemovedRecord> Removed{};
  std::vector<DeviceTurn> Turns{};
  std::vector<DeviceRequest> Requests{};
  std::vector<std::string> Events{};  // JSON event records
};

// The marks the server acknowledges for one session.
struct SessionAck {
  std::string Session{};
  int64_t Messages = 0;
  int64_t Turns = 0;
  int64_t Requests = 0;
};

struct Uploaded {
  int64_t Stored = 0;
  int64_t Removed = 0;
  std::vector<SessionAck> Acks{};
};

// This device's uploaded records of one kind.
struct DeviceRecordList {
  std::vector<std::string> Records{};        // JSON records
  std::optional<base::Time> LastUploadAt{};  // absent when nothing was uploaded
};

// Receives every feed frame of a stream; a failure it throws ends the stream with that failure.
using FrameFn = std::function<void(const api::FeedFrame&)>;

// How Route reads an answer. The typed calls and the modules' route calls have always read
// failures differently, and their callers tell them apart.
enum class Reading {
  // The typed calls: a success must read as JSON (one that opens with "<" is a web page) and as
  // the result record, an empty one too, else link.server_answer_unreadable names the host; a
  // refusal in the envelope keeps its reason and retry time.
  kTyped,
  // The route calls: an empty success is the empty record, one that does not read is of the kind
  // ErrNoAnswer ("<operation> answered what does not read: <why>"); a refusal in the envelope
  // keeps its code, field and message only.
  kRoute,
  // kRoute, but a success that does not read, an empty one too, fails on its own ("<service>.
  // <operation>: the server's answer is unreadable"), for callers that tell a server that
  // answered badly from one that did not answer.
  kApart,
  // kRoute, but a refusal in the envelope is kept whole, its reason and retry time too, as kTyped
  // keeps it: for callers that hand the server's refusal on as it came.
  kRouteWhole,
};

// Sees the body of a success before it is read, and gives the text to read, which it keeps for
// as long as the call runs (the body itself, or the body changed): for callers that learn from
// an answer or pass its bytes on.
using AnsweredFn = std::function<std::string_view(std::string body)>;

// The account server. Every call names the server's address; all but the sign-in calls a login
// token. Calls may run on several tasks at once.
class Server {
 public:
  virtual ~Server() = default;

  // One raw call. A refusal in the server's own envelope is an answer (its status and body, to
  // be passed on unchanged); a non-success answer without it, or none, fails with NotServed or
  // Unreachable.
  virtual ServerAnswer Call(const base::Context& ctx, std::string_view server,
                            std::string_view token, const ServerCall& call) = 0;

  // The one road of every call bound to an operation: the bound request (op.Bind's path and
  // body) sent through Call with the operation's method, and the answer read into `result`, a
  // record of type `type`, as `how` says; `limit` is the call's (0: 4 MiB); `answered`, when
  // given, sees a success's body first and gives what is read. The failures of Call pass
  // unchanged; a refusal in the envelope is a ServerError (an answer outside 2xx without it,
  // which only a stand-in gives, fails "the server did not answer: status <n>").
  void Route(const base::Context& ctx, std::string_view server, std::string_view token,
             const routes::Op& op, const routes::Bound& bound, Reading how,
             const api::model::RecordDesc& type, void* result, size_t limit = 0,
             const AnsweredFn& answered = nullptr);

  // The typed calls, each read as its row says (Reading::kTyped unless the row names another);
  // those without a token are the sign-in's. A module calls the account server through these.
#include "app/port/server_calls.inc"

  // This device's uploaded records of a kind: "session" (key: a project to filter by, or empty)
  // or "message" (key: the session id); another kind is refused before any call.
  virtual DeviceRecordList DeviceRecords(const base::Context& ctx, std::string_view server,
                                         std::string_view token, std::string_view device_id,
                                         std::string_view kind, std::string_view key) = 0;
  // Follows the sessions on the "viewer" channel of an open device link of this token; throws
  // when the channel ends, as StreamFeed does, and at once (wrapping ErrNoAnswer) when no link
  // of this token is open.
  virtual void FollowSessions(const base::Context& ctx, std::string_view server,
                              std::string_view token, const std::vector<std::string>& sessions,
                              const FrameFn& frame) = 0;
  // Reports the statuses of this device's sessions; gives the server's keep_ms.
  virtual base::Duration ReportStatus(
      const base::Context& ctx, std::string_view server, std::string_view token,
      std::string_view device_id,
      const std::vector<std::shared_ptr<api::SessionStatusNow>>& statuses) = 0;
  // Resets one account setting through the service that owns it.
  virtual std::shared_ptr<api::AccountSettingResult> ResetAccountSetting(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ResetAccountSettingRequest& req) = 0;
  // Sets one account setting through the service that owns it.
  virtual std::shared_ptr<api::AccountSettingResult> SetAccountSetting(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::SetAccountSettingRequest& req) = 0;
  // Follows one feed, carried as a channel of this device's link, from after the position (0:
  // from the start); resume is the mark the caller kept from the frames' resume while the
  // feed's first full read ran (empty for none). The device id is required and an unknown feed
  // is refused. Never returns normally: it throws when the channel ends, with the stream's
  // failure (ReconnectAfter when the server named a time to come back), the callback's, or the
  // context's.
  virtual void StreamFeed(const base::Context& ctx, std::string_view server, std::string_view token,
                          std::string_view feed, int64_t after, std::string_view resume,
                          std::string_view device_id, const FrameFn& frame) = 0;
  // Uploads one batch of this device's session data.
  virtual Uploaded UploadDeviceData(const base::Context& ctx, std::string_view server,
                                    std::string_view token, std::string_view device_id,
                                    const DeviceBatch& batch) = 0;
};

// The failure an answer outside 2xx stands for: the envelope's ServerError, whole (FromEnvelope)
// or with its code, field and message only; without the envelope "the server did not answer:
// status <n>", of the kind ErrNoAnswer.
std::exception_ptr Refusal(const ServerAnswer& answer, bool whole);

// The server's address without its trailing "/" characters, then the path.
std::string ServerURL(std::string_view server, std::string_view path);
// The host of an address, with its port when the address gives one; the address itself when it
// does not read as one.
std::string HostOf(std::string_view address);

// Called with the refused login token and the server's message.
using RejectedFn = std::function<void(std::string_view token, std::string_view message)>;

// Tells the account link when the server refuses a login token.
class TokenRejections {
 public:
  virtual ~TokenRejections() = default;
  // Registers the one callback, replacing an earlier one. The client calls it whenever a call
  // made with a token fails with a ServerError of code UNAUTHENTICATED; the call's failure is
  // still returned to its caller.
  virtual void OnRejected(RejectedFn fn) = 0;
};

}  // namespace quav::port
