// The inbox view (inbox.cc): its listing and its unread count read from the copy's inbox records,
// the count held from the server for a while when the copy cannot answer, and what moved in it
// for the account long poll. A snoozed item whose time has come reads as unread here before the
// feed brings it again; the stored record is left as the feed wrote it.
//
// Locks: none of its own; reads are store reads, the held summary is the held answers' (held.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/module/records/service/core.h"

namespace quav::records::service {

class Inbox : private View {
 public:
  explicit Inbox(const Core& core) : View(core) {}

  // The readers of the listing and of the summary, entered in the tables.
  void readers(RouteTables& s);

  // The inbox's reads through the read decision; the sign-in error while signed out.
  api::ListInboxResult ListInbox(const api::ListInboxRequest& req);
  api::GetInboxSummaryResult GetInboxSummary(const api::GetInboxSummaryRequest& req);
  // What moved in the inbox after the mark since up to upto, for the account long poll: whole
  // when the marks cannot tell it item by item, or while signed out.
  std::shared_ptr<api::InboxChanges> inboxChanges(int64_t since, int64_t upto);

 private:
  // The copy's answers (none when the copy cannot give one), the unread count and the summary
  // held from the server.
  std::optional<api::ListInboxResult> inboxCopy(std::string_view server,
                                                const api::ListInboxRequest& req);
  std::optional<api::GetInboxSummaryResult> summaryCopy(std::string_view server);
  int64_t unreadCount(std::string_view server);
  api::GetInboxSummaryResult heldSummary(const port::Login& login);
};

}  // namespace quav::records::service
