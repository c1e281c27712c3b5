// What the ports answer on a host that does not offer a read or a write: a refusal (or nothing,
// where nothing is the answer).
#include "app/module/secretary/service/ports.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

api::ListInboxResult Inbox::ListInbox(const api::ListInboxRequest&) {
  throw base::Error("secretary: this host's inbox cannot be read");
}

std::map<std::string, std::string> Inbox::Usernames(const std::vector<std::string>&) { return {}; }

std::shared_ptr<const base::Signal> Inbox::MarksChanged() { return nullptr; }

api::MarkInboxResult Inbox::MarkInbox(const api::MarkInboxRequest&) {
  throw base::Error("secretary: this host cannot mark its inbox");
}

std::optional<TopicView> Inbox::TopicSince(const std::string&, int64_t, int64_t) {
  throw base::Error("secretary: this host's topics cannot be read");
}

}  // namespace quav::secretary::service
