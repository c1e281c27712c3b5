// The secretary's account-wide settings: the fields the account holds as text under
// "secretary.<key>" and every host also declares in its own secretary module, with their kinds,
// defaults, bounds, checks and labels; and the notation of a watched group chat or topic.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/settings/settings.h"

namespace quav::secretarysettings {

inline constexpr size_t kMaxWatch = 50;
inline constexpr size_t kMaxInstructions = 20000;

// The 25 account-wide fields, in order; each option is applied to every field after its own.
std::vector<settings::Field> Shared(const std::vector<settings::Option>& opts = {});

// The last five of them: hand_<kind> for direct, mention, finished and card, then hand_rules.
std::vector<settings::Field> Handover();

// The label of each arrival kind's hand_ field.
const std::map<std::string, settings::Text, std::less<>>& KindLabels();

// A watched place: a chat, or one topic of a group chat (Topic, its first message's number,
// is 0 for the whole chat).
struct Place {
  std::string Chat;
  int64_t Topic = 0;
  friend bool operator==(const Place&, const Place&) = default;
  friend auto operator<=>(const Place&, const Place&) = default;
};

// Reads "<chat>" or "<chat>:<topic>", white space around it ignored. Throws settings::Refusal
// (ErrInvalidValue) whose text is the reason.
Place ParsePlace(std::string_view text);

}  // namespace quav::secretarysettings
