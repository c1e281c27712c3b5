#include "base/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/url.h"

namespace quav::base::http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A request target's path and query as sent.
struct RawTarget {
  bool url = false;       // an absolute URL
  std::string_view path;  // empty for a URL without a path, or an opaque one ("mailto:x")
  std::optional<std::string_view> query;
};

RawTarget Raw(std::string_view target) {
  RawTarget out;
  std::string_view rest = target;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon.
  if (!rest.empty() && IsAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && (IsAlpha(rest[i]) || (rest[i] >= '0' && rest[i] <= '9') ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      out.url = true;
      rest.remove_prefix(i + 1);
      if (rest.substr(0, 2) == "//") {
        // The authority ends at the path or the query; it is not ours to check.
        size_t end = rest.find_first_of("/?", 2);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      }
    }
  }
  size_t q = rest.find('?');
  out.path = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = rest.substr(q + 1);
  if (out.url && (out.path.empty() || out.path[0] != '/')) out.path = {};
  return out;
}

}  // namespace

bool IsTokenChar(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::optional<std::string> CanonicalHeader(std::string_view name) {
  if (!IsToken(name)) return std::nullopt;
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {
// Whether a segment without a "/" in it is none: a dot segment or one with a NUL.
bool IsDotOrHasNul(std::string_view value, bool has_nul) {
  return has_nul || value == "." || value == "..";
}
}  // namespace

bool IsPathSegment(std::string_view value) {
  return value.find('/') == std::string_view::npos &&
         !IsDotOrHasNul(value, value.find('\0') != std::string_view::npos);
}

PathSegments SplitPath(std::string_view escaped_path) {
  PathSegments out;
  if (escaped_path.empty() || escaped_path[0] != '/') return out;
  std::string_view rest = escaped_path.substr(1);
  out.values.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) + 1);
  // One pass over the bytes: each segment's end, and whether it has an escape or a NUL, found in
  // the same look.
  const char* p = rest.data();
  const char* const end = p + rest.size();
  for (;;) {
    const char* seg = p;
    bool escaped = false;
    bool nul = false;
    for (; p != end && *p != '/'; ++p) {
      escaped |= *p == '%';
      nul |= *p == '\0';
    }
    const bool last = p == end;
    std::string_view sent(seg, static_cast<size_t>(p - seg));
    if (!sent.empty() || last) {
      if (!escaped) {
        // Nothing to decode: the segment is its text as sent, which has no "/".
        if (IsDotOrHasNul(sent, nul) && out.ok()) out.bad = out.values.size();
        out.values.emplace_back(sent);
      } else {
        std::optional<std::string> value = Unescape(sent, Escaping::kPath);
        if ((!value || !IsPathSegment(*value)) && out.ok()) out.bad = out.values.size();
        out.values.push_back(value ? std::move(*value) : std::string(sent));
      }
    }
    if (last) return out;
    ++p;
  }
}

std::string_view EscapedPath(std::string_view target) { return Raw(target).path; }

namespace {
// The room a header is given at its first field.
constexpr size_t kFirstFields = 4;
}  // namespace

void Header::Add(std::string_view name, std::string_view value) {
  // A request or an answer has a few fields: room for them at once, not one by one.
  if (fields_.capacity() == 0) fields_.reserve(kFirstFields);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldAscii(f.first, name); });
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFoldAscii(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) out.push_back(v);
  }
  return out;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values_) {
    if (n == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [n, v] : path_values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

PathSegments Request::Segments() const {
  std::string_view escaped = EscapedPath(target);
  if (split_ && split_from_ == escaped) return *split_;
  return SplitPath(escaped);
}

const PathSegments& Request::Segments() {
  std::string_view escaped = EscapedPath(target);
  if (!split_ || split_from_ != escaped) {
    split_ = SplitPath(escaped);
    split_from_.assign(escaped);
  }
  return *split_;
}

Request Request::Make(std::string method, std::string target, std::string body) {
  Request r;
  if (!ParseTarget(target, &r.path, &r.raw_query)) {
    throw base::Error(fmt::format("http: invalid request target {}", base::Quote(target)));
  }
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

bool ParseTarget(std::string_view target, std::string* path, std::string* raw_query) {
  if (target.empty()) return false;
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  path->clear();
  raw_query->clear();
  if (target == "*") {
    *path = "*";
    return true;
  }
  RawTarget raw = Raw(target);
  if (!raw.url && (raw.path.empty() || raw.path[0] != '/')) return false;
  if (raw.query) raw_query->assign(*raw.query);
  if (raw.path.empty()) return true;
  if (raw.path.find('%') == std::string_view::npos) {
    path->assign(raw.path);  // nothing to decode
    return true;
  }
  std::optional<std::string> decoded = Unescape(raw.path, Escaping::kPath);
  if (!decoded) return false;
  *path = std::move(*decoded);
  return true;
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.Headers();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void RecordingWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = headers_;
}

void RecordingWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  body_.append(bytes);
}

}  // namespace quav::base::http
