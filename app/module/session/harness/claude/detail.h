// The pure routines behind the program's permission prompts and question groups: the identity
// of a request, what the person is shown, the answer sent back, and the detail of what a
// permission would do. control.cc drives them from the run record; tests and the fuzz target
// call them directly.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/harness.h"

namespace quav::session::harness::claude {

// A JSON value read generically, numbers kept as written. Object members are held in key order;
// a repeated key keeps its last value.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool flag = false;
  std::string text;  // a string's decoded text, a number's source text
  std::vector<Value> items;
  std::map<std::string, Value> members;

  bool is(Kind k) const { return kind == k; }
  // The member, or null when this is not an object or has no such key.
  const Value* find(const std::string& key) const;
};

// None when the text is not one JSON value (nesting is bounded). An empty text reads as null.
std::optional<Value> ParseValue(std::string_view text);
// The compact JSON text of a value, object keys in sorted order, numbers as they were written.
std::string WriteValue(const Value& v);

// The identity of a permission request: the JSON text of [subtype, tool name, tool-use id,
// input], the input with its keys sorted and its numbers as written. Throws base::Error when
// the input is not JSON.
std::string controlKey(const ControlRequest& r);

// What the person is shown for a tool's request.
struct Prompt {
  std::string kind;  // "permission" or "question"
  std::string text;
  std::vector<std::string> choices;
  std::vector<harness::Question> questions;
  bool shown = true;   // false only for a question group of a shape that cannot be answered
  std::string reason;  // why it is not shown
};
Prompt promptOf(const std::string& tool, std::string_view input);

// The words of a permission: the tool and the most telling field of its input.
std::string describePrompt(const std::string& tool, std::string_view input);

// The questions of an AskUserQuestion input, or none when its shape is not one we can answer.
std::optional<std::vector<harness::Question>> questionGroup(std::string_view input);

// Reads the string member `key` of an object into target: false when it is present and not a
// string (null included), or when it is required and absent or blank.
bool questionString(const Value& object, const std::string& key, std::string* target,
                    bool required);

// The message that tells the agent the person wants to clarify the questions.
std::string clarifyMessage(const std::vector<harness::Question>& questions);

// The "response" object of the success answer to a request: `question` is the first question's
// text (empty for a permission or a plan), `input` the tool input as received. Throws
// base::Error when the answer does not fit the request; nothing is to be sent then.
std::string permission(const std::string& question, std::string_view input,
                       const harness::Answer& answer);

// The answers reported once an answer was sent: one entry per question of the ask.
harness::Answers deliveredAnswers(const harness::Answer& answer, const Ask& ask);

// ---- what a permission would do ----

// The detail of one permission request; folder is the agent's working folder.
harness::RequestDetail requestDetail(const std::string& folder, const ControlRequest& r);
// A unified diff of replacement pairs (old text, new text), one hunk each.
std::string unified(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& pairs);
// The lines of a text: none for an empty one; one final line break does not start a line.
std::vector<std::string> lines(std::string_view text);
// The beginning of a long text: at most 2000 bytes, cut at a line break where one is found.
std::string head(std::string_view text);

}  // namespace quav::session::harness::claude
