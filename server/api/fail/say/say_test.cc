/*
 * Checks the wording of reasons at two levels. Tests of filling, nesting and lookup run against a
 * small catalogue built in memory, so that they do not depend on the real sentences. The others go
 * through For to the generated tables, checking chosen entries, the matching of English text back
 * to its key, and rules that hold for the two languages together. Checks against fixed lists of
 * keys pass over a key whose whole module is absent from the tables, but fail on one missing from
 * a module that is there.
 */
#include "server/api/fail/say/say.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/fail/internal.h"
#include "server/api/fail/say/tables.h"

namespace quav::fail::say {
namespace {

using Reasons = std::shared_ptr<const fail::Reason>;

// A reason with any key and arguments, in the order given.
Reasons R(std::string key, std::vector<fail::Arg> args = {}) {
  return fail::internal::say(std::move(key), "", std::move(args));
}

// With no part the argument is plain text; with one, the value is what the wording falls back on
// when the part is not worded by its own sentence.
fail::Arg A(std::string name, std::string value, Reasons part = nullptr) {
  return fail::Arg{std::move(name), std::move(value), std::move(part)};
}

// A catalogue over tables of the test's own, to exercise filling apart from the real sentences.
struct Tiny {
  // Has to stay in ascending byte order, as Tables requires, and in step with kSentences: entry i
  // there belongs to key i here.
  static constexpr std::string_view kKeys[] = {"a.one", "a.two", "b.nest"};
  // The second sentence collects near misses of a placeholder: a dot in the name, a capital or a
  // digit first, a brace never closed. Its next step holds a real one, so the same reason shows
  // both outcomes.
  static constexpr Sentence kSentences[] = {
      {"x={x} y={y}", "", ""},
      {"{{node.field}} {Upper} {9lead} {x.y} {x", "then {x}", "retry"},
      {"outer: {inner}", "next: {inner}", ""},
  };

  Tiny() {
    for (std::string_view key : kKeys) keys.push_back(Add(key));
    for (const Sentence& s : kSentences) rows.push_back({Add(s.S), Add(s.Next), Add(s.Action)});
    // Built only after the last Add, because the tables view the pool and both vectors, and an
    // append may move their storage. For the same reason a Tiny is used where it was made: a
    // copy's catalogue would still view the first one's members.
    catalog = Catalog(internal::Tables{pool, keys, rows});
  }
  // Records an offset rather than a pointer, so earlier entries stay right while the pool grows.
  // The three keys land at 0, 5 and 10, and the first sentence, 11 bytes long, at 16.
  internal::Text Add(std::string_view text) {
    internal::Text t{static_cast<uint32_t>(pool.size()), static_cast<uint32_t>(text.size())};
    pool += text;
    return t;
  }

  std::string pool;
  std::vector<internal::Text> keys;
  std::vector<internal::Row> rows;
  // Catalog has no default constructor, so it starts over empty tables until the constructor's
  // body assigns the real ones.
  Catalog catalog{internal::Tables{}};
};

TEST(Fill, Placeholders) {
  Tiny t;
  struct Case {
    const char* name;
    Reasons reason;
    const char* s;
    const char* next;
  } cases[] = {
      {"values", R("a.one", {A("x", "1"), A("y", "2")}), "x=1 y=2", ""},
      {"an empty value vanishes", R("a.one", {A("x", ""), A("y", "2")}), "x= y=2", ""},
      {"no argument keeps the braces", R("a.one", {A("y", "2")}), "x={x} y=2", ""},
      {"the first of two names wins", R("a.one", {A("x", "first"), A("x", "second"), A("y", "")}),
       "x=first y=", ""},
      {"a value is not scanned again", R("a.one", {A("x", "{y}"), A("y", "2")}), "x={y} y=2", ""},
      {"text that is no placeholder stays", R("a.two", {A("x", "X"), A("node", "N")}),
       "{{node.field}} {Upper} {9lead} {x.y} {x", "then X"},
  };
  for (const Case& c : cases) {
    Worded w = t.catalog.Reason(c.reason);
    // A placeholder without an argument does not make the reason unfound; only the key decides
    // that.
    EXPECT_TRUE(w.Found) << c.name;
    EXPECT_EQ(w.S, c.s) << c.name;
    EXPECT_EQ(w.Next, c.next) << c.name;
  }
}

TEST(Fill, NestedReasons) {
  Tiny t;
  // A nested reason that the catalogue has is worded by its own sentence (never its next step).
  auto inner = R("a.one", {A("x", "1"), A("y", "2")});
  // The argument's own value, "english of inner", must not show up anywhere, since the part's key
  // is in the catalogue.
  Worded w = t.catalog.Reason(R("b.nest", {A("inner", "english of inner", inner)}));
  EXPECT_EQ(w.S, "outer: x=1 y=2");
  EXPECT_EQ(w.Next, "next: x=1 y=2");

  // One it lacks, or a part without a key, gives the argument's value.
  for (const Reasons& part : {R("z.unknown"), R("")}) {
    w = t.catalog.Reason(R("b.nest", {A("inner", "the value", part)}));
    EXPECT_EQ(w.S, "outer: the value") << part->Key;
  }

  // Nesting that never ends is cut off rather than followed.
  auto deep = R("a.one", {A("x", "bottom"), A("y", "")});
  // Following all hundred levels would end in "x=bottom y=". Ending in "too deep" shows that the
  // level where the wording stops gives its argument's value instead. The exact limit is left
  // open.
  for (int i = 0; i < 100; ++i) deep = R("b.nest", {A("inner", "too deep", deep)});
  w = t.catalog.Reason(deep);
  EXPECT_TRUE(w.S.starts_with("outer: outer: "));
  EXPECT_TRUE(w.S.ends_with("too deep"));

  // So is nesting that doubles at every level: the text stays small.
  auto two = R("a.one", {A("x", "leaf"), A("y", "leaf")});
  // Each level names the one below twice, so full wording would repeat the leaf sentence 2^40
  // times. A limit on depth alone still allows doubling up to that depth, which is why fill also
  // takes a count of nested reasons, by reference, that all branches draw on.
  for (int i = 0; i < 40; ++i) two = R("a.one", {A("x", "cut", two), A("y", "cut", two)});
  w = t.catalog.Reason(two);
  EXPECT_LT(w.S.size(), 4096u);
  EXPECT_NE(w.S.find("cut"), std::string::npos);
}

TEST(Fill, NotFound) {
  Tiny t;
  // "a.on" is a key cut short and "a.one.x" a key with more after it: neither may pass for
  // "a.one".
  for (const Reasons& r : {Reasons(), R(""), R("a.none"), R("a.on"), R("a.one.x"), R("zz.z")}) {
    Worded w = t.catalog.Reason(r);
    EXPECT_FALSE(w.Found) << (r ? r->Key : "null");
    EXPECT_EQ(w.S, "");
    EXPECT_EQ(w.Next, "");
  }
  EXPECT_EQ(t.catalog.Find("a.two")->Action, "retry");
  // "b.nesu" and "z" sort after the last key and the empty key before the first, the places where
  // an ordered search could run off the table.
  EXPECT_EQ(t.catalog.Find("b.nesu"), std::nullopt);
  EXPECT_EQ(t.catalog.Find("b.nest")->S, "outer: {inner}");
  EXPECT_EQ(t.catalog.Find(""), std::nullopt);
  EXPECT_EQ(t.catalog.Find("z"), std::nullopt);
}

TEST(For, Language) {
  const Catalog& zh = For("zh");
  const Catalog& en = For("en");
  // Addresses tell the catalogues apart, which relies on For giving the same object for a language
  // at every call.
  EXPECT_NE(&zh, &en);
  for (const char* lang : {"zh", "ZH", "Zh_CN.UTF-8", "zH-tw", "zhx"})
    EXPECT_EQ(&For(lang), &zh) << lang;
  for (const char* lang : {"", "z", "Z", "en_US.UTF-8", "C", "xzh", " zh"}) {
    EXPECT_EQ(&For(lang), &en) << lang;
  }
}

TEST(Catalogs, NestedReasonInChinese) {
  // {cause} is filled with the inner reason's sentence from the same catalogue, so one message
  // never mixes languages. The next step is that of the outer reason.
  auto said =
      For("zh_CN.UTF-8").Reason(LinkCreatedThenFailed(DaemonHostLeaving().Reason()).Reason());
  EXPECT_TRUE(said.Found);
  EXPECT_EQ(said.S, "账号已创建，但登录失败：此主机正在退出");
  EXPECT_EQ(said.Next, "请用新账号登录。");
  said = For("en").Reason(LinkCreatedThenFailed(DaemonHostLeaving().Reason()).Reason());
  EXPECT_EQ(said.S, "the account is made, but signing in with it failed: this host is leaving");
  EXPECT_EQ(said.Next, "Sign in with the new account.");
  // An absent cause leaves the value the constructor gave: empty.
  said = For("en").Reason(LinkCreatedThenFailed(nullptr).Reason());
  // An empty value is still an argument, so {cause} vanishes rather than staying in braces, and
  // the space before it remains.
  EXPECT_EQ(said.S, "the account is made, but signing in with it failed: ");
}

TEST(Catalogs, AnEnglishSentenceWordedAgain) {
  const Catalog& zh = For("zh");
  struct Case {
    std::string english;
    std::string keys;
    std::string want;  // empty: not found
  } cases[] = {
      {"no release index: set update.url", "host.update", "没有发布索引：请设置 update.url"},
      {"this is a development build (v0.0.100+abc): it is not updated", "host.update",
       "这是开发版本（v0.0.100+abc）：不会更新"},
      {"the release index has no channel beta", "host.update", "发布索引中没有渠道 beta"},
      // The placeholder's words of the longer sentence, not those of "update.key: {detail}".
      {"update.key: not a key", "host.update", "update.key：not a key"},
      // Sentences of other keys, and sentences of placeholders alone, are none of these.
      {"no release index: set update.url", "session.", ""},
      {"anything at all", "host.update", ""},
      {"", "host.update", ""},
  };
  for (const Case& c : cases) {
    Worded w = zh.Again(c.english, c.keys);
    // An empty want is checked both ways: nothing may be found, and the sentence must be empty
    // too.
    EXPECT_EQ(w.Found, !c.want.empty()) << c.english;
    EXPECT_EQ(w.S, c.want) << c.english;
  }
  // The English catalogue gives the sentence back as it is.
  EXPECT_EQ(For("en").Again("no release index: set update.url", "host.").S,
            "no release index: set update.url");
}

// Whether the tables hold any key of the key's module (modules are added file by file).
bool ModuleLoaded(std::string_view key) {
  // Keeps the dot, so that "client.not_quav" gives "client." and a module whose name merely begins
  // with "client" does not count. A key without a dot gives an empty module, since npos + 1 is 0,
  // and any key at all then matches.
  std::string_view module = key.substr(0, key.find('.') + 1);
  const Catalog& en = For("en");
  for (size_t i = 0; i < en.Size(); ++i) {
    if (en.Key(i).starts_with(module)) return true;
  }
  return false;
}

TEST(Catalogs, TellingEntries) {
  struct Entry {
    std::string_view key, en, zh, en_next, zh_next, action;
  } entries[] = {
      {"client.host_unreachable", "quav on this device did not answer: {detail}",
       "本设备上的 quav 没有响应", "Check that quav is running, then try again.",
       "请确认 quav 正在运行，然后重试。", "retry"},
      {"client.not_quav",
       "status {status} came instead of quav's answer: something in front of it answered",
       "收到的不是 quav 的答复（状态 {status}），可能是代理或网关拦下了请求",
       "Check the address and any proxy in between.", "请检查地址，以及中间是否有代理。",
       "check_server"},
      {"common.quav_too_old",
       "this quav is too old for this server (its contracts are generation {n}, the server's "
       "{generation}): update quav",
       "此 quav 版本过旧，无法连接此服务器（它的契约是第 {n} 代，服务器是第 {generation} "
       "代）：请更新 "
       "quav",
       "Update quav, then try again.", "更新 quav 后重试。", "update"},
      {"common.costly_rate",
       "{op} was called {n} times this minute by this login, the most it may: wait a minute",
       "这个登录本分钟已调用 {op} {n} 次，已到上限", "Wait a minute.", "请等一分钟。", "wait"},
      {"common.command_id_bad", "command_id must be 1 to 128 characters",
       "command_id 必须是 1 到 128 个字符", "", "", ""},
      {"link.created_then_failed", "the account is made, but signing in with it failed: {cause}",
       "账号已创建，但登录失败：{cause}", "Sign in with the new account.", "请用新账号登录。",
       "sign_in"},
      {"session.not_joined", "{why}; nothing was sent", "{why}，什么都没有发送", "", "", ""},
      {"session.clone_folder_not_quavs",
       "the folder {dir} is there and is not quav's clone of {repo}: move it away, or set "
       "session.clone_root",
       "文件夹 {dir} 已存在，但不是 quav 对 {repo} 的克隆",
       "Move it away, or choose another Repository clones folder in Settings → Agents & sessions → "
       "Repository clones.",
       "请把它移走，或在“设置 → 智能体与会话 → 仓库克隆”中换一个“仓库克隆文件夹”。",
       "open_settings"},
  };
  for (const Entry& e : entries) {
    if (!ModuleLoaded(e.key)) {
      std::cout << "not yet in the tables: " << e.key << "\n";
      continue;
    }
    std::optional<Sentence> en = For("en").Find(e.key);
    std::optional<Sentence> zh = For("zh").Find(e.key);
    // Stops the test here, because reading through an empty optional below would be undefined.
    ASSERT_TRUE(en) << e.key;
    ASSERT_TRUE(zh) << e.key;
    EXPECT_EQ(en->S, e.en) << e.key;
    EXPECT_EQ(zh->S, e.zh) << e.key;
    EXPECT_EQ(en->Next, e.en_next) << e.key;
    EXPECT_EQ(zh->Next, e.zh_next) << e.key;
    EXPECT_EQ(en->Action, e.action) << e.key;
    EXPECT_EQ(zh->Action, e.action) << e.key;
  }
}

std::set<std::string> Placeholders(std::string_view text) {
  std::set<std::string> names;
  // The search goes on one byte after each brace, not after the placeholder, so a brace that opens
  // nothing cannot hide one that follows. For "{n}" at 0 the end is 2 and the name is the one byte
  // between.
  for (size_t i = text.find('{'); i != std::string_view::npos; i = text.find('{', i + 1)) {
    size_t end;
    if (fail::internal::PlaceholderAt(text, i, &end))
      names.emplace(text.substr(i + 1, end - i - 1));
  }
  return names;
}

TEST(Catalogs, Structure) {
  const Catalog& english = For("en");
  const Catalog& chinese = For("zh");
  // At indexes the rows without a check, so both languages must have a row for each key before the
  // loop below reads them.
  ASSERT_EQ(internal::English().rows.size(), english.Size());
  ASSERT_EQ(internal::Chinese().rows.size(), english.Size());
  ASSERT_EQ(chinese.Size(), english.Size());
  std::vector<std::string_view> keys;
  std::vector<Sentence> en, zh;
  for (size_t i = 0; i < english.Size(); ++i) {
    keys.push_back(english.Key(i));
    EXPECT_EQ(chinese.Key(i), keys.back());
    en.push_back(english.At(i));
    zh.push_back(chinese.At(i));
  }
  // Looks for a neighbouring pair where the first is not less than the second, which catches a
  // repeated key as well as a misplaced one.
  EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end())
      << "keys are not strictly ascending";
  // Every key finds its own entry.
  for (size_t i = 0; i < keys.size(); ++i) {
    std::optional<Sentence> found = chinese.Find(keys[i]);
    ASSERT_TRUE(found) << keys[i];
    // Compares addresses, not words: Find must view the very text that At gives for this key.
    EXPECT_EQ(found->S.data(), zh[i].S.data()) << keys[i];
  }

  const std::set<std::string_view> actions = {"",        "retry",        "wait",  "open_settings",
                                              "sign_in", "check_server", "update"};
  std::map<std::string, int> by_module;
  std::map<std::string_view, int> by_action;
  int with_next = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string_view key = keys[i];
    ++by_module[std::string(key.substr(0, key.find('.')))];
    EXPECT_NE(key.find('.'), std::string_view::npos) << key;
    EXPECT_FALSE(en[i].S.empty()) << key;
    EXPECT_FALSE(zh[i].S.empty()) << key;
    EXPECT_EQ(en[i].Next.empty(), zh[i].Next.empty()) << key;
    EXPECT_EQ(en[i].Action, zh[i].Action) << key;
    EXPECT_TRUE(actions.contains(en[i].Action)) << key;
    std::set<std::string> en_names = Placeholders(en[i].S), zh_names = Placeholders(zh[i].S);
    en_names.merge(Placeholders(en[i].Next));
    zh_names.merge(Placeholders(zh[i].Next));
    // The Chinese may leave a name out, as client.host_unreachable does with {detail}, but may not
    // use one the English lacks, which could reach the reader still in its braces. Sentence and
    // next step are pooled, so a name may move between them. The sets are sorted, as std::includes
    // needs.
    EXPECT_TRUE(std::includes(en_names.begin(), en_names.end(), zh_names.begin(), zh_names.end()))
        << key;
    with_next += !en[i].Next.empty();
    if (!en[i].Action.empty()) ++by_action[en[i].Action];
  }

  // Every refusal of the host's own catalogue is worded, in its own template, in the modules
  // the tables hold.
  for (const auto& entry : fail::internal::Entries()) {
    if (!ModuleLoaded(entry.key())) continue;
    std::optional<Sentence> s = For("en").Find(entry.key());
    ASSERT_TRUE(s) << entry.key();
    // Again recognises the host's English text by these sentences, so one that differed from the
    // host's template would no longer be matched to its key.
    EXPECT_EQ(s->S, entry.english()) << entry.key();
  }

  // The counts are printed for a person to read; nothing is asserted on them.
  std::cout << keys.size() << " keys, " << with_next << " with a next step\n";
  for (const auto& [module, n] : by_module) std::cout << "  " << module << " " << n << "\n";
  for (const auto& [action, n] : by_action) std::cout << "  action " << action << " " << n << "\n";
}

}  // namespace
}  // namespace quav::fail::say
