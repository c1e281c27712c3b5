// The account's settings (accountsettings.cc): each settings service of the account server lists
// its own, held per service while good, joined here in route order; writes pass through to the
// server under a command id made up here, and every write drops what was held and moves the
// settings mark, so the next read asks the server. The voice service's list is also its route's
// answer, held, and tells the voice and flow view whether the voice settings are pushed.
//
// Locks: mu_ guards not_served_, a leaf. The held lists are the held answers' (held.h); no lock
// is held across a server call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/service/core.h"

namespace quav::port {
class Server;
}  // namespace quav::port

namespace quav::records::service {

// One settings service of the account server, and what it said of its list.
struct settingsSource {
  std::string name;  // the route service's name
  // Its ListAccountSettings.
  std::shared_ptr<api::ListAccountSettingsResult> (port::Server::*call)(
      const base::Context&, std::string_view, std::string_view,
      const api::ListAccountSettingsRequest&) = nullptr;
};
struct sourceListing {
  std::vector<std::shared_ptr<api::SettingField>> items;
  std::string notServedBy;  // the host that said it does not serve the list; empty when it does
};

// The settings each settings service lists, joined in route order; signedIn false signed out.
struct SettingsListed {
  std::vector<std::shared_ptr<api::SettingField>> items;
  bool signedIn = false;
};

class AccountSettings : private View {
 public:
  AccountSettings(const Core& core, VoiceFlow& voice) : View(core), voice_(voice) {}

  // The reader of voice.ListAccountSettings, entered in the tables.
  void readers(RouteTables& s);

  // The joined settings: from good held answers, or read from every service now. Signed out:
  // none, signedIn false. The first service that fails fails the list; when no service serves
  // its list, the last one's not-served failure.
  SettingsListed List();
  SettingsListed ListNow();
  // The services that did not serve their list at the last listing; none before the first.
  std::optional<std::vector<std::string>> NotServed();
  // Fires at the next drop of the held settings.
  std::shared_ptr<const base::Signal> Moved();
  // Writes passed to the account server under a made-up command id; the setting stored.
  std::shared_ptr<api::SettingField> Set(const std::string& name, const std::string& value);
  // The compare-and-set write: applied only while the setting still holds expected.
  std::shared_ptr<api::SettingField> Claim(const std::string& name, const std::string& value,
                                           const std::string& expected);
  // The host's setting commands, passed to the server as asked.
  api::AccountSettingResult SetCommand(const api::SetSettingRequest& req);
  api::AccountSettingResult ResetCommand(const api::ResetSettingRequest& req);

 private:
  // The settings services, those with a GET ListAccountSettings, in route order.
  static const std::vector<settingsSource>& settingsSources();
  sourceListing sourceSettings(bool now, const port::Login& login, const settingsSource& src);
  SettingsListed settingsRead(bool now);
  api::AccountSettingResult settingWrite(
      const std::function<std::shared_ptr<api::AccountSettingResult>(const base::Context&,
                                                                     const port::Login&)>& call);
  // The voice service's list as its route answers it, held.
  std::optional<api::ListAccountSettingsResult> voiceSettingsHeld(
      const port::Login& login, const api::ListAccountSettingsRequest& req, bool stale);

  VoiceFlow& voice_;
  std::mutex mu_;  // guards not_served_
  std::optional<std::vector<std::string>> not_served_;
};

}  // namespace quav::records::service
