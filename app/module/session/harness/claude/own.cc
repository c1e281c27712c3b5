// The slash commands the adapter answers itself, each a short turn of its own.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

const std::vector<harness::Command>& ownCommands() {
  static const std::vector<harness::Command> none;
  return none;
}
std::pair<std::string, std::string> commandLine(std::string_view) { return {}; }
std::string said(std::string_view, TurnSource, const TurnState&) { return {}; }
std::string words(std::string_view, TurnSource, const TurnState&) { return {}; }
std::optional<CommandFunc> Srun::controlCommand(const std::string&) { return std::nullopt; }
void Srun::runControl(const base::Context&, const std::string&, CommandFunc) {
  throw base::Error(ErrNotAtPrompt);
}
CommandAnswer Srun::rewind(const base::Context&, const std::string&) { return {}; }
CommandAnswer Srun::mcp(const base::Context&, const std::string&) { return {}; }

}  // namespace quav::session::harness::claude
