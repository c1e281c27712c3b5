// The modules that need nothing of the account: speech-to-text and the terminals.
#include <memory>
#include <string>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/module/speech/handler/handler.h"
#include "app/module/terminal/handler/handler.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {
namespace {

// The modules' settings are read by module name, so any declaration of them reads what the
// configuration resolved.
const settings::Module& SpeechSettings() {
  static const std::shared_ptr<const settings::Module> m = speech::handler::DeclareSettings();
  return *m;
}

const settings::Module& TerminalSettings() {
  static const std::shared_ptr<const settings::Module> m = terminal::handler::DeclareSettings();
  return *m;
}

}  // namespace

void BuildSpeech(Assembly& a) {
  const conf::Config& cfg = a.config();
  const settings::Module& m = SpeechSettings();
  // Built and mounted even when off: its routes then say so themselves.
  auto mod = std::make_shared<speech::handler::Module>(speech::handler::New(
      cfg.Bool(m, "enabled"), cfg.String(m, "model"), cfg.String(m, "language"),
      cfg.Int(m, "max_seconds"), cfg.Int(m, "threads"), cfg.Duration(m, "timeout")));
  a.SetSpeech(mod);
  a.Mount("speech", mod->Handler);
}

void BuildTerminal(Assembly& a) {
  const conf::Config& cfg = a.config();
  const settings::Module& m = TerminalSettings();
  // Only the exact word keeps ended terminals: any other spelling is not a choice to keep them.
  const bool keep_ended = cfg.String(m, "ended") == "keep";
  // The host reaches the terminals only through the shells it was given, which it shuts down
  // first when it closes.
  auto mod = std::make_shared<terminal::handler::Module>(terminal::handler::New(
      a.st(), a.opt().Terminals, cfg.String(m, "shell"), cfg.String(m, "start_dir"), keep_ended,
      static_cast<int>(cfg.Int(m, "max")), a.opt().Resident, a.now()));
  a.SetTerminal(mod);
  a.Mount("terminal", mod->Handler);
}

}  // namespace quav::daemon
