// The shell completion script: one bash function, also loaded by zsh through its bash completion
// layer, that completes a quav command line from the vocabulary of the command tree, the native
// commands and the shared flag tables as they were when the script was made.
//
//   quav completion bash > ~/.local/share/bash-completion/completions/quav
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/ui/cli/command.h"

namespace quav::cli {

// Writes the completion script of the shell, "bash" or "zsh", for the tree. conf_flags are the
// host-setting flags of this environment, listed among the flags of every command (empty for
// none). Any other shell throws usageErr "completion supports bash and zsh" and writes nothing.
void printCompletion(const commandTree& tree, const std::string& shell, std::ostream& out,
                     const std::vector<std::string>& conf_flags = {});

}  // namespace quav::cli
