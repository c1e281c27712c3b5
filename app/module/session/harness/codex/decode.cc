// The program's messages and the params of its notifications, read tolerantly.
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::optional<Message> DecodeMessage(std::string_view line) {
  std::optional<Json> v = Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  Message m;
  if (const Json* id = Member(*v, "id"); id && !id->is_null()) {
    m.HasID = true;
    m.ID = *id;
  }
  m.Method = Text(*v, "method");
  if (const Json* p = Member(*v, "params")) m.Params = *p;
  if (const Json* r = Member(*v, "result")) m.Result = *r;
  if (const Json* e = Object(*v, "error")) {
    RpcError err;
    err.Code = Int(*e, "code");
    err.Message = Text(*e, "message");
    m.Error = std::move(err);
  }
  return m;
}

std::optional<TurnError> ReadTurnError(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  TurnError e;
  e.Message = Text(v, "message");
  if (const Json* info = Member(v, "codexErrorInfo")) e.Info = *info;
  e.HTTPStatusCode = Int(v, "httpStatusCode");
  return e;
}

CallUsage ReadCallUsage(const Json& v) {
  CallUsage u;
  u.Total = Int(v, "totalTokens");
  u.Input = Int(v, "inputTokens");
  u.Cached = Int(v, "cachedInputTokens");
  u.Output = Int(v, "outputTokens");
  u.Reasoning = Int(v, "reasoningOutputTokens");
  u.CacheWrite = Int(v, "cacheWriteInputTokens");
  return u;
}

std::optional<Event> ReadEvent(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  Event e;
  e.ThreadID = Text(params, "threadId");
  e.TurnID = Text(params, "turnId");
  e.RootTurnID = Text(params, "rootTurnId");
  e.ParentThreadID = Text(params, "parentThreadId");
  if (const Json* t = Object(params, "turn")) {
    EventTurn turn;
    turn.ID = Text(*t, "id");
    turn.RootTurnID = Text(*t, "rootTurnId");
    turn.ParentThreadID = Text(*t, "parentThreadId");
    turn.Status = Text(*t, "status");
    if (const Json* err = Member(*t, "error")) turn.Error = ReadTurnError(*err);
    if (e.TurnID.empty()) e.TurnID = turn.ID;
    if (e.RootTurnID.empty()) e.RootTurnID = turn.RootTurnID;
    if (e.ParentThreadID.empty()) e.ParentThreadID = turn.ParentThreadID;
    e.Turn = std::move(turn);
  }
  e.ItemID = Text(params, "itemId");
  if (const Json* item = Member(params, "item")) e.Item = *item;
  e.Delta = Text(params, "delta");
  if (const Json* usage = Object(params, "tokenUsage")) {
    if (const Json* last = Object(*usage, "last")) e.Last = ReadCallUsage(*last);
    e.Window = OptInt(*usage, "modelContextWindow");
  }
  if (const Json* err = Member(params, "error")) e.Error = ReadTurnError(*err);
  e.Message = Text(params, "message");
  e.WillRetry = Flag(params, "willRetry");
  e.HTTPStatusCode = Int(params, "httpStatusCode");
  if (const Json* status = Member(params, "status")) e.Status = *status;
  return e;
}

}  // namespace quav::session::harness::codex
