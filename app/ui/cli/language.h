// The language the command line speaks to a person: English, or Chinese when the person's locale
// text (the first of LC_ALL, LC_MESSAGES and LANG that is set, Env::Lang) begins with "zh" in any
// case, by the rule the failure sentences follow (fail::say::Chinese). host.language is the
// workbench's and plays no part here.
//
// The code writes its texts in English; the Chinese of each is found by that English in the
// tables of chinese.cc, one table per kind of text. Run holds a commandLanguage for the command,
// which the renderings read through said and sayf:
//
//   out << sayf("install: {} runs it\n", command);
//
// The renderings of config get, set and reset and of the update commands stay English whatever
// the locale: they print the English texts of the settings and of the release notes.
//
// A failure's text is finished before it is said, so SayFailure words it with inLanguage, which
// reads the values back out of a text of a table's form.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::cli {

// Whether the locale text asks for Chinese.
bool chineseLocale(std::string_view lang);
// Whether it asks for Chinese in its traditional script (zh_TW, zh_HK, zh_MO, or a zh-Hant tag, in
// any case). The command line speaks Simplified Chinese only; its help says so once, in the
// reader's own script.
bool traditionalLocale(std::string_view lang);

// The language of the command, from the locale text, for as long as it lives; the one before is
// set again when it goes.
class commandLanguage {
 public:
  explicit commandLanguage(std::string_view lang);
  ~commandLanguage();
  commandLanguage(const commandLanguage&) = delete;
  commandLanguage& operator=(const commandLanguage&) = delete;

 private:
  bool before_;
  bool traditional_before_;
};

// Whether the command that runs speaks Chinese; false outside one.
bool speaksChinese();
// Whether its locale asked for traditional Chinese; false outside one.
bool readsTraditional();

// Whether a table holds the Chinese of the English text (a text or a format as the code writes
// it).
bool hasChinese(std::string_view en);

// One screen in one language. While it lives, a command that speaks Chinese speaks English instead
// when a text of the screen has no Chinese, so that a screen is never half one language and half
// the other; a text with no letters in it needs none.
class screenLanguage {
 public:
  // others: whether the screen's texts that no table holds, such as the route table's Chinese
  // summaries, have their Chinese too.
  explicit screenLanguage(const std::vector<std::string_view>& texts, bool others = true);
  ~screenLanguage();
  screenLanguage(const screenLanguage&) = delete;
  screenLanguage& operator=(const screenLanguage&) = delete;

  // Whether the screen is said in Chinese.
  bool chinese() const { return speaksChinese(); }

 private:
  bool before_;
};

// The text in the command's language: its Chinese when the command speaks Chinese and a table
// holds the text, else the text itself.
std::string_view said(std::string_view en);

// The English format filled, in the command's language: the Chinese form takes the same values
// ({} in order, or {0}, {1} where Chinese puts them in another order).
template <class... Args>
std::string sayf(fmt::format_string<Args...> en, Args&&... args) {
  const fmt::string_view form = en;
  return fmt::vformat(said(std::string_view(form.data(), form.size())),
                      fmt::make_format_args(args...));
}

// A finished text of the command line's own (a failure's) in the language of lang: when lang asks
// for Chinese and the text has the form of the English of a table of failures (its literal words,
// and anything in its places), the Chinese form filled with the same values, each value itself
// worded again when it is such a text. Otherwise the text unchanged.
std::string inLanguage(std::string_view lang, std::string_view text);

// The same in the language of the command that runs.
std::string saidText(std::string_view text);

// The same for a refusal of the settings library, the detail the host gives when config set or
// config reset is refused.
std::string settingRefusalIn(std::string_view lang, std::string_view text);

}  // namespace quav::cli
