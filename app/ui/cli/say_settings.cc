// The renderings of one setting read, set or reset: its value as the host runs it, where that
// comes from, when a change takes effect, its label, help and allowed values. A secret setting
// shows only whether it is set, never its value. They are in English whatever the locale, the
// label and help too; only the note that host.language is the workbench's follows the command
// line's language, as the rest of the command line does.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/ui/cli/language.h"
#include "app/ui/cli/render.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/host.h"

namespace quav::cli {
namespace {

// "set" or "not set": all that is shown of a secret.
std::string secretWord(const api::SettingField& f) {
  return f.Source == "default" ? "not set" : "set";
}

// A value as it is shown: a secret's word, an empty value as what it means or as "".
std::string valueWords(const api::SettingField& f, const std::string& value) {
  if (f.Secret) return secretWord(f);
  if (!value.empty()) return value;
  if (f.IsSetZeroMeans()) return f.GetZeroMeans();
  return "\"\"";
}

// The setting named with a value: "NAME = VALUE", or "NAME is set" for a secret.
std::string settingIs(const api::SettingField& f, const std::string& value) {
  if (f.Secret) return f.Name + " is " + secretWord(f);
  return f.Name + " = " + valueWords(f, value);
}

std::string sourceWords(const api::SettingField& f) {
  if (f.Source == "default") return "the default";
  if (f.Source == "file") return "set in the configuration";
  if (f.Source == "account") return "kept with your account";
  if (f.Source == "flag") return "set by the flag " + f.Flag;
  if (f.Source == "env") return "set by the variable " + f.Env;
  return f.Origin;
}

void sayGet(std::ostream& out, const api::SettingField& f) {
  out << fmt::format("{} ({})\n", settingIs(f, f.Value), sourceWords(f));
  if (f.IsSetPendingValue()) {
    out << "When the host restarts: " << valueWords(f, f.GetPendingValue()) << '\n';
  }
  if (!f.Writable && f.IsSetWhy()) out << f.GetWhy() << '\n';
  if (!f.LabelEn.empty() || !f.HelpEn.empty()) {
    std::string line = f.LabelEn + ": " + f.HelpEn;
    if (line.starts_with(": ")) line.erase(0, 2);
    out << line << '\n';
  }
  std::vector<std::string> parts;
  if (!f.GetOptions().empty()) parts.push_back(fmt::format("{}", fmt::join(f.GetOptions(), ", ")));
  if (f.IsSetMin() && f.IsSetMax()) parts.push_back(f.GetMin() + " to " + f.GetMax());
  if (f.Kind == "duration" && f.IsSetZeroMeans()) {
    if (parts.empty()) {
      parts.push_back("0s: " + f.GetZeroMeans());
    } else {
      parts.back() += ", or 0s: " + f.GetZeroMeans();
    }
  }
  if (!parts.empty()) out << fmt::format("Values: {}\n", fmt::join(parts, "; "));
}

// When a change takes effect; for the language of the workbench, also that the command line
// chooses its own.
std::string changeNote(const api::SettingField& f) {
  if (f.Scope == "account") return "kept with your account; applies now, on every device";
  std::string note =
      f.IsSetPendingValue()
          ? "applies when the host restarts; until then it runs with " + valueWords(f, f.Value)
          : "applies now";
  if (f.Name == "host.language") {
    note += said(
        "; it is the language of the workbench and the app: the command line's follows LC_ALL, "
        "LC_MESSAGES, then LANG");
  }
  return note;
}

const std::string& shownValue(const api::SettingField& f) {
  return f.IsSetPendingValue() ? f.GetPendingValue() : f.Value;
}

}  // namespace

void addSettingRenderers(sayerTable& say, readerTable&) {
  say.emplace("config get", sayFor<api::GetSettingResult>(
                                [](std::ostream& out, const rec&, api::GetSettingResult& r) {
                                  if (r.Setting) sayGet(out, *r.Setting);
                                }));
  say.emplace("config set", sayFor<api::SetSettingResult>([](std::ostream& out, const rec&,
                                                             api::SetSettingResult& r) {
                if (!r.Setting) return;
                const api::SettingField& f = *r.Setting;
                out << fmt::format("{} ({})\n", settingIs(f, shownValue(f)), changeNote(f));
              }));
  say.emplace("config reset", sayFor<api::ResetSettingResult>(
                                  [](std::ostream& out, const rec&, api::ResetSettingResult& r) {
                                    if (!r.Setting) return;
                                    const api::SettingField& f = *r.Setting;
                                    out << fmt::format("{}, its default ({})\n",
                                                       settingIs(f, shownValue(f)), changeNote(f));
                                  }));
}

}  // namespace quav::cli
