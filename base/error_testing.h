// Assertions for tests on the failure a call throws: that it is the failure meant, told by its
// sentinel, its errno or its text, and not just any failure at all.
//
//   EXPECT_TRUE(base::Throws([&] { p->Resize(10, 10); }, ErrPtyClosed));
//   EXPECT_TRUE(base::ThrowsErrno([&] { Log::Open(dir); }, ENOENT));
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quav::base {

// The failure fn throws; null when it returns.
inline std::exception_ptr Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The text of the failure fn throws; empty when it returns.
inline std::string FailureText(const std::function<void()>& fn) { return TextOf(Thrown(fn)); }

// Whether fn throws a failure of the kind (anywhere in its chain of causes).
inline ::testing::AssertionResult Throws(const std::function<void()>& fn, const Sentinel& kind) {
  std::exception_ptr e = Thrown(fn);
  if (!e) return ::testing::AssertionFailure() << "no failure; want \"" << kind.text << "\"";
  if (Is(e, kind)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "failed with \"" << TextOf(e) << "\"; want \"" << kind.text << "\"";
}

// Whether fn throws a failed system call with that errno (anywhere in its chain of causes).
inline ::testing::AssertionResult ThrowsErrno(const std::function<void()>& fn, int err) {
  std::exception_ptr e = Thrown(fn);
  if (!e) return ::testing::AssertionFailure() << "no failure; want errno " << err;
  const auto* sys = As<ErrnoError>(e);
  if (sys != nullptr && sys->err() == err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with \"" << TextOf(e) << "\"; want errno " << err;
}

// Whether fn throws a base::Error whose text holds `says`, for the failures that have no kind
// of their own and are told by what they say.
inline ::testing::AssertionResult ThrowsText(const std::function<void()>& fn,
                                             std::string_view says) {
  std::exception_ptr e = Thrown(fn);
  if (!e) return ::testing::AssertionFailure() << "no failure; want \"" << says << "\"";
  if (As<Error>(e) != nullptr && TextOf(e).find(says) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "failed with \"" << TextOf(e) << "\"; want \"" << says << "\"";
}

}  // namespace quav::base
