// The agent's messages and the ACP records the runs read from them, read tolerantly, and the
// records the runs send.
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/record_json.h"

namespace quav::session::harness::acpclient {
namespace {

namespace rj = base::record_json;
using base::json::Token;

// A member's text where it stands in the tree, its name matched as rpcjson::Text matches it;
// empty when it is absent or not a text.
std::string_view TextAt(const Json& v, std::string_view name) {
  const Json* m = rpcjson::Member(v, name);
  return m != nullptr && m->is_string() ? std::string_view(m->get_ref<const std::string&>())
                                        : std::string_view();
}

struct ErrorData {
  std::string details;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"details", &ErrorData::details, rj::kLenient}};
};

struct ErrorLine {
  int64_t code = 0;
  std::string message;
  std::optional<ErrorData> data;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"code", &ErrorLine::code, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"message", &ErrorLine::message, rj::kLenient},
                 rj::Member{"data", &ErrorLine::data, rj::kLenient}};
};

struct MessageLine {
  Json id;
  int64_t idNumber = 0;
  std::string method;
  Json params;
  std::optional<Json> result;
  std::optional<ErrorLine> error;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"id", &MessageLine::id, rpcjson::kTree},
                 rj::Member{"id", &MessageLine::idNumber, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"method", &MessageLine::method, rj::kLenient},
                 rj::Member{"params", &MessageLine::params, rpcjson::kTree},
                 rj::Member{"result", &MessageLine::result, rpcjson::kTree},
                 rj::Member{"error", &MessageLine::error, rj::kLenient}};
};

// A choice within a group: its own choices are not read.
struct GroupChoiceLine {
  std::string value;
  std::string name;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"value", &GroupChoiceLine::value, rj::kLenient},
                 rj::Member{"name", &GroupChoiceLine::name, rj::kLenient}};
};

struct ChoiceLine {
  std::string value;
  std::string name;
  std::vector<GroupChoiceLine> options;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"value", &ChoiceLine::value, rj::kLenient},
      rj::Member{"name", &ChoiceLine::name, rj::kLenient},
      rj::Member{"options", &ChoiceLine::options, rj::kSifted<GroupChoiceLine>, rj::kLenient}};
};

struct OptionLine {
  std::string id;
  std::string category;
  std::string currentValue;
  std::vector<ChoiceLine> options;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"id", &OptionLine::id, rj::kLenient},
      rj::Member{"category", &OptionLine::category, rj::kLenient},
      rj::Member{"currentValue", &OptionLine::currentValue, rj::kLenient},
      rj::Member{"options", &OptionLine::options, rj::kSifted<ChoiceLine>, rj::kLenient}};
};

// A "configOptions" list standing alone, as a reply's list is handed over.
struct OptionList {
  std::vector<OptionLine> options;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"configOptions", &OptionList::options, rj::kSifted<OptionLine>, rj::kLenient}};
};

// The reply to initialize.
struct InitializeLine {
  std::optional<int64_t> version;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"protocolVersion", &InitializeLine::version, rpcjson::kWhole, rj::kLenient}};
};

struct ModesLine {
  std::string current;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"currentModeId", &ModesLine::current, rj::kLenient}};
};

// The reply to a prompt.
struct PromptResultLine {
  std::string stopReason;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"stopReason", &PromptResultLine::stopReason, rj::kLenient}};
};

struct SessionResultLine {
  std::string sessionID;
  std::vector<OptionLine> options;
  std::optional<ModesLine> modes;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"sessionId", &SessionResultLine::sessionID, rj::kLenient},
                 rj::Member{"configOptions", &SessionResultLine::options, rj::kSifted<OptionLine>,
                            rj::kLenient},
                 rj::Member{"modes", &SessionResultLine::modes, rj::kLenient}};
};

// "update" is read twice: member by member, and whole as a tree.
struct UpdateLine {
  std::string kind;
  std::string messageID;
  Json content;
  std::string callID;
  std::string title;
  std::string status;
  Json rawInput;
  std::optional<int64_t> used;
  std::optional<int64_t> size;
  std::vector<OptionLine> options;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"sessionUpdate", &UpdateLine::kind, rj::kLenient},
      rj::Member{"messageId", &UpdateLine::messageID, rj::kLenient},
      rj::Member{"content", &UpdateLine::content, rpcjson::kTree},
      rj::Member{"toolCallId", &UpdateLine::callID, rj::kLenient},
      rj::Member{"title", &UpdateLine::title, rj::kLenient},
      rj::Member{"status", &UpdateLine::status, rj::kLenient},
      rj::Member{"rawInput", &UpdateLine::rawInput, rpcjson::kTree},
      rj::Member{"used", &UpdateLine::used, rpcjson::kWhole, rj::kLenient},
      rj::Member{"size", &UpdateLine::size, rpcjson::kWhole, rj::kLenient},
      rj::Member{"configOptions", &UpdateLine::options, rj::kSifted<OptionLine>, rj::kLenient}};
};

struct SessionUpdateLine {
  std::string sessionID;
  std::optional<UpdateLine> update;
  Json raw;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"sessionId", &SessionUpdateLine::sessionID, rj::kLenient},
                 rj::Member{"update", &SessionUpdateLine::update, rj::kLenient},
                 rj::Member{"update", &SessionUpdateLine::raw, rpcjson::kTree}};
};

// The options as an adapter keeps them: entries without an id passed over.
std::vector<ConfigOption> OptionsOf(std::vector<OptionLine> lines) {
  std::vector<ConfigOption> out;
  for (OptionLine& l : lines) {
    if (l.id.empty()) continue;
    ConfigOption o;
    o.id = std::move(l.id);
    o.category = std::move(l.category);
    o.currentValue = std::move(l.currentValue);
    for (ChoiceLine& c : l.options) {
      ConfigChoice choice;
      choice.value = std::move(c.value);
      choice.name = std::move(c.name);
      for (GroupChoiceLine& g : c.options) {
        choice.options.push_back(
            ConfigChoice{.value = std::move(g.value), .name = std::move(g.name)});
      }
      o.options.push_back(std::move(choice));
    }
    out.push_back(std::move(o));
  }
  return out;
}

// A message chunk's line walked token by token, as ReadChunkLine reads it. At each level only a
// few names matter; each must be written exactly and given at most once, so that the member a
// lookup of the whole decode finds is the one read here.
class ChunkReader {
 public:
  ChunkReader(std::string_view line, ChunkLine& out) : r_(line, rpcjson::kMaxDepth), out_(out) {}

  // The line: {"method": "session/update", "params": {...}}, with no id but null; nothing after.
  bool Read() {
    static constexpr std::string_view kNames[] = {"id", "method", "params"};
    if (r_.Next() != Token::kBeginObject) return false;
    const unsigned given = Members(kNames, [&](size_t i) {
      if (i == 0) return r_.Next() == Token::kNull;
      if (i == 1) return TextIs("session/update");
      return Params();
    });
    return given == kRefused ? false : (given & 0b110) == 0b110 && r_.Next() == Token::kEnd;
  }

 private:
  static constexpr unsigned kRefused = ~0u;

  // Reads the members of an object whose opening was taken: read(i) takes the value under
  // names[i], and values under other names are passed over. The names given, one bit each;
  // kRefused as soon as read refuses, or a name is given twice or in another case.
  template <class F>
  unsigned Members(std::span<const std::string_view> names, F read) {
    unsigned given = 0;
    while (r_.Next() != Token::kEndObject) {
      const std::string_view name = r_.Str();
      size_t i = 0;
      while (i < names.size() && name != names[i]) ++i;
      if (i == names.size()) {
        for (std::string_view n : names) {
          if (base::EqualFoldAscii(name, n)) return kRefused;
        }
        Whole();
        continue;
      }
      if ((given & 1u << i) != 0) return kRefused;
      given |= 1u << i;
      if (!read(i)) return kRefused;
    }
    return given;
  }

  // "params": {"sessionId": text, "update": {...}}.
  bool Params() {
    static constexpr std::string_view kNames[] = {"sessionId", "update"};
    if (r_.Next() != Token::kBeginObject) return false;
    out_.sessionID.clear();
    const unsigned given = Members(kNames, [&](size_t i) {
      if (i == 0) {
        Text(out_.sessionID);
        return true;
      }
      return Update();
    });
    return given != kRefused && (given & 0b10) != 0;
  }

  // "update": {"sessionUpdate": "agent_message_chunk", "messageId": text, "content": {...}}.
  bool Update() {
    static constexpr std::string_view kNames[] = {"sessionUpdate", "messageId", "content"};
    if (r_.Next() != Token::kBeginObject) return false;
    out_.messageID.clear();
    out_.text.clear();
    const unsigned given = Members(kNames, [&](size_t i) {
      if (i == 0) return TextIs("agent_message_chunk");
      if (i == 1) {
        Text(out_.messageID);
        return true;
      }
      return Content();
    });
    return given != kRefused && (given & 0b1) != 0;
  }

  // "content": its text when it is an object of type "text", as acp::ContentText reads it.
  bool Content() {
    static constexpr std::string_view kNames[] = {"type", "text"};
    const Token t = r_.Next();
    if (t != Token::kBeginObject) {
      if (t == Token::kBeginArray) SkipRest();
      return true;
    }
    bool text = false;
    const unsigned given = Members(kNames, [&](size_t i) {
      if (i == 0) {
        text = TextIs("text");
      } else {
        Text(out_.text);
      }
      return true;
    });
    if (!text) out_.text.clear();
    return given != kRefused;
  }

  // The value as a lenient text: empty when it is not a text.
  void Text(std::string& into) {
    if (Whole() == Token::kString) {
      into = r_.Str();
    } else {
      into.clear();
    }
  }

  // Whether the value is the text `want`.
  bool TextIs(std::string_view want) { return Whole() == Token::kString && r_.Str() == want; }

  // Takes the next value: its first token, which names its kind, and the rest of it.
  Token Whole() {
    const Token t = r_.Next();
    if (t == Token::kBeginObject || t == Token::kBeginArray) SkipRest();
    return t;
  }

  // Passes over the rest of a list or an object whose opening was taken, and its close.
  void SkipRest() {
    for (Token t = r_.Peek(); t != Token::kEndObject && t != Token::kEndArray; t = r_.Peek()) {
      r_.SkipValue();
    }
    r_.Next();
  }

  base::json::Reader r_;
  ChunkLine& out_;
};

}  // namespace

bool ReadChunkLine(std::string_view line, ChunkLine& out) {
  try {
    return ChunkReader(line, out).Read();
  } catch (const std::exception&) {
    return false;  // not JSON, or nested too deep: the whole decode refuses it as well
  }
}

std::optional<Message> DecodeMessage(std::string_view line) {
  std::optional<MessageLine> l = rpcjson::ReadRecord<MessageLine>(line);
  if (!l) return std::nullopt;
  Message m;
  m.hasID = !l->id.is_null();
  m.id = std::move(l->id);
  m.idNumber = l->idNumber;
  m.method = std::move(l->method);
  m.params = std::move(l->params);
  m.result = std::move(l->result);
  if (l->error) {
    m.error = RpcError{.code = l->error->code,
                       .message = std::move(l->error->message),
                       .details = l->error->data ? std::move(l->error->data->details) : ""};
  }
  return m;
}

std::vector<ConfigOption> ReadConfigOptions(const Json* list) {
  if (!list || !list->is_array()) return {};
  std::optional<OptionList> l = rpcjson::ReadTreeRecord<OptionList>(Json{{"configOptions", *list}});
  return l ? OptionsOf(std::move(l->options)) : std::vector<ConfigOption>{};
}

std::vector<ConfigOption> ReadResultConfigOptions(const Json& result) {
  std::optional<OptionList> l = rpcjson::ReadTreeRecord<OptionList>(result);
  return l ? OptionsOf(std::move(l->options)) : std::vector<ConfigOption>{};
}

int64_t ReadProtocolVersion(const Json& result) {
  std::optional<InitializeLine> l = rpcjson::ReadTreeRecord<InitializeLine>(result);
  return l ? l->version.value_or(0) : 0;
}

std::optional<SessionResult> ReadSessionResult(const Json& result) {
  std::optional<SessionResultLine> l = rpcjson::ReadTreeRecord<SessionResultLine>(result);
  if (!l) return std::nullopt;
  SessionResult r;
  r.sessionID = std::move(l->sessionID);
  r.options = OptionsOf(std::move(l->options));
  if (l->modes) r.mode = std::move(l->modes->current);
  return r;
}

std::string ReadStopReason(const Json& result) {
  std::optional<PromptResultLine> l = rpcjson::ReadTreeRecord<PromptResultLine>(result);
  return l ? std::move(l->stopReason) : std::string();
}

std::optional<SessionUpdate> ReadSessionUpdate(const Json& params) {
  std::optional<SessionUpdateLine> l = rpcjson::ReadTreeRecord<SessionUpdateLine>(params);
  if (!l || !l->update) return std::nullopt;
  SessionUpdate s;
  s.sessionID = std::move(l->sessionID);
  UpdateLine& u = *l->update;
  Update& up = s.update;
  up.kind = std::move(u.kind);
  up.messageID = std::move(u.messageID);
  up.content = std::move(u.content);
  up.callID = std::move(u.callID);
  up.title = std::move(u.title);
  up.status = std::move(u.status);
  if (u.rawInput.is_object()) up.rawInput = std::move(u.rawInput);
  up.used = u.used;
  up.size = u.size;
  up.options = OptionsOf(std::move(u.options));
  up.raw = std::move(l->raw);
  return s;
}

std::optional<MessageChunk> ReadMessageChunk(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  const Json* update = rpcjson::Object(params, "update");
  if (update == nullptr || TextAt(*update, "sessionUpdate") != "agent_message_chunk") {
    return std::nullopt;
  }
  MessageChunk c;
  c.sessionID = TextAt(params, "sessionId");
  c.messageID = TextAt(*update, "messageId");
  // As acp::ContentText reads a content block: its text when it is of type "text".
  const Json* content = rpcjson::Member(*update, "content");
  if (content != nullptr && content->is_object() && TextAt(*content, "type") == "text") {
    c.text = TextAt(*content, "text");
  }
  return c;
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
