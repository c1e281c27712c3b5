// The signed-in person as a session's standing instructions name them.
#pragma once

#include <string>

namespace quav::port {

// The signed-in person's username and pronoun number (0 none); empty when no one is signed in.
struct SignedInPerson {
  std::string Username{};
  int Pronouns = 0;
};

class People {
 public:
  virtual ~People() = default;
  // The sentence naming the signed-in person's pronouns; empty for none.
  virtual std::string Sentence() = 0;
  // The signed-in person; empty when signed out.
  virtual SignedInPerson Person() = 0;
};

}  // namespace quav::port
