/*
 * Turns a request record into a path, query and body, and turns a method and URI back into the
 * operation that answers them. Both directions start from the same table paths: MapSegments walks
 * one, and its callback decides what replaces each ":name" segment. Bind writes the record to JSON
 * first and reads the members back from that text, so paths and queries carry the wire names and
 * wire spellings. NewMatcher registers each distinct pattern on a router and keeps the operations
 * by registration index, which Match uses. The remaining code registers handlers under table
 * patterns and refuses records that lack a required nested record.
 */
#include "server/api/routes/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/access.h"
#include "server/api/model/codec.h"

namespace quav::routes {
namespace {

namespace json = base::json;
namespace model = api::model;

// Calls fn(segment, is_param) for each "/"-separated segment of a table path, in order.
template <class Fn>
std::string MapSegments(std::string_view path, Fn&& fn) {
  std::string out;
  out.reserve(path.size() + 8);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // A leading "/" gives an empty first segment and a trailing one an empty last segment; both
    // are copied as nothing, so the slashes survive. "/a/:x" is read as "", "a" and ":x".
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!seg.empty() && seg[0] == ':') {
      // fn gets the output itself and appends the replacement; the name comes without its colon,
      // and is empty for a bare ":".
      fn(out, seg.substr(1));
    } else {
      out.append(seg);
    }
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so each byte of a multi-byte UTF-8 character gets its own escape: C3 A9
// becomes "%C3%A9".
void AppendPathSegment(std::string& out, std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += c;
    } else {
      out += '%';
      // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative
      // and index outside kHex.
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
}

// Form encoding: a space becomes "+", so a literal "+" has to become "%2B" to be told apart from
// it.
void AppendQueryComponent(std::string& out, std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
}

// One top-level member of the request's JSON: its scalar text, or its elements' for an array.
struct Member {
  std::string name;
  bool null = false;
  bool array = false;
  std::string text;
  std::vector<std::string> elems;
  bool used = false;  // taken by a path parameter
};

// The text of the value whose first token t was just read from r, whose text before that token
// began at start; a nested container gives its JSON.
std::string ValueText(json::Reader& r, json::Token t, std::string_view src, size_t start) {
  switch (t) {
    case json::Token::kString:
      return r.Str();
    case json::Token::kNumber:
      return std::string(r.NumberText());
    case json::Token::kTrue:
      return "true";
    case json::Token::kFalse:
      return "false";
    case json::Token::kNull:
      return {};
    default: {
      // The container's first token is taken: read up to its end, then cut its text out,
      // without the separators and spaces that came before it.
      int depth = r.Depth();
      while (r.Depth() >= depth) r.Next();
      std::string_view text = src.substr(start, r.Offset() - start);
      // For the second element of [[1],[2]] the slice is ",[2]", and the text kept is "[2]".
      size_t begin = text.find_first_not_of(" \t\r\n:,");
      return std::string(text.substr(begin == std::string_view::npos ? text.size() : begin));
    }
  }
}

// Everything is copied out of src, so the members stay valid after Bind moves the body away. A
// text that is not a JSON object gives no members.
std::vector<Member> Members(std::string_view src) {
  std::vector<Member> out;
  json::Reader r(src);
  if (r.Next() != json::Token::kBeginObject) return out;
  for (;;) {
    if (r.Next() == json::Token::kEndObject) break;
    Member m;
    m.name = r.Str();
    // Taken after the name and before the value, because a container's text can only be cut out
    // from a position ahead of its first token.
    size_t start = r.Offset();
    json::Token t = r.Next();
    m.null = t == json::Token::kNull;
    if (t == json::Token::kBeginArray) {
      m.array = true;
      for (;;) {
        size_t at = r.Offset();
        json::Token e = r.Next();
        if (e == json::Token::kEndArray) break;
        m.elems.push_back(ValueText(r, e, src, at));
      }
      // An array keeps its whole JSON as well as its elements: a path parameter reads text, a
      // query reads elems.
      m.text = src.substr(start, r.Offset() - start);
      m.text.erase(0, m.text.find_first_not_of(" \t\r\n:"));
    } else {
      m.text = ValueText(r, t, src, start);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Dereferences the type, so the operation must have one; the same holds for NewResult.
std::shared_ptr<void> Op::NewRequest() const { return model::NewRecord(*request_type); }
std::shared_ptr<void> Op::NewResult() const { return model::NewRecord(*result_type); }

std::string pattern(std::string_view method, std::string_view path) {
  std::string out(method);
  out += ' ';
  out += MapSegments(path, [](std::string& o, std::string_view name) {
    o += '{';
    o.append(name);
    o += '}';
  });
  return out;
}

std::string Op::Pattern() const { return pattern(Method, Path); }

std::string Op::AtPath(const std::function<std::string(std::string_view)>& fill) const {
  return MapSegments(Path, [&](std::string& o, std::string_view name) { o += fill(name); });
}

// Empty input returns before a reader is made, since there is no first token to take from it.
std::string scalar(std::string_view text) {
  if (text.empty()) return {};
  json::Reader r(text);
  json::Token t = r.Next();
  return ValueText(r, t, text, 0);
}

// The order is fixed: the JSON is written once, the path takes its members and marks them used,
// and what is left becomes the query. For methods other than GET and DELETE the same JSON is the
// body instead.
Bound Op::Bind(const model::RecordDesc* desc, const void* request) const {
  std::string body;
  std::vector<Member> members;
  if (desc != nullptr && request != nullptr) {
    body = model::WriteJSON(*desc, request);
    members = Members(body);
  }

  Bound out;
  out.path = MapSegments(Path, [&](std::string& o, std::string_view name) {
    Member* m = nullptr;
    for (Member& x : members) {
      // The loop does not stop at a hit, so of several unused members with one name the last is
      // taken. Skipping used ones keeps a member from filling two parameters.
      if (!x.used && x.name == name) m = &x;
    }
    // Null has empty text and so is refused like an absent member, while the number 0 has the text
    // "0" and passes.
    if (m == nullptr || m->text.empty()) throw base::Error(fmt::format("{} needs {}", Name, name));
    m->used = true;
    const std::string& v = m->text;
    // A value that the path would not carry as this one segment: the host refuses the request,
    // and a path that carried it some other way would reach another operation than this one.
    if (!base::http::IsPathSegment(v)) {
      throw base::Error(fmt::format("{}: {} {} is not a path segment", Name, name, base::Quote(v)));
    }
    // The check above reads the raw value; escaping comes after it, so "a b" is checked as it is
    // and written as "a%20b".
    AppendPathSegment(o, v);
  });

  if (Method != "GET" && Method != "DELETE") {
    if (desc != nullptr && request != nullptr) out.body = std::move(body);
    return out;
  }

  std::vector<const Member*> rest;
  for (const Member& m : members) {
    // Only null is left out: false, 0 and an empty string are values and are sent.
    if (!m.used && !m.null) rest.push_back(&m);
  }
  // Sorting by name makes the query independent of the order in which the record declares its
  // fields.
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Member* a, const Member* b) { return a->name < b->name; });
  bool first = true;
  auto pair = [&](std::string_view name, std::string_view value) {
    out.path += first ? '?' : '&';
    first = false;
    AppendQueryComponent(out.path, name);
    out.path += '=';
    AppendQueryComponent(out.path, value);
  };
  for (const Member* m : rest) {
    if (m->array) {
      // Repeats the name for each element in list order, as in "usernames=a&usernames=b"; an empty
      // list adds nothing.
      for (const std::string& e : m->elems) pair(m->name, e);
    } else {
      pair(m->name, m->text);
    }
  }
  return out;
}

const Op* Matcher::Match(std::string_view method, std::string_view uri) const {
  std::string path, query;
  if (router_ == nullptr || !base::http::ParseTarget(uri, &path, &query)) return nullptr;
  // The segments the host routes by: a path it refuses is no operation's.
  base::http::PathSegments segments = base::http::SplitPath(base::http::EscapedPath(uri));
  if (!segments.ok() || segments.values.empty()) return nullptr;
  // The router's index and ops_ advance together in NewMatcher, so the index selects the operation
  // directly; a negative one means no route.
  int route = router_->Lookup(method, segments.values);
  return route >= 0 ? ops_[route] : nullptr;
}

Matcher NewMatcher(std::initializer_list<std::span<const Service>> lists) {
  // The router only matches: its handlers never run.
  auto not_found = std::make_shared<base::http::HandlerFunc>(
      [](base::http::ResponseWriter& w, base::http::Request&) {
        base::http::WriteError(w, "not found", 404);
      });
  auto router = std::make_shared<Router>();
  Matcher m;
  std::unordered_set<std::string> seen;
  for (std::span<const Service> list : lists) {
    for (const Service& service : list) {
      for (const Op& op : service.Ops) {
        std::string p = op.Pattern();
        // A repeated pattern is dropped before it reaches the router, which keeps the first
        // operation and leaves no gap between router indexes and ops_.
        if (!seen.insert(p).second) continue;
        router->Handle(p, not_found);
        // Must follow every Handle one for one, or Match would return a neighbouring operation.
        // Only the address is kept, so the lists must outlive the matcher.
        m.ops_.push_back(&op);
      }
    }
  }
  m.router_ = std::move(router);
  return m;
}

void Mux::Handle(std::string_view pattern, std::shared_ptr<base::http::Handler> handler) {
  // Registered before it is recorded: if the router throws, patterns_ does not list a route that
  // is not there.
  router_.Handle(pattern, std::move(handler));
  patterns_.emplace_back(pattern);
}

void Mux::HandleFunc(std::string_view pattern, base::http::HandlerFunc::Fn fn) {
  // An empty function is passed on as a null handler, not wrapped in a HandlerFunc that would fail
  // when called.
  Handle(pattern, fn ? std::make_shared<base::http::HandlerFunc>(std::move(fn)) : nullptr);
}

const Op& HostOp(std::string_view service, std::string_view op) {
  for (const Service& s : HostServices) {
    if (s.Name != service) continue;
    for (const Op& o : s.Ops) {
      if (o.Name == op) return o;
    }
  }
  throw base::Error(fmt::format("routes: the host has no operation {}.{}", service, op));
}

const Op& HostOp(std::string_view service, std::string_view op, const model::RecordDesc& request) {
  const Op& o = HostOp(service, op);
  // Compares the descriptions' addresses, so a different type with the same name would not pass.
  if (o.request_type != &request) {
    throw base::Error(fmt::format("routes: {}.{} takes {}, not {}", service, op,
                                  o.request_type ? o.request_type->name() : "no request",
                                  request.name()));
  }
  return o;
}

void Mux::HandleOp(std::string_view service, std::string_view op, base::http::HandlerFunc::Fn fn) {
  HandleFunc(HostOp(service, op).Pattern(), std::move(fn));
}

// Searches depth first and looks at record-typed fields alone; an empty string or a zero number is
// not reported.
std::string MissingRequired(const model::RecordDesc& desc, const void* record) {
  if (record == nullptr) return {};
  for (const model::FieldDesc& f : desc.fields()) {
    if (f.kind != model::Kind::kRecord) continue;
    const void* nested = model::GetRecord(f, record);
    if (nested == nullptr) {
      if (f.optional) continue;
      return std::string(f.wire_name());
    }
    // A present optional record owes its own required records as much as a required one:
    // a handler that finds it set reads them without a check.
    std::string inner = MissingRequired(*f.record(), nested);
    // The path is built on the way back out: the inner call returns "leaf" and this level makes it
    // "middle.leaf".
    if (!inner.empty()) return fmt::format("{}.{}", f.wire_name(), inner);
  }
  return {};
}

namespace {

constexpr RequiredRefusal kRequiredRefusals[] = {
    {"write_meta", &fail::CommonWriteMetaCommandIdRequired},
};

}  // namespace

// constinit has the compiler insist on constant initialisation, so code that runs during static
// initialisation can already read the table.
constinit const std::span<const RequiredRefusal> RequiredRefusals{kRequiredRefusals};

void CheckRequired(const model::RecordDesc& desc, const void* record) {
  std::string field = MissingRequired(desc, record);
  if (field.empty()) return;
  for (const RequiredRefusal& own : RequiredRefusals) {
    // The whole dotted path has to match, so the "write_meta" entry covers the top-level field and
    // not one nested in another record.
    if (own.field == field) throw own.refusal();
  }
  throw fail::HostFieldRequired(field);
}

}  // namespace quav::routes
