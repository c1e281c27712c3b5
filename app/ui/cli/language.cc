#include "app/ui/cli/language.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ui/cli/chinese.h"
#include "base/ascii.h"
#include "server/api/fail/say/say.h"

namespace quav::cli {
namespace {

// Set by the commandLanguage of the command, read by every rendering.
std::atomic<bool> chinese_now{false};
std::atomic<bool> traditional_now{false};

// A value worded again is itself a text of its own: past this depth it stays as it is.
constexpr int kMaxDepth = 8;

// The literal words of a format, between and around its places: one more than it has places.
// "{{" and "}}" stand for a brace.
std::vector<std::string> Literals(std::string_view form) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < form.size(); ++i) {
    char c = form[i];
    if ((c == '{' || c == '}') && i + 1 < form.size() && form[i + 1] == c) {
      out.back() += c;
      ++i;
    } else if (c == '{') {
      size_t end = form.find('}', i);
      if (end == std::string_view::npos) {
        out.back().append(form.substr(i));
        break;
      }
      out.emplace_back();
      i = end;
    } else {
      out.back() += c;
    }
  }
  return out;
}

// A text is a person's to read, and may carry what anyone typed: past this length it is not
// worded again, and a form is given up after this many tries at placing its values.
constexpr size_t kMaxText = 8192;
constexpr int kMaxTries = 4096;

// The values of the places when the text has the literals' form: the first split that fits, each
// place as short as it can be but the last.
bool Split(const std::vector<std::string>& lit, size_t k, std::string_view text, size_t at,
           std::vector<std::string_view>& holes, int& tries) {
  const std::string& next = lit[k];
  if (k + 1 == lit.size()) {
    if (text.size() < at + next.size() || !text.ends_with(next)) return false;
    holes.push_back(text.substr(at, text.size() - next.size() - at));
    return true;
  }
  for (size_t p = text.find(next, at); p != std::string_view::npos; p = text.find(next, p + 1)) {
    if (--tries < 0) return false;
    holes.push_back(text.substr(at, p - at));
    if (Split(lit, k + 1, text, p + next.size(), holes, tries)) return true;
    holes.pop_back();
  }
  return false;
}

std::optional<std::vector<std::string_view>> Holes(const std::vector<std::string>& lit,
                                                   std::string_view text) {
  if (!text.starts_with(lit.front())) return std::nullopt;
  std::vector<std::string_view> holes;
  if (lit.size() == 1) {
    if (text.size() != lit.front().size()) return std::nullopt;
    return holes;
  }
  int tries = kMaxTries;
  if (!Split(lit, 1, text, lit.front().size(), holes, tries)) return std::nullopt;
  return holes;
}

struct Form {
  std::vector<std::string> literals;
  size_t words = 0;  // how many literal bytes: the form with more fits a text more closely
  std::string_view zh;
};

// The forms a finished text is matched against. A single word is left to said alone: as a form
// it would reword any value that happens to be that word.
std::vector<Form> Forms(std::span<const chineseText> rows) {
  std::vector<Form> out;
  for (const chineseText& row : rows) {
    if (row.en.find(' ') == std::string_view::npos) continue;
    Form f{Literals(row.en), 0, row.zh};
    for (const std::string& l : f.literals) f.words += l.size();
    out.push_back(std::move(f));
  }
  return out;
}

const std::vector<Form>& FailureForms() {
  static const std::vector<Form> forms = [] {
    std::vector<Form> all;
    for (const chineseTable& t : chineseTables()) {
      if (!t.failures) continue;
      std::vector<Form> some = Forms(t.rows);
      all.insert(all.end(), std::make_move_iterator(some.begin()),
                 std::make_move_iterator(some.end()));
    }
    return all;
  }();
  return forms;
}

const std::vector<Form>& SettingForms() {
  static const std::vector<Form> forms = Forms(settingRefusals());
  return forms;
}

std::string Reworded(const std::vector<Form>& forms, std::string_view text, int depth) {
  if (text.size() > kMaxText) return std::string(text);
  const Form* best = nullptr;
  std::vector<std::string_view> values;
  for (const Form& f : forms) {
    if (best != nullptr && f.words <= best->words) continue;
    if (std::optional<std::vector<std::string_view>> holes = Holes(f.literals, text)) {
      best = &f;
      values = std::move(*holes);
    }
  }
  if (best == nullptr) return std::string(text);
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (std::string_view v : values) {
    args.push_back(depth < kMaxDepth ? Reworded(forms, v, depth + 1) : std::string(v));
  }
  try {
    return fmt::vformat(best->zh, args);
  } catch (const fmt::format_error&) {
    return std::string(text);  // a table's fault, which its test finds
  }
}

// A refusal of a setting's value, as the settings library and the configuration word it: the
// setting's full name, its value as %q writes it, where the value came from ("from --flag", "from
// QUAV_NAME" or "from <document> <pointer>"; none for an edit) and the reason.
struct SettingRefusal {
  std::string_view name;
  std::string_view value;
  std::string_view origin;
  std::string_view reason;
};

// The refusal's parts, when the text has its form.
std::optional<SettingRefusal> ParseSettingRefusal(std::string_view text) {
  auto word = [](std::string_view s, size_t at) {
    size_t i = at;
    if (i >= s.size() || s[i] < 'a' || s[i] > 'z') return at;
    while (i < s.size() &&
           ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9') || s[i] == '_')) {
      ++i;
    }
    return i;
  };
  SettingRefusal r;
  size_t module = word(text, 0);
  if (module == 0 || module >= text.size() || text[module] != '.') return std::nullopt;
  size_t key = word(text, module + 1);
  if (key == module + 1 || text.substr(key, 2) != " \"") return std::nullopt;
  r.name = text.substr(0, key);
  // The quoted value, its escapes included.
  size_t at = key + 2;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  if (at >= text.size()) return std::nullopt;
  r.value = text.substr(key + 1, at + 1 - key - 1);
  std::string_view rest = text.substr(at + 1);
  if (rest.starts_with(" from ")) {
    size_t colon = rest.find(": ", 6);
    if (colon == std::string_view::npos) return std::nullopt;
    r.origin = rest.substr(6, colon - 6);
    rest = rest.substr(colon);
  }
  if (!rest.starts_with(": ") || rest.size() == 2) return std::nullopt;
  r.reason = rest.substr(2);
  return r;
}

// The Chinese of a refusal of a setting or of the configuration, when the tables say all of it:
// a refusal whose reason they do not hold stays English whole, never half and half.
std::optional<std::string> SettingInChinese(std::string_view text) {
  if (text.size() > kMaxText) return std::nullopt;
  if (std::optional<SettingRefusal> r = ParseSettingRefusal(text)) {
    std::string reason = Reworded(SettingForms(), r->reason, 1);
    if (reason == r->reason) return std::nullopt;
    if (r->origin.empty()) return fmt::format("{} 的值 {} 无效：{}", r->name, r->value, reason);
    return fmt::format("{} 的值 {}（来自 {}）无效：{}", r->name, r->value, r->origin, reason);
  }
  std::string worded = Reworded(SettingForms(), text, 0);
  if (worded == text) return std::nullopt;
  return worded;
}

}  // namespace

bool chineseLocale(std::string_view lang) { return fail::say::Chinese(lang); }

bool traditionalLocale(std::string_view lang) {
  if (!chineseLocale(lang)) return false;
  // The parts of the tag before its encoding or modifier: "zh_TW.UTF-8" is zh and tw.
  const std::string tag = base::AsciiLower(lang.substr(0, lang.find_first_of(".@")));
  size_t at = 0;
  while (at <= tag.size()) {
    size_t end = tag.find_first_of("_-", at);
    if (end == std::string::npos) end = tag.size();
    const std::string_view part = std::string_view(tag).substr(at, end - at);
    if (part == "tw" || part == "hk" || part == "mo" || part == "hant") return true;
    at = end + 1;
  }
  return false;
}

commandLanguage::commandLanguage(std::string_view lang)
    : before_(chinese_now.exchange(chineseLocale(lang))),
      traditional_before_(traditional_now.exchange(traditionalLocale(lang))) {}

commandLanguage::~commandLanguage() {
  chinese_now.store(before_);
  traditional_now.store(traditional_before_);
}

bool speaksChinese() { return chinese_now.load(); }

bool readsTraditional() { return speaksChinese() && traditional_now.load(); }

namespace {

const std::unordered_map<std::string_view, std::string_view>& ChineseByEnglish() {
  static const std::unordered_map<std::string_view, std::string_view> chinese = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const chineseTable& t : chineseTables()) {
      for (const chineseText& row : t.rows) m.emplace(row.en, row.zh);
    }
    return m;
  }();
  return chinese;
}

}  // namespace

bool hasChinese(std::string_view en) { return ChineseByEnglish().contains(en); }

std::string_view said(std::string_view en) {
  if (!speaksChinese()) return en;
  const auto& chinese = ChineseByEnglish();
  auto it = chinese.find(en);
  return it == chinese.end() ? en : it->second;
}

screenLanguage::screenLanguage(const std::vector<std::string_view>& texts, bool others)
    : before_(chinese_now.load()) {
  if (!before_) return;
  if (!others) {
    chinese_now.store(false);
    return;
  }
  for (std::string_view t : texts) {
    bool letters = std::any_of(t.begin(), t.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (letters && !hasChinese(t)) {
      chinese_now.store(false);
      return;
    }
  }
}

screenLanguage::~screenLanguage() { chinese_now.store(before_); }

std::string inLanguage(std::string_view lang, std::string_view text) {
  if (!chineseLocale(lang)) return std::string(text);
  if (std::optional<std::string> setting = SettingInChinese(text)) return *setting;
  return Reworded(FailureForms(), text, 0);
}

std::string saidText(std::string_view text) {
  if (!speaksChinese()) return std::string(text);
  if (std::optional<std::string> setting = SettingInChinese(text)) return *setting;
  return Reworded(FailureForms(), text, 0);
}

std::string settingRefusalIn(std::string_view lang, std::string_view text) {
  if (!chineseLocale(lang)) return std::string(text);
  return SettingInChinese(text).value_or(std::string(text));
}

}  // namespace quav::cli
