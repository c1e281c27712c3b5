// The HTTP request router under every Mux and Matcher: method-and-path patterns such as
// "POST /session/v1/sessions/{id}/start".
//
// A pattern is a method, one space and a path of "/"-separated segments; a segment "{name}"
// matches any one non-empty segment and gives it to the handler as the path value `name`, any
// other segment matches its own text. A request matches when its method is the pattern's (a GET
// pattern also answers HEAD) and its path's segments as base::http::SplitPath reads them (each
// decoded once, empty ones dropped but a trailing one) are as many, each matching. Nothing is
// cleaned: a request whose path holds a segment that is none (".", "..", a decoded "/" or NUL)
// is refused, so that the values a handler binds from those segments are the ones routed by.
// The more specific of two matching patterns wins; patterns that match some request alike,
// neither more specific, are refused when the second is registered, so the winner never depends
// on registration order.
//
// Registration happens on one thread before serving; Find and ServeHTTP are then safe from any
// number of threads.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace quav::routes {

class Router : public base::http::Handler {
 public:
  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers the handler; throws base::Error for a pattern that is not one (no method, a path
  // that is not clean and absolute, a malformed or repeated "{name}") or that conflicts with one
  // registered before.
  void Handle(std::string_view pattern, std::shared_ptr<base::http::Handler> handler);

  struct Found {
    int route = -1;  // the registration's index, -1 when none matches
    // When none matches: the methods of the patterns that match the path, sorted ("GET" brings
    // "HEAD"); empty when no pattern matches the path at all.
    std::vector<std::string> allow;
  };
  // The registration that handles the method and the path's segments (SplitPath's values);
  // with values, the path values of the match as name and text.
  Found Find(std::string_view method, std::span<const std::string> segments,
             std::vector<std::pair<std::string, std::string>>* values = nullptr) const;
  // Find's route alone, without the methods of a path that no pattern of the method matches.
  int Lookup(std::string_view method, std::span<const std::string> segments,
             std::vector<std::pair<std::string, std::string>>* values = nullptr) const;

  // The pattern of registration i, as registered.
  const std::string& PatternAt(int route) const;
  size_t size() const;

  // Serves the request with the handler that its method and its Segments() find, its path
  // values set; answers 400 for a path with a segment that is none, and 404, or 405 with an
  // Allow header, when no handler is found.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;

 private:
  struct Node;
  struct Route;
  std::vector<Route> routes_;
  // One tree of segments per method.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;
};

}  // namespace quav::routes
