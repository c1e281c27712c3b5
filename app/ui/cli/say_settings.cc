// The renderings of one setting read, set or reset: its value as the host runs it, where that
// comes from, when a change takes effect, its label, help and allowed values, in the person's
// language. A secret setting shows only whether it is set, never its value.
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
  return std::string(said(f.Source == "default" ? "not set" : "set"));
}

// What an empty or zero value means, in the person's language.
std::string zeroMeans(const api::SettingField& f) {
  if (speaksChinese() && !f.GetZeroMeansZh().empty()) return f.GetZeroMeansZh();
  return f.GetZeroMeans();
}

// A value as it is shown: a secret's word, an empty value as what it means or as "".
std::string valueWords(const api::SettingField& f, const std::string& value) {
  if (f.Secret) return secretWord(f);
  if (!value.empty()) return value;
  if (f.IsSetZeroMeans()) return zeroMeans(f);
  return "\"\"";
}

// The setting named with a value: "NAME = VALUE", or "NAME is set" for a secret.
std::string settingIs(const api::SettingField& f, const std::string& value) {
  if (f.Secret) return sayf("{} is {}", f.Name, secretWord(f));
  return f.Name + " = " + valueWords(f, value);
}

std::string sourceWords(const api::SettingField& f) {
  if (f.Source == "default") return std::string(said("the default"));
  if (f.Source == "file") return std::string(said("set in the configuration"));
  if (f.Source == "account") return std::string(said("kept with your account"));
  if (f.Source == "flag") return sayf("set by the flag {}", f.Flag);
  if (f.Source == "env") return sayf("set by the variable {}", f.Env);
  return f.Origin;
}

void sayGet(std::ostream& out, const api::SettingField& f) {
  out << sayf("{} ({})\n", settingIs(f, f.Value), sourceWords(f));
  if (f.IsSetPendingValue()) {
    out << sayf("When the host restarts: {}\n", valueWords(f, f.GetPendingValue()));
  }
  if (!f.Writable && f.IsSetWhy()) out << f.GetWhy() << '\n';
  // The label and help in Chinese where the setting has them, each on its own.
  const bool chinese = speaksChinese();
  const std::string& label = chinese && !f.LabelZh.empty() ? f.LabelZh : f.LabelEn;
  const std::string& help = chinese && !f.HelpZh.empty() ? f.HelpZh : f.HelpEn;
  if (!label.empty() || !help.empty()) {
    std::string line = label + (chinese ? "：" : ": ") + help;
    if (line.starts_with(": ")) line.erase(0, 2);
    if (line.starts_with("：")) line.erase(0, std::string_view("：").size());
    out << line << '\n';
  }
  std::vector<std::string> parts;
  if (!f.GetOptions().empty()) parts.push_back(fmt::format("{}", fmt::join(f.GetOptions(), ", ")));
  if (f.IsSetMin() && f.IsSetMax()) parts.push_back(sayf("{} to {}", f.GetMin(), f.GetMax()));
  if (f.Kind == "duration" && f.IsSetZeroMeans()) {
    if (parts.empty()) {
      parts.push_back(sayf("0s: {}", zeroMeans(f)));
    } else {
      parts.back() = sayf("{}, or 0s: {}", parts.back(), zeroMeans(f));
    }
  }
  if (!parts.empty()) out << sayf("Values: {}\n", fmt::join(parts, "; "));
}

// When a change takes effect; for the language of the workbench, also that the command line
// chooses its own.
std::string changeNote(const api::SettingField& f) {
  if (f.Scope == "account") {
    return std::string(said("kept with your account; applies now, on every device"));
  }
  std::string note = f.IsSetPendingValue()
                         ? sayf("applies when the host restarts; until then it runs with {}",
                                valueWords(f, f.Value))
                         : std::string(said("applies now"));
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
                out << sayf("{} ({})\n", settingIs(f, shownValue(f)), changeNote(f));
              }));
  say.emplace("config reset", sayFor<api::ResetSettingResult>([](std::ostream& out, const rec&,
                                                                 api::ResetSettingResult& r) {
                if (!r.Setting) return;
                const api::SettingField& f = *r.Setting;
                out << sayf("{}, its default ({})\n", settingIs(f, shownValue(f)), changeNote(f));
              }));
}

}  // namespace quav::cli
