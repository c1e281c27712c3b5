/*
 * Keeps a failure's code and message in fields beside the combined text given to the base class,
 * so CodeOf reads the code off the Error it finds.
 */
#include "plydoc/error.h"

namespace plydoc {

// The base is initialised before msg_, so msg is formatted before it is moved.
Error::Error(std::string_view code, std::string msg)
    : quav::base::Error(fmt::format("{}: {}", code, msg)), code_(code), msg_(std::move(msg)) {}

Error::Error(std::string_view code, std::string msg, std::exception_ptr cause)
    : quav::base::Error(fmt::format("{}: {}: {}", code, msg, quav::base::TextOf(cause)), cause),
      code_(code),
      msg_(msg + ": " + quav::base::TextOf(cause)) {}

std::string CodeOf(const std::exception& e) {
  auto* p = quav::base::As<Error>(e);
  return p ? p->Code() : std::string();
}

std::string CodeOf(const std::exception_ptr& e) {
  auto* p = quav::base::As<Error>(e);
  return p ? p->Code() : std::string();
}

}  // namespace plydoc
