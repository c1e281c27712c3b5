// Reading Kimi's permission asks and forms, and the texts a held request shows.
#include "app/module/session/harness/kimi/requests.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/kimi/run.h"
#include "app/module/session/harness/routines.h"
#include "base/error.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::kimi {
namespace {

namespace rj = base::record_json;

// A limit in bytes, not characters. askText applies it to an mcp call's joined arguments and
// detail to the diff, both through cutUTF8, so a shown text can end a few bytes short of it.
constexpr size_t kShownMax = 2000;
constexpr std::string_view kRequesting = "Requesting approval to ";
constexpr std::string_view kRunning = "Requesting approval to Running: ";

std::string Trim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Split at every newline, as many pieces as newlines and one more.
std::vector<std::string_view> Lines(std::string_view s) {
  // The pieces are views into the caller's text, which must outlive them. An empty text gives one
  // empty piece, and "a\n" gives "a" and an empty one.
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

// ---- what the asks read, as member tables ----

struct OptionLine {
  std::string ID;
  std::string Name;
  std::string Kind;
  // Names match in any case, and a member of another kind, such as a number for "kind", leaves its
  // field empty without failing the record.
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"optionId", &OptionLine::ID, rj::kLenient},
                 rj::Member{"name", &OptionLine::Name, rj::kLenient},
                 rj::Member{"kind", &OptionLine::Kind, rj::kLenient}};
};

// "toolCall" of a permission ask; its content is kept as sent, null included.
struct CallLine {
  std::string ID;
  std::string Title;
  // Unset when the member is absent, which lets readPermission tell that from a null: a null is
  // still passed on to acp::ContentsText.
  std::optional<Json> Content;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"toolCallId", &CallLine::ID, rj::kLenient},
                 rj::Member{"title", &CallLine::Title, rj::kLenient},
                 rj::Member{"content", &CallLine::Content, rpcjson::kTree}};
};

struct PermissionLine {
  std::string SessionID;
  // An entry that is not an object stays in the list as an empty option, so the count and the
  // positions are those sent.
  std::vector<OptionLine> Options;
  std::optional<CallLine> Call;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"sessionId", &PermissionLine::SessionID, rj::kLenient},
      rj::Member{"options", &PermissionLine::Options, rpcjson::kEach<OptionLine>, rj::kLenient},
      rj::Member{"toolCall", &PermissionLine::Call, rj::kLenient}};
};

struct ChoiceLine {
  std::string Value;
  std::string Description;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"const", &ChoiceLine::Value, rj::kLenient},
                 rj::Member{"description", &ChoiceLine::Description, rj::kLenient}};
};

struct ItemsLine {
  std::vector<ChoiceLine> AnyOf;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"anyOf", &ItemsLine::AnyOf, rpcjson::kEach<ChoiceLine>, rj::kLenient}};
};

// One property of a form's schema.
struct FieldLine {
  std::string Type;
  std::string Title;
  std::string Description;
  std::vector<ChoiceLine> OneOf;
  std::optional<ItemsLine> Items;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &FieldLine::Type, rj::kLenient},
                 rj::Member{"title", &FieldLine::Title, rj::kLenient},
                 rj::Member{"description", &FieldLine::Description, rj::kLenient},
                 rj::Member{"oneOf", &FieldLine::OneOf, rpcjson::kEach<ChoiceLine>, rj::kLenient},
                 rj::Member{"items", &FieldLine::Items, rj::kLenient}};
};

// "requestedSchema" of a form; its properties are kept whole, so that they are taken by name in
// the order the tree holds them.
struct SchemaLine {
  // Null until read, so a schema without properties fails the is_object check in readForm and
  // gives a form without questions.
  Json Properties;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"properties", &SchemaLine::Properties, rpcjson::kTree}};
};

struct FormLine {
  std::string SessionID;
  std::string ToolCallID;
  std::string Message;
  std::optional<SchemaLine> Schema;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"sessionId", &FormLine::SessionID, rj::kLenient},
                 rj::Member{"toolCallId", &FormLine::ToolCallID, rj::kLenient},
                 rj::Member{"message", &FormLine::Message, rj::kLenient},
                 rj::Member{"requestedSchema", &FormLine::Schema, rj::kLenient}};
};

// One of the questions a tool call's arguments carry.
struct ArgOptionLine {
  std::string Label;
  std::string Description;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"label", &ArgOptionLine::Label, rj::kLenient},
                 rj::Member{"description", &ArgOptionLine::Description, rj::kLenient}};
};

struct ArgQuestionLine {
  std::string Question;
  std::string Header;
  // A question that leaves this out counts as a single choice, and questionsOf then matches it to
  // a single-choice field but not to a list.
  bool MultiSelect = false;
  std::vector<ArgOptionLine> Options;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"question", &ArgQuestionLine::Question, rj::kLenient},
                 rj::Member{"header", &ArgQuestionLine::Header, rj::kLenient},
                 rj::Member{"multi_select", &ArgQuestionLine::MultiSelect, rj::kLenient},
                 rj::Member{"options", &ArgQuestionLine::Options, rpcjson::kEach<ArgOptionLine>,
                            rj::kLenient}};
};

struct QuestionArgs {
  std::vector<ArgQuestionLine> Questions;
  static constexpr auto kJsonMembers = std::tuple{rj::Member{
      "questions", &QuestionArgs::Questions, rpcjson::kEach<ArgQuestionLine>, rj::kLenient}};
};

// The arguments a held request's detail shows.
struct DetailArgs {
  std::string Description;
  std::string Command;
  std::string Cwd;
  std::string Path;
  std::string Content;
  std::string OldString;
  std::string NewString;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"description", &DetailArgs::Description, rj::kLenient},
                 rj::Member{"command", &DetailArgs::Command, rj::kLenient},
                 rj::Member{"cwd", &DetailArgs::Cwd, rj::kLenient},
                 rj::Member{"path", &DetailArgs::Path, rj::kLenient},
                 rj::Member{"content", &DetailArgs::Content, rj::kLenient},
                 rj::Member{"old_string", &DetailArgs::OldString, rj::kLenient},
                 rj::Member{"new_string", &DetailArgs::NewString, rj::kLenient}};
};

std::vector<FormChoice> Choices(const std::vector<ChoiceLine>& list) {
  std::vector<FormChoice> out;
  for (const ChoiceLine& c : list) out.push_back(FormChoice{c.Value, c.Description});
  return out;
}

// A property name of a question: "q" and a decimal number. The digits, leading zeros dropped,
// so that names compare by their number without reading it into an integer.
std::optional<std::string> QuestionNumber(std::string_view name) {
  // A bare "q" is refused here; without the size check it would pass the digit loop and come out
  // as question 0.
  if (name.size() < 2 || name[0] != 'q') return std::nullopt;
  std::string_view digits = name.substr(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // "q007" gives "7". For "q00" nothing but zeros is found, and the name stands for "0" rather
  // than an empty text.
  size_t nz = digits.find_first_not_of('0');
  return std::string(nz == std::string_view::npos ? "0" : digits.substr(nz));
}

// Both must be digits without leading zeros, as QuestionNumber returns them: then the shorter is
// the smaller number, and equal lengths compare as text. So "2" comes before "10", which plain
// text order would reverse.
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
  std::optional<QuestionArgs> line = rpcjson::ReadTreeRecord<QuestionArgs>(args);
  if (!line) return out;
  for (ArgQuestionLine& entry : line->Questions) {
    Question q;
    q.Question = std::move(entry.Question);
    q.Header = std::move(entry.Header);
    q.MultiSelect = entry.MultiSelect;
    for (ArgOptionLine& o : entry.Options) {
      q.Options.push_back(QuestionOption{std::move(o.Label), std::move(o.Description), ""});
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
  // Step back over continuation bytes (10xxxxxx), at most four, so the loop ends soon even on
  // bytes that are not UTF-8. Afterwards lead - 1 is the index of the byte taken for the
  // character's first.
  while (lead > 0 && text.size() - lead < 4 &&
         (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  // No first byte was found: the text is empty, as when max is 0, or holds nothing but
  // continuation bytes. Reading text[lead - 1] would run before its start.
  if (lead == 0) return std::string(text);
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  // The first byte tells the character's length. Cutting "aé" to 2 bytes leaves 'a' and 0xC3,
  // which wants 2 bytes and has 1, so the result is "a". Cutting "a€b" to 4 leaves all 3 bytes of
  // the euro sign, and it stays.
  size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (text.size() - (lead - 1) < want) text = text.substr(0, lead - 1);
  return std::string(text);
}

PermissionRequest readPermission(const Json& params) {
  PermissionRequest r;
  std::optional<PermissionLine> line = rpcjson::ReadTreeRecord<PermissionLine>(params);
  if (!line) return r;
  r.sessionID = std::move(line->SessionID);
  for (OptionLine& o : line->Options) {
    r.options.push_back(PermissionOption{std::move(o.ID), std::move(o.Name), std::move(o.Kind)});
  }
  if (line->Call) {
    r.toolCallID = std::move(line->Call->ID);
    r.title = std::move(line->Call->Title);
    if (line->Call->Content) r.text = acp::ContentsText(rpcjson::Encode(*line->Call->Content));
  }
  return r;
}

FormRequest readForm(const Json& params) {
  FormRequest f;
  std::optional<FormLine> line = rpcjson::ReadTreeRecord<FormLine>(params);
  if (!line) return f;
  f.sessionID = std::move(line->SessionID);
  f.toolCallID = std::move(line->ToolCallID);
  f.message = std::move(line->Message);
  if (!line->Schema || !line->Schema->Properties.is_object()) return f;
  const Json& properties = line->Schema->Properties;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    // Tested before a property is added, so tooMany needs a sixth one. Exactly five leave it
    // false, and questionsOf refuses them by their count.
    if (f.properties.size() == kMaxFormProperties) {
      f.tooMany = true;
      break;
    }
    FormField field;
    // A property that is not an object is kept as an empty field rather than skipped, so it still
    // counts. It has no options, and questionsOf gives none for the whole form instead of showing
    // it with a question left out.
    const FieldLine p = rpcjson::ReadTreeRecord<FieldLine>(it.value()).value_or(FieldLine{});
    field.type = p.Type;
    field.title = p.Title;
    field.description = p.Description;
    field.oneOf = Choices(p.OneOf);
    if (p.Items) field.anyOf = Choices(p.Items->AnyOf);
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
  // Question order is set here, before the arguments and the message's lines are matched by index
  // below. Names of equal number, such as "q1" and "q01", keep the form's order.
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return ByNumber(a.first, b.first); });

  const std::vector<Question> kimis = ArgQuestions(args);
  // Questions are matched by position, which means something only when there are as many on both
  // sides. The same holds for the message's lines.
  const bool useArgs = kimis.size() == named.size();
  // An empty message has no lines: a form of one question is then not taken for a blank one.
  const std::vector<std::string_view> lines =
      form.message.empty() ? std::vector<std::string_view>() : Lines(form.message);
  const bool useLines = lines.size() == named.size();

  FormQuestions out;
  // formAnswer looks answers up by the question's text, so two questions with the same text could
  // not be told apart.
  std::set<std::string> seen;
  for (size_t i = 0; i < named.size(); ++i) {
    const FormField& field = named[i].second->second;
    Question q;
    q.Header = field.title;
    q.MultiSelect = field.type == "array";
    for (const FormChoice& c : q.MultiSelect ? field.anyOf : field.oneOf) {
      q.Options.push_back(QuestionOption{c.value, c.description, ""});
    }
    // Kimi's question is taken whole, with its header and descriptions, when its labels equal the
    // form's in text and order. With another order, say b, a for a, b, this question falls back to
    // its line or title while its neighbours may still use the arguments.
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
    // The name as the form wrote it, "q01" and not "1", since the answer goes back under it.
    // keys[i] belongs to questions[i].
    out.keys.push_back(named[i].second->first);
    out.questions.push_back(std::move(q));
  }
  return out;
}

std::optional<Json> formAnswer(const std::vector<Question>& questions,
                               const std::vector<std::string>& keys, const Answer& answer) {
  if (answer.Clarify) return std::nullopt;
  Answers answers = answer.Answers;
  // A lone Choice stands for the answer when there is one single-choice question. It is turned
  // into the keyed form so that it passes the same validation as others.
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
      // Calling front() on an empty list is undefined, so no choice becomes an empty text.
      content[keys[i]] = chosen.empty() ? std::string() : chosen.front();
    }
  }
  return content;
}

std::string askText(std::string_view name, const Json& args, std::string_view text) {
  std::string shown = name.empty() ? "a tool" : std::string(name);
  Described d = describe(name, args);
  // The texts are tried in turn: the summary describe gives, then an mcp tool's arguments, then
  // the request's own words, and last the bare name.
  if (!d.summary.empty()) return shown + ": " + d.summary;
  if (name.substr(0, 5) == "mcp__" && args.is_object() && !args.empty()) {
    std::string joined;
    for (auto it = args.begin(); it != args.end(); ++it) {  // sorted by key
      if (!joined.empty()) joined += ' ';
      joined += it.key();
      joined += '=';
      joined += Plain(it.value());
      // Stops after the member that passes the limit, so a long value is joined once but nothing
      // after it. The sum stays above the limit, which is how the line after the loop knows to
      // cut.
      if (joined.size() > kShownMax) break;
    }
    // With one argument k of 3000 letters, "k=" and 1998 of them are kept, and the ellipsis is
    // added beyond the 2000 bytes.
    if (joined.size() > kShownMax) joined = cutUTF8(joined, kShownMax) + "…";
    return shown + ": " + joined;
  }
  if (size_t at = text.find(kRequesting); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kRequesting.size());
    std::string trimmed = Trim(rest);
    // Words that merely repeat the name are dropped, so the result is "Fetch" and not "Fetch:
    // Fetch".
    if (!trimmed.empty() && trimmed != shown) return shown + ": " + acp::FirstLine(rest);
  }
  return shown;
}

RequestDetail detail(std::string_view name, const Json& args, const std::string& workingDir,
                     std::string_view text) {
  RequestDetail d;
  d.Tool = std::string(name);
  DetailArgs a = rpcjson::ReadTreeRecord<DetailArgs>(args).value_or(DetailArgs{});
  d.Reason = std::move(a.Description);
  if (!a.Command.empty()) {
    // The arguments win over the request's text, which is read for a command when they hold none
    // and the tool is Bash.
    d.Command = std::move(a.Command);
    d.Dir = a.Cwd.empty() ? workingDir : a.Cwd;
  } else if (size_t at = text.find(kRunning); at != std::string_view::npos && name == "Bash") {
    d.Command = Trim(text.substr(at + kRunning.size()));
    d.Dir = workingDir;
  }
  if (!a.Path.empty()) d.Paths.push_back(std::move(a.Path));
  d.Diff = std::move(a.Content);
  // An edit's diff replaces the content set above. With an empty old_string, new_string is not
  // looked at.
  if (!a.OldString.empty()) {
    std::string diff;
    for (std::string_view l : Lines(a.OldString)) {
      diff += '-';
      diff += l;
      diff += '\n';
      // Lines past the limit would be cut off at the end anyway, so building stops here, and the
      // added lines are then skipped too.
      if (diff.size() > kShownMax) break;
    }
    if (diff.size() <= kShownMax) {
      for (std::string_view l : Lines(a.NewString)) {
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
  // Without the marker find gives npos and head is the whole text. The leading newline in the
  // marker means that it ends the plan only at the start of a line.
  std::string_view head = text.substr(0, text.find("\nRequesting approval to "));
  if (head.substr(0, kSaved.size()) == kSaved) {
    std::string_view rest = head.substr(kSaved.size());
    size_t nl = rest.find('\n');
    std::string file = Trim(rest.substr(0, nl));
    // Trimming also drops the blank line between the file's line and the plan. A text that ends on
    // the file's line has a path and an empty plan.
    std::string plan = nl == std::string_view::npos ? std::string() : Trim(rest.substr(nl + 1));
    return {std::move(plan), std::move(file)};
  }
  return {Trim(head), std::string()};
}

}  // namespace quav::session::harness::kimi
