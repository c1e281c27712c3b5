// The agent's messages and the ACP records the runs read from them, read tolerantly, and the
// records the runs send.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acpclient/acpclient.h"

namespace quav::session::harness::acpclient {

using rpcjson::Int;
using rpcjson::List;
using rpcjson::Member;
using rpcjson::Object;
using rpcjson::OptInt;
using rpcjson::Text;

std::optional<Message> DecodeMessage(std::string_view line) {
  std::optional<Json> v = rpcjson::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  Message m;
  if (const Json* id = Member(*v, "id"); id && !id->is_null()) {
    m.hasID = true;
    m.id = *id;
  }
  m.method = Text(*v, "method");
  // The parsed value is ours: its members move out rather than being copied.
  if (const Json* p = Member(*v, "params")) m.params = std::move(const_cast<Json&>(*p));
  if (const Json* r = Member(*v, "result")) m.result = std::move(const_cast<Json&>(*r));
  if (const Json* e = Object(*v, "error")) {
    RpcError err;
    err.code = Int(*e, "code");
    err.message = Text(*e, "message");
    if (const Json* data = Object(*e, "data")) err.details = Text(*data, "details");
    m.error = std::move(err);
  }
  return m;
}

namespace {

// The choices of a "options" list; a choice's own choices are read one level down only, as a
// group holds plain choices.
std::vector<ConfigChoice> ReadChoices(const Json* list, bool group) {
  std::vector<ConfigChoice> out;
  if (!list) return out;
  for (const Json& c : *list) {
    if (!c.is_object()) continue;
    ConfigChoice choice;
    choice.value = Text(c, "value");
    choice.name = Text(c, "name");
    if (!group) choice.options = ReadChoices(List(c, "options"), true);
    out.push_back(std::move(choice));
  }
  return out;
}

}  // namespace

std::vector<ConfigOption> ReadConfigOptions(const Json* list) {
  std::vector<ConfigOption> out;
  if (!list || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    ConfigOption o;
    o.id = Text(e, "id");
    if (o.id.empty()) continue;
    o.category = Text(e, "category");
    o.currentValue = Text(e, "currentValue");
    o.options = ReadChoices(List(e, "options"), false);
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<SessionUpdate> ReadSessionUpdate(const Json& params) {
  const Json* u = Object(params, "update");
  if (!u) return std::nullopt;
  SessionUpdate s;
  s.sessionID = Text(params, "sessionId");
  Update& up = s.update;
  up.kind = Text(*u, "sessionUpdate");
  up.messageID = Text(*u, "messageId");
  if (const Json* c = Member(*u, "content")) up.content = *c;
  up.callID = Text(*u, "toolCallId");
  up.title = Text(*u, "title");
  up.status = Text(*u, "status");
  if (const Json* in = Object(*u, "rawInput")) up.rawInput = *in;
  up.used = OptInt(*u, "used");
  up.size = OptInt(*u, "size");
  up.options = ReadConfigOptions(List(*u, "configOptions"));
  up.raw = *u;
  return s;
}

Json ToolServerEntry(const std::string& name, const std::string& command,
                     const std::vector<std::string>& args, const StringMap& env) {
  Json vars = Json::array();
  for (const auto& [k, v] : env) vars.push_back(Json{{"name", k}, {"value", v}});
  Json a = Json::array();
  for (const std::string& s : args) a.push_back(s);
  return Json{
      {"args", std::move(a)}, {"command", command}, {"env", std::move(vars)}, {"name", name}};
}

Json InitializeParams() {
  return Json{{"clientCapabilities",
               {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
              {"protocolVersion", 1}};
}

Json PromptBlocks(const std::vector<std::string>& texts) {
  Json blocks = Json::array();
  for (const std::string& text : texts) blocks.push_back(Json{{"text", text}, {"type", "text"}});
  return blocks;
}

Json PromptBlocks(const std::string& text) { return PromptBlocks(std::vector<std::string>{text}); }

}  // namespace quav::session::harness::acpclient
