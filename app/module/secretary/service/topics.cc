// Owned group topics: the later messages of a topic a followed worker owns are passed to the
// worker instead of the secretary, a reply request the worker answered is marked answered, and
// the messages the worker hands back reach the secretary as cards.
#include "app/module/secretary/service/topics.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/chats.h"
#include "app/module/secretary/dal/owned.h"
#include "app/module/secretary/dal/passed.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/prompts.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// Handed to DropTold in passTopics as now minus 604,800,000 ms.
constexpr int64_t kWeekMs = 7 * 24 * 3600 * 1000LL;
// Counted in characters, not bytes; a body of 1201 keeps 1199 of them and the ellipsis.
constexpr size_t kMaxBody = 1200;

// The whole text has to be the number: "12" gives 12 and "-3" gives -3, while "", "12a", "+5" and
// a value beyond 64 bits give nothing.
std::optional<int64_t> Decimal(std::string_view text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// A null request counts as not waiting, and so does a state outside these three. "answered" is
// outside them, which keeps answeredByWorker from marking again a request it reads back as
// answered.
bool Requested(const std::shared_ptr<api::ChatReplyRequest>& r) {
  return r && (r->State == "person" || r->State == "working" || r->State == "secretary");
}

}  // namespace

// A text of exactly n characters comes back whole. With n = 200, one of 201 becomes 199 characters
// and the ellipsis. n has to be at least 1, since n - 1 is unsigned.
std::string CutBody(std::string_view text, size_t n) {
  if (base::RuneCount(text) <= n) return std::string(text);
  return Cut(text, n - 1) + "\u2026";
}

// Splits at the last colon, so a chat id may hold colons itself: "chat:a:b:7" gives "a:b" and 7.
std::pair<std::string, int64_t> SplitTopic(std::string_view key) {
  if (key.size() > 4 && key.substr(0, 5) == "chat:") key.remove_prefix(5);
  const size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return {std::string(key), 0};
  // A tail that is no number reads as 0, the number that also stands for the chat itself outside a
  // topic.
  return {std::string(key.substr(0, colon)), Decimal(key.substr(colon + 1)).value_or(0)};
}

// Pairs of topic key and owning worker. A failing read throws, and passTopics then skips its
// round.
std::vector<std::pair<std::string, std::string>> Passing::ownedTopics() {
  std::vector<std::pair<std::string, std::string>> out;
  if (opt_.Store == nullptr) return out;
  opt_.Store->Read([&](store::Tx& tx) { out = dal::OwnedTopics(tx); });
  return out;
}

// One round over the owned topics. Each is read from its own cursor, kept in the state under
// "topic-seq:" and the key; a failure at one topic leaves its cursor alone and the round goes on
// with the next.
void Passing::passTopics() {
  if (opt_.Records == nullptr || opt_.Store == nullptr || !CopyLive(opt_)) return;
  std::vector<std::pair<std::string, std::string>> owned;
  try {
    owned = ownedTopics();
  } catch (const std::exception&) {
    return;
  }
  if (owned.empty()) return;
  try {
    // A failed lookup of the inbox host counts as a no: nothing is passed and no cursor moves.
    if (!needs_.Hosting->inboxHost().second) return;
  } catch (const std::exception&) {
    return;
  }
  for (const auto& own : owned) {
    const std::string& object = own.first;
    const std::string& worker = own.second;
    // Checked before the topic is read, so nothing more is passed to a worker that is gone; the
    // ownership is dropped instead.
    if (!needs_.Follows->workerGone(worker).empty()) {
      needs_.Follows->disown(worker);
      continue;
    }
    // Without a readable cursor the topic is skipped. Starting from 0 instead would pass the
    // worker the topic's earlier messages as new ones.
    const std::optional<int64_t> cursor = Decimal(stateValue("topic-seq:" + object));
    if (!cursor) continue;
    const std::pair<std::string, int64_t> split = SplitTopic(object);
    const std::string& chat = split.first;
    const int64_t topic = split.second;
    std::optional<port::TopicView> view;
    try {
      view = opt_.Records->TopicSince(chat, topic, *cursor);
    } catch (const std::exception&) {
      continue;
    }
    if (!view) continue;
    // Runs before the check for an empty read, because the worker's answer may lie behind the
    // cursor while nothing new has come.
    answeredByWorker(worker, chat, topic, *cursor, *view);
    // A read can scan ahead and return nothing. With the cursor at 40 and Scanned at 55, the
    // commit below still runs, so that the next round starts at 55.
    if (view->Messages.empty() && view->Scanned == *cursor) continue;
    const int64_t now = base::UnixMilli(now_->Now());
    try {
      // The passed rows and the cursor go in one transaction. Apart, a stop between them would
      // pass messages twice or lose them.
      opt_.Store->Commit([&](store::Tx& tx) {
        dal::DropTold(tx, now - kWeekMs);
        dal::DropStaleBacks(tx);
        for (const port::TopicMessage& m : view->Messages) {
          // Retracted messages and those written by the secretary, by a session or marked Mine are
          // not passed on, yet the cursor still moves beyond them.
          if (m.Retracted || m.BySecretary || !m.BySession.empty() || m.Mine) continue;
          const prompt::Value values(prompt::Value::Map{
              {"Chat", chat},
              {"Topic", topic},
              {"TopicTitle", view->Title},
              {"With", view->With},
              {"Seq", m.Seq},
              {"Author", m.Author},
              {"Body", CutBody(base::TrimUnicodeSpace(m.Body), kMaxBody)},
              {"Asked", m.Asked},
              {"Object", object},
          });
          // Item and Version together make the key a hand-back is found under: message 5 of ch_g
          // is "chat:ch_g:5" at version "5", which heldBack looks up as "back:chat:ch_g:5@5".
          dal::AddPassed(tx, dal::PassedRow{.Item = fmt::format("chat:{}:{}", chat, m.Seq),
                                            .Kind = "message",
                                            .Version = std::to_string(m.Seq),
                                            .Worker = worker,
                                            .Object = object,
                                            .Title = CutBody(
                                                Prompts().Text("topic message title", values), 200),
                                            .Text = Prompts().Text("chat-message event", values),
                                            .At = now});
        }
        dal::PutState(tx, "topic-seq:" + object, std::to_string(view->Scanned));
      });
      moveMark();
    } catch (const std::exception&) {
      continue;  // read again next time: the cursor did not move
    }
    // A full read may have left messages after the new cursor, so another round is woken.
    if (view->Full) signalWake();
  }
}

// Looks for a message of the worker's own after the last one the reply request covers. The first
// found marks the request answered and closes the chat's told place.
void Passing::answeredByWorker(const std::string& worker, const std::string& chat, int64_t topic,
                               int64_t cursor, const port::TopicView& read) {
  if (!Requested(read.Reply)) return;
  const int64_t last = read.Reply->LastSeq;
  std::vector<port::TopicMessage> messages = read.Messages;
  // The given read starts at the cursor, so it misses what lies between the request and the
  // cursor. With the request at 10, the cursor at 14 and the answer at 12, only a second read from
  // 10 finds it.
  if (last < cursor) {
    std::optional<port::TopicView> again;
    try {
      again = opt_.Records->TopicSince(chat, topic, last);
    } catch (const std::exception&) {
      return;
    }
    if (!again) return;
    messages = again->Messages;
  }
  for (const port::TopicMessage& m : messages) {
    if (m.Seq <= last || m.BySession != worker || m.Retracted) continue;
    try {
      // The id is built from chat, topic and request, so a repeat for the same request carries the
      // same id.
      opt_.Records->MarkReplyRequest(fmt::format("topic-answered.{}.{}.{}", chat, topic, last),
                                     chat, topic, "answered");
    } catch (const std::exception&) {
      // its answer is not looked at
    }
    // In a try of its own: the place is closed here even when marking the request failed.
    try {
      opt_.Store->Commit([&](store::Tx& tx) { dal::CloseChat(tx, chat, topic); });
      moveMark();
    } catch (const std::exception&) {
      // closed at the next answer
    }
    return;
  }
}

// Topic 0 is refused before the store is asked, so a chat itself does not count as owned even
// where a row for "chat:<chat>:0" exists.
bool Passing::ownedPlace(const std::string& chat, int64_t topic) {
  if (topic == 0 || opt_.Store == nullptr) return false;
  std::optional<std::string> owner;
  opt_.Store->Read([&](store::Tx& tx) {
    owner = dal::OwnerOf(tx, "chat:" + chat + ":" + std::to_string(topic));
  });
  return owner.has_value();
}

// The message's number appears twice in the key, as part of the item and as its version.
bool Passing::heldBack(const std::string& chat, int64_t seq) {
  const std::string n = std::to_string(seq);
  return !stateValue("back:chat:" + chat + ":" + n + "@" + n).empty();
}

// Builds a card for each hand-back not yet told, oldest first. Building changes nothing in the
// store; the card's Ack marks the hand-back told, so one whose Ack has not run comes again.
std::vector<Card> Passing::HandedBackCards() {
  std::vector<Card> out;
  if (opt_.Store == nullptr || opt_.Records == nullptr || !CopyLive(opt_)) return out;
  std::vector<std::pair<std::string, HandedBack>> backs;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const auto& [key, value] : dal::StatePrefixed(tx, "back:")) {
        // Caught inside the loop, so one unreadable row does not hide the others.
        try {
          HandedBack b = base::record_json::Decode<HandedBack>(value);
          if (!b.told) backs.emplace_back(key, std::move(b));
        } catch (const std::exception&) {
          // passed over
        }
      }
    });
  } catch (const std::exception&) {
    return out;
  }
  if (backs.empty()) return out;
  try {
    if (!needs_.Hosting->inboxHost().second) return out;
  } catch (const std::exception&) {
    return out;
  }
  std::stable_sort(backs.begin(), backs.end(),
                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  for (const auto& kb : backs) {
    const std::string& key = kb.first;
    const HandedBack& b = kb.second;
    const std::pair<std::string, int64_t> split = SplitTopic(b.object);
    const std::string& chat = split.first;
    const int64_t topic = split.second;
    std::optional<port::TopicView> view;
    try {
      // TopicSince returns what follows the given number, so message 5 is asked for as since 4.
      view = opt_.Records->TopicSince(chat, topic, b.seq - 1);
    } catch (const std::exception&) {
      view.reset();
    }
    // Points into view's messages, so view must stay unchanged while m is in use.
    const port::TopicMessage* m = nullptr;
    if (view) {
      for (const port::TopicMessage& x : view->Messages) {
        if (x.Seq == b.seq) m = &x;
      }
    }
    // A message that was not found still gets its card, with an empty author and body, so the
    // worker's reason arrives all the same.
    const bool gone = m == nullptr || m->Retracted;
    const std::string name = workerName(b.worker);
    std::string reason = b.reason;
    if (const KeptOut k = needs_.Names->keptOf(b.worker); k.kept && !b.automatic) {
      // A kept-out worker's own words are not given to the secretary.
      reason = Prompts().Text("kept back reason", prompt::Value(prompt::Value::Map{
                                                      {"Kept", true},
                                                      {"Org", k.org},
                                                      {"Unknown", k.unknown},
                                                  }));
    }
    const bool asked = m != nullptr && m->Asked;
    const prompt::Value values(prompt::Value::Map{
        {"Chat", chat},
        {"Topic", topic},
        {"TopicTitle", view ? view->Title : ""},
        {"With", view ? view->With : ""},
        {"Seq", b.seq},
        {"Author", m != nullptr ? m->Author : ""},
        {"Body", m != nullptr ? CutBody(base::TrimUnicodeSpace(m->Body), kMaxBody) : ""},
        {"Gone", gone},
        {"Asked", asked},
        {"Worker", b.worker},
        {"Name", name},
        {"Reason", reason},
        {"Auto", b.automatic},
    });
    Card c;
    c.Kind = "chat";
    c.Ref = fmt::format("{}:{}:{}", chat, topic, b.seq);
    // Takes the time of the hand-back, so the same message handed back later makes a card of
    // another version.
    c.Version = "back." + std::to_string(b.at);
    c.Title = Prompts().Text("back title", values);
    c.Body = Prompts().Text("back card", values);
    const bool wanted = asked && !gone;
    const Watched watch{.Chat = chat,
                        .Topic = topic,
                        .Last = b.seq,
                        .Group = true,
                        .With = view ? view->With : "",
                        .TopicTitle = view ? view->Title : ""};
    // Captures copies, as the Ack runs after this call's locals are gone; the Passing itself has
    // to outlive the card.
    c.Ack = [this, key, b, chat, topic, wanted, watch] {
      HandedBack told = b;
      told.told = true;
      try {
        opt_.Store->Commit([&](store::Tx& tx) {
          dal::UpdateState(tx, key, base::record_json::Encode(told));
          if (wanted) {
            // The secretary learns whether the person's reply came, however it came.
            WatchReply(tx, watch);
            dal::TellChat(tx, chat, b.seq, base::UnixMilli(now_->Now()), topic);
          }
        });
        moveMark();
      } catch (const std::exception&) {
        return;  // told again in a later batch
      }
      // Reached once the commit has held, so a request is not shown as being worked on while its
      // card is still to be told.
      if (!wanted) return;
      try {
        opt_.Records->MarkReplyRequest(fmt::format("chat.{}.{}.working", chat, b.seq), chat, topic,
                                       "working");
      } catch (const std::exception&) {
        // its answer is not looked at
      }
    };
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quav::secretary::service
