// What the chat inbox answers on a host that does not offer a read or a write: a refusal (or
// nothing, where nothing is the answer).
#include "app/port/records.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "server/api/model/chat.h"

namespace quav::port {

api::ListInboxResult SecretaryRecords::ListInbox(const api::ListInboxRequest&) {
  throw base::Error("secretary: this host's inbox cannot be read");
}

std::vector<std::shared_ptr<api::InboxItem>> SecretaryRecords::InboxItems(
    std::optional<api::InboxState>, int) {
  return {};
}

std::map<std::string, std::string> SecretaryRecords::Usernames(const std::vector<std::string>&) {
  return {};
}

std::shared_ptr<const base::Signal> SecretaryRecords::MarksChanged() { return nullptr; }

api::MarkInboxResult SecretaryRecords::MarkInbox(const api::MarkInboxRequest&) {
  throw base::Error("secretary: this host cannot mark its inbox");
}

std::optional<TopicView> SecretaryRecords::TopicSince(const std::string&, int64_t, int64_t) {
  throw base::Error("secretary: this host's topics cannot be read");
}

std::optional<int64_t> SecretaryRecords::TopicLast(const std::string&, int64_t) {
  return std::nullopt;
}

}  // namespace quav::port
