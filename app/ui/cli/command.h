// A route command: one operation of the route table under its two command-line words, and what
// the command line adds to it (positional arguments, presets, help-only choices and notes,
// switches, the secret field and the hooks that prepare, fill, ask, send, follow or word the
// call).
//
// The command tree (tree.h) builds these; the route-command runner (execute.h), help, schema and
// completion read them. Nothing changes a command once the tree is built. The runner knows no
// command by its words, its operation or its request's type: what one command does beside the
// plain call is in its hooks, which see the run through routeRun (route_run.h).
#pragma once

#include <compare>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/pkg/client/composite.h"
#include "app/pkg/client/people.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"
#include "app/ui/cli/fields.h"
#include "base/context.h"
#include "base/duration.h"
#include "server/api/model/record.h"
#include "server/api/routes/routes.h"

namespace quav::client {
class Client;
}  // namespace quav::client

namespace quav::cli {

class routeRun;
struct nativeEntry;

// One record of the model and its type: a request being sent or an answer.
struct rec {
  const api::model::RecordDesc* desc = nullptr;
  std::shared_ptr<void> v;

  // The record as R when it is one; null otherwise.
  template <class R>
  R* as() const {
    return desc == &R::kDescription ? static_cast<R*>(v.get()) : nullptr;
  }
  template <class R>
  static rec of(std::shared_ptr<R> r) {
    return rec{&R::kDescription, std::move(r)};
  }
};

// The answer of a route command. Usually the operation's result record; an answer that another
// device gave through the account server keeps that answer as its record (its JSON form) and
// says where it went.
struct result : rec {
  // A change to an agent that another device serves: that device's name (remoteAgentResult).
  std::string hostedOn;
  // A session operation sent to the device that hosts the session (sentElsewhere).
  std::optional<client::Elsewhere> at;
  // The texts of the record that people were named in (namePeople), with what they held.
  client::Unnamed unnamed;

  // The text, a member of the record, as the host sent it: the id behind a person's name. People
  // are told apart so, never by their names, which may read alike ("someone").
  const std::string& asSent(const std::string& text) const {
    auto it = unnamed.find(&text);
    return it == unnamed.end() ? text : it->second;
  }
};

// The result holding the record.
template <class R>
result resultOf(R&& value) {
  result out;
  static_cast<rec&>(out) = rec::of(std::make_shared<std::decay_t<R>>(std::forward<R>(value)));
  return out;
}

// What a read renderer may use to fetch more before it words a result.
struct reader {
  base::Context ctx;
  const client::Client* client = nullptr;
  std::vector<std::string> args;  // the command's positional arguments

  // GET path (escaped, without the query) with the query pairs through the client under ctx,
  // the answer decoded into a new record of type desc in *out: true when there is a client and
  // the call succeeded; false otherwise, the failure dropped and *out left as it was.
  bool get(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
           const api::model::RecordDesc& desc, std::shared_ptr<void>* out) const;
  template <class R>
  bool get(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
           R* out) const {
    std::shared_ptr<void> v;
    if (!get(path, query, R::kDescription, &v)) return false;
    *out = std::move(*static_cast<R*>(v.get()));
    return true;
  }
};

struct command;

// Words a result for a person.
using sayRenderer = std::function<void(std::ostream& out, const rec& request, const result& res)>;
// The same, after fetching what it needs through the reader.
using readRenderer =
    std::function<void(const reader& rd, std::ostream& out, const rec& request, const result& res)>;
// Runs a command whole instead of the route call: the positional arguments, the flags, the global
// flags and the environment; gives the exit code and the failure.
using runHook = std::function<outcome(const std::vector<std::string>& args, flagMap& flags,
                                      const Global& global, const Env& env)>;
// Checks the answer after it was printed; throws the refusal.
using verifyHook = std::function<void(const rec& request, const result& res)>;
// Waits for what the call started, after it was announced.
using waitHook = std::function<outcome(const base::Context& ctx, const client::Client& c,
                                       const rec& request, const result& res)>;
// Tells the person what the call started, before waiting.
using announceHook = std::function<void(const Env& env, const Global& global, const result& res)>;
// The id of the host terminal to enter after the call; empty for none.
using enterHook = std::function<std::string(const result& res)>;
// Another way to do the operation when the host answered NOT_FOUND (failure, a client::Error):
// answers the result, or throws (the same failure when the hook does not apply).
using notFoundHook = std::function<result(const base::Context& ctx, const client::Client& c,
                                          const rec& request, const std::exception_ptr& failure)>;
// The call of the operation in the command's own way: the plain call (routeRun::call) followed,
// changed or replaced. Throws the call's failure, or a runStop that ends the run as it says.
using sendHook = std::function<result(routeRun& run, const base::Context& ctx, const rec& request)>;
// A step of the run that may ask the person, read the host or fill the request (routeRun::fields);
// throws a runStop to end the run.
using stepHook = std::function<void(routeRun& run)>;
// The limit of the call when no --timeout was given; nothing for --timeout's default.
using limitHook = std::function<std::optional<base::Duration>(const rec& request)>;
// The host's refusal of the call, in its described form, as the command words it.
using refusalHook = std::function<std::exception_ptr(const std::exception_ptr& refusal)>;
// The request's JSON as a dry run prints it, in place of its own: what must not show masked.
using dryRunHook = std::function<std::string(const rec& request)>;
// Words one event of a streamed answer (its data) for a person; it may ask the host for more.
using eventRenderer =
    std::function<void(const reader& rd, std::ostream& out, std::string_view data)>;
// Says on err that the host ended a streamed answer, and why: the data of the stream's last
// "leaving" frame, empty when none came.
using endRenderer = std::function<void(std::ostream& err, std::string_view leaving)>;

struct command {
  routes::Op op;
  // The layout the line is checked against before anything else: the native entry of the
  // command's words (native.h), for a command that has one; null for none.
  const nativeEntry* native = nullptr;
  // The operation needs the resident host; one composed for this command is refused.
  bool resident = false;
  // The command joins a host that runs and never starts one: it tells how the host stands.
  bool joins = false;
  // The operation answers a stream of events, written as they come and with no time limit.
  bool streamed = false;
  // Asked about first as a high-risk write, whatever the route table says of the operation: what
  // it starts cannot be called back (a secret replaced, a connection made, a host restarted).
  bool highRisk = false;
  // The flag that names a project of the account server, by its id or its name; the runner puts
  // the id of a name in its place before the call. Empty: the command names none.
  std::string projectFlag;
  // The project flag counts only as a path field of the request.
  bool projectInPath = false;
  // Assigned before anything else; a path parameter with a preset is no positional argument.
  std::map<std::string, std::string, std::less<>> preset;
  // Assigned after the presets and before the person's flags; help shows them as defaults.
  std::map<std::string, std::string, std::less<>> defaults;
  std::string doc;
  // A value-less flag standing for another flag with a fixed text.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> sugar;
  // The flags that take the positional arguments, in order; empty: the path parameters that have
  // no preset.
  std::vector<std::string> args;
  int optional = 0;  // how many trailing positional arguments may be left out
  enterHook enter;
  prepareHook prepare;
  std::string secret;  // the flag of a setting's value read without echo when left out
  runHook run;
  sayRenderer say;
  readRenderer read;
  // Offered by help and completion; not checked.
  std::map<std::string, std::vector<std::string>, std::less<>> choices;
  std::map<std::string, std::string, std::less<>> zeroes;
  // Extra help text of a flag, by flag or JSON name.
  std::map<std::string, std::string, std::less<>> notes;
  // Value-less flags of the command rather than of its request, with their help words.
  std::map<std::string, std::string, std::less<>> switches;
  verifyHook verify;
  waitHook wait;
  announceHook announce;
  // Alternative commands chosen by the second positional argument.
  std::map<std::string, std::shared_ptr<const command>, std::less<>> alt;
  notFoundHook onNotFound;
  sendHook send;
  // After the request is built and prepared, before the required flags are checked (a dry run
  // too): what the person types without echo, the session's id, what the host gives.
  stepHook fill;
  // Once a dry run would have printed the request, before the call: the questions to the person
  // and what they need of the host. In place of the plain question of a high-risk write, which
  // the hook asks itself when it wants one (routeRun::confirm).
  stepHook ask;
  limitHook limit;
  refusalHook refusal;
  dryRunHook dryRun;
  eventRenderer event;
  endRenderer ended;

  // The command-line words, "noun verb".
  std::string_view words() const { return op.CLI; }
};

// Noun to verb to command.
using commandTree = std::map<std::string, std::map<std::string, command, std::less<>>, std::less<>>;

// The words of one command; they point into the route table, a tree or constant text.
struct commandName {
  std::string_view noun;
  std::string_view verb;
  auto operator<=>(const commandName&) const = default;
};

// The fields that take the command's positional arguments, in order: the fields of its `args`
// that the set has (names without a field passed over), else every path field of the set in the
// set's order but those the command presets.
std::vector<field> positional(const command& c, const fieldSet& fs);

// The risk class of the command: "high-risk-write", "read" or "write".
std::string risk(const command& c);

}  // namespace quav::cli
