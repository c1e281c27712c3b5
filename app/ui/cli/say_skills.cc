// The renderings of skills: the skill files the harnesses read by themselves on this host and on
// another device, one such file, a skill previewed from GitHub, and which Agents select a skill.
//
// A skill's content is printed line for line as received, but through printableText: it is text
// from outside (a harness's folder, a device, GitHub), and an escape sequence in it must not
// reach the terminal.
#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/people.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "app/ui/cli/words.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::cli {
namespace {

// The text made printable, with a line end when it is empty or does not end with one.
void content(std::ostream& out, std::string_view text) {
  // The line-end test below runs on the cleaned copy, the text that was really written, and not on
  // what was received.
  std::string shown = printableText(text);
  out << shown;
  // The empty test comes first because back() on an empty string is undefined. Empty content
  // therefore still prints one blank line, and text that already ends its last line gets no second
  // line end.
  if (shown.empty() || shown.back() != '\n') out << '\n';
}

// Shared by the harness and device listings, which differ in the sentence they pass as empty. A
// group prints in one of three forms: its error, a table of its skills, or a line saying its
// folder has none. The error is tested first, so a group with an error shows no skills even if it
// carries some.
void sayHarnessGroups(std::ostream& out,
                      const std::vector<std::shared_ptr<api::HarnessSkills>>& groups,
                      std::string_view empty) {
  if (groups.empty()) {
    out << empty << '\n';
    return;
  }
  bool first = true;
  for (const auto& g : groups) {
    if (g == nullptr) continue;
    // The blank line goes before a group rather than after it, so the output does not end in one.
    // A flag is used instead of the index because null groups are skipped: with a null first
    // entry, the second group still opens without a blank line.
    if (!first) out << '\n';
    first = false;
    if (g->IsSetError()) {
      out << fmt::format("{}: its skills cannot be read: {}\n", g->Harness,
                         printable(g->GetError()));
    } else if (!g->GetSkills().empty()) {
      std::string count = counted(static_cast<int64_t>(g->GetSkills().size()), "skill", "skills");
      // With More set, the list is a part of what the folder holds, so the count must not read as
      // a total.
      if (g->More) count = "the first " + count;
      out << fmt::format("{}: {} in {}\n", g->Harness, count, printable(g->Folder));
      std::vector<std::vector<std::string>> table{{"NAME", "PATH", "DESCRIPTION"}};
      for (const auto& s : g->GetSkills()) {
        if (s == nullptr) continue;
        // A skill that could not be read keeps its row, with the error in place of its
        // description, so one bad skill does not hide the others.
        std::string description = s->IsSetError() ? "unreadable: " + s->GetError() : s->Description;
        if (description.empty()) description = "-";
        // Cleaning comes before clipping, so the limit of 60 applies to the text as it will be
        // shown. The path is not clipped.
        table.push_back({clipWidth(printable(s->Name), 60), printable(s->Path),
                         clipWidth(printable(description), 60)});
      }
      writeTable(out, table);
    } else {
      out << fmt::format("{}: no skills in {}\n", g->Harness, printable(g->Folder));
    }
  }
}

void sayDeviceSkill(std::ostream& out, const rec& request, api::GetDeviceHarnessSkillResult& r) {
  // Stands in for a missing Harness, so the code below can use g without a null test. Being
  // static, it outlives the reference.
  static const api::HarnessSkills kNone;
  const api::HarnessSkills& g = r.Harness ? *r.Harness : kNone;
  // Points at the list's own entry, so it holds while r is unchanged. It stays null when the list
  // is empty or has nothing but null entries.
  const std::shared_ptr<api::HarnessSkill>* first = nullptr;
  for (const auto& s : g.GetSkills()) {
    if (s != nullptr) {
      first = &s;
      break;
    }
  }
  if (first == nullptr) {
    // There is no skill to take a path from here, so the path is the one the request asked for.
    out << fmt::format("No skill {} in {} on that device.\n",
                       printable(requestAs<api::GetDeviceHarnessSkillRequest>(request).Path),
                       printable(g.Folder));
    return;
  }
  const api::HarnessSkill& s = **first;
  // Printed before the error test, so a skill that cannot be read is still named and located.
  out << fmt::format("{}, a skill {} reads: {}/{}\n", printable(s.Name), g.Harness,
                     printable(g.Folder), printable(s.Path));
  if (s.IsSetError()) {
    out << fmt::format("Not read: {}\n", printable(s.GetError()));
    return;
  }
  out << '\n';
  content(out, s.Content);
}

void saySkillGitHub(std::ostream& out, const rec&, api::PreviewGitHubSkillResult& r) {
  static const api::GitHubSkillSource kNoSource;
  const api::GitHubSkillSource& source = r.Source ? *r.Source : kNoSource;
  // The answer has two shapes. With Skill set, the address led to one skill, which is shown whole.
  // Without it, the candidates are the folders below the address that hold one, and they are
  // listed instead.
  if (r.Skill) {
    out << fmt::format("{}, a skill in {}\n", printable(r.Skill->Name), printable(source.URL));
    out << printable(r.Skill->Description) << "\n\n";
    content(out, r.Skill->Content);
    out << "\nTo make it a skill of yours: quav skill create --name NAME --description TEXT "
           "--content TEXT [--project-id P | --subject-id S], with what is above (--json gives "
           "each field).\n";
    return;
  }
  std::string count = counted(static_cast<int64_t>(r.GetCandidates().size()), "folder", "folders");
  if (r.More) count = "the first " + count;
  out << fmt::format("{} holds no SKILL.md of its own; {} under it do:\n", printable(source.URL),
                     count);
  std::vector<std::vector<std::string>> table{{"PATH", "ADDRESS"}};
  for (const auto& c : r.GetCandidates()) {
    if (c != nullptr) table.push_back({printable(c->Path), printable(c->URL)});
  }
  writeTable(out, table);
}

// Needs the reader because owners can arrive as account ids, and turning those into usernames may
// take a further read.
void saySkillUses(const reader& rd, std::ostream& out, const rec&, api::ListSkillUsesResult& r) {
  // Both lists must be empty before this is said: a single Agent whose choice is unknown could
  // still select the skill.
  if (r.GetAgents().empty() && r.GetUnknown().empty()) {
    out << "No Agent selects this skill: quav skill delete deletes it\n";
    return;
  }
  // Owners already named before the rendering are not asked again.
  std::vector<std::string> owners;
  // The braces hold the addresses of the two lists, so one loop covers both without copying
  // either.
  for (const auto* list : {&r.GetAgents(), &r.GetUnknown()}) {
    for (const auto& use : *list) {
      // The whole Owner must look like an account id. Anything else, such as a name or an empty
      // owner, is left out of the lookup and shown as it stands.
      if (use != nullptr && RE2::FullMatch(use->Owner, accountIDPattern())) {
        owners.push_back(use->Owner);
      }
    }
  }
  std::map<std::string, std::string> names;
  if (!owners.empty()) names = usernames(rd, owners);
  // With owner id X known as ana and Agent build, this gives ana:build. If the lookup has no name
  // for X, or an empty one, it gives X:build, and without an owner just build. The brackets around
  // the conditional matter, since + binds tighter than ?:.
  auto agent = [&](const api::SkillUse& use) {
    if (use.Owner.empty()) return use.Agent;
    auto it = names.find(use.Owner);
    return (it != names.end() && !it->second.empty() ? it->second : use.Owner) + ":" + use.Agent;
  };
  std::vector<std::vector<std::string>> table{{"AGENT", "SELECTS IT"}};
  for (const auto& use : r.GetAgents()) {
    if (use != nullptr) table.push_back(cells({agent(*use), "yes"}));
  }
  for (const auto& use : r.GetUnknown()) {
    if (use != nullptr) table.push_back(cells({agent(*use), "unknown: its device says nothing"}));
  }
  writeTable(out, table);
  // Tested on the certain uses alone: when the table has nothing but unknown rows, the hint is
  // left out.
  if (!r.GetAgents().empty()) {
    out << "quav skill delete --unselect takes it off each, tells their owners, then deletes it\n";
  }
}

// A skill just made or changed: its name and id, its scope and how an agent comes to use it.
sayRenderer saySkillChange(std::string_view verb) {
  // The renderer is stored and runs after this call has returned, so the verb is copied into a
  // string of its own. A captured view could outlive its text.
  return sayFor<api::SkillResult>(
      [verb = std::string(verb)](std::ostream& out, const rec&, api::SkillResult& r) {
        if (!r.Skill) return;
        const api::Skill& k = *r.Skill;
        // The subject is tested first, so a skill carrying both ids is shown as in its subject.
        // With neither id it is the person's own.
        const std::string scope = !k.SubjectID.empty()   ? "in subject " + k.SubjectID
                                  : !k.ProjectID.empty() ? "in project " + k.ProjectID
                                                         : "yours";
        out << fmt::format("Skill {} {} ({}), {}; version {}\n", printable(k.Name), verb, k.ID,
                           scope, k.Version);
        if (!k.Description.empty()) {
          out << "  description:  " << firstLine(k.Description, 200) << '\n';
        }
        out << fmt::format(
            "An agent uses it once its skills include it: quav agent edit NAME --skill-ids {}, "
            "repeated for each skill it keeps\n",
            k.ID);
      });
}

}  // namespace

// The key is the command's words. Renderers that work from the result alone go into say; the one
// that must ask the host for more goes into read.
void addSkillRenderers(sayerTable& say, readerTable& read) {
  say.emplace("skill create", saySkillChange("created"));
  say.emplace("skill edit", saySkillChange("changed"));
  say.emplace(
      "harness skills", sayFor<api::ListHarnessSkillsResult>([](std::ostream& out, const rec&,
                                                                api::ListHarnessSkillsResult& r) {
        sayHarnessGroups(out, r.GetHarnesses(), "No harness of this host reads skills of its own.");
      }));
  say.emplace("device skills",
              sayFor<api::ListDeviceHarnessSkillsResult>(
                  [](std::ostream& out, const rec&, api::ListDeviceHarnessSkillsResult& r) {
                    sayHarnessGroups(out, r.GetHarnesses(),
                                     "No harness of that device reads skills of its own.");
                  }));
  say.emplace("device skill", sayFor<api::GetDeviceHarnessSkillResult>(sayDeviceSkill));
  say.emplace("skill github", sayFor<api::PreviewGitHubSkillResult>(saySkillGitHub));
  read.emplace("skill uses", readFor<api::ListSkillUsesResult>(saySkillUses));
}

}  // namespace quav::cli
