// Owned objects: parsing what a person or an agent names, and the follows' reads of what their
// workers own (canonical refs, a card's owner, the owns lists); the rows are the dal's.
#include "app/module/secretary/dal/owned.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/prompts.h"
#include "base/error.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/webhook.h"

namespace quav::secretary::service {

namespace {

// Appends the number of a reference: plain decimal digits that read as a 64-bit integer above 0,
// written without leading zeros. False, and nothing appended, otherwise.
bool AppendPositive(std::string& to, re2::StringPiece digits) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Overflow and zero both end here, before anything is appended. Since n is above 0, some digit
  // is not zero, so the stripping loop below stops before the piece is empty: "007" appends "7",
  // while "000" is refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return false;
  // Digits without a leading zero are already the number as written.
  while (digits[0] == '0') digits.remove_prefix(1);
  to.append(digits.data(), digits.size());
  return true;
}

struct Patterns {
  RE2 topic{R"(chat:([A-Za-z0-9_]+):([0-9]+))"};
  RE2 canonical{R"(gh:([0-9]{1,20})#([0-9]{1,20}))"};
  RE2 short_form{R"(([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+)#([0-9]+))"};
  RE2 address{
      R"(https?://(?:www\.)?github\.com/([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+)/(?:pull|issues)/([0-9]+)(?:[/?#].*)?)"};
};

// Compiled at the first use and never destroyed, so that reads during exit still find them.
const Patterns& ThePatterns() {
  // The static's initialiser runs once even when several threads arrive together, so the patterns
  // are shared without a lock.
  static const Patterns* p = [] {
    auto* made = new Patterns();
    for (const RE2* re : {&made->topic, &made->canonical, &made->short_form, &made->address}) {
      if (!re->ok()) base::Fatal("secretary: an object-reference pattern does not compile");
    }
    return made;
  }();
  return *p;
}

// Until a canonical ref is known, the lowered name serves as both Object and Name: "Foo/Bar#012"
// gives "foo/bar#12" in each. canonicalOwns and cardOwner rely on that equality to tell an object
// still kept by its name.
std::optional<OwnedObject> GitHub(std::string_view owner, std::string_view repo,
                                  re2::StringPiece number) {
  // owner/repo#n, the names lowered in place (they are ASCII by their pattern).
  OwnedObject o{"github", {}, {}, 0};
  o.Name.reserve(owner.size() + repo.size() + 2 + number.size());
  o.Name.append(owner).append("/").append(repo);
  for (char& ch : o.Name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  o.Name += '#';
  if (!AppendPositive(o.Name, number)) return std::nullopt;
  o.Object = o.Name;
  return o;
}

}  // namespace

// The whole trimmed text must be one reference. A topic gets the same text as Object and Name, a
// gh: reference leaves Name empty, and the other two forms go through GitHub. Floor stays 0 until
// topicFloors sets it.
std::optional<OwnedObject> ParseOwned(std::string_view text) {
  const Patterns& p = ThePatterns();
  const std::string_view s = base::TrimUnicodeSpace(text);
  // Captures borrow from the text; only what is kept is copied.
  re2::StringPiece a, b, c;
  // The forms start differently ("chat:", "gh:", a scheme, or none of the three, since the short
  // form holds no ":"), so one match decides each text.
  if (s.starts_with("chat:")) {
    if (!RE2::FullMatch(s, p.topic, &a, &b)) return std::nullopt;
    OwnedObject o{"topic", {}, {}, 0};
    // The 6 covers "chat:" and the second colon. Stripped zeros can only make the result shorter
    // than reserved.
    o.Object.reserve(6 + a.size() + b.size());
    o.Object.append("chat:").append(a.data(), a.size()).append(":");
    if (!AppendPositive(o.Object, b)) return std::nullopt;
    o.Name = o.Object;
    return o;
  }
  if (s.starts_with("gh:")) {
    if (!RE2::FullMatch(s, p.canonical, &a, &b)) return std::nullopt;
    OwnedObject o{"github", {}, {}, 0};
    o.Object.reserve(4 + a.size() + b.size());
    o.Object.append("gh:");
    // The pattern admits up to 20 digits, more than 64 bits can hold, so the range is decided here
    // for the repository id and again for the number.
    if (!AppendPositive(o.Object, a)) return std::nullopt;
    o.Object += '#';
    if (!AppendPositive(o.Object, b)) return std::nullopt;
    return o;
  }
  if (s.find(':') != std::string_view::npos) {
    if (RE2::FullMatch(s, p.address, &a, &b, &c)) return GitHub(a, b, c);
    return std::nullopt;
  }
  if (RE2::FullMatch(s, p.short_form, &a, &b, &c)) return GitHub(a, b, c);
  return std::nullopt;
}

std::vector<OwnedObject> ParseOwns(const std::vector<std::string>& owns) {
  // The limit counts entries as given, duplicates included, and is checked before any is parsed.
  if (owns.size() > kMaxOwns) throw fail::SecretaryOwnsTooMany(static_cast<int64_t>(kMaxOwns));
  std::vector<OwnedObject> out;
  std::set<std::string> seen;
  for (const std::string& entry : owns) {
    std::optional<OwnedObject> o = ParseOwned(entry);
    if (!o) throw fail::SecretaryOwnsNotAnObject(entry);
    // Duplicates are found by the normalised key, and the first keeps its place: "Foo/Bar#7" and
    // the web address of the same issue make one entry. A gh: reference has a different key from
    // the name form, so those two stay apart here.
    if (!seen.insert(o->Object).second) continue;
    out.push_back(std::move(*o));
  }
  return out;
}

// The lowered owner/repo of a GitHub card, as in "Foo/Bar#7" giving "foo/bar", which is the form
// repoIDs_ is keyed by. Empty when the card has no such facts or nothing stands before the "#".
std::string CardRepo(const api::InboxItem& item) {
  if (!item.HookFacts || item.HookFacts->Source != "github") return "";
  const std::string object = item.HookFacts->Object.value_or("");
  const size_t hash = object.find('#');
  if (hash == std::string::npos || hash == 0) return "";
  std::string repo = object.substr(0, hash);
  std::transform(repo.begin(), repo.end(), repo.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return repo;
}

std::optional<CardObject> CardObjectOf(const api::InboxItem& item) {
  const std::string object = item.Object.value_or("");
  if (!object.empty()) {
    // The card's object must already be in normal form, because it is used as a store key
    // unchanged: "gh:12#7" parses back to itself and passes, while "gh:12#07" does not and the
    // card yields nothing.
    std::optional<OwnedObject> o = ParseOwned(object);
    if (!o || o->Kind != "github" || o->Object != object) return std::nullopt;
  }
  if (!item.HookFacts) {
    if (object.empty()) return std::nullopt;
    return CardObject{object, ""};
  }
  if (item.HookFacts->Source != "github") return std::nullopt;
  std::string name;
  if (std::optional<OwnedObject> o = ParseOwned(item.HookFacts->Object.value_or(""));
      o && o->Kind == "github") {
    name = o->Name;
  }
  // Either half may be empty, but not both: cardOwner can look up by the ref, by the name, or by
  // one after the other.
  if (object.empty() && name.empty()) return std::nullopt;
  return CardObject{object, name};
}

void Follows::learnRepo(const api::InboxItem& item) {
  const std::string object = item.Object.value_or("");
  if (!object.starts_with("gh:")) return;
  // For "gh:12#7" the separator is at 5, so 5 - 3 = 2 characters are taken, "12". Without a
  // separator the count wraps to a huge value and substr takes the rest.
  const std::string id = object.substr(3, object.find_first_of("#/", 3) - 3);
  const std::string repo = CardRepo(item);
  if (id.empty() || repo.empty()) return;
  std::lock_guard lock(mu_);
  repoIDs_[repo] = id;
}

// Answers from what cards have taught so far, else reads the inbox, teaches learnRepo from each
// item and looks once more. An unknown repository gives an empty string and is not remembered, so
// the next question reads the inbox again.
std::string Follows::repoID(const std::string& repo) {
  std::string lower = repo;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  {
    // Held for the lookup only: learnRepo takes the same lock for each item read below.
    std::lock_guard lock(mu_);
    auto it = repoIDs_.find(lower);
    if (it != repoIDs_.end()) return it->second;
  }
  if (opt_.Records == nullptr) return "";
  for (std::optional<api::InboxState> state :
       {std::optional<api::InboxState>(),
        std::optional<api::InboxState>(api::InboxState::SNOOZED)}) {
    std::vector<std::shared_ptr<api::InboxItem>> items;
    try {
      items = opt_.Records->InboxItems(state, 100);
    } catch (const std::exception&) {
      // One state's failed read does not stop the other from being tried.
      continue;
    }
    for (const auto& item : items) {
      if (item) learnRepo(*item);
    }
  }
  std::lock_guard lock(mu_);
  auto it = repoIDs_.find(lower);
  return it != repoIDs_.end() ? it->second : "";
}

void Follows::canonicalOwns(std::vector<OwnedObject>& objects) {
  for (OwnedObject& o : objects) {
    // Equal Object and Name mark a GitHub object still kept by its name; one given as gh: has an
    // empty Name and is passed over.
    if (o.Kind != "github" || o.Object != o.Name) continue;
    const size_t hash = o.Name.find('#');
    if (hash == std::string::npos) continue;
    const std::string id = repoID(o.Name.substr(0, hash));
    // With id 12, "foo/bar#7" becomes "gh:12#7" and Name stays. Without an id the object keeps its
    // name as key, and cardOwner converts the row when a card brings the ref.
    if (!id.empty()) o.Object = "gh:" + id + "#" + o.Name.substr(hash + 1);
  }
}

void Follows::topicFloors(std::vector<OwnedObject>& objects) {
  for (OwnedObject& o : objects) {
    if (o.Kind != "topic") continue;
    // chat:<chat>:<topic>, as ParseOwned wrote it.
    const size_t cut = o.Object.rfind(':');
    // In "chat:ab:42" the last colon is at 7, so the chat is the 7 - 5 = 2 characters after
    // "chat:". The topic number was range-checked by ParseOwned, so stoll cannot overflow.
    const std::string chat = o.Object.substr(5, cut - 5);
    const int64_t topic = std::stoll(o.Object.substr(cut + 1));
    if (opt_.Records == nullptr) throw fail::SecretaryOwnsNoSuchTopic(o.Object);
    std::optional<int64_t> last = opt_.Records->TopicLast(chat, topic);
    if (!last) throw fail::SecretaryOwnsNoSuchTopic(o.Object);
    o.Floor = *last;
  }
}

// Needs a store: cardOwner returns before calling this when there is none.
void Follows::convertOwned(const std::string& from, const std::string& to,
                           const std::string& name) {
  try {
    opt_.Store->Commit([&](store::Tx& tx) { dal::Convert(tx, from, to, name); });
  } catch (const std::exception&) {
    // The answer stands; the next card converts it again.
  }
}

std::optional<std::pair<std::string, std::string>> Follows::cardOwner(const std::string& object,
                                                                      const std::string& name) {
  if (opt_.Store == nullptr) return std::nullopt;
  std::optional<dal::Ownership> row;
  bool by_name = false;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      // The ref is tried first, then the name as a key. The search by the Name of rows kept under
      // another key is made only when the card has no ref, so a card with a ref never gets the
      // owner of a different ref that bears the same name.
      if (!object.empty()) row = dal::OwnedByKey(tx, object);
      if (row || name.empty()) return;
      by_name = true;
      row = dal::OwnedByKey(tx, name);
      if (!row && object.empty()) row = dal::OwnedByName(tx, name);
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!row) return std::nullopt;
  std::string key = row->Object;
  if (by_name && !object.empty() && row->Object == name) {
    // Kept by its name from before its canonical ref was known.
    convertOwned(name, object, name);
    key = object;
  } else if (!by_name && !name.empty() && name != row->Name) {
    // Found by its ref but under another name, as after a repository is renamed: the key stays and
    // the row takes the card's name.
    convertOwned(object, object, name);
  }
  return std::make_pair(row->Worker, key);
}

std::map<std::string, std::vector<std::string>> Follows::ownsOf() {
  std::map<std::string, std::vector<std::string>> out;
  if (opt_.Store == nullptr) return out;
  try {
    opt_.Store->Read([&](store::Tx& tx) { out = dal::OwnsOf(tx); });
  } catch (const std::exception&) {
    // A failed read shows no owned objects rather than part of them.
    out.clear();
  }
  return out;
}

// The records are changed in place, so other holders of the same pointers see the lists too. No
// entry may be null, and a session that owns nothing keeps the Owns it came with.
std::vector<std::shared_ptr<api::FollowedSession>> Follows::withOwns(
    std::vector<std::shared_ptr<api::FollowedSession>> followed) {
  const auto owns = ownsOf();
  for (auto& f : followed) {
    auto it = owns.find(f->SessionID);
    if (it != owns.end()) f->Owns = it->second;
  }
  return followed;
}

}  // namespace quav::secretary::service
