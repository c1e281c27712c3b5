// The program's messages and the params of its notifications, read tolerantly.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/record_json.h"

namespace quav::session::harness::codex {
namespace {

// "tokenUsage" of a notification.
struct TokenUsage {
  std::optional<CallUsage> Last;
  std::optional<int64_t> Window;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"last", &TokenUsage::Last, rj::kLenient},
      rj::Member{"modelContextWindow", &TokenUsage::Window, rpcjson::kWhole, rj::kLenient}};
};

// The members a notification is routed by, the turn's members filling the empty ones, and those
// a streamed delta is applied by.
struct RoutedLine {
  std::string ThreadID;
  std::string TurnID;
  std::string RootTurnID;
  std::string ParentThreadID;
  std::optional<EventTurn> Turn;
  std::string ItemID;
  Json Item;
  std::string Delta;
};

// RoutedLine's members in the member table of the line L made of it.
template <class L>
constexpr auto RoutedMembers() {
  using Text = std::string;
  return std::tuple{rj::Member<L, Text>{"threadId", &L::ThreadID, rj::kLenient},
                    rj::Member<L, Text>{"turnId", &L::TurnID, rj::kLenient},
                    rj::Member<L, Text>{"rootTurnId", &L::RootTurnID, rj::kLenient},
                    rj::Member<L, Text>{"parentThreadId", &L::ParentThreadID, rj::kLenient},
                    rj::Member<L, std::optional<EventTurn>>{"turn", &L::Turn, rj::kLenient},
                    rj::Member<L, Text>{"itemId", &L::ItemID, rj::kLenient},
                    rj::Member<L, Json, rpcjson::Tree>{"item", &L::Item, rpcjson::kTree},
                    rj::Member<L, Text>{"delta", &L::Delta, rj::kLenient}};
}

// The params of a notification as they read, before the turn's members fill the empty ones.
struct EventLine : RoutedLine {
  std::optional<TokenUsage> Usage;
  std::optional<TurnError> Error;
  std::string Message;
  bool WillRetry = false;
  int64_t HTTPStatusCode = 0;
  Json Status;
  static constexpr auto kJsonMembers = std::tuple_cat(
      RoutedMembers<EventLine>(),
      std::tuple{
          rj::Member{"tokenUsage", &EventLine::Usage, rj::kLenient},
          rj::Member{"error", &EventLine::Error, rj::kLenient},
          rj::Member{"message", &EventLine::Message, rj::kLenient},
          rj::Member{"willRetry", &EventLine::WillRetry, rj::kLenient},
          rj::Member{"httpStatusCode", &EventLine::HTTPStatusCode, rpcjson::kWhole, rj::kLenient},
          rj::Member{"status", &EventLine::Status, rpcjson::kTree}});
};

// The params of a streamed delta (of a message's text or a command's output), the notice that
// comes many in a row: only the members a delta is routed and applied by are read, so that each
// of its members is matched against a few names, not all of EventLine's.
struct DeltaLine : RoutedLine {
  static constexpr auto kJsonMembers = RoutedMembers<DeltaLine>();
};

// The routing members of either line, with the turn's members filling the empty ones.
Event Routed(RoutedLine& l) {
  Event e;
  e.ThreadID = std::move(l.ThreadID);
  e.TurnID = std::move(l.TurnID);
  e.RootTurnID = std::move(l.RootTurnID);
  e.ParentThreadID = std::move(l.ParentThreadID);
  if (l.Turn) {
    if (e.TurnID.empty()) e.TurnID = l.Turn->ID;
    if (e.RootTurnID.empty()) e.RootTurnID = l.Turn->RootTurnID;
    if (e.ParentThreadID.empty()) e.ParentThreadID = l.Turn->ParentThreadID;
    e.Turn = std::move(l.Turn);
  }
  e.ItemID = std::move(l.ItemID);
  e.Item = std::move(l.Item);
  e.Delta = std::move(l.Delta);
  return e;
}

std::optional<Event> EventOf(std::optional<EventLine> l) {
  if (!l) return std::nullopt;
  Event e = Routed(*l);
  if (l->Usage) {
    e.Last = l->Usage->Last;
    e.Window = l->Usage->Window;
  }
  e.Error = std::move(l->Error);
  e.Message = std::move(l->Message);
  e.WillRetry = l->WillRetry;
  e.HTTPStatusCode = l->HTTPStatusCode;
  e.Status = std::move(l->Status);
  return e;
}

// A line's members but the params' tree, which is the tree Parse makes of ParamsText.
struct LeanMessage {
  Json ID;
  int64_t IDNumber = 0;
  std::string Method;
  std::string ParamsText;
  std::optional<Json> Result;
  std::optional<RpcError> Error;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"id", &LeanMessage::ID, rpcjson::kTree},
                 rj::Member{"id", &LeanMessage::IDNumber, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"method", &LeanMessage::Method, rj::kLenient},
                 rj::Member{"params", &LeanMessage::ParamsText, rj::kRaw},
                 rj::Member{"result", &LeanMessage::Result, rpcjson::kTree},
                 rj::Member{"error", &LeanMessage::Error, rj::kLenient}};
};

}  // namespace

bool EventMethod(std::string_view method) {
  static constexpr std::string_view kMethods[] = {
      "error",
      "turn/started",
      "turn/completed",
      "item/started",
      "item/completed",
      "item/agentMessage/delta",
      "item/commandExecution/outputDelta",
      "thread/status/changed",
      "thread/tokenUsage/updated",
  };
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

std::optional<Message> DecodeReadMessage(std::string_view line) {
  std::optional<LeanMessage> l = rpcjson::ReadRecord<LeanMessage>(line);
  if (!l) return std::nullopt;
  Message m;
  m.ID = std::move(l->ID);
  m.HasID = !m.ID.is_null();
  m.IDNumber = l->IDNumber;
  m.Method = std::move(l->Method);
  m.ParamsText = std::move(l->ParamsText);
  m.Result = std::move(l->Result);
  m.Error = std::move(l->Error);
  if (m.HasID || !EventMethod(m.Method)) m.Params = ParamsTree(m);
  return m;
}

Json ParamsTree(const Message& m) {
  if (!m.Params.is_null() || m.ParamsText.empty()) return m.Params;
  return rpcjson::Parse(m.ParamsText).value_or(Json());
}

std::optional<Message> DecodeMessage(std::string_view line) {
  std::optional<Message> m = rpcjson::ReadRecord<Message>(line);
  if (m) m->HasID = !m->ID.is_null();
  return m;
}

std::optional<TurnError> ReadTurnError(const Json& v) {
  return rpcjson::ReadTreeRecord<TurnError>(v);
}

std::optional<Event> ReadEventParams(std::string_view params) {
  return EventOf(rpcjson::ReadRecord<EventLine>(params));
}

std::optional<Event> ReadDeltaParams(std::string_view params) {
  std::optional<DeltaLine> l = rpcjson::ReadRecord<DeltaLine>(params);
  if (!l) return std::nullopt;
  return Routed(*l);
}

bool DeltaMethod(std::string_view method) {
  return method == "item/agentMessage/delta" || method == "item/commandExecution/outputDelta";
}

std::optional<Event> ReadEvent(const Json& params) {
  return EventOf(rpcjson::ReadTreeRecord<EventLine>(params));
}

}  // namespace quav::session::harness::codex
