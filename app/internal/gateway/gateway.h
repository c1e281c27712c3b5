// The host's top-level router of the local API: each module's handler is mounted under its
// service's prefix "/<service>/v1/", and a request goes to the handler whose prefix its first two
// path segments spell (as base::http::SplitPath reads them, the reading of the module's router
// too), with its path unchanged. Everything below the prefix is the module's business.
//
//   gateway::Gateway g;
//   g.Mount(session_service, session_handler);   // at assembly, before serving
//   server.Serve(g) ...
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http.h"

namespace quav::routes {
struct Service;
}  // namespace quav::routes

namespace quav::gateway {

class Gateway : public base::http::Handler {
 public:
  // Mounts the handler under the service's prefix. Throws base::Error "gateway: service %q has
  // no valid route table" when the prefix is not "/<name>/v1/" or the service has no
  // operations, and "gateway: prefix %s is already mounted" for a prefix mounted before (whose
  // handler stays).
  void Mount(const routes::Service& service, std::shared_ptr<base::http::Handler> handler);

  // The mounted prefixes in ascending byte order.
  std::vector<std::string> Mounted() const;

  // Hands the request to the handler of its prefix. Answers INVALID_ARGUMENT
  // "host.not_path_segment" (the segment quoted) for a path with a segment that is none (".",
  // "..", a decoded "/" or NUL, anywhere in the path), and NOT_FOUND "host.no_service_serves"
  // for a path of fewer than two segments or one whose prefix is not mounted.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;

 private:
  using Routes = std::map<std::string, std::shared_ptr<base::http::Handler>, std::less<>>;

  // Each Mount publishes a new table, so that a request reads the current one without a lock
  // or a count of its own on a line of memory every request shares. Tables are never freed
  // while the gateway lives, so a request may go on reading the one it found, and the handlers
  // live as long.
  std::mutex mu_;                                      // guards tables_, and orders the Mounts
  std::vector<std::unique_ptr<const Routes>> tables_;  // every table published, the current last
  std::atomic<const Routes*> routes_{nullptr};         // the current table, null before a Mount
};

}  // namespace quav::gateway
