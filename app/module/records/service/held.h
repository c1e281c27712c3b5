// Held answers: the server's last answer to an account read that the copy does not carry (the
// inbox counts, the organisations and who in them is online, the settings listings, the account's
// secretary), served while it is fresh, one server read shared by every caller that asks at the
// same time, and forgotten or patched when a write or a pushed change may have moved it.
//
// A set (answers) holds answers by name for one owner: the login's server and token. An answer is
// fresh while the feed its ender names is live, or else until its bound has passed since its read
// began (Freshness: the held answers part, held_part.h, owns the service's five sets). Callers of
// one name that ask together share one read (single flight); a caller that asks anew reads alone. A
// drop or patch during a read marks it stale: its callers get its answer, but it is not held. Of
// two overlapping reads the later-begun one is kept. A read begun for another owner than the set's
// current one is returned, never held.
//
// Locks: each set's mutex guards its maps and counter only; it is never held across a fetch, a
// wait, or the freshness test (which asks the syncer and the link).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/signal.h"
#include "server/api/model/codec.h"

namespace quav::api {
struct MemberPresence;
}  // namespace quav::api

namespace quav::port {
struct Login;
}  // namespace quav::port

namespace quav::records::service {

// How long an answer stays fresh: while the feed is live (the name of a feed source, "link" for
// the device link's connection, empty for none), or else for bound after its read began (zero or
// less for none).
struct ender {
  std::string feed;
  base::Duration bound{};
  // Whether it keeps an answer fresh at all.
  bool any() const { return !feed.empty() || bound > base::Duration{}; }
};

// One held answer: the number of the read that fetched it, when that read began (on the steady
// reading of the service's clock), the answer's JSON and what keeps it fresh.
struct heldAnswer {
  uint64_t read = 0;
  base::Instant at{};
  std::string body;
  ender end;
};

// What a fetch for a set answers: the body to hold (none holds nothing) and its ender. A fetch's
// failure is thrown.
struct heldBody {
  std::optional<std::string> body;
  ender end;
};

// Whether a held answer may be served now, and the steady clock the reads are timed on.
class Freshness {
 public:
  // Whether the answer may be served now for the login. Asked with no set's lock held.
  virtual bool holds(const heldAnswer& a, const port::Login& login) = 0;
  virtual base::Instant steadyNow() = 0;

 protected:
  ~Freshness() = default;
};

// A test on held names, and an edit of a held body: the new body, or none to drop the answer.
using heldTest = std::function<bool(std::string_view name)>;
using heldEdit = std::function<std::optional<std::string>(const std::string& body)>;

// The owner of what a set holds: the server, a NUL byte and the token.
std::string ownerKey(std::string_view server, std::string_view token);
std::string ownerKey(const port::Login& login);

// Whether a held name is one organisation's presence ("presence " and its slug).
bool isPresence(std::string_view name);
// An edit of a held presence listing (ListPresenceResult) that puts p in place of the entry of
// the member with its account id; a body that does not read is dropped.
heldEdit presenceSaid(const api::MemberPresence& p);

class answers {
 public:
  // Whether a set also keeps the last good answer of each name, whatever its freshness.
  enum Keeping { Fresh, KeepLast };
  explicit answers(Keeping keeping = Fresh) : keep_last_(keeping == KeepLast) {}
  answers(const answers&) = delete;
  answers& operator=(const answers&) = delete;

  // The body of the name for the login: the held one while fresh holds it, else that of a read
  // in flight for it, else fetch's. Anew skips the held answer and reads alone. The
  // failure of the read is thrown to every caller that shared it; a read that held nothing
  // answers none to its own caller.
  std::optional<std::string> answer(Freshness& fresh, std::string_view name, bool anew,
                                    const std::function<heldBody()>& fetch,
                                    const port::Login& login);

  // Drops the held answers whose names pass the test and marks their reads in flight stale; the
  // dropped signal fires. Last answers stay.
  void dropWhere(const heldTest& test);
  void drop();
  void dropName(std::string_view name);
  // Fires at the next drop.
  std::shared_ptr<const base::Signal> dropped();
  // Rewrites the held answers of the owner whose names pass the test; their reads in flight
  // become stale. Another owner's key changes nothing. The dropped signal does not fire.
  void patch(std::string_view key, const heldTest& test, const heldEdit& edit);
  // The last good body of the name, while the set is the owner's.
  std::optional<std::string> last(std::string_view key, std::string_view name);
  // How many callers wait on the name's shared read now.
  int joiners(std::string_view name);

 private:
  struct reading {
    uint64_t n = 0;
    base::Signal done;
    std::optional<std::string> body;  // set, with err, before done fires
    std::exception_ptr err;
    bool stale = false;  // guarded by the set's mu_
    int joined = 0;      // guarded by the set's mu_
  };
  struct flight {
    std::shared_ptr<reading> r;
    std::string name;
  };
  struct lastAnswer {
    uint64_t read = 0;
    std::string body;
  };
  // Takes the set for the owner, forgetting what another held. REQUIRES: mu_ held.
  void ownLocked(const std::string& key);
  // Marks the flights whose names pass the test stale and forgets them. REQUIRES: mu_ held.
  void staleLocked(const heldTest& test);

  const bool keep_last_;
  std::mutex mu_;  // guards every member below
  std::string key_;
  std::map<std::string, heldAnswer, std::less<>> held_;
  std::map<uint64_t, flight> flights_;  // by read number
  std::map<std::string, std::shared_ptr<reading>, std::less<>> shared_;
  std::map<std::string, lastAnswer, std::less<>> lasts_;
  uint64_t reads_ = 0;
  std::shared_ptr<base::Signal> moved_;  // made by the first dropped
};

// How a held value of a result type is written and read: records and pointers to records as
// their JSON; a presence map as a presence listing.
template <class R>
struct heldCodec {
  static std::string encode(const R& v) { return api::ToJSON(v); }
  static R decode(std::string_view body) { return api::FromJSON<R>(body); }
};
template <class R>
struct heldCodec<std::shared_ptr<R>> {
  static std::string encode(const std::shared_ptr<R>& v) { return api::ToJSON(v); }
  static std::shared_ptr<R> decode(std::string_view body) {
    if (body == "null") return nullptr;
    return std::make_shared<R>(api::FromJSON<R>(body));
  }
};
template <>
struct heldCodec<std::map<std::string, api::MemberPresence>> {
  static std::string encode(const std::map<std::string, api::MemberPresence>& v);
  static std::map<std::string, api::MemberPresence> decode(std::string_view body);
};

// What a typed fetch answers: the value and how long it stays fresh. Its failure is thrown.
template <class R>
struct heldValue {
  R value;
  ender end;
};
template <class R>
using heldFetch = std::function<heldValue<R>()>;

// The typed front of a set: the value of the name, as answer gives it. The caller whose own read
// ran gets the value it read; the others decode the shared body (one that does not decode is read
// again, unheld). A value whose ender keeps nothing fresh is returned and not held.
template <class R>
R hold(Freshness& fresh, answers& set, std::string_view name, bool anew, const heldFetch<R>& fetch,
       const port::Login& login) {
  std::optional<R> mine;
  std::optional<std::string> body = set.answer(
      fresh, name, anew,
      [&]() -> heldBody {
        heldValue<R> got = fetch();
        mine.emplace(std::move(got.value));
        if (!got.end.any()) return {};
        try {
          return {heldCodec<R>::encode(*mine), std::move(got.end)};
        } catch (const std::exception&) {
          return {};
        }
      },
      login);
  if (mine) return std::move(*mine);
  if (body) {
    try {
      return heldCodec<R>::decode(*body);
    } catch (const std::exception&) {
    }
  }
  return fetch().value;
}

// A typed fetch without an ender made one whose answers stay fresh for the bound, with no feed.
template <class R>
heldFetch<R> heldFor(std::function<R()> fetch, base::Duration bound) {
  return [fetch = std::move(fetch), bound]() -> heldValue<R> {
    return {fetch(), ender{"", bound}};
  };
}

}  // namespace quav::records::service
