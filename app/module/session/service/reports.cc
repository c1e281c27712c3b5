/*
 * Builds the reports from the service's core and parts, with row watches when there is a work
 * board, and packs what the upload pieces borrow.
 */
#include "app/module/session/service/reports.h"

#include <utility>

#include "app/internal/store/store.h"
#include "app/module/session/service/options.h"
#include "server/api/model/session.h"

namespace quav::session::service {

// Members initialize in declaration order, so needs_ must stay declared before the references
// bound through it, and ownActs_ before act_. Statuses, Workspace, Conversation and Files must not
// be null, as they are dereferenced here.
Reports::Reports(Core& core, Needs needs, std::unique_ptr<OpActions> actions)
    : Part(core),
      needs_(std::move(needs)),
      statuses_(*needs_.Statuses),
      ws_(*needs_.Workspace),
      conv_(*needs_.Conversation),
      files_(*needs_.Files),
      ownActs_(std::move(actions)),
      act_(ownActs_.get()) {
  // Without a work board all three watches stay null.
  if (opt_.Board != nullptr) {
    board_.rows = st_->WatchRows("session_session");
    board_.unsent.messages = st_->WatchRows("session_message");
    board_.unsent.marks = st_->WatchRows("session_upload");
  }
}

Piece::Needs Reports::pieceNeeds() {
  return Piece::Needs{.Store = st_,
                      .Server = opt_.Server,
                      .Timeout = opt_.Timeout,
                      .Device = devc_,
                      .Intake = opt_.Intake,
                      .Reads = needs_.Reads};
}

}  // namespace quav::session::service
