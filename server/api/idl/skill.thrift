// The skill family: instruction documents of one scope that Agents select.

include "common.thrift"

// One skill.
struct Skill {
  1: string id
  2: string name
  3: string description
  4: string content
  5: string project_id
  6: string subject_id
  7: bool can_manage
  8: string version
  9: string created_at
  10: string updated_at
}

// One page of one scope's skills.
struct ListSkillsRequest {
  /// the Project whose skills are listed
  1: optional string project_id
  /// the Subject whose skills are listed; with neither id, the caller's personal skills
  2: optional string subject_id
  /// the next_cursor of the page before; absent for the first page
  3: optional string cursor
  /// the most skills wanted on the page
  4: optional i32 limit
}

struct ListSkillsResult {
  1: list<Skill> items
  2: PageInfo page
  3: bool can_manage
}

struct GetSkillRequest {
  1: string id (path)
}

// The answer of GetSkill, CreateSkill and UpdateSkill.
struct SkillResult {
  1: Skill skill
  2: optional Receipt receipt
}

struct CreateSkillRequest {
  1: WriteMeta write_meta
  /// the new skill's name
  2: string name
  /// its instructions, in Markdown
  3: string content
  /// its description
  4: optional string description
  /// the Project to make it in
  5: optional string project_id
  /// the Subject to make it in; with neither id, a personal skill
  6: optional string subject_id
}

// Only the optional fields that are present change.
struct UpdateSkillRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// a new name
  3: optional string name
  /// a new description
  4: optional string description
  /// new instructions, in Markdown
  5: optional string content
  /// the version the caller last read; a skill that has moved past it is refused VERSION_CONFLICT
  6: optional string expected_version
}

// A DELETE has no body, so this request carries a bare command_id in place of write_meta; all of it
// but the id travels in the query.
struct DeleteSkillRequest {
  1: string id (path)
  2: string command_id
  /// the version the caller last read
  3: optional string expected_version
  /// true: take the skill off every Agent that selects it, telling their owners, then delete it;
  /// without it, a skill that an Agent selects is refused FAILED_PRECONDITION
  4: optional bool unselect
}

struct DeleteSkillResult {
  1: Receipt receipt
  2: optional i32 unselected
}

// One Agent that selects a skill.
struct SkillUse {
  1: string owner
  2: string agent
}

struct ListSkillUsesRequest {
  1: string id (path)
}

// What a delete would touch, shown before it.
struct ListSkillUsesResult {
  1: list<SkillUse> agents
  2: list<SkillUse> unknown
}

// A look at a public GitHub address, which makes nothing.
struct PreviewGitHubSkillRequest {
  /// the address: a repository, or a ref and a folder in it
  1: string url
}

// The place that was read.
struct GitHubSkillSource {
  1: string owner
  2: string repo
  3: string ref
  4: string path
  5: string url
}

// The skill that the place holds in its own SKILL.md, in the three fields that CreateSkillRequest
// takes.
struct GitHubSkill {
  1: string name
  2: string description
  3: string content
}

// A folder under the place that holds a SKILL.md of its own.
struct GitHubSkillCandidate {
  1: string path
  2: string url
}

struct PreviewGitHubSkillResult {
  1: GitHubSkillSource source
  2: optional GitHubSkill skill
  3: list<GitHubSkillCandidate> candidates
  4: bool more
}
