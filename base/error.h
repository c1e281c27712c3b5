// Failures as exceptions. Every failure of the program derives from base::Error: it carries its
// text, an optional wrapped cause and an optional sentinel kind. base::Is tells a sentinel by
// identity anywhere in the chain of causes, never by text.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace quav::base {

// A fixed kind of failure, recognised by its address. Declare them as
//   inline constexpr base::Sentinel ErrClosed{"store: closed"};
// so that every translation unit sees the one object.
struct Sentinel {
  const char* text;
};

class Error : public std::exception {
 public:
  explicit Error(std::string text);
  // A failure of a sentinel kind; its text defaults to the sentinel's own.
  explicit Error(const Sentinel& kind);
  Error(const Sentinel& kind, std::string text);
  // A failure that wraps another: `text` is the whole text (callers put the cause's text in it
  // where they want it, as "doing x: " + cause); the cause stays reachable for Is and As.
  Error(std::string text, std::exception_ptr cause);
  Error(const Sentinel& kind, std::string text, std::exception_ptr cause);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  const Sentinel* kind() const noexcept { return kind_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

  // Whether this failure itself (not its causes) is of the kind. Subclasses may widen it.
  virtual bool IsKind(const Sentinel& s) const noexcept { return kind_ == &s; }

 private:
  std::string text_;
  const Sentinel* kind_ = nullptr;
  std::exception_ptr cause_;
};

// A failed system call: its text is "<what>: <strerror(errno)>" and it keeps the errno.
class ErrnoError : public Error {
 public:
  ErrnoError(std::string what, int err);
  int err() const noexcept { return err_; }

 private:
  int err_;
};

// The text of any exception (what()), or "unknown failure" for a non-std exception.
std::string TextOf(const std::exception_ptr& e);

// fn's answer for the failure e holds, which lives as long as e does; a value-initialised answer
// (false, nullptr) when e is null or holds no std::exception. The exception_ptr forms of the
// questions asked of a chain are written with it.
template <class Fn>
auto WithFailure(const std::exception_ptr& e, Fn fn) noexcept
    -> decltype(fn(std::declval<const std::exception&>())) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return fn(x);
  } catch (...) {
  }
  return {};
}

// Whether the failure or any cause in its chain is of the sentinel kind.
bool Is(const std::exception& e, const Sentinel& s) noexcept;
bool Is(const std::exception_ptr& e, const Sentinel& s) noexcept;

// Whether the failure or any cause in its chain is a failed system call with that errno.
bool IsErrno(const std::exception& e, int err) noexcept;
bool IsErrno(const std::exception_ptr& e, int err) noexcept;

// The first link of the chain that starts at e (e itself first, then each wrapped cause) that
// `pred` accepts, or nullptr. The pointer is valid while e (and the exception_ptr chain it holds)
// lives. Every walk of a chain goes through here.
template <class Pred>
const std::exception* FindInChain(const std::exception& e, Pred pred) noexcept {
  const std::exception* cur = &e;
  while (cur != nullptr) {
    if (pred(*cur)) return cur;
    auto* err = dynamic_cast<const Error*>(cur);
    if (err == nullptr || !err->cause()) return nullptr;
    try {
      std::rethrow_exception(err->cause());
    } catch (const std::exception& inner) {
      // exception_ptr keeps the object alive while the chain holds it.
      cur = &inner;
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

// The first failure of type E in the chain that starts at e (e itself first), or nullptr.
// The pointer is valid while e (and the exception_ptr chain it holds) lives.
template <class E>
const E* As(const std::exception& e) noexcept {
  return dynamic_cast<const E*>(FindInChain(
      e, [](const std::exception& x) { return dynamic_cast<const E*>(&x) != nullptr; }));
}

template <class E>
const E* As(const std::exception_ptr& e) noexcept {
  return WithFailure(e, [](const std::exception& x) { return As<E>(x); });
}

// A programming fault (a bad declaration, a read of an undeclared setting): prints the message
// on standard error and aborts the program. Tests catch it with EXPECT_DEATH.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace quav::base
