/*
 * Builds the failure types and answers questions about a chain of causes. The exception_ptr forms
 * of Is and IsErrno unwrap the pointer through WithFailure and call the reference forms, which
 * walk the chain through FindInChain. A null pointer or a non-std exception therefore answers
 * false.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quav::base {

Error::Error(std::string text) : text_(std::move(text)) {}

// Keeps the sentinel's address, so the sentinel must outlive the error and its copies.
Error::Error(const Sentinel& kind) : text_(kind.text), kind_(&kind) {}

Error::Error(const Sentinel& kind, std::string text) : text_(std::move(text)), kind_(&kind) {}

Error::Error(std::string text, std::exception_ptr cause)
    : text_(std::move(text)), cause_(std::move(cause)) {}

Error::Error(const Sentinel& kind, std::string text, std::exception_ptr cause)
    : text_(std::move(text)), kind_(&kind), cause_(std::move(cause)) {}

ErrnoError::ErrnoError(std::string what, int err)
    : Error(what + ": " + std::strerror(err)), err_(err) {}

std::string TextOf(const std::exception_ptr& e) {
  if (!e) return "";
  // An exception_ptr can't be inspected directly; rethrowing it gives access to the object.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown failure";
}

bool Is(const std::exception& e, const Sentinel& s) noexcept {
  // IsKind is virtual, so a subclass's wider answer counts at every link.
  return FindInChain(e, [&](const std::exception& x) {
           auto* err = dynamic_cast<const Error*>(&x);
           return err != nullptr && err->IsKind(s);
         }) != nullptr;
}

bool Is(const std::exception_ptr& e, const Sentinel& s) noexcept {
  return WithFailure(e, [&](const std::exception& x) { return Is(x, s); });
}

bool IsErrno(const std::exception& e, int err) noexcept {
  return FindInChain(e, [&](const std::exception& x) {
           auto* sys = dynamic_cast<const ErrnoError*>(&x);
           return sys != nullptr && sys->err() == err;
         }) != nullptr;
}

bool IsErrno(const std::exception_ptr& e, int err) noexcept {
  return WithFailure(e, [&](const std::exception& x) { return IsErrno(x, err); });
}

void Fatal(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quav::base
