// The paging cursor of skill listings: the listing's project and subject ids as asked and the
// page's last skill id, as unpadded URL-safe base64 of their JSON, with no kind prefix. Read only
// by the skill listings (and their fuzz target).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/record_json.h"

namespace quav::project::service {

struct SkillCursor {
  std::string Project{};
  std::string Subject{};
  std::string ID{};
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"Project", &SkillCursor::Project},
                 base::record_json::Member{"Subject", &SkillCursor::Subject},
                 base::record_json::Member{"ID", &SkillCursor::ID}};
};

std::string EncodeSkillCursor(const SkillCursor& c);

// The cursor of a listing asked with these ids (empty when absent); any other text, a cursor of
// another listing, or one whose id is no skill id, is refused project.cursor_not_from_listing.
SkillCursor ReadSkillCursor(std::string_view text, std::string_view project,
                            std::string_view subject);

}  // namespace quav::project::service
