// The people table over identity.ListPeople, and the names it gives the other views
// (people_part.h).
#include "app/module/records/dal/people.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/people_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sweep_part.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/identity.h"

namespace quav::records::service {

namespace {

using store::Tx;

// A row counts as fresh for 86,400,000 ms after it was read from the server; once older,
// peopleFetch asks for that person again.
constexpr int64_t kFreshMs = 24 * 3'600'000;
// The most ids one ListPeople names, the route's own limit.
constexpr size_t kBatch = 100;
constexpr std::string_view kMentionOpen = "<@";
constexpr size_t kIdSize = 35;  // "ac_" and 32 hex digits

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Calls fn at each mention of the text with the mention's place, its length and its account id;
// fn gives whether to go on.
template <class F>
void eachMention(std::string_view text, F&& fn) {
  // In "hi <@ac_…>" the mention opens at 3, its id fills 5 to 39 and the closing bracket is at 40,
  // so fn gets place 3 and length 38, and the scan goes on at 41.
  size_t at = 0;
  while ((at = text.find(kMentionOpen, at)) != std::string_view::npos) {
    const std::string_view id = text.substr(at + kMentionOpen.size(), kIdSize);
    const size_t end = at + kMentionOpen.size() + kIdSize;
    // Near the end of the text substr returns fewer than 35 characters, which isAccountID refuses;
    // the bound on end keeps the bracket test inside the text when the id is its very last part.
    if (People::isAccountID(id) && end < text.size() && text[end] == '>') {
      fn(at, end + 1 - at, id);
      at = end + 1;
    } else {
      // Only the opening is stepped over, not the 35 characters after it, so a real mention that
      // starts inside a failed candidate is still found.
      at += kMentionOpen.size();
    }
  }
}

// The text with each mention as "@" and the name the lookup gives, "@someone" for none.
template <class F>
std::string rewriteMentions(std::string_view text, F&& nameOf) {
  std::string out;
  // The end of the last mention copied: the text between mentions is appended from here, and the
  // tail after the last one once the scan is done.
  size_t from = 0;
  eachMention(text, [&](size_t at, size_t len, std::string_view id) {
    out.append(text.substr(from, at - from));
    std::string name = nameOf(id);
    out += '@';
    out += name.empty() ? std::string_view("someone") : std::string_view(name);
    from = at + len;
  });
  out.append(text.substr(from));
  return out;
}

bool removed(const api::Person& p) { return p.Removed.value_or(false); }

// Runs a read of the store, its failure as the store's typed one.
template <class F>
void storeRead(store::Store& st, F&& fn) {
  try {
    st.Read(fn);
  } catch (...) {
    // Whatever fn throws inside the read passes through this mapping too, not only the store's own
    // failures.
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
}

// Every person held for the server that decodes, in the table's order.
template <class F>
void eachHeld(store::Store& st, std::string_view server, F&& fn) {
  storeRead(st, [&](Tx& tx) {
    dal::EachPerson(tx, server, [&](std::string_view body) {
      api::Person p;
      try {
        p = api::FromJSON<api::Person>(body);
      } catch (...) {
        // Leaves only this row's callback; the walk over the other rows goes on.
        return;  // a row that does not read names nobody
      }
      fn(p);
    });
  });
}

}  // namespace

bool People::isAccountID(std::string_view text) {
  if (text.size() != kIdSize || !text.starts_with("ac_")) return false;
  for (char c : text.substr(3)) {
    if (!lowerHex(c)) return false;
  }
  return true;
}

void People::checkPeople(const api::ListPeopleRequest& req) {
  const std::vector<std::string>& ids = req.GetIds();
  if (ids.empty() || ids.size() > kBatch) throw fail::IdentityPeopleIdsCountOutOfRange();
  // Holds views into the request's own strings, which stay unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!isAccountID(id)) throw fail::IdentityPeopleIdsNotAccount(id);
    if (!seen.insert(id).second) throw fail::IdentityPeopleIdsEachOnce();
  }
}

// Gives the held people by id, each marked fresh or not. An id with no row, or whose row does not
// decode, is simply missing from the map, so callers treat both as not held.
std::map<std::string, People::HeldPerson, std::less<>> People::heldPeople(
    std::string_view server, const std::vector<std::string>& ids) {
  std::map<std::string, HeldPerson, std::less<>> out;
  if (ids.empty()) return out;
  const int64_t line = sweep_.nowMs() - kFreshMs;
  storeRead(st_, [&](Tx& tx) {
    dal::PeopleOf(tx, server, ids, [&](const dal::HeldRow& r) {
      auto p = std::make_shared<api::Person>();
      try {
        *p = api::FromJSON<api::Person>(r.body);
      } catch (...) {
        return;
      }
      // Both conditions must hold: a row marked stale is not fresh however recently it was read.
      // With the clock at 100,000,000 ms the line is 13,600,000, and a row read exactly then still
      // counts.
      out[std::string(r.id)] = HeldPerson{std::move(p), r.read_at >= line && !r.stale};
    });
  });
  return out;
}

// Answers from the table alone, in the order of the request. Without give, one id that is missing
// or not fresh makes the whole answer none, so the read is never partly old. With give, old rows
// are served and unknown ids left out, and the result always has a value.
std::optional<api::ListPeopleResult> People::peopleCopy(const port::Login& login,
                                                        const api::ListPeopleRequest& req,
                                                        bool give) {
  const std::vector<std::string>& ids = req.GetIds();
  std::map<std::string, HeldPerson, std::less<>> held = heldPeople(login.Server, ids);
  api::ListPeopleResult out;
  out.Items.emplace();
  for (const std::string& id : ids) {
    auto it = held.find(id);
    if (it == held.end() || !it->second.fresh) {
      if (!give) return std::nullopt;
      if (it == held.end()) continue;
    }
    out.Items->push_back(it->second.person);
  }
  return out;
}

// Asks the server only for the ids not held fresh, stores what it answers and merges that with the
// held rows. Of three ids, one fresh, one old and one not held, two are asked for. With no server
// given, what is held is the answer, old rows included.
api::ListPeopleResult People::peopleFetch(const base::Context& ctx, const port::Login& login,
                                          const api::ListPeopleRequest& req) {
  const std::vector<std::string>& ids = req.GetIds();
  std::map<std::string, HeldPerson, std::less<>> held = heldPeople(login.Server, ids);
  api::ListPeopleRequest ask;
  ask.Ids.emplace();
  for (const std::string& id : ids) {
    auto it = held.find(id);
    if (it == held.end() || !it->second.fresh) ask.Ids->push_back(id);
  }
  if (!ask.Ids->empty() && opt_.Server != nullptr) {
    std::shared_ptr<api::ListPeopleResult> got;
    try {
      got = opt_.Server->ListPeople(ctx.WithTimeout(opt_.Timeout), login.Server, login.Token, ask);
    } catch (...) {
      // Only a server that did not answer falls back to the held rows; a refusal or any other
      // error reaches the caller.
      if (!base::Is(std::current_exception(), port::ErrNoAnswer)) throw;
      return *peopleCopy(login, req, true);
    }
    // Taken after the answer arrived, so the time spent waiting for it does not count against the
    // rows' freshness.
    const int64_t now = sweep_.nowMs();
    try {
      st_.Commit([&](Tx& tx) {
        for (const std::shared_ptr<api::Person>& p : got->GetItems()) {
          if (!p) continue;
          dal::PutPerson(tx, login.Server, p->ID, api::ToJSON(*p), now);
        }
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    // Merged only after the commit succeeded. An old row the server left out of its answer stays
    // in held and is still returned; an id neither side knows is missing from the result.
    for (const std::shared_ptr<api::Person>& p : got->GetItems()) {
      if (p) held[p->ID] = HeldPerson{p, true};
    }
  }
  api::ListPeopleResult out;
  out.Items.emplace();
  for (const std::string& id : ids) {
    auto it = held.find(id);
    if (it != held.end()) out.Items->push_back(it->second.person);
  }
  return out;
}

// Names are looked up only while signed in to the given server; otherwise the map is empty. No
// failure is thrown for a batch, so a missing id means only that no name was found.
std::map<std::string, std::string> People::Usernames(const base::Context& ctx,
                                                     std::string_view server,
                                                     const std::vector<std::string>& ids) {
  std::map<std::string, std::string> names;
  port::Login login;
  try {
    login = login_.signedIn();
  } catch (...) {
    return names;
  }
  if (login.Server != server) return names;
  std::vector<std::string> asked;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // peopleFetch does not run checkPeople, so the same rules are kept here: account ids only,
    // each once, and batches within the limit below.
    if (isAccountID(id) && seen.insert(id).second) asked.push_back(id);
  }
  // With 250 distinct ids the batches start at 0, 100 and 200, the last holding 50. A context that
  // is done stops further batches, and the names found so far are returned.
  for (size_t at = 0; at < asked.size() && !ctx.Done(); at += kBatch) {
    api::ListPeopleRequest req;
    req.Ids.emplace(asked.begin() + at, asked.begin() + std::min(asked.size(), at + kBatch));
    api::ListPeopleResult got;
    try {
      got = peopleFetch(ctx, login, req);
    } catch (...) {
      continue;  // this batch goes unnamed; the next may still be named
    }
    for (const std::shared_ptr<api::Person>& p : got.GetItems()) {
      if (p && !removed(*p) && !p->Username.empty()) names[p->ID] = p->Username;
    }
  }
  return names;
}

std::map<std::string, std::string> People::UsernamesHere(const base::Context& ctx,
                                                         const std::vector<std::string>& ids) {
  std::string server;
  try {
    server = opt_.Login->CurrentLogin().Server;
  } catch (...) {
    return {};
  }
  return Usernames(ctx, server, ids);
}

// Never asks the server. Text that is not an account id comes back as it is; an empty string
// stands for an unknown or removed person and for any failure, being signed out included.
std::string People::heldUsername(std::string_view text) {
  if (!isAccountID(text)) return std::string(text);
  try {
    const port::Login login = opt_.Login->CurrentLogin();
    // The signed-in account's own name comes from the login, so it needs no row in the table.
    if (text == login.AccountID) return login.Username;
    auto held = heldPeople(login.Server, {std::string(text)});
    auto it = held.find(text);
    if (it == held.end() || removed(*it->second.person)) return "";
    return it->second.person->Username;
  } catch (...) {
    return "";
  }
}

std::string People::MentionsAsTyped(const base::Context& ctx, std::string_view text) {
  std::vector<std::string> ids;
  eachMention(text, [&](size_t, size_t, std::string_view id) { ids.emplace_back(id); });
  // Text without mentions returns before the login is read or the server asked.
  if (ids.empty()) return std::string(text);
  const std::map<std::string, std::string> names = UsernamesHere(ctx, ids);
  return mentionsWith(names, text);
}

std::string People::mentionsWith(const std::map<std::string, std::string>& names,
                                 std::string_view text) {
  if (text.find("<@ac_") == std::string_view::npos) return std::string(text);
  return rewriteMentions(text, [&](std::string_view id) {
    auto it = names.find(std::string(id));
    return it == names.end() ? std::string() : it->second;
  });
}

// The match ignores ASCII case. The walk has no early stop, so if two rows match, the later in the
// table's order wins; no match and a failed read both give an empty id.
std::string People::heldAccountOf(std::string_view server, std::string_view username) {
  std::string id;
  try {
    eachHeld(st_, server, [&](const api::Person& p) {
      if (base::EqualFoldAscii(p.Username, username)) id = p.ID;
    });
  } catch (...) {
    return "";
  }
  return id;
}

std::map<std::string, std::string> People::heldNames(std::string_view server) {
  std::map<std::string, std::string> names;
  try {
    eachHeld(st_, server, [&](const api::Person& p) {
      if (!removed(p) && !p.Username.empty()) names[p.ID] = p.Username;
    });
  } catch (...) {
    // Names already gathered are dropped, so a failed read gives an empty map and not a partial
    // one.
    return {};
  }
  try {
    const port::Login login = opt_.Login->CurrentLogin();
    if (login.Server == server && !login.AccountID.empty() && !login.Username.empty()) {
      // Written after the table's rows, so the login's name replaces an older one held for the
      // same account.
      names[login.AccountID] = login.Username;
    }
  } catch (...) {
    // Signed out: the table's names alone.
  }
  return names;
}

void People::readers(RouteTables& s) {
  CopyRead read;
  read.check = checked<api::ListPeopleRequest>(&People::checkPeople);
  read.query = readOf<api::ListPeopleRequest, api::ListPeopleResult>(
      [this](const port::Login& login, const api::ListPeopleRequest& req, bool) {
        // With give false, a single id not held fresh yields none here, which leaves the read to
        // the server function below.
        return peopleCopy(login, req, false);
      });
  read.kept = true;
  read.server = [this](const port::Login& login, const Rec& req) {
    const auto* r = req.as<api::ListPeopleRequest>();
    if (r == nullptr) throw fail::RecordsWrongRequestType();
    // The fresh context carries no caller's cancellation; the server call is still bounded by the
    // Timeout that peopleFetch sets.
    return Rec::of(peopleFetch(base::Context(), login, *r));
  };
  s.copyReads["identity.ListPeople"] = std::move(read);
}

}  // namespace quav::records::service
