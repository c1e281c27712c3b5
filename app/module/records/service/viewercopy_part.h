// The viewer copies (viewercopy.cc): what this host keeps of the copy of a session it follows on
// another device (source "viewer"): the copy record and the session's messages, turns and held
// requests, with the session's cover in the followed sessions' register (copies.h), which says
// from which position on each item list is whole. The frames of the followed-sessions stream fill
// it (this part is the stream's Copies::Keeper); a snapshot that no longer carries a kept item
// clears the session's items, so that nothing taken back on the server is answered from here.
// Server answers of the session copy routes are kept too while the session is followed (the copy
// hooks' part in their answers).
//
// Locks: the register's Copies::mu guards the covers and, here, cover_gen_, which moves with the
// cover it counts: a leaf, taken briefly (also inside a frame's write transaction), never held
// across a transaction, a server call or a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/service/copies.h"
#include "app/module/records/service/core.h"

namespace quav::records::service {

class ViewerCopies : private View, public Copies::Keeper {
 public:
  ViewerCopies(const Core& core, Copies& copies) : View(core), copies_(copies) {}

  // The keeper of the followed sessions' frames (Copies::Keeper).
  void keepFrame(std::string_view server, const std::string& key,
                 const api::SessionMessagesFrame& frame) override;
  void keepStatus(std::string_view server, const std::string& key,
                  const api::SessionStatusFrame& status) override;
  void uncover(const std::string& session) override;
  void uncoverAll();
  // After a session feed frame: the covers of the sessions it removed, or of every session when it
  // was sent whole, are put anew (Copy::Needs::sessionsRemoved).
  void sessionsRemoved(const std::vector<std::string>& sessions, bool reset);
  // The follow key of a followed session whose device is known and that is not being swept;
  // its cover, and whether the current stream delivered it (live). The caller holds copies.mu.
  std::optional<std::string> followKeyLocked(const std::string& session);
  sessionCover* coverOfLocked(const std::string& session, bool* live);
  // Puts a fresh cover for the follow key, one that answers nothing until a snapshot frame
  // arrives (the viewer sweep's, for a session followed while it was swept). The caller holds
  // copies.mu.
  void freshCoverLocked(const std::string& key);
  // The position above which the kept items of a kind (0 messages, 1 turns, 2 requests) are
  // whole; -1 when none is known or the session is not live.
  int64_t floor(const std::string& session, int index);
  int64_t takenBackOf(const std::string& session);
  // Renews the following of a session read from its copy, on the device known for it.
  void followRead(const std::string& session);
  // Server answers of the session copy routes, kept while the session is followed: the asked
  // count of a request (its session's snapshots so far), whether a list's session was sent whole
  // since, and what an answer keeps (the copy hooks' sessionCopyAnswered).
  int64_t askedCount(const Rec& request);
  bool sentWholeSince(const Rec& request, int64_t asked);
  std::string sessionCopyAnswered(std::string_view key, const Rec& request, std::string body,
                                  int64_t asked);

 private:
  void dropCopyRead(const std::string& session);
  // Changes the kept copy record; one that does not decode, or a change that refuses, drops it.
  void updateCopy(store::Tx& tx, std::string_view server, const std::string& session,
                  const std::function<bool(api::GetSessionCopyResult&)>& change);
  bool stillAsked(const std::string& session, int64_t count);
  void keepRead(const Rec& request, const std::string& body, int64_t asked);
  void keptRead(std::string_view server, const Rec& request, const std::string& body,
                int64_t asked);
  // Runs change on the session's cover unless it was put anew since gen.
  void changeCover(const std::string& session, uint64_t gen,
                   const std::function<void(sessionCover&)>& change);

  Copies& copies_;
  // Follow key: how often its cover was put anew, so that a change begun before does not reach
  // the new one. Under copies_.mu.
  std::map<std::string, uint64_t> cover_gen_;
};

}  // namespace quav::records::service
