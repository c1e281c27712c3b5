/*
 * Keeps the secretary's templates and word tables in function-local statics, each built once on
 * the first call and shared by reference afterwards. DefaultInstructions renders through
 * Prompts(), so calling it first also parses the whole set.
 */
#include "app/module/secretary/service/prompts.h"

#include <string>
#include <utility>

#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/prompts_files.h"
#include "base/duration.h"

namespace quav::secretary::service {

const prompt::Set& Prompts() {
  static const prompt::Set set = prompt::Must(prompts::EmbeddedFiles(), "prompts/*.tmpl");
  return set;
}

const std::string& DefaultInstructions() {
  static const std::string text = Prompts().Text("instructions.tmpl");
  return text;
}

// The integer division drops the rest of a second: 8100999 becomes 8100 seconds, shown as 2h15m0s,
// and 999 becomes zero seconds.
std::string DurationText(int64_t millis) {
  // Whole seconds: the cards speak of minutes and hours, never of fractions.
  return base::FormatDuration(base::kSecond * (millis / 1000));
}

std::optional<ObjectRef> ParseObjectRef(std::string_view text) {
  std::optional<OwnedObject> o = ParseOwned(text);
  if (!o) return std::nullopt;
  // The parsed value is local, so its strings are moved out; Kind, Object and Name follow the
  // declaration order of ObjectRef.
  return ObjectRef{std::move(o->Kind), std::move(o->Object), std::move(o->Name)};
}

const std::map<int64_t, std::string>& CandidateStates() {
  static const std::map<int64_t, std::string> states = {
      {1, "waiting"}, {2, "given"}, {3, "over_budget"}, {4, "judged"}};
  return states;
}

const std::map<int64_t, std::string>& PassedStates() {
  static const std::map<int64_t, std::string> states = {
      {1, "waiting"}, {2, "given"}, {3, "not_given"}};
  return states;
}

const std::set<std::string, std::less<>>& OwnershipEnders() {
  static const std::set<std::string, std::less<>> events = {
      "pull_request.closed.merged", "pull_request.closed.unmerged", "issues.closed"};
  return events;
}

}  // namespace quav::secretary::service
