/*
 * Turns a record's JSON body into the columns of its row, and decides whether an arriving body
 * replaces the stored one. factsOf starts from a parent cut from the key, picks the record type by
 * source and kind, and overwrites the defaults with what the decoded body holds. The merge rules
 * are reached by name through newerRules; they compare versions, sequence numbers or stamps, and
 * let the arriving body in on a tie. A body that does not decode is an ordinary case in both
 * halves: it leaves the defaults, or lets the arriving body replace.
 */
#include "app/module/records/service/facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/number.h"
#include "base/record_json.h"
#include "base/sha256.h"
#include "base/time.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/memory.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {
namespace {

// The body as the record R, or nothing when it does not decode as one.
template <class R>
std::optional<R> Decoded(std::string_view body) {
  try {
    return api::FromJSON<R>(body);
  } catch (const base::Error&) {
    // Only base::Error counts as a body that does not decode; anything else thrown passes through
    // to the caller.
    return std::nullopt;
  }
}

// The mark of R's written form when the body is what the codec writes for r, the record read
// from it; else 0.
template <class R>
int64_t FormOf(std::string_view body, const R& r) {
  // Static, so the form of each R is hashed at its first body and the mark reused for later ones.
  static const int64_t mark = formMark(api::WrittenFormOf<R>());
  // Decoding alone is not enough: a body with a trailing blank can read as the same record, yet it
  // must get 0, because a marked body goes into answers unread.
  return api::model::WritesAs(R::kDescription, &r, body) ? mark : 0;
}

// The line feeds on both sides let a whole tag be found as line feed, tag, line feed, without
// "t:a" also matching "t:ab". Tags "t:a" and "t:b" give "\nt:a\nt:b\n", neighbours sharing one
// line feed; no tags give the empty text, not a lone line feed.
std::string Framed(const std::vector<std::string>& tags) {
  if (tags.empty()) return "";
  std::string out = "\n";
  for (const auto& t : tags) {
    out += t;
    out += '\n';
  }
  return out;
}

// Enums reach the columns and the level tag as their plain numbers, so renumbering one would leave
// rows already written with the old meaning.
template <class E>
int64_t Number(E e) {
  return static_cast<int64_t>(e);
}

// The key before its last "/": "a/b/c" gives "a/b", and a key without one gives the empty view.
// The result points into key, so factsOf copies it.
std::string_view UpToLast(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

// A version text as a base-10 signed 64-bit integer.
std::optional<int64_t> Version(std::string_view text) { return base::ParseDecimal<int64_t>(text); }

// A memory's version: one that does not read counts as 0, one out of range as the nearest limit.
int64_t MemoryVersion(std::string_view text) {
  // A failed parse means either no number or one out of range; the digit check below tells the two
  // apart. "x" and "" give 0, "99999999999999999999" gives the largest int64_t, and the same
  // digits after "-" the smallest.
  if (auto v = Version(text)) return *v;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return 0;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Any record with a text member version.
struct Versioned {
  // Optional, so a body without the member still decodes; NewerProject then takes its version as
  // the empty text.
  std::optional<std::string> version;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"version", &Versioned::version}};
};

std::optional<Versioned> VersionedOf(std::string_view body) {
  try {
    // Reads this one member and passes over the others, so the project rule does not need the
    // whole body to fit api::Project. Names match without regard to ASCII case: "Version" is taken
    // as "version".
    return base::record_json::Decode<Versioned>(body,
                                                {.fold_ascii_names = true, .skip_unknown = true});
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// A rule over bodies of the record R: the arriving one replaces the stored one unless both
// decode and `replaces` says otherwise.
template <class R, class Replaces>
bool Newer(std::string_view stored, std::string_view arriving, Replaces replaces) {
  // The rule is called as replaces(stored, arriving), and only with both decoded. An unreadable
  // stored body thus cannot block its replacement.
  auto s = Decoded<R>(stored);
  auto a = Decoded<R>(arriving);
  return !s || !a || replaces(*s, *a);
}

// The arriving item loses only when it is older as a whole. If its state stamp is earlier but its
// update stamp later, neither item is older and the arriving one is taken; a stamp that does not
// read has the same effect.
bool NewerInbox(std::string_view stored, std::string_view arriving) {
  return Newer<api::InboxItem>(stored, arriving,
                               [](const auto& s, const auto& a) { return !itemOlder(a, s); });
}

bool NewerTopic(std::string_view stored, std::string_view arriving) {
  return Newer<api::ChatTopic>(stored, arriving,
                               [](const auto& s, const auto& a) { return a.LastSeq >= s.LastSeq; });
}

// Two counters move separately, so the stored chat stays only when it is behind in neither and
// ahead in at least one. With 5 messages read to 5 stored, an arriving 4 and 5 is refused, while 6
// and 3 is taken because its message count is larger.
bool NewerChat(std::string_view stored, std::string_view arriving) {
  return Newer<api::Chat>(stored, arriving, [](const auto& s, const auto& a) {
    const bool stored_ahead = s.MessageCount >= a.MessageCount && s.ReadSeq >= a.ReadSeq &&
                              (s.MessageCount > a.MessageCount || s.ReadSeq > a.ReadSeq);
    return !stored_ahead;
  });
}

bool NewerOp(std::string_view stored, std::string_view arriving) {
  return Newer<api::SessionOp>(stored, arriving,
                               [](const auto& s, const auto& a) { return a.Version >= s.Version; });
}

// An unreadable version counts as 0 here, so a stored "3" is kept against an arriving "". The
// project rule differs: there an unreadable version on either side lets the arriving body in.
bool NewerMemory(std::string_view stored, std::string_view arriving) {
  return Newer<api::Memory>(stored, arriving, [](const auto& s, const auto& a) {
    return MemoryVersion(a.Version) >= MemoryVersion(s.Version);
  });
}

bool NewerProject(std::string_view stored, std::string_view arriving) {
  auto s = VersionedOf(stored);
  auto a = VersionedOf(arriving);
  if (!s || !a) return true;
  auto sv = Version(s->version.value_or(""));
  auto av = Version(a->version.value_or(""));
  // Compared as numbers: as texts, "9" would sort after "10" and hold back the newer body.
  return !sv || !av || *av >= *sv;
}

// The user's tags first, then the project, then the level tags. The prefixes keep a user's tag
// "p:x" apart from project x, as it is stored as "t:p:x".
std::vector<std::string> MemoryTags(const api::Memory& m) {
  std::vector<std::string> tags;
  if (m.Tags) {
    for (const auto& t : *m.Tags) tags.push_back("t:" + t);
  }
  if (m.ProjectID) tags.push_back("p:" + *m.ProjectID);
  for (auto& t : levelTags(m)) tags.push_back(std::move(t));
  return tags;
}

}  // namespace

// A real stamp of 0001-01-01T00:00:00Z gives the same number as one that does not read, so the
// result cannot tell the two apart.
int64_t stampMs(std::string_view stamp) {
  auto t = base::ParseRFC3339(stamp);
  return t ? base::UnixMilli(*t) : kZeroTimeMs;
}

// Compares the parsed times, not their milliseconds, so the rounding in stampMs cannot make two
// stamps equal.
std::optional<int> cmpStamp(std::string_view a, std::string_view b) {
  auto ta = base::ParseRFC3339(a);
  auto tb = base::ParseRFC3339(b);
  if (!ta || !tb) return std::nullopt;
  return *ta < *tb ? -1 : *ta == *tb ? 0 : 1;
}

// A partial order: of two items with crossed stamps, neither is at most the other. An unread stamp
// makes this false both ways round, so itemOlder is false too.
bool itemAtMost(const api::InboxItem& a, const api::InboxItem& b) {
  auto state = cmpStamp(a.StateAt, b.StateAt);
  auto updated = cmpStamp(a.UpdatedAt, b.UpdatedAt);
  return state && updated && *state <= 0 && *updated <= 0;
}

bool itemOlder(const api::InboxItem& a, const api::InboxItem& b) {
  return itemAtMost(a, b) && !itemAtMost(b, a);
}

// Exactly one "k:" tag is added, naming the narrowest level the scope gives. A scope whose id is
// absent falls back to "k:a": scope 2 without an organisation gives "l:2" and "k:a".
std::vector<std::string> levelTags(const api::Memory& m) {
  const int64_t scope = m.Scope ? Number(*m.Scope) : 0;
  std::vector<std::string> tags{fmt::format("l:{}", scope == 0 ? 1 : scope)};
  if (m.OrgID) tags.push_back("o:" + *m.OrgID);
  if (m.SubjectID) tags.push_back("j:" + *m.SubjectID);
  if (scope == 4 && m.SubjectID) {
    tags.push_back("k:s:" + *m.SubjectID);
  } else if (scope == 3 && m.ProjectID) {
    tags.push_back("k:p:" + *m.ProjectID);
  } else if (scope == 2 && m.OrgID) {
    tags.push_back("k:o:" + *m.OrgID);
  } else {
    tags.push_back("k:a");
  }
  return tags;
}

std::string textSha(std::string_view title, std::string_view text) {
  if (title.empty() && text.empty()) return "";
  std::string joined;
  joined.reserve(title.size() + 1 + text.size());
  joined.append(title);
  // Keeps the split between title and text in the digest: without it, title "Tx" with no text and
  // title "T" with text "x" would hash the same bytes.
  joined.push_back('\0');
  joined.append(text);
  return base::Sha256Hex(joined).substr(0, 32);
}

int64_t formMark(std::string_view written_form) {
  // FNV-1a of 64 bits: kept in stores, so the same in every build; it tells forms apart, it
  // keeps no secret.
  uint64_t h = 14695981039346656037ULL;
  // Unsigned, because a signed char above 127 would be sign-extended and change the upper bits of
  // h, giving other marks on platforms where char is signed.
  for (unsigned char c : written_form) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // 0 in the form column means no written form, so a hash of 0 is moved to 1. Hashes of 2^63 and
  // above are kept as negative numbers.
  return h == 0 ? 1 : static_cast<int64_t>(h);
}

Facts factsOf(std::string_view source, std::string_view kind, std::string_view key,
              std::string_view body) {
  Facts f;
  f.parent = std::string(UpToLast(key));
  // This source returns before the kind tests further down, so a "chat" record under "project"
  // gets its parent and nothing more.
  if (source == "project") {
    if (kind == "project") {
      if (auto p = Decoded<api::Project>(body)) {
        f.form = FormOf(body, *p);
        f.parent.clear();
        f.sort = stampMs(p->UpdatedAt);
        f.state = Number(p->State);
        f.tags = Framed({p->Org ? "o:" + *p->Org : std::string("personal")});
      }
    } else if (kind == "subject") {
      if (auto s = Decoded<api::Subject>(body)) {
        f.form = FormOf(body, *s);
        f.parent = s->Project;
        f.sort = stampMs(s->UpdatedAt);
        f.state = Number(s->State);
      }
    }
    return f;
  }
  // These two kinds count only under the session source. Kind "session" has no branch here and is
  // handled below, whatever source it comes from.
  if (source == "session" && kind == "meta") {
    if (auto m = Decoded<api::SessionMeta>(body)) {
      f.form = FormOf(body, *m);
      f.parent = m->Subject;
      f.sort = stampMs(m->CreatedAt);
      f.state = Number(m->WorkStatus);
      f.owner_device = m->Device;
    }
    return f;
  }
  if (source == "session" && kind == "op") {
    if (auto op = Decoded<api::SessionOp>(body)) {
      f.form = FormOf(body, *op);
      f.parent = op->SessionID;
      // Operations are ordered by version, not by time, the same number NewerOp compares.
      f.sort = op->Version;
      f.state = Number(op->State);
      f.owner_device = op->Device;
    }
    return f;
  }
  if (kind == "org") {
    if (auto o = Decoded<api::SyncedOrg>(body)) {
      f.tags = Framed({"s:" + o->Slug});
      f.form = FormOf(body, *o);
    }
  } else if (kind == "chat") {
    if (auto c = Decoded<api::Chat>(body)) {
      f.sort = stampMs(c->LastAt);
      f.form = FormOf(body, *c);
    }
  } else if (kind == "inbox") {
    if (auto i = Decoded<api::InboxItem>(body)) {
      f.form = FormOf(body, *i);
      f.sort = stampMs(i->UpdatedAt);
      f.state = Number(i->State);
      // An item with both an invitation and a chat is tagged only as an invitation.
      if (i->Invitation) {
        f.tags = Framed({"invite"});
      } else if (i->Chat) {
        f.tags = Framed({"chat"});
      }
      if (i->SnoozedUntil) f.due = stampMs(*i->SnoozedUntil);
    }
  } else if (kind == "topic") {
    if (auto t = Decoded<api::ChatTopic>(body)) {
      f.sort = t->LastSeq;
      f.form = FormOf(body, *t);
    }
  } else if (kind == "device") {
    // Cleared before the decode, so a device has no parent even when its body does not read.
    f.parent.clear();
    if (auto d = Decoded<api::Device>(body)) f.form = FormOf(body, *d);
  } else if (kind == "memory") {
    if (auto m = Decoded<api::Memory>(body)) {
      f.form = FormOf(body, *m);
      f.tags = Framed(MemoryTags(*m));
      f.sort = stampMs(m->UpdatedAt);
      f.state = Number(m->State);
      // Only a memory in state 1 hands over its title and text. For other states both stay empty,
      // textSha gives the empty digest, and there is no search row.
      if (f.state == 1) {
        f.title = m->Title;
        f.text = m->Text;
      }
    }
  } else if (kind == "message") {
    if (auto m = Decoded<api::ChatMessage>(body)) {
      f.form = FormOf(body, *m);
      f.sort = m->Seq;
      // For messages the state column carries the topic number, 0 when there is none.
      f.state = m->Topic.value_or(0);
      f.text = m->Body.value_or("");
    }
  } else if (kind == "session") {
    if (auto s = Decoded<api::Session>(body)) {
      f.form = FormOf(body, *s);
      // Cut at the first "/", unlike the default parent: key "d1/se1" with project "p1" gives
      // "d1/p1". A key without "/" is used whole, so "se1" gives "se1/p1".
      const size_t slash = key.find('/');
      f.parent = std::string(slash == std::string_view::npos ? key : key.substr(0, slash)) + "/" +
                 s->ProjectID;
      f.sort = stampMs(s->UpdatedAt);
      f.state = Number(s->State);
    }
  }
  return f;
}

// Names match exactly. Callers must test for nullptr before calling the result.
NewerRule newerRules(std::string_view name) {
  if (name == "inbox") return NewerInbox;
  if (name == "topic") return NewerTopic;
  if (name == "chat") return NewerChat;
  if (name == "op") return NewerOp;
  if (name == "memory") return NewerMemory;
  if (name == "project") return NewerProject;
  return nullptr;
}

}  // namespace quav::records::service
