// libFuzzer target of the claude adapter's permission routines: any request input, for any
// tool, gets its identity key (or a base::Error for an input that is not JSON), its prompt and
// its detail without a crash or another failure. The key of an input written back in its
// canonical form is the same key. A question group that reads is answered from its own labels,
// and that answer is taken and sent back with every question answered.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/claude/detail.h"
#include "app/module/session/harness/claude/run.h"
#include "base/error.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"

namespace {

using quav::base::FuzzCheck;
namespace claude = quav::session::harness::claude;
namespace harness = quav::session::harness;

// Tool inputs beyond this are not worth the time of one run.
constexpr size_t kMaxInput = 1 << 20;

const char* const kTools[] = {"Bash",         "Edit",         "MultiEdit",       "Write",
                              "NotebookEdit", "ExitPlanMode", "AskUserQuestion", "mcp__srv__tool",
                              "Read"};

void CheckKey(const claude::ControlRequest& r) {
  std::string key;
  try {
    key = claude::controlKey(r);
  } catch (const quav::base::Error&) {
    FuzzCheck(!claude::ParseValue(r.Input), "a key refused for an input that reads");
    return;
  }
  std::optional<claude::Value> v = claude::ParseValue(r.Input);
  FuzzCheck(v.has_value(), "a key for an input that does not read");
  claude::ControlRequest again = r;
  again.Input = claude::WriteValue(*v);
  FuzzCheck(claude::controlKey(again) == key, "the canonical input has another key");
}

void CheckGroup(const std::vector<harness::Question>& group, std::string_view input) {
  FuzzCheck(!group.empty() && group.size() <= 4, "a group of 1 to 4 questions");
  harness::Answer a;
  for (const harness::Question& q : group) {
    FuzzCheck(q.Options.size() >= 2 && q.Options.size() <= 4, "2 to 4 options a question");
    harness::QuestionAnswer& qa = a.Answers[q.Question];
    if (q.MultiSelect) {
      for (const harness::QuestionOption& o : q.Options) qa.Choices.push_back(o.Label);
    } else {
      qa.Choices.push_back(q.Options.back().Label);
    }
  }
  nlohmann::json sent =
      nlohmann::json::parse(claude::permission(group[0].Question, input, a), nullptr, false);
  FuzzCheck(sent.is_object() && sent.value("behavior", "") == "allow", "an allow response");
  const nlohmann::json& answers = sent["updatedInput"]["answers"];
  FuzzCheck(answers.is_object() && answers.size() == group.size(), "every question answered");

  claude::Ask ask;
  ask.question = group[0].Question;
  ask.questions = group;
  FuzzCheck(claude::deliveredAnswers(a, ask).size() == group.size(), "every answer reported");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  claude::ControlRequest r;
  r.Subtype = "can_use_tool";
  r.ToolName = kTools[data[0] % (sizeof kTools / sizeof kTools[0])];
  r.ToolUseID = "toolu_1";
  r.Input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckKey(r);
  claude::Prompt p = claude::promptOf(r.ToolName, r.Input);
  if (p.kind == "question" && p.shown) CheckGroup(p.questions, r.Input);
  if (std::optional<std::vector<harness::Question>> g = claude::questionGroup(r.Input)) {
    CheckGroup(*g, r.Input);
  }
  claude::requestDetail("/work", r);

  std::string h = claude::head(r.Input);
  if (r.Input.size() > 2000) {
    FuzzCheck(quav::base::ValidUTF8(h) && h.size() <= 2000 + 4, "a short valid head");
  } else {
    FuzzCheck(h == r.Input, "a short text is its own head");
  }
  std::string joined;
  for (const std::string& l : claude::lines(r.Input)) joined += l + "\n";
  std::string_view want = r.Input;
  FuzzCheck(joined == want || (joined.size() == want.size() + 1 && joined.starts_with(want)),
            "the lines make up the text");
  return 0;
}
