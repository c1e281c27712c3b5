// The build's version, in an object of its own: a program that defines versionText itself (the
// tests' next release) is linked from the same objects without this one.
#include <string>

#include "app/cmd/quav/entry.h"

#ifndef QUAV_VERSION
#define QUAV_VERSION "v0.0.100+000000000000"
#endif

namespace quav::cmd {

const std::string& versionText() {
  static const std::string v = QUAV_VERSION;
  return v;
}

}  // namespace quav::cmd
