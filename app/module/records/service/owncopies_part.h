// The own copies (owncopies.cc): the copy routes of a session this host runs itself. Its messages,
// turns and held requests are paged from the host's own session store (SessionReads::Own),
// never from the account server, and the session is never followed. Every other read of these
// routes (a latest or before read, another device's session) is the kept viewer copy's to answer
// (keptcopy_part.h), or else the server's.
//
// Locks: none of its own; the session store's reads are the session module's.
#pragma once

#include <optional>

#include "app/module/records/service/core.h"

namespace quav::records::service {

class OwnCopies : private View {
 public:
  OwnCopies(const Core& core, KeptCopies& kept) : View(core), kept_(kept) {}

  // The readers of the three list routes of a session's copy, entered in the tables.
  void readers(RouteTables& s);

 private:
  // Pages of a session of this host from its own store; else the kept copy's answer.
  std::optional<api::ListSessionCopyMessagesResult> copyMessagesHere(
      const api::ListSessionCopyMessagesRequest& req);
  std::optional<api::ListSessionCopyTurnsResult> copyTurnsHere(
      const api::ListSessionCopyTurnsRequest& req);
  std::optional<api::ListSessionCopyRequestsResult> copyRequestsHere(
      const api::ListSessionCopyRequestsRequest& req);
  // The session module's reads of this host's sessions, held for one read; none while they are
  // not lent.
  port::Held<port::OwnSessions> ownSessions() const {
    return opt_.Sessions != nullptr ? opt_.Sessions->Own.Hold() : port::Held<port::OwnSessions>();
  }

  KeptCopies& kept_;
};

}  // namespace quav::records::service
