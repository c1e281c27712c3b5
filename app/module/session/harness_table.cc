#include "app/module/session/harness_table.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/settings/table.h"

namespace quav::session {

namespace {

constexpr size_t kShebangLimit = 512;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Whether the path names something other than a folder that exists (and, when asked, that some
// execute bit is set on).
bool Runnable(const std::string& path, bool need_exec) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return !need_exec || (st.st_mode & 0111) != 0;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The names to try for a program on Windows: the name as given first when it has an extension
// already, then the name with each extension of PATHEXT.
std::vector<std::string> WindowsNames(std::string_view program, const settings::EnvFunc& env) {
  std::string exts;
  if (env) exts = env("PATHEXT").value_or("");
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> names;
  size_t last_sep = program.find_last_of("/\\");
  std::string_view base = last_sep == std::string_view::npos ? program : program.substr(last_sep);
  if (base.find('.') != std::string_view::npos) names.emplace_back(program);
  for (const std::string& ext : Split(exts, ';')) {
    if (ext.empty()) continue;
    names.push_back(std::string(program) + base::AsciiLower(ext));
  }
  return names;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    base::Rune r = base::DecodeRune(s.substr(i));
    if (base::IsUnicodeSpace(r.value)) {
      i += r.size;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      base::Rune c = base::DecodeRune(s.substr(i));
      if (base::IsUnicodeSpace(c.value)) break;
      i += c.size;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

const HarnessTable* TableIn(const settings::SettingValue& v) {
  const auto* table = std::get_if<settings::TableValue>(&v);
  return table == nullptr ? nullptr : table->Map<Harness>();
}

}  // namespace

HarnessTable BuiltinHarnesses() {
  HarnessTable t;
  for (const char* name : {"claude", "codex", "dsh", "kimi"}) {
    Harness h;
    h.Adapter = name;
    h.Command = {name};
    t.emplace(name, std::move(h));
  }
  return t;
}

bool IsHarnessName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

void CheckHarnessTable(const HarnessTable& table) {
  if (table.empty()) throw base::Error("needs at least one harness");
  for (const auto& [name, h] : table) {
    if (!IsHarnessName(name)) {
      throw base::Error(
          fmt::format("harness name {} must be 1 to 64 characters of a-z, 0-9, '.', '_' or '-'",
                      base::Quote(name)));
    }
    if (h.Command.empty() || h.Command.front().empty()) {
      throw base::Error(fmt::format("harness {} needs a command", name));
    }
    if (h.Adapter.empty() || h.Adapter == "terminal") {
      throw base::Error(fmt::format(
          "harness {} needs an adapter (claude, codex, dsh, kimi or echo): sessions run on "
          "claude, codex, dsh or kimi only, through the structured channel, never a terminal",
          name));
    }
    if (!IsHarnessName(h.Adapter)) {
      throw base::Error(fmt::format(
          "harness {}: adapter {} must be 1 to 64 characters of a-z, 0-9, '.', '_' or '-'", name,
          base::Quote(h.Adapter)));
    }
    if (!h.Channel.empty() && h.Channel != "structured") {
      throw base::Error(fmt::format(
          "harness {}: channel {} is not one: a harness runs on the structured channel only; "
          "leave channel out",
          name, base::Quote(h.Channel)));
    }
    if (!h.ResumeArgs.empty()) {
      throw base::Error(fmt::format(
          "harness {}: resume_args is not read: its adapter resumes a session's conversation by "
          "its id; leave resume_args out",
          name));
    }
    if (!h.Ready.empty()) {
      throw base::Error(fmt::format(
          "harness {}: ready is not read: its adapter says when the harness is ready; leave "
          "ready out",
          name));
    }
  }
}

std::string Names(const HarnessTable& table) {
  std::string out;
  for (const auto& [name, h] : table) {  // a std::map: already in byte order
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool OnPath(std::string_view program, std::string_view goos, const settings::EnvFunc& env) {
  if (program.empty()) return false;
  const bool windows = goos == "windows";
  std::vector<std::string> names;
  if (windows) {
    names = WindowsNames(program, env);
  } else {
    names.emplace_back(program);
  }
  auto any = [&](const std::string& dir) {
    for (const std::string& n : names) {
      std::string candidate = dir.empty() ? n : dir + "/" + n;
      if (Runnable(candidate, !windows)) return true;
    }
    return false;
  };
  if (program.find_first_of("/\\") != std::string_view::npos) return any("");
  std::string path;
  if (env) path = env("PATH").value_or("");
  for (const std::string& dir : Split(path, windows ? ';' : ':')) {
    if (!dir.empty() && any(dir)) return true;
  }
  return false;
}

std::pair<std::string, std::string> DefaultHarness(const HarnessTable& table, std::string_view goos,
                                                   const settings::EnvFunc& env) {
  for (const auto& [name, h] : table) {  // byte order
    if (!h.Command.empty() && OnPath(h.Command.front(), goos, env)) {
      return {name, "first available agent harness"};
    }
  }
  if (table.empty()) return {"", "first configured harness"};
  return {table.begin()->first, "first configured harness"};
}

Shebang Interpreter(const std::string& path) {
  // Non-blocking, so that a named pipe without a writer cannot hang the listing.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {};
  std::string head;
  head.reserve(kShebangLimit);
  if (base::ReadAll(fd.get(), head, kShebangLimit) != 0 && head.empty()) return {};
  head = head.substr(0, head.find('\n'));
  if (head.rfind("#!", 0) != 0) return {};
  std::string line(base::TrimUnicodeSpace(head));
  std::vector<std::string> fields = Fields(std::string_view(line).substr(2));
  if (fields.empty()) return {};
  const std::string& first = fields.front();
  size_t slash = first.find_last_of('/');
  std::string_view last = slash == std::string::npos ? std::string_view(first)
                                                     : std::string_view(first).substr(slash + 1);
  if (last != "env") return {first, line};
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f.rfind("-", 0) == 0 || f.find('=') != std::string::npos) continue;
    return {f, line};
  }
  return {};
}

const HarnessTable& HarnessesOf(const settings::Lookup& lookup) {
  static const HarnessTable kNone;
  const settings::Value* v = lookup.Get("session", "harnesses");
  if (v == nullptr) return kNone;
  const HarnessTable* t = TableIn(v->V);
  return t == nullptr ? kNone : *t;
}

settings::Field HarnessesField() {
  return settings::Table<Harness>(
      "harnesses", std::nullopt, settings::Restart(),
      settings::Label("Agent programs", "智能体程序"),
      settings::Help(
          "The programs agents and sessions can run on this device, such as Claude "
          "Code and Codex, and the command starting each.",
          "本设备上的智能体和会话能运行的程序（如 Claude Code、Codex），以及启动每个程序的命令。"),
      settings::DefaultFrom(
          [](const settings::Lookup&) -> std::pair<settings::SettingValue, std::string> {
            return {settings::TableValue::Of<Harness>(
                        std::make_shared<const HarnessTable>(BuiltinHarnesses())),
                    "built-in table"};
          }),
      settings::Check([](const settings::SettingValue& v, const settings::Lookup&) {
        const HarnessTable* t = TableIn(v);
        CheckHarnessTable(t == nullptr ? HarnessTable{} : *t);
      }));
}

settings::Field DefaultHarnessField() {
  return settings::String(
      "default_harness", "", settings::Label("Default agent program", "默认智能体程序"),
      settings::Help("The program a new session runs when it names none.",
                     "新会话没有指定程序时用哪一个。"),
      settings::DefaultFrom(
          [](const settings::Lookup& lookup) -> std::pair<settings::SettingValue, std::string> {
            settings::EnvFunc env = [&lookup](std::string_view name) { return lookup.Env(name); };
            auto [name, origin] = DefaultHarness(HarnessesOf(lookup), lookup.Fact("goos"), env);
            return {name, origin};
          }),
      settings::Check([](const settings::SettingValue& v, const settings::Lookup& lookup) {
        const auto* name = std::get_if<std::string>(&v);
        const HarnessTable& table = HarnessesOf(lookup);
        if (name == nullptr || table.count(*name) == 0) {
          throw base::Error("names no configured harness");
        }
      }));
}

}  // namespace quav::session
