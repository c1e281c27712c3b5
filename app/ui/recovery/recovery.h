// The recovery states: the few well-known states of the system (the host not answering, signed
// out, the server out of reach, versions apart) that a failure can put a person in, each with
// what is the matter, what to do and the command that does it, in English and Chinese.
//
// The states come from states.json beside this file, turned into a constant table when the
// program is built: nothing is read or built when it starts, and the table may be read from any
// thread.
//
//   if (const recovery::State* s = recovery::Of(recovery::OfError(e))) err << s->Line(true);
//
// OfError finds the first host-client refusal in the failure's chain by code, field and message,
// else the client's ErrDeviceUnavailable mark. A states.json that does not decode fails the build.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace quav::recovery {

// One recovery state. The workbench members are carried for a web page; the command line reads
// the others.
struct State {
  std::string_view ID;     // the state's name
  std::string_view SayEn;  // what is the matter
  std::string_view SayZh;
  std::string_view NextEn;  // what to do
  std::string_view NextZh;
  std::string_view NextWebEn;  // what to do, as a page of the workbench says it; often empty
  std::string_view NextWebZh;
  std::string_view CLI;  // the command that does it
  std::string_view Web;  // the workbench's action that does it

  // SayEn, " — ", NextEn, and with with_cli and a command ": " and the command.
  std::string Line(bool with_cli) const;
  // The same in Chinese, the command after a full-width colon.
  std::string LineZh(bool with_cli) const;
};

// Every state, in the order of states.json.
std::span<const State> States();

// The state of that id; null when there is none (the empty id included).
const State* Of(std::string_view id);

// The id of the recovery state a failure puts the person in, or empty when none applies: a
// typed refusal of the host client by its code, field and message, or the client's mark that
// the host did not answer. host_restarted is never chosen here. A null failure has none.
std::string_view OfError(const std::exception_ptr& e);
std::string_view OfError(const std::exception& e);

}  // namespace quav::recovery
