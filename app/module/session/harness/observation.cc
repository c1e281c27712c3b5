/*
 * Turns questions and their answers into JSON text and back, and sorts observations into names,
 * end reasons and model numbers. Both writers build a tree and print it through Dump; both readers
 * go through Parse and then pick members with Text, Flag and List. Those helpers share one rule:
 * an absent or null member reads as empty, while one of the wrong type throws base::Error, so a
 * malformed text is never half accepted. The remaining functions depend only on their arguments
 * and can be called in any order.
 */
#include "app/module/session/harness/observation.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quav::session::harness {

namespace {

using nlohmann::json;

// Position is meaning here: KindName takes entry n - 1 for kind n, so a new kind's name must go in
// at the place its enum value gives it.
constexpr const char* kKindNames[] = {
    "KindReady",
    "KindTurnOpened",
    "KindMessage",
    "KindHeld",
    "KindResolved",
    "KindTurnEnded",
    "KindTurnFailed",
    "KindConversation",
    "KindContext",
    "KindInjection",
    "KindNotice",
    "KindRequestClosed",
    "KindRuntimeFailed",
    "KindCommandResult",
    "KindActivity",
    "KindWarning",
    "KindSettings",
    "KindGoal",
    "KindCompaction",
    "KindSubagent",
    "KindRefusal",
    "KindCommands",
    "KindConversationArchived",
    "KindJoined",
    "KindJoinDropped",
    "KindBackground",
    "KindTool",
    "KindFolder",
    "KindTitle",
};

// Prints on one line and leaves non-ASCII characters unescaped. Invalid UTF-8 is replaced, where
// the library's default would throw in the middle of writing.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json Parse(std::string_view text, const char* what) {
  try {
    // The library's own exceptions are turned into base::Error, so callers of the readers have one
    // error type to catch for bad JSON and wrong shapes alike.
    return json::parse(text);
  } catch (const json::exception& e) {
    throw base::Error(fmt::format("{}: {}", what, e.what()));
  }
}

// The member `key` of `obj` as a string; absent or null reads as empty.
std::string Text(const json& obj, const char* key, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw base::Error(fmt::format("{}: {} is not a string", what, key));
  return it->get<std::string>();
}

bool Flag(const json& obj, const char* key, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  // Only a JSON boolean passes; 1 or "true" throws.
  if (!it->is_boolean()) throw base::Error(fmt::format("{}: {} is not true or false", what, key));
  return it->get<bool>();
}

// The member `key` as an array; absent or null reads as empty.
const json& List(const json& obj, const char* key, const char* what) {
  // Static because a reference is returned and must outlive the call. Otherwise the reference
  // points into obj and holds only as long as obj does.
  static const json kEmpty = json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw base::Error(fmt::format("{}: {} is not a list", what, key));
  return *it;
}

// Called before the member helpers, because find on a value that is not an object reports nothing
// found, and a number or a list would then read as an entry with all members empty.
void NeedObject(const json& j, const char* what) {
  if (!j.is_object()) throw base::Error(fmt::format("{}: not an object", what));
}

std::vector<std::string> Strings(const json& arr, const char* key, const char* what) {
  std::vector<std::string> out;
  for (const auto& v : arr) {
    // A null inside the list throws too; the leniency towards null covers whole members only.
    if (!v.is_string()) throw base::Error(fmt::format("{}: {} holds a non-string", what, key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::string KindName(ObservationKind kind) {
  int n = static_cast<int>(kind);
  // Kinds count from 1: kind 1 gives "KindReady" and kind 29 "KindTitle", while 0 and 30 fall
  // through to "Kind(0)" and "Kind(30)".
  if (n >= 1 && n <= static_cast<int>(std::size(kKindNames))) return kKindNames[n - 1];
  return fmt::format("Kind({})", n);
}

std::string QuestionsJSON(const std::vector<Question>& questions) {
  // Made as an array from the start, so that no questions print as "[]" and not as "null".
  json out = json::array();
  for (const auto& q : questions) {
    json options = json::array();
    for (const auto& o : q.Options) {
      json jo = {{"label", o.Label}, {"description", o.Description}};
      // Left out when empty; ParseQuestions reads the absent member back as empty, so nothing is
      // lost.
      if (!o.Preview.empty()) jo["preview"] = o.Preview;
      options.push_back(std::move(jo));
    }
    out.push_back({{"question", q.Question},
                   {"header", q.Header},
                   {"options", std::move(options)},
                   {"multi_select", q.MultiSelect},
                   {"allow_other", q.AllowOther}});
  }
  return Dump(out);
}

std::vector<Question> ParseQuestions(std::string_view text) {
  static constexpr const char* kWhat = "questions";
  json j = Parse(text, kWhat);
  // The JSON text null means no questions, but an empty text is not JSON and has already thrown in
  // Parse.
  if (j.is_null()) return {};
  if (!j.is_array()) throw base::Error("questions: not a list");
  std::vector<Question> out;
  for (const auto& jq : j) {
    NeedObject(jq, "question");
    Question q;
    q.Question = Text(jq, "question", kWhat);
    q.Header = Text(jq, "header", kWhat);
    for (const auto& jo : List(jq, "options", kWhat)) {
      NeedObject(jo, "question option");
      q.Options.push_back(
          {Text(jo, "label", kWhat), Text(jo, "description", kWhat), Text(jo, "preview", kWhat)});
    }
    q.MultiSelect = Flag(jq, "multi_select", kWhat);
    q.AllowOther = Flag(jq, "allow_other", kWhat);
    out.push_back(std::move(q));
  }
  return out;
}

std::string AnswersJSON(const Answers& answers) {
  json out = json::object();
  for (const auto& [question, a] : answers) {
    json ja = {{"choices", a.Choices}};
    // Written whenever it is set, even to an empty string, so that an empty free answer and none
    // at all stay distinct through ParseAnswers.
    if (a.Other) ja["other"] = *a.Other;
    out[question] = std::move(ja);
  }
  return Dump(out);
}

Answers ParseAnswers(std::string_view text) {
  static constexpr const char* kWhat = "answers";
  json j = Parse(text, kWhat);
  if (j.is_null()) return {};
  NeedObject(j, kWhat);
  Answers out;
  for (const auto& [question, ja] : j.items()) {
    NeedObject(ja, "answer");
    QuestionAnswer a;
    a.Choices = Strings(List(ja, "choices", kWhat), "choices", kWhat);
    auto other = ja.find("other");
    if (other != ja.end() && !other->is_null()) {
      if (!other->is_string()) throw base::Error("answers: other is not a string");
      a.Other = other->get<std::string>();
    }
    out.emplace(question, std::move(a));
  }
  return out;
}

EndReason TurnEnd(const Observation& o) {
  // An end reason within the known range wins over the kind. Only without one is it worked out: a
  // failed turn counts as stopped when its error is exactly "interrupted", and any other kind
  // counts as completed.
  if (o.End >= EndCompleted && o.End <= EndOther) return o.End;
  if (o.Kind == KindTurnFailed) return o.Error == "interrupted" ? EndStopped : EndOther;
  return EndCompleted;
}

// The view may point into o.RequestKind, so it must not be kept longer than the observation.
std::string_view RequestKindOf(const Observation& o) {
  return o.RequestKind.empty() ? std::string_view("question") : std::string_view(o.RequestKind);
}

void CheckClosure(const Observation& o) {
  if (o.Resolution != ResolutionExpired && o.Resolution != ResolutionCancelled) {
    throw base::Error("invalid unanswered closure state");
  }
}

int ModelTurnSource(TurnSource s) {
  // Shifted up by one so that 0 is free to mean a source outside the range.
  if (s >= SourcePerson && s <= SourceAgent) return static_cast<int>(s) + 1;
  return 0;
}

int ModelActivity(Activity a) {
  // The numbers are spelled out because they have gaps and do not follow from the enum's values;
  // an activity not listed gives 0.
  switch (a) {
    case ActivityRetrying:
      return 1;
    case ActivityWaitingNetwork:
      return 2;
    case ActivityCompacting:
      return 4;
    case ActivityCheckingGoal:
      return 6;
    default:
      return 0;
  }
}

}  // namespace quav::session::harness
