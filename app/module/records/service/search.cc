// The search of the copy's chat messages and active memories. The full-text table finds the
// candidates when a term has the three characters its trigrams need; otherwise the newest rows
// are scanned, at most twenty times the most hits. Every candidate is tested on its decoded body,
// so short terms, terms to leave out and mentions are exact whichever road found it.
#include "app/module/records/service/search.h"

#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/memories_part.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/people_part.h"
#include "app/module/records/service/sync_part.h"
#include "app/port/server.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/memory.h"

namespace quav::records::service {

namespace {

// Counted in characters after the query is trimmed: 200 Cyrillic letters pass although they take
// 400 bytes.
constexpr size_t kMaxQuery = 200;
// Both are in characters of the text. A first hit with 40 characters kept before it leaves 120 for
// itself and what follows; the ellipses and marks that snippet adds are not counted.
constexpr size_t kSnippetBefore = 40;
constexpr size_t kSnippetWindow = 160;
// How many times the most hits a scan without the full-text table looks at.
constexpr int kScanTimes = 20;

// Gives one element per character, so indexes and lengths on the result count characters. The loop
// ends only because each decoded rune takes at least one byte off the view.
std::u32string runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    out.push_back(r.value);
    s.remove_prefix(r.size);
  }
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) base::AppendRune(out, c);
  return out;
}

std::u32string lowerRunes(std::string_view s) {
  std::u32string out = runes(s);
  for (char32_t& c : out) c = lowerRune(c);
  return out;
}

// Comparing bytes is enough, as in valid UTF-8 a whole character never matches from the middle of
// another. Both sides must be lower-cased already. An empty term would be found in every text, so
// terms() drops those.
bool holds(std::string_view lowered_text, std::string_view term) {
  return lowered_text.find(term) != std::string_view::npos;
}

// The query trimmed and its length checked.
std::string_view checkedQuery(std::string_view query) {
  // The view returned points into the caller's string, which must outlive it.
  std::string_view q = base::TrimUnicodeSpace(query);
  const size_t n = base::RuneCount(q);
  if (n < 1 || n > kMaxQuery) throw fail::RecordsQueryLengthOutOfRange(kMaxQuery);
  return q;
}

// The terms to find as one full-text match, those shorter than a trigram and those with an
// alternative left to the candidate test; empty when none is left.
std::string fullText(const Terms& t,
                     const std::map<std::string, std::string, std::less<>>& alternatives) {
  // Leaving a term out only widens the candidates, since the row callback tests every term again.
  // The terms deploy, ox and release notes give "deploy" AND "release notes"; ox alone gives an
  // empty match, which sends the search to the scan.
  std::string match;
  for (const std::string& term : t.find) {
    // A body may hold the account's mark instead of the typed name, so demanding the name here
    // would lose that row before matchesWith could try the alternative.
    if (alternatives.count(term) != 0 || base::RuneCount(term) < 3) continue;
    if (!match.empty()) match += " AND ";
    match += '"';
    for (char c : term) {
      // A quote inside a quoted term is doubled, or it would end the term early and the rest would
      // be read as query syntax.
      if (c == '"') match += '"';
      match += c;
    }
    match += '"';
  }
  return match;
}

// Thrown out of a row callback once reading has taken enough.
struct Enough {};

// How a search takes its rows: the most candidates, and on a scan the cap on rows looked at.
class Taking {
 public:
  Taking(int most, bool scan) : most_(most), scan_(scan) {}
  // Counts a row; throws Enough when reading is to stop before it.
  void row() {
    // The most hits are checked when the next row comes, not when the last one is taken, and
    // stopping here leaves partial_ unset.
    if (taken_ >= most_) throw Enough{};
    // With most_ at 10 a scan looks at 200 rows; the 201st sets partial_ and is not tested, while
    // a copy of exactly 200 rows ends whole. The product is made in 64 bits so that a large most_
    // cannot overflow an int.
    if (scan_ && ++seen_ > static_cast<int64_t>(most_) * kScanTimes) {
      partial_ = true;
      throw Enough{};
    }
  }
  // Called only for a row that passed the test, so rows that fail it count towards the scan's cap
  // but not towards the most hits.
  void took() { ++taken_; }
  bool partial() const { return partial_; }

 private:
  const int most_;
  const bool scan_;
  int taken_ = 0;
  int64_t seen_ = 0;
  bool partial_ = false;
};

// A chat message that passed the test: its key, the text its snippet is cut from, the message.
struct Cand {
  std::string key;
  std::string text;
  api::ChatMessage message;
};

template <class R>
std::optional<R> decoded(std::string_view body) {
  // A body that does not decode becomes nullopt, and the callers skip that row or go without its
  // title; one bad row does not fail the whole search. Errors of other types still pass through.
  try {
    return api::FromJSON<R>(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

char32_t lowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // Capitals lie 32 below their small letters here, as É 0xC9 and é 0xE9. The two values left out
  // are not capitals: 0xD7 is the multiplication sign and 0x3A2 is unassigned.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // Latin Extended-A and the Cyrillic supplement pair each capital with the letter after it.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x460 && c <= 0x481) ||
      (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return (c % 2 == 0) ? c + 1 : c;
  }
  // In these two ranges the capital is the odd one, 0x139 pairing with 0x13A, so the parity test
  // is the reverse of the one above.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  // The small form of Ÿ lies back in the Latin-1 block, outside any pairing by neighbours.
  if (c == 0x178) return 0xFF;
  return c;
}

std::string lowered(std::string_view text) { return utf8(lowerRunes(text)); }

Terms terms(std::string_view query) {
  const std::u32string q = runes(query);
  Terms out;
  size_t i = 0;
  while (i < q.size()) {
    if (base::IsUnicodeSpace(q[i])) {
      ++i;
      continue;
    }
    bool leave = false;
    // The minus counts only directly before a term: in "a - b" it is followed by a blank and
    // becomes a term to find itself. The mark is skipped here, so a quoted phrase after it is
    // still read as one term.
    if (q[i] == '-' && i + 1 < q.size() && !base::IsUnicodeSpace(q[i + 1])) {
      leave = true;
      ++i;
    }
    std::u32string_view term;
    // A quote opens a phrase only at the start of a term; in say"so" it is an ordinary character.
    if (q[i] == '"') {
      size_t close = q.find('"', i + 1);
      // An unclosed quote runs to the end of the query. The index then becomes one past the size,
      // which ends the loop.
      if (close == std::u32string::npos) close = q.size();
      term = std::u32string_view(q).substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t j = i;
      while (j < q.size() && !base::IsUnicodeSpace(q[j])) ++j;
      term = std::u32string_view(q).substr(i, j - i);
      i = j;
    }
    // The trimmed view points into the temporary that utf8 returns, so it has to be lowered into
    // its own string within this statement. A term such as "" or "  " comes out empty and is
    // dropped.
    std::string t = lowered(base::TrimUnicodeSpace(utf8(term)));
    if (t.empty()) continue;
    (leave ? out.leaveOut : out.find).push_back(std::move(t));
  }
  return out;
}

bool matchesWith(std::string_view text, const Terms& t,
                 const std::map<std::string, std::string, std::less<>>& alternatives) {
  const std::string low = lowered(text);
  for (const std::string& term : t.find) {
    if (holds(low, term)) continue;
    auto alt = alternatives.find(term);
    // Alternatives are compared with the lower-cased text just as they are given, so the caller
    // must supply them in lower case.
    if (alt == alternatives.end() || !holds(low, alt->second)) return false;
  }
  // Terms to leave out are compared only as typed; the alternatives are not tried for them.
  for (const std::string& term : t.leaveOut) {
    if (holds(low, term)) return false;
  }
  return true;
}

bool matches(std::string_view text, const Terms& t) { return matchesWith(text, t, {}); }

std::string snippet(std::string_view text, const std::vector<std::string>& find) {
  std::u32string chars = runes(text);
  for (char32_t& c : chars) {
    // Each line break becomes one blank, not removed, so positions stay the same and the snippet
    // is a single line.
    if (c == '\n' || c == '\r') c = ' ';
  }
  // lowerRune gives one character for one, so an index found in low is the same place in chars.
  // Matching uses low, while the output keeps the capitals of chars.
  std::u32string low = chars;
  for (char32_t& c : low) c = lowerRune(c);

  std::vector<bool> marked(chars.size(), false);
  size_t first = std::u32string::npos;
  for (const std::string& term : find) {
    const std::u32string t = runes(term);
    if (t.empty()) continue;
    // The search goes on after the end of each hit. In "aaaa" the term "aa" is found at 0 and 2,
    // and the two hits mark all four characters.
    for (size_t at = low.find(t); at != std::u32string::npos; at = low.find(t, at + t.size())) {
      for (size_t k = at; k < at + t.size(); ++k) marked[k] = true;
      if (first == std::u32string::npos || at < first) first = at;
    }
  }
  // The guard keeps the unsigned subtraction from wrapping, and with no term found the window
  // starts at 0. A first hit at 100 in a text of 300 gives the window 60 to 220.
  const size_t start =
      first != std::u32string::npos && first > kSnippetBefore ? first - kSnippetBefore : 0;
  const size_t end = std::min(chars.size(), start + kSnippetWindow);

  std::string out;
  if (start > 0) out += "…";
  for (size_t i = start; i < end; ++i) {
    // A mark opens where a marked run begins or the window cuts into one, and closes likewise, so
    // the marks stay paired. Touching or overlapping hits share one pair.
    if (marked[i] && (i == start || !marked[i - 1])) out += "«";
    base::AppendRune(out, chars[i]);
    if (marked[i] && (i + 1 == end || !marked[i + 1])) out += "»";
  }
  if (end < chars.size()) out += "…";
  return out;
}

api::SearchResult Memories::Search(const api::SearchRequest& req) {
  const Terms t = terms(checkedQuery(req.Query));
  // A query with only terms to leave out, such as -draft, is refused here, before the login or the
  // store is asked.
  if (t.find.empty()) throw fail::RecordsNameAtLeastOneWord();
  const port::Login login = signedIn();

  // A mention is found by the text "@name" or by the account's own mark in a body, for the names
  // the people table holds and the signed-in person's own.
  std::map<std::string, std::string, std::less<>> alternatives;
  const std::map<std::string, std::string> names = people_.heldNames(login.Server);
  for (const std::string& term : t.find) {
    // A lone "@" names nobody and stays a plain term. A name with a blank in it can be reached
    // only by a quoted term such as "@ann lee".
    if (term.size() < 2 || term[0] != '@') continue;
    for (const auto& [id, name] : names) {
      if (!name.empty() && lowered(name) == term.substr(1)) alternatives[term] = "<@" + id + ">";
    }
  }

  if (!opt_.Sync) throw fail::RecordsHostKeepsNoCopySearch();
  sync_.readLive("chat", login);
  const std::optional<base::Time> synced = listings_.syncedAt(login.Server, "chat");
  if (!synced) throw fail::RecordsCopyStillBeingMadeSearch();
  const std::string match = fullText(t, alternatives);

  api::SearchResult out;
  out.Items.emplace();
  if (!sync_.sourceLive(login.Server, login.Token, "chat")) {
    out.CopySyncedAt = hostcontract::Timestamp(*synced);
  }

  // An empty match means a scan, and only then does the cap on rows apply.
  Taking taking(opt_.SearchMax, match.empty());
  std::vector<Cand> cands;
  st_.Read([&](store::Tx& tx) {
    auto row = [&](const dal::Found& r) {
      // Counted before the kind is tested, so rows that are not messages also use up the scan's
      // cap.
      taking.row();
      if (r.kind != "message") return;
      std::optional<api::ChatMessage> m = decoded<api::ChatMessage>(r.body);
      if (!m || !m->Body) return;
      if (!matchesWith(*m->Body, t, alternatives)) return;
      taking.took();
      // Marks become names before the snippet is cut; otherwise a term such as @wren, found
      // through its alternative, would have nothing to mark.
      std::string text = People::mentionsWith(names, *m->Body);
      cands.push_back(Cand{std::string(r.key), std::move(text), std::move(*m)});
    };
    // The scan stops at its cap.
    try {
      if (!match.empty()) {
        dal::MatchedMessages(tx, match, login.Server, row);
      } else {
        dal::ScannedMessages(tx, login.Server, row);
      }
    } catch (const Enough&) {
    }

    // Titles are looked up inside the same Read as the messages. Enough is caught inside it too,
    // so a search that stopped early still turns its candidates into hits.
    for (Cand& c : cands) {
      const size_t slash = c.key.rfind('/');
      // The chat id is all that stands before the last slash: ch_1/m4 gives ch_1.
      const std::string chat_id = slash == std::string::npos ? c.key : c.key.substr(0, slash);
      // When the chat's row is absent or unreadable this stays as made, and the hit is still
      // given, with an empty title.
      api::Chat chat;
      if (auto body = dal::Body(tx, {login.Server, "chat", "chat", chat_id})) {
        if (auto got = decoded<api::Chat>(*body)) chat = std::move(*got);
      }
      auto hit = std::make_shared<api::SearchHit>();
      hit->Kind = api::SearchHitKind(3);
      hit->Chat = chat_id;
      hit->Message = c.message.ID;
      hit->Seq = c.message.Seq;
      hit->Title = chat.Title.value_or("");
      hit->Snippet = snippet(c.text, t.find);
      hit->Actor = c.message.Author;
      hit->At = c.message.At;
      if (chat.Group.value_or(false)) {
        hit->Org = chat.Org;
        if (c.message.Topic) {
          hit->Topic = *c.message.Topic;
          // Topics are keyed by chat and number, as ch_g/7. Without a readable row the hit keeps
          // the topic's number and has no topic title.
          const std::string topic_key = chat_id + "/" + std::to_string(*c.message.Topic);
          if (auto body = dal::Body(tx, {login.Server, "chat", "topic", topic_key})) {
            if (auto topic = decoded<api::ChatTopic>(*body)) hit->TopicTitle = topic->Title;
          }
        }
      } else if (!chat.With.empty()) {
        hit->With = chat.With;
      }
      out.Items->push_back(std::move(hit));
    }
  });
  if (taking.partial()) out.Partial = true;
  return out;
}

api::SearchMemoriesResult Memories::SearchMemories(const api::SearchMemoriesRequest& req) {
  const Terms t = terms(checkedQuery(req.Query));
  if (t.find.empty()) throw fail::RecordsNameAtLeastOneWord();
  const port::Login login = signedIn();
  if (!opt_.Sync) throw fail::RecordsHostKeepsNoCopySearch();
  sync_.readLive("memory", login);
  const std::optional<base::Time> synced = listings_.syncedAt(login.Server, "memory");
  if (!synced) throw fail::RecordsCopyStillBeingMadeSearch();
  // Memories have no alternatives, so each term of three characters or more goes into the match.
  const std::string match = fullText(t, {});

  api::SearchMemoriesResult out;
  out.Items.emplace();
  if (!sync_.sourceLive(login.Server, login.Token, "memory")) {
    out.CopySyncedAt = hostcontract::Timestamp(*synced);
  }

  Taking taking(opt_.SearchMax, match.empty());
  st_.Read([&](store::Tx& tx) {
    auto row = [&](std::string_view body) {
      taking.row();
      std::optional<api::Memory> m = decoded<api::Memory>(body);
      // Title and text are tested as one, so one term may stand in the title and another in the
      // text. The line break keeps the title's last word and the text's first from joining into a
      // word neither holds.
      if (!m || !matches(m->Title + "\n" + m->Text, t)) return;
      taking.took();
      auto hit = std::make_shared<api::MemorySearchHit>();
      hit->ID = m->ID;
      hit->Title = m->Title;
      hit->Tags = m->Tags.value_or(std::vector<std::string>{});
      hit->ProjectID = m->ProjectID;
      hit->UpdatedAt = m->UpdatedAt;
      hit->Scope = m->Scope;
      hit->OrgID = m->OrgID;
      hit->SubjectID = m->SubjectID;
      hit->CanEdit = m->CanEdit;
      const std::string low = lowered(m->Text);
      bool in_text = false;
      // One term in the text is enough to cut the snippet from it; the title serves only when the
      // text holds none, so the snippet has something to mark.
      for (const std::string& term : t.find) in_text = in_text || holds(low, term);
      hit->Snippet = snippet(in_text ? m->Text : m->Title, t.find);
      out.Items->push_back(std::move(hit));
    };
    try {
      if (!match.empty()) {
        dal::MatchedMemories(tx, match, login.Server, 1, row);
      } else {
        dal::ScannedMemories(tx, login.Server, 1, row);
      }
    } catch (const Enough&) {
    }
  });
  if (taking.partial()) out.Partial = true;
  return out;
}

}  // namespace quav::records::service
