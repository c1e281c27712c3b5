/*
 * Answers voice.GetVoice with the status last given to Set, or a default one before that. Route
 * and setter share the status under a mutex.
 */
#include "app/caller/server/testing/voice_routes.h"

#include <mutex>

#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/voice.h"

namespace quav::server::testing {

struct VoiceRoutes::State {
  mutable std::mutex mu;  // guards status
  api::VoiceStatus status;
};

VoiceRoutes::VoiceRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  server.On("voice", "GetVoice", [s = s_](const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    std::lock_guard lock(s->mu);
    api::GetVoiceResult out;
    // A copy, so filling in the list below changes the answer and not the kept status.
    out.Voice = std::make_shared<api::VoiceStatus>(s->status);
    // An absent list is answered as a present, empty one.
    if (!out.Voice->Voices) out.Voice->Voices.emplace();
    return Reply::Record(out);
  });
}

void VoiceRoutes::Set(const api::VoiceStatus& status) {
  std::lock_guard lock(s_->mu);
  s_->status = status;
}

}  // namespace quav::server::testing
