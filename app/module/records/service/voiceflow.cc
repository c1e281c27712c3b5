// The feeds whose records the copy does not keep: a voice frame says the account's voice
// settings changed, a flow frame that flow runs did. Of each frame only the feed position is
// kept and its marks moved, so that long polls wake and what was held of the voice settings goes.
// The voice feed is followed only while the voice service said, in its settings list, that it
// pushes their changes for the signed-in server. Beside them: whether a session of this device
// was marked done, from its copied meta.
#include <algorithm>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/records/service/service.h"
#include "app/port/errors.h"
#include "base/time.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/feed.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

std::optional<api::ListAccountSettingsResult> Service::voiceSettingsHeld(
    const port::Login& login, const api::ListAccountSettingsRequest&, bool) {
  const settingsSource* voice = nullptr;
  for (const settingsSource& src : settingsSources()) {
    if (src.name == "voice") voice = &src;
  }
  if (voice == nullptr) return std::nullopt;
  sourceListing l = sourceSettings(false, login, *voice);
  if (!l.notServedBy.empty()) {
    std::rethrow_exception(
        serving_.serverErr(std::make_exception_ptr(port::NotServed(l.notServedBy))));
  }
  api::ListAccountSettingsResult out;
  out.Items = std::move(l.items);
  out.Pushed = voiceAt() == login.Server;
  return out;
}

void Service::voicePushed(std::string_view server, bool pushed) {
  {
    std::lock_guard lock(settings_mu_);
    if (pushed) {
      if (voice_at_ == server) return;
      voice_at_ = std::string(server);
    } else {
      if (voice_at_ != server) return;
      voice_at_.reset();
    }
  }
  sync_.nudgeSync();
  ops_.moved();
}

std::optional<std::string> Service::voiceAt() {
  std::lock_guard lock(settings_mu_);
  return voice_at_;
}

void Service::marksFrame(std::string_view server, std::string_view token, std::string_view source,
                         const api::FeedFrame& frame) {
  if (source == "voice") {
    applyVoiceFrame(server, token, frame);
  } else {
    applyFlowFrame(server, token, frame);
  }
}

void Service::applyVoiceFrame(std::string_view server, std::string_view token,
                              const api::FeedFrame& frame) {
  marksOnlyFrame(server, token, "voice", frame);
}

void Service::applyFlowFrame(std::string_view server, std::string_view token,
                             const api::FeedFrame& frame) {
  marksOnlyFrame(server, token, "flow", frame);
}

void Service::marksOnlyFrame(std::string_view server, std::string_view token,
                             std::string_view source, const api::FeedFrame& frame) {
  const int64_t now = base::UnixMilli(clock_.Now());
  st_.Commit([&](store::Tx& tx) {
    loginIn(tx, token);
    if (!frame.Upto) return;
    // A reset starts the feed afresh: its position stands even below the one kept.
    const int64_t at = frame.Reset.value_or(false)
                           ? *frame.Upto
                           : std::max(*frame.Upto, Copy::cursor(tx, server, source));
    Copy::setCursor(tx, server, source, at, now);
  });
  Changes changes = Copy::frameMarks(source, frame);
  if (source == "voice" && changes.find("settings") != changes.end()) {
    held_.account().dropName("voice");
  }
  if (!changes.empty()) marks_.move(changes);
}

base::Time Service::SessionDone(std::string_view server, std::string_view session_id) {
  try {
    const std::optional<std::string> body = listings_.record(server, "session", "meta", session_id);
    if (!body) return {};
    const auto meta = api::FromJSON<api::SessionMeta>(*body);
    if (meta.Device != st_.DeviceID() || meta.WorkStatus != api::WorkStatus::DONE) return {};
    return base::ParseRFC3339(meta.UpdatedAt).value_or(base::Time{});
  } catch (const std::exception&) {
    return {};
  }
}

void Service::settingsReaders(RouteTables& s) {
  CopyRead voice;
  voice.query = readOf<api::ListAccountSettingsRequest, api::ListAccountSettingsResult>(
      [this](const port::Login& login, const api::ListAccountSettingsRequest& req, bool stale) {
        return voiceSettingsHeld(login, req, stale);
      });
  // Answered from the held lists, whatever the feeds: the read asks the server when it must.
  voice.kept = true;
  s.copyReads["voice.ListAccountSettings"] = std::move(voice);
}

}  // namespace quav::records::service
