// What the cards rest on: the person's presence and the recap an absence arms, the names given to
// sessions whose organisation keeps itself out of memory, and the chats' reply requests (which
// wait for the secretary, their cards, and handing them back once it is done with them).
#include <charconv>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/chats.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/briefs_part.h"
#include "app/module/secretary/service/candidates_part.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/handed_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/turns_part.h"

namespace quav::secretary::service {
namespace {

constexpr char kLastPresent[] = "last_present";

std::string TopicObject(const std::string& chat, int64_t topic) {
  return "chat:" + chat + ":" + std::to_string(topic);
}

}  // namespace

void Turns::watchPresence() {
  if (opt_.Presence == nullptr || choices().RecapAfter <= base::Duration::zero()) return;
  const port::PresenceNow p = opt_.Presence->PresentNow();
  bool was = false;
  {
    std::lock_guard lock(mu_);
    was = std::exchange(here_, p.Present);
  }
  if (p.Present && !was) {
    const base::Time left = lastPresent();
    if (left == base::Time{}) return;
    const base::Duration away = now_->Now() - left;
    if (away >= choices().RecapAfter) {
      std::lock_guard lock(mu_);
      recapFor_ = away;
    }
  } else if (!p.Present && was) {
    markPresent(p.Left);
  }
}

void Turns::markPresent(base::Time at) {
  if (opt_.Store == nullptr) return;
  try {
    // Not a change of what the secretary shows: the mark stays.
    opt_.Store->Commit([&](store::Tx& tx) {
      dal::PutState(tx, kLastPresent, std::to_string(base::UnixMilli(at)));
    });
  } catch (const std::exception&) {
    // the next departure writes it again
  }
}

base::Time Turns::lastPresent() {
  if (opt_.Store == nullptr) return {};
  std::string text;
  try {
    opt_.Store->Read([&](store::Tx& tx) { text = dal::StateValue(tx, kLastPresent); });
  } catch (const std::exception&) {
    return {};
  }
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return {};
  return base::FromUnixMilli(ms);
}

bool Turns::recapDue() {
  std::lock_guard lock(mu_);
  return recapFor_ > base::Duration::zero();
}

std::vector<port::PendingChat> Turns::pendingChats() {
  if (opt_.Records == nullptr || opt_.Store == nullptr) return {};
  if (!opt_.Records->Live()) return {};
  std::vector<port::PendingChat> got;
  try {
    got = opt_.Records->PendingChats();
  } catch (const std::exception&) {
    return {};
  }
  if (got.empty()) return {};
  // Only the device that hosts the secretary handles chats.
  if (!needs_.Hosting->inboxHostHere().second || !needs_.Hosting->elsewhere().empty()) return {};
  // The topics followed workers own are theirs.
  std::set<std::string> owned;
  try {
    for (const auto& [object, worker] : needs_.Passing->ownedTopics()) owned.insert(object);
  } catch (const std::exception&) {
    owned.clear();
  }
  std::set<std::pair<std::string, int64_t>> told;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const port::PendingChat& m : got) {
        if (dal::ChatTold(tx, m.Chat, m.Seq)) told.insert({m.Chat, m.Seq});
      }
    });
  } catch (const std::exception&) {
    // what was read stands
  }
  std::vector<port::PendingChat> out;
  for (port::PendingChat& m : got) {
    if (m.Group && owned.count(TopicObject(m.Chat, m.Topic)) != 0) continue;
    if (told.count({m.Chat, m.Seq}) != 0) continue;
    out.push_back(std::move(m));
  }
  return out;
}

void Turns::markReply(const std::string& command_id, const std::string& chat, int64_t topic,
                      const std::string& state) {
  if (opt_.Records == nullptr) return;
  try {
    opt_.Records->MarkReplyRequest(command_id, chat, topic, state);
  } catch (const std::exception&) {
    // never reported; the told rows close all the same
  }
}

std::vector<Card> Turns::chatCards() {
  std::vector<Card> out;
  for (const ChatPlace& place : ByPlace(pendingChats())) {
    Card c = ChatCard(place);
    const port::PendingChat last = place.Messages.back();
    c.Ack = [this, place, last] {
      try {
        const int64_t at = base::UnixMilli(now_->Now());
        opt_.Store->Commit([&](store::Tx& tx) {
          for (const port::PendingChat& m : place.Messages) {
            dal::TellChat(tx, m.Chat, m.Seq, at, m.Topic);
          }
          // The secretary learns whether the person's reply came, however it came.
          WatchReply(tx, Watched{.Chat = place.Chat,
                                 .Topic = place.Topic,
                                 .Last = last.Seq,
                                 .Group = last.Group,
                                 .With = last.With,
                                 .TopicTitle = last.TopicTitle});
        });
        moveMark();
      } catch (const std::exception&) {
        // the request is marked all the same
      }
      markReply("chat." + place.Chat + "." + std::to_string(last.Seq) + ".working", place.Chat,
                place.Topic, "working");
    };
    out.push_back(std::move(c));
  }
  return out;
}

void Turns::closeChats() {
  if (opt_.Records == nullptr || opt_.Store == nullptr) return;
  struct Place {
    std::string chat;
    int64_t topic = 0, seq = 0;
  };
  std::vector<Place> places;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const dal::OpenChat& c : dal::OpenChats(tx)) places.push_back({c.Chat, c.Topic, c.Seq});
    });
  } catch (const std::exception&) {
    // what was read stands
  }
  for (const Place& p : places) {
    // A topic a worker owns stays open while the worker is on it, until it hands the last
    // message back.
    bool worked = false;
    try {
      worked =
          needs_.Passing->ownedPlace(p.chat, p.topic) && !needs_.Passing->heldBack(p.chat, p.seq);
    } catch (const std::exception&) {
      worked = true;  // closed at a later round, once it can be told
    }
    if (worked) continue;
    markReply("chat-person." + p.chat + "." + std::to_string(p.topic) + "." + std::to_string(p.seq),
              p.chat, p.topic, "person");
    try {
      opt_.Store->Commit([&](store::Tx& tx) { dal::CloseChat(tx, p.chat, p.topic); });
      moveMark();
    } catch (const std::exception&) {
      // closed at a later round
    }
  }
}

}  // namespace quav::secretary::service
