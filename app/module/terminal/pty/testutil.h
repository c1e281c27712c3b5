// Shells for the tests of the terminal packages above this one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/module/terminal/pty/shells.h"

namespace quav::terminal::pty::testing {

// Shells of the given program, each ended 300ms after its Ctrl-C: short enough for a test that
// waits out the grace, long enough for a shell that obeys.
inline std::shared_ptr<Shells> TestShells(std::string shell = "/bin/sh") {
  Options o;
  o.Shell = std::move(shell);
  o.StopGrace = std::chrono::milliseconds(300);
  return std::make_shared<Shells>(o);
}

}  // namespace quav::terminal::pty::testing
