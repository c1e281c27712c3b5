// What the pass-through to worker sessions shares with its tests.
#pragma once

#include <exception>

namespace quav::secretary::service {

// Whether a give refused so is tried again later: the worker was not at its prompt, a message
// was being sent to it, or nothing was typed and the host cannot now.
bool PassLater(const std::exception& e);

}  // namespace quav::secretary::service
