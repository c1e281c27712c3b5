// The host's one road to the account server: Client implements the port Server (every call the
// modules make) and TokenRejections (the account link hears of every refused token).
//
// Every exchange goes through one Transport (transport.h), which stamps the contract generation
// and the user agent. The typed calls of the port are its route-bound calls over Call: each
// binds its request to the route table's operation, sends it as JSON and reads the result
// record from at most 4 MiB of answer (or the call's limit). Their failures, and those of every
// JSON exchange, are the port's records (app/port/errors.h):
//
//   - the server's refusal in its error envelope (any status): ServerError;
//   - 404 without the envelope: NotServed; 429 and 503 without it: a busy Unreachable with the
//     Retry-After seconds; any other status without it: Unreachable with the status;
//   - no answer (no connection, TLS, the 30 s limit, the caller's context): Unreachable with the
//     transport's failure as its cause;
//   - what is not HTTP at all, and a 2xx answer longer than the call's limit (read no further):
//     link.server_answer_unreadable, saying which;
//   - a 2xx answer of a server whose contract generation is below this program's: ServerError
//     FAILED_PRECONDITION on "contract" (link.server_too_old);
//   - a body that could not be read: a failure of the kind ErrNoAnswer; one that does not read
//     as the result record: the JSON reader's failure.
//
// Nothing is retried here; the retry times travel in the failures. An UNAUTHENTICATED refusal
// of a call made with a token calls the OnRejected callback with that token and the server's
// message before the caller gets the failure.
//
// The event streams (events.h) and the device link (link.cc) carry the feeds: one link per
// server address, token and device, opened when its first channel is asked for, carrying every
// feed asked of it as a channel, each delivered in order to its caller's callback by a task of
// its own through a queue of 64 frames. The client owns those tasks; they end when it goes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/server.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::base {
class Tasks;
class TimeSource;
}  // namespace quav::base

namespace quav::api {
struct SettingField;
}  // namespace quav::api

namespace quav::httpclient {
struct ProxySettings;
}  // namespace quav::httpclient

namespace quav::server {

class Transport;

struct ClientOptions {
  // The idle time: an event stream that sends no data line for this long is ended as quiet, and
  // connections are probed with TCP keepalive from half of it. 0 or less: 60 s.
  base::Duration Idle{};
  // The clock of the idle timer, the link's pause before an opening and the wait for a
  // channel's start; none: the system's.
  base::TimeSource* Clock = nullptr;
  // Extra trusted roots, base64 of PEM; none: the build's (transport.h).
  std::optional<std::string> ExtraRoots{};
  // None: the process environment's.
  std::shared_ptr<const httpclient::ProxySettings> Proxy{};
};

// What an event stream's handler is given: the current event name and one data line.
using EventFn = std::function<void(std::string_view event, std::string_view data)>;

class Client : public port::Server, public port::TokenRejections {
 public:
  explicit Client(ClientOptions options = {});
  // Ends every device link and waits for the client's tasks.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A client with that idle time and the defaults otherwise.
  static std::unique_ptr<Client> NewIdle(base::Duration idle);

  // The idle time in force (60 s for 0 or less).
  base::Duration Idle() const { return idle_; }

  // port::TokenRejections: replaces any earlier callback.
  void OnRejected(port::RejectedFn fn) override;

  // Every account setting of the four services that keep them (chat, devices, memory, voice),
  // in that order; the first failure ends the listing.
  std::vector<std::shared_ptr<api::SettingField>> ListAccountSettings(const base::Context& ctx,
                                                                      std::string_view server,
                                                                      std::string_view token);

  // port::Server: the raw call, which every route-bound call goes through (a call's Limit and
  // Json are kept: the answer bytes read, and a success that opens with "<" refused as a web
  // page), and the calls that are not one route-bound call.
  port::ServerAnswer Call(const base::Context& ctx, std::string_view server, std::string_view token,
                          const port::ServerCall& call) override;
  port::DeviceRecordList DeviceRecords(const base::Context& ctx, std::string_view server,
                                       std::string_view token, std::string_view device_id,
                                       std::string_view kind, std::string_view key) override;
  void FollowSessions(const base::Context& ctx, std::string_view server, std::string_view token,
                      const std::vector<std::string>& sessions,
                      const port::FrameFn& frame) override;
  base::Duration ReportStatus(
      const base::Context& ctx, std::string_view server, std::string_view token,
      std::string_view device_id,
      const std::vector<std::shared_ptr<api::SessionStatusNow>>& statuses) override;
  std::shared_ptr<api::AccountSettingResult> ResetAccountSetting(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::ResetAccountSettingRequest& req) override;
  std::shared_ptr<api::AccountSettingResult> SetAccountSetting(
      const base::Context& ctx, std::string_view server, std::string_view token,
      const api::SetAccountSettingRequest& req) override;
  void StreamFeed(const base::Context& ctx, std::string_view server, std::string_view token,
                  std::string_view feed, int64_t after, std::string_view resume,
                  std::string_view device_id, const port::FrameFn& frame) override;
  port::Uploaded UploadDeviceData(const base::Context& ctx, std::string_view server,
                                  std::string_view token, std::string_view device_id,
                                  const port::DeviceBatch& batch) override;

  // One JSON exchange: sends the body (none for none) with the token (none when empty) and
  // answers the body of a 2xx answer, at most `limit` bytes of it (what lies beyond is not
  // read, so an over-long answer fails in the reader). Fails as the header says.
  std::string Exchange(const base::Context& ctx, std::string_view method, std::string_view server,
                       std::string_view path, std::string_view token,
                       const std::optional<std::string>& body, size_t limit);

  // Reads the event stream at the path: hands each data line to the handler under the last
  // event name, until the stream ends, so it never returns normally: it throws the handler's
  // failure or the context's unchanged, a refusal as Exchange does, or a failure of the kind
  // ErrNoAnswer (the stream went quiet for the idle time, broke, or was ended by the server; in
  // the last two cases inside a ReconnectAfter when the server named a retry time). `name` says
  // in those failures what was read. `on_read`, when set, runs each time the handler has been
  // given every whole line that has come, before the stream waits for more: a handler that holds
  // back work until then (a wake-up, a flush) does it there.
  // The idle time counts from the last data line. The lines of one piece of the body come at
  // once, so the clock is read for the first of them only: a handler that waited while handling
  // a line (for room in a queue) sets *waited, and the next line reads the clock again.
  [[noreturn]] void Events(const base::Context& ctx, std::string_view server, std::string_view path,
                           std::string_view token, std::string_view name, const EventFn& handler,
                           const std::function<void()>& on_read = {}, bool* waited = nullptr);

  // Calls the rejection callback when the token is not empty and err is, or wraps, a
  // ServerError of code UNAUTHENTICATED.
  void Checked(std::string_view token, const std::exception_ptr& err);

  // The clock of the idle timer, the link's pause and the start wait.
  base::TimeSource& clock() const { return *clock_; }

 private:
  class Links;
  friend class Links;

  std::string SettingPath(const base::Context& ctx, std::string_view server, std::string_view token,
                          std::string_view name);

  std::unique_ptr<Transport> transport_;
  base::Duration idle_;
  base::TimeSource* clock_;
  mutable std::mutex rejected_mu_;  // guards rejected_
  std::shared_ptr<const port::RejectedFn> rejected_;
  std::unique_ptr<Links> links_;
  // Last, so that it goes first: the link tasks it runs use everything above.
  std::unique_ptr<base::Tasks> tasks_;
};

}  // namespace quav::server
