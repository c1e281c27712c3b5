// The peer sessions a session's agent reaches: the reach rule (its own Project's sessions, this
// device's own when it is in none, and those its person pointed it at in a refs block), where a
// reachable session is read from (this host, or the account copy of another device's session),
// the pages of messages read from either, and the calling session's own messages scanned for the
// sessions they point at. list_sessions and read_session are built here (peers.cc); wait, which
// uses the rule and the page reader, in wait.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/mcp/tool.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::api {
struct Message;
}  // namespace quav::api

namespace quav::mcp {

// The reach rule's refusal of a session outside the calling session's place, told apart from a
// failed read so that the pointed-at route can be tried.
class notInPlace : public base::Error {
 public:
  explicit notInPlace(std::string msg) : base::Error(std::move(msg)) {}
};

// The calling session's Project, empty when it is in none; refused outside a session.
std::string place(const base::Context& ctx, const conn& c);

// Whether the target is read from this host (true) or from the account copy (false); throws the
// rule's refusal or a failed read.
bool reachable(const base::Context& ctx, const conn& c, const std::string& target);

// One page of a session's messages: after `after` when given, else the latest `limit`.
struct messagePage {
  std::vector<std::shared_ptr<api::Message>> items;
  int64_t cursor = 0;  // the largest seq seen or started from; 0 at the least
  bool more = false;   // the page may not be the last
};
messagePage messagesOf(const base::Context& ctx, const conn& c, const std::string& session,
                       bool local, std::optional<int64_t> after, int32_t limit);

// The read_session answer for a session the rule reached; the limit read with that default and
// largest value.
Json readMessages(const base::Context& ctx, const conn& c, const Args& args,
                  const std::string& session, bool local, int64_t default_limit,
                  int64_t largest_limit);

// Calls visit with the calling session's messages, newest first: at most 5000, in pages of 500,
// ending at the first short page; nothing outside a session. Throws a read's failure.
void ownMessages(const base::Context& ctx, const conn& c,
                 const std::function<void(const api::Message&)>& visit);

// The wait tool (wait.cc).
Tool waitTool(std::string_view profile);

}  // namespace quav::mcp
