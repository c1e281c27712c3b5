// Topic messages a worker leaves unanswered: a message that asked the person for a reply and
// that its worker has not answered for the stall time is handed back to the secretary by itself.
#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/passed.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/topics.h"
#include "base/duration.h"
#include "base/time.h"
#include "server/api/model/chat.h"

namespace quav::secretary::service {
namespace {

// Stalled rows are read from the store, each is judged against its topic's records, and each
// judged row ends in one commit. A settled row gets an "answer:" state, while an unanswered one
// gets a "back:" record and is marked as handed back. Both keys are built as item@version, so
// another version of the same item is judged by itself. A row that cannot be judged gets neither
// write. The page limit bounds the record reads spent on one row, and what those pages showed then
// decides.
constexpr int kDecidePages = 10;

// A null request or any other state counts as no request, which settles the message on the first
// page.
bool Requested(const std::shared_ptr<api::ChatReplyRequest>& r) {
  return r && (r->State == "person" || r->State == "working" || r->State == "secretary");
}

}  // namespace

// Adding half a minute before dividing rounds to the nearest minute: 5,400,000 ms gives 90 minutes
// and "1h30m", 3,600,000 ms gives "1h", and 29,999 ms gives "0m".
std::string StallText(int64_t millis) {
  const int64_t minutes = (millis + 30'000) / 60'000;
  const int64_t h = minutes / 60, m = minutes % 60;
  if (h == 0) return fmt::format("{}m", m);
  if (m == 0) return fmt::format("{}h", h);
  return fmt::format("{}h{}m", h, m);
}

// Whether the message needs no hand-back, and whether that could be told now.
std::pair<bool, bool> Passing::answeredOrLeft(const std::string& worker, const std::string& object,
                                              int64_t seq) {
  bool owned = false;
  opt_.Store->Read([&](store::Tx& tx) { owned = dal::OwnerOf(tx, object).has_value(); });
  // With no owner left for the topic there is no worker to take the message from, so it counts as
  // settled.
  if (!owned) return {true, true};
  const auto [chat, topic] = SplitTopic(object);
  // Starting one below seq keeps the message itself within the scan; its Retracted and Asked flags
  // are needed at the end.
  int64_t after = seq - 1;
  std::optional<port::TopicMessage> found;
  for (int page = 0; page < kDecidePages; ++page) {
    std::optional<port::TopicView> view;
    try {
      view = opt_.Records->TopicSince(chat, topic, after);
    } catch (const std::exception&) {
      return {false, false};
    }
    // A missing view proves nothing, so the row stays undecided instead of being settled.
    if (!view) return {false, false};
    if (page == 0 && !Requested(view->Reply)) return {true, true};
    for (const port::TopicMessage& m : view->Messages) {
      if (m.Seq == seq) found = m;
      // One later message from the same worker that is not retracted settles the row, and no
      // further pages are read.
      if (m.Seq > seq && m.BySession == worker && !m.Retracted) return {true, true};
    }
    if (!view->Full) break;
    after = view->Scanned;
  }
  // A message that was not found, was retracted or did not ask needs no hand-back either.
  const bool asks = found && !found->Retracted && found->Asked;
  return {!asks, true};
}

void Passing::handBackUnanswered() {
  if (opt_.Records == nullptr || opt_.Store == nullptr || !CopyLive(opt_)) return;
  const base::Duration stall = choices().StallAfter;
  // A zero or negative stall time turns the automatic hand-back off.
  if (stall <= base::Duration::zero()) return;
  const int64_t stall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count();
  const int64_t now = base::UnixMilli(now_->Now());
  struct Row {
    std::string item, version, worker, object;
    int64_t state = 0;
  };
  // Rows are copied out so that the read has ended before the records are paged and further store
  // calls are made.
  std::vector<Row> rows;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      for (const dal::StalledMessage& m : dal::StalledMessages(tx, now - stall_ms)) {
        rows.push_back(Row{m.Item, m.Version, m.Worker, m.Object, m.State});
      }
    });
  } catch (const std::exception&) {
    return;
  }
  if (rows.empty()) return;
  try {
    if (!needs_.Hosting->inboxHost().second) return;
  } catch (const std::exception&) {
    return;
  }
  bool handed = false;
  for (const Row& row : rows) {
    int64_t seq = 0;
    const char* end = row.version.data() + row.version.size();
    auto [p, ec] = std::from_chars(row.version.data(), end, seq);
    // The whole version must be a number: "12" passes, while "12a" and an empty string are
    // skipped.
    if (row.version.empty() || ec != std::errc() || p != end) continue;
    std::pair<bool, bool> decided;
    try {
      decided = answeredOrLeft(row.worker, row.object, seq);
    } catch (const std::exception&) {
      continue;
    }
    if (!decided.second) continue;
    const std::string key = row.item + "@" + row.version;
    try {
      if (decided.first) {
        opt_.Store->Commit([&](store::Tx& tx) { dal::PutState(tx, "answer:" + key, "1"); });
        continue;
      }
      const std::string reason = Prompts().Text(
          "unanswered reason", prompt::Value(prompt::Value::Map{{"For", StallText(stall_ms)}}));
      HandedBack b;
      b.worker = row.worker;
      b.object = row.object;
      b.seq = seq;
      b.reason = reason;
      b.at = now;
      b.automatic = true;
      // The record and the mark share one commit, so neither can be stored without the other.
      opt_.Store->Commit([&](store::Tx& tx) {
        dal::KeepState(tx, "back:" + key, base::record_json::Encode(b));
        dal::HandBackPassed(tx, row.item, row.version, reason, now);
      });
      moveMark();
      handed = true;
      opt_.Log.Info(
          "secretary: a topic message its worker did not answer was handed back",
          {{"item", row.item}, {"session", row.worker}, {"after", base::FormatDuration(stall)}});
    } catch (const std::exception&) {
      // decided again in a later round
    }
  }
  // One wake after the loop covers all rows handed back in this round.
  if (handed) signalWake();
}

}  // namespace quav::secretary::service
