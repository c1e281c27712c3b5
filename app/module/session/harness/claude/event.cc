// The program's lines decoded into records, leniently.
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;

const json* Member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string Text(const json& o, const char* key) {
  const json* v = Member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Flag(const json& o, const char* key) {
  const json* v = Member(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t Number(const json& o, const char* key) {
  const json* v = Member(o, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  double d = std::trunc(v->get<double>());
  if (!(d > -9.2e18)) return d < 0 ? std::numeric_limits<int64_t>::min() : 0;
  if (d > 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

std::optional<std::vector<std::string>> Texts(const json& o, const char* key) {
  const json* v = Member(o, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string Raw(const json& o, const char* key) {
  const json* v = Member(o, key);
  return v ? v->dump() : std::string();
}

// A member that must be an object when present (null counts as absent).
bool Record(const json& o, const char* key, const json** out) {
  const json* v = Member(o, key);
  *out = nullptr;
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  *out = v;
  return true;
}

}  // namespace

std::optional<Event> DecodeEvent(std::string_view line) {
  json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Event e;
  e.Type = Text(j, "type");
  e.Subtype = Text(j, "subtype");
  e.SessionID = Text(j, "session_id");
  e.Sidechain = Text(j, "parent_tool_use_id");
  e.UUID = Text(j, "uuid");
  e.Message = Raw(j, "message");
  e.Result = Text(j, "result");
  e.IsError = Flag(j, "is_error");
  e.Errors = Texts(j, "errors");
  e.NumTurns = Number(j, "num_turns");
  e.StopReason = Text(j, "stop_reason");
  e.TerminalReason = Text(j, "terminal_reason");
  e.Error = Text(j, "error");
  e.APIStatus = Number(j, "api_error_status");
  e.IsReplay = Flag(j, "isReplay");
  e.IsSynthetic = Flag(j, "isSynthetic");
  e.Cwd = Text(j, "cwd");
  e.Model = Text(j, "model");
  e.PermissionMode = Text(j, "permissionMode");
  e.SlashCommands = Texts(j, "slash_commands");
  e.Version = Text(j, "claude_code_version");
  e.Status = Text(j, "status");
  e.CompactResult = Text(j, "compact_result");
  e.CompactError = Text(j, "compact_error");
  e.Attempt = Number(j, "attempt");
  e.MaxRetries = Number(j, "max_retries");
  e.ErrorStatus = Number(j, "error_status");
  e.TaskID = Text(j, "task_id");
  e.TaskType = Text(j, "task_type");
  e.SubagentType = Text(j, "subagent_type");
  e.Description = Text(j, "description");
  e.ToolUseID = Text(j, "tool_use_id");
  e.Background = Flag(j, "is_backgrounded");
  e.OwnedBySubagent = Flag(j, "owned_by_subagent");
  e.FallbackModel = Text(j, "fallback_model");
  e.Content = Text(j, "content");
  e.CommandUUID = Text(j, "command_uuid");
  e.State = Text(j, "state");

  if (const json* v = Member(j, "request_id"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    e.RequestID = v->get<std::string>();
  }
  const json* rec = nullptr;
  if (!Record(j, "usage", &rec)) return std::nullopt;
  if (rec) {
    ResultUsage u;
    u.Input = Number(*rec, "input_tokens");
    u.CacheCreate = Number(*rec, "cache_creation_input_tokens");
    u.CacheRead = Number(*rec, "cache_read_input_tokens");
    u.Output = Number(*rec, "output_tokens");
    if (const json* d = Member(*rec, "output_tokens_details")) {
      u.Thinking = Number(*d, "thinking_tokens");
    }
    e.Usage = u;
  }
  if (!Record(j, "modelUsage", &rec)) return std::nullopt;
  if (rec) {
    for (auto it = rec->begin(); it != rec->end(); ++it) {
      e.ContextWindows[it.key()] = Number(it.value(), "contextWindow");
    }
  }
  if (!Record(j, "compact_metadata", &rec)) return std::nullopt;
  if (rec) {
    e.PreTokens = Number(*rec, "pre_tokens");
    e.PostTokens = Number(*rec, "post_tokens");
  }
  if (!Record(j, "patch", &rec)) return std::nullopt;
  if (rec) e.PatchStatus = Text(*rec, "status");
  if (const json* v = Member(j, "tasks"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const json& t : *v) {
      if (!t.is_object()) return std::nullopt;
      ids.push_back(Text(t, "task_id"));
    }
    e.Tasks = std::move(ids);
  }
  if (const json* v = Member(j, "commands"); v && v->is_array()) {
    std::vector<harness::Command> cmds;
    for (const json& c : *v) {
      if (!c.is_object()) continue;
      harness::Command cmd;
      cmd.Name = Text(c, "name");
      cmd.Description = Text(c, "description");
      cmd.ArgumentHint = Text(c, "argumentHint");
      if (auto a = Texts(c, "aliases")) cmd.Aliases = std::move(*a);
      cmds.push_back(std::move(cmd));
    }
    e.Commands = std::move(cmds);
  }
  if (!Record(j, "event", &rec)) return std::nullopt;
  if (rec) {
    StreamEvent s;
    s.Type = Text(*rec, "type");
    if (const json* m = Member(*rec, "message")) {
      s.MessageID = Text(*m, "id");
      s.MessageModel = Text(*m, "model");
    }
    if (const json* i = Member(*rec, "index"); i && i->is_number()) s.Index = Number(*rec, "index");
    if (const json* b = Member(*rec, "content_block")) {
      s.BlockType = Text(*b, "type");
      s.BlockText = Text(*b, "text");
    }
    if (const json* d = Member(*rec, "delta")) {
      s.DeltaType = Text(*d, "type");
      s.DeltaText = Text(*d, "text");
    }
    e.Stream = std::move(s);
  }
  if (!Record(j, "request", &rec)) return std::nullopt;
  if (rec) {
    ControlRequest r;
    r.Subtype = Text(*rec, "subtype");
    r.ToolName = Text(*rec, "tool_name");
    r.ToolUseID = Text(*rec, "tool_use_id");
    r.Input = Raw(*rec, "input");
    r.Description = Text(*rec, "description");
    r.BlockedPath = Text(*rec, "blocked_path");
    r.DecisionReason = Text(*rec, "decision_reason");
    r.AgentID = Text(*rec, "agent_id");
    r.RequiresUserInteraction = Flag(*rec, "requires_user_interaction");
    r.MCPServerName = Text(*rec, "mcp_server_name");
    r.Message = Text(*rec, "message");
    e.Request = std::move(r);
  }
  if (!Record(j, "response", &rec)) return std::nullopt;
  if (rec) {
    Reply r;
    r.Subtype = Text(*rec, "subtype");
    r.RequestID = Text(*rec, "request_id");
    r.Response = Raw(*rec, "response");
    r.Error = Text(*rec, "error");
    r.Code = Text(*rec, "error_code");
    e.Response = std::move(r);
  }
  return e;
}

std::optional<AssistantMessage> DecodeAssistant(std::string_view raw) {
  json j = json::parse(raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  AssistantMessage m;
  m.ID = Text(j, "id");
  m.Model = Text(j, "model");
  m.StopReason = Text(j, "stop_reason");
  if (const json* c = Member(j, "content"); c && c->is_array()) {
    for (const json& b : *c) {
      if (!b.is_object()) continue;
      ContentBlock block;
      block.Type = Text(b, "type");
      block.Text = Text(b, "text");
      block.ID = Text(b, "id");
      block.Name = Text(b, "name");
      block.Input = Raw(b, "input");
      m.Content.push_back(std::move(block));
    }
  }
  if (const json* u = Member(j, "usage")) {
    m.Usage.Input = Number(*u, "input_tokens");
    m.Usage.CacheCreate = Number(*u, "cache_creation_input_tokens");
    m.Usage.CacheRead = Number(*u, "cache_read_input_tokens");
    m.Usage.Output = Number(*u, "output_tokens");
  }
  return m;
}

std::optional<UserContent> DecodeUser(std::string_view raw) {
  json j = json::parse(raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  UserContent out;
  const json* c = Member(j, "content");
  if (c && c->is_string()) {
    out.IsText = true;
    out.Text = c->get<std::string>();
    return out;
  }
  if (c && c->is_array()) {
    for (const json& b : *c) {
      if (!b.is_object()) continue;
      UserBlock block;
      block.Type = Text(b, "type");
      block.Text = Text(b, "text");
      block.ToolUseID = Text(b, "tool_use_id");
      block.IsError = Flag(b, "is_error");
      block.Content = Raw(b, "content");
      out.Blocks.push_back(std::move(block));
    }
  }
  return out;
}

}  // namespace quav::session::harness::claude
