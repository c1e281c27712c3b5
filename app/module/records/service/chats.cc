// The chat reads answered from the copy: the chat list, a chat with its messages, a group's
// topics and a topic with its messages; the mark of a chat a person holds with themself; and
// the writes of a server's chat and topic answers into the copy.
#include "app/module/records/service/chats.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/chats_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/server.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"

namespace quav::records::service {

namespace {

using store::Tx;

// Answers chat reads from JSON bodies kept in the local copy, and writes chats, messages and
// topics that a server answer brought back into it. Each read first looks up the chat, and the
// topic where one is asked for, and returns no answer if the copy lacks it; messages and topics
// are then read as a bounded page. Pages taken from the latest end arrive newest first and are
// turned round, so callers get them oldest first. The readers method ties the four reads to their
// route names, while the writes run inside a transaction that Listings opens and numbers.
std::vector<std::shared_ptr<api::ChatMessage>> messagesOf(const std::vector<std::string>& bodies,
                                                          bool newest_first) {
  std::vector<std::shared_ptr<api::ChatMessage>> out;
  out.reserve(bodies.size());
  for (const std::string& body : bodies) {
    // A body that yields no message is left out, so the result can be shorter than the list of
    // bodies.
    if (auto m = bodyRead<api::ChatMessage>(body)) out.push_back(std::move(m));
  }
  // A page read as 9, 8, 7 goes out as 7, 8, 9.
  if (newest_first) std::reverse(out.begin(), out.end());
  return out;
}

// Chat c1 and number 7 give c1/7. topicThrough writes under this key and topicCopy looks it up, so
// both must build it here.
std::string topicKey(std::string_view chat, int64_t seq) { return fmt::format("{}/{}", chat, seq); }

}  // namespace

// Returns true only if this call set the mark; a null chat, a group or a chat already marked gives
// false. An empty person is turned away before the comparison, so that it cannot match an empty
// With.
bool markSelf(api::Chat* chat, std::string_view person) {
  if (chat == nullptr || chat->Self.value_or(false) || chat->Group.value_or(false) ||
      person.empty() || chat->With != person) {
    return false;
  }
  chat->Self = true;
  return true;
}

// The body and key are built before the transaction starts, and the callback holds them by
// reference, so it has to run before this method returns.
void topicThrough(Listings& listings, std::string_view server, const api::ChatTopic& topic,
                  int64_t now_ms) {
  const std::string body = api::ToJSON(topic);
  const std::string key = topicKey(topic.Chat, topic.Seq);
  listings.through(server, [&](Tx& tx, int64_t seq) {
    Copy::putNewer(tx, server, "chat", "topic", key, body, seq, now_ms);
  });
}

void chatThrough(Listings& listings, std::string_view server, const api::Chat& chat,
                 const api::ChatMessage* message, int64_t now) {
  listings.through(server, [&](Tx& tx, int64_t seq) {
    // A copy is edited because the caller's chat is const and must keep the server's pin.
    api::Chat put = chat;
    // Read in the same transaction as the write below, so the pin cannot change in between.
    const std::optional<std::string> stored = dal::ChatBody(tx, server, chat.ID);
    // The copy's pin wins: pins move with their own frames, not with a write's answer.
    if (stored) {
      // This also clears a pin: if the stored chat has none, one in the answer is dropped. The
      // answer's own pin stays only when no readable chat is stored.
      if (auto was = bodyRead<api::Chat>(*stored)) put.PinnedAt = was->PinnedAt;
    }
    Copy::putNewer(tx, server, "chat", "chat", chat.ID, api::ToJSON(put), seq, now);
    // The message is optional and goes in with the chat's sequence number and transaction, so the
    // two are stored together.
    if (message != nullptr) {
      Listings::putJSON(tx, server, "message", chat.ID + "/" + message->ID, *message, seq, now);
    }
  });
}

// Gives an answer even when no chats are stored, and takes nothing from the request. Pinned chats
// come first; within each group the order is the one the records were read in.
std::optional<api::ListChatsResult> Chats::chatsCopy(const port::Login& login,
                                                     const api::ListChatsRequest&) {
  std::vector<std::shared_ptr<api::Chat>> pinned, others;
  for (const std::string& body : listings_.records(login.Server, "chat", "chat", "", false)) {
    auto c = bodyRead<api::Chat>(body);
    if (c == nullptr) continue;
    // Sets the mark on the decoded chat only; the stored body is not changed.
    markSelf(c.get(), login.AccountID);
    (c->PinnedAt ? pinned : others).push_back(std::move(c));
  }
  api::ListChatsResult out;
  // Creates the list even if there are no pinned chats, since the insert below needs it to exist.
  out.Items.emplace(std::move(pinned));
  out.Items->insert(out.Items->end(), others.begin(), others.end());
  return out;
}

std::optional<api::GetChatResult> Chats::chatCopy(const port::Login& login,
                                                  const api::GetChatRequest& req,
                                                  api::model::StoredTexts& texts) {
  std::optional<std::string> body = listings_.record(login.Server, "chat", "chat", req.ID);
  if (!body) return std::nullopt;
  api::GetChatResult out;
  out.Chat = std::make_shared<api::Chat>(api::FromJSON<api::Chat>(*body));
  markSelf(out.Chat.get(), login.AccountID);
  const Window w = Listings::pageOf(req.Limit, req.Latest, req.Before);
  // A message the copy stored as the codec writes one goes into the answer as it is stored.
  std::vector<std::shared_ptr<api::ChatMessage>> ms;
  listings_.eachPaged(login.Server, "chat", "message", req.ID, w, req.After.value_or(0),
                      formMarkOf<api::ChatMessage>(), [&](std::string_view body, bool written) {
                        // Messages that cannot be read are skipped, so a page may hold fewer than
                        // were asked for.
                        if (auto m = bodyRecord<api::ChatMessage>(texts, body, written)) {
                          ms.push_back(std::move(m));
                        }
                      });
  if (w.latest) std::reverse(ms.begin(), ms.end());
  out.Messages = std::move(ms);
  return out;
}

// The chat lookup comes first, so a limit of 0 for a chat the copy lacks gives no answer instead
// of a refusal.
std::optional<api::ListChatTopicsResult> Chats::topicsCopy(const port::Login& login,
                                                           const api::ListChatTopicsRequest& req) {
  std::optional<std::string> body = listings_.record(login.Server, "chat", "chat", req.Chat);
  if (!body) return std::nullopt;
  api::ListChatTopicsResult out;
  out.Chat = std::make_shared<api::Chat>(api::FromJSON<api::Chat>(*body));
  if (!out.Chat->Group.value_or(false)) throw fail::RecordsChatTwoHasNoTopics();
  const int32_t limit = req.Limit.value_or(30);
  if (limit < 1 || limit > 100) throw fail::RecordsLimit1To100OutOfRange();
  const int64_t before = req.Before.value_or(0);
  std::vector<std::string> bodies;
  st_.Read([&](Tx& tx) {
    // Checked in the same read as the topics, so the check and the list see the same state. A
    // swept chat ends in an error, not in a list with gaps.
    if (dal::Swept(tx, login.Server, "chat", "topic", req.Chat)) throw base::Error(ErrSwept);
    // Asks for one more than the page: with the default limit of 30, a 31st row shows that more
    // topics exist.
    dal::Topics(tx, login.Server, req.Chat, before, static_cast<int64_t>(limit) + 1,
                [&](std::string_view body) { bodies.emplace_back(body); });
  });
  out.Topics.emplace();
  // Counted before decoding, so a topic that cannot be read shortens the page but does not change
  // More.
  out.More = bodies.size() > static_cast<size_t>(limit);
  if (out.More) bodies.resize(limit);
  for (const std::string& b : bodies) {
    if (auto t = bodyRead<api::ChatTopic>(b)) out.Topics->push_back(std::move(t));
  }
  return out;
}

// Needs both the chat and the topic in the copy; if either is missing there is no answer.
std::optional<api::GetChatTopicResult> Chats::topicCopy(const port::Login& login,
                                                        const api::GetChatTopicRequest& req) {
  std::optional<std::string> chat = listings_.record(login.Server, "chat", "chat", req.Chat);
  if (!chat) return std::nullopt;
  std::optional<std::string> topic =
      listings_.record(login.Server, "chat", "topic", topicKey(req.Chat, req.Seq));
  if (!topic) return std::nullopt;
  api::GetChatTopicResult out;
  out.Chat = std::make_shared<api::Chat>(api::FromJSON<api::Chat>(*chat));
  out.Topic = std::make_shared<api::ChatTopic>(api::FromJSON<api::ChatTopic>(*topic));
  const Window w = Listings::pageOf(req.Limit, req.Latest, req.Before);
  std::vector<std::string> bodies;
  st_.Read([&](Tx& tx) {
    if (dal::Swept(tx, login.Server, "chat", "message", req.Chat)) throw base::Error(ErrSwept);
    // The window is cut from the messages of this one topic, and a missing After counts as 0.
    dal::TopicWindow(tx, login.Server, req.Chat, req.Seq, w, req.After.value_or(0),
                     [&](std::string_view body) { bodies.emplace_back(body); });
  });
  out.Messages = messagesOf(bodies, w.latest);
  return out;
}

// The callbacks keep a pointer to this object, so it must outlive the route tables. None of them
// uses the bool it is handed.
void Chats::readers(RouteTables& s) {
  CopyRead chats;
  chats.query = readOf<api::ListChatsRequest, api::ListChatsResult>(
      [this](const port::Login& login, const api::ListChatsRequest& req, bool) {
        return chatsCopy(login, req);
      });
  s.copyReads["chat.ListChats"] = std::move(chats);
  CopyRead chat;
  // Unlike the other three, this read also receives the texts holder, which lets chatCopy pass
  // stored messages on as they are.
  chat.query = readStoredOf<api::GetChatRequest, api::GetChatResult>(
      [this](const port::Login& login, const api::GetChatRequest& req, bool,
             api::model::StoredTexts& texts) { return chatCopy(login, req, texts); });
  s.copyReads["chat.GetChat"] = std::move(chat);
  CopyRead topics;
  topics.query = readOf<api::ListChatTopicsRequest, api::ListChatTopicsResult>(
      [this](const port::Login& login, const api::ListChatTopicsRequest& req, bool) {
        return topicsCopy(login, req);
      });
  s.copyReads["chat.ListChatTopics"] = std::move(topics);
  CopyRead topic;
  topic.query = readOf<api::GetChatTopicRequest, api::GetChatTopicResult>(
      [this](const port::Login& login, const api::GetChatTopicRequest& req, bool) {
        return topicCopy(login, req);
      });
  s.copyReads["chat.GetChatTopic"] = std::move(topic);
}

}  // namespace quav::records::service
