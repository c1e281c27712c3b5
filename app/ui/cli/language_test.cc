#include "app/ui/cli/language.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/chinese.h"
#include "app/ui/cli/help.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/tree.h"

namespace quav::cli {
namespace {

// How many places a format has: "{}" or "{N}", "{{" and "}}" being braces.
size_t Places(std::string_view form) {
  size_t n = 0;
  for (size_t i = 0; i < form.size(); ++i) {
    if ((form[i] == '{' || form[i] == '}') && i + 1 < form.size() && form[i + 1] == form[i]) {
      ++i;
    } else if (form[i] == '{') {
      ++n;
    }
  }
  return n;
}

// The format filled with "<0>", "<1>" and so on.
std::string Filled(std::string_view form, size_t places) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (size_t i = 0; i < places; ++i) args.push_back(fmt::format("<{}>", i));
  return fmt::vformat(form, args);
}

TEST(ChineseTables, EveryChineseTakesTheValuesOfItsEnglish) {
  std::vector<std::pair<std::string_view, std::span<const chineseText>>> tables;
  for (const chineseTable& t : chineseTables()) tables.emplace_back(t.kind, t.rows);
  tables.emplace_back("setting refusals", settingRefusals());
  for (const auto& [kind, rows] : tables) {
    for (const chineseText& row : rows) {
      SCOPED_TRACE(std::string(kind) + ": " + std::string(row.en));
      const size_t n = Places(row.en);
      ASSERT_NO_THROW(Filled(row.en, n));
      std::string zh;
      ASSERT_NO_THROW(zh = Filled(row.zh, n));
      for (size_t i = 0; i < n; ++i) {
        EXPECT_NE(zh.find(fmt::format("<{}>", i)), std::string::npos) << "value " << i;
      }
      EXPECT_FALSE(row.en.find("{}{}") != std::string_view::npos) << "two places side by side";
      EXPECT_NE(row.zh, row.en);
      EXPECT_EQ(row.en.ends_with('\n'), row.zh.ends_with('\n'));
    }
  }
}

TEST(ChineseTables, OneChineseForEachEnglish) {
  std::map<std::string_view, std::string_view> seen;
  for (const chineseTable& t : chineseTables()) {
    for (const chineseText& row : t.rows) {
      auto [at, fresh] = seen.emplace(row.en, row.zh);
      EXPECT_TRUE(fresh || at->second == row.zh) << row.en;
    }
  }
}

// Every help the command line prints, in Chinese: the top of both builds, each noun and each
// command of the command tree, and each native command's, with a configuration flag among the
// flags on every command.
std::string AllHelp() {
  commandLanguage zh("zh_CN.UTF-8");
  const commandTree t = tree();
  std::ostringstream out;
  printTop(t, out, false);
  printTop(t, out, true);
  std::set<std::string> nouns;
  for (const auto& [noun, verbs] : t) nouns.insert(noun);
  for (const nativeEntry& e : natives())
    nouns.insert(std::string(e.name.substr(0, e.name.find(' '))));
  for (const std::string& noun : nouns) {
    printNoun(t, noun, out);
    const auto verbs = t.find(noun);
    for (const std::string& verb :
         commandVerbs(noun, verbs == t.end() ? nullptr : &verbs->second)) {
      printHelp(t, noun, verb, out);
    }
  }
  const std::vector<std::string> conf = {"host-daemon-grace"};
  for (const nativeEntry& e : natives()) {
    printNativeHelp(out, e, conf, [](const std::string&, const std::string&) { return "read"; });
  }
  return out.str();
}

// The words of a format between and around its places.
std::vector<std::string> Words(std::string_view form) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '{' && i + 1 < form.size() && form[i + 1] != '{') {
      i = form.find('}', i);
      out.emplace_back();
    } else {
      out.back() += form[i];
      if ((form[i] == '{' || form[i] == '}') && i + 1 < form.size() && form[i + 1] == form[i]) ++i;
    }
  }
  return out;
}

// A row of the help table that no help prints any longer is one the code stopped saying; a text
// of a native command without a row prints in English.
TEST(ChineseTables, TheHelpTableHoldsTheTextsHelpPrints) {
  const std::string help = AllHelp();
  for (const chineseTable& t : chineseTables()) {
    if (t.kind != "help") continue;
    for (const chineseText& row : t.rows) {
      for (const std::string& w : Words(row.zh)) {
        EXPECT_NE(help.find(w), std::string::npos) << "no help prints " << row.en;
      }
    }
  }
  commandLanguage zh("zh_CN.UTF-8");
  std::vector<std::string_view> texts;
  for (const nativeEntry& e : natives()) {
    texts.insert(texts.end(), {e.summary, e.doc});
    for (const nativeArg& a : e.args) texts.push_back(a.doc);
    for (const nativeFlag& f : e.flags) texts.push_back(f.doc);
  }
  for (const nativeFlag& f : globalFlags()) texts.push_back(f.doc);
  for (std::string_view text : texts) {
    if (!text.empty()) EXPECT_NE(said(text), text) << "no Chinese for " << text;
  }
}

TEST(Language, ChosenByTheLocaleAndRestoredAfterTheCommand) {
  EXPECT_FALSE(speaksChinese());
  EXPECT_EQ(said("not confirmed"), "not confirmed");
  {
    commandLanguage zh("zh_CN.UTF-8");
    EXPECT_TRUE(speaksChinese());
    EXPECT_EQ(said("not confirmed"), "未确认");
    EXPECT_EQ(sayf("install: {} runs it\n", "quav"), "install: 用 quav 运行它\n");
    // Values in an order of their own.
    EXPECT_EQ(sayf("quav: serving device {} on {}; stop with Ctrl-C\n", "dev_1", "/s"),
              "quav: 正在 /s 上为设备 dev_1 提供服务；按 Ctrl-C 停止\n");
    EXPECT_EQ(said("a text no table holds"), "a text no table holds");
    {
      commandLanguage en("en_US.UTF-8");
      EXPECT_EQ(sayf("install: {} runs it\n", "quav"), "install: quav runs it\n");
    }
    EXPECT_TRUE(speaksChinese());
  }
  EXPECT_FALSE(speaksChinese());
  for (std::string_view lang : {"zh", "ZH_tw", "Zh_HK.Big5"}) EXPECT_TRUE(chineseLocale(lang));
  for (std::string_view lang : {"", "z", "C", "en_US.UTF-8", "xzh"}) {
    EXPECT_FALSE(chineseLocale(lang)) << lang;
  }
}

TEST(Language, AFinishedFailureReadsInChinese) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"not confirmed", "未确认"},
      {"unknown command \"bogus\"; run quav help",
       "未知命令 \"bogus\"；运行 quav help 查看全部命令"},
      // A value that holds the form's own words is still a value.
      {"unknown command \"x; run quav help\"; run quav help",
       "未知命令 \"x; run quav help\"；运行 quav help 查看全部命令"},
      // A value that is itself a failure of a table is worded too.
      {"--limit must be an integer; run quav session list -h",
       "--limit 必须是整数；运行 quav session list -h 查看用法"},
      {"expected 1 argument (ID), got 0", "参数个数不对：应为 1 个（ID），实际为 0 个"},
      {"expected no arguments, got 2", "参数个数不对：应为 0 个，实际为 2 个"},
      // The form that fits more closely wins: "at most" is not a count.
      {"expected at most 1 argument ([NAME]), got 2",
       "参数个数不对：应为至多 1 个（[NAME]），实际为 2 个"},
      // A value too many, with the flag it goes with.
      {"expected no arguments, got 1; give it with its flag: quav memory search --query hi",
       "参数个数不对：应为 0 个，实际为 1 个；请把值写在它的选项后：quav memory search --query hi"},
      {"expected no arguments, got 1; a value goes after its flag: --since (quav session turns "
       "-h)",
       "参数个数不对：应为 0 个，实际为 1 个；值应写在选项 --since 之后（quav session turns -h）"},
      {"expected no arguments, got 1; quav session turns lists the turns you pay for, on this "
       "device and others; one session's turns: quav session view se_1 --activity",
       "参数个数不对：应为 0 个，实际为 1 个；quav session turns "
       "列出你付费的各轮对话，包括本设备和其他设备的；"
       "单个会话的各轮：quav session view se_1 --activity"},
      {"expected no arguments, got 1 (quav session turns -h)",
       "参数个数不对：应为 0 个，实际为 1 个（quav session turns -h）"},
      {"unknown flag --bogus; run quav host stop -h",
       "未知选项 --bogus；运行 quav host stop -h 查看可用选项"},
      {"2 session(s) working, starting or waiting on you would stop with the host; pass --yes to "
       "stop it",
       "有 2 个会话正在工作、启动或等你，它们会随主机一起停止；要停止主机请加 --yes"},
      // Anything else keeps its words.
      {"store: closed", "store: closed"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inLanguage("zh_CN.UTF-8", c.text), c.want) << c.text;
    EXPECT_EQ(inLanguage("en_US.UTF-8", c.text), c.text);
    EXPECT_EQ(inLanguage("", c.text), c.text);
  }
  // A single word of a table is no form: a value that happens to be one stays.
  EXPECT_EQ(inLanguage("zh", "stop"), "stop");
}

// A refusal of a setting reads in Chinese whole, wherever its value came from, or stays English
// whole when the tables cannot say its reason: never a Chinese frame around English words.
TEST(Language, ASettingRefusalReadsInChineseWholeOrNotAtAll) {
  struct Case {
    std::string text;
    std::string want;  // empty: the text stays as it is
  } cases[] = {
      // An edit's refusal, as config set meets it, by the library's bounds.
      {"host.daemon_grace \"5\": must be a duration such as 30s, 5m, 2h or 30d",
       "host.daemon_grace 的值 \"5\" 无效：必须是时长，如 30s、5m、2h 或 30d"},
      {"host.language \"fr\": must be one of auto, en, zh-CN",
       "host.language 的值 \"fr\" 无效：必须是以下之一：auto, en, zh-CN"},
      {"host.daemon_grace \"48h\": must be at most 24h",
       "host.daemon_grace 的值 \"48h\" 无效：不能大于 24h"},
      // The program's start: a value from a flag, a variable or a document, by a setting's own
      // check, and one with an escape in its value.
      {"host.service \"sometimes\" from --host-service: must be one of off, login, boot",
       "host.service 的值 \"sometimes\"（来自 --host-service）无效：必须是以下之一：off, login, "
       "boot"},
      {"host.service \"sometimes\" from QUAV_HOST_SERVICE: must be one of off, login, boot",
       "host.service 的值 \"sometimes\"（来自 QUAV_HOST_SERVICE）无效：必须是以下之一：off, login, "
       "boot"},
      {"host.service \"sometimes\" from /home/me/.quav/entrypoint.json /host/service: must be one "
       "of off, login, boot",
       "host.service 的值 \"sometimes\"（来自 /home/me/.quav/entrypoint.json /host/service）无效："
       "必须是以下之一：off, login, boot"},
      {"update.key \"abc\" from --update-key: not a minisign public key: give the base64 line of "
       "the publisher's .pub file",
       "update.key 的值 \"abc\"（来自 --update-key）无效：这不是 minisign 公钥：请给出发布者 .pub "
       "文件中的 base64 那一行"},
      {"secretary.hand_rules \"[{\\\"then\\\":\\\"x\\\"}]\": rules[0].then: \"x\" is not one of "
       "keep, "
       "hand",
       "secretary.hand_rules 的值 \"[{\\\"then\\\":\\\"x\\\"}]\" 无效：rules[0].then：\"x\" 不是 "
       "keep, hand "
       "之一"},
      // A refusal of the configuration's own, and of a whole folder.
      {"host.socket is set by QUAV_HOST_SOCKET; the configuration would not take effect",
       "host.socket 由 QUAV_HOST_SOCKET 设置；写入配置不会生效"},
      {"the configuration names \"hots\", which no module declares",
       "配置中写了 \"hots\"，但没有模块声明它"},
      // A reason the tables do not hold keeps the whole refusal English.
      {"session.x \"y\": names no harness", ""},
      {"session.x \"y\" from --session-x: names no harness", ""},
      {"odd", ""},
  };
  for (const Case& c : cases) {
    const std::string want = c.want.empty() ? c.text : c.want;
    EXPECT_EQ(settingRefusalIn("zh", c.text), want) << c.text;
    // A failure of the program's start is said the same way.
    EXPECT_EQ(inLanguage("zh_CN.UTF-8", c.text), want) << c.text;
    EXPECT_EQ(settingRefusalIn("C", c.text), c.text);
    EXPECT_EQ(inLanguage("C", c.text), c.text);
  }
  // The settings' forms are too loose for any other failure.
  EXPECT_EQ(inLanguage("zh", "a b: c"), "a b: c");
  EXPECT_EQ(inLanguage("zh", "a \"b\": must be at most 3"), "a \"b\": must be at most 3");
}

}  // namespace
}  // namespace quav::cli
