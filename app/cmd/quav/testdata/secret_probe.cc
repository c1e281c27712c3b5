// A command line whose one command reads a secret: `secret_probe`, run on a pseudo terminal by
// the entry's tests. It prints "got:" and the secret, and after the command line "echo:on" or
// "echo:off" for the terminal's mode, then exits with the command line's code.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "app/cmd/quav/entry.h"
#include "app/ui/cli/cli.h"

int main() {
  int code;
  {
    quav::cmd::Interrupts interrupts;
    quav::cli::Env env = quav::cmd::buildEnv(interrupts.context(), std::cin, std::cout, std::cerr,
                                             quav::cmd::ProcessEnv, "");
    quav::cli::Hooks hooks;
    hooks.HasNoun = [](const std::string& noun) { return noun == "probe"; };
    hooks.HasVerb = [](const std::string&, const std::string& verb) { return verb == "secret"; };
    hooks.Execute = [](const std::string&, const std::string&, const std::vector<std::string>&,
                       quav::cli::flagMap&, const std::vector<quav::cli::flagOccurrence>&,
                       const quav::cli::Global&, const quav::cli::Env& env) {
      std::cout << "ready" << std::endl;
      std::string secret = env.ReadSecret("Secret: ");
      std::cout << "got:" << secret << std::endl;
      return quav::cli::outcome{0, nullptr};
    };
    code = quav::cli::Run({"probe", "secret"}, env, hooks);
  }
  struct termios t;
  if (::tcgetattr(STDIN_FILENO, &t) == 0) {
    std::cout << ((t.c_lflag & ECHO) != 0 ? "echo:on" : "echo:off") << std::endl;
  }
  return code;
}
