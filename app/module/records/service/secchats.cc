// The secretary's reads of the chat copy as it stands, live or not (the reply requests handed to
// it, a topic since a message, a chat's tail, where a reply goes), and the chat writes it makes,
// each bringing the server's answer into the copy before the feed does.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/chats.h"
#include "app/module/records/service/chats_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/people_part.h"
#include "app/module/records/service/sweep_part.h"
#include "app/module/records/service/sync_part.h"
#include "app/port/server.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"

namespace quav::records::service {

namespace {

using store::Tx;

// The most messages one topic read scans.
constexpr int kTopicScan = 100;

// A chat counts as the person's own when its Self flag is set, or when it is one-to-one and its
// other side is the person. For a group, With is ignored and Self alone decides.
bool withOneself(const api::Chat& c, std::string_view person) {
  return c.Self.value_or(false) || (!c.Group.value_or(false) && c.With == person);
}

// A message without an address list names nobody, so it can't count as a request to the person.
bool names(const api::ChatMessage& m, std::string_view person) {
  if (!m.To) return false;
  return std::find(m.To->begin(), m.To->end(), person) != m.To->end();
}

// The last member entry of the person among members; null when none.
template <class M>
std::shared_ptr<M> memberOf(const std::optional<std::vector<std::shared_ptr<M>>>& members,
                            std::string_view person) {
  std::shared_ptr<M> out;
  if (!members) return out;
  for (const auto& m : *members) {
    if (m != nullptr && m->Member == person) out = m;
  }
  return out;
}

// An id that the lookup did not return reads as "someone", so the raw account id does not reach
// the text built from it.
std::string nameOr(const std::map<std::string, std::string>& names, const std::string& id) {
  auto it = names.find(id);
  return it == names.end() ? "someone" : it->second;
}

// The id under which a topic is looked up in the copy: chat "ch_1" and topic 42 give "ch_1/42".
std::string topicKey(std::string_view chat, int64_t seq) { return fmt::format("{}/{}", chat, seq); }

// Whether the text holds a mention: "<@", an account id ("ac_" and 32 lowercase hex digits),
// ">".
bool hasMention(std::string_view text) {
  // After a failed candidate the search resumes one character on, so a broken mention does not
  // hide a good one later in the text.
  for (size_t at = text.find("<@ac_"); at != std::string_view::npos;
       at = text.find("<@ac_", at + 1)) {
    // Past the five characters of "<@ac_" a mention still needs 32 digits and the ">", 33 in all.
    // The size test comes first because it is what makes reading rest[32] valid.
    std::string_view rest = text.substr(at + 5);
    if (rest.size() < 33 || rest[32] != '>') continue;
    if (std::all_of(rest.begin(), rest.begin() + 32,
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Runs one typed server call, chosen by member pointer, through passCall, and returns the answer
// by value. The lambda fills a local by reference, so passCall has to have run it to the end
// before it returns; the dereference relies on that.
template <class Req, class Res>
Res Chats::pass(const port::Login& login,
                std::shared_ptr<Res> (port::Server::*call)(const base::Context&, std::string_view,
                                                           std::string_view, const Req&),
                const Req& req) {
  std::shared_ptr<Res> res;
  passCall([&](const base::Context& ctx) {
    res = (opt_.Server->*call)(ctx, login.Server, login.Token, req);
  });
  return *res;
}

// Turns a failed sign-in into an empty optional, so the reads answer with nothing when no one is
// signed in. The writes below call signedIn themselves and let its error reach the caller.
std::optional<port::Login> Chats::chatLogin() {
  try {
    return login_.signedIn();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::map<std::string, std::string> Chats::chatNames(const port::Login& login,
                                                    const std::vector<std::string>& ids) {
  // The secretary's reads wait on the people lookups as long as they take: no deadline here.
  return people_.Usernames(base::Context(), login.Server, ids);
}

std::string Chats::chatTyped(const std::string& text) {
  return people_.MentionsAsTyped(base::Context(), text);
}

// Works in two steps: one store read collects the messages with account ids still in them, then
// names and mentions are filled in after that read has ended, so a slow people lookup does not
// keep it open.
std::vector<port::PendingChat> Chats::PendingChats() {
  std::vector<port::PendingChat> out;
  std::optional<port::Login> login = chatLogin();
  if (!login) return out;
  const std::string& person = login->AccountID;
  // One request handed to the secretary: the range of message numbers it covers and the topic it
  // belongs to. Topic 0 with an empty title stands for a one-to-one chat.
  struct Held {
    int64_t topic = 0;
    std::string title;
    int64_t from = 0, last = 0;
  };
  st_.Read([&](Tx& tx) {
    // The chats are gathered first, so the topic and message reads below do not run inside the
    // walk over them. The held list does the same for the topics.
    std::vector<std::shared_ptr<api::Chat>> chats;
    dal::Chats(tx, login->Server, [&](std::string_view body) {
      if (auto c = bodyRead<api::Chat>(body)) chats.push_back(std::move(c));
    });
    for (const auto& c : chats) {
      if (withOneself(*c, person)) continue;
      const bool group = c->Group.value_or(false);
      std::vector<Held> held;
      // Where the reply request sits depends on the kind of chat: a group keeps it on the members
      // of each topic, a one-to-one chat on its own members.
      if (group) {
        dal::ChatTopics(tx, login->Server, c->ID, [&](std::string_view body) {
          auto t = bodyRead<api::ChatTopic>(body);
          if (t == nullptr || !t->Members) return;
          for (const auto& m : *t->Members) {
            // Requests in another state than "secretary" are passed over, as are members who have
            // none.
            if (m == nullptr || m->Member != person || m->Reply == nullptr ||
                m->Reply->State != "secretary") {
              continue;
            }
            held.push_back({t->Seq, t->Title.value_or(""), m->Reply->FromSeq, m->Reply->LastSeq});
          }
        });
      } else if (c->Members) {
        for (const auto& m : *c->Members) {
          if (m == nullptr || m->Member != person || m->Reply == nullptr ||
              m->Reply->State != "secretary") {
            continue;
          }
          held.push_back({0, "", m->Reply->FromSeq, m->Reply->LastSeq});
        }
      }
      for (const Held& h : held) {
        // The range is in chat-wide numbers, so it can take in other messages. With topic 3 held
        // from 5 to 9, message 7 of topic 4 is read but dropped by the topic test, and so is one
        // that has no body, wants no reply or does not name the person.
        dal::MessagesFrom(tx, login->Server, c->ID, h.from, h.last, [&](std::string_view body) {
          auto m = bodyRead<api::ChatMessage>(body);
          if (m == nullptr || !m->Body || !m->ReplyWanted.value_or(false) || !names(*m, person) ||
              m->Topic.value_or(0) != h.topic) {
            return;
          }
          out.push_back(port::PendingChat{.Chat = c->ID,
                                          .With = group ? c->Title.value_or("") : c->With,
                                          .Author = m->Author,
                                          .Body = *m->Body,
                                          .TopicTitle = h.title,
                                          .Seq = m->Seq,
                                          .Topic = h.topic,
                                          .Group = group});
        });
      }
    }
  });
  if (out.empty()) return out;
  std::vector<std::string> ids;
  for (const port::PendingChat& p : out) {
    ids.push_back(p.Author);
    // In a group With already holds the title, not an account id. The same test guards the
    // replacement below; without it a title would be looked up as an id and become "someone".
    if (!p.Group) ids.push_back(p.With);
  }
  const std::map<std::string, std::string> named = chatNames(*login, ids);
  for (port::PendingChat& p : out) {
    p.Author = nameOr(named, p.Author);
    if (!p.Group) p.With = nameOr(named, p.With);
    p.Body = chatTyped(p.Body);
  }
  return out;
}

// Empty when signed out, or when the copy has no such group chat or no readable topic. A view
// without messages is different: the topic is there, but the scan found nothing of it after the
// given number.
std::optional<port::TopicView> Chats::TopicSince(const std::string& chat, int64_t topic,
                                                 int64_t after) {
  std::optional<port::Login> login = chatLogin();
  if (!login) return std::nullopt;
  const std::string& person = login->AccountID;
  std::optional<port::TopicView> view;
  st_.Read([&](Tx& tx) {
    std::optional<std::string> body = dal::ChatSourceBody(tx, login->Server, "chat", chat);
    if (!body) return;
    const auto c = api::FromJSON<api::Chat>(*body);
    if (!c.Group.value_or(false)) return;
    std::optional<std::string> tbody =
        dal::ChatSourceBody(tx, login->Server, "topic", topicKey(chat, topic));
    if (!tbody) return;
    auto t = bodyRead<api::ChatTopic>(*tbody);
    if (t == nullptr) return;
    // The view is created once chat and topic have both been read, so each earlier return leaves
    // the result empty.
    port::TopicView& v = view.emplace();
    v.With = c.Title.value_or("");
    v.Title = t->Title.value_or("");
    v.Last = t->LastSeq;
    // Starting from the caller's number keeps the position from falling back when no row follows.
    v.Scanned = after;
    if (auto m = memberOf(t->Members, person)) v.Reply = m->Reply;
    int rows = 0;
    dal::NumberedAfter(
        tx, login->Server, chat, after, kTopicScan, [&](int64_t sort, std::string_view body) {
          // Moved on before the topic filter, so rows of other topics count as scanned too. After
          // 40, a scan of rows 41 to 140 gives 140 even if none belongs to this topic, and the
          // next read can go on from there.
          v.Scanned = std::max(v.Scanned, sort);
          // True once the hundredth row is reached. It means the scan stopped at its limit, not
          // that more rows exist: exactly 100 remaining rows set it too.
          v.Full = ++rows == kTopicScan;
          auto m = bodyRead<api::ChatMessage>(body);
          if (m == nullptr || m->Topic.value_or(0) != topic) return;
          // An empty session id counts as none. Mine below needs the person as author and neither
          // the secretary nor a session as writer, since those can write under the same account.
          const bool by_session = m->BySession && !m->BySession->empty();
          v.Messages.push_back(port::TopicMessage{
              .Seq = m->Seq,
              .Author = m->Author,
              .Body = m->Body.value_or(""),
              .Retracted = !m->Body,
              .BySecretary = m->BySecretary.value_or(false),
              .BySession = m->BySession.value_or(""),
              .Mine = m->Author == person && !m->BySecretary.value_or(false) && !by_session,
              .Asked = m->ReplyWanted.value_or(false) && names(*m, person),
          });
        });
  });
  if (view && !view->Messages.empty()) {
    std::vector<std::string> ids;
    for (const port::TopicMessage& m : view->Messages) ids.push_back(m.Author);
    const std::map<std::string, std::string> named = chatNames(*login, ids);
    for (port::TopicMessage& m : view->Messages) {
      m.Author = nameOr(named, m.Author);
      // A retracted message has an empty body here, so there is nothing to convert.
      if (!m.Retracted) m.Body = chatTyped(m.Body);
    }
  }
  return view;
}

// Empty when signed out, when the chat is not in the copy, or when it is the person's chat with
// themselves. Authors stay account ids in the messages; their names go beside them in Names.
std::optional<port::ChatTail> Chats::ChatAfter(const std::string& chat, int64_t after, int limit) {
  std::optional<port::Login> login = chatLogin();
  if (!login) return std::nullopt;
  std::optional<std::string> body = listings_.record(login->Server, "chat", "chat", chat);
  if (!body) return std::nullopt;
  const auto c = api::FromJSON<api::Chat>(*body);
  if (withOneself(c, login->AccountID)) return std::nullopt;
  port::ChatTail tail;
  tail.Group = c.Group.value_or(false);
  tail.Title = c.Title.value_or("");
  tail.Me = login->AccountID;
  st_.Read([&](Tx& tx) {
    // Read in the same store read as the messages, so the two agree. It comes before the limit
    // test, which lets a caller pass 0 to learn the last number alone.
    tail.Last = dal::LastMessage(tx, login->Server, chat);
    if (limit <= 0) return;
    dal::MessagesAfter(tx, login->Server, chat, after, limit, [&](std::string_view body) {
      if (auto m = bodyRead<api::ChatMessage>(body)) tail.Messages.push_back(std::move(m));
    });
  });
  if (!tail.Messages.empty()) {
    std::vector<std::string> ids;
    for (const auto& m : tail.Messages) ids.push_back(m->Author);
    tail.Names = chatNames(*login, ids);
  }
  for (auto& m : tail.Messages) {
    if (m->Body && hasMention(*m->Body)) {
      // The message is copied before its body changes, so the object the pointer shared stays as
      // it was. Messages without a mention skip both the copy and the conversion.
      auto typed = std::make_shared<api::ChatMessage>(*m);
      typed->Body = chatTyped(*m->Body);
      m = std::move(typed);
    }
  }
  for (const auto& m : tail.Messages) {
    const int64_t t = m->Topic.value_or(0);
    // Topic 0 means no topic. A title already found is not read again for the next message of that
    // topic.
    if (t == 0 || tail.TopicTitles.count(t) != 0) continue;
    std::optional<std::string> tb =
        listings_.record(login->Server, "chat", "topic", topicKey(chat, t));
    if (!tb) continue;
    auto topic = bodyRead<api::ChatTopic>(*tb);
    if (topic != nullptr && topic->Title && !topic->Title->empty()) {
      tail.TopicTitles[t] = *topic->Title;
    }
  }
  return tail;
}

bool Chats::ChatCopyLive() {
  std::optional<port::Login> login = chatLogin();
  return login && sync_.sourceLive(login->Server, login->Token, "chat");
}

// A default place, with Known unset, comes back when signed out or when the chat can't be read
// from the copy. Otherwise the person's last message number and reply request are taken from the
// topic in a group, or from the chat itself when one-to-one.
port::ReplyPlace Chats::ReplyPlace(const std::string& chat, int64_t topic) {
  port::ReplyPlace place;
  std::optional<port::Login> login = chatLogin();
  if (!login) return place;
  const std::string& person = login->AccountID;
  st_.Read([&](Tx& tx) {
    std::optional<std::string> body = dal::ChatSourceBody(tx, login->Server, "chat", chat);
    if (!body) return;
    auto c = bodyRead<api::Chat>(*body);
    if (c == nullptr) return;
    if (withOneself(*c, person)) {
      // Returns with Self alone set; Known stays unset for a chat with oneself.
      place.Self = true;
      return;
    }
    place.Group = c->Group.value_or(false);
    if (place.Group && topic != 0) {
      std::optional<std::string> tb =
          dal::ChatSourceBody(tx, login->Server, "topic", topicKey(chat, topic));
      auto t = tb ? bodyRead<api::ChatTopic>(*tb) : nullptr;
      // Group is already set at this point, so an unknown topic of a known group shows as Group
      // without Known.
      if (t == nullptr) return;
      place.Known = true;
      if (auto m = memberOf(t->Members, person)) {
        place.Mine = m->LastSeq;
        place.Request = m->Reply;
      }
    } else if (!place.Group && topic == 0) {
      place.Known = true;
      if (auto m = memberOf(c->Members, person)) {
        place.Mine = m->LastSeq;
        place.Request = m->Reply;
      }
    } else {
      // Left are a group without a topic and a one-to-one chat given a topic. The chat is known,
      // but there is no member entry to take Mine or Request from.
      place.Known = true;
    }
  });
  return place;
}

api::ChatWriteResult Chats::MarkReplyRequest(const api::MarkReplyRequestRequest& req) {
  // Comes before the sign-in and the server call, so if it throws, nothing has been sent.
  hostcontract::CommandID(req.WriteMeta.get());
  const port::Login login = login_.signedIn();
  api::ChatWriteResult res = pass(login, &port::Server::MarkReplyRequest, req);
  if (res.Chat != nullptr) {
    chatThrough(listings_, login.Server, *res.Chat, res.Message.get(), sweep_.nowMs());
  }
  return res;
}

api::MarkInboxResult Chats::MarkInbox(const api::MarkInboxRequest& req) {
  try {
    const port::Login login = login_.signedIn();
    api::MarkInboxResult res = pass(login, &port::Server::MarkInbox, req);
    // Dropped after the call, not before: a count read while the call was under way could
    // otherwise be held on as the old one.
    held_.unread().drop();
    return res;
  } catch (...) {
    // Dropped on failure as well, since a call that fails here, by a timeout for example, may
    // still have taken effect at the server.
    held_.unread().drop();
    throw;
  }
}

api::ChatWriteResult Chats::SendChatMessage(const api::SendChatMessageRequest& req) {
  hostcontract::CommandID(req.WriteMeta.get());
  api::ChatWriteResult res;
  // Declared outside the try because the server is needed again when the answer is brought into
  // the copy.
  port::Login login;
  try {
    login = login_.signedIn();
    res = pass(login, &port::Server::SendChatMessage, req);
  } catch (...) {
    held_.unread().drop();
    throw;
  }
  // Done before the answer goes into the copy, so the held unread state is gone even if that step
  // throws.
  held_.unread().drop();
  if (res.Chat != nullptr) {
    chatThrough(listings_, login.Server, *res.Chat, res.Message.get(), sweep_.nowMs());
  }
  std::vector<std::string> to;
  // The recipients come from the message the server returned, not from the request. Without a
  // message or address list, notLive gets an empty list.
  if (res.Message != nullptr && res.Message->To) to = *res.Message->To;
  res.NotLive = login_.notLive(to);
  return res;
}

}  // namespace quav::records::service
