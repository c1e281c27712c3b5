// Model lists from a provider's paged model-list endpoint, behind an in-memory cache: a list is
// served for five minutes, a failing provider is asked again after thirty seconds while the last
// good list stands in, one fetch per endpoint runs at a time, and no caller waits past its own
// deadline. Nothing here fails: every outcome is a ModelList whose Status and Reason say what
// happened, and Models always holds at least the configured models.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/httpclient/proxy.h"
#include "app/internal/httpclient/url.h"
#include "app/module/session/harness/capability.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/time.h"

namespace quav::session::harness::modelcache {

// Names the endpoint and everything that shapes its answer; the caller computes it (a SHA-256
// digest of its request's inputs), so a changed configuration or credential is a new key.
using Key = std::array<uint8_t, 32>;

// What to fetch.
struct Endpoint {
  httpclient::Url URL;                   // the first page, query included
  std::string Cursor;                    // the query parameter that carries the paging cursor
  base::http::Header Header;             // sent with every request
  std::vector<base::http::Header> Auth;  // credential sets, tried in order on 401 and 403
  httpclient::ProxySettings Proxy;
  std::string CA;  // extra trusted roots in PEM form; may be empty
};

struct FetchResult {
  ModelList list;
  bool ok = false;
};

using FetchFunc = std::function<FetchResult(const base::Context&)>;

// One per adapter, for the whole process. A default-made Cache is ready for use.
class Cache {
 public:
  Cache();
  // Stops and waits for the fetches still running.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The endpoint's list, fetched with a deadline 100 ms before the caller's, so the caller
  // receives the fetch's own failure rather than the "not ready" fallback.
  ModelList List(const base::Context& ctx, base::Time now, const Key& key, const Endpoint& endpoint,
                 const ModelList& configured);

  // The list for the key: from a fresh entry, or from the key's one running fetch, joined or
  // started. The fetch runs on a task of the cache's own, not ended by the caller's context; a
  // caller whose context ends first gets the configured list.
  ModelList Get(const base::Context& ctx, base::Time now, const Key& key,
                const ModelList& configured, FetchFunc fetch);

 private:
  struct Entry;
  struct Flight;
  // The fetch task: runs the fetch, stores what it came to and wakes the flight's waiters.
  void RunFetch(uint64_t task, const Key& key, std::shared_ptr<Entry> entry, base::Time now,
                std::shared_ptr<Flight> flight, const ModelList& configured, const FetchFunc& fetch,
                const base::Context& fetch_ctx);

  std::mutex mu_;  // guards entries_, flights_, every Entry and Flight, tasks_ and finished_
  std::map<Key, std::shared_ptr<Entry>> entries_;
  std::map<Key, std::shared_ptr<Flight>> flights_;
  // The fetch tasks by number; a finished one is joined when the next starts.
  std::map<uint64_t, std::jthread> tasks_;
  std::vector<uint64_t> finished_;
  uint64_t next_task_ = 0;
};

// One fetch of the endpoint's pages, starting from the configured list. ok is false when the
// provider failed; the list then says why.
FetchResult Fetch(const base::Context& ctx, const Endpoint& endpoint, const ModelList& configured);

using base::ErrFileTooLarge;

// The file's bytes, reading at most limit + 1 of them; more than limit is ErrFileTooLarge, whose
// text is the sentinel's alone.
std::string ReadFile(const std::string& path, int64_t limit);

// Proxy settings from an environment: each of HTTP_PROXY, HTTPS_PROXY and NO_PROXY, or its
// lower-case name when that is empty. `lookup` gives empty text for an unset name.
httpclient::ProxySettings Proxy(const std::function<std::string(const std::string&)>& lookup);

}  // namespace quav::session::harness::modelcache
