/*
 * Keeps one tree of path segments per method and answers a request by walking its method's tree to
 * a node that holds a route index. Handle checks a pattern, compares it with the routes already
 * held, and only then extends routes_ and the tree, so a refused pattern changes neither. The
 * index in a node is the route's place in routes_, which leads from Match's answer back to the
 * handler, the pattern and the parameter names.
 */
#include "server/api/routes/router.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/quote.h"

namespace quav::routes {
namespace {

struct Segment {
  std::string text;  // the literal, or the parameter's name
  bool param = false;
};

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

[[noreturn]] void Invalid(std::string_view pattern, std::string_view why) {
  throw base::Error(fmt::format("routes: invalid pattern {}: {}", base::Quote(pattern), why));
}

// The segments after the leading "/": "/" gives one empty segment, "/a/" gives "a" and "".
template <class Out>
void Split(std::string_view path, Out& out) {
  // The first character is dropped unread, so path must not be empty. The pieces are views into
  // the caller's text and last no longer than it.
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(path);
      return;
    }
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
}

// Whether the absolute path needs no cleaning: no empty, "." or ".." segment but a last empty
// one (the trailing slash).
bool IsClean(std::string_view path) {
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "." || seg == "..") return false;
    // Returning before the empty test is what lets the last segment be empty: "/a/" passes here,
    // while "/a//b" goes on with an empty middle segment and fails.
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    start = slash + 1;
  }
}

// Compares two patterns' paths of one length: whether some path matches both, and whether each
// is at least as specific as the other (a literal wherever the other has one).
struct Relation {
  bool overlap = true;
  bool a_covers_b = true;  // a is at least as specific as b
  bool b_covers_a = true;
};

// Both lists must have the same length, since b is indexed by a's positions. For /a/{x}/d against
// /{y}/c/d, the first position clears b_covers_a and the second a_covers_b, while overlap stays
// true: /a/c/d matches both.
Relation Relate(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  Relation rel;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].param && !b[i].param && a[i].text != b[i].text) rel.overlap = false;
    if (a[i].param && !b[i].param) rel.a_covers_b = false;
    if (b[i].param && !a[i].param) rel.b_covers_a = false;
  }
  return rel;
}

}  // namespace

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;  // sorted by text
  // One child serves parameters of whatever name: /{x}/c and /{y}/d share it, and the names are
  // read from the Route after the match.
  std::unique_ptr<Node> param;
  // Stays -1 on a node that is only a step toward longer patterns, which Match then reports as a
  // miss.
  int route = -1;

  Node* Literal(std::string_view text) const {
    auto it = std::lower_bound(literals.begin(), literals.end(), text,
                               [](const auto& e, std::string_view t) { return e.first < t; });
    return it != literals.end() && it->first == text ? it->second.get() : nullptr;
  }

  // Literal segments before parameters, depth first: the first match is the most specific one,
  // since no two registered patterns that overlap are alike in specificity.
  int Match(std::span<const std::string> segs, size_t i) const {
    if (i == segs.size()) return route;
    // A literal child is only the first try. With /a/b/c and /{y}/b/d registered, /a/b/d fails
    // below the literal a, and the walk comes back here to take the parameter.
    if (Node* lit = Literal(segs[i])) {
      int r = lit->Match(segs, i + 1);
      if (r >= 0) return r;
    }
    // An empty segment never binds a parameter. The recursion goes no deeper than the registered
    // patterns, however long the request path is.
    if (param && !segs[i].empty()) return param->Match(segs, i + 1);
    return -1;
  }
};

struct Router::Route {
  std::string pattern;
  std::string method;
  std::vector<Segment> segments;
  std::shared_ptr<base::http::Handler> handler;
};

// Defined here, where Node and Route are complete, because destroying the member vectors needs the
// full types.
Router::Router() = default;
Router::~Router() = default;

void Router::Handle(std::string_view pattern, std::shared_ptr<base::http::Handler> handler) {
  size_t space = pattern.find(' ');
  if (space == std::string_view::npos || space == 0) Invalid(pattern, "no method");
  std::string_view method = pattern.substr(0, space);
  for (char c : method) {
    if (c < 'A' || c > 'Z') Invalid(pattern, "the method is not upper-case letters");
  }
  std::string_view path = pattern.substr(space + 1);
  if (path.empty() || path[0] != '/') Invalid(pattern, "the path does not begin with /");
  // IsClean and Split both skip the first character, so the slash test has to come before them.
  if (!IsClean(path)) Invalid(pattern, "the path is not clean");
  if (handler == nullptr) Invalid(pattern, "no handler");

  Route route{std::string(pattern), std::string(method), {}, std::move(handler)};
  std::vector<std::string_view> parts;
  Split(path, parts);
  for (std::string_view part : parts) {
    Segment seg;
    // The size test comes first because the part after a trailing slash is empty and has no front
    // to read. "{}" gets past it and is refused for its empty name.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      if (name.empty() || !IsNameStart(name[0]) ||
          !std::all_of(name.begin(), name.end(), IsNameChar)) {
        Invalid(pattern, fmt::format("bad parameter {}", base::Quote(part)));
      }
      for (const Segment& s : route.segments) {
        if (s.param && s.text == name) {
          Invalid(pattern, fmt::format("parameter {} twice", base::Quote(name)));
        }
      }
      seg = {std::string(name), true};
    } else if (part.find_first_of("{}") != std::string_view::npos) {
      Invalid(pattern, fmt::format("bad segment {}", base::Quote(part)));
    } else {
      seg = {std::string(part), false};
    }
    route.segments.push_back(std::move(seg));
  }

  // A HEAD pattern is more specific than a GET one of a path at most as specific, since GET
  // patterns answer HEAD too; patterns of other methods never meet.
  for (const Route& old : routes_) {
    if (old.segments.size() != route.segments.size()) continue;
    bool same = old.method == route.method;
    bool head_over_get = route.method == "HEAD" && old.method == "GET";
    bool get_under_head = route.method == "GET" && old.method == "HEAD";
    if (!same && !head_over_get && !get_under_head) continue;
    Relation rel = Relate(route.segments, old.segments);
    if (!rel.overlap) continue;
    // Within one method exactly one side must cover the other: both covering means the same shape,
    // as /a/{x} and /a/{z}, and neither means a crossing. Between HEAD and GET the HEAD side must
    // cover; equal shapes are fine, because a HEAD request asks the HEAD tree first.
    bool fine =
        same ? rel.a_covers_b != rel.b_covers_a : (head_over_get ? rel.a_covers_b : rel.b_covers_a);
    if (!fine) {
      throw base::Error(fmt::format("routes: pattern {} conflicts with {}",
                                    base::Quote(route.pattern), base::Quote(old.pattern)));
    }
  }

  auto tree = std::find_if(trees_.begin(), trees_.end(),
                           [&](const auto& t) { return t.first == route.method; });
  if (tree == trees_.end()) {
    trees_.emplace_back(route.method, std::make_unique<Node>());
    tree = trees_.end() - 1;
  }
  Node* node = tree->second.get();
  for (const Segment& seg : route.segments) {
    if (seg.param) {
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    Node* next = node->Literal(seg.text);
    if (next == nullptr) {
      auto it = std::lower_bound(node->literals.begin(), node->literals.end(), seg.text,
                                 [](const auto& e, const std::string& t) { return e.first < t; });
      // Inserting at the lower bound keeps the list sorted for Literal's binary search. Pairs may
      // shift, but the nodes stay where they are on the heap.
      next = node->literals.emplace(it, seg.text, std::make_unique<Node>())->second.get();
    }
    node = next;
  }
  // Taken before push_back, so it is the place the route is about to get. No earlier index is
  // overwritten, as a pattern of the same method and shape was refused above.
  node->route = static_cast<int>(routes_.size());
  routes_.push_back(std::move(route));
}

namespace {

// Finds the route in the trees of the method (and, for HEAD, of GET), and fills the values.
template <class Trees, class Routes>
int LookupIn(const Trees& trees, const Routes& routes, std::string_view method,
             std::span<const std::string> segs,
             std::vector<std::pair<std::string, std::string>>* values) {
  auto match = [&](std::string_view m) {
    for (const auto& [name, tree] : trees) {
      if (name == m) return tree->Match(segs, 0);
    }
    return -1;
  };
  int route = match(method);
  if (route < 0 && method == "HEAD") route = match("GET");
  if (route >= 0 && values != nullptr) {
    // Cleared only on a match, so a miss leaves the caller's list as it was.
    values->clear();
    const auto& r = routes[route];
    for (size_t i = 0; i < r.segments.size(); ++i) {
      if (r.segments[i].param) values->emplace_back(r.segments[i].text, segs[i]);
    }
  }
  return route;
}

}  // namespace

Router::Found Router::Find(std::string_view method, std::span<const std::string> segments,
                           std::vector<std::pair<std::string, std::string>>* values) const {
  Found found;
  found.route = LookupIn(trees_, routes_, method, segments, values);
  if (found.route >= 0) return found;
  for (const auto& [name, tree] : trees_) {
    if (tree->Match(segments, 0) < 0) continue;
    found.allow.push_back(name);
    // HEAD can come in twice, from GET and from a HEAD tree that matches too; the sort puts the
    // two side by side, which unique needs to drop one.
    if (name == "GET") found.allow.push_back("HEAD");
  }
  std::sort(found.allow.begin(), found.allow.end());
  found.allow.erase(std::unique(found.allow.begin(), found.allow.end()), found.allow.end());
  return found;
}

int Router::Lookup(std::string_view method, std::span<const std::string> segments,
                   std::vector<std::pair<std::string, std::string>>* values) const {
  return LookupIn(trees_, routes_, method, segments, values);
}

// at throws std::out_of_range for a bad index, the -1 of a miss included. The reference holds
// until a later Handle grows routes_.
const std::string& Router::PatternAt(int route) const { return routes_.at(route).pattern; }

size_t Router::size() const { return routes_.size(); }

void Router::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  const base::http::PathSegments& segments = r.Segments();
  // Tested before any lookup, so a bad segment gives 400 even where no pattern or method would
  // match.
  if (!segments.ok()) {
    // Never cleaned or split into another route: what a handler binds is what was routed.
    base::http::WriteError(
        w, fmt::format("{} is not a path segment", base::Quote(segments.values[segments.bad])),
        400);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  Found found = Find(r.method, segments.values, &values);
  if (found.route >= 0) {
    for (auto& [name, value] : values) r.SetPathValue(name, std::move(value));
    routes_[found.route].handler->ServeHTTP(w, r);
    return;
  }
  if (!found.allow.empty()) {
    std::string allow;
    for (const std::string& m : found.allow) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Headers().Set("Allow", allow);
    base::http::WriteError(w, "Method Not Allowed", 405);
    return;
  }
  base::http::WriteError(w, "404 page not found", 404);
}

}  // namespace quav::routes
