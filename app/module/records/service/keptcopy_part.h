// The kept copies (keptcopy.cc): reads of the session copy routes answered from the viewer copy
// of a followed session, when the copy holds what the read asks for; every answer renews the
// following, so a user interface that keeps reading keeps the session followed. Beside them the
// viewer sweep, the cache sweep's first step, which drops the viewer copies nobody followed or
// read for a while.
//
// Locks: none of its own; the register's Copies::mu, a leaf, is taken for a look at a cover and
// let go before a store transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/module/records/service/core.h"
#include "base/duration.h"

namespace quav::records::service {

class KeptCopies : private View {
 public:
  KeptCopies(const Core& core, ViewerCopies& viewer, Copies& copies)
      : View(core), viewer_(viewer), copies_(copies) {}

  // The reader of the session copy, entered in the tables, with the viewer copies' part in the
  // session copy routes' answers (the copy hooks') and the viewer sweep (the cache sweep's).
  void readers(RouteTables& s);

  // The session copy routes' answers from the kept viewer copy; none when it cannot answer.
  std::optional<api::GetSessionCopyResult> GetSessionCopyKept(
      const api::GetSessionCopyRequest& req);
  std::optional<api::ListSessionCopyMessagesResult> ListSessionCopyMessagesKept(
      const api::ListSessionCopyMessagesRequest& req);
  std::optional<api::ListSessionCopyTurnsResult> ListSessionCopyTurnsKept(
      const api::ListSessionCopyTurnsRequest& req);
  std::optional<api::ListSessionCopyRequestsResult> ListSessionCopyRequestsKept(
      const api::ListSessionCopyRequestsRequest& req);
  // Drops the viewer copies of sessions not followed and untouched for keep; the rows deleted.
  int64_t sweepViewer(base::Duration keep);

 private:
  template <class T, class Res>
  std::optional<Res> keptPage(const std::string& session, int index, std::optional<int64_t> after,
                              std::optional<int32_t> limit);

  ViewerCopies& viewer_;
  Copies& copies_;
};

}  // namespace quav::records::service
