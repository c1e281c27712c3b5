// The secretary's own draft_flow and run_flow, and its moves on the person's sessions and inbox:
// entries taken on and handed back, sessions started for the person's Agents, written to, followed,
// stopped, archived and unarchived (on another device of theirs too), inbox entries marked,
// hand-over rules drafted and held requests answered.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/composite.h"
#include "app/ui/mcp/chats.h"
#include "app/ui/mcp/danger.h"
#include "app/ui/mcp/flows.h"
#include "app/ui/mcp/keptout.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/tool.h"
#include "server/api/model/sessions.h"

namespace quav::mcp {
namespace {

// The limit also stands as plain text in the session_ids description of secretaryMoveTools, so a
// change here needs one there.
constexpr size_t kMostSessions = 100;
// sendTool adds this only to a message whose session it means to follow, since the promise that
// the reply arrives by itself rests on that follow.
constexpr std::string_view kReplyNote =
    "(quav: your reply at the end of this turn reaches the person's secretary by itself. Answer "
    "here; there is no need to write back with message_session.)";

// Only a JSON true counts. An absent flag, the string "true" and the number 1 all read as false,
// without a refusal.
bool True(const Args& args, std::string_view name) {
  const Json* j = args.get(name);
  return j != nullptr && j->is_boolean() && j->get<bool>();
}

// onSession and respondTool append their own part to this path; sendTool reads it bare to learn
// whether this host has the session.
std::string SessionPath(const std::string& id) { return "/session/v1/sessions/" + pathSegment(id); }

// A title quoted with backslash escapes, so that no quote or control character in it can end the
// note's sentence early or read as another line.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of 0x80 and above, as in UTF-8 letters, do not
  // turn negative and fall under the 0x20 test below. They pass through unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      // Without this a title ending in a backslash would seem to escape the closing quote.
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters with no short escape above become hex: the byte 0x1b is written as
        // the four characters \x1b, and 0x7f as \x7f.
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02x}", ch);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  return out + "\"";
}

// One move in the three forms onSession needs: verb ends the path on this host, kind goes in the
// operation sent to another device, and past fills the note's sentence. moveTool also uses past as
// the result of a session moved here, and so as a key of its counts.
struct moveKind {
  std::string_view verb;
  api::SessionOpKind kind;
  std::string_view past;
};
constexpr moveKind kArchive{"archive", api::SessionOpKind::ARCHIVE, "archived"};
constexpr moveKind kUnarchive{"unarchive", api::SessionOpKind::UNARCHIVE, "unarchived"};
constexpr moveKind kShutdown{"shutdown", api::SessionOpKind::SHUTDOWN, "shut down"};

// Tries this host first and turns to the person's other devices only when the host does not know
// the session. The caller gets one of two shapes: the host's own answer, or an object whose state
// is "sent" when the move was passed on and has yet to happen there.
Json onSession(const base::Context& ctx, const conn& c, const std::string& id, const moveKind& m) {
  try {
    Json answer = post(ctx, c, SessionPath(id) + "/" + std::string(m.verb), Json::object());
    redactMoved(ctx, c, answer);
    return answer;
  } catch (const std::exception& e) {
    // Any other failure goes to the caller as it is. Passing the move on after, say, a refusal by
    // this host would send an operation elsewhere for a session that may well be here.
    if (!isCode(e, api::Code::NOT_FOUND)) throw;
    auto meta = std::make_shared<api::WriteMeta>();
    meta->CommandID = commandID("mcp-");
    const client::SentElsewhere sent = c.Client->OpElsewhere(ctx, id, m.kind, meta);
    // The failure met while sending comes first because it says more than the host's "not found".
    if (sent.failure) std::rethrow_exception(sent.failure);
    // Nothing was sent, so this rethrows the exception being handled, the host's NOT_FOUND. It
    // works only inside this catch block.
    if (!sent.sent) throw;
    // The title is shown only if there is one and the reader finds the session neither kept nor
    // unknown. Doubt counts against showing it: with an unknown verdict the note says "the
    // session" and the answer has no title.
    bool named = !sent.where.Title.empty();
    if (named) {
      keptReader reader(c, true);
      const keptVerdict v = reader.session(ctx, id);
      named = !v.kept && !v.unknown;
    }
    // The note gets the escaped form, while the title field below carries the raw one: a title of
    // say "hi" is written \"hi\" inside the note's quotes.
    const std::string name = named ? Quoted(sent.where.Title) : "the session";
    Json out = {
        {"state", "sent"}, {"device", sent.where.Device}, {"device_online", sent.where.Online}};
    // The key is left out and not set to an empty string, which lets moveTool copy it only when it
    // exists.
    if (named) out["title"] = sent.where.Title;
    // Both the result and its Op can be unset, so each is tested before the expiry is read;
    // otherwise it stays empty. Only the offline note uses it.
    const std::string expires =
        sent.result && sent.result->Op ? sent.result->Op->ExpiresAt : std::string();
    out["note"] =
        sent.where.Online
            ? fmt::format("sent to {}: {} is {} there in a moment", sent.where.Device, name, m.past)
            : fmt::format(
                  "sent to {}, which is offline: {} is {} there when it is back online, "
                  "if that is before {}",
                  sent.where.Device, name, m.past, expires);
    return out;
  }
}

// Takes either one id or a list, and the two answer differently. One id gives onSession's answer
// as it is and lets its error through; a list gives one result for each id, with failures written
// into the results, and the totals.
Json moveTool(const base::Context& ctx, const conn& c, const Args& args, const moveKind& m) {
  const std::string one = args.str("session_id");
  const std::vector<std::string> ids = args.strs("session_ids");
  if (!one.empty() && !ids.empty()) throw base::Error("give session_id or session_ids, not both");
  if (!one.empty()) return onSession(ctx, c, one, m);
  if (ids.empty()) throw base::Error("session_id or session_ids is required");
  // Checked before the first move, so a list of 101 moves nothing at all and does not stop partway
  // with 100 done.
  if (ids.size() > kMostSessions) {
    throw base::Error(
        fmt::format("at most {} sessions at once: give the rest in another call", kMostSessions));
  }
  Json results = Json::array();
  std::map<std::string, int64_t> counts;
  for (const std::string& id : ids) {
    Json r = {{"session_id", id}};
    // The try sits inside the loop so that one session's failure becomes its own result and the
    // rest are still moved.
    try {
      const Json answer = onSession(ctx, c, id, m);
      // "sent" is the state onSession sets for a session on another device. An answer without it
      // came from this host, where the move is already made.
      if (answer.value("state", "") == "sent") {
        for (const char* key : {"title", "device", "device_online", "note"}) {
          if (answer.contains(key)) r[key] = answer[key];
        }
        r["result"] = "sent";
      } else {
        // The host's answer nests the title in its session object. A session without a title gives
        // null here, and an answer without a session object leaves the key out.
        if (auto s = answer.find("session"); s != answer.end() && s->is_object()) {
          r["title"] = s->contains("title") ? (*s)["title"] : Json();
        }
        r["result"] = m.past;
      }
    } catch (const std::exception& e) {
      r["result"] = "failed";
      r["why"] = errText(e);
    }
    // Counts by the result's own text, so for 100 archived ids the totals may read archived 97,
    // sent 2, failed 1. A result that did not occur has no key.
    counts[r["result"].get<std::string>()]++;
    results.push_back(std::move(r));
  }
  return {{"results", std::move(results)}, {"counts", counts}};
}

Json takeOn(const base::Context& ctx, const conn& c, const Args& args) {
  return post(ctx, c, "/secretary/v1/handed", {{"ref", args.need("ref")}, {"quiet", true}});
}

// Posts to /handed/take, while takeOn posts to /handed: the path with "take" in it is the one that
// hands back, so the two are easily swapped.
Json handBackEntry(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string ref = args.need("ref");
  const std::string note = args.need("note");
  return post(ctx, c, "/secretary/v1/handed/take", {{"ref", ref}, {"note", note}});
}

// Builds a nested body: what describes the session itself goes inside session, while the brief,
// the subject, the repository and what it owns stand beside it. Optional values that are empty are
// left out, not sent as empty strings.
Json startSession(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string agent = args.need("agent");
  const std::string brief = args.need("brief");
  const std::string title = args.need("title");
  Json session = {
      {"agent_name", agent}, {"title", title}, {"write_meta", {{"command_id", "dispatch"}}}};
  for (const char* key : {"workdir", "worktree_base"}) {
    if (const std::string v = args.str(key); !v.empty()) session[key] = v;
  }
  // A flag given as false is left out just like an absent one. Each is judged alone:
  // worktree_carry is sent even when worktree is not set.
  for (const char* key : {"worktree", "worktree_carry"}) {
    if (True(args, key)) session[key] = true;
  }
  Json body = {{"session", std::move(session)}, {"brief", brief}};
  // The argument is called subject but travels as subject_id, outside the session object.
  if (const std::string v = args.str("subject"); !v.empty()) body["subject_id"] = v;
  if (const std::string v = args.str("repo"); !v.empty()) body["repo"] = v;
  if (const std::vector<std::string> owns = args.strs("owns"); !owns.empty()) body["owns"] = owns;
  return post(ctx, c, "/secretary/v1/dispatch", std::move(body));
}

// Decides whether to follow before it sends, because the answer changes the text: the reply note
// must be in the message already. The follow itself is asked for only after the message has gone
// out.
Json sendTool(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string id = args.need("session_id");
  const std::string text = args.need("text");
  // Without a session of its own, or when writing to itself, the caller has nothing to follow.
  // messageSession then refuses both cases with its own words.
  bool follow = !c.session.empty() && id != c.session;
  if (follow) {
    // The get serves only as a probe and its result is dropped. Any failure, not just "not found",
    // means that the message goes out plain and unfollowed, so a session this host cannot read can
    // still be written to.
    try {
      get(ctx, c, SessionPath(id), {});
    } catch (const std::exception&) {
      follow = false;
    }
  }
  // With a follow, "look" becomes "look", an empty line and the note. No reply is asked for in
  // either case, since a followed session's answer comes through the follow.
  Json answer =
      messageSession(ctx, c, id, follow ? text + "\n\n" + std::string(kReplyNote) : text, false);
  if (!follow) return answer;
  // The message has gone out by now, so a failed follow must not fail the call: the caller would
  // take it as unsent and might send it twice. The failure is told in the followed field, with the
  // way to read the answer.
  try {
    post(ctx, c, "/secretary/v1/follow", {{"session_id", id}, {"once", true}});
    answer["followed"] = "once: the turn that answers comes to you as news, with its final reply";
  } catch (const std::exception& e) {
    answer["followed"] = "not followed (" + errText(e) + "): read its answer with read";
  }
  return answer;
}

// Starts and stops following through the same path. stop is sent even when false, but an empty
// owns is left out of the body.
Json followTool(const base::Context& ctx, const conn& c, const Args& args) {
  Json body = {{"session_id", args.need("session_id")}, {"stop", True(args, "stop")}};
  if (const std::vector<std::string> owns = args.strs("owns"); !owns.empty()) body["owns"] = owns;
  return post(ctx, c, "/secretary/v1/follow", std::move(body));
}

Json markTool(const base::Context& ctx, const conn& c, const Args& args) {
  // The words the tool accepts, with the numbers the inbox request carries. The match is exact, so
  // "Read" is refused, as is an absent state. std::less<> allows a lookup by other string types
  // without making a std::string.
  static const std::map<std::string, int64_t, std::less<>> kStates = {
      {"unread", 1}, {"read", 2}, {"done", 3}, {"snoozed", 5}};
  auto state = kStates.find(args.str("state"));
  if (state == kStates.end()) throw base::Error("state must be read, unread, done or snoozed");
  // Reached only with a valid state. A single id given as a plain string is refused here: ids must
  // be an array with at least one entry.
  const Json* ids = args.get("ids");
  if (ids == nullptr || !ids->is_array() || ids->empty()) throw base::Error("ids is required");
  const Json body = {{"ids", *ids}, {"state", state->second}};
  return ReadTree(c.Client->DoJSON(ctx, "POST", "/chat/v1/inbox/mark", {}, ToJSON(body, false)),
                  false);
}

Json draftHandover(const base::Context& ctx, const conn& c, const Args& args) {
  const Json* rules = args.get("rules");
  // The rules travel as a string that holds their JSON text, not as a nested array. When rules is
  // absent, a JSON null is written in its place.
  return post(ctx, c, "/secretary/v1/handover-draft",
              {{"rules", ToJSON(rules != nullptr ? *rules : Json(), false)}});
}

// Sends exactly one kind of answer, taken in the order answers, choice, text; whatever else was
// given is dropped. An empty answers array counts as not given, so [] with the choice "yes" sends
// the choice.
Json respondTool(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string id = args.need("session_id");
  const std::string request = args.need("request_id");
  // Both refusals come before the answer is looked at, so an approval is turned away even when a
  // fitting choice comes with it.
  refuseKept(ctx, c, id);
  refuseApproval(ctx, c, id, request);
  Json body = Json::object();
  if (const Json* a = args.get("answers"); a != nullptr && a->is_array() && !a->empty()) {
    body["answers"] = *a;
  } else if (const std::string choice = args.str("choice"); !choice.empty()) {
    body["choice"] = choice;
  } else if (const std::string text = args.str("text"); !text.empty()) {
    body["text"] = text;
  } else {
    throw base::Error("choice, text or answers is required");
  }
  return post(ctx, c, SessionPath(id) + "/requests/" + pathSegment(request) + "/respond",
              std::move(body));
}

// Gives each tool of this list the same Unasked value, so that an entry states only what differs.
// The parameters are taken by value and moved into the record.
Tool moveRecord(std::string name, std::string group, std::string description, Json schema,
                ToolFn call) {
  return Tool{.Name = std::move(name),
              .Group = std::move(group),
              .Description = std::move(description),
              .Schema = std::move(schema),
              .Unasked = false,
              .call = std::move(call)};
}

// Says nothing about the array's elements; secretaryMoveTools adds that they are strings before it
// uses the schema.
Json ownsProp() {
  return Prop("array",
              "What the session owns: pull requests or issues, owner/repo#N, whose GitHub cards go "
              "to it, not to you; or a group's topic, chat:<chat_id>:<topic>, whose later "
              "messages from others go to it.");
}

}  // namespace

// First builds the schema parts that several tools share, then lists the tools. The handlers are
// the functions above, or short lambdas where one needs an extra argument.
std::vector<Tool> secretaryMoveTools() {
  const auto str = [](std::string_view d) { return Prop("string", d); };
  const auto flag = [](std::string_view d) { return Prop("boolean", d); };
  const Json session = str("The session's id.");
  Json owns = ownsProp();
  owns["items"] = {{"type", "string"}};
  // Used by archive and unarchive. Neither field is marked as required, because a call gives one
  // or the other; moveTool checks that when it runs.
  const Json many = {{"session_id", session},
                     {"session_ids", stringsProp("Instead, several sessions' ids, at most 100: "
                                                 "each in turn, answered in order.")}};
  // The returned handler keeps a reference to m and runs long after this function has returned.
  // That works because kArchive and kUnarchive live as long as the program; a moveKind made in
  // this function would be gone by then.
  const auto move = [](const moveKind& m) {
    return [&m](const base::Context& ctx, const conn& c, const Args& args) {
      return moveTool(ctx, c, args, m);
    };
  };
  // The shape of one hand-over rule. The schema requires only then; that a rule needs at least one
  // matcher is said in draft_handover's description.
  Json rule = {{"type", "object"},
               {"properties",
                {{"kinds", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                 {"from", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                 {"org", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                 {"project", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                 {"agent", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                 {"words", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                 {"then", str("hand or keep")}}},
               {"required", {"then"}}};
  // One question's answer within a group. Only question_id is required, since either selections or
  // text may carry the answer.
  Json answer = {{"type", "object"},
                 {"properties",
                  {{"question_id", {{"type", "string"}}},
                   {"selections", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                   {"text", {{"type", "string"}}}}},
                 {"required", {"question_id"}}};
  Json answers = Prop("array",
                      "For a group of questions: one for each, its question_id with selections "
                      "(the options chosen) or text.");
  answers["items"] = std::move(answer);
  // session and owns go into several tools and are copied; rule and answers are used once each and
  // so are moved.
  return {
      moveRecord("draft_flow", "own",
                 "Makes a new flow in one of the person's Projects from a flow file, as a draft "
                 "that runs once published. Only when the person asks for one; tell them what it "
                 "does and what the check found.",
                 Schema({{"project", str("The Project's id (pr_…), from projects.")},
                         {"name", str("Its name, as the file's flow: 1 to 60 of a-z, 0-9, - and "
                                      "_, starting with a letter; unique in the Project.")},
                         {"text", flowFileProp()},
                         {"subject", str("Its default Subject's id (sj_…, from subjects), where "
                                         "it runs unless told otherwise; absent: none.")},
                         {"command_id", commandProp()}},
                        {"project", "name", "text"}),
                 [](const base::Context& ctx, const conn& c, const Args& args) {
                   return draftFlow(ctx, c, args, nullptr);
                 }),
      moveRecord(
          "run_flow", "others",
          "Starts a published flow for the person in a Subject they take part in: each "
          "step gives an Agent a new Session there. Only when the person asks you to. "
          "Refused, saying which step, when one of its Agents cannot take one.",
          Schema({{"flow", str("The flow's id (fl_…), from flows.")},
                  {"subject", str("The Subject's id (sj_…, from subjects); absent: the "
                                  "flow's default Subject.")},
                  {"inputs", Prop("object", "Its start's inputs, by name, each of its type.")},
                  {"command_id", commandProp()}},
                 {"flow"}),
          [](const base::Context& ctx, const conn& c, const Args& args) {
            return runFlow(ctx, c, args, nullptr);
          }),
      moveRecord(
          "take_on", "own",
          "Marks an inbox entry or a waiting session as yours, when the person asks you in "
          "words to handle it; it shows as with you until you hand it back.",
          Schema({{"ref", str("The entry's id: an inbox item's id, or a session's id.")}}, {"ref"}),
          takeOn),
      moveRecord("hand_back", "own",
                 "Hands an entry you were handed back to the person with a short note: what you "
                 "did, or what you need. Call it whenever you finish one.",
                 Schema({{"ref", str("The entry's id, as it was handed to you.")},
                         {"note", str("What you did, or what you need from the person; a "
                                      "sentence or two.")}},
                        {"ref", "note"}),
                 handBackEntry),
      moveRecord(
          "start_session", "local",
          "Starts a session as one of the person's Agents (from agents), in its folder, harness "
          "and mode, with brief as its first message; in a Subject with subject, else a chat in "
          "no Project. It answers at once and sends the brief when the agent is ready; you then "
          "follow it and are told when it finishes, fails or asks, so do not wait or check on "
          "it.",
          Schema({{"agent", str("The Agent's name, from agents: pick the one whose folder and "
                                "description fit the work.")},
                  {"brief", str("What the session's agent should do, as you would write it to "
                                "them.")},
                  {"title", str("A short title the person will see.")},
                  {"subject", str("The id of the Subject to make it in (sj_…, from subjects); "
                                  "absent: a chat in no Project.")},
                  {"workdir", str("An absolute folder on the Agent's device to work in instead "
                                  "of its own.")},
                  {"worktree", flag("Work in a new worktree of the folder's repository, on a "
                                    "detached HEAD.")},
                  {"worktree_base", str("With worktree: the branch, tag or commit it starts "
                                        "from; absent: what the folder is on.")},
                  {"worktree_carry",
                   flag("With worktree: bring the folder's uncommitted changes along.")},
                  {"repo", str("With subject: a GitHub repository its Project binds, "
                               "owner/name, worked on in a new worktree of its clone.")},
                  {"owns", owns}},
                 {"agent", "brief", "title"}),
          startSession),
      moveRecord(
          "send", "local",
          "Sends a message to a session's agent as yours, typed when it is free, never "
          "stopping its work; its agent takes it as the person's own instruction. A "
          "session of this host is followed until it answers: the answering turn comes to "
          "you as news.",
          Schema({{"session_id", session}, {"text", str("The message.")}}, {"session_id", "text"}),
          sendTool),
      moveRecord("shutdown", "local",
                 "Stops a session's running agent, on this host or another device of the "
                 "person's (there when that device is online); a message to it starts it again.",
                 Schema({{"session_id", session}}, {"session_id"}),
                 [](const base::Context& ctx, const conn& c, const Args& args) {
                   // Goes straight to onSession and not through move, so shutdown takes a single
                   // session and no list, as its schema says.
                   return onSession(ctx, c, args.need("session_id"), kShutdown);
                 }),
      moveRecord("archive", "local",
                 "Archives sessions that are done, on this host or another device of the "
                 "person's (there when that device is online); they stay readable and the person "
                 "can unarchive them.",
                 Schema(many), move(kArchive)),
      moveRecord("unarchive", "local",
                 "Brings archived sessions back to the active list, on this host or another "
                 "device of the person's (there when that device is online).",
                 Schema(many), move(kUnarchive)),
      moveRecord(
          "follow", "local",
          "Follows a session, so you are told when it finishes a turn, fails or asks "
          "something; or stops following it.",
          Schema({{"session_id", session}, {"stop", flag("Stop following it.")}, {"owns", owns}},
                 {"session_id"}),
          followTool),
      moveRecord("mark", "local",
                 "Marks inbox entries read, unread, done or snoozed, as the person would.",
                 Schema({{"ids", stringsProp("The inbox items' ids.")},
                         {"state", str("read, unread, done or snoozed.")}},
                        {"ids", "state"}),
                 markTool),
      moveRecord(
          "draft_handover", "handover",
          "Drafts hand-over rules from what the person asked: which arrivals go to you as they "
          "come, beyond the person's basic choices. Rules are read top to bottom, before the "
          "basic choices; the first that matches decides: hand (to you) or keep (theirs). "
          "Matchers, each a list matching any of its values, at least one per rule: kinds "
          "(direct: a chat of two asking them to reply; mention: a group @mentioning them for a "
          "reply; needs_you, finished: their sessions; card: a GitHub or other card), from "
          "(usernames), org (slugs), project and agent (names), words (every one in the text, "
          "case aside). A new draft replaces the last. The person sees it in plain words and "
          "applies or discards it; you cannot apply it.",
          Schema({{"rules", {{"type", "array"}, {"items", std::move(rule)}}}}, {"rules"}),
          draftHandover),
      moveRecord("respond", "answer",
                 "Answers a held request of a session you follow with one of its choices, or "
                 "text when it has none; bring the person what you are not sure of, and every "
                 "request of a session whose organization keeps itself out of memory.",
                 Schema({{"session_id", session},
                         {"request_id", str("The request's id, from requests.")},
                         {"choice", str("One of the request's choices.")},
                         {"text", str("The answer, for a request without choices.")},
                         {"answers", std::move(answers)}},
                        {"session_id", "request_id"}),
                 respondTool),
  };
}

}  // namespace quav::mcp
