// The signed-in person as a session's standing instructions name them.
#pragma once

#include <string>

namespace quav::port {

class People {
 public:
  virtual ~People() = default;
  // The sentence naming the signed-in person's pronouns; empty for none.
  virtual std::string Sentence() = 0;
};

}  // namespace quav::port
