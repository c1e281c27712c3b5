/*
 * Serves tree files, plain or gzipped, from entries worked out once per name. Files::Serve gets
 * the entry from Encoding, where the first caller reads, types and compresses the file while later
 * callers wait on the entry. It then picks a form by AcceptsGzip and hands the bytes to the
 * content server, through Whole when they are compressed. A finished entry no longer changes and
 * is read without a lock; a failed one is removed from the map.
 */
#include "app/internal/gzipped/gzipped.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/httpcontent/content.h"
#include "app/internal/httpcontent/media_type.h"
#include "base/ascii.h"
#include "base/error.h"

namespace quav::gzipped {

namespace {

// The endings of the files worth compressing.
constexpr std::array<std::string_view, 14> kCompressible = {
    ".js",  ".mjs", ".css", ".html", ".htm", ".svg", ".json",
    ".map", ".txt", ".xml", ".wasm", ".ico", ".ttf", ".otf"};

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The ending of the name's last element: from its last "." on; none without one.
std::string_view Ending(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no ending.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  return name.substr(dot);
}

bool Compressible(std::string_view name) {
  std::string ending = base::AsciiLower(Ending(name));
  for (std::string_view e : kCompressible) {
    if (e == ending) return true;
  }
  return false;
}

// A q value of 0, or one that is no number, refuses the coding; only the first q counts.
bool Positive(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = params.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = p.find('=');
    std::string_view key = Trim(p.substr(0, eq));
    if (!base::EqualFoldAscii(key, "q")) continue;
    // Copied into a string because strtod needs a terminating NUL.
    std::string value(eq == std::string_view::npos ? std::string_view() : Trim(p.substr(eq + 1)));
    if (value.empty()) return false;
    char* end = nullptr;
    double q = std::strtod(value.c_str(), &end);
    // Text left after the number makes the value no number: "0.5x" refuses.
    if (end != value.c_str() + value.size()) return false;
    return q > 0;
  }
  return true;
}

}  // namespace

bool AcceptsGzip(const base::http::Header& headers) {
  std::optional<bool> star;
  for (const std::string& value : headers.Values("Accept-Encoding")) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      size_t semi = element.find(';');
      std::string coding = base::AsciiLower(Trim(element.substr(0, semi)));
      std::string_view params =
          semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
      // Returns at once, so an explicit gzip element outranks "*" wherever it stands: "*;q=0,
      // gzip" accepts, and "gzip;q=0, *" refuses.
      if (coding == "gzip" || coding == "x-gzip") return Positive(params);
      if (coding == "*") star = Positive(params);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return star.value_or(false);
}

std::string ContentType(std::string_view name, std::string_view bytes) {
  std::string type = httpcontent::TypeByExtension(Ending(name));
  if (!type.empty()) return type;
  return httpcontent::DetectMediaType(bytes.substr(0, httpcontent::kSniffBytes));
}

std::string Gzip(std::string_view bytes) {
  z_stream zs{};
  // 16 over the window bits asks for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw base::Error("gzipped: the compressor did not start");
  }
  // deflateBound gives the largest size the output can reach, so a single deflate call with
  // Z_FINISH can complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream, and cuts the buffer to the bytes
  // written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw base::Error("gzipped: the compressor failed");
  return out;
}

void Whole::WriteHeader(int status) {
  // Headers are adjusted on the first call only, and before it is passed on, since they go out
  // with the status.
  if (!wrote_) {
    wrote_ = true;
    if (status == 200) w_.Headers().Set("Content-Length", length_);
    if (status != 200 && status != 206) w_.Headers().Del("Content-Encoding");
  }
  w_.WriteHeader(status);
}

void Whole::Write(std::string_view bytes) {
  // A body without a status means 200, and going through WriteHeader here sets the compressed
  // length.
  if (!wrote_) WriteHeader(200);
  w_.Write(bytes);
}

std::shared_ptr<Files::Encoded> Files::Encoding(const std::string& name,
                                                std::optional<std::string>* plain) {
  std::shared_ptr<Encoded> e;
  {
    // mu_ covers only the map lookup, so a slow file does not hold up requests for others.
    std::lock_guard lock(mu_);
    std::shared_ptr<Encoded>& slot = made_[name];
    if (!slot) slot = std::make_shared<Encoded>();
    e = slot;
  }
  std::unique_lock lock(e->mu);
  if (e->state == Encoded::State::kNew) {
    // This call works the entry out; the others wait for it without the lock held.
    e->state = Encoded::State::kRunning;
    lock.unlock();
    std::optional<std::string> gz;
    std::string ctype;
    std::exception_ptr err;
    try {
      std::string bytes = fsys_->Read(name);
      ctype = ContentType(name, bytes);
      if (Compressible(name)) {
        std::string packed = Gzip(bytes);
        // A copy that is not smaller is dropped: 100 bytes packed into 110 leave gz absent, and
        // the file is served plain.
        if (packed.size() < bytes.size()) gz = std::move(packed);
      }
      *plain = std::move(bytes);
    } catch (...) {
      err = std::current_exception();
    }
    lock.lock();
    e->gz = std::move(gz);
    e->ctype = std::move(ctype);
    e->err = err;
    e->state = Encoded::State::kDone;
    e->done.notify_all();
  } else {
    e->done.wait(lock, [&] { return e->state == Encoded::State::kDone; });
  }
  std::exception_ptr err = e->err;
  // Released before mu_ is taken, so this function never holds both locks.
  lock.unlock();
  if (err) {
    // Forgotten, so that the next request reads the file again.
    std::lock_guard made_lock(mu_);
    auto it = made_.find(name);
    // Every waiter of a failed entry comes here, and by then a new request may have put a fresh
    // entry under the name; the comparison keeps that one.
    if (it != made_.end() && it->second == e) made_.erase(it);
    std::rethrow_exception(err);
  }
  return e;
}

void Files::Serve(base::http::ResponseWriter& w, const base::http::Request& r,
                  const std::string& name) {
  std::optional<std::string> plain;
  std::shared_ptr<Encoded> e = Encoding(name, &plain);
  // Once done, the entry's fields no longer change.
  const bool send_gzip = e->gz.has_value() && AcceptsGzip(r.header);
  // Reads again when another call worked out the entry. This precedes the first header change, so
  // a failure leaves the answer untouched.
  if (!send_gzip && !plain) plain = fsys_->Read(name);
  base::http::Header& h = w.Headers();
  h.Set("Content-Type", e->ctype);
  // Set on the plain answer too, because a cache must know that the other form exists.
  if (e->gz) h.Add("Vary", "Accept-Encoding");
  if (send_gzip) {
    h.Set("Content-Encoding", "gzip");
    Whole whole(w, std::to_string(e->gz->size()));
    httpcontent::ServeBytes(whole, r, *e->gz);
    return;
  }
  httpcontent::ServeBytes(w, r, *plain);
}

}  // namespace quav::gzipped
