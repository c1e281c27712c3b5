// The renderings of one setting read, set or reset: its value as the host runs it, where that
// comes from, when a change takes effect, its label, help and allowed values. A secret setting
// shows only whether it is set, never its value. They are in English whatever the locale, the
// label and help too; only the note that host.language is the workbench's follows the command
// line's language, as the rest of the command line does.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/language.h"
#include "app/ui/cli/render.h"
#include "base/json.h"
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

// The entries of a table's value, a JSON object, by name, each with its text; none when the
// value reads as no object.
std::optional<std::map<std::string, std::string>> tableEntries(std::string_view value) {
  try {
    base::json::Reader r(value);
    if (r.Next() != base::json::Token::kBeginObject) return std::nullopt;
    std::map<std::string, std::string> out;
    while (r.Next() == base::json::Token::kString) {
      std::string name = r.Str();
      const size_t from = r.Offset();
      r.SkipValue();
      out[std::move(name)] = std::string(value.substr(from, r.Offset() - from));
    }
    return out;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::string joinNames(const std::vector<std::string>& names) {
  return names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "));
}

// A table's value as the names of its entries, "none" for an empty one; the text itself when it
// is no table.
std::string tableWords(const std::string& value) {
  std::optional<std::map<std::string, std::string>> entries = tableEntries(value);
  if (!entries) return value;
  std::vector<std::string> names;
  for (const auto& [name, text] : *entries) names.push_back(name);
  return joinNames(names);
}

// What a table's pending value changes of the one the host runs, "mine added; codex replaced;
// kimi removed"; empty when either is no table or they hold the same.
std::string tableChange(const api::SettingField& f) {
  if (f.Kind != "table" || !f.IsSetPendingValue()) return {};
  std::optional<std::map<std::string, std::string>> now = tableEntries(f.Value);
  std::optional<std::map<std::string, std::string>> next = tableEntries(f.GetPendingValue());
  if (!now || !next) return {};
  std::vector<std::string> added, replaced, removed;
  for (const auto& [name, text] : *next) {
    auto it = now->find(name);
    if (it == now->end()) {
      added.push_back(name);
    } else if (it->second != text) {
      replaced.push_back(name);
    }
  }
  for (const auto& [name, text] : *now) {
    if (!next->contains(name)) removed.push_back(name);
  }
  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back(joinNames(added) + " added");
  if (!replaced.empty()) parts.push_back(joinNames(replaced) + " replaced");
  if (!removed.empty()) parts.push_back(joinNames(removed) + " removed");
  return fmt::format("{}", fmt::join(parts, "; "));
}

// A value as a set or reset names it: a table by the names of its entries, which say more at a
// glance than its whole JSON (config get and --json show that), any other as it is.
std::string changedText(const api::SettingField& f, const std::string& value) {
  return f.Kind == "table" && !f.Secret ? tableWords(value) : value;
}

// What the host runs with until it restarts, after "until then it ": the value in effect, or,
// when that is a word rather than a value (a secret's, an empty value's meaning), that nothing
// changed yet.
std::string untilRestart(const api::SettingField& f) {
  if (f.Secret) return "runs as before";
  if (f.Value.empty()) {
    return f.IsSetZeroMeans() ? "runs as before: " + f.GetZeroMeans()
                              : "runs as before, with none set";
  }
  return "runs with " + valueWords(f, changedText(f, f.Value));
}

// When a change takes effect; for the language of the workbench, also that the command line
// chooses its own. changed: the change was said already, so what runs until the restart is the
// value before it.
std::string changeNote(const api::SettingField& f, bool changed = false) {
  if (f.Scope == "account") return "kept with your account; applies now, on every device";
  std::string note = !f.IsSetPendingValue() ? "applies now"
                     : changed ? "applies when the host restarts; until then it runs as before"
                               : "applies when the host restarts; until then it " + untilRestart(f);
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
  say.emplace(
      "config set",
      sayFor<api::SetSettingResult>([](std::ostream& out, const rec&, api::SetSettingResult& r) {
        if (!r.Setting) return;
        const api::SettingField& f = *r.Setting;
        // A table is said by what changed in it, its entries by name.
        if (std::string change = tableChange(f); !change.empty()) {
          out << fmt::format("{}: {} ({})\n", f.Name, change, changeNote(f, true));
          return;
        }
        out << fmt::format("{} ({})\n", settingIs(f, changedText(f, shownValue(f))), changeNote(f));
      }));
  say.emplace("config reset", sayFor<api::ResetSettingResult>([](std::ostream& out, const rec&,
                                                                 api::ResetSettingResult& r) {
                if (!r.Setting) return;
                const api::SettingField& f = *r.Setting;
                out << fmt::format("{}, its default ({})\n",
                                   settingIs(f, changedText(f, shownValue(f))), changeNote(f));
              }));
}

}  // namespace quav::cli
