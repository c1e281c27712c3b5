// Kimi's requests for a decision, read: a permission ask (session/request_permission) and a form
// of choice questions (elicitation/create), with the texts and details a held request shows and
// the content a form's answer becomes. These know nothing of a run; asks.cc holds them for the
// person.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "app/module/session/harness/observation.h"

namespace quav::session::harness::kimi {

using rpcjson::Json;

// ---- session/request_permission ----

struct PermissionOption {
  std::string id;    // "optionId"
  std::string name;  // "name"
  std::string kind;  // "kind": allow_once, allow_always, reject_once, ...
};

struct PermissionRequest {
  std::string sessionID;
  std::vector<PermissionOption> options;
  std::string toolCallID;  // "toolCall"."toolCallId"
  std::string title;       // "toolCall"."title"
  std::string text;        // the texts of "toolCall"."content", joined with newlines
};
// Params that are not an object read as an empty request.
PermissionRequest readPermission(const Json& params);

// ---- elicitation/create ----

struct FormChoice {
  std::string value;  // "const": the value answered and the label shown
  std::string description;
};

struct FormField {
  std::string type;  // "array" for a multiple choice
  std::string title;
  std::string description;
  std::vector<FormChoice> oneOf;  // a single choice's options
  std::vector<FormChoice> anyOf;  // "items"."anyOf": a multiple choice's options
};

struct FormRequest {
  std::string sessionID;
  std::string toolCallID;
  std::string message;
  // "requestedSchema"."properties", by name. Only the first few are kept: a form of more than
  // four questions is never shown, so one more than that is enough to know it.
  std::vector<std::pair<std::string, FormField>> properties;
  bool tooMany = false;  // there were more properties than were kept
};
inline constexpr size_t kMaxFormProperties = 5;
FormRequest readForm(const Json& params);

// The questions of a form and their property names, in question order; none when the form is
// not one to four well-formed choice questions named q1, q2, ... `args` are the arguments of
// the tool call the form belongs to (null when it is not known): Kimi's own words for the
// questions, when they fit.
struct FormQuestions {
  std::vector<Question> questions;
  std::vector<std::string> keys;
};
std::optional<FormQuestions> questionsOf(const Json& args, const FormRequest& form);

// The content of a form's answer, by property name: the chosen label for a single choice, the
// list of labels for a multiple choice. None for an answer that asks to clarify (a decline).
// Throws base::Error "kimi: " and the check's message for answers that do not fit.
std::optional<Json> formAnswer(const std::vector<Question>& questions,
                               const std::vector<std::string>& keys, const Answer& answer);

// ---- what a held permission ask shows ----

// The held request's text for a tool call (its name and arguments, an empty name for an unknown
// one) and the request's text.
std::string askText(std::string_view name, const Json& args, std::string_view text);
// What the ask is about: the tool, its command and folder, paths and diff.
RequestDetail detail(std::string_view name, const Json& args, const std::string& workingDir,
                     std::string_view text);
// The plan and the plan file of a plan approval's text.
std::pair<std::string, std::string> planOf(std::string_view text);

// The text cut to at most `max` bytes, without a character cut in two.
std::string cutUTF8(std::string_view text, size_t max);

}  // namespace quav::session::harness::kimi
