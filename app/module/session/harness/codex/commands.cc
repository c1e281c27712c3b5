// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::optional<CommandFunc> Srun::control(const std::string&) { return std::nullopt; }
std::pair<std::string, std::function<Json(const std::string&)>> Srun::command(
    const std::string&) {
  return {};
}
std::optional<std::string> Srun::initExists() const { return std::nullopt; }
void Srun::runControl(const base::Context&, const std::string&, CommandFunc) {
  throw base::Error(ErrNotAtPrompt);
}
void Srun::listCommands(bool) {}
void Srun::reportCommandsLocked(const Json&) {}
std::string Srun::threadID() {
  std::lock_guard lock(mu);
  return thread;
}
Json Srun::answer(const base::Context&, const std::string&, const Json&) {
  throw base::Error("codex: not built yet");
}
CommandFunc Srun::ask(const std::string&, Json, std::string (*)(const Json&)) {
  return [](const base::Context&) { return CommandOut{}; };
}
std::pair<std::string, std::string> commandLine(std::string_view line) {
  return {std::string(line), {}};
}
Json reviewTarget(const std::string&) { return {}; }
std::string refused(const std::string& method, const std::exception& e) {
  return "codex refused " + method + ": " + e.what();
}
const std::vector<harness::Command>& ownCommands() {
  static const std::vector<harness::Command> none;
  return none;
}

}  // namespace quav::session::harness::codex
