// The feeds whose records the copy does not keep (voiceflow.cc): a voice frame says the account's
// voice settings changed, a flow frame that flow runs did. Of each frame only the feed position is
// kept and its marks moved, so that long polls wake and what was held of the voice settings goes.
// The voice feed is followed only while the voice service said, in its settings list, that it
// pushes their changes for the signed-in server (voicePushed, which the settings view tells).
// Beside them: whether a session of this device was marked done, from its copied meta.
//
// Locks: mu_ guards voice_at_, a leaf, let go before the syncer is nudged. A frame is kept in a
// write transaction of its own.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/records/service/core.h"
#include "base/time.h"

namespace quav::records::service {

class VoiceFlow : private View {
 public:
  explicit VoiceFlow(const Core& core) : View(core) {}

  // Applies a frame of the voice or the flow feed: its position kept, its marks moved
  // (Copy::Needs::marksFrame).
  void marksFrame(std::string_view server, std::string_view token, std::string_view source,
                  const api::FeedFrame& frame);
  // The voice service said whether it pushes its settings for the server; a change nudges the
  // syncer, which follows the voice feed only while it does.
  void voicePushed(std::string_view server, bool pushed);
  // The server whose voice service pushes its settings; none when none said so.
  std::optional<std::string> voiceAt();
  // When the copied meta of a session of this device says it is done, its update time; else the
  // zero time.
  base::Time SessionDone(std::string_view server, std::string_view session_id);

 private:
  void applyVoiceFrame(std::string_view server, std::string_view token,
                       const api::FeedFrame& frame);
  void applyFlowFrame(std::string_view server, std::string_view token, const api::FeedFrame& frame);
  void marksOnlyFrame(std::string_view server, std::string_view token, std::string_view source,
                      const api::FeedFrame& frame);

  std::mutex mu_;  // guards voice_at_
  std::optional<std::string> voice_at_;
};

}  // namespace quav::records::service
