// Frame application: a feed frame applied whole, and what it moved told once it has committed.
#include "app/module/records/dal/copy.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/dal/viewer.h"
#include "app/module/records/service/copy_part.h"
#include "server/api/model/feed.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace quav::records::service {
namespace {

using store::Tx;

// What one frame moved, by group.
struct FrameChanges {
  Changes groups;

  // What applying one record (removed, written or kept out) moves.
  void record(const feedkinds::Kind& kind, std::string_view key, std::string_view parent) {
    // The rule decides how the group moves: whole, or by keys drawn from the record's key and
    // parent. A message "c7/3" moves "chats" by "c7".
    for (const auto& [group, rule] : kind.Marks) {
      feedkinds::Moved m = feedkinds::Keys(rule, key, parent);
      if (m.whole) {
        whole(group);
        continue;
      }
      for (auto& k : m.keys) {
        // Skipped before groups[group] is touched, since that lookup would create the group, and
        // holds() and the marks would then take it as moved.
        if (k.empty()) continue;
        Change& c = groups[group];
        if (c.whole) break;
        // A linear search keeps the keys unique in the order first seen: topic c2/1, message c1/1
        // and message c2/2 give c2, c1.
        if (std::find(c.keys.begin(), c.keys.end(), k) == c.keys.end()) {
          c.keys.push_back(std::move(k));
        }
      }
    }
  }
  // Whole wins over keys whichever comes first: keys gathered earlier are cleared here, and
  // record() adds none afterwards.
  void whole(std::string_view group) {
    Change& c = groups[std::string(group)];
    c.whole = true;
    c.keys.clear();
  }
  bool holds(std::string_view group) const { return groups.find(group) != groups.end(); }
};

// "d1/se1" gives "se1" and "nodevice" gives an empty view. The result points into key and lives no
// longer than it.
std::string_view AfterFirstSlash(std::string_view key) {
  const size_t slash = key.find('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(slash + 1);
}

}  // namespace

Copy::Copy(store::Store& st, Needs& needs, base::TimeSource& clock, RecordCounts& counts,
           HeldAnswers& held, Marks& marks, OpsWake& ops)
    : st_(st),
      needs_(needs),
      clock_(clock),
      counts_(counts),
      held_(held),
      marks_(marks),
      ops_(ops) {}

// Reads no store, so a removed record's parent comes from its key and body alone, where applyFrame
// may look up the stored one.
Changes Copy::frameMarks(std::string_view source, const api::FeedFrame& frame) {
  FrameChanges changes;
  if (frame.Records) {
    for (const auto& rec : *frame.Records) {
      if (!rec) continue;
      const feedkinds::Kind& kind = feedkinds::KindOf(source, rec->Kind);
      const std::string_view body = rec->Body ? std::string_view(*rec->Body) : "";
      changes.record(kind, rec->Key, feedkinds::ParentOf(kind, rec->Key, body));
    }
  }
  const feedkinds::Source& src = feedkinds::SourceOf(source);
  for (const auto& g : src.Frame) changes.whole(g);
  if (frame.Reset.value_or(false)) {
    for (const auto& g : src.Reset) changes.whole(g);
  }
  // A member is not moved implicitly on return; without std::move the whole map would be copied.
  return std::move(changes.groups);
}

void Copy::applyFrame(std::string_view server, std::string_view token, std::string_view source,
                      const api::FeedFrame& frame) {
  // These feeds never reach loginIn below, so marksFrame has to refuse a stale token itself.
  if (source == "flow" || source == "voice") {
    needs_.marksFrame(server, token, source, frame);
    return;
  }
  const bool reset = frame.Reset.value_or(false);
  const int64_t now = base::UnixMilli(clock_.Now());
  FrameChanges changes;
  std::vector<std::string> removed_sessions;
  st_.Commit([&](Tx& tx) {
    // Both outer variables are refilled from empty, so nothing of an earlier run of this body
    // could be counted twice.
    changes = {};
    removed_sessions.clear();
    // Comes before any read or write of the copy: it throws for a stale login, and the cursor read
    // below must already be this account's.
    needs_.loginIn(tx, token);
    // Stays 0 on a reset, so upto 40 sets the cursor to 40 even if it stood at 60. Without a
    // reset, upto 30 leaves a cursor of 40 where it is.
    int64_t at = 0;
    if (reset) {
      dal::DropCopy(tx, server, source);
    } else {
      at = dal::Cursor(tx, server, source);
    }
    if (frame.Records) {
      for (const auto& rec : *frame.Records) {
        if (!rec) continue;
        const feedkinds::Kind& kind = feedkinds::KindOf(source, rec->Kind);
        std::string parent;
        if (rec->Removed.value_or(false)) {
          // The stored parent must be read before dropRecord deletes its row. A "prefix" kind
          // takes it from the key, which works even for a record the copy never held.
          parent = kind.Parent == "prefix" ? feedkinds::ParentOf(kind, rec->Key, "")
                                           : dal::Parent(tx, {server, source, rec->Kind, rec->Key});
          dropRecord(tx, server, source, rec->Kind, rec->Key);
          if (source == "session" && rec->Kind == "session") {
            // A key without a session part names no viewer copy to drop.
            const std::string_view session = AfterFirstSlash(rec->Key);
            if (!session.empty()) {
              removed_sessions.emplace_back(session);
              dal::DropViewerCopy(tx, server, session);
            }
          }
        } else {
          const std::string_view body = rec->Body ? std::string_view(*rec->Body) : "";
          parent = feedkinds::ParentOf(kind, rec->Key, body);
          // The result is ignored on purpose: a record the merge rule keeps out still moves its
          // marks below.
          putNewer(tx, server, source, rec->Kind, rec->Key, body, rec->Seq, now);
        }
        changes.record(kind, rec->Key, parent);
      }
    }
    // Upto ends a full read, so the resume token goes, and one sent beside it is ignored. With
    // neither field, cursor and token stay as they were.
    if (frame.Upto) {
      dal::DropResume(tx, server, source);
      dal::SetCursor(tx, server, source, std::max(at, *frame.Upto), now);
    } else if (frame.Resume && !frame.Resume->empty()) {
      dal::SetResume(tx, server, source, *frame.Resume);
    }
  });
  // Reached only once Commit has returned; if it throws, no count, held answer or mark changes.
  counts_.moved();
  if (source == "session" && (reset || !removed_sessions.empty())) {
    needs_.sessionsRemoved(removed_sessions, reset);
  }

  const feedkinds::Source& src = feedkinds::SourceOf(source);
  for (const auto& g : src.Frame) changes.whole(g);
  if (reset) {
    for (const auto& g : src.Reset) changes.whole(g);
  }
  // The held answers that the frame may have changed go before the marks wake their readers.
  if (changes.holds("settings")) held_.account().dropName(source);
  if (changes.holds("inbox")) held_.unread().drop();
  if (changes.holds("orgs") && source == "chat") {
    held_.orgs().drop();
    // Done before the marks move, so that readers woken for "people" find the rows already stale.
    peopleMoved(server);
    changes.whole("people");
  } else if (reset && source == "devices") {
    held_.orgs().dropWhere(isPresence);
  }
  if (source == "session") ops_.moved();
  // One call carries every group, so a group moves once a frame however many records touched it.
  marks_.move(changes.groups);
}

}  // namespace quav::records::service
