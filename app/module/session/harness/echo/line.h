// The echo line protocol: one JSON object a line, written to the loop-back program and read back
// when it returns. Members are written in a fixed order and left out when empty (but `kind`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::session::harness::echo {

// The goal change a `goal_change` line carries; all four members are always written.
struct LineGoal {
  int64_t Action = 0;
  std::string Objective;
  int64_t Budget = 0;
  bool Automatic = false;

  bool operator==(const LineGoal&) const = default;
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
};

// The line as one JSON object, without a line end.
std::string EncodeLine(const Line& line);

// The line a text holds; nothing when the text is not a JSON object of this shape (a member of
// the wrong type included). Unknown members are ignored; null reads as empty.
std::optional<Line> DecodeLine(std::string_view text);

}  // namespace quav::session::harness::echo
