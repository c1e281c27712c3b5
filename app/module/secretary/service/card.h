// One item of a batch turn of the secretary: what the batch shows of it, and what runs once the
// turn that carried it was given (ack) or at the end of the round either way (release).
#pragma once

#include <functional>
#include <string>

namespace quav::secretary::service {

struct Card {
  std::string Kind;
  std::string Ref;
  std::string Version;
  std::string Title;
  std::string Body;
  std::function<void()> Ack;      // none: nothing to settle
  std::function<void()> Release;  // none: nothing held
};

}  // namespace quav::secretary::service
