// A scripted account server for tests: a loopback HTTP server (plain, or TLS with a root of
// the test's own) that answers the account server's operations as a test scripts them, keeps
// a log of every request with waits on it, and plays the device link.
//
//   AccountServer server;
//   server.On("identity", "GetMe", [](const Request&) { return Reply::Json(R"({...})"); });
//   server.Answer("devices", "ListDevices", Reply::Refused(409, api::Code::VERSION_CONFLICT, "x"));
//   ... the client calls server.Url() ...
//   Request r = server.AwaitRequest(ctx, "identity.GetMe");
//
// Requests are bound to operations by the route table (the same matching the host's router
// does), so a script names an operation as the table does and never a path. An operation not
// scripted, and a path that is no operation, are answered 404 without the error envelope: a
// deployment that does not run it. Every answer carries the contract headers (generation 8)
// unless SetContract says otherwise; a script may also answer with silence, a cut answer, a
// web page, an answer too large to hold or bytes that are no HTTP (Reply::Silent, Cut, Page,
// Large, Garbage).
//
// The device link: GET /devices/v1/link opens a Link, which the test drives (Open, Started,
// Frame, Ended, Retry, Comment, End) or lets run by itself (LinkOptions::auto_start: the "link"
// event and a "started" for every channel of the opening and of each ChangeLink add). ChangeLink
// posts change the channels of the link they name. The stream is sent as the options say: plain,
// gzip or zstd, each event flushed as it is written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpclient/url.h"
#include "base/context.h"
#include "base/http.h"
#include "base/queue.h"
#include "server/api/model/codec.h"

namespace quav::api {
enum class Code : int64_t;
struct FeedFrame;
struct Reason;
struct ChangeLinkRequest;
}  // namespace quav::api

namespace quav::httpclient::testing {
class TestServer;
class TestCa;
class AnswerWriter;
}  // namespace quav::httpclient::testing

namespace quav::server::testing {

// One request as the server read it.
struct Request {
  std::string op;      // "service.Name" of the route table; empty when no operation matches
  std::string method;  // as sent
  std::string target;  // the path and query as sent
  std::string path;    // the path, percent-decoded
  httpclient::Query query;
  base::http::Header header;
  std::string body;

  // The first value of the query member; empty when it has none.
  std::string Param(std::string_view name) const;
  // The path's segment at that place, from 0 ("/devices/v1/devices/<id>/revoke": 3 is the id);
  // empty past the last.
  std::string Segment(size_t at) const;
};

// An answer of the script.
struct Reply {
  // How the answer goes out: whole, with the contract headers; or as what is not the account
  // server's answer, for the client's failures.
  enum class Way {
    kWhole,
    kSilent,   // nothing at all: the connection stays open and quiet until the client hangs up
    kCut,      // a head that promises more body than follows, then the connection closes
    kForeign,  // whole but without the contract headers: another program on that address
    kLarge,    // a 200 JSON head and `promised` bytes of body, made as they are sent
    kRaw,      // the body's bytes alone, no status line or head, then the connection closes
  };

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Way way = Way::kWhole;
  size_t promised = 0;  // kCut, kLarge: the Content-Length the head gives

  // A JSON body.
  static Reply Json(std::string body, int status = 200);
  // A record's JSON.
  template <class R>
  static Reply Record(const R& record, int status = 200) {
    return Json(api::ToJSON(record), status);
  }
  // A refusal in the server's error envelope; retry_after_ms 0 or less leaves it out.
  static Reply Refused(int status, api::Code code, std::string message, std::string field = "",
                       int64_t retry_after_ms = 0,
                       std::shared_ptr<const api::Reason> reason = nullptr);
  // A status without the envelope, from something in front of the server or a deployment
  // without the operation: a 404, a 502 page, a 429 or 503 with Retry-After.
  static Reply Bare(int status, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});
  // A server that takes the request and never answers it.
  static Reply Silent();
  // A 200 JSON answer whose head promises `promised` bytes but whose body breaks off after
  // `body`.
  static Reply Cut(std::string body, size_t promised);
  // A web page at the address: text/html, no contract headers, as a web server answers.
  static Reply Page(std::string html, int status = 200);
  // A 200 JSON answer of `bytes` bytes (an object that opens and then runs on), sent until the
  // client stops reading; the bytes are never held whole, so a test may ask for hundreds of MB.
  static Reply Large(size_t bytes);
  // Bytes that are no HTTP answer at all, sent as they are in place of one.
  static Reply Garbage(std::string bytes);

  // Adds a header.
  Reply& With(std::string name, std::string value);
  // The feed positions the answer reports ("chat=12,flow=7"), as Quav-Feed-Position.
  Reply& Positions(std::string text);
};

using Responder = std::function<Reply(const Request&)>;

// One device link the client opened.
class Link {
 public:
  // The opening request.
  const Request& Opening() const { return opening_; }
  // The link id, once the "link" event was sent.
  std::string Id() const;

  // Each writes one event (or line) to the stream and flushes it; nothing once the stream ended.
  // The "link" event with that id (a fresh one when empty).
  void Open(std::string id = "");
  void Started(std::string_view channel);
  void Frame(std::string_view channel, const api::FeedFrame& frame);
  // An event of that name whose data is the JSON text as it is.
  void Event(std::string_view name, std::string_view data);
  // "ended" for the channel; the code, field and message only when not empty.
  void Ended(std::string_view channel, std::string_view code = "", std::string_view field = "",
             std::string_view message = "");
  // A "retry: " line of that text, a comment line, any bytes.
  void Retry(std::string_view text);
  void Comment(std::string_view text);
  void Raw(std::string_view bytes);
  // Ends the answer's body: the client reads the end of the stream.
  void End();
  // Writes comment lines, unencoded, until the client stops reading and the connection's
  // buffers are full; true then, false when the stream ended first or ctx ends. For plain
  // streams (no encoding, no TLS).
  bool FillUntilStalled(const base::Context& ctx);

  // The channels the link carries now: those of the opening and of the ChangeLink adds, less
  // the removes.
  std::set<std::string> Channels() const;
  // The ChangeLink posts that named this link, in order.
  std::vector<std::shared_ptr<api::ChangeLinkRequest>> Changes() const;
  // Waits until the link carries exactly these channels; false when ctx ends first.
  bool AwaitChannels(const base::Context& ctx, const std::set<std::string>& want) const;
  // Waits until n ChangeLink posts named this link; false when ctx ends first.
  bool AwaitChanges(const base::Context& ctx, size_t n) const;
  // Waits until the client hung up or the server stopped; false when ctx ends first.
  bool AwaitClosed(const base::Context& ctx) const;

 private:
  friend class AccountServer;
  struct Piece {
    std::string bytes;
    bool end = false;
    bool fill = false;  // FillUntilStalled's work
  };
  Link(Request opening, std::string encoding);
  void Serve(httpclient::testing::AnswerWriter& w);
  void Change(const api::ChangeLinkRequest& req, bool auto_start);
  void Send(std::string bytes);

  const Request opening_;
  const std::string encoding_;  // the Content-Encoding sent, as given
  base::Queue<Piece> pieces_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable_any cv_;
  std::string id_;
  std::set<std::string> channels_;
  std::vector<std::shared_ptr<api::ChangeLinkRequest>> changes_;
  bool closed_ = false;
  int fills_ = 0;  // FillUntilStalled calls answered: 1 stalled, -1 the stream ended
  bool stalled_ = false;
};

class AccountServer {
 public:
  struct Options {
    bool tls = false;  // serve TLS with a certificate of a root of this server's own
  };
  struct LinkOptions {
    // The stream's Content-Encoding: "", "gzip" or "zstd" (in any case) compress it so; any
    // other value is sent as the header says but with the bytes plain.
    std::string encoding;
    // Sends the "link" event at the opening and "started" for every channel asked for.
    bool auto_start = true;
  };

  AccountServer();
  explicit AccountServer(Options options);
  // Stops, ending every link and every answer held back.
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // The base address: "http://127.0.0.1:<port>" (https with TLS).
  std::string Url() const;
  // The root that vouches for the TLS certificate, as the client's extra roots take it (base64
  // of the PEM); empty without TLS.
  std::string RootsBase64() const;

  // Scripts an operation of the route table (a name it lacks fails the test program).
  void On(std::string_view service, std::string_view op, Responder responder);
  void Answer(std::string_view service, std::string_view op, Reply reply);
  // Answers the requests that match no operation of the table (paths the server serves beside
  // it, such as a device's uploaded messages).
  void OnOther(Responder responder);
  // The contract headers of every answer from now on; none leaves the header out.
  void SetContract(std::optional<std::string> quav, std::optional<std::string> qel);
  void SetLinkOptions(LinkOptions options);
  // What a test decides of each device link opening the script leaves to the server (no
  // responder of devices.Link): `gate` answers it with a refusal instead of the stream, or with
  // none lets it open; `opened` is then called with the link, after its auto start and before
  // its stream is served. `changed` is called with the link a ChangeLink post named, after the
  // change (and its auto start) was applied.
  struct LinkHooks {
    std::function<std::optional<Reply>(const Request&)> gate;
    std::function<void(const std::shared_ptr<Link>&)> opened;
    std::function<void(const std::shared_ptr<Link>&, const api::ChangeLinkRequest&)> changed;
  };
  void SetLinkHooks(LinkHooks hooks);
  // The hooks set now, so that one who adds to them can keep what was there.
  LinkHooks Hooks() const;

  std::vector<Request> Requests() const;
  // The requests of one operation ("identity.GetMe").
  std::vector<Request> RequestsOf(std::string_view op) const;
  // Waits until n requests came in all; false when ctx ends first.
  bool AwaitRequests(const base::Context& ctx, size_t n) const;
  // Waits for the first request of the operation; throws base::Error when ctx ends first.
  Request AwaitRequest(const base::Context& ctx, std::string_view op) const;

  // The n-th link opened (from 1), waiting for it; null when ctx ends first.
  std::shared_ptr<Link> AwaitLink(const base::Context& ctx, size_t n = 1) const;
  std::vector<std::shared_ptr<Link>> Links() const;

 private:
  struct Scripted;
  httpclient::testing::TestServer& Server() const;

  std::unique_ptr<Scripted> s_;
};

}  // namespace quav::server::testing
