// How the command line words a failed command on standard error: the failure's own text, or for
// a typed refusal of the host when the person reads Chinese, the catalogue's sentence and next
// step followed by the technical line; then, when the failure is one of the known recovery
// states, the line that says what to do.
#pragma once

#include <exception>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quav::client {
class Error;
}  // namespace quav::client

namespace quav::cli {

// The technical wording of a refusal: the code name in lower-case words, ": ", the message, and
// " (field)" when it names a field, as in "not found: no such session (session_id)".
std::string Describe(const client::Error& ce);

// A refusal of the host worded by Describe. The refusal is its cause, so base::As<client::Error>
// and the exit code's choice find it through this error.
class Described : public base::Error {
 public:
  explicit Described(const client::Error& ce);
};

// A refusal of the host that names a request field which the command takes as a flag, worded by
// the flag: where its message, and its Chinese sentence, names the field itself (as the subject of
// its first sentence, or in parentheses), the flag stands instead ("--wait-ms must be 0 to 30000"
// for the field wait_ms); the same word as a word of the sentence ("no harness echo") stays. Its
// code, reason and field are the refusal's.
class FlagWorded : public Described {
 public:
  FlagWorded(const client::Error& ce, std::string flag);
  // The text, line by line, with the field named by the flag where it names the field itself.
  std::string worded(std::string_view text) const;

 private:
  std::string field_;
  std::string flag_;
};

// The failure of a sign-in or of one of its code requests, which reach the account server with
// no copy of it to fall back on: the recovery states of a server out of reach (wait while the
// copy shows, sync it, look at the setting) do not help it, and RecoveryLine leaves them out.
// Its text, kind and exit code are those of the failure it holds.
class SignInFailure : public base::Error {
 public:
  explicit SignInFailure(const std::exception_ptr& e);
};

// A failure and the step that mends it, which Run says on the line after the failure, in the
// person's language. Its text, kind and exit code are those of the failure it holds.
class WithNextStep : public base::Error {
 public:
  WithNextStep(const std::exception_ptr& e, std::string en, std::string zh);
  const std::string& en() const { return en_; }
  const std::string& zh() const { return zh_; }

 private:
  std::string en_;
  std::string zh_;
};

// The candidates nearest a word that names nothing, for the guess after a typo: those the fewest
// edits away (a letter added, dropped, changed, or two side by side swapped), at most one edit
// for a word of up to four letters and two for a longer one, and at most three of them.
std::vector<std::string> nearestWords(std::string_view typed,
                                      std::span<const std::string> candidates);

// nearestWords of the flag names (without "--"), each guess with "--" before it.
std::vector<std::string> nearestFlags(std::string_view typed, std::span<const std::string> known);

// The failure with "did you mean A?" (or "A or B") as its next step, in both languages, the
// guesses being commands ("quav session list") or flags ("--text"); the failure itself when there
// is no guess.
std::exception_ptr withGuesses(const std::exception_ptr& e,
                               const std::vector<std::string>& guesses);

// The next step of the failure as Run prints it after SayFailure ("quav: " and the step, in
// Chinese when lang begins with "zh"), without a line end: a WithNextStep's, else the command
// that mends a refusal of the host whose own words name none (the secretary off: quav config set
// secretary.enabled true); its controls escaped as SayFailure's; empty when it has none.
std::string NextStepLine(std::string_view lang, const std::exception_ptr& e);

// Writes the failure on err, every line beginning "quav: ". For a refusal that carries a reason
// the Chinese catalogue knows, when lang (as LANG gives it) begins with "zh" in any case: the
// sentence, the next step when there is one, and "(CODE key, request id: message)". Otherwise
// the failure's own text on one line, in Chinese (inLanguage) when it is one of the command
// line's own and lang asks for it. Every control character but the line feed and the tab is
// written escaped (escapeControls), whatever the text quotes. It never throws.
void SayFailure(std::ostream& err, std::string_view lang, const std::exception_ptr& e);

// The recovery line of the failure as the dispatcher prints it after SayFailure ("quav: ", the
// state's line with its command, in Chinese when lang begins with "zh"), without a line end;
// empty when the failure is in no recovery state, or when its own words already name the
// state's command (a refusal that says "run quav auth login" needs no second sentence).
std::string RecoveryLine(std::string_view lang, const std::exception_ptr& e);

}  // namespace quav::cli
