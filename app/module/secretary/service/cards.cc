/*
 * Builds the text of one batch turn from cards and decides which cards it has room for. ByPlace
 * groups pending chat messages into the places that ChatCard turns into cards, LeftFirst moves the
 * cards passed over before to the front, and ComposeBatch renders what fits and reports the rest.
 * BatchID then derives an id from the composed result. The functions keep no state between calls,
 * and none of them runs a card's Ack; ReleaseCards runs only the Release.
 */
#include "app/module/secretary/service/cards.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "app/module/secretary/service/prompts.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace quav::secretary::service {
namespace {

constexpr int64_t kDefaultItems = 20;
constexpr int64_t kDefaultChars = 12000;
constexpr size_t kWholeMessages = 5;
constexpr int64_t kStubChars = 80;
constexpr int64_t kMessageChars = 1200;

// Only s is lowered, so word has to be given in lower case.
bool StartsNoCase(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  }
  return true;
}

// The first n characters of the text.
std::string_view Head(std::string_view s, int64_t n) {
  size_t at = 0;
  // Steps by whole decoded characters, so a character of several bytes is not split.
  for (int64_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).size;
  return s.substr(0, at);
}

// The body must come in defused already, because ComposeBatch measures and cuts it in that form;
// the title is defused here.
prompt::Value Rendered(int64_t n, const Card& c, const std::string& body) {
  return prompt::Value(prompt::Value::Map{{"N", n},
                                          {"Kind", AttributeValue(c.Kind)},
                                          {"Ref", AttributeValue(c.Key())},
                                          {"Title", Defused(c.Title)},
                                          {"Body", body}});
}

}  // namespace

BatchBounds Bounded(BatchBounds b) {
  if (b.Items <= 0) b.Items = kDefaultItems;
  if (b.Chars <= 0) b.Chars = kDefaultChars;
  return b;
}

// Puts a space into tags named like the batch's own: "<card" becomes "< card" and "</Left>"
// becomes "</ Left>". Only the beginning of the name is compared, so "<opening" changes as well,
// while other uses of "<" stay as they are.
std::string Defused(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] != '<') continue;
    std::string_view rest = text.substr(i + 1);
    if (!rest.empty() && rest[0] == '/') {
      out += '/';
      ++i;
      rest.remove_prefix(1);
    }
    if (StartsNoCase(rest, "card") || StartsNoCase(rest, "left") || StartsNoCase(rest, "open")) {
      out += ' ';
    }
  }
  return out;
}

// Each input character is replaced in a single pass, so the "&" of an inserted reference is not
// escaped again. Line breaks become references too, which keeps the value on one line.
std::string AttributeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// The ellipsis counts toward keep: "abcdef" cut to 4 gives "abc…". With a keep of 1 there is no
// room for it and the result is "a"; zero or less gives an empty text.
std::string CutTo(std::string_view text, int64_t keep) {
  if (keep < 0) keep = 0;
  if (static_cast<int64_t>(base::RuneCount(text)) <= keep) return std::string(text);
  if (keep >= 2) return std::string(Head(text, keep - 1)) + "…";
  return std::string(Head(text, keep));
}

ComposedBatch ComposeBatch(const std::vector<Card>& cards, BatchBounds bounds,
                           const std::string& open) {
  bounds = Bounded(bounds);
  ComposedBatch out;
  prompt::Value::List rendered;
  int64_t used = 0;
  std::vector<std::string> left;
  const prompt::Set& set = Prompts();
  for (const Card& c : cards) {
    const int64_t i = static_cast<int64_t>(out.Given.size());
    std::string body = Defused(c.Body);
    prompt::Value v = Rendered(i + 1, c, body);
    const int64_t k = static_cast<int64_t>(base::RuneCount(set.Text("card", v)));
    // The first card is taken whatever its size, so a batch made from any cards gives at least
    // one. A later card that does not fit is left, but the loop goes on: with 9000 of 12000
    // characters used, a card of 4000 is left and a following one of 2500 is still given.
    if (i != 0 && (i >= bounds.Items || used + k > bounds.Chars)) {
      out.Left.push_back(c);
      left.push_back(c.Key());
      continue;
    }
    int64_t counted = k;
    // Only the first card can get here, since a later one of this size was left above. The excess
    // of the rendered card is taken off its body: 13000 rendered characters with a body of 12500
    // leave a body of 11500. It then counts as the full bound, so nothing else fits after it.
    if (k > bounds.Chars) {
      const int64_t b = static_cast<int64_t>(base::RuneCount(body));
      body = CutTo(body, std::max<int64_t>(0, b - (k - bounds.Chars)));
      v = Rendered(i + 1, c, body);
      counted = bounds.Chars;
    }
    rendered.push_back(std::move(v));
    out.Refs += (out.Given.empty() ? "" : ";") + c.Key();
    out.Versions.push_back(c.Key() + "@" + c.Version);
    out.Given.push_back(c);
    used += counted;
  }
  prompt::Value::List left_list(left.begin(), left.end());
  out.Text = set.Text("batch", prompt::Value(prompt::Value::Map{
                                   {"Cards", std::move(rendered)},
                                   {"Left", std::move(left_list)},
                                   {"Open", open},
                               }));
  return out;
}

// The same session, card versions and text give the same id again, while a new version or a
// changed text gives another. The hash is shortened to 24 hex digits.
std::string BatchID(const std::string& session_id, const ComposedBatch& b) {
  std::string versions;
  for (const std::string& v : b.Versions) versions += (versions.empty() ? "" : "\n") + v;
  return "batch." + base::Sha256Hex(session_id + "\n" + versions + "\n" + b.Text).substr(0, 24);
}

// The partition is stable, so both the cards left before and the others keep their order among
// themselves. The cards in last go to the end even if their key is in left.
std::vector<Card> LeftFirst(std::vector<Card> cards, const std::set<std::string>& left,
                            std::vector<Card> last) {
  if (!left.empty()) {
    std::stable_partition(cards.begin(), cards.end(),
                          [&](const Card& c) { return left.count(c.Key()) != 0; });
  }
  for (Card& c : last) cards.push_back(std::move(c));
  return cards;
}

void ReleaseCards(const std::vector<Card>& cards) {
  for (const Card& c : cards) {
    if (c.Release) c.Release();
  }
}

// Places come out in the order of their first message, and messages keep their order within a
// place.
std::vector<ChatPlace> ByPlace(const std::vector<port::PendingChat>& pending) {
  std::vector<ChatPlace> out;
  for (const port::PendingChat& m : pending) {
    auto it = std::find_if(out.begin(), out.end(), [&](const ChatPlace& p) {
      return p.Chat == m.Chat && p.Topic == m.Topic;
    });
    if (it == out.end()) {
      out.push_back(ChatPlace{m.Chat, m.Topic, {}});
      it = out.end() - 1;
    }
    it->Messages.push_back(m);
  }
  return out;
}

// The version lists the message numbers, such as "3,5,9", so a further message in the same place
// makes a new version under the same Ref. Texts are not defused here; ComposeBatch does that.
Card ChatCard(const ChatPlace& place) {
  const size_t n = place.Messages.size();
  std::string seqs;
  std::vector<std::string> askers;
  prompt::Value::List messages;
  for (size_t i = 0; i < n; ++i) {
    const port::PendingChat& m = place.Messages[i];
    seqs += (i == 0 ? "" : ",") + std::to_string(m.Seq);
    if (std::find(askers.begin(), askers.end(), m.Author) == askers.end())
      askers.push_back(m.Author);
    // The last five messages are shown at length and earlier ones as stubs: of seven, the first
    // two are cut to 80 characters and the other five to 1200.
    const bool stub = i + kWholeMessages < n;
    const std::string_view body = base::TrimUnicodeSpace(m.Body);
    messages.push_back(prompt::Value(prompt::Value::Map{
        {"Seq", m.Seq},
        {"Author", m.Author},
        {"Stub", stub},
        {"Body", CutTo(body, stub ? kStubChars : kMessageChars)},
    }));
  }
  Card c;
  c.Kind = "chat";
  c.Ref = place.Chat + ":" + std::to_string(place.Topic);
  c.Version = seqs;
  const port::PendingChat& last =
      place.Messages.empty() ? port::PendingChat{} : place.Messages.back();
  prompt::Value::List asked(askers.begin(), askers.end());
  c.Title = Prompts().Text("chat title", prompt::Value(prompt::Value::Map{
                                             {"Askers", std::move(asked)},
                                             {"Group", last.Group},
                                             {"With", last.With},
                                             {"TopicTitle", last.TopicTitle},
                                         }));
  c.Body = Prompts().Text("chat card", prompt::Value(prompt::Value::Map{
                                           {"Chat", place.Chat},
                                           {"Topic", place.Topic},
                                           {"Messages", std::move(messages)},
                                       }));
  return c;
}

}  // namespace quav::secretary::service
