// The records of Kimi's event log, read tolerantly from one line each.
#include "app/module/session/harness/kimi/wire.h"

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace quav::session::harness::kimi {
namespace {

using rpcjson::Flag;
using rpcjson::List;
using rpcjson::Member;
using rpcjson::Object;
using rpcjson::OptInt;
using rpcjson::Text;

Json Raw(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  return m ? *m : Json();
}

bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The texts joined with single blanks, every run of white space made one blank.
std::string Words(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& t : texts) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  std::string out;
  std::string_view rest = joined;
  bool space = false;
  while (!rest.empty()) {
    base::Rune r = base::DecodeRune(rest);
    std::string_view bytes = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    if (base::IsUnicodeSpace(r.value)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(bytes);
  }
  return out;
}

}  // namespace

std::optional<WireEvent> decodeWire(std::string_view line) {
  std::optional<Json> parsed = rpcjson::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  WireEvent e;
  e.type = Text(v, "type");
  e.turnID = OptInt(v, "turnId");
  if (const Json* origin = Object(v, "origin")) {
    e.originKind = Text(*origin, "kind");
    e.originName = Text(*origin, "name");
  }
  if (const Json* input = List(v, "input")) {
    for (const Json& in : *input) e.input.push_back(Text(in, "text"));
  }
  e.reason = Text(v, "reason");
  e.outcome = Text(v, "outcome");
  if (const Json* err = Object(v, "error")) {
    WireError we;
    we.code = Text(*err, "code");
    we.message = Text(*err, "message");
    if (const Json* details = Object(*err, "details")) {
      we.statusCode = rpcjson::Int(*details, "statusCode");
    }
    e.error = std::move(we);
  }
  if (const Json* outer = Object(v, "message")) {
    if (const Json* m = Object(*outer, "message")) {
      e.role = Text(*m, "role");
      if (const Json* content = List(*m, "content")) {
        for (const Json& item : *content) {
          if (Text(item, "type") != "text") continue;
          std::string text = Text(item, "text");
          if (!Blank(text)) e.texts.push_back(std::move(text));
        }
      }
    }
  }
  if (const Json* ev = Object(v, "event")) {
    WireLoopEvent le;
    le.type = Text(*ev, "type");
    le.turnID = Text(*ev, "turnId");
    le.toolCallID = Text(*ev, "toolCallId");
    le.name = Text(*ev, "name");
    le.args = Raw(*ev, "args");
    if (const Json* result = Object(*ev, "result")) {
      le.output = Raw(*result, "output");
      le.isError = Flag(*result, "isError");
    }
    e.event = std::move(le);
  }
  if (const Json* info = Object(v, "info")) {
    WireTaskInfo ti;
    ti.taskID = Text(*info, "taskId");
    ti.description = Text(*info, "description");
    ti.status = Text(*info, "status");
    ti.detached = Flag(*info, "detached");
    ti.command = Text(*info, "command");
    ti.exitCode = OptInt(*info, "exitCode");
    ti.parentToolCallID = Text(*info, "parentToolCallId");
    e.info = std::move(ti);
  }
  e.outputTail = Text(v, "outputTail");
  e.subagentID = Text(v, "subagentId");
  e.parentToolCallID = Text(v, "parentToolCallId");
  e.subagentName = Text(v, "subagentName");
  e.description = Text(v, "description");
  e.model = Text(v, "model");
  e.runInBackground = Flag(v, "runInBackground");
  e.objective = Text(v, "objective");
  if (const Json* limits = Object(v, "budgetLimits"))
    e.tokenBudget = OptInt(*limits, "tokenBudget");
  e.status = Text(v, "status");
  e.tokensUsed = OptInt(v, "tokensUsed");
  e.wallClockMs = OptInt(v, "wallClockMs");
  e.actor = Text(v, "actor");
  return e;
}

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return Words(a) == Words(b);
}

std::string backgroundTask(std::string_view text) {
  if (text.find("\nstatus: running") == std::string_view::npos &&
      text.find("status: running\n") == std::string_view::npos) {
    return {};
  }
  constexpr std::string_view kPrefix = "task_id: ";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      return std::string(base::TrimUnicodeSpace(line.substr(kPrefix.size())));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace quav::session::harness::kimi
