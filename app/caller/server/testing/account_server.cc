/*
 * Runs a scripted HTTP server for a client's tests and plays a long-lived event stream to it. A
 * request enters Scripted::Handle, which logs it, copies the script under the mutex, runs the
 * responder without it and has Raw turn the Reply into bytes. A device link opening that has no
 * responder becomes a Link instead. The Link's event methods put pieces in a queue, and Serve, run
 * as the answer's stream, takes them out, encodes them and writes them. Test threads and handlers
 * meet in the request log, the list of links and each link's own state, with condition variables
 * to wait on. Scripts, options and hooks count from the time a request is handled, so set them
 * before the client calls.
 */
#include "app/caller/server/testing/account_server.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpclient/test_certs.h"
#include "app/internal/httpclient/test_server.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "base/wait.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/envelope.h"
#include "server/api/model/feed.h"
#include "server/api/routes/routes.h"

namespace quav::server::testing {
namespace {

using httpclient::testing::AnswerWriter;
using httpclient::testing::Exchange;

// Shared by the whole process, so fresh ids stay distinct even between two servers in one test.
std::atomic<int> next_link_id{0};

// Compresses a stream piece by piece, each piece flushed so that the client can read it at once.
class Encoder {
 public:
  // The name is lowered once here, so "GZIP" picks gzip. A name that is neither gzip nor zstd
  // leaves both compressors unused, and Encode then hands the bytes back as they came.
  explicit Encoder(std::string_view encoding) : kind_(base::AsciiLower(encoding)) {
    if (kind_ == "gzip") {
      // Adding 16 to the window bits makes zlib write a gzip header and trailer rather than its
      // own wrapper. zs_ is zeroed at its declaration, which selects zlib's default allocators.
      deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    } else if (kind_ == "zstd") {
      cctx_ = ZSTD_createCCtx();
    }
  }
  ~Encoder() {
    if (kind_ == "gzip") deflateEnd(&zs_);
    if (cctx_ != nullptr) ZSTD_freeCCtx(cctx_);
  }
  // The compressor states are owned through plain C handles; a copy would free them twice.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // One Encoder serves one stream from start to end, since later pieces lean on the compressor's
  // state. With last set, the closing bytes of the format are written too, even for empty input,
  // and nothing may be encoded after that.
  std::string Encode(std::string_view bytes, bool last) {
    if (kind_ == "gzip") return Gzip(bytes, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (kind_ == "zstd") return Zstd(bytes, last ? ZSTD_e_end : ZSTD_e_flush);
    return std::string(bytes);
  }

 private:
  std::string Gzip(std::string_view bytes, int flush) {
    std::string out;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(bytes.size());
    char buf[16384];
    // A full buffer means deflate may have more to give, so it is called again with the same flush
    // until it leaves room. 40000 bytes of output take three rounds: 16384, 16384 and 7232.
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      deflate(&zs_, flush);
      out.append(buf, sizeof buf - zs_.avail_out);
    } while (zs_.avail_out == 0);
    return out;
  }
  std::string Zstd(std::string_view bytes, ZSTD_EndDirective end) {
    std::string out;
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    std::string buf(ZSTD_CStreamOutSize(), '\0');
    size_t left = 0;
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      // For flush and end the result is the number of bytes still held inside, so the loop runs on
      // until it is 0 and the input is used up. Stopping earlier would keep part of an event from
      // the client.
      left = ZSTD_compressStream2(cctx_, &o, &in, end);
      if (ZSTD_isError(left)) throw base::Error(ZSTD_getErrorName(left));
      out.append(buf.data(), o.pos);
    } while (left != 0 || in.pos < in.size);
    return out;
  }

  const std::string kind_;
  z_stream zs_{};
  ZSTD_CCtx* cctx_ = nullptr;
};

// One server-sent event: EventText("link", "{}") gives the lines "event: link" and "data: {}" and
// then the blank line that makes the client dispatch it. The data must be a single line, as a line
// break in it would end the data field.
std::string EventText(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// An empty field, a retry time of 0 or less and a null reason leave their members unset.
std::string EnvelopeJson(api::Code code, const std::string& message, const std::string& field,
                         int64_t retry_after_ms, const std::shared_ptr<const api::Reason>& reason) {
  api::ErrorResponse env;
  env.Error = std::make_shared<api::Error>();
  env.Error->Code = code;
  env.Error->Message = message;
  if (!field.empty()) env.Error->Field = field;
  if (retry_after_ms > 0) env.Error->RetryAfterMs = retry_after_ms;
  if (reason) env.Error->Reason = std::make_shared<api::Reason>(*reason);
  return api::ToJSON(env);
}

// Ends in Fatal instead of returning null, so a misspelt operation stops the test program at once
// rather than leaving a script that no request reaches.
const routes::Op* FindOp(std::string_view service, std::string_view name) {
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name != service) continue;
    for (const routes::Op& op : s.Ops) {
      if (op.Name == name) return &op;
    }
  }
  base::Fatal(fmt::format("account server: the route table has no {}.{}", service, name));
}

}  // namespace

// A member that is there with an empty value gives the same result as one that is absent.
std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

// Starts after the leading slash and steps from slash to slash. In "/devices/v1/devices/d1/revoke"
// the segments start at 1, 9, 12 and 20, so place 3 gives "d1". Because the loop also runs when
// from equals the length, a path that ends in a slash has an empty last segment.
std::string Request::Segment(size_t at) const {
  std::string_view rest = path;
  for (size_t from = 1, n = 0; from <= rest.size(); ++n) {
    size_t slash = rest.find('/', from);
    if (slash == std::string_view::npos) slash = rest.size();
    if (n == at) return std::string(rest.substr(from, slash - from));
    from = slash + 1;
  }
  return {};
}

Reply Reply::Json(std::string body, int status) {
  return Reply{status, std::move(body), {{"Content-Type", "application/json"}}};
}

Reply Reply::Refused(int status, api::Code code, std::string message, std::string field,
                     int64_t retry_after_ms, std::shared_ptr<const api::Reason> reason) {
  return Json(EnvelopeJson(code, message, field, retry_after_ms, reason), status);
}

Reply Reply::Bare(int status, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers) {
  return Reply{status, std::move(body), std::move(headers)};
}

Reply Reply::Silent() {
  Reply r;
  r.way = Way::kSilent;
  return r;
}

// The promise has to be larger than the body for the answer to be cut: Cut("{\"a\":", 100) sends 5
// bytes and leaves the client waiting for 95 more.
Reply Reply::Cut(std::string body, size_t promised) {
  Reply r = Json(std::move(body));
  r.way = Way::kCut;
  r.promised = promised;
  return r;
}

Reply Reply::Page(std::string html, int status) {
  Reply r{status, std::move(html), {{"Content-Type", "text/html; charset=utf-8"}}};
  r.way = Way::kForeign;
  return r;
}

Reply Reply::Large(size_t bytes) {
  Reply r = Json("");
  r.way = Way::kLarge;
  r.promised = bytes;
  return r;
}

Reply Reply::Garbage(std::string bytes) {
  Reply r;
  r.body = std::move(bytes);
  r.way = Way::kRaw;
  return r;
}

// Appends without looking for the name, so adding a header twice sends it twice. Silent and
// Garbage replies go out without their headers. The result refers to this object: after a call on
// a temporary, copy it within the same statement.
Reply& Reply::With(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::Positions(std::string text) { return With("Quav-Feed-Position", std::move(text)); }

// Fills the starting channels from the query. An "after" of "chat:12,flow:7" gives chat and flow,
// the text behind each colon being dropped; an item without a colon is taken whole. Any "open"
// member, whatever its value, adds the viewer channel.
Link::Link(Request opening, std::string encoding)
    : opening_(std::move(opening)), encoding_(std::move(encoding)) {
  std::string after = opening_.Param("after");
  for (std::string_view rest = after; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    channels_.emplace(item.substr(0, item.find(':')));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  for (const auto& [k, v] : opening_.query) {
    if (k == "open") channels_.emplace("viewer");
  }
}

std::string Link::Id() const {
  std::lock_guard lock(mu_);
  return id_;
}

// Only queues the bytes, so events may be written before the stream is being served; they wait in
// order. What is queued after End stays unread.
void Link::Send(std::string bytes) { pieces_.Push(Piece{std::move(bytes), false, false}); }

// The id is stored before the event is queued. A client can post a ChangeLink as soon as it has
// read the event, and ApplyChange must find the link by that id then.
void Link::Open(std::string id) {
  if (id.empty()) id = fmt::format("ln_{}", ++next_link_id);
  {
    std::lock_guard lock(mu_);
    id_ = id;
  }
  api::LinkEvent e;
  e.Link = id;
  Send(EventText("link", api::ToJSON(e)));
}

void Link::Started(std::string_view channel) {
  api::LinkEvent e;
  e.Channel = std::string(channel);
  Send(EventText("started", api::ToJSON(e)));
}

void Link::Frame(std::string_view channel, const api::FeedFrame& frame) {
  api::LinkEvent e;
  e.Channel = std::string(channel);
  e.Frame = std::make_shared<api::FeedFrame>(frame);
  Send(EventText("frame", api::ToJSON(e)));
}

void Link::Event(std::string_view name, std::string_view data) { Send(EventText(name, data)); }

void Link::Ended(std::string_view channel, std::string_view code, std::string_view field,
                 std::string_view message) {
  api::LinkEvent e;
  e.Channel = std::string(channel);
  if (!code.empty()) e.Code = std::string(code);
  if (!field.empty()) e.Field = std::string(field);
  if (!message.empty()) e.Message = std::string(message);
  Send(EventText("ended", api::ToJSON(e)));
}

// A single line break ends the line but not an event, so neither this nor a comment line makes the
// client dispatch anything. Raw can send half an event the same way.
void Link::Retry(std::string_view text) { Send(fmt::format("retry: {}\n", text)); }
void Link::Comment(std::string_view text) { Send(fmt::format(": {}\n", text)); }
void Link::Raw(std::string_view bytes) { Send(std::string(bytes)); }
// Goes through the queue like any event, so what was written before it is still sent first.
void Link::End() { pieces_.Push(Piece{"", true, false}); }

// The work is done in Serve, on the thread that owns the writer; this call queues the request and
// waits for the fill count to move.
bool Link::FillUntilStalled(const base::Context& ctx) {
  int before = 0;
  {
    std::lock_guard lock(mu_);
    // Read before the piece is queued. Read afterwards, it might already include this fill, and
    // the wait would then miss it.
    before = fills_;
  }
  pieces_.Push(Piece{"", false, true});
  std::unique_lock lock(mu_);
  if (!base::Wait(cv_, lock, ctx, [&] { return fills_ != before || closed_; })) return false;
  return stalled_;
}

std::set<std::string> Link::Channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}

std::vector<std::shared_ptr<api::ChangeLinkRequest>> Link::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// Compares the whole set as it stands at each wake, so a set that lasted only between two quick
// changes can go unseen. To follow such changes, wait with AwaitChanges and read Changes.
bool Link::AwaitChannels(const base::Context& ctx, const std::set<std::string>& want) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, ctx, [&] { return channels_ == want; });
}

// Counts from the opening of the link, not from this call; posts that came earlier count towards
// n.
bool Link::AwaitChanges(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, ctx, [&] { return changes_.size() >= n; });
}

// Also true after End, since Serve marks the link closed however its loop ends.
bool Link::AwaitClosed(const base::Context& ctx) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, ctx, [&] { return closed_; });
}

// Adding a channel the link has, or removing one it lacks, leaves the set as it is, but the post
// is still recorded and the waiters are still woken.
void Link::Change(const api::ChangeLinkRequest& req, bool auto_start) {
  // Before the change shows: what a test writes once it sees it comes after the start.
  if (auto_start && !req.Remove.value_or(false)) Started(req.Channel);
  {
    std::lock_guard lock(mu_);
    if (req.Remove.value_or(false)) {
      channels_.erase(req.Channel);
    } else {
      channels_.insert(req.Channel);
    }
    changes_.push_back(std::make_shared<api::ChangeLinkRequest>(req));
    cv_.notify_all();
  }
}

// Runs for the life of the stream and is the sole reader of the queue. It leaves when an end piece
// comes, when a write fails or when Pop gives nothing more.
void Link::Serve(AnswerWriter& w) {
  Encoder enc(encoding_);
  std::string pending;  // what a fill could not send yet: it goes before anything else
  auto write = [&](std::string_view bytes) {
    if (!pending.empty()) {
      if (!w.Write(pending)) return false;
      pending.clear();
    }
    return w.Write(bytes);
  };
  while (std::optional<Piece> piece = pieces_.Pop(w.context())) {
    if (piece->end) {
      // Writes the closing bytes of the compression format, without which the client would see a
      // compressed stream broken off rather than ended.
      write(enc.Encode("", true));
      break;
    }
    if (piece->fill) {
      const std::string line = ": " + std::string(1000, 'x') + "\n";
      bool stalled = false;
      // Far more than any buffers between hold; a client that reads it all never stalled.
      for (size_t sent = 0; sent < (size_t{256} << 20) && !w.context().Done();) {
        if (!pending.empty()) break;
        const size_t n = w.WriteSome(line);
        sent += n;
        // A short write is taken as the sign that the client stopped reading. A line is 1003
        // bytes; if 400 go out, the other 603 are kept in pending, or the next event would be
        // glued onto half a comment line.
        if (n < line.size()) {
          pending = line.substr(n);
          stalled = true;
          break;
        }
      }
      // The count and the result change under one lock, so the waiter that sees the new count
      // reads the result that belongs to it.
      std::lock_guard lock(mu_);
      ++fills_;
      stalled_ = stalled;
      cv_.notify_all();
      continue;
    }
    if (!write(enc.Encode(piece->bytes, false))) break;
  }
  std::lock_guard lock(mu_);
  // Set last and under the lock, it releases AwaitClosed and any fill that was never reached.
  closed_ = true;
  cv_.notify_all();
}

// The state behind AccountServer. It sits on the heap at a fixed address because the server's
// handler keeps a plain pointer to it.
struct AccountServer::Scripted {
  std::optional<httpclient::testing::TestCa> ca;
  std::string roots;
  routes::Matcher matcher = routes::NewMatcher({routes::ServerServices});
  mutable std::mutex mu;  // guards everything below but server
  mutable std::condition_variable_any cv;
  std::map<std::string, Responder, std::less<>> script;
  Responder other;
  std::optional<std::string> quav = "8";
  std::optional<std::string> qel = "8";
  LinkOptions link_options;
  LinkHooks link_hooks;
  // Grows only; the waits count on nothing being removed.
  std::vector<Request> requests;
  std::vector<std::shared_ptr<Link>> links;
  // Last, so that it stops first, ending the handlers that use the rest.
  std::unique_ptr<httpclient::testing::TestServer> server;

  // Takes mu, which is not recursive, so neither this nor Raw may be called with it held. The
  // values are read as the answer is made, so a SetContract inside a responder already shows in
  // that responder's own answer.
  std::vector<std::pair<std::string, std::string>> ContractHeaders() {
    std::vector<std::pair<std::string, std::string>> h;
    std::lock_guard lock(mu);
    if (quav) h.emplace_back("Quav-Contract", *quav);
    if (qel) h.emplace_back("Qel-Contract", *qel);
    return h;
  }

  // Turns a Reply into what goes on the wire. Whole and foreign answers are built by
  // httpclient::testing::Reply; for the others the bytes are put together here, because they break
  // the rules such an answer keeps.
  httpclient::testing::Answer Raw(const Reply& r) {
    if (r.way == Reply::Way::kSilent) {
      httpclient::testing::Answer a{"", true};
      a.stream = [](AnswerWriter& w) {
        std::mutex quiet;
        std::condition_variable_any never;
        std::unique_lock lock(quiet);
        // The predicate is never true and nobody notifies, so the wait ends only through the
        // context's stop token. That is what lets a held answer go when the server stops.
        never.wait(lock, w.context().stop(), [] { return false; });
      };
      return a;
    }
    if (r.way == Reply::Way::kRaw) return httpclient::testing::Answer{r.body, true};
    std::vector<std::pair<std::string, std::string>> headers;
    if (r.way != Reply::Way::kForeign) headers = ContractHeaders();
    headers.insert(headers.end(), r.headers.begin(), r.headers.end());
    if (r.way == Reply::Way::kCut) {
      // The length is the promised one, not the body's, and this mismatch is the whole point of
      // the reply.
      std::string head =
          fmt::format("HTTP/1.1 {} OK\r\nContent-Length: {}\r\n", r.status, r.promised);
      for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
      return httpclient::testing::Answer{head + "\r\n" + r.body, true};
    }
    if (r.way == Reply::Way::kLarge) {
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", r.promised);
      for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
      httpclient::testing::Answer a{head + "\r\n", true};
      // Sends pieces of 64 KiB until the promise is met: for 100000 bytes, 65536 and then 34464. A
      // failed write means the client is gone and ends it early.
      a.stream = [left = r.promised](AnswerWriter& w) mutable {
        std::string piece = R"({"a":")";
        piece.resize(64 << 10, 'x');
        while (left > 0) {
          const size_t n = std::min(left, piece.size());
          if (!w.Write(std::string_view(piece).substr(0, n))) return;
          left -= n;
          // The first piece opens a JSON string; from the second on it must be filler throughout,
          // or the opening would turn up again in the middle of the text.
          piece.assign(piece.size(), 'x');
        }
      };
      return a;
    }
    return httpclient::testing::Reply(r.status, r.body, headers);
  }

  // The op is put together as "service.Name", the same form On uses for its keys; the two must
  // stay alike or scripts are not found.
  Request Read(const Exchange& ex) {
    Request r;
    if (const routes::Op* op = matcher.Match(ex.method, ex.target)) {
      r.op = fmt::format("{}.{}", op->Service, op->Name);
    }
    r.method = ex.method;
    r.target = ex.target;
    std::string raw_query;
    base::http::ParseTarget(ex.target, &r.path, &raw_query);
    r.query = httpclient::ParseQuery(raw_query);
    r.header = ex.header;
    r.body = ex.body;
    return r;
  }

  // The request is logged before it is answered, so a waiting test may wake while the responder is
  // still running.
  httpclient::testing::Answer Handle(const Exchange& ex) {
    Request req = Read(ex);
    Responder responder;
    LinkOptions link_options_now;
    LinkHooks hooks;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      cv.notify_all();
      // Copies what the request needs, so that responders and hooks run without the lock and may
      // call the server's own methods, which take it. A later On leaves this request with the
      // responder it has.
      if (auto it = script.find(req.op); it != script.end()) responder = it->second;
      if (req.op.empty()) responder = other;
      link_options_now = link_options;
      hooks = link_hooks;
    }
    // A responder for devices.Link takes the place of the link altogether, gate and opened
    // included. Scripting an empty Responder brings the built-in link back.
    if (req.op == "devices.Link" && !responder) {
      if (hooks.gate) {
        if (std::optional<Reply> refused = hooks.gate(req)) return Raw(*refused);
      }
      return OpenLink(std::move(req), link_options_now, hooks.opened);
    }
    Reply reply = Reply::Bare(404, "404 page not found\n");
    if (responder) {
      // An exception in a responder reaches the client as a 500 with its text instead of leaving
      // the handler.
      try {
        reply = responder(req);
      } catch (const std::exception& e) {
        reply = Reply::Bare(500, e.what());
      }
    } else if (req.op == "devices.ChangeLink") {
      reply = Reply::Json("{}");
    }
    // Only a 2xx answer changes the link; a script that refuses with 409 leaves its channels
    // alone. The change is applied before the answer is returned, so once the client has the
    // answer the test can see the change.
    if (req.op == "devices.ChangeLink" && reply.status >= 200 && reply.status <= 299) {
      ApplyChange(req.body, link_options_now.auto_start, hooks.changed);
    }
    return Raw(reply);
  }

  httpclient::testing::Answer OpenLink(
      Request req, const LinkOptions& options,
      const std::function<void(const std::shared_ptr<Link>&)>& opened) {
    // Uses new because the constructor is private and make_shared could not reach it.
    auto link = std::shared_ptr<Link>(new Link(std::move(req), options.encoding));
    if (options.auto_start) {
      link->Open();
      for (const std::string& ch : link->Channels()) link->Started(ch);
    }
    // Runs before the link enters the list, so whoever gets it from AwaitLink finds the hook's
    // work done. Anything the hook writes follows the auto start events in the queue.
    if (opened) opened(link);
    {
      std::lock_guard lock(mu);
      links.push_back(link);
      cv.notify_all();
    }
    // The head gives no length, so the body ends where the connection does; that is how the client
    // notices End.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n";
    for (const auto& [k, v] : ContractHeaders()) head += fmt::format("{}: {}\r\n", k, v);
    if (!options.encoding.empty())
      head += fmt::format("Content-Encoding: {}\r\n", options.encoding);
    head += "\r\n";
    httpclient::testing::Answer a{std::move(head), true};
    // The captured pointer keeps the link alive for as long as it is being streamed, whatever the
    // test lets go of.
    a.stream = [link](AnswerWriter& w) { link->Serve(w); };
    return a;
  }

  // A body that does not parse changes nothing, and the reply is sent all the same.
  void ApplyChange(const std::string& body, bool auto_start,
                   const std::function<void(const std::shared_ptr<Link>&,
                                            const api::ChangeLinkRequest&)>& changed) {
    api::ChangeLinkRequest req;
    try {
      req = api::FromJSON<api::ChangeLinkRequest>(body);
    } catch (const std::exception&) {
      return;
    }
    std::vector<std::shared_ptr<Link>> all;
    {
      std::lock_guard lock(mu);
      // Works on a copy so that mu is free while the links take their own locks and the hook runs.
      // No early exit follows a match: two links opened with the same id both change.
      all = links;
    }
    for (const auto& l : all) {
      if (l->Id() != req.Link) continue;
      l->Change(req, auto_start);
      if (changed) changed(l, req);
    }
  }
};

AccountServer::AccountServer() : AccountServer(Options{}) {}

AccountServer::AccountServer(Options options) : s_(std::make_unique<Scripted>()) {
  httpclient::testing::TestServer::Options o;
  if (options.tls) {
    s_->ca.emplace("quav test account root");
    o.tls = s_->ca->Issue({"127.0.0.1"});
    base::AppendBase64(s_->roots, s_->ca->cert_pem());
  }
  // The server is made last, when the state is complete, since its handler uses that state from
  // the first request on.
  Scripted* s = s_.get();
  s_->server = std::make_unique<httpclient::testing::TestServer>(
      std::move(o), [s](const Exchange& ex, const base::Context&) { return s->Handle(ex); });
}

// Stops the server while s_ still points to the state, because a responder or hook that is still
// running may be inside a method that goes through s_.
AccountServer::~AccountServer() { s_->server.reset(); }

std::string AccountServer::Url() const { return s_->server->Url(""); }
std::string AccountServer::RootsBase64() const { return s_->roots; }

void AccountServer::On(std::string_view service, std::string_view op, Responder responder) {
  // Called for its check alone: it does not return for a name the table lacks.
  FindOp(service, op);
  std::lock_guard lock(s_->mu);
  s_->script[fmt::format("{}.{}", service, op)] = std::move(responder);
}

void AccountServer::Answer(std::string_view service, std::string_view op, Reply reply) {
  // The closure keeps the reply and copies it out for each request, so it answers any number of
  // them.
  On(service, op, [reply = std::move(reply)](const Request&) { return reply; });
}

void AccountServer::OnOther(Responder responder) {
  std::lock_guard lock(s_->mu);
  s_->other = std::move(responder);
}

void AccountServer::SetContract(std::optional<std::string> quav, std::optional<std::string> qel) {
  std::lock_guard lock(s_->mu);
  s_->quav = std::move(quav);
  s_->qel = std::move(qel);
}

// The encoding is fixed for a link when it opens, but auto_start is read again at each ChangeLink
// post and so affects links already open.
void AccountServer::SetLinkOptions(LinkOptions options) {
  std::lock_guard lock(s_->mu);
  s_->link_options = std::move(options);
}

// Replaces the three hooks together. To change one, start from Hooks() and set the rest back with
// it.
void AccountServer::SetLinkHooks(LinkHooks hooks) {
  std::lock_guard lock(s_->mu);
  s_->link_hooks = std::move(hooks);
}

AccountServer::LinkHooks AccountServer::Hooks() const {
  std::lock_guard lock(s_->mu);
  return s_->link_hooks;
}

std::vector<Request> AccountServer::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

std::vector<Request> AccountServer::RequestsOf(std::string_view op) const {
  std::vector<Request> out;
  std::lock_guard lock(s_->mu);
  for (const Request& r : s_->requests) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

// Counts from the start of the server, not from this call, and takes in requests that match no
// operation.
bool AccountServer::AwaitRequests(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(s_->mu);
  return base::Wait(s_->cv, lock, ctx, [&] { return s_->requests.size() >= n; });
}

// Finds the earliest match in the whole log, so it returns at once for a request that came before
// the call, and gives that same one each time.
Request AccountServer::AwaitRequest(const base::Context& ctx, std::string_view op) const {
  std::unique_lock lock(s_->mu);
  const Request* found = nullptr;
  base::Wait(s_->cv, lock, ctx, [&] {
    for (const Request& r : s_->requests) {
      if (r.op == op) {
        found = &r;
        return true;
      }
    }
    return false;
  });
  if (found == nullptr) throw base::Error(fmt::format("account server: no {} request came", op));
  // The pointer leads into the log's vector, which may move when it grows. The lock is held from
  // the match to this copy, so nothing can be added in between.
  return *found;
}

// n must be at least 1. Links stay in the list after they close, so a number keeps naming the same
// link.
std::shared_ptr<Link> AccountServer::AwaitLink(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(s_->mu);
  if (!base::Wait(s_->cv, lock, ctx, [&] { return s_->links.size() >= n; })) return nullptr;
  return s_->links[n - 1];
}

std::vector<std::shared_ptr<Link>> AccountServer::Links() const {
  std::lock_guard lock(s_->mu);
  return s_->links;
}

}  // namespace quav::server::testing
