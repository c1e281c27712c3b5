// The skills an agent reads: a skills folder holds skill folders, each with a SKILL.md whose
// front matter may name the skill and describe it. Only the keys `name` and `description` are
// read, with the small subset of YAML those two values need; no YAML library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/capability.h"

namespace quav::session::harness::skillfile {

// Skill files larger than this are listed but not read.
inline constexpr int64_t kMaxSkillBytes = 256 * 1024;

struct ReadResult {
  std::vector<Skill> skills;  // depth first, names in order within each folder
  bool more = false;          // there were more than `max`
};

// Walks `folder` `depth` levels deep (1: its direct children only) for skill folders, looking
// into folders whose names begin with "." only when `hidden`, and returns at most `max` skills.
// Paths are given as `prefix`/<folder below the skills folder>/SKILL.md. A missing folder gives
// no skills; a folder that cannot be examined or listed throws its failure, one that is not a
// folder throws base::Error "<folder> is not a folder". A skill that cannot be read is listed
// with its Error set. Linked folders are followed and each real folder is walked once; the
// files themselves are read only from inside `folder` and never through a final link.
ReadResult Read(const std::string& folder, std::string_view prefix, int depth, bool hidden,
                int max);

struct FrontMatter {
  std::string name;
  std::string description;
};

// The name and description of a SKILL.md's front matter; both empty without one.
FrontMatter Front(std::string_view text);

}  // namespace quav::session::harness::skillfile
