/*
 * Answers chat reads by decoding the JSON records of the chat feed anew at each request, so a
 * record put there between two requests shows in the second. Chats are keyed by their id, messages
 * and topics by the chat's id, a slash and a further part. A read first finds the chat, then
 * gathers the records under its prefix, and sorts and pages them. Mark is the one operation that
 * writes: it changes a decoded copy and puts that back whole under the same key.
 */
#include "app/caller/server/testing/chat_reads.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/number.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::server::testing {

namespace {

// Decodes the records whose key starts with the prefix; an empty prefix takes them all. Callers
// end the prefix with a slash, so that "ch_1/" does not take in "ch_10/3". The result is in the
// order of the keys as text, where "ch_1/10" comes before "ch_1/2", which is why callers sort it
// again.
template <class R>
std::vector<std::shared_ptr<R>> bodiesOf(const std::map<std::string, std::string>& records,
                                         std::string_view prefix) {
  std::vector<std::shared_ptr<R>> out;
  for (const auto& [key, body] : records) {
    if (!key.starts_with(prefix)) continue;
    out.push_back(std::make_shared<R>(api::FromJSON<R>(body)));
  }
  return out;
}

// An empty parameter gives nullopt, which leaves the default to the caller's value_or.
std::optional<int64_t> number(const Request& r, std::string_view name) {
  const std::string v = r.Param(name);
  if (v.empty()) return std::nullopt;
  return base::ParseDecimal<int64_t>(v);
}

// The window of messages a read asks for: after (oldest first), or the latest before a seq.
std::vector<std::shared_ptr<api::ChatMessage>> window(
    std::vector<std::shared_ptr<api::ChatMessage>> ms, const Request& r) {
  // Both ways of paging below rely on rising Seq: one walks forward from the oldest, the other
  // back from the newest.
  std::sort(ms.begin(), ms.end(), [](const auto& a, const auto& b) { return a->Seq < b->Seq; });
  const bool latest = r.Param("latest") == "true";
  // A read of the latest messages defaults to 200, a read forward to 10000.
  const int64_t limit = number(r, "limit").value_or(latest ? 200 : 10000);
  std::vector<std::shared_ptr<api::ChatMessage>> out;
  if (!latest) {
    const int64_t after = number(r, "after").value_or(0);
    for (const auto& m : ms) {
      // The bound is exclusive, so a caller passes the last Seq it has. With Seq 1 to 5, after=2
      // and limit=2 this gives 3 and 4.
      if (m->Seq > after && static_cast<int64_t>(out.size()) < limit) out.push_back(m);
    }
    return out;
  }
  const int64_t before = number(r, "before").value_or(0);
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    // A before of 0 or less sets no upper bound. With Seq 1 to 5, before=5 and limit=2 the walk
    // skips 5, takes 4 and 3, and stops at 2.
    if (before > 0 && (*it)->Seq >= before) continue;
    if (static_cast<int64_t>(out.size()) == limit) break;
    out.push_back(*it);
  }
  // The walk gathered the newest first; turning it round gives 3, 4, so both ways of paging answer
  // oldest first.
  std::reverse(out.begin(), out.end());
  return out;
}

// Shared by the handlers. It keeps no chat data of its own, only the feeds it reads and the member
// whose entries Mark may change.
struct Reads {
  Feeds& feeds;
  std::string member;

  std::shared_ptr<api::Chat> chat(const std::string& id) {
    const auto chats = feeds.Records("chat", "chat");
    auto it = chats.find(id);
    if (it == chats.end()) return nullptr;
    return std::make_shared<api::Chat>(api::FromJSON<api::Chat>(it->second));
  }

  Reply List() {
    auto chats = bodiesOf<api::Chat>(feeds.Records("chat", "chat"), "");
    // Whether a chat is pinned decides first, and the time of pinning plays no part. Within each
    // group the later LastAt leads, and the stable sort leaves equal times in the order of the
    // chat keys.
    std::stable_sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) {
      if (a->PinnedAt.has_value() != b->PinnedAt.has_value()) return a->PinnedAt.has_value();
      return a->LastAt > b->LastAt;
    });
    api::ListChatsResult out;
    out.Items = std::move(chats);
    return Reply::Record(out);
  }

  Reply Get(const Request& r) {
    api::GetChatResult out;
    out.Chat = chat(r.Segment(3));
    if (out.Chat == nullptr) return Reply::Refused(404, api::Code::NOT_FOUND, "no such chat");
    out.Messages =
        window(bodiesOf<api::ChatMessage>(feeds.Records("chat", "message"), r.Segment(3) + "/"), r);
    return Reply::Record(out);
  }

  Reply Topics(const Request& r) {
    api::ListChatTopicsResult out;
    out.Chat = chat(r.Segment(3));
    if (out.Chat == nullptr) return Reply::Refused(404, api::Code::NOT_FOUND, "no such chat");
    // A chat whose Group is not set counts as a chat of two.
    if (!out.Chat->Group.value_or(false)) {
      return Reply::Refused(400, api::Code::FAILED_PRECONDITION, "a chat of two has no topics",
                            "chat");
    }
    auto topics = bodiesOf<api::ChatTopic>(feeds.Records("chat", "topic"), r.Segment(3) + "/");
    // Topics are ordered and paged by LastSeq, the newest first, so before is compared with
    // LastSeq too.
    std::sort(topics.begin(), topics.end(),
              [](const auto& a, const auto& b) { return a->LastSeq > b->LastSeq; });
    const int64_t before = number(r, "before").value_or(0);
    const int64_t limit = number(r, "limit").value_or(30);
    out.Topics.emplace();
    for (const auto& t : topics) {
      if (before > 0 && t->LastSeq >= before) continue;
      if (static_cast<int64_t>(out.Topics->size()) == limit) {
        // Set only once a further topic is found that would have belonged to the page. With
        // LastSeq 9, 7 and 4 and limit=2, the page holds 9 and 7, and 4 sets More; asking again
        // with before=7 gives 4 and leaves More unset.
        out.More = true;
        break;
      }
      out.Topics->push_back(t);
    }
    return Reply::Record(out);
  }

  Reply Topic(const Request& r) {
    api::GetChatTopicResult out;
    out.Chat = chat(r.Segment(3));
    if (out.Chat == nullptr) return Reply::Refused(404, api::Code::NOT_FOUND, "no such chat");
    const auto topics = feeds.Records("chat", "topic");
    auto it = topics.find(r.Segment(3) + "/" + r.Segment(5));
    if (it == topics.end()) return Reply::Refused(404, api::Code::NOT_FOUND, "no such topic");
    out.Topic = std::make_shared<api::ChatTopic>(api::FromJSON<api::ChatTopic>(it->second));
    auto ms = bodiesOf<api::ChatMessage>(feeds.Records("chat", "message"), r.Segment(3) + "/");
    // A message belongs to the topic whose Seq it names; one naming no topic counts as 0. The
    // others must go before window runs, or they would use up the limit.
    std::erase_if(ms, [&](const auto& m) { return m->Topic.value_or(0) != out.Topic->Seq; });
    out.Messages = window(std::move(ms), r);
    return Reply::Record(out);
  }

  // Sets the state on the member's reply requests among the members; whether there was one.
  template <class M>
  bool markOn(const std::optional<std::vector<std::shared_ptr<M>>>& members,
              const std::string& state) const {
    bool marked = false;
    // value_or copies the list but not the entries, which are shared pointers. The state set here
    // therefore reaches the caller's chat or topic, which Mark then encodes.
    for (const auto& m : members.value_or(std::vector<std::shared_ptr<M>>{})) {
      if (m == nullptr || m->Member != member || m->Reply == nullptr) continue;
      m->Reply->State = state;
      marked = true;
    }
    return marked;
  }

  // The member's reply request of the chat, or of the group topic the request names (the
  // member's entry on the topic), marked; the chat or the topic is put back in the feed.
  Reply Mark(const Request& r) {
    const auto req = api::FromJSON<api::MarkReplyRequestRequest>(r.body);
    api::ChatWriteResult out;
    out.Chat = chat(r.Segment(3));
    if (out.Chat == nullptr) return Reply::Refused(404, api::Code::NOT_FOUND, "no such chat");
    std::optional<api::ChatTopic> topic;
    // Used only when the request names a topic: topic 7 of ch_1 has the key "ch_1/7". The 0 merely
    // fills the place otherwise.
    const std::string key = fmt::format("{}/{}", out.Chat->ID, req.Topic.value_or(0));
    if (req.Topic) {
      const auto topics = feeds.Records("chat", "topic");
      auto it = topics.find(key);
      if (it == topics.end()) return Reply::Refused(404, api::Code::NOT_FOUND, "no such topic");
      topic = api::FromJSON<api::ChatTopic>(it->second);
    }
    // Only one of the two is marked: with a topic named, the chat's own entry stays as it was.
    // When nothing is marked, the request is refused before any record is put into the feed.
    if (!(topic ? markOn(topic->Members, req.State) : markOn(out.Chat->Members, req.State))) {
      return Reply::Refused(400, api::Code::FAILED_PRECONDITION, "no reply request to mark");
    }
    out.Message = std::make_shared<api::ChatMessage>();
    // The answer carries the chat's last message, or the blank one made above when the chat has
    // none, so Message is set either way.
    if (out.Chat->Last != nullptr) out.Message = out.Chat->Last;
    if (topic) {
      feeds.Put("chat", "topic", key, api::ToJSON(*topic));
    } else {
      feeds.Put("chat", "chat", out.Chat->ID, api::ToJSON(*out.Chat));
    }
    return Reply::Record(out);
  }
};

}  // namespace

ChatReads::ChatReads(AccountServer& server, Feeds& feeds, std::string member) {
  // ChatReads itself stores nothing; the handlers share this one Reads and keep it alive.
  auto s = std::make_shared<Reads>(Reads{feeds, std::move(member)});
  server.On("chat", "ListChats", [s](const Request&) { return s->List(); });
  server.On("chat", "GetChat", [s](const Request& r) { return s->Get(r); });
  server.On("chat", "ListChatTopics", [s](const Request& r) { return s->Topics(r); });
  server.On("chat", "GetChatTopic", [s](const Request& r) { return s->Topic(r); });
  server.On("chat", "MarkReplyRequest", [s](const Request& r) { return s->Mark(r); });
}

}  // namespace quav::server::testing
