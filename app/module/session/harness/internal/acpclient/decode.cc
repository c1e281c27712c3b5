// The agent's messages and the ACP records the runs read from them, read tolerantly, and the
// records the runs send.
#include <array>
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

  // Where the content's text stood in the line, from its opening quote to past its closing one,
  // once Read took a line with one; empty otherwise.
  size_t textFrom = 0;
  size_t textTo = 0;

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
    out_.text = {};
    textTo = 0;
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
        const size_t from = r_.Offset();
        if (Whole() == Token::kString) {
          out_.room = r_.Str();
          out_.text = out_.room;
          textFrom = from;
          textTo = r_.Offset();
        }
      }
      return true;
    });
    if (!text) {
      out_.text = {};
      textTo = 0;
    }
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

// The bytes that stand in a string as they are, in plain ASCII: printable ones and DEL, but '"'
// and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

// The text of `s` when it is one JSON string and nothing else, as the JSON reader decodes it:
// its bytes where they are plain, else decoded into `room`. False for anything else.
bool OneString(std::string_view s, std::string& room, std::string_view& text) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  bool plain = true;
  for (char c : inner) plain &= kPlain[static_cast<unsigned char>(c)];
  if (plain) {
    text = inner;
    return true;
  }
  try {
    base::json::Reader r(s, rpcjson::kMaxDepth);
    if (r.Next() != Token::kString) return false;
    room = r.Str();
    if (r.Next() != Token::kEnd) return false;
  } catch (const std::exception&) {
    return false;  // the text's bytes close the string and go on: the line is read whole
  }
  text = room;
  return true;
}

}  // namespace

bool ReadChunkLine(std::string_view line, ChunkLine& out) {
  try {
    // The line is the last one read whole but for its text: it reads as that one did, with its
    // own text.
    if (!out.head.empty() && line.size() >= out.head.size() + out.tail.size() &&
        line.starts_with(out.head) && line.ends_with(out.tail) &&
        OneString(line.substr(out.head.size(), line.size() - out.head.size() - out.tail.size()),
                  out.room, out.text)) {
      return true;
    }
    out.head.clear();
    out.tail.clear();
    ChunkReader reader(line, out);
    if (!reader.Read()) return false;
    // The text's opening quote: after its name's, but for the colon and white space.
    const size_t from = line.find('"', reader.textFrom);
    const size_t to = reader.textTo;
    if (to > 0 && from < to && line[to - 1] == '"') {
      out.head = line.substr(0, from);
      out.tail = line.substr(to);
    }
    return true;
  } catch (const std::exception&) {
    out.head.clear();
    out.tail.clear();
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
