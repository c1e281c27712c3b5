/*
 * Keeps the model lists of providers in memory and fetches them over HTTP when they are missing or
 * stale. List wraps Fetch for Get, which answers from a fresh entry, joins a fetch already running
 * for the same key, or starts one on its own thread. RunFetch then stores the outcome and wakes
 * the callers who wait. The entries, running fetches and threads are shared under mu_, which is
 * not held while a fetch runs or a thread is joined. A caller whose context ends first gets its
 * configured list, and the fetch may still fill the cache for later calls.
 */
#include "app/module/session/harness/internal/modelcache/modelcache.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app/internal/httpclient/client.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/signal.h"

namespace quav::session::harness::modelcache {
namespace {

constexpr auto kFreshAfterSuccess = std::chrono::minutes(5);
// Failures are kept as well, so a provider that is down is not asked again by every call.
constexpr auto kFreshAfterFailure = std::chrono::seconds(30);
constexpr size_t kEntriesKept = 32;
// Taken off the caller's deadline, so that a fetch gives up while the caller still has time to
// receive its outcome.
constexpr auto kDeadlineMargin = std::chrono::milliseconds(100);
constexpr int kPagesPerFetch = 20;
// Counts the IDs taken from the provider, repeated ones included, but not the configured ones.
constexpr int kIdsPerFetch = 2000;
constexpr int64_t kLargestBody = 4 * 1024 * 1024;

constexpr std::string_view kNotReady = "the model list was not ready before the request ended";
constexpr std::string_view kTooManyIds = "the model provider list exceeded 2000 IDs";
constexpr std::string_view kBadCursor =
    "the model provider list stopped at an empty or repeated cursor or 2000 IDs";
constexpr std::string_view kTooManyPages = "the model provider list exceeded 20 pages";

// One page of a provider's answer.
struct Page {
  std::vector<std::string> ids;
  bool has_more = false;
  std::string last_id;
};

// Reads {"data": [{"id": "..."}, ...], "has_more": bool, "last_id": "..."}; other members are
// ignored and null reads as absent. Nothing for any other shape, a missing or null "data", or an
// entry without an id.
std::optional<Page> ReadPage(std::string_view body) {
  using base::json::Token;
  try {
    base::json::Reader r(body);
    if (r.Next() != Token::kBeginObject) return std::nullopt;
    Page page;
    bool has_data = false;
    while (true) {
      Token t = r.Next();
      if (t == Token::kEndObject) break;
      std::string key = r.Str();
      if (key == "data") {
        Token v = r.Next();
        // A repeated "data" replaces the earlier one, so the last one counts, and a last one of
        // null makes the page unusable.
        page.ids.clear();
        if (v == Token::kNull) {
          has_data = false;
          continue;
        }
        if (v != Token::kBeginArray) return std::nullopt;
        has_data = true;
        while (true) {
          Token e = r.Next();
          if (e == Token::kEndArray) break;
          std::string id;
          if (e == Token::kBeginObject) {
            // Next reads a member's name here, so the value must be taken or skipped before the
            // loop goes on. When "id" is repeated, the last one counts.
            while (r.Next() != Token::kEndObject) {
              if (r.Str() != "id") {
                r.SkipValue();
                continue;
              }
              Token iv = r.Next();
              if (iv == Token::kString) {
                id = r.Str();
              } else if (iv == Token::kNull) {
                id.clear();
              } else {
                return std::nullopt;
              }
            }
          } else if (e != Token::kNull) {
            return std::nullopt;
          }
          // A null entry, an object without "id" and an empty or null "id" all arrive here with an
          // empty string, and one of them rejects the whole page.
          if (id.empty()) return std::nullopt;
          page.ids.push_back(std::move(id));
        }
      } else if (key == "has_more") {
        Token v = r.Next();
        if (v != Token::kTrue && v != Token::kFalse && v != Token::kNull) return std::nullopt;
        page.has_more = v == Token::kTrue;
      } else if (key == "last_id") {
        Token v = r.Next();
        if (v == Token::kString) {
          page.last_id = r.Str();
        } else if (v == Token::kNull) {
          page.last_id.clear();
        } else {
          return std::nullopt;
        }
      } else {
        r.SkipValue();
      }
    }
    // This also refuses text that goes on after the object.
    if (r.Next() != Token::kEnd || !has_data) return std::nullopt;
    return page;
  } catch (const base::json::SyntaxError&) {
    return std::nullopt;
  }
}

// The headers of a request made with the credential set `auth` (none past the end): every name
// any set uses is cleared first, so a set never mixes with another or with Header.
base::http::Header RequestHeader(const Endpoint& endpoint, size_t auth) {
  base::http::Header header = endpoint.Header;
  for (const auto& set : endpoint.Auth) {
    for (const auto& field : set.Fields()) header.Del(field.first);
  }
  if (auth < endpoint.Auth.size()) {
    for (const auto& [name, value] : endpoint.Auth[auth].Fields()) header.Add(name, value);
  }
  return header;
}

// What one page request came to: an answer (status and body), or a failure's detail.
struct Attempt {
  // Stays 0 when no answer came. It can be 200 together with a detail, when the answer began well
  // but its body was unusable, so the detail has to be looked at first.
  int status = 0;
  std::string body;
  std::string detail;  // set when nothing usable came back
};

Attempt Send(httpclient::Client& client, const base::Context& ctx, const httpclient::Request& req) {
  Attempt a;
  try {
    httpclient::Response response = client.Do(ctx, req);
    a.status = response.status;
    a.body = std::move(response.body);
  } catch (const httpclient::Error& e) {
    a.status = e.status();
    // No detail is set for these, so that Fetch judges by the status: a 401 whose body failed
    // still leads to the next credential set.
    if (a.status != 0 && a.status != 200) {
      // The answer's code is what counts; its body is not read.
    } else if (base::Is(e, httpclient::ErrInvalid)) {
      a.detail = "could not be requested";
    } else if (e.ended()) {
      // Asked before the body errors, so a request that ended while its body was read is reported
      // as too slow.
      a.detail = "did not answer in 3s";
    } else if (base::Is(e, httpclient::ErrTooLarge)) {
      a.detail = "answered something other than a model list";
    } else if (base::Is(e, httpclient::ErrBody)) {
      a.detail = "could not be read";
    } else if (base::Is(e, httpclient::ErrUntrusted)) {
      a.detail = "certificate not trusted";
    } else {
      a.detail = "could not be reached";
    }
  } catch (const std::exception&) {
    a.status = 0;
    a.detail = "could not be reached";
  }
  return a;
}

}  // namespace

// The state kept for one key. `value` is what Get hands out until `expires`, while `success` and
// `listed` hold the last good list and its time for use after a failure. `created` is not renewed
// by later fetches and decides which entry is dropped first.
struct Cache::Entry {
  ModelList value;
  std::optional<ModelList> success;
  base::Time listed{};
  base::Time expires{};
  base::Time created{};
};

// One running fetch, shared by the callers who wait for it and the thread that runs it, so it
// lives until the last of them lets go.
struct Cache::Flight {
  base::Signal done;
  ModelList value;  // set before done fires
};

Cache::Cache() = default;

Cache::~Cache() {
  std::map<uint64_t, std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock but joined without it, because RunFetch needs mu_
    // to finish and would otherwise wait forever.
    tasks.swap(tasks_);
  }
  // All are asked to stop before the first join, so they wind down at the same time and not one
  // after another.
  for (auto& [id, task] : tasks) task.request_stop();
  tasks.clear();  // joins
}

ModelList Cache::Get(const base::Context& ctx, base::Time now, const Key& key,
                     const ModelList& configured, FetchFunc fetch) {
  std::shared_ptr<Flight> flight;
  std::vector<std::jthread> reaped;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // Expiry is exclusive: at exactly `expires` the entry is stale and a new fetch begins.
    if (it != entries_.end() && now < it->second->expires) return it->second->value;
    auto running = flights_.find(key);
    if (running != flights_.end()) {
      // A caller who joins gets the outcome of the running fetch; its own `fetch` and `configured`
      // are not used for it.
      flight = running->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_[key] = flight;
      std::shared_ptr<Entry> entry;
      if (it != entries_.end()) {
        entry = it->second;
      } else {
        // A new entry is not in entries_ yet; RunFetch puts it there once it has a value to serve.
        entry = std::make_shared<Entry>();
        entry->created = now;
      }
      for (uint64_t id : finished_) {
        auto done = tasks_.find(id);
        if (done == tasks_.end()) continue;
        // Moved out and joined after the lock is released, so that no thread is waited for while
        // mu_ is held.
        reaped.push_back(std::move(done->second));
        tasks_.erase(done);
      }
      finished_.clear();
      uint64_t id = next_task_++;
      // The thread may start at once, but it needs mu_ to report itself finished, so its id is in
      // tasks_ by then. Everything but `this` is captured by value, since the caller may return
      // before the fetch ends; the destructor's join keeps `this` valid.
      tasks_.emplace(id, std::jthread([this, id, key, entry, now, flight, configured,
                                       fetch = std::move(fetch)](std::stop_token stop) {
                       RunFetch(id, key, entry, now, flight, configured, fetch,
                                base::Context(std::move(stop)));
                     }));
    }
  }
  reaped.clear();  // joins tasks that have already finished
  // If the context ends just as the fetch finishes, the second test still picks up the result.
  if (flight->done.Wait(ctx) || flight->done.Notified()) {
    std::lock_guard lock(mu_);
    return flight->value;
  }
  ModelList out = configured;
  out.Status = "configured";
  out.Reason = std::string(kNotReady);
  return out;
}

void Cache::RunFetch(uint64_t task, const Key& key, std::shared_ptr<Entry> entry, base::Time now,
                     std::shared_ptr<Flight> flight, const ModelList& configured,
                     const FetchFunc& fetch, const base::Context& fetch_ctx) {
  // The fetch runs before the lock is taken, so other keys can be served meanwhile.
  FetchResult result;
  try {
    result = fetch(fetch_ctx);
  } catch (const std::exception& e) {
    // A fetch function reports its failures in its list; one that throws is served as failed.
    result = {configured, false};
    result.list.Reason = e.what();
  }
  std::lock_guard lock(mu_);
  ModelList served;
  if (result.ok) {
    entry->success = result.list;
    entry->listed = now;
    // Counted from the start of the fetch and not from its end: one begun at 12:00:00 that takes 2
    // seconds is fresh until 12:05:00, or until 12:00:30 if it failed.
    entry->expires = now + kFreshAfterSuccess;
    served = std::move(result.list);
  } else {
    entry->expires = now + kFreshAfterFailure;
    if (entry->success) {
      // A copy is marked as partial; the stored success keeps its own status and reason for the
      // next failure.
      served = *entry->success;
      served.Status = "partial";
      served.Reason = fmt::format("{}; using the model list from {}", result.list.Reason,
                                  base::FormatRFC3339(entry->listed));
    } else {
      served = std::move(result.list);
    }
  }
  entry->value = served;
  // The entry may have been dropped while its refresh ran, and then it goes back in. With 32
  // entries held, the one created first makes room, however recently it was used.
  if (!entries_.contains(key)) {
    if (entries_.size() >= kEntriesKept) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second->created < oldest->second->created) oldest = it;
      }
      entries_.erase(oldest);
    }
    entries_[key] = entry;
  }
  flight->value = std::move(served);
  // Done under the same lock as storing the entry, so the next Get finds either the running fetch
  // or its result, and does not start a second one in between.
  flights_.erase(key);
  finished_.push_back(task);
  flight->done.Notify();
}

ModelList Cache::List(const base::Context& ctx, base::Time now, const Key& key,
                      const Endpoint& endpoint, const ModelList& configured) {
  std::optional<base::Instant> deadline = ctx.deadline();
  // Held as a pointer, so the clock must outlive the fetch, which can run on after the caller has
  // returned.
  base::TimeSource* clock = &ctx.clock();  // the caller's deadline is a reading of its clock
  return Get(ctx, now, key, configured,
             [endpoint, configured, deadline, clock](const base::Context& fetch_ctx) {
               base::Context c =
                   deadline ? fetch_ctx.On(*clock).WithDeadline(*deadline - kDeadlineMargin)
                            : fetch_ctx;
               return Fetch(c, endpoint, configured);
             });
}

FetchResult Fetch(const base::Context& ctx, const Endpoint& endpoint, const ModelList& configured) {
  FetchResult out{configured, false};
  ModelList& list = out.list;
  // Starts with the configured models, so one that the provider lists too appears once and keeps
  // its configured place.
  std::unordered_set<std::string> have(list.Models.begin(), list.Models.end());

  httpclient::Options options;
  options.system_roots = true;
  options.ca_pem = endpoint.CA;
  options.proxy = endpoint.Proxy;
  options.http2 = true;
  httpclient::Client client(std::move(options));

  bool listed_page = false;
  // Models from earlier pages stay in the list, which is then marked as partial; with no page read
  // it keeps the configured status. The result counts as a failure, so the cache prefers an older
  // success.
  auto fail = [&](const std::string& detail) {
    list.Reason = "the model provider " + endpoint.URL.host + " " + detail;
    list.Status = listed_page ? "partial" : configured.Status;
    out.ok = false;
    return out;
  };
  // Cut short by a limit, yet counted as a success: asking again soon would meet the same limit,
  // and the cache keeps the list for the longer time.
  auto stop = [&](std::string_view reason) {
    list.Status = "partial";
    list.Reason = std::string(reason);
    out.ok = true;
    return out;
  };

  std::unordered_set<std::string> cursors;
  std::string cursor;
  // Kept across pages, so once a credential set has been refused, later pages begin with the one
  // that followed it.
  size_t auth = 0;
  int taken = 0;
  for (int page_no = 0; page_no < kPagesPerFetch; ++page_no) {
    httpclient::Url url = endpoint.URL;
    // Built from the endpoint's own URL each time, so its other query fields stay and the new
    // cursor replaces the previous one.
    if (!cursor.empty()) {
      httpclient::Query query = httpclient::ParseQuery(url.query);
      httpclient::SetQuery(query, endpoint.Cursor, cursor);
      url.query = httpclient::EncodeQuery(query);
      url.has_query = true;
    }
    httpclient::Request request;
    request.method = "GET";
    request.url = url.String();
    request.max_body = kLargestBody;
    Attempt a;
    while (true) {
      request.header = RequestHeader(endpoint, auth);
      a = Send(client, ctx, request);
      // Only a refusal moves on to the next set. When the last set is refused too, the loop ends
      // and the status is reported below.
      if ((a.status == 401 || a.status == 403) && auth + 1 < endpoint.Auth.size()) {
        ++auth;
        continue;
      }
      break;
    }
    if (!a.detail.empty()) return fail(a.detail);
    if (a.status == 401 || a.status == 403) {
      return fail(fmt::format("refused the credential ({})", a.status));
    }
    if (a.status >= 500) return fail("answered 5xx");
    if (a.status >= 300 && a.status <= 399)
      return fail("answered with a redirect, which was refused");
    if (a.status != 200) return fail(fmt::format("answered HTTP {}", a.status));
    std::optional<Page> page = ReadPage(a.body);
    if (!page) return fail("answered something other than a model list");

    for (const auto& id : page->ids) {
      // Exactly 2000 IDs with no further page are a full success; the 2001st stops the fetch and
      // is left out.
      if (taken == kIdsPerFetch) return stop(kTooManyIds);
      ++taken;
      if (have.insert(id).second) list.Models.push_back(id);
    }
    list.Status = "listed";
    listed_page = true;
    if (!page->has_more) {
      list.Reason = configured.Reason;
      out.ok = true;
      return out;
    }
    // Without a "last_id" the last ID of the page serves as the cursor.
    std::string next = !page->last_id.empty() ? page->last_id
                       : page->ids.empty()    ? std::string()
                                              : page->ids.back();
    // A cursor seen before would walk the same pages again. Once 2000 IDs are taken, another page
    // could add nothing.
    if (next.empty() || cursors.contains(next) || taken >= kIdsPerFetch) return stop(kBadCursor);
    cursors.insert(next);
    cursor = std::move(next);
  }
  return stop(kTooManyPages);
}

std::string ReadFile(const std::string& path, int64_t limit) {
  try {
    // A negative limit is read as 0 and refused afterwards, so a missing file still gives its own
    // error first.
    std::string data = base::ReadFile(path, static_cast<size_t>(std::max<int64_t>(limit, 0)));
    // Below nothing, not even an empty file fits.
    if (limit < 0) throw base::Error(ErrFileTooLarge);
    return data;
  } catch (const base::Error& e) {
    if (!base::Is(e, ErrFileTooLarge)) throw;
    // Both ways of being too large leave with the same text; other errors pass through unchanged.
    throw base::Error(ErrFileTooLarge, ErrFileTooLarge.text, std::current_exception());
  }
}

httpclient::ProxySettings Proxy(const std::function<std::string(const std::string&)>& lookup) {
  auto either = [&](const std::string& upper, const std::string& lower) {
    std::string v = lookup(upper);
    // The upper-case name wins, and an empty value counts as unset: with HTTP_PROXY empty,
    // http_proxy is used.
    return v.empty() ? lookup(lower) : v;
  };
  return {either("HTTP_PROXY", "http_proxy"), either("HTTPS_PROXY", "https_proxy"),
          either("NO_PROXY", "no_proxy")};
}

}  // namespace quav::session::harness::modelcache
