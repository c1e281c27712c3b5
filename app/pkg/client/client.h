// The host client: the one handle through which programs reach the host's local API, over the
// host's Unix-domain socket, through its loopback web workbench (workbench.h) or straight onto a
// handler in the same process. It speaks HTTP/1.1
// with JSON bodies and keeps no state between calls, so one Client may serve many threads.
//
//   auto c = client::Client::NewSocketWith(socket, [&] { return token_now(); });
//   api::ReadSessionResult out;
//   c.Do(ctx, "GET", "/session/v1/sessions/s1", {}, nullptr, &out);
//
// A failure answer is thrown as client::Error (error.h); a failure to reach the host or to read a
// usable answer as a base::Error of ErrDeviceUnavailable's kind, and a defect of a success answer
// as one of ErrMalformedResponse's. Nothing is retried here: callers decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/error.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "server/api/model/record.h"

namespace quav::httpclient {
struct Request;
struct Response;
}  // namespace quav::httpclient

namespace quav::api {
struct AccountSettingResult;
struct HostedAgentResult;
struct ImportConversationsRequest;
struct ImportConversationsResult;
struct ImportMemoriesResult;
struct ListOrgSettingsResult;
struct WaitAccountResult;
struct WriteMeta;
enum class SessionOpKind : int64_t;
}  // namespace quav::api

namespace quav::client {
struct FoundElsewhere;
struct ImportPreview;
struct KeptOut;
struct MemoryDocument;
struct SentElsewhere;
// A fresh command id for each write of a call that writes several times; throws when it cannot
// make one.
using CommandIDSource = std::function<std::string()>;
}  // namespace quav::client
#include "app/pkg/client/calls_fwd.inc"

namespace quav::client {

// The base addresses of the two transports. Their host names are placeholders that nothing
// resolves and the host does not look at.
inline constexpr std::string_view kSocketBase = "http://quav-host";
inline constexpr std::string_view kInProcessBase = "http://quav-in-process";

// The most bytes of an answer's body read; a longer one is cut there and then fails to decode.
inline constexpr int64_t kMaxAnswerBytes = int64_t{8} << 20;

// The bearer token to send with the next request; empty sends none.
using TokenSource = std::function<std::string()>;

// Query pairs; a name may come more than once. Sent with the names sorted, the values of one name
// in the order given.
using Query = std::vector<std::pair<std::string, std::string>>;

// Runs before every request of Do and DoJSON, in the caller's thread, with the method, the
// request's path and query (without the base address) and the encoded body (none without one).
// Whatever it throws is the call's failure, unchanged, and nothing is sent.
using HoldHook =
    std::function<void(const base::Context& ctx, std::string_view method, std::string_view target,
                       const std::optional<std::string_view>& body)>;

// Checks a success answer and decodes it into rec, a new record of type desc (none: only the
// checks of the body itself). The body must be a JSON object that the ordinary decoding reads;
// the record's required fields, in nested records and lists of records too, must be present and
// not null. Every defect throws an ErrMalformedResponse failure.
void DecodeResult(std::string_view body, const api::model::RecordDesc* desc, void* rec);

// How a client over HTTP reaches the host: the socket's transport, or the workbench's
// (workbench.h).
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request; any status is an answer. Throws httpclient::Error when no answer came,
  // or the transport's own refusal as a client::Error.
  virtual httpclient::Response RoundTrip(const base::Context& ctx, httpclient::Request request) = 0;
  virtual void CloseIdleConnections() = 0;
};

// One data line of an event stream: the current event's name (empty when none) and the line's
// data, which lives for the call only. What it throws ends the stream.
using EventCallback = std::function<void(std::string_view event, std::string_view data)>;

// Ends a held stream and waits for its thread; later calls, from any thread, do nothing.
using Release = std::function<void()>;

class Client {
 public:
  // Over the host's socket at that path; every request dials a connection of its own, and the
  // request's context is its only time limit.
  static Client NewSocket(std::string socket, std::string token);
  static Client NewSocketWith(std::string socket, TokenSource token);
  // Each request served by the handler in the caller's thread; no token.
  static Client NewInProcess(std::shared_ptr<base::http::Handler> handler);
  // Through the web workbench whose launch address (with its one-time code) this is: the code
  // is exchanged for the workbench's cookie under ctx (workbench.h).
  static Client NewWorkbench(const base::Context& ctx, std::string_view launch);

  // A copy whose hold hook is this one (any earlier hook replaced); it shares this client's
  // transport and token source.
  Client Holding(HoldHook hook) const;

  // The base address requests go to; never ends in "/".
  const std::string& base() const { return base_; }
  // The socket path of a socket client; empty for an in-process one.
  const std::string& socket() const { return socket_; }
  // The token the next request would carry.
  std::string Token() const { return token_ ? token_() : std::string(); }

  // One call: method, path (escaped, without the query), query, the record to send or none, and
  // the record a success answer is decoded into (null: the answer is only checked). The result
  // is set only when the whole answer passed its checks.
  template <class Res>
  void Do(const base::Context& ctx, std::string_view method, std::string_view path,
          const Query& query, std::nullptr_t, Res* result) const {
    DoRecord(ctx, method, path, query, nullptr, nullptr, result);
  }
  template <class Req, class Res>
  void Do(const base::Context& ctx, std::string_view method, std::string_view path,
          const Query& query, const Req* body, Res* result) const {
    DoRecord(ctx, method, path, query, body ? &Req::kDescription : nullptr, body, result);
  }

  // The same call for records known by their descriptions only: body is a record of type
  // body_desc (none when body_desc is null), and a success answer that passed its checks is
  // decoded into a new record of type result_desc, which then replaces *result; a failure leaves
  // *result as it was.
  void DoDesc(const base::Context& ctx, std::string_view method, std::string_view path,
              const Query& query, const api::model::RecordDesc* body_desc, const void* body,
              const api::model::RecordDesc& result_desc, std::shared_ptr<void>* result) const;

  // The same call with the body as JSON text; answers the text of a success answer, which is a
  // JSON object.
  std::string DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                     const Query& query, const std::optional<std::string>& body) const;

  // One bound call: the method, the path with its query already encoded (as routes::Op::Bind
  // gives it) and the body's JSON or none; a success answer decoded once into a new Res with
  // its required-field check. The typed steps of typed.h rest on it.
  template <class Res>
  Res DoBound(const base::Context& ctx, std::string_view method, std::string_view target,
              const std::optional<std::string>& body) const {
    std::string answer = Exchange(ctx, method, target, {}, body);
    Res result;
    DecodeResult(answer, &Res::kDescription, &result);
    return result;
  }

  // Reads the event stream that GET path answers, handing each data line to the callback in
  // this thread, in order. Returns when the stream ends, ctx ends (no failure either way) or the
  // callback throws (its failure, unchanged). A refusal is thrown as Do throws it (stream.h).
  void Stream(const base::Context& ctx, std::string_view path, const Query& query,
              const EventCallback& callback) const;
  // Holds the host through the event stream that GET path answers, drained by a thread of its
  // own until the release is called, ctx ends or the host ends the stream. `within` bounds the
  // wait for the answer's head. It is how a workbench client holds its host: the request
  // carries Accept only, and the workbench's transport adds its cookie and origin.
  Release HoldStream(const base::Context& ctx, std::string_view path, base::Duration within) const;

  // Closes the connections kept for reuse: a workbench's; a socket keeps none.
  void CloseIdleConnections() const;

  // Calls that combine several operations or add a decision of their own (composite.h,
  // memdoc.h; composite.cc, memdoc.cc, imports.cc).
  api::WaitAccountResult WaitAccount(const base::Context& ctx,
                                     const api::WaitAccountResult* previous, int32_t wait_ms) const;
  std::map<std::string, std::string> Usernames(const base::Context& ctx,
                                               const std::vector<std::string>& ids) const;
  api::ListOrgSettingsResult ListOrgSettings(const base::Context& ctx,
                                             const std::string& org) const;
  api::AccountSettingResult SetOrgSetting(const base::Context& ctx, const std::string& org,
                                          const std::string& name, const std::string& value) const;
  api::AccountSettingResult ResetOrgSetting(const base::Context& ctx, const std::string& org,
                                            const std::string& name) const;
  bool OrgKeptOutOfMemory(const base::Context& ctx, const std::string& org) const;
  KeptOut ProjectKeptOutOfMemory(const base::Context& ctx, const std::string& project_id) const;
  KeptOut SessionKeptOutOfMemory(const base::Context& ctx, const std::string& session_id) const;
  api::HostedAgentResult PauseAgent(const base::Context& ctx, const std::string& name,
                                    std::shared_ptr<api::WriteMeta> write_meta) const;
  api::HostedAgentResult ResumeAgent(const base::Context& ctx, const std::string& name,
                                     std::shared_ptr<api::WriteMeta> write_meta) const;
  FoundElsewhere SessionElsewhere(const base::Context& ctx, const std::string& session_id) const;
  SentElsewhere OpElsewhere(const base::Context& ctx, const std::string& session_id,
                            api::SessionOpKind kind,
                            std::shared_ptr<api::WriteMeta> write_meta) const;
  MemoryDocument ExportDocument(const base::Context& ctx, base::Duration limit) const;
  ImportPreview PreviewImport(const base::Context& ctx, base::Duration limit,
                              const std::vector<std::string>& parts) const;
  api::ImportMemoriesResult ImportPreviewed(const base::Context& ctx, base::Duration limit,
                                            const std::vector<std::string>& parts,
                                            const std::vector<std::string>& fingerprints,
                                            const CommandIDSource& command_id) const;
  api::ImportConversationsResult ImportConversations(
      const base::Context& ctx, const api::ImportConversationsRequest& request) const;
  // The typed calls, one method per call of calls.tsv. Each takes the caller's context first,
  // returns its result record and throws its failure; a request passed in is never changed.
#include "app/pkg/client/calls.inc"

  // The calls of calls.tsv written by hand (calls_custom.cc).

  // link.SignIn: needs write_meta.command_id, then sent as a read. An answer without a challenge
  // must carry the receipt of that command id; one with a challenge is returned unexamined.
  api::SignInResult SignIn(const base::Context& ctx, const api::SignInRequest& request) const;
  // session.ListHarnesses asking for the harnesses' models as well.
  api::ListHarnessesResult ListHarnessModels(const base::Context& ctx) const;
  // chat.GetChat: the chat, with its messages after the sequence number `after` when positive.
  api::GetChatResult GetChat(const base::Context& ctx, const std::string& id, int64_t after) const;
  // sessions.ListSessionMeta; each text filter that is present but empty is left out.
  api::ListSessionMetaResult ListSessionMeta(const base::Context& ctx,
                                             const api::ListSessionMetaRequest& request) const;
  // sessions.ListAgents: the agents matching the first query when there is one that is not
  // empty, else all of them; later queries are ignored.
  api::ListAgentsResult ListAgents(const base::Context& ctx,
                                   const std::vector<std::string>& queries = {}) const;
  // sessions.ListAgents of one subject; an empty subject is sent as it is.
  api::ListAgentsResult SubjectAgents(const base::Context& ctx, const std::string& subject) const;
  // sessions.ListDeviceSessions: one device's sessions, of one project when it is not empty.
  api::ListDeviceSessionsResult ListDeviceSessions(const base::Context& ctx,
                                                   const std::string& device,
                                                   const std::string& project) const;
  // sessions.ListSessionCopies: the account's copies of those sessions (the ids in the body).
  api::ListSessionCopiesResult ListSessionCopies(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) const;
  // sessions.ListSessionCopyMessages: the messages after `after` when it is above 0, at most
  // `limit` when it is above 0.
  api::ListSessionCopyMessagesResult ListSessionCopyMessages(const base::Context& ctx,
                                                             const std::string& session,
                                                             int64_t after, int32_t limit) const;
  // The same operation's newest page, at most `limit` messages when it is above 0.
  api::ListSessionCopyMessagesResult LatestSessionCopyMessages(const base::Context& ctx,
                                                               const std::string& session,
                                                               int32_t limit) const;

 private:
  Client() = default;

  template <class Res>
  void DoRecord(const base::Context& ctx, std::string_view method, std::string_view path,
                const Query& query, const api::model::RecordDesc* body_desc, const void* body,
                Res* result) const {
    std::string answer = Exchange(ctx, method, path, query, Encode(body_desc, body));
    if (result == nullptr) {
      DecodeResult(answer, nullptr, nullptr);
      return;
    }
    // Decoded into a new record so that a failure leaves the caller's as it was.
    Res fresh;
    DecodeResult(answer, &Res::kDescription, &fresh);
    *result = std::move(fresh);
  }

  static std::optional<std::string> Encode(const api::model::RecordDesc* desc, const void* rec);
  // Sends the request and answers the body of a success answer; throws for every other outcome.
  std::string Exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                       const Query& query, const std::optional<std::string>& body) const;

  std::string base_;
  std::string socket_;
  TokenSource token_;
  HoldHook hold_;
  std::shared_ptr<base::http::Handler> handler_;
  std::shared_ptr<Transport> http_;
};

}  // namespace quav::client
