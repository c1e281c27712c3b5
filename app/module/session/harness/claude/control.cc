// The program's own control requests: permission prompts, plans and question groups held for
// the person, the answers sent back, and the requests the host refuses.
#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/detail.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/routines.h"
#include "base/error.h"
#include "base/float.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

using Kind = Value::Kind;

// The largest question input we read.
constexpr size_t kMaxQuestionInput = 4 << 20;
// The bytes of a tool server's arguments shown in a permission.
constexpr size_t kMaxArgumentBytes = 2000;

constexpr std::string_view kAskTool = "AskUserQuestion";
constexpr std::string_view kPlanTool = "ExitPlanMode";
constexpr std::string_view kManyQuestions = "Answer these questions";
constexpr std::string_view kUnsupported = "unsupported_question_shape";
constexpr std::string_view kDeclined =
    R"({"behavior":"deny","message":"The person declined this request."})";
constexpr std::string_view kShapeRefused =
    R"({"behavior":"deny","message":"This question shape cannot be answered by the workbench."})";

// Whitespace in the Unicode sense counts as blank, so a string holding just such characters is
// treated like an empty one.
bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// Whether every number of the value reads as a double.
bool Readable(const Value& v) {
  // Walks arrays and objects to the bottom and stops at the first number that ParseDouble refuses,
  // such as 1e999. An empty array or object passes.
  switch (v.kind) {
    case Kind::kNumber:
      return base::json::ParseDouble(v.text).has_value();
    case Kind::kArray:
      return std::all_of(v.items.begin(), v.items.end(), Readable);
    case Kind::kObject:
      return std::all_of(v.members.begin(), v.members.end(),
                         [](const auto& m) { return Readable(m.second); });
    default:
      return true;
  }
}

// The default text form of a value.
void AppendPlain(std::string& out, const Value& v) {
  // Recurses through arrays and objects with a space between elements: {"y":null,"z":true} becomes
  // map[y:<nil> z:true]. Strings go in unquoted, so the result is for a person to read and cannot
  // be parsed back.
  switch (v.kind) {
    case Kind::kNull:
      out += "<nil>";
      break;
    case Kind::kBool:
      out += v.flag ? "true" : "false";
      break;
    case Kind::kNumber:
      // The fallback of 0 is not reached from describePrompt, which runs Readable over the whole
      // input first.
      out += base::FormatFloatG(base::json::ParseDouble(v.text).value_or(0));
      break;
    case Kind::kString:
      out += v.text;
      break;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.items) {
        if (!first) out += ' ';
        first = false;
        AppendPlain(out, e);
      }
      out += ']';
      break;
    }
    case Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [k, m] : v.members) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendPlain(out, m);
      }
      out += ']';
      break;
    }
  }
}

// At most n bytes of s, not splitting a character.
std::string_view CutAt(std::string_view s, size_t n) {
  // This return also guards the loop below, which reads s[end] and so needs a byte at index n.
  if (s.size() <= n) return s;
  // Steps back over UTF-8 continuation bytes to the start of the character that straddles the
  // limit. For "ab=" followed by two-byte characters and n = 2000, byte 2000 is a continuation, so
  // the cut falls at 1999.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Only the given keys.
bool OnlyKeys(const Value& o, std::initializer_list<std::string_view> keys) {
  return std::all_of(o.members.begin(), o.members.end(), [&](const auto& m) {
    return std::find(keys.begin(), keys.end(), m.first) != keys.end();
  });
}

// Absent, null or of the kind.
bool Optional(const Value& o, const std::string& key, Kind kind) {
  // A present value of another kind is the one case that fails. Callers must still check the kind
  // before reading, because null passes too.
  const Value* v = o.find(key);
  return !v || v->is(Kind::kNull) || v->is(kind);
}

// The answers to a group: as given, or the choice or text standing for the one question's.
harness::Answers AnswersOf(const harness::Answer& a, const std::vector<harness::Question>& qs) {
  // With several questions, a bare choice or text cannot be tied to one of them, so the empty map
  // goes back unchanged and ValidateAnswers refuses it in permission.
  if (!a.Answers.empty() || qs.size() != 1) return a.Answers;
  harness::Answers out;
  if (!a.Choice.empty()) {
    out[qs[0].Question].Choices = {a.Choice};
  } else if (!a.Text.empty()) {
    out[qs[0].Question].Other = a.Text;
  }
  return out;
}

// The labels of a question's options among the selections, in option order.
std::vector<std::string> Selected(const harness::Question& q, const harness::QuestionAnswer& a) {
  // Iterating over the options rather than the selections fixes the order and removes repeats:
  // choices B, A for options A, B, C give A, B. A choice that matches no label is left out.
  std::vector<std::string> out;
  for (const harness::QuestionOption& o : q.Options) {
    if (std::find(a.Choices.begin(), a.Choices.end(), o.Label) != a.Choices.end()) {
      out.push_back(o.Label);
    }
  }
  return out;
}

// Whether a send failed with nothing reaching the program.
bool NotDelivered(const std::exception& e) {
  // An error that matches both counts as uncertain, so a caller may offer a retry only when this
  // returns true.
  return base::Is(e, ErrAnswerNotDelivered) && !base::Is(e, ErrAnswerUncertain);
}

// The ID is escaped here, but the response is spliced in as it stands, so it must already be one
// complete JSON value.
std::string Response(const std::string& id, std::string_view response) {
  std::string out = R"({"type":"control_response","response":{"subtype":"success","request_id":)";
  base::json::AppendString(out, id);
  out += R"(,"response":)";
  out += response;
  out += "}}";
  return out;
}

}  // namespace

// Builds a JSON array rather than joined text, so the quoting keeps field boundaries apart. The
// input is parsed and written again, which evens out spacing and member order while numbers keep
// their written form.
std::string controlKey(const ControlRequest& r) {
  std::optional<Value> input = ParseValue(r.Input);
  if (!input) throw base::Error("claude: the request's input is not JSON");
  std::string out;
  base::json::Writer w(out);
  w.BeginArray();
  w.String(r.Subtype);
  w.String(r.ToolName);
  w.String(r.ToolUseID);
  w.Raw(WriteValue(*input));
  w.EndArray();
  return out;
}

// Takes the first key in the list below that has a usable value, so the order of that list is the
// priority. With {"url":7,"description":"get it"} the number is passed over and the description is
// shown.
std::string describePrompt(const std::string& tool, std::string_view input) {
  std::optional<Value> in = ParseValue(input);
  // One number outside the range of a double makes the whole input unreadable, even under a key
  // that would not be shown; the prompt then falls back to the bare tool name.
  if (!in || !in->is(Kind::kObject) || !Readable(*in)) return tool;
  for (const char* key : {"command", "cmd", "file_path", "path", "url", "pattern", "description"}) {
    const Value* v = in->find(key);
    if (!v) continue;
    // An empty array, a blank string or a value of another kind does not end the search; the loop
    // goes on to the next key.
    if (v->is(Kind::kArray) && !v->items.empty()) {
      std::string out = tool + ": ";
      for (size_t i = 0; i < v->items.size(); ++i) {
        if (i > 0) out += ' ';
        AppendPlain(out, v->items[i]);
      }
      return out;
    }
    if (v->is(Kind::kString) && !Blank(v->text)) return tool + ": " + v->text;
  }
  // Other tools with no usable key show their name alone; tool server calls list all their
  // arguments, as in "a=x b=1".
  if (tool.starts_with("mcp__") && !in->members.empty()) {
    std::string args;
    for (const auto& [k, v] : in->members) {
      if (!args.empty()) args += ' ';
      args += k;
      args += '=';
      AppendPlain(args, v);
    }
    // The limit covers the arguments alone; the tool name and the ellipsis come on top of it.
    if (args.size() > kMaxArgumentBytes) args = std::string(CutAt(args, kMaxArgumentBytes)) + "…";
    return tool + ": " + args;
  }
  return tool;
}

// The target is written only on success with the key present, so an absent optional key leaves its
// default. Null is refused even for an optional key, unlike in Optional. An optional string may be
// blank, and the text is stored untrimmed.
bool questionString(const Value& object, const std::string& key, std::string* target,
                    bool required) {
  const Value* v = object.find(key);
  if (!v) return !required;
  if (!v->is(Kind::kString)) return false;
  if (required && Blank(v->text)) return false;
  *target = v->text;
  return true;
}

// All or nothing: one bad option discards the whole group. promptOf runs this when the request
// arrives and permission runs it again on the stored input, so the result must depend on the input
// alone.
std::optional<std::vector<harness::Question>> questionGroup(std::string_view input) {
  // The size is checked before parsing, so an oversized input costs no parse.
  if (input.size() > kMaxQuestionInput || !base::ValidUTF8(input)) return std::nullopt;
  std::optional<Value> in = ParseValue(input);
  if (!in || !in->is(Kind::kObject)) return std::nullopt;
  // These top-level keys refuse the group unless they are null. Other unknown top-level keys are
  // let through and go back unchanged with the answer.
  for (const char* key : {"preview", "previews", "allowOther", "response", "annotations"}) {
    if (const Value* v = in->find(key); v && !v->is(Kind::kNull)) return std::nullopt;
  }
  const Value* list = in->find("questions");
  if (!list || !list->is(Kind::kArray) || list->items.empty() || list->items.size() > 4) {
    return std::nullopt;
  }
  std::vector<harness::Question> out;
  std::set<std::string> texts;
  for (const Value& qv : list->items) {
    // Inside a question, unlike at the top level, any key outside this list refuses the group.
    if (!qv.is(Kind::kObject) ||
        !OnlyKeys(qv, {"question", "header", "options", "multiSelect", "metadata"})) {
      return std::nullopt;
    }
    harness::Question q;
    q.AllowOther = true;
    // The insert must come after the first call, which fills q.Question. Repeated texts are
    // refused because answers are keyed by question text, and two equal questions would share one
    // entry.
    if (!questionString(qv, "question", &q.Question, true) ||
        !questionString(qv, "header", &q.Header, false) ||
        !Optional(qv, "multiSelect", Kind::kBool) || !texts.insert(q.Question).second) {
      return std::nullopt;
    }
    if (const Value* m = qv.find("multiSelect"); m && m->is(Kind::kBool)) q.MultiSelect = m->flag;
    const Value* options = qv.find("options");
    if (!options || !options->is(Kind::kArray) || options->items.size() < 2 ||
        options->items.size() > 4) {
      return std::nullopt;
    }
    std::set<std::string> labels;
    for (const Value& ov : options->items) {
      // The label set is made anew for each question, so two questions may both offer "A", but one
      // question may not offer it twice: a selection is matched to its option by label.
      if (!ov.is(Kind::kObject) || !OnlyKeys(ov, {"label", "description", "preview", "metadata"})) {
        return std::nullopt;
      }
      harness::QuestionOption o;
      if (!questionString(ov, "label", &o.Label, true) ||
          !questionString(ov, "description", &o.Description, false) ||
          !Optional(ov, "preview", Kind::kString) || !labels.insert(o.Label).second) {
        return std::nullopt;
      }
      if (const Value* p = ov.find("preview"); p && p->is(Kind::kString)) o.Preview = p->text;
      q.Options.push_back(std::move(o));
    }
    out.push_back(std::move(q));
  }
  return out;
}

Prompt promptOf(const std::string& tool, std::string_view input) {
  Prompt p;
  if (tool == kAskTool) {
    p.kind = "question";
    std::optional<std::vector<harness::Question>> group = questionGroup(input);
    if (!group) {
      p.text = kManyQuestions;
      p.shown = false;
      p.reason = kUnsupported;
      return p;
    }
    // Buttons make sense for one question with one pick. A multi-select question or a group gets
    // the general text and no choices, and the person answers from the question list.
    if (group->size() == 1 && !(*group)[0].MultiSelect) {
      p.text = (*group)[0].Question;
      for (const harness::QuestionOption& o : (*group)[0].Options) p.choices.push_back(o.Label);
    } else {
      p.text = kManyQuestions;
    }
    // Moved last, because the text and the choices above are copied out of the group.
    p.questions = std::move(*group);
    return p;
  }
  p.kind = "permission";
  p.text = describePrompt(tool, input);
  p.choices = {"allow", "deny"};
  return p;
}

// Lists the questions by text alone, without options, each marked as unanswered. The caller must
// escape the result before placing it in JSON.
std::string clarifyMessage(const std::vector<harness::Question>& questions) {
  std::string out =
      "The user wants to clarify these questions.\n"
      "    This means they may have additional information, context or questions for you.\n"
      "    Take their response into account and then reformulate the questions if appropriate.\n"
      "    Start by asking them what they would like to clarify.\n"
      "\n"
      "    Questions asked:";
  for (const harness::Question& q : questions) {
    out += "\n- \"" + q.Question + "\"\n  (No answer provided)";
  }
  return out;
}

// An empty question selects the permission path; otherwise the input is read as a question group.
// Every check throws before anything is sent, which lets Respond leave the request open for
// another answer.
std::string permission(const std::string& question, std::string_view input,
                       const harness::Answer& a) {
  const bool scalar = !a.Choice.empty() || !a.Text.empty();
  if (a.Clarify && (question.empty() || !a.Answers.empty() || scalar)) {
    throw base::Error("claude: clarify takes a question group and no answer");
  }
  if (question.empty()) {
    // Deny is matched before the other fields are looked at, so a refusal goes through whatever
    // else the answer carries.
    if (a.Choice == "deny") return std::string(kDeclined);
    // Only the choice offered grants the tool; anything else leaves the request open.
    if (a.Choice != "allow" || !a.Answers.empty()) {
      throw base::Error("claude: a permission is answered with allow or deny");
    }
    std::optional<Value> in = ParseValue(input);
    // An input that is not an object is replaced by {}: allowing "[1]" sends "updatedInput":{}.
    std::string updated = in && in->is(Kind::kObject) ? WriteValue(*in) : "{}";
    return R"({"behavior":"allow","updatedInput":)" + updated + "}";
  }
  std::optional<std::vector<harness::Question>> group = questionGroup(input);
  if (!group) throw base::Error("claude: unsupported question shape");
  if (a.Clarify) {
    // One question without multi-select is enough; a group made up wholly of multi-select
    // questions cannot be clarified.
    bool single = std::any_of(group->begin(), group->end(),
                              [](const harness::Question& q) { return !q.MultiSelect; });
    if (!single) throw base::Error("claude: clarify takes a single-select question");
    std::string out = R"({"behavior":"deny","message":)";
    base::json::AppendString(out, clarifyMessage(*group));
    return out + "}";
  }
  // Validation comes before the check for mixed answers, so an ill-fitting set of answers is
  // reported as such first. When a.Answers is filled, AnswersOf passes over the scalar fields,
  // hence the separate check below.
  harness::Answers answers = AnswersOf(a, *group);
  ValidateAnswers(*group, answers);
  if (!a.Answers.empty() && scalar) {
    throw base::Error("claude: question answers cannot include scalar choice or text");
  }
  // The answers are added to the parsed input rather than to a rebuilt group, so keys the group
  // does not model survive, and a number such as 1.50 keeps its written form.
  std::optional<Value> in = ParseValue(input);
  if (!in || !in->is(Kind::kObject)) throw base::Error("claude: question input is not an object");
  Value given;
  given.kind = Kind::kObject;
  for (const harness::Question& q : *group) {
    // at() relies on ValidateAnswers having refused a set that lacks one of the questions.
    const harness::QuestionAnswer& qa = answers.at(q.Question);
    std::string text;
    // Labels come in option order and the person's own words last: choices B, A with other text
    // "more" become "A, B, more".
    for (const std::string& label : Selected(q, qa)) {
      if (!text.empty()) text += ", ";
      text += label;
    }
    if (qa.Other) {
      if (!text.empty()) text += ", ";
      text += *qa.Other;
    }
    Value v;
    v.kind = Kind::kString;
    v.text = std::move(text);
    given.members[q.Question] = std::move(v);
  }
  // Replaces an "answers" member that the input already carried.
  in->members.insert_or_assign("answers", std::move(given));
  return R"({"behavior":"allow","updatedInput":)" + WriteValue(*in) + "}";
}

// Mirrors for the host what permission sent to the program, but keeps labels and own words apart
// instead of joining them. A permission has no questions and gives an empty map.
harness::Answers deliveredAnswers(const harness::Answer& answer, const Ask& ask) {
  harness::Answers out;
  if (ask.questions.empty()) return out;
  harness::Answers given = AnswersOf(answer, ask.questions);
  for (const harness::Question& q : ask.questions) {
    // Indexing creates the entry before the lookup, so a question without an answer is still
    // listed, with an empty one.
    harness::QuestionAnswer& r = out[q.Question];
    auto it = given.find(q.Question);
    if (it == given.end()) continue;
    r.Choices = Selected(q, it->second);
    r.Other = it->second.Other;
  }
  return out;
}

// ---- the run's side ----

void ClaudeRun::control(const base::Context& c, const Event& e) {
  // Held to the end, sends included, so checking, recording and reporting a request form one step.
  // The Locked methods called below count on it.
  std::lock_guard lock(mu);
  if (endedLocked()) return;
  // Copied so that the references below have something to point at when the event carries no
  // request; its empty subtype then falls through to the general refusal at the end.
  const ControlRequest req = e.Request.value_or(ControlRequest{});
  const std::string& subtype = req.Subtype;
  const std::string& id = e.RequestID;

  if (subtype == "can_use_tool") {
    std::string key;
    try {
      key = controlKey(req);
    } catch (const std::exception&) {
      // An empty key marks the failure. A real one cannot be empty, since it holds at least the
      // array brackets.
      key.clear();
    }
    if (key.empty() || id.empty()) {
      failLocked("claude: invalid control request", "protocol_error", ResolutionCancelled);
      return;
    }
    // The key is kept as its digest: a run may see many requests with large inputs.
    std::string digest = base::Sha256Hex(key);
    // The same ID with the same digest is a repeat and is dropped without a second prompt.
    // Answering or withdrawing a request takes it out of asks but not out of seen, so a late
    // repeat is still recognised.
    if (auto it = seen.find(id); it != seen.end()) {
      if (it->second != digest) {
        failLocked("claude: control request ID reused with different input", "protocol_error",
                   ResolutionCancelled);
      }
      return;
    }
    seen.emplace(id, std::move(digest));

    // A background subagent's request belongs to no turn, so it can stay open when the current
    // turn ends.
    const std::string of =
        !req.AgentID.empty() && background.count(req.AgentID) != 0 ? std::string() : turn;
    Prompt p = promptOf(req.ToolName, req.Input);
    // The host sees the prefixed ID and the program its own. cancelRequest builds the same prefix
    // to find the entry again.
    const std::string reported = "q" + id;

    if (p.shown) {
      // The Ask is filled before the Observation because the moves below empty p. The raw input is
      // stored since permission parses it again when the answer comes.
      Ask a;
      a.control = id;
      a.turn = of;
      if (!p.questions.empty()) a.question = p.questions[0].Question;
      a.input = req.Input;
      a.questions = p.questions;
      asks[reported] = std::move(a);
      Observation o;
      o.Kind = KindHeld;
      o.TurnID = of;
      o.RequestID = reported;
      o.RequestKind = req.ToolName == kPlanTool ? "plan" : p.kind;
      o.Text = std::move(p.text);
      o.Choices = std::move(p.choices);
      o.Questions = std::move(p.questions);
      o.Detail = requestDetail(cwd, req);
      emitLocked(std::move(o));
      return;
    }

    Observation o;
    o.Kind = KindRequestClosed;
    o.TurnID = of;
    o.RequestID = reported;
    o.RequestKind = "question";
    o.Text = kManyQuestions;
    o.ClosedPrompt = true;
    o.Resolution = ResolutionCancelled;
    o.ClosedReason = p.reason;
    // The failure is kept aside so that this request's own closing is reported before failLocked
    // ends the run.
    std::optional<std::string> failure;
    try {
      send(c, Response(id, kShapeRefused));
    } catch (const std::exception& err) {
      if (NotDelivered(err)) {
        o.Resolution = ResolutionExpired;
        o.ClosedReason = "delivery_failed";
      } else {
        o.ClosedReason = "delivery_uncertain";
      }
      failure = std::string("claude: question refusal delivery failed: ") + err.what();
    }
    // Copied out before o is moved, because failLocked closes the other requests with the same
    // resolution and reason.
    const Resolution resolution = o.Resolution;
    const std::string reason = o.ClosedReason;
    emitLocked(std::move(o));
    if (failure) failLocked(*failure, reason, resolution);
    return;
  }

  if (subtype == "elicitation") {
    // When the refusal cannot be sent, refuseLocked has already failed the run, so no closing is
    // reported for the form.
    if (!refuseLocked(c, id, "quav does not show MCP forms")) return;
    Observation o;
    o.Kind = KindRequestClosed;
    o.TurnID = turn;
    o.RequestID = "f" + id;
    o.RequestKind = "form";
    o.Text = req.Message;
    harness::RequestDetail d;
    d.Tool = req.MCPServerName;
    o.Detail = std::move(d);
    o.Resolution = ResolutionCancelled;
    o.ClosedReason = "unsupported_form";
    o.ClosedPrompt = true;
    emitLocked(std::move(o));
    return;
  }

  if (subtype == "request_user_dialog") {
    if (!refuseLocked(c, id, "quav shows no dialogs")) return;
    Observation o;
    o.Kind = KindWarning;
    o.TurnID = turn;
    o.Text = "claude asked for a dialog quav cannot show; its turn was stopped.";
    emitLocked(std::move(o));
    // There is nothing to stop without a turn, and a turn already being interrupted gets no second
    // interrupt.
    if (turn.empty() || interrupting == turn) return;
    try {
      // Sent without waiting: its response is dropped when it comes.
      requestLocked(c, "interrupt", {});
      // Set after the send, so an interrupt that throws does not mark the turn as interrupting.
      interrupting = turn;
    } catch (const std::exception&) {
      // Not delivered: the turn goes on; uncertain: the run has failed.
    }
    return;
  }

  if (!refuseLocked(c, id, "quav does not handle " + subtype)) return;
  Observation o;
  o.Kind = KindWarning;
  o.TurnID = turn;
  o.Text = "claude sent a control request quav does not handle: " + subtype;
  emitLocked(std::move(o));
}

// Sends a response of subtype "error", unlike a declined permission, which is a success that
// carries a deny. On false the run has failed and the caller must report nothing more.
bool ClaudeRun::refuseLocked(const base::Context& c, const std::string& id,
                             const std::string& text) {
  std::string frame = R"({"type":"control_response","response":{"subtype":"error","request_id":)";
  base::json::AppendString(frame, id);
  frame += R"(,"error":)";
  base::json::AppendString(frame, text);
  frame += "}}";
  try {
    send(c, frame);
    return true;
  } catch (const std::exception& e) {
    failLocked(std::string("claude: control refusal delivery failed: ") + e.what(),
               "delivery_failed", ResolutionExpired);
    return false;
  }
}

void ClaudeRun::cancelRequest(const Event& e) {
  std::lock_guard lock(mu);
  if (stopped) return;
  auto it = asks.find("q" + e.RequestID);
  // An ID that is unknown, or whose request is already closed, is ignored.
  if (it == asks.end()) return;
  Ask a = std::move(it->second);
  Observation o;
  o.Kind = KindRequestClosed;
  o.TurnID = a.turn;
  // Read before the erase below, which destroys the key that it->first refers to.
  o.RequestID = it->first;
  o.Resolution = ResolutionCancelled;
  // The emptiness test matters for requests without a turn: otherwise two empty strings would
  // match and the withdrawal would be reported as an interruption.
  o.ClosedReason =
      !interrupting.empty() && interrupting == a.turn ? "interrupted" : "control_cancelled";
  asks.erase(it);
  emitLocked(std::move(o));
  if (a.turn.empty()) readyLocked();
}

// The request leaves asks only after a successful send. A bad answer or an undelivered one throws
// with the request still open; an uncertain one fails the run, because a second answer might reach
// the program twice.
void ClaudeRun::Respond(const base::Context& c, const std::string& request_id,
                        const harness::Answer& answer) {
  std::lock_guard lock(mu);
  auto it = asks.find(request_id);
  if (endedLocked() || it == asks.end()) throw base::Error(ErrNoOpenRequest);
  const std::string response = permission(it->second.question, it->second.input, answer);
  try {
    send(c, Response(it->second.control, response));
  } catch (const std::exception& e) {
    if (NotDelivered(e)) throw;
    std::exception_ptr cause = std::current_exception();
    failLocked("claude: answer delivery is uncertain", "delivery_uncertain", ResolutionCancelled);
    throw base::Error(ErrAnswerUncertain, std::string(ErrAnswerUncertain.text) + ": " + e.what(),
                      cause);
  }
  // The iterator is still good here: the lock has been held since the lookup. The Ask is moved out
  // first because the observation below needs its turn and questions.
  Ask a = std::move(it->second);
  asks.erase(it);
  Observation o;
  o.TurnID = a.turn;
  o.RequestID = request_id;
  // A clarify was sent as a deny with a message, so the request is reported as closed rather than
  // resolved.
  if (answer.Clarify) {
    o.Kind = KindRequestClosed;
    o.Resolution = ResolutionCancelled;
    o.ClosedReason = "clarify";
  } else {
    o.Kind = KindResolved;
    o.Answers = deliveredAnswers(answer, a);
  }
  emitLocked(std::move(o));
  // A request without a turn may be settled while the run sits at the prompt, so readiness is
  // stated again.
  if (a.turn.empty()) readyLocked();
}

}  // namespace quav::session::harness::claude
