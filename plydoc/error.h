// The library's one failure type: a code (one of fourteen), a message and an optional cause.
// Its text is the code, ": " and the message. Callers tell failures apart by the code alone.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plydoc {

inline constexpr std::string_view E_NO_ENTRYPOINT = "E_NO_ENTRYPOINT";
inline constexpr std::string_view E_MULTIPLE_ENTRYPOINTS = "E_MULTIPLE_ENTRYPOINTS";
inline constexpr std::string_view E_PARSE = "E_PARSE";
inline constexpr std::string_view E_INCLUDE = "E_INCLUDE";
inline constexpr std::string_view E_INCLUDE_CYCLE = "E_INCLUDE_CYCLE";
inline constexpr std::string_view E_SUBSTITUTION = "E_SUBSTITUTION";
inline constexpr std::string_view E_MISSING_VAR = "E_MISSING_VAR";
inline constexpr std::string_view E_ENV_CONFLICT = "E_ENV_CONFLICT";
inline constexpr std::string_view E_PATH = "E_PATH";
inline constexpr std::string_view E_EDIT = "E_EDIT";
inline constexpr std::string_view E_UNSUPPORTED_EDIT = "E_UNSUPPORTED_EDIT";
inline constexpr std::string_view E_STALE_PLAN = "E_STALE_PLAN";
inline constexpr std::string_view E_LOCKED = "E_LOCKED";
inline constexpr std::string_view E_WRITE = "E_WRITE";

class Error : public quav::base::Error {
 public:
  // A failure without a cause.
  Error(std::string_view code, std::string msg);
  // A failure wrapping another: the message is msg, ": " and the cause's text.
  Error(std::string_view code, std::string msg, std::exception_ptr cause);

  const std::string& Code() const noexcept { return code_; }
  const std::string& Msg() const noexcept { return msg_; }

 private:
  std::string code_;
  std::string msg_;
};

// Formatting shortcuts: errorf(code, fmt, args...) and wrapf(code, cause, fmt, args...).
template <class... A>
Error errorf(std::string_view code, fmt::format_string<A...> f, A&&... args) {
  return Error(code, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
Error wrapf(std::string_view code, std::exception_ptr cause, fmt::format_string<A...> f,
            A&&... args) {
  return Error(code, fmt::format(f, std::forward<A>(args)...), std::move(cause));
}

// The code of the first plydoc::Error in the failure's chain, or "" when there is none.
std::string CodeOf(const std::exception& e);
std::string CodeOf(const std::exception_ptr& e);

}  // namespace plydoc
