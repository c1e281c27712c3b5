// The route table: every operation of the host's local API and of the account server's API,
// fixed when the program is built (routes.tsv, turned into code by tools/gen_routes.py), with
// what turns a request record into a path, a query and a body (Bind) and a method and a path
// back into the operation (Matcher).
//
//   const routes::Op& op = ...;                           // session.GetSession
//   routes::Bound b = op.Bind(request);                   // "/session/v1/sessions/se_1"
//   auto matcher = routes::NewMatcher({routes::HostServices, routes::ServerServices});
//   const routes::Op* hit = matcher.Match("GET", b.path);  // &op
//
// The lists are constant data, initialised before any code runs; they and every Matcher are
// read from any thread without a lock.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/http.h"
#include "server/api/model/record.h"
#include "server/api/routes/router.h"

namespace quav::fail {
class Error;
}  // namespace quav::fail

namespace quav::routes {

// What Bind gives: the path (with its query for GET and DELETE) and, for the other methods, the
// request's JSON as the body.
struct Bound {
  std::string path;
  std::optional<std::string> body;
};

namespace internal {
// The generated table's texts end to end (each followed by a NUL), and the record type of
// each index that its operations name (table.cc).
extern const char kPool[];
const api::model::RecordDesc* Record(uint32_t index);
}  // namespace internal

// One text of an operation, read as a std::string_view. The generated table holds its texts as
// offsets and sizes into one pool rather than as pointers, so that the table stays read-only
// data which the loader need not write, page by page, at every start; an operation built at run
// time holds the text it was given (which must outlive it, as with a string_view).
class Text {
 public:
  constexpr Text() = default;
  constexpr Text(std::string_view s) : direct_(s.data()), size_(static_cast<uint32_t>(s.size())) {}
  constexpr Text(const char* s) : Text(std::string_view(s)) {}
  template <class S>
  requires(std::is_convertible_v<const S&, std::string_view> &&
           !std::is_convertible_v<const S&, const char*> &&
           !std::same_as<S, Text>) constexpr Text(const S& s)
      : Text(std::string_view(s)) {}
  // The pool's text at `at`, of `size` bytes (the generated table's form).
  static constexpr Text Pooled(uint32_t at, uint32_t size) {
    Text t;
    t.at_ = at;
    t.size_ = size;
    return t;
  }

  std::string_view view() const {
    return {direct_ != nullptr ? direct_ : internal::kPool + at_, size_};
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  const char* data() const { return view().data(); }
  size_t size() const { return size_; }
  size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  char operator[](size_t i) const { return data()[i]; }
  char front() const { return view().front(); }
  char back() const { return view().back(); }
  std::string_view substr(size_t pos = 0, size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  bool ends_with(char c) const { return view().ends_with(c); }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = std::string_view::npos) const {
    return view().rfind(s, pos);
  }
  size_t rfind(char c, size_t pos = std::string_view::npos) const { return view().rfind(c, pos); }
  int compare(std::string_view s) const { return view().compare(s); }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) {
    return a.view() <=> b;
  }
  // Text against Text. Without these, C++20 finds the string_view forms above both ways round
  // (a against b and, reversed, b against a) and neither is better. They are templates so that
  // only two Texts deduce them: a non-template Text against Text would tie with the string_view
  // form whenever the other side converts to both (a literal, a std::string).
  template <std::same_as<Text> T>
  friend bool operator==(const T& a, const T& b) {
    return a.view() == b.view();
  }
  template <std::same_as<Text> T>
  friend std::strong_ordering operator<=>(const T& a, const T& b) {
    return a.view() <=> b.view();
  }
  template <class Char, class Traits>
  friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& os,
                                                      const Text& t) {
    return os << t.view();
  }

 private:
  const char* direct_ = nullptr;  // the text given at run time; null for the pool's
  uint32_t at_ = 0;
  uint32_t size_ = 0;
};

// An operation's request or result type, read as a const RecordDesc* (null for none): in the
// generated table an index that internal::Record turns into a description, in an
// operation built at run time the description it was given.
class RecordRef {
 public:
  constexpr RecordRef() = default;
  constexpr RecordRef(const api::model::RecordDesc* desc) : direct_(desc) {}
  constexpr RecordRef(std::nullptr_t) {}
  // internal::Record(index) (the generated table's form).
  static constexpr RecordRef Indexed(uint32_t index) {
    RecordRef r;
    r.slot_ = index + 1;
    return r;
  }

  const api::model::RecordDesc* get() const {
    return direct_ != nullptr ? direct_ : slot_ != 0 ? internal::Record(slot_ - 1) : nullptr;
  }
  operator const api::model::RecordDesc*() const { return get(); }
  const api::model::RecordDesc* operator->() const { return get(); }
  const api::model::RecordDesc& operator*() const { return *get(); }

  friend bool operator==(const RecordRef& a, const api::model::RecordDesc* b) {
    return a.get() == b;
  }

 private:
  const api::model::RecordDesc* direct_ = nullptr;
  uint32_t slot_ = 0;  // 1 + the index for internal::Record; 0 for none
};

// One operation. Fields in the table's order; the record types stand behind NewRequest and
// NewResult.
struct Op {
  Text Service = {};         // the Name of the service that holds it
  Text Name = {};            // unique within its service
  Text Method = {};          // GET, POST, PUT, PATCH or DELETE
  Text Path = {};            // "/session/v1/sessions/:id/start": ":name" fills from the request
  Text CLI = {};             // "session create", or empty when no command
  Text Summary = {};         // the command's one line of help, or empty for the doc's own
  Text SummaryZh = {};       // the same in Chinese; empty when Summary is
  Text Home = {};            // "", "device", "local" or "account"
  Text Copy = {};            // "", or the copy kind "<source>.<kind>" that may answer the read
  Text Effect = {};          // "read" or "write"
  Text Danger = {};          // what is lost for good when it runs, or empty
  bool AgentsNever = false;  // no agent may ever be approved to run it
  Text Doc = {};             // the contract in English
  RecordRef request_type = {};
  RecordRef result_type = {};

  // Fresh empty records of the request and result types.
  std::shared_ptr<void> NewRequest() const;
  std::shared_ptr<void> NewResult() const;

  // The router pattern: "POST /session/v1/sessions/{id}/start".
  std::string Pattern() const;
  bool Writes() const { return Effect == "write"; }
  // The path with each ":name" segment replaced by fill(name), nothing escaped.
  std::string AtPath(const std::function<std::string(std::string_view)>& fill) const;

  // The path with its parameters filled from the request (a record of type *desc; null for no
  // request) and, for GET and DELETE, the rest of the request as the query; for the other
  // methods the request's JSON is the body, path fields included. Throws base::Error "<Name>
  // needs <param>" for a path parameter that is absent, null or empty, "<Name>: <param> "<v>"
  // is not a path segment" for a value that the path would not carry as one segment (one that
  // base::http::IsPathSegment refuses: ".", "..", or one holding "/" or NUL), or the JSON
  // writer's failure.
  Bound Bind(const api::model::RecordDesc* desc, const void* request) const;
  // The same for a record of the operation's own request type (NewRequest's), or null.
  Bound Bind(const void* request) const { return Bind(request_type, request); }
  template <class R>
  requires requires { R::kDescription; }
  Bound Bind(const R& request) const { return Bind(&R::kDescription, &request); }
};

struct Service {
  std::string_view Name;    // lower case: "session"
  std::string_view Prefix;  // "/" + Name + "/v1/"
  std::span<const Op> Ops;  // in table order
};

// The host's ten services and the account server's twelve, each in alphabetical order.
extern const std::span<const Service> HostServices;
extern const std::span<const Service> ServerServices;

// What the value of a field of an operation's request is, with its unit or form: the doc comment
// of the field in the model's declarations (server/api/idl), which the help prints on the field's
// flag row. Empty for a field without one, or of a record that no operation takes as its request.
std::string_view FieldWords(const api::model::RecordDesc& record, std::string_view field);

// The router pattern of a method and a path in table form.
std::string pattern(std::string_view method, std::string_view path);

// The host's operation `op` of `service`; throws base::Error "routes: the host has no operation
// <service>.<op>" when the table has none. The operation lives as long as the program.
const Op& HostOp(std::string_view service, std::string_view op);
// The same for a handler that binds the operation's request as a record of type `request`: also
// throws base::Error "routes: <service>.<op> takes <type>, not <request's type>" when the table's
// request is another, so that a handler's record is the table's before it serves.
const Op& HostOp(std::string_view service, std::string_view op,
                 const api::model::RecordDesc& request);

// The text of one JSON value (its text; empty for none) in a path or a query: a string's text, a
// number's digits as written, true or false, empty for null; any other value as its JSON.
std::string scalar(std::string_view json);

// Finds the operation behind a method and a request URI.
class Matcher {
 public:
  // The operation whose pattern handles the method and the URI's path segments as the host
  // reads them (base::http::SplitPath; the URI an absolute path with an optional query, or an
  // absolute URL; query and host are ignored), or null, also for a path the host refuses. The
  // operation lives as long as the lists the matcher was made from.
  const Op* Match(std::string_view method, std::string_view uri) const;

 private:
  friend Matcher NewMatcher(std::initializer_list<std::span<const Service>> lists);
  std::shared_ptr<const Router> router_;
  std::vector<const Op*> ops_;  // by the router's registration index
};

// A matcher of the lists' operations, walked in order; of operations with one pattern the first
// wins. Throws base::Error when two patterns conflict.
Matcher NewMatcher(std::initializer_list<std::span<const Service>> lists);

// An HTTP handler that routes by pattern and records every pattern registered on it. Its
// registrations happen on one thread while its module is assembled, before it serves.
class Mux : public base::http::Handler {
 public:
  // Registers the handler on the router (which refuses an invalid or conflicting pattern with
  // base::Error), then records the pattern.
  void Handle(std::string_view pattern, std::shared_ptr<base::http::Handler> handler);
  void HandleFunc(std::string_view pattern, base::http::HandlerFunc::Fn fn);
  // Registers fn under the pattern of the host's operation `op` of `service`, so that a module
  // names its routes as the table does and each path is written once, there; throws HostOp's
  // base::Error when the table has none.
  void HandleOp(std::string_view service, std::string_view op, base::http::HandlerFunc::Fn fn);
  // A copy of the recorded patterns, in registration order.
  std::vector<std::string> Patterns() const { return patterns_; }

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    router_.ServeHTTP(w, r);
  }

 private:
  Router router_;
  std::vector<std::string> patterns_;
};

// The dotted wire path ("profile.settings") of the first required record-typed field that is
// absent in the record (of type desc), looking through the nested records that are there
// (required or optional); empty when none is absent. Fields are visited in declaration order.
std::string MissingRequired(const api::model::RecordDesc& desc, const void* record);
// A required record whose absence has a refusal of its own in the catalogue: clients word a
// failure by its reason key, so that refusal is the answer, not host.field_required.
struct RequiredRefusal {
  std::string_view field;    // the dotted wire path, as MissingRequired gives it
  fail::Error (*refusal)();  // the catalogue's constructor of the refusal
};
// One entry per field; write_meta answers common.write_meta_command_id_required.
extern const std::span<const RequiredRefusal> RequiredRefusals;

// Refuses a record whose MissingRequired is not empty, so that no handler meets an absent
// required record: with the field's own refusal from RequiredRefusals, else with the typed
// INVALID_ARGUMENT error "<field> is required" (reason host.field_required).
void CheckRequired(const api::model::RecordDesc& desc, const void* record);

}  // namespace quav::routes
