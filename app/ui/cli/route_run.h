// One run of a route command as the command's own hooks see it (command.h): the request being
// built, the person's flags and environment, the run's one connection, the plain call of the
// operation and the plain question of a high-risk write; and the ways a hook ends the run with an
// exit code of its own.
//
//   void askSomething(routeRun& run) {
//     if (!run.canAsk()) stopUsage("give --code");
//     run.askSecret("code", "code: ");
//   }
//
// The route-command runner (execute.h) makes one for each run and hands it to the hooks it calls;
// a hook keeps no reference to it past its call.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "app/ui/cli/command.h"
#include "app/ui/cli/env.h"
#include "app/ui/cli/fields.h"

namespace quav::client {
class Client;
}  // namespace quav::client

namespace quav::cli {

// What ends a run early: the exit code and the failure the run answers with. The runner catches
// it; a hook throws it through stopRun and the helpers below.
struct runStop {
  int code;
  std::exception_ptr err;
};

[[noreturn]] void stopRun(int code, std::exception_ptr err);
// The usage error of the text, exit 1.
[[noreturn]] void stopUsage(std::string text);
// A failed read of the host: a refusal with its kind's exit code in its described form, anything
// else exit 7 as it stands.
[[noreturn]] void stopLookup(const std::exception_ptr& e);

// Runs fn; a failure of it ends the run with the code (a runStop ends it as it says).
template <class Fn>
void stepOr(int code, Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const runStop&) {
    throw;
  } catch (...) {
    stopRun(code, std::current_exception());
  }
}

class routeRun {
 public:
  virtual const Global& global() const = 0;
  virtual const Env& env() const = 0;
  // The request being built, its flags set as far as the run has come.
  virtual fieldSet& fields() = 0;
  rec request() { return rec{fields().desc, fields().v}; }
  // The request's command id; empty for a request that carries none.
  virtual const std::string& commandID() const = 0;
  // The run's connection: made on first need, at most once, and released when the run ends;
  // ends the run with exit 7 when it cannot be made.
  virtual const Conn& conn() = 0;
  const client::Client& client();
  // The plain call of the operation: the request under the path, query and body that the line
  // bound. Throws the call's failure.
  virtual result call(const base::Context& ctx, const rec& request) = 0;
  // The question before a high-risk write, its words and arguments ("session delete se_1? Type y
  // to continue: ") or the question given: nothing under --yes, refused without a terminal, else
  // asked on standard error; the run ends with exit 1 unless the answer is y.
  virtual void confirm(std::string_view question = {}) = 0;

  // Whether the person can be asked without echo: standard input is a terminal that secrets are
  // read from.
  bool canAsk() const;
  // Asks for the flag's value without echo and sets the flag to it; a failed read ends the run
  // with exit 1.
  void askSecret(std::string_view flag, const std::string& prompt);
  // One line the person typed on standard input, without its line end, at most 4096 bytes of it
  // (the rest of a longer line is dropped); a failed read leaves what was read.
  std::string typedLine() const;

 protected:
  ~routeRun() = default;
};

}  // namespace quav::cli
