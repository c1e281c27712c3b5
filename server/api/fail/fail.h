// The typed error with which every operation of the host's API refuses a request.
//
// An Error carries a code, a reason (a stable key, named arguments and the English sentence made
// from a template), the request field at fault, an optional retry-after, an optional cause that
// never travels, and what became of the input the refused request carried. Errors and reasons
// are immutable once built and may be shared freely between threads.
//
// Modules build errors with the catalogue's constructors (server/api/fail/catalogue.h, one per
// reason key) and throw them; callers recognise a kind of failure by its key:
//
//   catch (const std::exception& e) {
//     if (fail::Is(e, fail::CommonInternal())) ...
//   }
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quav::api {
enum class Code : int64_t;
struct Error;
struct Reason;
}  // namespace quav::api

namespace quav::fail {

class Error;
class Reason;

// A value printed with %v, in its natural text: a text unchanged, an integer in decimal, true or
// false, a duration as base::FormatDuration writes it, an error as its text. Its constructors
// are implicit on purpose: constructors take any of these where the catalogue says %v.
class Value {
 public:
  Value(std::string_view text) : text_(text) {}
  Value(const char* text) : text_(text) {}
  Value(std::string text) : text_(std::move(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) : text_(std::to_string(n)) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : text_(base::FormatDuration(std::chrono::duration_cast<base::Duration>(d))) {}
  Value(const std::exception& e) : text_(e.what()) {}
  Value(const std::exception_ptr& e) : text_(base::TextOf(e)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// One named argument of a reason, its value already formatted as text. When the argument
// stands for a nested reason, Part is that reason and Value its English.
struct Arg {
  std::string Name;
  std::string Value;
  std::shared_ptr<const fail::Reason> Part;
};

namespace internal {
std::shared_ptr<const Reason> say(std::string key, std::string_view english, std::vector<Arg> args);
std::shared_ptr<const Reason> reasonFrom(const api::Reason* record, std::string english);
Error refuse(api::Code code, std::string field, std::shared_ptr<const Reason> reason);
}  // namespace internal

// Why a request was refused. Only ever held as std::shared_ptr<const Reason>; made by the
// catalogue's constructors, Plain and FromContract.
class Reason : public std::enable_shared_from_this<Reason> {
  struct Made {
    explicit Made() = default;
  };

 public:
  Reason(Made, std::string key, std::vector<fail::Arg> args, std::string english)
      : Key(std::move(key)), Args(std::move(args)), English(std::move(english)) {}

  // The reason key: the module, a point and lower-case words (empty only for a plain reason).
  const std::string Key;
  // The named arguments in the constructor's order (after a trip over the wire, by name).
  const std::vector<fail::Arg> Args;
  // The English template with its placeholders filled.
  const std::string English;

  // The Value of the first argument with that name; empty text when there is none.
  std::string Arg(std::string_view name) const;
  const std::string& String() const { return English; }
  // An error with that code and field, this reason and its English as the message.
  fail::Error Refusal(api::Code code, std::string field) const;
  // The wire reason record; none for a plain reason (no key).
  std::shared_ptr<api::Reason> Contract() const;

 private:
  friend std::shared_ptr<const Reason> Plain(std::string text);
  friend std::shared_ptr<const Reason> internal::say(std::string, std::string_view,
                                                     std::vector<fail::Arg>);
  friend std::shared_ptr<const Reason> internal::reasonFrom(const api::Reason*, std::string);
};

// A reason with no key and no arguments whose English is the text.
std::shared_ptr<const Reason> Plain(std::string text);

class Error : public base::Error {
 public:
  // The kind of failure; the catalogue uses 1 (INVALID_ARGUMENT) to 11 (RESOURCE_EXHAUSTED).
  api::Code Code() const noexcept { return code_; }
  // Never null for an error made by this package.
  const std::shared_ptr<const fail::Reason>& Reason() const noexcept { return reason_; }
  // The request field at fault, with points between nesting levels; empty for none.
  const std::string& Field() const noexcept { return field_; }
  const std::string& Message() const noexcept { return message_; }
  // Zero or less: no hint.
  base::Duration RetryAfter() const noexcept { return retry_after_; }
  // 0 not stated; 1 the input never reached the agent; 2 it may or may not have.
  uint8_t InputEffect() const noexcept { return input_effect_; }
  // The lower-level failure behind this one; it never travels on the wire.
  const std::exception_ptr& Cause() const noexcept { return cause(); }
  const std::exception_ptr& Unwrap() const noexcept { return cause(); }

  // The reason's key; empty when there is no reason.
  const std::string& Key() const noexcept;
  // Whether the first Error in the target's chain is another error of this kind (equal,
  // non-empty keys). The target being this very object is no match here: fail::Is below
  // reports identity before it asks.
  bool Is(const std::exception& target) const noexcept;

  // Copies with the cause, the input effect or the retry-after set; this error stays as it is.
  Error Because(std::exception_ptr cause) const;
  Error Input(uint8_t input_effect) const;
  Error After(base::Duration retry_after) const;

  // The wire error record.
  std::shared_ptr<api::Error> Contract() const;

 private:
  Error(api::Code code, std::shared_ptr<const fail::Reason> reason, std::string field,
        std::string message, base::Duration retry_after, uint8_t input_effect,
        std::exception_ptr cause);

  friend Error internal::refuse(api::Code, std::string, std::shared_ptr<const fail::Reason>);
  friend std::optional<Error> FromContract(const api::Error* record);

  api::Code code_;
  std::shared_ptr<const fail::Reason> reason_;
  std::string field_;
  std::string message_;
  base::Duration retry_after_{0};
  uint8_t input_effect_ = 0;
};

// A typed error rebuilt from the wire record; none for none. Arguments come back sorted by name.
std::optional<Error> FromContract(const api::Error* record);

// Whether the held failure is of the sample's kind: each link of its chain of causes is first
// compared with the sample for identity, then, when it is an Error, asked Is with the sample.
bool Is(const std::exception& held, const Error& sample) noexcept;
bool Is(const std::exception_ptr& held, const Error& sample) noexcept;

}  // namespace quav::fail
