// The secretary's cards and the batch turn they make: one card per arrival, framed so that no
// text of another person can open, close or forge a frame, composed within a count of cards and
// of characters, under an id made from its content so that a batch already taken is never typed
// twice.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/chats.h"

namespace quav::secretary::service {

// One item of a batch turn.
struct Card {
  std::string Kind;               // handed, recap, chat, answered, ended, news, passed, candidate
  std::string Ref;                // what it is about, unique within its kind
  std::string Version;            // which state of it; a new version is a new arrival
  std::string Title;              // one line
  std::string Body;               // possibly several lines; may be empty
  std::function<void()> Ack;      // once it went out in a batch: moves its source on
  std::function<void()> Release;  // after every round, given or not

  std::string Key() const { return Kind + ":" + Ref; }
};

// Cards and characters a batch may hold; 0 or less stands for 20 and 12,000.
struct BatchBounds {
  int64_t Items = 0;
  int64_t Chars = 0;
};
BatchBounds Bounded(BatchBounds b);

struct ComposedBatch {
  std::string Text;
  std::string Refs;  // the given cards' keys joined with ";"
  std::vector<Card> Given;
  std::vector<std::string> Versions;  // key@version of each given card, in order
  std::vector<Card> Left;
};

// The batch of the cards in order: the first always goes (its body cut to fit), a later one
// when it fits in what is left, and a shorter card after one left out may still go. `open` is
// the open list, already rendered; it is not counted.
ComposedBatch ComposeBatch(const std::vector<Card>& cards, BatchBounds bounds,
                           const std::string& open);

// "batch." and 24 hex digits of the SHA-256 over the session, the given versions and the text.
std::string BatchID(const std::string& session_id, const ComposedBatch& b);

// The text with every frame tag of a batch (<card, </card>, <left>, </left>, <open>, </open>,
// in any case) broken by a blank after its "<" or "</", so that it reads as plain words.
std::string Defused(std::string_view text);
// The text as a frame attribute's value between double quotes.
std::string AttributeValue(std::string_view text);

// The cards whose keys are in `left` first, each group in its order, then `last` (candidates
// never move ahead).
std::vector<Card> LeftFirst(std::vector<Card> cards, const std::set<std::string>& left,
                            std::vector<Card> last);

// Runs every card's release, in order.
void ReleaseCards(const std::vector<Card>& cards);

// The text cut to `keep` characters, the last of them "…" when keep is 2 or more.
std::string CutTo(std::string_view text, int64_t keep);

// One reply place of the pending messages: its messages in order.
struct ChatPlace {
  std::string Chat;
  int64_t Topic = 0;
  std::vector<port::PendingChat> Messages;
};
// The messages by place (chat, topic), places in the order of their first message.
std::vector<ChatPlace> ByPlace(const std::vector<port::PendingChat>& pending);
// The card of a place, without its ack: the older messages as stubs of 80 characters, the last
// five cut at 1,200.
Card ChatCard(const ChatPlace& place);

}  // namespace quav::secretary::service
