// The harnesses this host is configured with and what their adapters take, for a module that
// chooses one to run.
#pragma once

#include <string>
#include <vector>

namespace quav::port {

// A configured harness, with what its adapter takes.
struct HarnessOffer {
  std::string Name;
  std::string Adapter;
  bool Available = false;
  std::string Reason;                 // why not, when not Available
  std::vector<std::string> Profiles;  // the profiles this device keeps for it
  bool Adapted = false;               // this host has its adapter; the fields below are its
  bool Model = false;                 // a model may be named
  std::vector<std::string> Efforts;   // another effort is refused
  std::vector<std::string> Modes;     // the modes it runs in; empty: any
  bool ModeKept = false;
};

class HarnessOffers {
 public:
  virtual ~HarnessOffers() = default;
  // Throws when they cannot be listed.
  virtual std::vector<HarnessOffer> Offered() = 0;
};

}  // namespace quav::port
