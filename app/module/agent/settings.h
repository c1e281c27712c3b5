// The "agents" settings module: how many agents this device hosts and skills each enables, the
// bytes of skill instructions a run starts with, the older table of offered agents (read once
// into agents) and one retired key still accepted.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "base/record_json.h"
#include "server/pkg/settings/settings.h"

namespace quav::agent {

// One row of agents.offered: an agent of a folder (its project) and harness.
struct OfferedRow {
  std::string Project;
  std::string Harness;
  std::string Description;  // left out when empty

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"project", &OfferedRow::Project},
      base::record_json::Member{"harness", &OfferedRow::Harness},
      base::record_json::Member{"description", &OfferedRow::Description,
                                base::record_json::kOmitEmpty},
  };
  bool operator==(const OfferedRow&) const = default;
};

// The module, declared once on first use and read-only afterwards: five keys in their order.
const std::shared_ptr<const settings::Module>& Settings();

}  // namespace quav::agent
