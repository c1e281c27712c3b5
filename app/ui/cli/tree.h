// The command tree: every route command of the command line, by noun and verb, made from the
// route table's operations that carry two command-line words, and what the command line adds to
// chosen commands (positional fields, presets, defaults, help-only choices and notes, switches,
// the secret field, the hooks that prepare, replace, follow or word the call, and the commands
// that run natively or are derived from others).
//
//   cli::commandTree t = cli::tree();
//   const cli::command& c = t.at("session").at("send");
//
// tree() builds a fresh tree from constant tables on every call; callers build it once per
// command line. It parses no text beyond splitting each operation's command-line words. A
// command line that needs a few commands builds only those (commandOf) and lists the others by
// their words (commandNames).
//
// Standard input of the prepare hooks: the hooks of "harness profile-models", "plugin set",
// "speech transcribe" and "voice recognize" read standard input from hookInput(), which is
// std::cin unless setHookInput named another stream (the program entry may give its
// environment's input; tests give their own).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/ui/cli/command.h"
#include "app/ui/cli/fields.h"
#include "server/api/routes/routes.h"

namespace quav::cli {

// The most bytes the prepare hooks take from standard input: a profile draft (more is refused),
// a setting's value, and the audio of speech transcribe and voice recognize (more is left
// unread). An audio file larger than its bound is refused.
inline constexpr size_t kDraftInputBytes = size_t{1} << 20;
inline constexpr size_t kValueInputBytes = size_t{64} << 10;
inline constexpr size_t kTranscribeAudioBytes = size_t{64} << 20;
inline constexpr size_t kRecognizeAudioBytes = size_t{16} << 20;

// The whole tree, from the host's services followed by the account server's, the admin service
// left out.
commandTree tree();
// The same from other service lists, walked in order (for tests of the building rules).
commandTree treeOf(std::span<const std::span<const routes::Service>> lists);

// The words of every command of tree(), sorted by noun then verb, without building a command:
// what a command line that lists or looks up commands needs.
std::vector<commandName> commandNames();
std::vector<commandName> commandNamesOf(std::span<const std::span<const routes::Service>> lists);

// Whether tree() has commands under the noun.
bool treeHasNoun(std::string_view noun);

// The one command of tree() under the words, built alone and equal to the tree's; nothing when
// the tree has none.
std::optional<command> commandOf(std::string_view noun, std::string_view verb);
std::optional<command> commandOf(std::span<const std::span<const routes::Service>> lists,
                                 std::string_view noun, std::string_view verb);

// The stream the prepare hooks read as standard input; null gives std::cin back. Set it before
// a hook runs, not while one may be running.
void setHookInput(std::istream* in);
std::istream& hookInput();

// The switch and sugar flags of every command, alternatives included, for switchFlags.
std::vector<commandFlags> treeFlags(const commandTree& t);

// Whether a flag of a route command needs a value: some command's request has a member of that
// flag (or of the field flag it is an alias of) that is not a boolean, and no command has it as
// a switch.
bool takesValue(const commandTree& t, std::string_view flag);

// The verify hook of "subject edit": throws when the answer shows the server did not keep the
// GitHub link the request set or cleared ("the server did not keep the GitHub link: it is older
// than this quav").
void verifySubjectGitHub(const rec& request, const result& res);

}  // namespace quav::cli
