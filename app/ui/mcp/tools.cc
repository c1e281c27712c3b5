// The readers of a call's arguments, the command ids, the raw calls and the conversions of
// answers and failures; and the secretary's read tools.
#include <fmt/format.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/mcp/chats.h"
#include "app/ui/mcp/keptout.h"
#include "app/ui/mcp/peers.h"
#include "app/ui/mcp/person_names.h"
#include "app/ui/mcp/tool.h"
#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/utf8.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/flow.h"
#include "server/api/model/session.h"

namespace quav::mcp {
namespace {

// Turns a call's loosely typed JSON arguments into checked values, sends requests to the host and
// shapes answers or failures into tool content; the second half builds the secretary's read tools
// on top of that. A read tool takes what it needs through Args, calls the host through get,
// getPlain or a typed client method, and returns a JSON tree. get and post pass the host's answer
// through namePeople, getPlain leaves it as it came. Command ids draw on FillRandom, whose
// replaceable source is the one mutable state shared between calls and is guarded by random_mu.
const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}

std::string Trim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The decimal text of a number's integer part.
std::string IntegerText(double d) {
  // Truncation goes toward zero: 42.9 gives 42 and -2.5 gives -2.
  const double t = std::trunc(d);
  // The constant is 2^63 as a double. The lower bound is inclusive because -2^63 fits an int64_t,
  // the upper one exclusive because 2^63 does not, and casting a double outside the range is
  // undefined.
  if (t >= -9.2233720368547758e18 && t < 9.2233720368547758e18) {
    return std::to_string(static_cast<int64_t>(t));
  }
  // Numbers too large for int64_t are still written as plain digits: 1e20 becomes a 1 and twenty
  // zeros, not an exponent.
  return fmt::format("{:.0f}", t);
}

std::mutex random_mu;  // guards random_source
RandomSource random_source;

}  // namespace

// Both branches are lvalues, so nothing is copied: j_ refers to the caller's object or to the
// static empty one. An object passed in must therefore outlive the Args.
Args::Args(const Json& arguments) : j_(arguments.is_object() ? arguments : EmptyObject()) {}

// The pointer leads into the arguments themselves and is good only as long as they are. Missing
// and null both come back as nullptr, so that the readers need a single check.
const Json* Args::get(std::string_view name) const {
  auto it = j_.find(name);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Differs from get on JSON null: for {"x": null} this is true while get gives nullptr.
bool Args::has(std::string_view name) const { return j_.find(name) != j_.end(); }

std::string Args::str(std::string_view name) const {
  const Json* v = get(name);
  if (v == nullptr) return "";
  if (v->is_string()) return Trim(v->get_ref<const std::string&>());
  if (v->is_number()) return IntegerText(v->get<double>());
  // Booleans, lists and objects end here, so need reports them as missing although something was
  // given.
  return "";
}

std::string Args::need(std::string_view name) const {
  std::string s = str(name);
  if (s.empty()) throw base::Error(fmt::format("{} is required", name));
  return s;
}

// def is returned without a check against lo and hi, so a caller can pass a default outside the
// range to tell an absent argument from a given one.
int64_t Args::Int(std::string_view name, int64_t def, int64_t lo, int64_t hi) const {
  const Json* v = get(name);
  if (v == nullptr) return def;
  if (v->is_number()) {
    const double d = v->get<double>();
    // A whole number written as 7.0 passes, 2.5 does not. A hi of INT64_MAX rounds up to 2^63 as a
    // double, so the separate strict bound is what keeps the cast below defined.
    if (d == std::trunc(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi) &&
        d < 9.2233720368547758e18) {
      const auto n = static_cast<int64_t>(d);
      // The bounds are compared again as integers because large ones lose digits as doubles: a hi
      // of 9007199254740995 becomes ...996 above, and only this line refuses ...996.
      if (n >= lo && n <= hi) return n;
    }
  }
  throw base::Error(fmt::format("{} must be a whole number, {} to {}", name, lo, hi));
}

// Unlike Int and card, this reader never refuses: items that are no strings are dropped without a
// word, so ["  ", 3, " a "] gives just "a". Duplicates are kept.
std::vector<std::string> Args::strs(std::string_view name) const {
  std::vector<std::string> out;
  const Json* v = get(name);
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const Json& item : *v) {
      if (!item.is_string()) continue;
      std::string s = Trim(item.get_ref<const std::string&>());
      if (!s.empty()) out.push_back(std::move(s));
    }
  } else if (v->is_string()) {
    std::string s = Trim(v->get_ref<const std::string&>());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string Args::card() const {
  const Json* v = get("card");
  if (v == nullptr) return "";
  if (v->is_object()) return ToJSON(*v, false);
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // A blank string counts as no card, not as a malformed one.
    if (base::TrimUnicodeSpace(s).empty()) return "";
    try {
      // Parsed only to prove that the text is JSON; the tree is thrown away and the string
      // returned with its own spacing. A syntax error falls through to the refusal below, while
      // other exceptions leave the method.
      ReadTree(s, true);
      return s;
    } catch (const base::json::SyntaxError&) {
    }
  }
  throw base::Error("card: an Adaptive Card as a JSON object");
}

void FillRandom(void* buf, size_t n) {
  {
    // The lock is held while a replaced source runs, so that source must not call FillRandom or
    // SetRandomSourceForTesting: the mutex is not recursive. The system call below runs after the
    // lock is released.
    std::lock_guard lock(random_mu);
    if (random_source) return random_source(buf, n);
  }
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop moves
    // on by what it got and retries on EINTR. With n of 0 it makes no call.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoError("getrandom", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard lock(random_mu);
  // An empty function, such as one made from nullptr, tests false in FillRandom and so brings
  // getrandom back.
  random_source = std::move(source);
}

namespace {

// Each byte becomes two digits, so 8 bytes give 16 and 16 bytes give 32.
std::string RandomHexOf(size_t bytes) {
  std::string raw(bytes, '\0');
  FillRandom(raw.data(), raw.size());
  return base::Hex(raw);
}

}  // namespace

// No separator is added; a prefix that wants a dash brings its own, as "mcp-" does.
std::string commandID(std::string_view prefix) { return std::string(prefix) + RandomHexOf(8); }

std::shared_ptr<api::WriteMeta> writeCommand(const Args& args) {
  auto meta = std::make_shared<api::WriteMeta>();
  meta->CommandID = args.str("command_id");
  // Random bytes are drawn only when the argument is missing or blank, so a call that names its
  // own id works even when the random source fails. An id given as the number 42 becomes "42".
  if (meta->CommandID.empty()) meta->CommandID = "mcp-" + RandomHexOf(16);
  return meta;
}

Json post(const base::Context& ctx, const conn& c, std::string_view path, Json body) {
  // Setting a member by name throws on a list or a string, so whatever is no object is replaced by
  // an empty one first.
  if (!body.is_object()) body = Json::object();
  // Replaces a write_meta the caller left in the body as a whole, not just its command_id, and
  // makes a fresh id for each post.
  body["write_meta"] = Json{{"command_id", commandID("mcp-")}};
  std::string answer = c.Client->DoJSON(ctx, "POST", path, {}, ToJSON(body, false));
  return namePeople(ctx, c, ReadTree(answer, false));
}

Json get(const base::Context& ctx, const conn& c, std::string_view path,
         const client::Query& query) {
  std::string answer = c.Client->DoJSON(ctx, "GET", path, query, std::nullopt);
  return namePeople(ctx, c, ReadTree(answer, false));
}

// For example, FAILED_PRECONDITION with message "m" and field "id" reads "failed precondition: m
// (id)".
std::string describe(const client::Error& e) {
  std::string text = base::AsciiLower(api::String(e.Code()));
  for (char& ch : text) {
    if (ch == '_') ch = ' ';
  }
  text += ": " + e.Message();
  if (!e.Field().empty()) text += " (" + e.Field() + ")";
  return text;
}

std::string errText(const std::exception& e) {
  // The host's refusal wins over the text of the errors wrapped around it, so what a wrapper added
  // in front does not show.
  if (const auto* host = base::As<client::Error>(e)) return describe(*host);
  // The host went away under this server: said so, with how it starts again, the transport's
  // words after it. A host that answers, if not as one should, is not gone.
  const std::string what = e.what();
  if (base::Is(e, client::ErrDeviceUnavailable) &&
      what.find("without a contract error body") == std::string::npos) {
    // Both tests go by the client's wording, so a change there must be followed here. A failure
    // while reading the response means the request may already have reached the host, so the text
    // must not claim that nothing was done.
    const bool midway = what.find(": read response: ") != std::string::npos;
    return fmt::format(
        "this device's quav host has stopped{}: start it again (quav serve in a terminal, or any "
        "quav command, which starts one in the background), then call again ({})",
        midway ? " during the call, which may or may not have been done" : ", so nothing was done",
        what);
  }
  return what;
}

Json result(const Json& answer, const std::exception_ptr& failure) {
  Json item = {{"type", "text"}};
  if (failure) {
    std::string text;
    // An exception_ptr can only be looked into by throwing it again. The second handler takes what
    // does not derive from std::exception, so that every failure still yields a text.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = errText(e);
    } catch (...) {
      text = base::TextOf(failure);
    }
    item["text"] = std::move(text);
    return Json{{"content", Json::array({item})}, {"isError", true}};
  }
  // isError is set only for a failure; a successful answer goes out without the member. When there
  // is a failure, the answer is ignored.
  item["text"] = ToJSON(answer, true);
  return Json{{"content", Json::array({item})}};
}

client::Error hostError(api::Code code, std::string field, std::string message) {
  api::Error wire;
  wire.Code = code;
  wire.Message = std::move(message);
  // The field is left unset when empty, in keeping with describe, which adds the parentheses only
  // for a field that has text.
  if (!field.empty()) wire.Field = std::move(field);
  return client::Error(wire, 0, "");
}

bool isCode(const std::exception& e, api::Code code) {
  const auto* host = base::As<client::Error>(e);
  return host != nullptr && host->Code() == code;
}

bool notFound(const std::exception& e) {
  return isCode(e, api::Code::NOT_FOUND) || isCode(e, api::Code::FAILED_PRECONDITION);
}

Json Schema(Json properties, std::vector<std::string> required) {
  // Keeps "properties" an object whatever was passed in; "required" is left out when no name is
  // listed.
  if (!properties.is_object()) properties = Json::object();
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

Json Prop(std::string_view type, std::string_view description) {
  Json p = {{"type", type}};
  if (!description.empty()) p["description"] = description;
  return p;
}

}  // namespace quav::mcp

// The secretary's read tools: a session's conversation and held requests, what waits on the
// person, their Agents, Projects, Subjects, flows, harnesses and inbox.
namespace quav::mcp {
namespace {

// Takes a typed result through the codec's JSON text and back, so the tree has the member names
// and shape the codec writes.
template <class R>
Json Record(const R& r) {
  return ReadTree(api::ToJSON(r), false);
}

// Only a JSON true counts. The string "true" and the number 1 read as false and are not refused.
bool True(const Args& args, std::string_view name) {
  const Json* j = args.get(name);
  return j != nullptr && j->is_boolean() && j->get<bool>();
}

// A GET whose answer is given as the host wrote it, without people named.
Json getPlain(const base::Context& ctx, const conn& c, std::string_view path,
              const client::Query& query) {
  return ReadTree(c.Client->DoJSON(ctx, "GET", path, query, std::nullopt), false);
}

Json readSession(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string id = args.need("session_id");
  // Runs before the session is looked up or read, so a refused one gives nothing away.
  refuseKept(ctx, c, id);
  bool local = true;
  try {
    c.Client->GetSession(ctx, id);
  } catch (const std::exception& e) {
    // A session the host does not find is no failure here: local turns false and readMessages
    // still gets the id. Other failures are rethrown as they are.
    if (!notFound(e)) throw;
    local = false;
  }
  // The last two numbers match the default of 10 and the top of 200 that the tool's schema
  // announces for limit; change them together.
  return readMessages(ctx, c, args, id, local, 10, 200);
}

Json requestsTool(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string id = args.need("session_id");
  // Checked before the GET, so a refused session's requests are never fetched.
  refuseKept(ctx, c, id);
  client::Query q;
  if (True(args, "open_only")) q.emplace_back("state", "1");
  return get(ctx, c, "/session/v1/sessions/" + pathSegment(id) + "/requests", q);
}

Json waitingTool(const base::Context& ctx, const conn& c, const Args&) {
  Json answer = get(ctx, c, "/session/v1/waiting", {});
  // Works on the answer in place and must come before it is returned.
  redactWaiting(ctx, c, answer);
  return answer;
}

Json agentsTool(const base::Context& ctx, const conn& c, const Args&) {
  const api::ListHostedAgentsResult got = c.Client->ListHostedAgents(ctx);
  Json agents = Json::array();
  // Without a list the loop walks an empty vector. With one, the conditional makes a copy of the
  // vector, which the loop keeps alive until it ends.
  for (const auto& a : got.Items ? *got.Items : std::vector<std::shared_ptr<api::HostedAgent>>{}) {
    if (!a) continue;
    const api::AgentMode mode = a->Mode.value_or(api::AgentMode{});
    // A mode that is missing or zero is written as "ask"; the others by their lower-case name.
    Json j = {{"name", a->Name},
              {"description", a->Description},
              {"folder", a->GetWorkdir()},
              {"harness", a->Harness},
              {"mode", static_cast<int64_t>(mode) == 0 ? std::string("ask") : lower(mode)},
              {"paused", a->Paused}};
    // Model, effort and problem are left out when empty, instead of appearing as blank strings.
    if (!a->GetModel().empty()) j["model"] = a->GetModel();
    if (!a->GetEffort().empty()) j["effort"] = a->GetEffort();
    if (!a->GetProblem().empty()) j["problem"] = a->GetProblem();
    agents.push_back(std::move(j));
  }
  return {{"agents", std::move(agents)}};
}

Json projectsTool(const base::Context& ctx, const conn& c, const Args&) {
  return get(ctx, c, "/project/v1/projects", {{"limit", "200"}});
}

Json subjectsTool(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string project = args.need("project");
  // Both requests use getPlain because ids are compared below, and they must be as the host wrote
  // them.
  const Json status = getPlain(ctx, c, "/link/v1/status", {});
  std::string me;
  if (auto s = status.find("status"); s != status.end() && s->is_object()) {
    if (auto id = s->find("account_id"); id != s->end() && id->is_string()) me = *id;
  }
  Json answer = getPlain(ctx, c, "/project/v1/projects/" + pathSegment(project) + "/subjects",
                         {{"limit", "200"}});
  Json kept = Json::array();
  if (answer.contains("items") && answer["items"].is_array()) {
    for (Json& s : answer["items"]) {
      // Without an account id of the person nothing can be matched, so the list comes out empty
      // instead of unfiltered.
      if (me.empty() || !s.is_object()) continue;
      if (s.value("outline", false)) continue;
      bool in = false;
      if (auto p = s.find("participants"); p != s.end() && p->is_array()) {
        for (const Json& m : *p) in = in || (m.is_object() && m.value("member", "") == me);
      }
      // Moving the Subject out of the answer does no harm, since the whole items list is replaced
      // below.
      if (in) kept.push_back(std::move(s));
    }
  }
  // Sets a list even when the host sent none; the answer's other members stay as they were.
  answer["items"] = std::move(kept);
  return answer;
}

Json flowsTool(const base::Context& ctx, const conn& c, const Args& args) {
  api::ListFlowsRequest req;
  req.Project = args.need("project");
  req.Limit = 100;
  api::ListFlowsResult got = c.Client->ListFlows(ctx, req);
  if (got.Items) {
    for (auto& f : *got.Items) {
      // Shape is dropped before the result becomes JSON, so the listing goes out without it.
      if (f) f->Shape = nullptr;
    }
  }
  return Record(got);
}

Json harnessesTool(const base::Context& ctx, const conn& c, const Args&) {
  return get(ctx, c, "/session/v1/harnesses", {});
}

Json inboxTool(const base::Context& ctx, const conn& c, const Args& args) {
  client::Query q = {{"limit", "50"}};
  if (True(args, "unread_only")) q.emplace_back("state", "1");
  Json answer = get(ctx, c, "/chat/v1/inbox", q);
  if (auto items = answer.find("items"); items != answer.end() && items->is_array()) {
    for (Json& item : *items) {
      // The card is taken off each entry before the answer is redacted and returned, as the tool's
      // description promises.
      if (item.is_object()) item.erase("adaptive_card");
    }
  }
  redactInbox(ctx, c, answer);
  return answer;
}

Tool readTool(std::string name, std::string description, Json schema, ToolFn call) {
  // Designated initializers must follow the order in which Tool declares its members.
  return Tool{.Name = std::move(name),
              .Group = "read",
              .Description = std::move(description),
              .Schema = std::move(schema),
              .Unasked = false,
              .call = std::move(call)};
}

}  // namespace

std::vector<Tool> secretaryReadTools() {
  // Schemas tell the agent what to send, but the refusals come from the readers in the tool
  // functions, so a change to a name or limit has to be made in both places.
  const Json session = Prop("string", "The session's id.");
  const Json project = Prop("string", "The Project's id (pr_…), from projects.");
  return {
      readTool(
          "read",
          "Reads a session's conversation in order, each message cut at 8000 characters, "
          "tools by name and outcome; default the latest. Not one whose organization keeps "
          "itself out of memory: the person reads that.",
          Schema({{"session_id", session},
                  {"after", Prop("integer", "The cursor of an earlier read: messages after it.")},
                  {"limit", Prop("integer", "At most this many, 1 to 200; default 10.")}},
                 {"session_id"}),
          readSession),
      readTool(
          "requests",
          "Lists a session's held requests (a permission, a question), with their choices "
          "and whether each is open; not one whose organization keeps itself out of memory.",
          Schema({{"session_id", session},
                  {"open_only", Prop("boolean", "Only the requests still waiting for an answer.")}},
                 {"session_id"}),
          requestsTool),
      readTool("waiting",
               "Lists what waits on the person on this host: sessions that need them, or "
               "finished a turn they have not seen.",
               Schema(Json::object()), waitingTool),
      readTool("agents",
               "Lists the person's Agents on this host, the ones a session is started as.",
               Schema(Json::object()), agentsTool),
      readTool("projects", "Lists the person's Projects, newest first.", Schema(Json::object()),
               projectsTool),
      readTool("subjects", "Lists a Project's Subjects the person takes part in, open and closed.",
               Schema({{"project", project}}, {"project"}), subjectsTool),
      readTool("flows",
               "Lists a Project's active flows; latest is the newest published version (none: "
               "never published, it cannot run).",
               Schema({{"project", project}}, {"project"}), flowsTool),
      readTool("harnesses",
               "Lists the harnesses a session can run, the default, and which can start now.",
               Schema(Json::object()), harnessesTool),
      readTool("inbox",
               "Lists the person's inbox, newest first, with why each entry is there; a "
               "webhook's gives its facts, not its card. Needs the host signed in.",
               Schema({{"unread_only", Prop("boolean", "Only what they have not read.")}}),
               inboxTool),
  };
}

}  // namespace quav::mcp
