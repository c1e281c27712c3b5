/*
 * Holds what harnesses share: the text of a refusal, the choice of tool servers, the tests on a
 * harness's features and the registry of adapters. Adapters are registered under unique names, and
 * MarkMissingAdapters looks them up to turn off the entries whose adapter is absent. A bad
 * registration goes to base::Fatal, while a failed lookup is an ordinary null.
 */
#include "app/module/session/harness/harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quav::session::harness {

namespace {

std::string RefusalText(const std::string& op, const std::string& code,
                        const std::string& message) {
  if (code.empty()) return fmt::format("harness refused {}: {}", op, message);
  return fmt::format("harness refused {} ({}): {}", op, code, message);
}

}  // namespace

// The base is built before the members, so RefusalText reads the three strings before they are
// moved from.
Refusal::Refusal(std::string op, std::string code, std::string message)
    : base::Error(RefusalText(op, code, message)),
      Op(std::move(op)),
      Code(std::move(code)),
      Message(std::move(message)) {}

std::vector<ToolServer> Servers(const std::optional<Assist>& assist, std::string_view mode) {
  std::vector<ToolServer> out;
  if (!assist) return out;
  auto add = [&](const ToolServer& s) {
    // An entry without a name or a command is left out, so an unset Tools adds nothing.
    if (s.Name.empty() || s.Command.empty()) return;
    ToolServer t = s;
    if (mode == "bypass") {
      // Bypass values override Env entries with the same key. The field is then emptied in every
      // mode, so the returned server carries these values only when they were merged here.
      for (const auto& [k, v] : s.Bypass) t.Env[k] = v;
    }
    t.Bypass.clear();
    out.push_back(std::move(t));
  };
  add(assist->Tools);
  for (const auto& s : assist->More) add(s);
  return out;
}

std::vector<std::string> Features::Listed() const {
  const std::pair<bool, const char*> flags[] = {
      {Messages, "messages"},
      {HeldRequests, "held_requests"},
      {Fork, "fork"},
      {Model, "model"},
      {Interrupt, "interrupt"},
      {Compact, "compact"},
      {CompactInstructions, "compact_instructions"},
      {LiveSettings, "live_settings"},
      {LiveMode, "live_mode"},
      {Goals, "goal"},
      {Commands, "commands"},
      {ModeKept, "mode_kept"},
  };
  std::vector<std::string> out;
  for (const auto& [set, word] : flags) {
    if (set) out.emplace_back(word);
  }
  return out;
}

// An empty list takes no effort at all, the opposite of TakesMode.
bool Features::TakesEffort(std::string_view effort) const {
  return std::find(Efforts.begin(), Efforts.end(), effort) != Efforts.end();
}

// An empty list sets no limit, so every mode is taken.
bool Features::TakesMode(std::string_view mode) const {
  return Modes.empty() || std::find(Modes.begin(), Modes.end(), mode) != Modes.end();
}

void Adapters::Register(std::string name, std::shared_ptr<Adapter> adapter) {
  if (name.empty()) base::Fatal("harness: an adapter registered without a name");
  if (!adapter) base::Fatal(fmt::format("harness: adapter {} registered as nothing", name));
  // Checked first because emplace would keep the older adapter without a word.
  if (adapters_.contains(name)) {
    base::Fatal(fmt::format("harness: adapter {} registered twice", name));
  }
  adapters_.emplace(std::move(name), std::move(adapter));
}

std::shared_ptr<Adapter> Adapters::Find(std::string_view name) const {
  auto it = adapters_.find(name);
  return it == adapters_.end() ? nullptr : it->second;
}

std::vector<std::string> Adapters::Names() const {
  std::vector<std::string> out;
  out.reserve(adapters_.size());
  for (const auto& [name, adapter] : adapters_) out.push_back(name);
  return out;
}

void MarkMissingAdapters(std::vector<Info>& infos, const Adapters& adapters) {
  for (auto& info : infos) {
    // An entry whose adapter is found is left as it was; Available is never set to true here.
    if (adapters.Find(info.Adapter)) continue;
    info.Available = false;
    info.Reason = fmt::format("this host has no {} adapter", info.Adapter);
  }
}

}  // namespace quav::session::harness
