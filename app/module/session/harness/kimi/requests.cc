// Reading Kimi's permission asks and forms, and the texts a held request shows.
#include "app/module/session/harness/kimi/requests.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/kimi/run.h"
#include "app/module/session/harness/routines.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::session::harness::kimi {
namespace {

using rpcjson::Flag;
using rpcjson::List;
using rpcjson::Member;
using rpcjson::Object;
using rpcjson::Text;

constexpr size_t kShownMax = 2000;
constexpr std::string_view kRequesting = "Requesting approval to ";
constexpr std::string_view kRunning = "Requesting approval to Running: ";

std::string Trim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Split at every newline, as many pieces as newlines and one more.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

std::vector<FormChoice> Choices(const Json* list) {
  std::vector<FormChoice> out;
  if (!list) return out;
  for (const Json& c : *list) {
    out.push_back(FormChoice{Text(c, "const"), Text(c, "description")});
  }
  return out;
}

// A property name of a question: "q" and a decimal number. The digits, leading zeros dropped,
// so that names compare by their number without reading it into an integer.
std::optional<std::string> QuestionNumber(std::string_view name) {
  if (name.size() < 2 || name[0] != 'q') return std::nullopt;
  std::string_view digits = name.substr(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  size_t nz = digits.find_first_not_of('0');
  return std::string(nz == std::string_view::npos ? "0" : digits.substr(nz));
}

bool ByNumber(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::vector<std::string> Labels(const Question& q) {
  std::vector<std::string> out;
  for (const QuestionOption& o : q.Options) out.push_back(o.Label);
  return out;
}

// The questions Kimi's tool call itself carries ("questions" of its arguments).
std::vector<Question> ArgQuestions(const Json& args) {
  std::vector<Question> out;
  const Json* list = args.is_object() ? List(args, "questions") : nullptr;
  if (!list) return out;
  for (const Json& entry : *list) {
    Question q;
    q.Question = Text(entry, "question");
    q.Header = Text(entry, "header");
    q.MultiSelect = Flag(entry, "multi_select");
    if (const Json* options = List(entry, "options")) {
      for (const Json& o : *options) {
        q.Options.push_back(QuestionOption{Text(o, "label"), Text(o, "description"), ""});
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

// A value as askText writes it: a text unchanged, other values as compact JSON (objects with
// their keys sorted).
std::string Plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return rpcjson::Encode(v);
}

}  // namespace

std::string cutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  text = text.substr(0, max);
  // The last character's first byte, and whether the character is whole.
  size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 4 &&
         (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return std::string(text);
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (text.size() - (lead - 1) < want) text = text.substr(0, lead - 1);
  return std::string(text);
}

PermissionRequest readPermission(const Json& params) {
  PermissionRequest r;
  if (!params.is_object()) return r;
  r.sessionID = Text(params, "sessionId");
  if (const Json* options = List(params, "options")) {
    for (const Json& o : *options) {
      r.options.push_back(PermissionOption{Text(o, "optionId"), Text(o, "name"), Text(o, "kind")});
    }
  }
  if (const Json* call = Object(params, "toolCall")) {
    r.toolCallID = Text(*call, "toolCallId");
    r.title = Text(*call, "title");
    if (const Json* content = Member(*call, "content")) {
      r.text = acp::ContentsText(rpcjson::Encode(*content));
    }
  }
  return r;
}

FormRequest readForm(const Json& params) {
  FormRequest f;
  if (!params.is_object()) return f;
  f.sessionID = Text(params, "sessionId");
  f.toolCallID = Text(params, "toolCallId");
  f.message = Text(params, "message");
  const Json* schema = Object(params, "requestedSchema");
  const Json* properties = schema ? Object(*schema, "properties") : nullptr;
  if (!properties || !properties->is_object()) return f;
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    if (f.properties.size() == kMaxFormProperties) {
      f.tooMany = true;
      break;
    }
    FormField field;
    const Json& p = it.value();
    field.type = Text(p, "type");
    field.title = Text(p, "title");
    field.description = Text(p, "description");
    field.oneOf = Choices(List(p, "oneOf"));
    if (const Json* items = Object(p, "items")) field.anyOf = Choices(List(*items, "anyOf"));
    f.properties.emplace_back(it.key(), std::move(field));
  }
  return f;
}

std::optional<FormQuestions> questionsOf(const Json& args, const FormRequest& form) {
  if (form.tooMany || form.properties.empty() || form.properties.size() > 4) return std::nullopt;
  // The properties by their question number.
  std::vector<std::pair<std::string, const std::pair<std::string, FormField>*>> named;
  for (const auto& p : form.properties) {
    std::optional<std::string> n = QuestionNumber(p.first);
    if (!n) return std::nullopt;
    named.emplace_back(std::move(*n), &p);
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return ByNumber(a.first, b.first); });

  const std::vector<Question> kimis = ArgQuestions(args);
  const bool useArgs = kimis.size() == named.size();
  // An empty message has no lines: a form of one question is then not taken for a blank one.
  const std::vector<std::string_view> lines =
      form.message.empty() ? std::vector<std::string_view>() : Lines(form.message);
  const bool useLines = lines.size() == named.size();

  FormQuestions out;
  std::set<std::string> seen;
  for (size_t i = 0; i < named.size(); ++i) {
    const FormField& field = named[i].second->second;
    Question q;
    q.Header = field.title;
    q.MultiSelect = field.type == "array";
    for (const FormChoice& c : q.MultiSelect ? field.anyOf : field.oneOf) {
      q.Options.push_back(QuestionOption{c.value, c.description, ""});
    }
    if (useArgs && kimis[i].MultiSelect == q.MultiSelect && Labels(kimis[i]) == Labels(q)) {
      q = kimis[i];
    } else if (useLines) {
      q.Question = std::string(lines[i]);
    } else {
      q.Question = field.title;
    }
    if (base::TrimUnicodeSpace(q.Question).empty() || q.Options.size() < 2 ||
        !seen.insert(q.Question).second) {
      return std::nullopt;
    }
    out.keys.push_back(named[i].second->first);
    out.questions.push_back(std::move(q));
  }
  return out;
}

std::optional<Json> formAnswer(const std::vector<Question>& questions,
                               const std::vector<std::string>& keys, const Answer& answer) {
  if (answer.Clarify) return std::nullopt;
  Answers answers = answer.Answers;
  if (answers.empty() && !answer.Choice.empty() && questions.size() == 1 &&
      !questions[0].MultiSelect) {
    answers[questions[0].Question] = QuestionAnswer{{answer.Choice}, std::nullopt};
  }
  try {
    ValidateAnswers(questions, answers);
  } catch (const base::Error& e) {
    throw base::Error(std::string("kimi: ") + e.what());
  }
  Json content = Json::object();
  for (size_t i = 0; i < questions.size() && i < keys.size(); ++i) {
    auto it = answers.find(questions[i].Question);
    if (it == answers.end()) continue;
    const std::vector<std::string>& chosen = it->second.Choices;
    if (questions[i].MultiSelect) {
      content[keys[i]] = chosen;
    } else {
      content[keys[i]] = chosen.empty() ? std::string() : chosen.front();
    }
  }
  return content;
}

std::string askText(std::string_view name, const Json& args, std::string_view text) {
  std::string shown = name.empty() ? "a tool" : std::string(name);
  Described d = describe(name, args);
  if (!d.summary.empty()) return shown + ": " + d.summary;
  if (name.substr(0, 5) == "mcp__" && args.is_object() && !args.empty()) {
    std::string joined;
    for (auto it = args.begin(); it != args.end(); ++it) {  // sorted by key
      if (!joined.empty()) joined += ' ';
      joined += it.key();
      joined += '=';
      joined += Plain(it.value());
      if (joined.size() > kShownMax) break;
    }
    if (joined.size() > kShownMax) joined = cutUTF8(joined, kShownMax) + "…";
    return shown + ": " + joined;
  }
  if (size_t at = text.find(kRequesting); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kRequesting.size());
    std::string trimmed = Trim(rest);
    if (!trimmed.empty() && trimmed != shown) return shown + ": " + acp::FirstLine(rest);
  }
  return shown;
}

RequestDetail detail(std::string_view name, const Json& args, const std::string& workingDir,
                     std::string_view text) {
  RequestDetail d;
  d.Tool = std::string(name);
  auto arg = [&](std::string_view key) -> std::string {
    return args.is_object() ? Text(args, key) : std::string();
  };
  d.Reason = arg("description");
  if (std::string command = arg("command"); !command.empty()) {
    d.Command = std::move(command);
    std::string cwd = arg("cwd");
    d.Dir = cwd.empty() ? workingDir : cwd;
  } else if (size_t at = text.find(kRunning); at != std::string_view::npos && name == "Bash") {
    d.Command = Trim(text.substr(at + kRunning.size()));
    d.Dir = workingDir;
  }
  if (std::string path = arg("path"); !path.empty()) d.Paths.push_back(std::move(path));
  d.Diff = arg("content");
  if (std::string old = arg("old_string"); !old.empty()) {
    std::string diff;
    for (std::string_view l : Lines(old)) {
      diff += '-';
      diff += l;
      diff += '\n';
      if (diff.size() > kShownMax) break;
    }
    if (diff.size() <= kShownMax) {
      const std::string added = arg("new_string");
      for (std::string_view l : Lines(added)) {
        diff += '+';
        diff += l;
        diff += '\n';
        if (diff.size() > kShownMax) break;
      }
    }
    d.Diff = std::move(diff);
  }
  d.Diff = cutUTF8(d.Diff, kShownMax);
  return d;
}

std::pair<std::string, std::string> planOf(std::string_view text) {
  constexpr std::string_view kSaved = "Plan saved to: ";
  std::string_view head = text.substr(0, text.find("\nRequesting approval to "));
  if (head.substr(0, kSaved.size()) == kSaved) {
    std::string_view rest = head.substr(kSaved.size());
    size_t nl = rest.find('\n');
    std::string file = Trim(rest.substr(0, nl));
    std::string plan = nl == std::string_view::npos ? std::string() : Trim(rest.substr(nl + 1));
    return {std::move(plan), std::move(file)};
  }
  return {Trim(head), std::string()};
}

}  // namespace quav::session::harness::kimi
