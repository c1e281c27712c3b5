// The account's settings, listed from each settings service and written through
// (accountsettings_part.h).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/records/service/accountsettings_part.h"
#include "app/module/records/service/held_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/voiceflow_part.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/json.h"
#include "base/random.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

// A source's listing as it is held: its items as the server's list reads, and who did not serve.
template <>
struct heldCodec<sourceListing> {
  // Writes an object with the items and, only when a host refused the list, not_served_by. Leaving
  // that member out is what marks a served listing, as decode then keeps its empty default. The
  // items go in raw because ToJSON has already made JSON of them.
  static std::string encode(const sourceListing& v) {
    api::ListAccountSettingsResult list;
    list.Items = v.items;
    std::string out;
    base::json::Writer w(out);
    w.BeginObject();
    w.Key("items");
    w.Raw(api::ToJSON(list));
    if (!v.notServedBy.empty()) {
      w.Key("not_served_by");
      w.String(v.notServedBy);
    }
    w.EndObject();
    return out;
  }
  // Takes the members in any order and skips unknown ones. A body that is not an object throws,
  // while an empty object decodes to a served listing without items.
  static sourceListing decode(std::string_view body) {
    sourceListing out;
    base::json::Reader r(body);
    if (r.Next() != base::json::Token::kBeginObject) throw base::Error("not a held listing");
    while (r.Next() == base::json::Token::kString) {
      const std::string member = r.Str();
      if (member == "not_served_by" && r.Peek() == base::json::Token::kString) {
        r.Next();
        out.notServedBy = r.Str();
        continue;
      }
      // The value is cut out of the body by offsets and handed whole to the API's own decoder, so
      // this reader need not know the shape of a setting.
      const size_t at = r.Offset();
      r.SkipValue();
      if (member != "items") continue;
      std::string_view value = body.substr(at, r.Offset() - at);
      // The slice can still begin with the colon and blanks after the member name. When nothing
      // else is in it the search gives npos, and min turns that into the slice's size, since
      // removing more than the size is undefined.
      value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t\r\n:")));
      out.items = api::FromJSON<api::ListAccountSettingsResult>(value).GetItems();
    }
    return out;
  }
};

namespace {

// How long a list is held when no feed keeps it.
constexpr base::Duration kSettingsHeld = 15 * base::kSecond;

// A setting as this host hands it out: the account's, with an options list.
void AsAccount(api::SettingField& f) {
  // The scope is overwritten whatever the server sent, while an options list that is already there
  // is kept.
  f.Scope = "account";
  if (!f.Options) f.Options.emplace();
}

// A command id of the account-setting writes: "cmd_" and 26 base32 characters (130 random bits).
std::string CommandID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // 17 bytes give 136 bits, of which 26 characters of 5 bits use 130; the last 6 are left over.
  const std::string bytes = base::RandomBytes(17);
  std::string out = "cmd_";
  uint32_t bits = 0;
  int have = 0;
  for (unsigned char b : bytes) {
    // At most 4 bits wait here before a byte is added, so the 32-bit buffer never loses an unread
    // one. A first byte of 0xB5 gives its top five bits, 10110 or 22, as W, and the low 101 goes
    // in front of the next byte.
    bits = (bits << 8) | b;
    have += 8;
    while (have >= 5 && out.size() < 30) {
      have -= 5;
      out += kAlphabet[(bits >> have) & 31];
    }
  }
  return out;
}

}  // namespace

// The order here is the order of the joined listing. Each name is also the key its list is held
// under and the feed that can keep it, and "voice" is compared by name further down, so a rename
// has to reach those places too.
const std::vector<settingsSource>& AccountSettings::settingsSources() {
  // In the order of the server's services.
  static const std::vector<settingsSource> sources = {
      {"chat", &port::Server::ListChatSettings},
      {"devices", &port::Server::ListDevicesSettings},
      {"memory", &port::Server::ListMemorySettings},
      {"voice", &port::Server::ListVoiceSettings},
  };
  return sources;
}

// Gets one service's listing through hold, which runs the lambda when the server has to be asked.
// The flags read and pushed carry what the lambda learned out to the code after it; for an answer
// that was held both stay false.
sourceListing AccountSettings::sourceSettings(bool now, const port::Login& login,
                                              const settingsSource& src) {
  bool pushed = false;
  bool read = false;
  sourceListing got = hold<sourceListing>(
      held_, held_.account(), src.name, now,
      [&]() -> heldValue<sourceListing> {
        std::shared_ptr<api::ListAccountSettingsResult> res;
        try {
          const base::Context ctx = base::Context().WithTimeout(opt_.Timeout);
          res = (opt_.Server->*src.call)(ctx, login.Server, login.Token,
                                         api::ListAccountSettingsRequest{});
        } catch (const port::NotServed& e) {
          // Not serving the list counts as an answer, not a failure: it is held for 15 seconds
          // like a list, so a service without settings is not asked on every read.
          return {sourceListing{{}, e.Host()}, ender{"", kSettingsHeld}};
        } catch (...) {
          // Any other failure leaves the lambda as an exception, so hold gets no value from it.
          std::rethrow_exception(serving_.serverErr(std::current_exception()));
        }
        sourceListing out;
        for (auto& item : res->GetItems()) {
          if (!item) continue;
          AsAccount(*item);
          out.items.push_back(item);
        }
        read = true;
        pushed = res->GetPushed();
        // A pushed list names its service's feed as what keeps it; otherwise the name is empty and
        // only the 15 seconds count.
        return {std::move(out), ender{pushed ? src.name : "", kSettingsHeld}};
      },
      login);
  // Only a fresh answer says anything about pushing. Without the read flag, a held list would
  // report pushed as false and wrongly end the following of the voice feed.
  if (read && src.name == "voice") voice_.voicePushed(login.Server, pushed);
  return got;
}

SettingsListed AccountSettings::settingsRead(bool now) {
  std::optional<port::Login> login;
  try {
    login = signedIn();
  } catch (const std::exception&) {
    // Being signed out is an ordinary empty answer here, and the names remembered from the last
    // listing stay as they are.
    return {};
  }
  SettingsListed out{{}, true};
  std::vector<std::string> not_served;
  std::string last_host;
  for (const settingsSource& src : settingsSources()) {
    // A failure of one service leaves the method at once, so no partial list is returned and
    // not_served_ keeps its earlier value.
    sourceListing l = sourceSettings(now, *login, src);
    if (!l.notServedBy.empty()) {
      not_served.push_back(src.name);
      last_host = l.notServedBy;
      continue;
    }
    for (auto& item : l.items) out.items.push_back(std::move(item));
  }
  // One service that answers is enough: with three of the four not served, the fourth's items are
  // returned. Only four out of four is a failure, and it is thrown before the names are stored.
  if (!settingsSources().empty() && not_served.size() == settingsSources().size()) {
    std::rethrow_exception(serving_.serverErr(std::make_exception_ptr(port::NotServed(last_host))));
  }
  // The lock is taken only now, after the last server call, so NotServed() never waits for the
  // network.
  std::lock_guard lock(mu_);
  not_served_ = std::move(not_served);
  return out;
}

SettingsListed AccountSettings::List() { return settingsRead(false); }

SettingsListed AccountSettings::ListNow() { return settingsRead(true); }

std::optional<std::vector<std::string>> AccountSettings::NotServed() {
  std::lock_guard lock(mu_);
  return not_served_;
}

std::shared_ptr<const base::Signal> AccountSettings::Moved() { return held_.account().dropped(); }

api::AccountSettingResult AccountSettings::settingWrite(
    const std::function<std::shared_ptr<api::AccountSettingResult>(const base::Context&,
                                                                   const port::Login&)>& call) {
  // Outside the try on purpose of order: a signed-out caller fails here, before anything is
  // dropped or any mark moves.
  const port::Login login = signedIn();
  std::shared_ptr<api::AccountSettingResult> got;
  std::exception_ptr err;
  try {
    got = call(base::Context().WithTimeout(opt_.Timeout), login);
  } catch (...) {
    err = std::current_exception();
  }
  // Refused or not, the server may hold another value now.
  held_.account().drop();
  // Moved after the drop, so a reader woken by the mark does not find the list held before the
  // write.
  marks_.move(Whole("settings"));
  if (err) std::rethrow_exception(serving_.serverErr(err));
  // A null answer becomes an empty result, and Set and Claim then return a null setting.
  api::AccountSettingResult out = got ? std::move(*got) : api::AccountSettingResult{};
  if (out.Setting) AsAccount(*out.Setting);
  return out;
}

// The caller's WriteMeta and revision go on unchanged; no command id is made up on this path.
api::AccountSettingResult AccountSettings::SetCommand(const api::SetSettingRequest& req) {
  return settingWrite([&](const base::Context& ctx, const port::Login& login) {
    api::SetAccountSettingRequest q;
    q.Name = req.Name;
    q.Value = req.Value;
    q.WriteMeta = req.WriteMeta;
    q.Revision = req.Revision;
    return opt_.Server->SetAccountSetting(ctx, login.Server, login.Token, q);
  });
}

api::AccountSettingResult AccountSettings::ResetCommand(const api::ResetSettingRequest& req) {
  return settingWrite([&](const base::Context& ctx, const port::Login& login) {
    api::ResetAccountSettingRequest q;
    q.Name = req.Name;
    q.CommandID = req.CommandID;
    q.Revision = req.Revision;
    return opt_.Server->ResetAccountSetting(ctx, login.Server, login.Token, q);
  });
}

std::shared_ptr<api::SettingField> AccountSettings::Set(const std::string& name,
                                                        const std::string& value) {
  api::SetSettingRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = CommandID();
  req.Name = name;
  req.Value = value;
  // Going through SetCommand gives this write the same drop and mark as the host's command.
  return SetCommand(req).Setting;
}

std::shared_ptr<api::SettingField> AccountSettings::Claim(const std::string& name,
                                                          const std::string& value,
                                                          const std::string& expected) {
  // Calls settingWrite directly because SetCommand has no expected value to carry.
  return settingWrite([&](const base::Context& ctx, const port::Login& login) {
           api::SetAccountSettingRequest q;
           q.Name = name;
           q.Value = value;
           q.WriteMeta = std::make_shared<api::WriteMeta>();
           q.WriteMeta->CommandID = CommandID();
           // Assigned even when empty, so a claim can demand that the setting now holds an empty
           // string.
           q.Expected = expected;
           return opt_.Server->SetAccountSetting(ctx, login.Server, login.Token, q);
         })
      .Setting;
}

std::optional<api::ListAccountSettingsResult> AccountSettings::voiceSettingsHeld(
    const port::Login& login, const api::ListAccountSettingsRequest&, bool) {
  const settingsSource* voice = nullptr;
  for (const settingsSource& src : settingsSources()) {
    if (src.name == "voice") voice = &src;
  }
  // The pointer leads into the static source list, so it stays valid after the loop; without a
  // voice entry there is no answer.
  if (voice == nullptr) return std::nullopt;
  sourceListing l = sourceSettings(false, login, *voice);
  if (!l.notServedBy.empty()) {
    // The joined listing passes over a service that does not serve its list; here that list is the
    // whole answer, so the same state is thrown as a failure.
    std::rethrow_exception(
        serving_.serverErr(std::make_exception_ptr(port::NotServed(l.notServedBy))));
  }
  api::ListAccountSettingsResult out;
  out.Items = std::move(l.items);
  // The held listing does not store whether it was pushed, so this comes from the voice view: true
  // only when the server noted there is this login's server.
  out.Pushed = voice_.voiceAt() == login.Server;
  return out;
}

void AccountSettings::readers(RouteTables& s) {
  CopyRead voice;
  voice.query = readOf<api::ListAccountSettingsRequest, api::ListAccountSettingsResult>(
      [this](const port::Login& login, const api::ListAccountSettingsRequest& req, bool stale) {
        return voiceSettingsHeld(login, req, stale);
      });
  // Answered from the held lists, whatever the feeds: the read asks the server when it must.
  voice.kept = true;
  // The reader captures this object, so the tables must not be used after it is gone.
  s.copyReads["voice.ListAccountSettings"] = std::move(voice);
}

}  // namespace quav::records::service
