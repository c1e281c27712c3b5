// The echo line protocol: one JSON object a line, written to the loop-back program and read back
// when it returns. Members are written in a fixed order and left out when empty (but `kind`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_json.h"

namespace quav::session::harness::echo {

// The goal change a `goal_change` line carries; all four members are always written.
struct LineGoal {
  int64_t Action = 0;
  std::string Objective;
  int64_t Budget = 0;
  bool Automatic = false;

  bool operator==(const LineGoal&) const = default;

  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"Action", &LineGoal::Action},
                 base::record_json::Member{"Objective", &LineGoal::Objective},
                 base::record_json::Member{"Budget", &LineGoal::Budget},
                 base::record_json::Member{"Automatic", &LineGoal::Automatic}};
};

struct Line {
  std::string Kind;
  std::string Turn;
  std::string Text;
  std::string Host;
  std::string Memory;
  std::vector<std::string> Refs;
  std::string Injection;
  std::string DeviceMemory;
  std::string From;
  std::string FromAgent;
  std::string Quote;
  std::string QuoteOf;
  std::string SessionRefsBlock;
  std::vector<std::string> SessionRefs;
  std::string PeopleBlock;
  std::vector<std::string> People;
  std::string Request;
  std::string Answer;
  std::string Control;
  std::string Model;
  std::string Effort;
  std::optional<LineGoal> Goal;

  bool operator==(const Line&) const = default;

  // Wire order.
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"kind", &Line::Kind},
      base::record_json::Member{"turn", &Line::Turn, base::record_json::kOmitEmpty},
      base::record_json::Member{"text", &Line::Text, base::record_json::kOmitEmpty},
      base::record_json::Member{"host", &Line::Host, base::record_json::kOmitEmpty},
      base::record_json::Member{"memory", &Line::Memory, base::record_json::kOmitEmpty},
      base::record_json::Member{"refs", &Line::Refs, base::record_json::kOmitEmpty},
      base::record_json::Member{"injection", &Line::Injection, base::record_json::kOmitEmpty},
      base::record_json::Member{"device_memory", &Line::DeviceMemory,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"from", &Line::From, base::record_json::kOmitEmpty},
      base::record_json::Member{"from_agent", &Line::FromAgent, base::record_json::kOmitEmpty},
      base::record_json::Member{"quote", &Line::Quote, base::record_json::kOmitEmpty},
      base::record_json::Member{"quote_of", &Line::QuoteOf, base::record_json::kOmitEmpty},
      base::record_json::Member{"session_refs_block", &Line::SessionRefsBlock,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"session_refs", &Line::SessionRefs, base::record_json::kOmitEmpty},
      base::record_json::Member{"people_block", &Line::PeopleBlock, base::record_json::kOmitEmpty},
      base::record_json::Member{"people", &Line::People, base::record_json::kOmitEmpty},
      base::record_json::Member{"request", &Line::Request, base::record_json::kOmitEmpty},
      base::record_json::Member{"answer", &Line::Answer, base::record_json::kOmitEmpty},
      base::record_json::Member{"control", &Line::Control, base::record_json::kOmitEmpty},
      base::record_json::Member{"model", &Line::Model, base::record_json::kOmitEmpty},
      base::record_json::Member{"effort", &Line::Effort, base::record_json::kOmitEmpty},
      base::record_json::Member{"goal", &Line::Goal, base::record_json::kOmitEmpty},
  };
};

// The line as one JSON object, without a line end.
std::string EncodeLine(const Line& line);

// The line a text holds; nothing when the text is not a JSON object of this shape (a member of
// the wrong type included). Unknown members are ignored; null reads as empty.
std::optional<Line> DecodeLine(std::string_view text);

}  // namespace quav::session::harness::echo
