// The secretary's reply drafts, one a place (a chat of two, or one topic of a group chat).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "server/api/model/secretary.h"

namespace quav::secretary::service {

// The newest drafts kept; older ones go.
inline constexpr size_t kMaxDrafts = 200;
// The device call by which another device of the account discards a draft here.
inline constexpr char kDraftDiscardCall[] = "secretary.draft-discard";

struct DraftRow {
  std::string Chat;
  int64_t Topic = 0;
  std::string Body;
  std::string Note;
  bool ReplyWanted = false;
  int64_t After = 0;    // the person's last message there when drafted; -1: to be settled
  int64_t Request = 0;  // the first message of the reply request open there then; 0: none
  int64_t At = 0;       // Unix milliseconds

  std::shared_ptr<api::HeldDraft> Pack() const;
};

// A row of "SELECT chat, topic, body, coalesce(note, ''), reply_wanted, after_seq, request_from,
// at FROM secretary_draft".
DraftRow ScanDraft(const store::Row& r);
// Keeps the draft of its place (a blank note stored as NULL), then only the newest kMaxDrafts.
void PutDraft(store::Tx& tx, const DraftRow& d);

}  // namespace quav::secretary::service
