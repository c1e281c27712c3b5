// The records of Kimi's event log, read tolerantly from one line each.
#include "app/module/session/harness/kimi/wire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::kimi {
namespace {

namespace rj = base::record_json;

// The Line types below mirror the nesting of the JSON, and each kJsonMembers pairs a JSON name
// with the field that takes its value. A nested type has to stand above the one that holds it,
// since std::optional needs a complete type.
struct OriginLine {
  std::string kind;
  std::string name;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"kind", &OriginLine::kind, rj::kLenient},
                 rj::Member{"name", &OriginLine::name, rj::kLenient}};
};

struct InputLine {
  std::string text;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"text", &InputLine::text, rj::kLenient}};
};

struct DetailsLine {
  // Zero also stands for a status that was not given: decodeWire fills in the same 0 when the
  // error has no details at all.
  int64_t statusCode = 0;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"statusCode", &DetailsLine::statusCode, rpcjson::kWhole, rj::kLenient}};
};

struct ErrorLine {
  std::string code;
  std::string message;
  std::optional<DetailsLine> details;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"code", &ErrorLine::code, rj::kLenient},
                 rj::Member{"message", &ErrorLine::message, rj::kLenient},
                 rj::Member{"details", &ErrorLine::details, rj::kLenient}};
};

struct ContentLine {
  std::string type;
  std::string text;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &ContentLine::type, rj::kLenient},
                 rj::Member{"text", &ContentLine::text, rj::kLenient}};
};

// "message"."message".
struct InnerMessageLine {
  std::string role;
  std::vector<ContentLine> content;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"role", &InnerMessageLine::role, rj::kLenient},
      rj::Member{"content", &InnerMessageLine::content, rj::kSifted<ContentLine>, rj::kLenient}};
};

struct MessageLine {
  std::optional<InnerMessageLine> message;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"message", &MessageLine::message, rj::kLenient}};
};

struct ResultLine {
  // Held as a tree and not as a string, so the output keeps whatever shape it was logged in;
  // decodeWire passes it on without looking inside.
  Json output;
  bool isError = false;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"output", &ResultLine::output, rpcjson::kTree},
                 rj::Member{"isError", &ResultLine::isError, rj::kLenient}};
};

struct LoopEventLine {
  std::string type;
  // Text here, while the "turnId" at the top level of a line is read as a whole number into
  // WireLine::turnID. The two are kept apart all the way into WireEvent.
  std::string turnID;
  std::string toolCallID;
  std::string name;
  Json args;
  std::optional<ResultLine> result;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &LoopEventLine::type, rj::kLenient},
                 rj::Member{"turnId", &LoopEventLine::turnID, rj::kLenient},
                 rj::Member{"toolCallId", &LoopEventLine::toolCallID, rj::kLenient},
                 rj::Member{"name", &LoopEventLine::name, rj::kLenient},
                 rj::Member{"args", &LoopEventLine::args, rpcjson::kTree},
                 rj::Member{"result", &LoopEventLine::result, rj::kLenient}};
};

struct BudgetLine {
  // Optional so that a logged budget of 0 stays distinct from no budget.
  std::optional<int64_t> tokenBudget;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"tokenBudget", &BudgetLine::tokenBudget, rpcjson::kWhole, rj::kLenient}};
};

// One line of the log as it reads, before its nested members are laid flat.
struct WireLine {
  std::string type;
  std::optional<int64_t> turnID;
  std::optional<OriginLine> origin;
  std::vector<InputLine> input;
  std::string reason;
  std::string outcome;
  std::optional<ErrorLine> error;
  std::optional<MessageLine> message;
  std::optional<LoopEventLine> event;
  // Read straight into the public type, which brings its own kJsonMembers, so decodeWire hands it
  // over whole instead of copying field by field.
  std::optional<WireTaskInfo> info;
  std::string outputTail;
  std::string subagentID;
  std::string parentToolCallID;
  std::string subagentName;
  std::string description;
  std::string model;
  bool runInBackground = false;
  std::string objective;
  std::optional<BudgetLine> budgetLimits;
  std::string status;
  std::optional<int64_t> tokensUsed;
  std::optional<int64_t> wallClockMs;
  std::string actor;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &WireLine::type, rj::kLenient},
                 rj::Member{"turnId", &WireLine::turnID, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"origin", &WireLine::origin, rj::kLenient},
                 rj::Member{"input", &WireLine::input, rpcjson::kEach<InputLine>, rj::kLenient},
                 rj::Member{"reason", &WireLine::reason, rj::kLenient},
                 rj::Member{"outcome", &WireLine::outcome, rj::kLenient},
                 rj::Member{"error", &WireLine::error, rj::kLenient},
                 rj::Member{"message", &WireLine::message, rj::kLenient},
                 rj::Member{"event", &WireLine::event, rj::kLenient},
                 rj::Member{"info", &WireLine::info, rj::kLenient},
                 rj::Member{"outputTail", &WireLine::outputTail, rj::kLenient},
                 rj::Member{"subagentId", &WireLine::subagentID, rj::kLenient},
                 rj::Member{"parentToolCallId", &WireLine::parentToolCallID, rj::kLenient},
                 rj::Member{"subagentName", &WireLine::subagentName, rj::kLenient},
                 rj::Member{"description", &WireLine::description, rj::kLenient},
                 rj::Member{"model", &WireLine::model, rj::kLenient},
                 rj::Member{"runInBackground", &WireLine::runInBackground, rj::kLenient},
                 rj::Member{"objective", &WireLine::objective, rj::kLenient},
                 rj::Member{"budgetLimits", &WireLine::budgetLimits, rj::kLenient},
                 rj::Member{"status", &WireLine::status, rj::kLenient},
                 rj::Member{"tokensUsed", &WireLine::tokensUsed, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"wallClockMs", &WireLine::wallClockMs, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"actor", &WireLine::actor, rj::kLenient}};
};

// True for an empty text as well as for one made only of white space, Unicode spaces included.
bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The texts joined with single blanks, every run of white space made one blank.
std::string Words(const std::vector<std::string>& texts) {
  // Joining may leave several blanks in a row, which the second pass folds: {"a ", "", " b"} joins
  // to "a" and "b" with four blanks between them and comes out as "a b".
  std::string joined;
  for (const std::string& t : texts) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  std::string out;
  std::string_view rest = joined;
  // A run of white space is only remembered here and is written as one blank when the next visible
  // character arrives. White space at the end is therefore never written.
  bool space = false;
  while (!rest.empty()) {
    base::Rune r = base::DecodeRune(rest);
    // The bytes are copied as they stand, not encoded again from the decoded value. The loop ends
    // only because each decoded rune takes at least one byte off the rest.
    std::string_view bytes = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    if (base::IsUnicodeSpace(r.value)) {
      space = true;
      continue;
    }
    // The test for an empty result drops white space at the start.
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(bytes);
  }
  return out;
}

}  // namespace

// Reads the line into a WireLine, then lays its nested parts flat in a WireEvent. Strings and
// trees are moved out, so each part of the WireLine may be used only once.
std::optional<WireEvent> decodeWire(std::string_view line) {
  std::optional<WireLine> l = rpcjson::ReadRecord<WireLine>(line);
  // Only a line that cannot be read as a record gives none. The type is not checked here, so an
  // event of an unfamiliar type still reaches the caller, who has to sort by it.
  if (!l) return std::nullopt;
  WireEvent e;
  e.type = std::move(l->type);
  e.turnID = l->turnID;
  if (l->origin) {
    e.originKind = std::move(l->origin->kind);
    e.originName = std::move(l->origin->name);
  }
  // Every entry keeps its place, even one with an empty text, unlike the message content below,
  // where blank texts are dropped.
  for (InputLine& in : l->input) e.input.push_back(std::move(in.text));
  e.reason = std::move(l->reason);
  e.outcome = std::move(l->outcome);
  if (l->error) {
    // The error is set whenever the line has one, even if its code and message are empty, so a
    // caller can take its presence alone as a sign.
    e.error = WireError{.code = std::move(l->error->code),
                        .message = std::move(l->error->message),
                        .statusCode = l->error->details ? l->error->details->statusCode : 0};
  }
  // Both levels are optional and must be tested before the inner one is used; if either is absent,
  // role and texts stay empty.
  if (l->message && l->message->message) {
    InnerMessageLine& m = *l->message->message;
    e.role = std::move(m.role);
    for (ContentLine& item : m.content) {
      // Items of other types are passed over and the rest keep their order: a text "hi", an item
      // of another type and a text of one newline leave just {"hi"}.
      if (item.type != "text") continue;
      if (!Blank(item.text)) e.texts.push_back(std::move(item.text));
    }
  }
  if (l->event) {
    LoopEventLine& ev = *l->event;
    WireLoopEvent le;
    le.type = std::move(ev.type);
    le.turnID = std::move(ev.turnID);
    le.toolCallID = std::move(ev.toolCallID);
    le.name = std::move(ev.name);
    le.args = std::move(ev.args);
    // An event without a result keeps a null output and isError false, so isError alone does not
    // show that a tool succeeded; the event's type has to be looked at too.
    if (ev.result) {
      le.output = std::move(ev.result->output);
      le.isError = ev.result->isError;
    }
    e.event = std::move(le);
  }
  e.info = std::move(l->info);
  e.outputTail = std::move(l->outputTail);
  e.subagentID = std::move(l->subagentID);
  e.parentToolCallID = std::move(l->parentToolCallID);
  e.subagentName = std::move(l->subagentName);
  e.description = std::move(l->description);
  e.model = std::move(l->model);
  e.runInBackground = l->runInBackground;
  e.objective = std::move(l->objective);
  // Absent limits and limits without a token budget both leave tokenBudget unset.
  if (l->budgetLimits) e.tokenBudget = l->budgetLimits->tokenBudget;
  e.status = std::move(l->status);
  e.tokensUsed = l->tokensUsed;
  e.wallClockMs = l->wallClockMs;
  e.actor = std::move(l->actor);
  return e;
}

// How a prompt is split into entries does not matter, so {"a b"} equals {"a", "b"}, but order and
// letter case do. An empty list equals one that holds only blank texts.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return Words(a) == Words(b);
}

std::string backgroundTask(std::string_view text) {
  // Two searches are needed because the status may be the last line, with no newline after it, or
  // the first, with none before it.
  if (text.find("\nstatus: running") == std::string_view::npos &&
      text.find("status: running\n") == std::string_view::npos) {
    return {};
  }
  constexpr std::string_view kPrefix = "task_id: ";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a further newline nl is npos and substr takes all that is left, so an unfinished
    // last line is looked at too.
    std::string_view line = text.substr(0, nl);
    // substr stops at the end of the line, so a line shorter than the prefix simply compares
    // unequal.
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      // The first matching line decides, even if its id is empty. Trimming also takes off a
      // carriage return: "task_id: b7\r" gives "b7".
      return std::string(base::TrimUnicodeSpace(line.substr(kPrefix.size())));
    }
    // This must come before the step below: npos + 1 wraps to 0, which would remove nothing and
    // loop forever on the last line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace quav::session::harness::kimi
