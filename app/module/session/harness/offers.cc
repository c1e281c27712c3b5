/*
 * Lists the configured harnesses in the table's order, each joined with the features of its
 * adapter when one is found.
 */
#include "app/module/session/harness/offers.h"

#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/context.h"

namespace quav::session::harness {

std::vector<port::HarnessOffer> Offers::Offered() {
  std::vector<port::HarnessOffer> out;
  for (const Info& h : table_->List(base::Context())) {
    port::HarnessOffer o{.Name = h.Name,
                         .Adapter = h.Adapter,
                         .Available = h.Available,
                         .Reason = h.Reason,
                         .Profiles = h.Profiles};
    // Without adapters, or with none found for this name, the harness is still listed, and Adapted
    // and the feature fields keep their defaults.
    if (const auto a = adapters_ != nullptr ? adapters_->Find(h.Adapter) : nullptr) {
      const Features ft = a->Features();
      o.Adapted = true;
      o.Model = ft.Model;
      o.Efforts = ft.Efforts;
      o.Modes = ft.Modes;
      o.ModeKept = ft.ModeKept;
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace quav::session::harness
