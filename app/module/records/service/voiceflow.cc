// The voice and flow frames, marks only, and whether a session of this device is done
// (voiceflow_part.h).
#include <algorithm>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/records/dal/copy.h"
#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/held_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/sync_part.h"
#include "app/module/records/service/voiceflow_part.h"
#include "base/time.h"
#include "server/api/model/feed.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

// Early returns make a repeated report a no-op. A withdrawal counts only for the server now held:
// with "a" held, false for "b" changes nothing, while true for "b" replaces "a".
void VoiceFlow::voicePushed(std::string_view server, bool pushed) {
  {
    std::lock_guard lock(mu_);
    if (pushed) {
      if (voice_at_ == server) return;
      voice_at_ = std::string(server);
    } else {
      if (voice_at_ != server) return;
      voice_at_.reset();
    }
  }
  // Reached only after a real change, so repeated settings reads do not wake the syncer.
  sync_.nudgeSync();
  ops_.moved();
}

std::optional<std::string> VoiceFlow::voiceAt() {
  std::lock_guard lock(mu_);
  return voice_at_;
}

void VoiceFlow::marksFrame(std::string_view server, std::string_view token, std::string_view source,
                           const api::FeedFrame& frame) {
  // Any source other than "voice" is handled as flow and its position kept under "flow".
  if (source == "voice") {
    applyVoiceFrame(server, token, frame);
  } else {
    applyFlowFrame(server, token, frame);
  }
}

void VoiceFlow::applyVoiceFrame(std::string_view server, std::string_view token,
                                const api::FeedFrame& frame) {
  marksOnlyFrame(server, token, "voice", frame);
}

void VoiceFlow::applyFlowFrame(std::string_view server, std::string_view token,
                               const api::FeedFrame& frame) {
  marksOnlyFrame(server, token, "flow", frame);
}

void VoiceFlow::marksOnlyFrame(std::string_view server, std::string_view token,
                               std::string_view source, const api::FeedFrame& frame) {
  const int64_t now = base::UnixMilli(clock_.Now());
  st_.Commit([&](store::Tx& tx) {
    loginIn(tx, token);
    // Leaves the transaction only: a frame without a position still moves its marks below.
    if (!frame.Upto) return;
    // A reset starts the feed afresh: its position stands even below the one kept.
    const int64_t at = frame.Reset.value_or(false)
                           ? *frame.Upto
                           : std::max(*frame.Upto, dal::Cursor(tx, server, source));
    // With 40 kept, a frame at 35 leaves 40, but a reset frame at 35 stores 35.
    dal::SetCursor(tx, server, source, at, now);
  });
  Changes changes = Copy::frameMarks(source, frame);
  // The held voice settings go before the marks move, so a poll woken by the marks does not find
  // the old ones still held.
  if (source == "voice" && changes.find("settings") != changes.end()) {
    held_.account().dropName("voice");
  }
  if (!changes.empty()) marks_.move(changes);
}

// The zero time also stands for a session not copied, one of another device, and a record that
// cannot be read or parsed; the caller cannot tell these apart.
base::Time VoiceFlow::SessionDone(std::string_view server, std::string_view session_id) {
  try {
    const std::optional<std::string> body = listings_.record(server, "session", "meta", session_id);
    if (!body) return {};
    const auto meta = api::FromJSON<api::SessionMeta>(*body);
    if (meta.Device != st_.DeviceID() || meta.WorkStatus != api::WorkStatus::DONE) return {};
    // A done session whose update time does not parse also gives the zero time.
    return base::ParseRFC3339(meta.UpdatedAt).value_or(base::Time{});
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace quav::records::service
