// Watched replies: once the secretary was told of a reply wanted from the person in a place, it
// watches it; when the person (or one of their sessions) answers there, or closes the request
// with no reply needed, the secretary gets an "answered" card, so that it stops working on a
// reply nobody needs. A watch the secretary settled itself, or whose place is gone, ends with no
// card. Only the device hosting the account's secretary looks at watches.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/chats.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/prompts.h"
#include "base/json.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

constexpr int kAfterLimit = 100;

// A null request counts as not open. The states "answered" and "no_reply" fall outside the three
// listed here, and closedBy treats them apart.
bool RequestOpen(const std::shared_ptr<api::ChatReplyRequest>& r) {
  return r && (r->State == "person" || r->State == "working" || r->State == "secretary");
}

std::string Key(const Watched& w) { return WatchKey(w.Chat, w.Topic); }

}  // namespace

// There is one key for each chat and topic, so a later watch of the same place lands on the same
// row: chat "c1" with topic 0 gives "watch:c1:0". watchedReplies finds the rows by the "watch:"
// prefix, so the two must change together.
std::string WatchKey(const std::string& chat, int64_t topic) {
  return "watch:" + chat + ":" + std::to_string(topic);
}

std::string WatchedJSON(const Watched& w) {
  std::string out = "{\"chat\":";
  base::json::AppendString(out, w.Chat);
  // The comma that follows this number matters: the Ack in answeredCards looks for the number with
  // its comma, so a watch with last 12 is not taken for one with last 120.
  out += ",\"topic\":" + std::to_string(w.Topic) + ",\"last\":" + std::to_string(w.Last);
  // A false group and an empty topic title are left out; ReadWatched then keeps the defaults of
  // Watched, so that a written watch reads back equal.
  if (w.Group) out += ",\"group\":true";
  out += ",\"with\":";
  base::json::AppendString(out, w.With);
  if (!w.TopicTitle.empty()) {
    out += ",\"topic_title\":";
    base::json::AppendString(out, w.TopicTitle);
  }
  return out + "}";
}

// Members may come in any order. Missing ones keep their defaults, except the chat, which is
// required; an unknown scalar, or a known member of the wrong type, is passed over.
std::optional<Watched> ReadWatched(std::string_view text) {
  try {
    base::json::Reader r(text);
    if (r.Next() != base::json::Token::kBeginObject) return std::nullopt;
    Watched w;
    for (;;) {
      const base::json::Token t = r.Next();
      if (t == base::json::Token::kEndObject) break;
      const std::string key = r.Str();
      const base::json::Token v = r.Next();
      if (key == "chat" && v == base::json::Token::kString) {
        w.Chat = r.Str();
      } else if ((key == "topic" || key == "last") && v == base::json::Token::kNumber) {
        std::optional<int64_t> n = base::json::ParseInt64(r.NumberText());
        // A number that cannot be parsed voids the whole text. Keeping 0 instead would point the
        // watch at another topic, or count old messages as later ones.
        if (!n) return std::nullopt;
        (key == "topic" ? w.Topic : w.Last) = *n;
      } else if (key == "group" &&
                 (v == base::json::Token::kTrue || v == base::json::Token::kFalse)) {
        w.Group = v == base::json::Token::kTrue;
      } else if (key == "with" && v == base::json::Token::kString) {
        w.With = r.Str();
      } else if (key == "topic_title" && v == base::json::Token::kString) {
        w.TopicTitle = r.Str();
      } else if (v == base::json::Token::kBeginObject || v == base::json::Token::kBeginArray) {
        // The loop takes one token for each value, so a nested object or array would have its
        // contents read as members of the watch.
        return std::nullopt;
      }
    }
    // Text after the closing brace is refused too, and without a chat there is no place to look
    // at.
    if (r.Next() != base::json::Token::kEnd || w.Chat.empty()) return std::nullopt;
    return w;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes in the caller's transaction, so that the watch is kept or dropped with whatever else the
// caller commits.
void WatchReply(store::Tx& tx, const Watched& w) { dal::PutState(tx, Key(w), WatchedJSON(w)); }

// A row that cannot be read as a watch is passed over and stays in the store. A failing store
// throws to the caller.
std::vector<Watched> Drafts::watchedReplies() {
  std::vector<Watched> out;
  opt_.Store->Read([&](store::Tx& tx) {
    for (const auto& [key, value] : dal::StatePrefixed(tx, "watch:")) {
      if (std::optional<Watched> w = ReadWatched(value)) out.push_back(*w);
    }
  });
  return out;
}

bool Drafts::toldOpen(const std::string& chat, int64_t topic) {
  bool open = false;
  opt_.Store->Read([&](store::Tx& tx) { open = dal::ChatOpen(tx, chat, topic); });
  return open;
}

// Tries the session's title, then the part of by_agent after its first colon ("a:b:c" gives
// "b:c"), then by_agent whole, and last the session id. A failed lookup moves on to the next
// choice.
std::string Drafts::sessionName(const std::string& session, const std::string& by_agent) {
  if (opt_.Sessions != nullptr && !session.empty()) {
    try {
      std::shared_ptr<api::SessionSummary> s = opt_.Sessions->Get(session);
      if (s && s->Session && !s->Session->Title.empty()) return s->Session->Title;
    } catch (const std::exception&) {
      // named by its agent instead
    }
  }
  const size_t colon = by_agent.find(':');
  if (colon != std::string::npos) return by_agent.substr(colon + 1);
  if (!by_agent.empty()) return by_agent;
  return session;
}

// Weighs the place first, then the messages after Last, then the state of the request. A result
// with neither Closed nor Done set leaves the watch in the store, to be looked at again.
Closed Drafts::closedBy(const Watched& w) {
  Closed out;
  std::optional<port::ReplyPlace> p = place(w.Chat, w.Topic);
  if (!p || p->Self) return out;
  if (!p->Known) {
    // An unknown place ends the watch only when it is no group and has topic 0; otherwise the
    // watch stays.
    out.Done = !p->Group && w.Topic == 0;
    return out;
  }
  bool consider = true;
  if (p->Request) {
    // With Last 40, an open request from 38 is the one told and still waits. One from 45 is newer,
    // so its state says nothing of the old one and only the messages can show an answer.
    if (RequestOpen(p->Request) && p->Request->FromSeq <= w.Last) return out;
    if (p->Request->FromSeq > w.Last) consider = false;  // a newer request opened
  }
  if (opt_.Records != nullptr) {
    std::optional<port::ChatTail> tail;
    try {
      tail = opt_.Records->ChatAfter(w.Chat, w.Last, kAfterLimit);
    } catch (const std::exception&) {
      return out;
    }
    if (tail) {
      for (const auto& m : tail->Messages) {
        // The first message that passes decides, and later ones are not looked at: it must be in
        // the watched topic, written by the tail's own Me, and have a body.
        if (!m || m->GetTopic() != w.Topic || m->Author != tail->Me || !m->Body) continue;
        if (m->GetBySecretary()) {
          // The secretary wrote this answer itself, so it needs no card about it.
          out.Done = true;
          return out;
        }
        out.Closed = true;
        if (!m->GetBySession().empty()) {
          out.Session = sessionName(m->GetBySession(), m->GetByAgent());
        }
        return out;
      }
    }
  }
  if (consider && p->Request) {
    if (p->Request->State == "answered") {
      out.Closed = true;
      return out;
    }
    if (p->Request->State == "no_reply") {
      bool open = true;
      try {
        open = toldOpen(w.Chat, w.Topic);
      } catch (const std::exception&) {
        // A failed read decides nothing; the watch stays for another look.
        return out;
      }
      if (!open) {
        out.Closed = true;
        out.NoReply = true;
        return out;
      }
    }
  }
  // No answer was found and no open request covers the watch, as when a newer request from 45
  // replaced the one told at 40: the watch ends silently.
  out.Done = true;
  return out;
}

std::vector<Card> Drafts::answeredCards() {
  std::vector<Card> out;
  if (opt_.Store == nullptr || opt_.Records == nullptr || !CopyLive(opt_)) return out;
  // Both values must hold: when the host is not known, this device acts as if it were not the one.
  if (auto [here, known] = needs_.Hosting->inboxHostHere(); !here || !known) return out;
  std::vector<Watched> watches;
  try {
    watches = watchedReplies();
  } catch (const std::exception&) {
    return out;
  }
  std::vector<std::string> done;
  for (const Watched& w : watches) {
    const Closed c = closedBy(w);
    if (c.Done) {
      done.push_back(Key(w));
      continue;
    }
    if (!c.Closed) continue;
    const prompt::Value::Map data{
        {"Chat", w.Chat},      {"Topic", w.Topic},           {"Group", w.Group},
        {"With", w.With},      {"TopicTitle", w.TopicTitle}, {"Session", c.Session},
        {"NoReply", c.NoReply}};
    Card card;
    card.Kind = "answered";
    card.Ref = w.Chat + ":" + std::to_string(w.Topic);
    // The place makes the Ref and the message told makes the Version, so a later watch of the same
    // place gives a card with another version.
    card.Version = std::to_string(w.Last);
    card.Title = Prompts().Text("answered title", prompt::Value(data));
    card.Body = Prompts().Text("answered card", prompt::Value(data));
    // Turns::give runs this after the turn was submitted, when the list of watches is long gone;
    // hence the key and last are copied in. Until then the row stays, and the card is made again.
    card.Ack = [this, key = Key(w), last = w.Last] {
      try {
        // Only the watch told: a newer one of the same place has another last.
        opt_.Store->Commit([&](store::Tx& tx) {
          dal::DeleteStateHolding(tx, key, "\"last\":" + std::to_string(last) + ",");
        });
      } catch (const std::exception&) {
        // the card comes again
      }
    };
    out.push_back(std::move(card));
  }
  // Ended watches go in one commit after the loop, and the cards already made are returned even
  // when it fails.
  if (!done.empty()) {
    try {
      opt_.Store->Commit([&](store::Tx& tx) {
        for (const std::string& key : done) dal::DeleteState(tx, key);
      });
    } catch (const std::exception&) {
      // decided again next round
    }
  }
  return out;
}

}  // namespace quav::secretary::service
