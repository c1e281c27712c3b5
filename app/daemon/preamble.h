// The standing instructions the host gives a session's agent: the session preamble (who the agent
// works for, the session's facts in a session block, how to read the host's blocks, the plugins'
// and the hosted agent's own instructions) and the skill instructions of the hosted agent's
// enabled skills.
//
// The collaborators are other modules' readers, each optional: without the records module there
// is no place and no skill reader, without the account link no pronouns, without the agents
// module no agent texts and no skills. Nothing here keeps state; every call reads them afresh.
//
// The host's prompt set (prompts/*.tmpl) is embedded in the program and parsed on first use, when
// Host::Open makes it, so that a command line that opens no host never parses it. Every value from
// other people is escaped with harness::BlockValue, so that it can neither close the session block
// nor forge another.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/agent_texts.h"
#include "app/port/link.h"
#include "app/port/preamble_records.h"

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::fail {
class Error;
}  // namespace quav::fail

namespace quav::prompt {
class Set;
}  // namespace quav::prompt

namespace quav::session::model {
struct Session;
}  // namespace quav::session::model

namespace quav::daemon {

// The host's own prompt set (prompts/*.tmpl: "people" and "preamble"), parsed once, on the first
// call (Host::Open makes it, so a command line that opens no host never parses them); a
// template that does not parse stops the program with its message.
const prompt::Set& Prompts();

// The pronoun words of the account's pronoun number: "he/him" (1), "she/her" (2), "they/them"
// (3), else empty.
std::string PronounWords(int pronouns);
// The "people" template for the signed-in person: one sentence naming their pronouns when both
// are known, else empty.
std::string PeopleText(std::string_view owner, std::string_view pronouns);

// The "people" sentence of the account's signed-in person.
std::string PeopleSentence(port::SignedIn& account);

// The readers of other modules that the preamble and the skill instructions use; each may be
// absent, and then the facts it would give are left out.
struct PreambleSources {
  // The records module's place of a session and its skill reader.
  port::PreambleRecords* Records = nullptr;
  // The account link's signed-in account; shared, since the sources are copied into each use.
  std::shared_ptr<port::SignedIn> Account{};
  // The agents module's texts and enabled skills of an agent.
  port::AgentTexts* Agents = nullptr;
  // agents.skill_prompt_max_bytes, read at each use; 65536 when absent.
  std::function<int64_t()> SkillPromptMaxBytes{};
};

// What the preamble is made of, gathered from the session and the collaborators.
struct PreambleFacts {
  std::string Session{};
  std::string Title{};
  std::string Workdir{};
  std::string AgentName{};
  std::string Project{};
  std::string Subject{};
  bool HasWorktree = false;
  std::string Repository{};
  std::string Base{};
  std::string BaseCommit{};
  std::string ForkedFrom{};
  std::string Clone{};
  bool FetchFailed = false;
  bool HasFetchedAt = false;
  int64_t FetchedAt = 0;  // epoch milliseconds
  bool HasPullRequest = false;
  std::string PullRequest{};
  std::string PullRequestHead{};
  std::string PullRequestBase{};
  std::vector<std::string> Given{};
  // From the collaborators.
  bool HasPlace = false;
  port::PreamblePlace Where;
  port::SignedInPerson Person;
  port::AgentText Agent;
};

// The values the "preamble" template reads. Values that come from other people are already
// escaped for a block (harness::BlockValue); Given and Instructions stand as they are.
struct PreambleView {
  std::string Who{};
  std::string Session{};
  std::string Title{};
  bool Chat = false;
  bool ProjectKnown = false;
  bool Relayed = false;
  std::vector<std::string> Given{};
  std::string Agent{};
  std::string AgentName{};
  std::string AgentDescription{};
  std::string HandedBy{};
  std::string Pronouns{};
  std::string Project{};
  std::string ProjectName{};
  std::string Org{};
  std::string Subject{};
  std::string SubjectTitle{};
  std::string SubjectDoc{};
  std::string Workdir{};
  std::string Worktree{};
  std::string WorktreeBase{};
  std::string WorktreeCommit{};
  std::string WorktreeForkedFrom{};
  std::string Instructions{};
  std::string WorktreeClone{};
  std::string WorktreeFetchedAt{};
  bool WorktreeFetched = false;
  std::string PullRequest{};
  std::string PullRequestHead{};
  std::string PullRequestBase{};
};

// The facts of a session: its own, then the place, the pronouns and the agent's texts from the
// collaborators there are. Never throws: a collaborator that fails leaves its facts empty.
PreambleFacts GatherPreambleFacts(const PreambleSources& src, const std::vector<std::string>& given,
                                  const session::model::Session& s);
// The facts as the template reads them.
PreambleView View(const PreambleFacts& f);
// The preamble written from the facts: the template's output less all trailing line feeds.
std::string WritePreamble(const PreambleFacts& f);
// The preamble of a session, given the plugins' non-empty tool instructions in order.
std::string Preamble(const PreambleSources& src, const std::vector<std::string>& given,
                     const session::model::Session& s);

// The text on one line: runs of white space to one space, the ends trimmed.
std::string OneLine(std::string_view s);
// The first line (split at "\n") not blank once trimmed, trimmed; empty when there is none.
std::string FirstLine(std::string_view s);
// Trimmed of white space, then of every trailing ".".
std::string TrimStop(std::string_view s);

// The skill instructions of a session's hosted agent: a heading and one section per enabled
// skill of the session's project and subject, or empty. Throws the typed failures: the agents
// module's failure as it is, "daemon.skills_unavailable" without a skill reader,
// SkillUnavailable for a skill that cannot be read, and "daemon.enabled_skills_exceed_agents_skill"
// when the whole text would pass agents.skill_prompt_max_bytes (it is never cut).
std::string SkillInstructions(const PreambleSources& src, const base::Context& ctx,
                              const session::model::Session& s);
// The failure to report for a skill (id) of the agent that could not be read.
fail::Error SkillUnavailable(std::string_view id, std::string_view agent,
                             const std::exception_ptr& failure);

}  // namespace quav::daemon
