// The route table as a whole: its counts and the invariants that the binder, the matcher and
// the command line rely on, and a round trip of every operation through Bind and Match.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "base/http.h"
#include "server/api/model/access.h"
#include "server/api/model/codec.h"
#include "server/api/routes/routes.h"

namespace quav::routes {
namespace {

namespace model = api::model;

// Operation names are checked for uniqueness only within a service, so the service goes in front
// to make a key for the whole table, as in "session.OpenSession".
std::string QName(const Op& op) { return std::string(op.Service) + "." + std::string(op.Name); }

// Gives pointers into the table itself, not copies, so that later tests can tell by address
// whether the matcher or a handler found the same operation.
std::vector<const Op*> All(std::span<const Service> list) {
  std::vector<const Op*> out;
  for (const Service& s : list) {
    for (const Op& op : s.Ops) out.push_back(&op);
  }
  return out;
}

// Host operations come first, then the account server's, each in table order. Tests that compare
// lists of names depend on this order.
std::vector<const Op*> All() {
  std::vector<const Op*> out = All(HostServices);
  for (const Op* op : All(ServerServices)) out.push_back(op);
  return out;
}

// Takes the names of the ":" segments in path order: "/sessions/v1/devices/:device/agents" gives
// {"device"}. It reads the colon form of Path, not the brace form that Pattern() returns.
std::vector<std::string> PathParams(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    // The leading slash yields an empty first segment, so emptiness is tested before the first
    // character is read.
    if (!seg.empty() && seg[0] == ':') out.emplace_back(seg.substr(1));
    // After the last segment slash equals the size, so start becomes size + 1 and the loop ends. A
    // start equal to the size, after a trailing slash, is still a legal argument to substr.
    start = slash + 1;
  }
  return out;
}

// The shapes are compared as ordered lists, so adding, removing, renaming or moving a service
// fails here, as does a changed operation count. The host counts add up to 133 and the server
// counts to 325, which together make the 458 checked below.
TEST(Table, ServicesAndCounts) {
  const std::vector<std::pair<std::string, size_t>> host = {
      {"agent", 7},   {"host", 16},      {"intake", 5},   {"link", 11},  {"plugin", 11},
      {"records", 6}, {"secretary", 16}, {"session", 53}, {"speech", 2}, {"terminal", 6}};
  const std::vector<std::pair<std::string, size_t>> server = {
      {"admin", 37},   {"automation", 7}, {"chat", 37},    {"devices", 22},
      {"flow", 24},    {"identity", 47},  {"intercom", 3}, {"memory", 30},
      {"project", 35}, {"sessions", 40},  {"voice", 8},    {"webhooks", 35}};
  auto shape = [](std::span<const Service> list) {
    std::vector<std::pair<std::string, size_t>> out;
    for (const Service& s : list) out.emplace_back(std::string(s.Name), s.Ops.size());
    return out;
  };
  EXPECT_EQ(shape(HostServices), host);
  EXPECT_EQ(shape(ServerServices), server);
  EXPECT_EQ(All().size(), 458u);

  struct Split {
    std::span<const Service> list;
    size_t ops, reads, writes;
  };
  for (const Split& s : {Split{HostServices, 133, 50, 83}, Split{ServerServices, 325, 123, 202}}) {
    size_t reads = 0, writes = 0;
    for (const Op* op : All(s.list)) (op->Writes() ? writes : reads)++;
    // Guards the expected figures as well as the table: 50 + 83 is 133 and 123 + 202 is 325, so a
    // new operation means changing its total and one of the two parts.
    EXPECT_EQ(reads + writes, s.ops);
    EXPECT_EQ(reads, s.reads);
    EXPECT_EQ(writes, s.writes);
  }
}

TEST(Table, EveryOperationIsWellFormed) {
  const std::set<std::string_view> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  for (std::span<const Service> list : {HostServices, ServerServices}) {
    for (const Service& s : list) {
      // For the service "sessions" this is "/sessions/v1/". With the path check below, it keeps
      // the paths of different services apart by their first segment.
      EXPECT_EQ(s.Prefix, "/" + std::string(s.Name) + "/v1/");
      EXPECT_FALSE(s.Ops.empty()) << s.Name;
      std::set<std::string_view> names;
      for (const Op& op : s.Ops) {
        SCOPED_TRACE(QName(op));
        EXPECT_EQ(op.Service, s.Name);
        EXPECT_TRUE(names.insert(op.Name).second) << "name twice in its service";
        EXPECT_TRUE(methods.count(op.Method));
        EXPECT_TRUE(op.Path.starts_with(s.Prefix));
        EXPECT_FALSE(op.Path.ends_with("/"));
        EXPECT_TRUE(op.Effect == "read" || op.Effect == "write");
        // Writes() and the Effect text must agree, since callers may consult either one.
        EXPECT_EQ(op.Writes(), op.Effect == "write");
        EXPECT_FALSE(op.Doc.empty());
        // Every GET reads; PUT, PATCH and DELETE write.
        if (op.Method == "GET") {
          EXPECT_FALSE(op.Writes());
        }
        // POST is left out on purpose, as it may do either. The POST operations that only read are
        // counted in PostReadsAndCommandWords.
        if (op.Method == "PUT" || op.Method == "PATCH" || op.Method == "DELETE") {
          EXPECT_TRUE(op.Writes());
        }
        // Later tests dereference request_type without a check of their own, so a null here
        // explains a crash there.
        ASSERT_NE(op.request_type, nullptr);
        ASSERT_NE(op.result_type, nullptr);
        EXPECT_NE(op.NewRequest(), nullptr);
        EXPECT_NE(op.NewResult(), nullptr);
      }
    }
  }
  // Each call gives a record of its own.
  const Op& first = HostServices[0].Ops[0];
  // Both records live until the end of the full expression, so the second cannot reuse the address
  // of a freed first one and make the check fail by chance.
  EXPECT_NE(first.NewRequest(), first.NewRequest());
}

// Host and server operations follow opposite rules: a host operation names a Home and has no Copy,
// while a server operation has no Home and may name a Copy if it only reads. The totals then pin
// how many fall into each group.
TEST(Table, HomesCopiesDangers) {
  std::map<std::string, int> homes;
  std::map<std::string, int> copies;
  int host_danger = 0, server_danger = 0;
  std::vector<std::string> never;
  for (const Op* op : All(HostServices)) {
    EXPECT_FALSE(op->Home.empty()) << QName(*op);
    EXPECT_TRUE(op->Copy.empty()) << QName(*op);
    homes[std::string(op->Home)]++;
    if (!op->Danger.empty()) host_danger++;
    if (op->AgentsNever) never.push_back(QName(*op));
  }
  for (const Op* op : All(ServerServices)) {
    EXPECT_TRUE(op->Home.empty()) << QName(*op);
    // Server operations are counted under the empty Home, so the map expected below accounts for
    // the whole table: 85 + 43 + 5 is the 133 host operations, and "" holds the 325 others.
    homes[std::string(op->Home)]++;
    if (!op->Copy.empty()) {
      EXPECT_FALSE(op->Writes()) << QName(*op) << ": a copy answers reads only";
      copies[std::string(op->Copy)]++;
    }
    if (!op->Danger.empty()) server_danger++;
    if (op->AgentsNever) never.push_back(QName(*op));
  }
  EXPECT_EQ(homes,
            (std::map<std::string, int>{{"", 325}, {"device", 85}, {"local", 43}, {"account", 5}}));
  // The count of copies is pinned in total and the kinds by name. A read that moves from one kind
  // to another passes unless it leaves its old kind empty.
  int copy_reads = 0;
  std::set<std::string> kinds;
  for (const auto& [kind, n] : copies) {
    copy_reads += n;
    kinds.insert(kind);
  }
  EXPECT_EQ(copy_reads, 23);
  EXPECT_EQ(kinds,
            (std::set<std::string>{"chat.inbox", "chat.chat", "devices.device", "people.person",
                                   "memory.memory", "project.project", "project.subject",
                                   "session.meta", "session.op", "viewer.copy"}));
  EXPECT_EQ(host_danger, 6);
  EXPECT_EQ(server_danger, 21);
  EXPECT_EQ(never,
            (std::vector<std::string>{"identity.DeleteMyAccount", "identity.ResetPassword"}));
  // An operation that no agent may run is one that cannot be undone.
  for (const Op* op : All()) {
    if (op->AgentsNever) {
      EXPECT_FALSE(op->Danger.empty()) << QName(*op);
    }
    // Runs for operations without a Danger too; an empty text ends with nothing and passes.
    EXPECT_FALSE(op->Danger.ends_with(".")) << QName(*op) << ": a clause, not a sentence";
  }
}

TEST(Table, PostReadsAndCommandWords) {
  std::vector<std::string> post_reads;
  std::map<std::string, std::vector<std::string>> by_words;
  for (const Op* op : All()) {
    if (op->Method == "POST" && !op->Writes()) post_reads.push_back(QName(*op));
    if (op->CLI.empty()) continue;
    // Exactly one space, that is, two words, such as "org settings". Operations without words were
    // skipped just above.
    EXPECT_EQ(std::count(op->CLI.begin(), op->CLI.end(), ' '), 1) << QName(*op);
    by_words[std::string(op->CLI)].push_back(QName(*op));
  }
  EXPECT_EQ(post_reads.size(), 12u);
  for (const char* named :
       {"session.StatSessionFiles", "session.ListProfileModels", "session.PreviewProfileImport"}) {
    EXPECT_NE(std::find(post_reads.begin(), post_reads.end(), named), post_reads.end()) << named;
  }

  std::map<std::string, std::vector<std::string>> shared;
  // Keeps only the words that name more than one operation. Three such pairs are allowed, and any
  // other clash changes the size checked next.
  for (const auto& [words, ops] : by_words) {
    if (ops.size() > 1) shared[words] = ops;
  }
  EXPECT_EQ(shared.size(), 3u);
  for (const char* words : {"org settings", "org set", "org unset"}) {
    // Indexing with words that are not shared inserts an empty list, so the size must be asserted
    // before elements 0 and 1 are read. The order of the two follows the table, where chat stands
    // before project.
    ASSERT_EQ(shared[words].size(), 2u) << words;
    EXPECT_TRUE(shared[words][0].starts_with("chat.")) << words;
    EXPECT_TRUE(shared[words][1].starts_with("project.")) << words;
  }

  // The session service: three operations without words, the other fifty with them.
  std::vector<std::string> wordless;
  for (const Service& s : HostServices) {
    if (s.Name != "session") continue;
    for (const Op& op : s.Ops) {
      if (op.CLI.empty()) wordless.emplace_back(op.Name);
    }
  }
  EXPECT_EQ(wordless,
            (std::vector<std::string>{"ReadSessionFileBytes", "OpenSession", "RequestApproval"}));
}

// Goes from the path to the request: each ":" segment needs a required scalar field of that wire
// name, bound to the path. The opposite direction, that a path field occurs in the pattern, shows
// up in EveryServiceServesItsBoundRequests, where the two maps must be equal.
TEST(Table, PathParametersArePathFieldsOfTheRequest) {
  for (const Op* op : All()) {
    SCOPED_TRACE(QName(*op));
    std::set<std::string> params;
    for (const std::string& p : PathParams(op->Path)) {
      // Path values are looked up by name, so a name used twice in one path could not tell its two
      // segments apart.
      EXPECT_TRUE(params.insert(p).second) << p << " twice";
      const model::FieldDesc* f = op->request_type->FindWire(p);
      ASSERT_NE(f, nullptr) << op->request_type->name() << " has no field " << p;
      EXPECT_EQ(f->binding, model::Binding::kPath) << p;
      EXPECT_TRUE(f->required()) << p;
      // A path carries a scalar.
      EXPECT_TRUE(f->kind == model::Kind::kString || f->kind == model::Kind::kI32 ||
                  f->kind == model::Kind::kI64)
          << p;
    }
  }
}

// GET and DELETE requests are bound without a body, as EveryOperationMatchesItsBinding checks, so
// every field must fit in the path or the query. Lists are accepted only with string elements;
// records, maps and binary fields land in the default case and fail.
TEST(Table, QueryRequestsHoldOnlyScalarsAndTexts) {
  for (const Op* op : All()) {
    if (op->Method != "GET" && op->Method != "DELETE") continue;
    for (const model::FieldDesc& f : op->request_type->fields()) {
      SCOPED_TRACE(QName(*op) + " " + std::string(f.wire_name()));
      switch (f.kind) {
        case model::Kind::kString:
        case model::Kind::kBool:
        case model::Kind::kI8:
        case model::Kind::kI32:
        case model::Kind::kI64:
        case model::Kind::kDouble:
        case model::Kind::kEnum:
          break;
        case model::Kind::kList:
          EXPECT_EQ(f.elem, model::Kind::kString);
          break;
        default:
          ADD_FAILURE() << "a field that a query cannot carry";
      }
    }
  }
}

// Whether some request path matches both: one length, and no position where both have
// literals that differ.
bool CanMatchOne(std::string_view a, std::string_view b) {
  // Starts at 1 to skip the leading slash, so "/a/:x" becomes {"a", ":x"}. When no slash is left,
  // npos is passed as the length and takes the rest of the path.
  auto split = [](std::string_view p) {
    std::vector<std::string_view> out;
    size_t start = 1;
    for (;;) {
      size_t slash = p.find('/', start);
      out.push_back(p.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) return out;
      start = slash + 1;
    }
  };
  auto sa = split(a), sb = split(b);
  if (sa.size() != sb.size()) return false;
  for (size_t i = 0; i < sa.size(); ++i) {
    // Only two differing literals rule out a common request; a parameter on either side can take
    // the other's value. So "/:x/b" and "/a/:y" do overlap, both matching "/a/b". Reading the
    // first character requires that no segment is empty.
    if (sa[i][0] != ':' && sb[i][0] != ':' && sa[i] != sb[i]) return false;
  }
  return true;
}

// The first three checks test the helper itself. Then each unordered pair of the 458 operations is
// compared, host against server as well, because the matcher built further down holds both lists.
// Paths may overlap when their methods differ.
TEST(Table, NoTwoOperationsMatchOneRequest) {
  EXPECT_TRUE(CanMatchOne("/a/:x", "/a/b"));
  EXPECT_FALSE(CanMatchOne("/a/:x", "/a/b/c"));
  EXPECT_FALSE(CanMatchOne("/a/:x/c", "/a/b/d"));
  const std::vector<const Op*> ops = All();
  for (size_t i = 0; i < ops.size(); ++i) {
    for (size_t j = i + 1; j < ops.size(); ++j) {
      if (ops[i]->Method != ops[j]->Method) continue;
      EXPECT_FALSE(CanMatchOne(ops[i]->Path, ops[j]->Path))
          << QName(*ops[i]) << " and " << QName(*ops[j]) << " under " << ops[i]->Method;
    }
  }
}

// Requests filled through the descriptions: every field set, path fields to random values
// that the path carries as one segment.
class Filler {
 public:
  // A fixed seed repeats the same values on each run with the same standard library, so a failure
  // can be reproduced.
  explicit Filler(uint32_t seed) : rng_(seed) {}

  // Joins one to eight fragments. None holds a bare slash, which would split the segment. The
  // fragment "%2F" is three literal characters and must come back as such, not as a slash, so it
  // catches a value that is escaped too little or decoded twice.
  std::string Segment() {
    // Bytes that stay, bytes that the binder escapes, and UTF-8.
    static const std::vector<std::string> fragments = {"a",
                                                       "Z",
                                                       "7",
                                                       "-",
                                                       "_",
                                                       ".",
                                                       "~",
                                                       "$",
                                                       "&",
                                                       "+",
                                                       ":",
                                                       "=",
                                                       "@",
                                                       " ",
                                                       "%",
                                                       "?",
                                                       "#",
                                                       ";",
                                                       ",",
                                                       "\"",
                                                       "\\",
                                                       "\xc3\xa9",
                                                       "\xe2\x82\xac",
                                                       "%2F",
                                                       "\t"};
    for (;;) {
      std::string s;
      int n = std::uniform_int_distribution<int>(1, 8)(rng_);
      for (int i = 0; i < n; ++i) {
        s += fragments[std::uniform_int_distribution<size_t>(0, fragments.size() - 1)(rng_)];
      }
      // A segment that is exactly "." or ".." has a special meaning in URL paths and can be
      // removed when a path is normalised, so it is drawn again. Longer runs such as "..." are
      // ordinary text.
      if (s != "." && s != "..") return s;
    }
  }

  // A JSON object for a record of the type; `path` collects the path fields' values.
  std::string Object(const model::RecordDesc& desc, int depth,
                     std::map<std::string, std::string>* path) {
    std::string out = "{";
    for (const model::FieldDesc& f : desc.fields()) {
      // Records below the first levels are left out (or null) so that recursive types end.
      bool nested = f.record() != nullptr;
      // The request itself is depth 0 and each record inside adds one. From depth 3 on, optional
      // fields that involve a record are dropped; required ones go on until depth 5, where they
      // are written empty or null. This bounds the recursion even for a type that requires itself.
      if (nested && depth > 2 && f.optional) continue;
      // The comma depends on what has been written, not on the field's position, because a skipped
      // first field would otherwise leave a stray comma.
      if (out.size() > 1) out += ",";
      out += Quoted(std::string(f.wire_name())) + ":";
      // Nested records are filled with a null `path`, so only fields of the request itself are
      // collected.
      if (path != nullptr && f.binding == model::Binding::kPath) {
        // The map keeps the raw text while the JSON gets the quoted form, since the raw text is
        // what a handler should read back.
        std::string v = f.kind == model::Kind::kString ? Segment() : Number();
        (*path)[std::string(f.wire_name())] = v;
        out += f.kind == model::Kind::kString ? Quoted(v) : v;
        continue;
      }
      if (nested && depth > 4) {
        // A list or map stays a valid empty container; only a plain record becomes null.
        out += f.kind == model::Kind::kList ? "[]" : f.kind == model::Kind::kMap ? "{}" : "null";
        continue;
      }
      // For a list or map, the element kind goes in as the kind to write and the container's own
      // kind as `outer`.
      out += Value(f.kind == model::Kind::kList || f.kind == model::Kind::kMap ? f.elem : f.kind, f,
                   depth, f.kind);
    }
    return out + "}";
  }

 private:
  // Writes the container first and then its elements by calling itself with `outer` set to kNone.
  // A list of booleans arrives as (kBool, kList) and becomes, for instance, "[true,false]"; a map
  // of doubles becomes {"k":2.5}. A container directly inside another reaches the default case and
  // fails.
  std::string Value(model::Kind kind, const model::FieldDesc& f, int depth, model::Kind outer) {
    if (outer == model::Kind::kList && kind != model::Kind::kNone) {
      return "[" + Value(kind, f, depth, model::Kind::kNone) + "," +
             Value(kind, f, depth, model::Kind::kNone) + "]";
    }
    if (outer == model::Kind::kMap) {
      return "{\"k\":" + Value(kind, f, depth, model::Kind::kNone) + "}";
    }
    switch (kind) {
      case model::Kind::kString:
        // Fields outside the path may hold a slash and a space, so these are added here and kept
        // out of path values.
        return Quoted(Segment() + "/x y");
      case model::Kind::kBool:
        return std::uniform_int_distribution<int>(0, 1)(rng_) ? "true" : "false";
      case model::Kind::kI8:
        return "7";
      case model::Kind::kI32:
      case model::Kind::kI64:
        return Number();
      case model::Kind::kDouble:
        return "2.5";
      case model::Kind::kBinary:
        return "\"AAEC\"";
      case model::Kind::kEnum:
        // Takes the number of the last declared value, so the enumeration must have at least one.
        return std::to_string(f.enumeration()->values().back().number);
      case model::Kind::kRecord:
        return Object(*f.record(), depth + 1, nullptr);
      default:
        // A kind without a case fails the test by the field's name, and the null keeps the JSON
        // well formed so that the run goes on.
        ADD_FAILURE() << "kind of " << f.wire_name();
        return "null";
    }
  }

  std::string Number() {
    // The upper bound lies below 2147483647, so the same number fits 32-bit and 64-bit fields, and
    // no value is negative.
    return std::to_string(std::uniform_int_distribution<int64_t>(0, 2000000000)(rng_));
  }

  // Escapes the quote, the backslash and the tab, which are the only characters among the
  // fragments that JSON does not allow raw in a string. UTF-8 bytes pass unchanged. A fragment
  // with another control character would need a case here.
  static std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  std::mt19937 rng_;
};

// Takes each operation from random JSON to a record, from the record to a bound path, and back
// through the matcher, which must return the same table entry by address. Three rounds give each
// operation different path values.
TEST(Table, EveryOperationMatchesItsBinding) {
  const Matcher matcher = NewMatcher({HostServices, ServerServices});
  Filler filler(20240611);
  for (const Op* op : All()) {
    SCOPED_TRACE(QName(*op));
    for (int round = 0; round < 3; ++round) {
      std::map<std::string, std::string> path;
      std::string json = filler.Object(*op->request_type, 0, &path);
      std::shared_ptr<void> request = op->NewRequest();
      ASSERT_NO_THROW(model::ReadJSON(json, *op->request_type, request.get())) << json;
      Bound b = op->Bind(request.get());
      EXPECT_EQ(matcher.Match(op->Method, b.path), op) << b.path;
      if (op->Method == "GET") {
        // HEAD has no entries of its own in the table; the matcher must answer it with the GET
        // operation.
        EXPECT_EQ(matcher.Match("HEAD", b.path), op) << b.path;
      }
      // Among the five methods of the table, this means a body for POST, PUT and PATCH and none
      // for GET and DELETE.
      EXPECT_EQ(b.body.has_value(), op->Method != "GET" && op->Method != "DELETE");
      if (b.body) {
        // The body is compared with a fresh writing of the same record rather than with `json`,
        // whose spelling the writer need not repeat.
        EXPECT_EQ(*b.body, model::WriteJSON(*op->request_type, request.get()));
      }
    }
  }
}

// Each service served by a Mux as its module would: the operation whose pattern the request
// was bound for answers it, with the path values that were bound.
TEST(Table, EveryServiceServesItsBoundRequests) {
  Filler filler(7);
  for (std::span<const Service> list : {HostServices, ServerServices}) {
    for (const Service& s : list) {
      Mux mux;
      const Op* served = nullptr;
      std::map<std::string, std::string> values;
      for (const Op& op : s.Ops) {
        // `o` is copied into each handler so that it keeps its own operation, while `served` and
        // `values` are shared by reference and hold the outcome of the latest request.
        mux.HandleFunc(op.Pattern(),
                       [&, o = &op](base::http::ResponseWriter& w, base::http::Request& r) {
                         served = o;
                         // Clears the names left by the previous request, which would otherwise
                         // spoil the comparison of the maps.
                         values.clear();
                         for (const std::string& p : PathParams(o->Path)) {
                           values[p] = std::string(r.PathValue(p));
                         }
                         w.WriteHeader(200);
                       });
      }
      // One pattern for each operation shows that no registration was dropped or replaced another.
      ASSERT_EQ(mux.Patterns().size(), s.Ops.size());
      // Requests start only after all patterns are registered, so each one is resolved against
      // every other operation of its service.
      for (const Op& op : s.Ops) {
        SCOPED_TRACE(QName(op));
        std::map<std::string, std::string> path;
        std::string json = filler.Object(*op.request_type, 0, &path);
        std::shared_ptr<void> request = op.NewRequest();
        model::ReadJSON(json, *op.request_type, request.get());
        Bound b = op.Bind(request.get());
        base::http::RecordingWriter w;
        base::http::Request r = base::http::Request::Make(std::string(op.Method), b.path);
        // Reset before each request, so that one that reaches no handler shows up as null and not
        // as the operation served before.
        served = nullptr;
        mux.ServeHTTP(w, r);
        EXPECT_EQ(w.status(), 200) << b.path;
        EXPECT_EQ(served, &op) << b.path;
        // Compares the values the handler read with the raw ones the filler drew, names included,
        // so escaping in Bind and decoding in the Mux must cancel out exactly.
        EXPECT_EQ(values, path) << b.path;
      }
    }
  }
}

}  // namespace
}  // namespace quav::routes
