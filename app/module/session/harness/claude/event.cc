// The program's lines decoded into records through their member tables, in one pass of a pull
// reader over the line: members nobody reads are skipped without being decoded, and raw members
// are the line's own text of the value. The records of run.h that a line holds as they stand
// carry their own tables; the parts that are shaped otherwise on the line are read here into
// records of their own and moved into place.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/run.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record_json.h"

namespace quav::session::harness::claude {
namespace {

namespace rj = base::record_json;
using base::json::Token;

// Members nobody reads are passed over; a strictly typed member of the wrong shape refuses the
// whole line (or payload).
constexpr rj::ReadOptions kLine{.skip_unknown = true};

// The UTF-16 unit of the escape \uXXXX at `at` of `s`; -1 when there is none.
int EscapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    int h = -1;
    if (c >= '0' && c <= '9') h = c - '0';
    if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    if (h < 0) return -1;
    unit = unit << 4 | h;
  }
  return unit;
}

bool EndsInReplacement(const std::string& s) {
  return s.size() >= 3 && s.compare(s.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

// A text of the program's that may be one piece of a longer one, and the surrogate halves it
// was cut at (0 when there is none).
struct Piece {
  std::string text;
  char16_t low = 0;
  char16_t high = 0;
};

// A piece is read as a lenient text, and a surrogate half escaped alone at its end (a high one)
// or, when kLow, at its start (a low one), which the reader decodes as U+FFFD, is given as its
// unit with that U+FFFD left out of the text.
template <bool kLow>
struct PieceForm {
  static void Read(rj::In& in, Piece& p, std::string_view) {
    p = Piece{};
    if (in.r.Peek() != Token::kString) {
      in.r.SkipValue();
      return;
    }
    const size_t from = in.r.Offset();
    in.r.Next();
    p.text = in.r.Str();
    std::string_view lit = in.text.substr(from, in.r.Offset() - from);
    lit = lit.substr(lit.find('"') + 1);
    lit.remove_suffix(1);  // the closing quote
    if (lit.size() < 6) return;
    if (const int u = EscapedUnit(lit, 0);
        kLow && u >= 0xDC00 && u < 0xE000 && p.text.compare(0, 3, "\xEF\xBF\xBD") == 0) {
      p.low = static_cast<char16_t>(u);
      p.text.erase(0, 3);
    }
    // The escape at the end is one only when an odd run of backslashes ends at its own.
    const size_t at = lit.size() - 6;
    size_t slashes = 0;
    while (slashes <= at && lit[at - slashes] == '\\') ++slashes;
    if (const int u = EscapedUnit(lit, at);
        slashes % 2 == 1 && u >= 0xD800 && u < 0xDC00 && EndsInReplacement(p.text)) {
      p.high = static_cast<char16_t>(u);
      p.text.resize(p.text.size() - 3);
    }
  }
};

// "content_block" (no low half) and "delta" of a stream event.
template <bool kLow>
struct StreamPart {
  std::string type;
  Piece text;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &StreamPart::type, rj::kLenient},
                 rj::Member{"text", &StreamPart::text, rj::Via<PieceForm<kLow>>{}}};
};

// "event" of a stream_event line; its "message" is read as an assistant line's is.
struct StreamLine {
  std::string type;
  AssistantMessage message;
  std::optional<int64_t> index;
  StreamPart<false> block;
  StreamPart<true> delta;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"type", &StreamLine::type, rj::kLenient},
      rj::Member{"message", &StreamLine::message, rj::kAfresh},
      rj::Member{"index", &StreamLine::index},
      rj::Member{"content_block", &StreamLine::block, rj::kAfresh},
      rj::Member{"delta", &StreamLine::delta, rj::kAfresh},
  };
};

struct UsageDetails {
  int64_t thinking = 0;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"thinking_tokens", &UsageDetails::thinking, rj::kTruncated, rj::kLenient}};
};

// "usage" of a result line.
struct UsageLine {
  int64_t input = 0;
  int64_t cache_create = 0;
  int64_t cache_read = 0;
  int64_t output = 0;
  UsageDetails details;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"input_tokens", &UsageLine::input, rj::kTruncated, rj::kLenient},
      rj::Member{"cache_creation_input_tokens", &UsageLine::cache_create, rj::kTruncated,
                 rj::kLenient},
      rj::Member{"cache_read_input_tokens", &UsageLine::cache_read, rj::kTruncated, rj::kLenient},
      rj::Member{"output_tokens", &UsageLine::output, rj::kTruncated, rj::kLenient},
      rj::Member{"output_tokens_details", &UsageLine::details, rj::kAfresh},
  };
};

struct ModelUsage {
  int64_t window = 0;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"contextWindow", &ModelUsage::window, rj::kTruncated, rj::kLenient}};
};

struct CompactMetadata {
  int64_t pre = 0;
  int64_t post = 0;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"pre_tokens", &CompactMetadata::pre, rj::kTruncated, rj::kLenient},
                 rj::Member{"post_tokens", &CompactMetadata::post, rj::kTruncated, rj::kLenient}};
};

struct Patch {
  std::string status;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"status", &Patch::status, rj::kLenient}};
};

struct TaskEntry {
  std::string id;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"task_id", &TaskEntry::id, rj::kLenient}};
};

// One of the program's commands (of a system line, or of the answer to "initialize").
struct CommandEntry {
  std::string name;
  std::string description;
  std::string hint;
  std::vector<std::string> aliases;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"name", &CommandEntry::name, rj::kLenient},
      rj::Member{"description", &CommandEntry::description, rj::kLenient},
      rj::Member{"argumentHint", &CommandEntry::hint, rj::kLenient},
      rj::Member{"aliases", &CommandEntry::aliases, rj::kSifted<std::string>, rj::kLenient},
  };
};

// Lenient: elements that are not objects are passed over; a value that is not a list leaves the
// commands absent.
using CommandList = std::optional<std::vector<CommandEntry>>;

std::vector<harness::Command> CommandsOf(std::vector<CommandEntry> entries) {
  std::vector<harness::Command> out;
  out.reserve(entries.size());
  for (CommandEntry& e : entries) {
    out.push_back(harness::Command{.Name = std::move(e.name),
                                   .Description = std::move(e.description),
                                   .ArgumentHint = std::move(e.hint),
                                   .Aliases = std::move(e.aliases)});
  }
  return out;
}

struct Line;
// The members a line gives as Event holds them, named through the line's own record.
using LineText = rj::Member<Line, std::string>;
using LineFlag = rj::Member<Line, bool>;
using LineNumber = rj::Member<Line, int64_t, rj::Truncated>;
using LineTexts =
    rj::Member<Line, std::optional<std::vector<std::string>>, rj::Sifted<std::string>>;

// One line of the program: the event, and the parts shaped otherwise on the line.
struct Line : Event {
  std::optional<StreamLine> stream;
  std::optional<UsageLine> usage;
  std::map<std::string, ModelUsage> models;
  CompactMetadata compact;
  Patch patch;
  std::optional<std::vector<TaskEntry>> tasks;
  CommandList commands;

  static constexpr auto kJsonMembers = std::tuple{
      LineText{"type", &Line::Type, rj::kLenient},
      LineText{"subtype", &Line::Subtype, rj::kLenient},
      LineText{"session_id", &Line::SessionID, rj::kLenient},
      LineText{"parent_tool_use_id", &Line::Sidechain, rj::kLenient},
      LineText{"uuid", &Line::UUID, rj::kLenient},
      rj::Member<Line, std::string, rj::Raw>{"message", &Line::Message, rj::kRaw},
      rj::Member{"event", &Line::stream},
      LineText{"result", &Line::Result, rj::kLenient},
      LineFlag{"is_error", &Line::IsError, rj::kLenient},
      LineTexts{"errors", &Line::Errors, rj::kSifted<std::string>, rj::kLenient},
      LineNumber{"num_turns", &Line::NumTurns, rj::kTruncated, rj::kLenient},
      rj::Member{"usage", &Line::usage},
      rj::Member{"modelUsage", &Line::models, rj::kAfresh},
      LineText{"stop_reason", &Line::StopReason, rj::kLenient},
      LineText{"terminal_reason", &Line::TerminalReason, rj::kLenient},
      LineText{"error", &Line::Error, rj::kLenient},
      LineNumber{"api_error_status", &Line::APIStatus, rj::kTruncated, rj::kLenient},
      LineFlag{"isReplay", &Line::IsReplay, rj::kLenient},
      LineFlag{"isSynthetic", &Line::IsSynthetic, rj::kLenient},
      rj::Member{"commands", &Line::commands, rj::kSifted<CommandEntry>, rj::kLenient},
      LineText{"cwd", &Line::Cwd, rj::kLenient},
      LineText{"model", &Line::Model, rj::kLenient},
      LineText{"permissionMode", &Line::PermissionMode, rj::kLenient},
      LineTexts{"slash_commands", &Line::SlashCommands, rj::kSifted<std::string>, rj::kLenient},
      LineText{"claude_code_version", &Line::Version, rj::kLenient},
      LineText{"status", &Line::Status, rj::kLenient},
      LineText{"compact_result", &Line::CompactResult, rj::kLenient},
      LineText{"compact_error", &Line::CompactError, rj::kLenient},
      rj::Member{"compact_metadata", &Line::compact, rj::kAfresh},
      LineNumber{"attempt", &Line::Attempt, rj::kTruncated, rj::kLenient},
      LineNumber{"max_retries", &Line::MaxRetries, rj::kTruncated, rj::kLenient},
      LineNumber{"error_status", &Line::ErrorStatus, rj::kTruncated, rj::kLenient},
      rj::Member{"tasks", &Line::tasks},
      rj::Member{"patch", &Line::patch, rj::kAfresh},
      LineText{"task_id", &Line::TaskID, rj::kLenient},
      LineText{"task_type", &Line::TaskType, rj::kLenient},
      LineText{"subagent_type", &Line::SubagentType, rj::kLenient},
      LineText{"description", &Line::Description, rj::kLenient},
      LineText{"tool_use_id", &Line::ToolUseID, rj::kLenient},
      LineFlag{"is_backgrounded", &Line::Background, rj::kLenient},
      LineFlag{"owned_by_subagent", &Line::OwnedBySubagent, rj::kLenient},
      LineText{"fallback_model", &Line::FallbackModel, rj::kLenient},
      LineText{"content", &Line::Content, rj::kLenient},
      LineText{"command_uuid", &Line::CommandUUID, rj::kLenient},
      LineText{"state", &Line::State, rj::kLenient},
      // A plain string, or the line does not decode.
      LineText{"request_id", &Line::RequestID, rj::kAfresh},
      rj::Member<Line, std::optional<ControlRequest>>{"request", &Line::Request},
      rj::Member<Line, std::optional<Reply>>{"response", &Line::Response},
  };

  // The event, with the parts read apart moved into place.
  Event event() && {
    Event e = std::move(static_cast<Event&>(*this));
    if (stream) {
      StreamLine& s = *stream;
      e.Stream = StreamEvent{.Type = std::move(s.type),
                             .MessageID = std::move(s.message.ID),
                             .MessageModel = std::move(s.message.Model),
                             .Index = s.index,
                             .BlockType = std::move(s.block.type),
                             .BlockText = std::move(s.block.text.text),
                             .DeltaType = std::move(s.delta.type),
                             .DeltaText = std::move(s.delta.text.text),
                             .BlockHigh = s.block.text.high,
                             .DeltaLow = s.delta.text.low,
                             .DeltaHigh = s.delta.text.high};
    }
    if (usage) {
      e.Usage = ResultUsage{.Input = usage->input,
                            .CacheCreate = usage->cache_create,
                            .CacheRead = usage->cache_read,
                            .Output = usage->output,
                            .Thinking = usage->details.thinking};
    }
    for (const auto& [model, u] : models) e.ContextWindows.emplace(model, u.window);
    e.PreTokens = compact.pre;
    e.PostTokens = compact.post;
    e.PatchStatus = std::move(patch.status);
    if (tasks) {
      std::vector<std::string>& ids = e.Tasks.emplace();
      for (TaskEntry& t : *tasks) ids.push_back(std::move(t.id));
    }
    if (commands) e.Commands = CommandsOf(std::move(*commands));
    return e;
  }
};

// The content of a user line: one text, or a list of blocks (null elements empty ones).
struct UserContentForm {
  static void Read(rj::In& in, UserContent& out, std::string_view path) {
    if (in.r.Peek() == Token::kString) {
      in.r.Next();
      out.IsText = true;
      out.Text = in.r.Str();
      return;
    }
    rj::Codec<std::vector<UserBlock>>::Read(in, out.Blocks, path);
  }
};

struct UserLine {
  UserContent content;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"content", &UserLine::content, rj::Via<UserContentForm>{}, rj::kAfresh}};
};

// "supportedEffortLevels" of a model: the string elements of a list, none for null; absent for
// anything else.
struct LevelsForm {
  static void Read(rj::In& in, std::optional<std::vector<std::string>>& v, std::string_view path) {
    v.reset();
    Token t = in.r.Peek();
    if (t == Token::kNull) {
      in.r.Next();
      v.emplace();
      return;
    }
    if (t != Token::kBeginArray) {
      in.r.SkipValue();
      return;
    }
    rj::Sifted<std::string>::Read(in, v.emplace(), path);
  }
};

struct InitModel {
  std::optional<std::vector<std::string>> levels;
  std::optional<bool> effort;
  std::string value;
  std::string resolved;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"supportedEffortLevels", &InitModel::levels, rj::Via<LevelsForm>{}},
      rj::Member{"supportsEffort", &InitModel::effort, rj::kLenient},
      rj::Member{"value", &InitModel::value, rj::kLenient},
      rj::Member{"resolvedModel", &InitModel::resolved, rj::kLenient},
  };
};

struct InitLine {
  CommandList commands;
  std::vector<InitModel> models;
  std::string mode;
  std::string version;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"commands", &InitLine::commands, rj::kSifted<CommandEntry>, rj::kLenient},
      rj::Member{"models", &InitLine::models, rj::kSifted<InitModel>, rj::kLenient},
      rj::Member{"current_permission_mode", &InitLine::mode, rj::kLenient},
      rj::Member{"claude_code_version", &InitLine::version, rj::kLenient},
  };
};

}  // namespace

std::optional<Event> DecodeEvent(std::string_view line) {
  Line l;
  try {
    rj::DecodeInto(line, l, kLine);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  return std::move(l).event();
}

std::optional<AssistantMessage> DecodeAssistant(std::string_view raw) {
  try {
    return rj::Decode<AssistantMessage>(raw, kLine);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<UserContent> DecodeUser(std::string_view raw) {
  try {
    return rj::Decode<UserLine>(raw, kLine).content;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

InitReply ReadInit(std::string_view raw) {
  InitLine init;
  try {
    rj::ReadOptions opts = kLine;
    opts.strict_text = true;
    rj::DecodeInto(raw, init, opts);
  } catch (const base::Error&) {
    return {};
  }
  InitReply out;
  if (init.commands) out.commands = CommandsOf(std::move(*init.commands));
  for (const InitModel& m : init.models) {
    const bool no_effort = m.effort == false;
    if (!m.levels && !no_effort) continue;
    const std::vector<std::string> levels = m.levels.value_or(std::vector<std::string>{});
    for (const std::string& id : {m.value, m.resolved}) {
      if (!id.empty()) out.levels[id] = levels;
    }
  }
  out.mode = std::move(init.mode);
  out.version = std::move(init.version);
  return out;
}

}  // namespace quav::session::harness::claude
