// The message group: a session's agent writes to the agent of another session of its Project,
// then lists, reads and waits on its peers. The secretary's send goes through messageSession too.
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/tool.h"
#include "base/utf8.h"
#include "server/api/model/intercom.h"

namespace quav::mcp {
namespace {

// Stops at a semicolon so that messageSession can finish the sentence with one of two clauses,
// chosen by reply_wanted.
constexpr std::string_view kSentNote =
    "sent through quav's server; that session's agent takes it at its next step, or when free if "
    "its harness takes nothing while it works; ";

// Checks reply_wanted before anything else, so a call that lacks both it and session_id hears
// about the flag first. The string "true" is refused too, since only a JSON boolean passes.
Json messageSessionTool(const base::Context& ctx, const conn& c, const Args& args) {
  const Json* text = args.get("text");
  const Json* wanted = args.get("reply_wanted");
  if (wanted == nullptr || !wanted->is_boolean()) {
    throw base::Error("say whether you want a reply: reply_wanted true or false");
  }
  // A text that is absent or no string, such as 5, becomes "" here and meets messageSession's own
  // "say what to write" refusal.
  return messageSession(ctx, c, args.str("session_id"),
                        text != nullptr && text->is_string() ? text->get<std::string>() : "",
                        wanted->get<bool>());
}

}  // namespace

// Shared by message_session and the secretary's send. Each refusal comes before the request is
// built, so a refused call sends nothing.
Json messageSession(const base::Context& ctx, const conn& c, const std::string& session,
                    const std::string& text, bool reply_wanted) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
  if (session.empty()) throw base::Error("say which session to write to: session_id");
  if (session == c.session) {
    throw base::Error("this is your own session: write to another session's agent");
  }
  // Trims for the check only: req.Text below takes the text as given, so "  look" goes out with
  // both leading spaces while "   " is refused.
  if (base::TrimUnicodeSpace(text).empty()) throw base::Error("say what to write: text");
  api::MessageSessionRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = commandID("mcp-message-");
  req.FromSessionID = c.session;
  req.SessionID = session;
  req.Text = text;
  req.ReplyWanted = reply_wanted;
  const api::MessageSessionResult r = c.Client->MessageSession(ctx, req);
  // Stands in when the result carries no Message, so that the fields below are read from an empty
  // message and not through a null pointer. It is static, and m refers to it without a copy.
  static const api::AgentMessage kNone;
  const api::AgentMessage& m = r.Message ? *r.Message : kNone;
  return {{"message", m.ID},
          {"session", m.SessionID},
          {"state", lower(m.Outcome)},
          {"reply_wanted", reply_wanted},
          {"note", std::string(kSentNote) +
                       (reply_wanted ? "wait waits for its answer" : "it wants no reply")}};
}

std::vector<Tool> messageTools(std::string_view profile) {
  std::vector<Tool> out;
  out.push_back(Tool{
      .Name = "message_session",
      .Group = "message",
      .Description = "Writes to another session's agent of this Project (list_sessions), marked as "
                     "this session's agent's, so never sign it; it takes it at its next step "
                     "without stopping its work. A reply comes in that session: wait waits for "
                     "it, read_session reads it.",
      .Schema = Schema({{"session_id", Prop("string", "se_ and 32 hex digits.")},
                        {"text", Prop("string", "The message.")},
                        {"reply_wanted", askProp()}},
                       {"session_id", "text", "reply_wanted"}),
      .Unasked = false,
      .call = messageSessionTool});
  // The peer tools go after message_session in the order peerTools gives them, and the session
  // profile's test pins that order.
  for (Tool& t : peerTools(profile)) out.push_back(std::move(t));
  return out;
}

}  // namespace quav::mcp
