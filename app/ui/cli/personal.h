// Failures worded for the person at a terminal: a refusal of the host keeps its kind in words and
// its message, but loses the request field and any trailing reason key, which are for scripts and
// logs. Dispatch rewords the failure it returns this way when standard output is a terminal and
// --json was not given; exit codes and the Chinese sentences still see the refusal through it.
//
//   "not found: no such session (id)"  ->  "not found: no such session"
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "base/error.h"

namespace quav::client {
class Error;
}  // namespace quav::client

namespace quav::cli {

// The refusal's code name in lower-case words, ": ", and its message trimmed of white space and of
// every trailing parenthesised snake_case key (" (session_not_found)"), unless removing one would
// leave nothing. The field is never named.
std::string describeForPerson(const client::Error& ce);

// A failure reworded for a person: its text is the new wording, its cause the failure it stands
// for.
class forPerson : public base::Error {
 public:
  forPerson(std::string msg, std::exception_ptr err)
      : base::Error(std::move(msg), std::move(err)) {}
};

// The failure unchanged when it is none or holds no Described refusal; otherwise a forPerson
// whose text is the failure's own with the first occurrence of the refusal's technical wording
// replaced by describeForPerson of it.
std::exception_ptr personal(const std::exception_ptr& err);

}  // namespace quav::cli
