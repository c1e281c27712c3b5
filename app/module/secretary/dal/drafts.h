// Access to the secretary's reply drafts (secretary_draft), one a place: a chat of two (topic 0)
// or one topic of a group chat. Every operation runs inside the caller's transaction; writes only
// inside a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

// The newest drafts kept; older ones go.
inline constexpr size_t kMaxDrafts = 200;

struct DraftRow {
  std::string Chat;
  int64_t Topic = 0;
  std::string Body;
  std::string Note;
  bool ReplyWanted = false;
  int64_t After = 0;    // the person's last message there when drafted; -1: to be settled
  int64_t Request = 0;  // the first message of the reply request open there then; 0: none
  int64_t At = 0;       // Unix milliseconds
};

// Keeps the draft of its place (a blank note stored as NULL), then only the newest kMaxDrafts.
void PutDraft(store::Tx& tx, const DraftRow& d);
// Every draft, oldest first (ties by place); the places alone.
std::vector<DraftRow> Drafts(store::Tx& tx);
std::vector<std::pair<std::string, int64_t>> DraftPlaces(store::Tx& tx);
bool AnyDraft(store::Tx& tx);
// The draft of a place, and its deletion; DropDraft deletes it only while it is the one drafted
// at `at`.
std::optional<DraftRow> DraftAt(store::Tx& tx, std::string_view chat, int64_t topic);
void DeleteDraft(store::Tx& tx, std::string_view chat, int64_t topic);
void DropDraft(store::Tx& tx, std::string_view chat, int64_t topic, int64_t at);
// The baseline of a draft taken over before its place could be read (after -1), once it can.
void SettleDraft(store::Tx& tx, const DraftRow& d);

}  // namespace quav::secretary::dal
