/*
 * Builds two texts for a session's agent: the preamble and the skill instructions. Preamble passes
 * data through three steps: GatherPreambleFacts copies raw values from the session and the readers
 * present, View selects and escapes them, and WritePreamble fills the template and cuts trailing
 * line feeds. A reader that fails with a standard exception only costs the preamble its facts,
 * whereas SkillInstructions throws, so its caller must be ready for a refusal. The parsed prompt
 * set is the one thing held between calls.
 */
#include "app/daemon/preamble.h"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/daemon/prompts_files.h"
#include "app/module/session/harness/blocks.h"
#include "app/module/session/model/model.h"
#include "app/port/errors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/skill.h"
#include "server/pkg/prompt/prompt.h"
#include "server/pkg/prompt/value.h"

namespace quav::daemon {
namespace {

// Goes into Who without Esc, since it is fixed text and not a value from someone else.
constexpr std::string_view kDefaultOwner = "this device's owner";
constexpr std::string_view kSkillsHeading =
    "Enabled skills for this session. Apply these instructions when their described task is "
    "relevant:";
// The heading counts towards the skill limit, and the limit test works with the literal 96, so
// rewording it means changing both numbers.
static_assert(kSkillsHeading.size() == 96);
constexpr int64_t kDefaultSkillPromptMax = 65536;
constexpr std::string_view kServerSays = "the server says: ";

std::string Esc(std::string_view v) { return session::harness::BlockValue(v); }

// "2026-12-16 07:40 UTC".
std::string FetchTime(int64_t ms) {
  // The cuts below go by position: ten characters of date, then five from index 11, so 15:04:59
  // becomes 15:04, dropped and not rounded. " UTC" is a literal and relies on the formatted time
  // being in UTC.
  std::string t = base::FormatRFC3339(base::FromUnixMilli(ms));  // 2006-01-02T15:04:05Z
  return t.substr(0, 10) + " " + t.substr(11, 5) + " UTC";
}

prompt::Value Texts(const std::vector<std::string>& texts) {
  prompt::Value::List out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return prompt::Value(std::move(out));
}

// The keys are the names the template reads. A field added to PreambleView reaches the template
// only once it is listed here too.
prompt::Value Data(const PreambleView& v) {
  return prompt::Value::Record("preambleView", {
                                                   {"Who", v.Who},
                                                   {"Session", v.Session},
                                                   {"Title", v.Title},
                                                   {"Chat", v.Chat},
                                                   {"ProjectKnown", v.ProjectKnown},
                                                   {"Relayed", v.Relayed},
                                                   {"Given", Texts(v.Given)},
                                                   {"Agent", v.Agent},
                                                   {"AgentName", v.AgentName},
                                                   {"AgentDescription", v.AgentDescription},
                                                   {"HandedBy", v.HandedBy},
                                                   {"Pronouns", v.Pronouns},
                                                   {"Project", v.Project},
                                                   {"ProjectName", v.ProjectName},
                                                   {"Org", v.Org},
                                                   {"Subject", v.Subject},
                                                   {"SubjectTitle", v.SubjectTitle},
                                                   {"SubjectDoc", v.SubjectDoc},
                                                   {"Workdir", v.Workdir},
                                                   {"Worktree", v.Worktree},
                                                   {"WorktreeBase", v.WorktreeBase},
                                                   {"WorktreeCommit", v.WorktreeCommit},
                                                   {"WorktreeForkedFrom", v.WorktreeForkedFrom},
                                                   {"Instructions", v.Instructions},
                                                   {"WorktreeClone", v.WorktreeClone},
                                                   {"WorktreeFetchedAt", v.WorktreeFetchedAt},
                                                   {"WorktreeFetched", v.WorktreeFetched},
                                                   {"PullRequest", v.PullRequest},
                                                   {"PullRequestHead", v.PullRequestHead},
                                                   {"PullRequestBase", v.PullRequestBase},
                                               });
}

// The person the session belongs to as the place names them; empty when it names none.
std::string PersonOf(const PreambleFacts& f) {
  // An Owner counts only beside a Username. Username "ana" with Owner "bo" gives "bo", "ana" alone
  // gives "ana", and "bo" without a Username gives empty.
  if (!f.HasPlace) return "";
  const port::PreamblePlace& p = f.Where;
  return !p.Owner.empty() && !p.Username.empty() ? p.Owner : p.Username;
}

bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// Removes '\n' only: a trailing space or '\r' stays and ends the loop.
std::string WithoutTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

const prompt::Set& Prompts() {
  // C++ runs this initialiser once even if several threads make the first call together.
  static const prompt::Set set = prompt::Must(prompts::EmbeddedFiles(), "prompts/*.tmpl");
  return set;
}

std::string PronounWords(int pronouns) {
  switch (pronouns) {
    case 1:
      return "he/him";
    case 2:
      return "she/her";
    case 3:
      return "they/them";
    // Numbers such as 0 or 7 give no words, and PeopleText then yields an empty sentence.
    default:
      return "";
  }
}

std::string PeopleText(std::string_view owner, std::string_view pronouns) {
  return Prompts().Text("people.tmpl", prompt::Value(prompt::Value::Map{
                                           {"Owner", prompt::Value(owner)},
                                           {"Pronouns", prompt::Value(pronouns)},
                                       }));
}

std::string PeopleSentence(port::SignedIn& account) {
  // Nothing is caught here, so a failing account reaches the caller, unlike in
  // GatherPreambleFacts.
  port::SignedInPerson person = account.Person();
  return PeopleText(person.Username, PronounWords(person.Pronouns));
}

std::string OneLine(std::string_view s) { return session::harness::Collapse(s); }

std::string FirstLine(std::string_view s) {
  while (true) {
    const size_t end = s.find('\n');
    std::string_view line = base::TrimUnicodeSpace(s.substr(0, end));
    // Tested before the end check, so a last line without a line feed still counts. For "\n \n
    // Ship it...  \nnext" two blank lines are passed over and "Ship it..." is returned.
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) return "";
    s.remove_prefix(end + 1);
  }
}

std::string TrimStop(std::string_view s) {
  // White space is trimmed once, before the stops, so "done ." keeps the space in front of its
  // stop.
  s = base::TrimUnicodeSpace(s);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

PreambleFacts GatherPreambleFacts(const PreambleSources& src, const std::vector<std::string>& given,
                                  const session::model::Session& s) {
  // Values are stored raw; escaping belongs to View, and doing it here as well would escape them
  // twice.
  PreambleFacts f;
  f.Session = s.ID;
  f.Title = s.Title;
  f.Workdir = s.Workdir;
  f.AgentName = s.AgentName;
  f.Project = s.ProjectID;
  f.Subject = s.SubjectID;
  if (s.Worktree) {
    const session::model::Worktree& w = *s.Worktree;
    f.HasWorktree = true;
    f.Repository = w.Repository;
    f.Base = w.Base;
    f.BaseCommit = w.BaseCommit;
    f.ForkedFrom = w.ForkedFrom;
    f.Clone = w.Clone;
    f.FetchFailed = w.FetchFailed;
    // A separate flag marks the time as present, because 0 is itself a valid epoch time.
    if (w.FetchedAt) {
      f.HasFetchedAt = true;
      f.FetchedAt = *w.FetchedAt;
    }
  }
  if (s.PullRequest) {
    f.HasPullRequest = true;
    f.PullRequest = s.PullRequest->URL;
    f.PullRequestHead = s.PullRequest->Head;
    f.PullRequestBase = s.PullRequest->Base;
  }
  f.Given = given;

  // The preamble never fails: a reader that throws leaves its facts out.
  if (src.Records != nullptr) {
    try {
      f.Where = src.Records->PlaceText(s.ID, s.ProjectID, s.SubjectID);
      f.HasPlace = true;
      // The session's own agent name wins and the place's only fills a gap. This has to happen
      // before the agent's texts are looked up below.
      if (f.AgentName.empty()) f.AgentName = f.Where.Agent;
    } catch (const std::exception&) {
      // Clears whatever was set before the throw, so that View falls back to the session's own
      // project and subject.
      f.Where = port::PreamblePlace{};
      f.HasPlace = false;
    }
  }
  // View uses pronouns only for a named person, so without one the account is not asked at all.
  if (!PersonOf(f).empty() && src.Account != nullptr) {
    try {
      f.Person = src.Account->Person();
    } catch (const std::exception&) {
      f.Person = port::SignedInPerson{};
    }
  }
  if (!f.AgentName.empty() && src.Agents != nullptr) {
    try {
      f.Agent = src.Agents->Text(f.AgentName);
    } catch (const std::exception&) {
      f.Agent = port::AgentText{};
    }
  }
  return f;
}

PreambleView View(const PreambleFacts& f) {
  PreambleView v;
  // The person, and whether the place named them.
  const std::string person = PersonOf(f);
  const bool known = !person.empty();
  // Who always has a value; Relayed records whether it is a real name or the default.
  v.Who = known ? Esc(person) : std::string(kDefaultOwner);
  v.Relayed = known;
  v.Session = Esc(f.Session);
  // Collapsed before escaping, so a line feed in a title cannot start a new line: "Fix the
  // flaky\tbuild" becomes "Fix the flaky build".
  v.Title = Esc(OneLine(f.Title));
  v.Given = f.Given;
  v.AgentName = Esc(f.AgentName);
  if (!f.AgentName.empty()) {
    // With a known person the agent is qualified, as in "ana:scribe"; otherwise it is just
    // "scribe".
    v.Agent = known ? Esc(person + ":" + f.AgentName) : Esc(f.AgentName);
    v.AgentDescription = Esc(TrimStop(FirstLine(f.Agent.Description)));
    // Cutting line feeds alone would turn " \n\t\n" into " \n\t", which is not empty, so blank
    // instructions are ruled out first.
    if (!Blank(f.Agent.Instructions))
      v.Instructions = WithoutTrailingLineFeeds(f.Agent.Instructions);
  }
  if (f.HasPlace) {
    const port::PreamblePlace& p = f.Where;
    // Names who assigned the session only when that is someone other than the person it belongs
    // to.
    if (known && !p.AssignedBy.empty() && p.AssignedBy != person) v.HandedBy = Esc(p.AssignedBy);
    v.Project = Esc(p.Project);
    v.ProjectName = Esc(OneLine(p.ProjectName));
    v.Org = Esc(p.Org);
    v.ProjectKnown = p.ProjectKnown;
    v.Subject = Esc(p.Subject);
    v.SubjectTitle = Esc(OneLine(p.SubjectTitle));
    if (!p.Subject.empty()) v.SubjectDoc = Esc(TrimStop(FirstLine(p.SubjectDescription)));
  } else {
    // Without a place only the ids are known; names, organisation and ProjectKnown keep their
    // defaults.
    v.Project = Esc(f.Project);
    v.Subject = Esc(f.Subject);
  }
  // The pronouns are the signed-in account's, so they apply only if that account is the person
  // shown. With "ana" signed in and "bo" as owner there are none.
  if (known && !f.Person.Username.empty() && f.Person.Username == person) {
    v.Pronouns = PronounWords(f.Person.Pronouns);
  }
  // Must follow both branches above, since either may set the project and subject.
  v.Chat = v.Project.empty() && v.Subject.empty();
  v.Workdir = Esc(f.Workdir);
  if (f.HasWorktree) {
    v.Worktree = Esc(f.Repository);
    v.WorktreeBase = Esc(f.Base);
    // A shorter commit such as "abc123" is kept whole.
    v.WorktreeCommit = Esc(f.BaseCommit.substr(0, 12));
    v.WorktreeForkedFrom = Esc(f.ForkedFrom);
    v.WorktreeClone = Esc(f.Clone);
    if (f.HasFetchedAt) v.WorktreeFetchedAt = FetchTime(f.FetchedAt);
    // True means only that no failure was recorded; WorktreeFetchedAt may still be empty.
    v.WorktreeFetched = !f.FetchFailed;
  }
  if (f.HasPullRequest) {
    v.PullRequest = Esc(f.PullRequest);
    v.PullRequestHead = Esc(OneLine(f.PullRequestHead));
    v.PullRequestBase = Esc(OneLine(f.PullRequestBase));
  }
  return v;
}

std::string WritePreamble(const PreambleFacts& f) {
  return WithoutTrailingLineFeeds(Prompts().Text("preamble.tmpl", Data(View(f))));
}

std::string Preamble(const PreambleSources& src, const std::vector<std::string>& given,
                     const session::model::Session& s) {
  return WritePreamble(GatherPreambleFacts(src, given, s));
}

fail::Error SkillUnavailable(std::string_view id, std::string_view agent,
                             const std::exception_ptr& failure) {
  std::string detail;
  bool gone = false;
  // The pointer refers into the exception that failure keeps alive. Our own errors carry an enum
  // code, the server's a string, hence two tests.
  if (const auto* typed = base::As<fail::Error>(failure);
      typed != nullptr && typed->Code() == api::Code::NOT_FOUND) {
    detail = typed->Message();
    gone = true;
  } else if (const auto* said = base::As<port::ServerError>(failure);
             said != nullptr && said->Code() == "NOT_FOUND") {
    detail = std::string(kServerSays) + said->Message();
    gone = true;
  }
  if (!gone) {
    // Failures other than not-found keep the possibility of restoring access, so they get a
    // different message.
    return fail::DaemonEnabledSkillCannotLoadedRestore(id, failure).Because(failure);
  }
  // The detail follows the catalogue's sentence; the round trip through the wire form keeps the
  // reason key, code and field.
  std::shared_ptr<api::Error> wire = fail::DaemonEnabledSkillGone(id, agent).Contract();
  wire->Message += fmt::format(" ({})", detail);
  return fail::FromContract(wire.get())->Because(failure);
}

std::string SkillInstructions(const PreambleSources& src, const base::Context& ctx,
                              const session::model::Session& s) {
  // A session with a Purpose gets no skills, even if it names an agent.
  if (!s.Purpose.empty() || s.AgentName.empty() || src.Agents == nullptr) return "";
  const std::vector<std::string> ids = src.Agents->Skills(s.AgentName);
  if (ids.empty()) return "";
  // Checked after the ids, so an agent without skills still starts when there is no records
  // reader.
  if (src.Records == nullptr) throw fail::DaemonSkillsUnavailable();
  // Read once per call, so all sections are held to the same limit.
  const int64_t max = src.SkillPromptMaxBytes ? src.SkillPromptMaxBytes() : kDefaultSkillPromptMax;
  std::string sections;
  for (const std::string& id : ids) {
    api::Skill skill;
    try {
      skill = src.Records->Skill(ctx, id);
    } catch (const std::exception&) {
      // A skill's project is known only after reading it, so an unreadable skill refuses the call
      // even if it might have been left out below.
      throw SkillUnavailable(id, s.AgentName, std::current_exception());
    }
    // An empty id means no restriction; otherwise both project and subject must match the
    // session's.
    if (!skill.ProjectID.empty() && skill.ProjectID != s.ProjectID) continue;
    if (!skill.SubjectID.empty() && skill.SubjectID != s.SubjectID) continue;
    // Each section brings its own leading blank line, which also parts the first one from the
    // heading. Sections follow the order of the ids.
    fmt::format_to(std::back_inserter(sections), "\n\n## Skill: {} ({}, version {})\n{}\n\n{}",
                   skill.Name, skill.ID, skill.Version, skill.Description, skill.Content);
    // Reaching the limit exactly is allowed: with 65536, sections may take 65440 bytes beside the
    // 96 of the heading. Testing inside the loop stops before further skills are read.
    if (max < static_cast<int64_t>(sections.size() + kSkillsHeading.size())) {
      throw fail::DaemonEnabledSkillsExceedAgentsSkill();
    }
  }
  // When no skill fits the session's place, the heading is not sent alone.
  if (sections.empty()) return "";
  return std::string(kSkillsHeading) + sections;
}

}  // namespace quav::daemon
