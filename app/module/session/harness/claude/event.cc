// The program's lines decoded into records through their member tables, in one pass of a pull
// reader over the line: members nobody reads are skipped without being decoded, and raw members
// are the line's own text of the value. The records of run.h that a line holds as they stand
// carry their own tables; the parts that are shaped otherwise on the line are read here into
// records of their own and moved into place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
#include "base/json_scan.h"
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
// unit with that U+FFFD left out of the text. `lit` is the piece as the line writes it, between
// its quotes, and `text` as the reader decodes it.
template <bool kLow>
void Halves(std::string_view lit, std::string& text, char16_t& low, char16_t& high) {
  low = 0;
  high = 0;
  if (lit.size() < 6) return;
  if (const int u = EscapedUnit(lit, 0);
      kLow && u >= 0xDC00 && u < 0xE000 && text.compare(0, 3, "\xEF\xBF\xBD") == 0) {
    low = static_cast<char16_t>(u);
    text.erase(0, 3);
  }
  // The escape at the end is one only when an odd run of backslashes ends at its own.
  const size_t at = lit.size() - 6;
  size_t slashes = 0;
  while (slashes <= at && lit[at - slashes] == '\\') ++slashes;
  if (const int u = EscapedUnit(lit, at);
      slashes % 2 == 1 && u >= 0xD800 && u < 0xDC00 && EndsInReplacement(text)) {
    high = static_cast<char16_t>(u);
    text.resize(text.size() - 3);
  }
}

// A piece read by `r`, a reader of `line`.
template <bool kLow>
void ReadPiece(base::json::Reader& r, std::string_view line, std::string& text, char16_t& low,
               char16_t& high) {
  text.clear();
  low = 0;
  high = 0;
  if (r.Peek() != Token::kString) {
    r.SkipValue();
    return;
  }
  const size_t from = r.Offset();
  r.Next();
  text = r.Str();
  std::string_view lit = line.substr(from, r.Offset() - from);
  lit = lit.substr(lit.find('"') + 1);
  lit.remove_suffix(1);  // the closing quote
  Halves<kLow>(lit, text, low, high);
}

template <bool kLow>
struct PieceForm {
  static void Read(rj::In& in, Piece& p, std::string_view) {
    ReadPiece<kLow>(in.r, in.text, p.text, p.low, p.high);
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

// The names of a record's members that DecodeEvent reads strictly (those not marked kLenient):
// a value of another kind under one of them refuses the line.
template <class R>
constexpr size_t kStrictCount = std::apply(
    [](const auto&... m) { return (size_t{0} + ... + (m.marks.Has(rj::kLenient) ? 0 : 1)); },
    R::kJsonMembers);

// A set of names, told apart by their sizes first.
template <size_t N>
struct NameSet {
  std::array<std::string_view, N> names{};
  uint64_t sizes = 0;  // bit k: a name of k bytes, bit 63 of 63 or more

  static constexpr int Bit(size_t size) { return size < 63 ? static_cast<int>(size) : 63; }
  bool Has(std::string_view name) const {
    if ((sizes >> Bit(name.size()) & 1) == 0) return false;
    for (std::string_view n : names) {
      if (n.size() == name.size() && std::memcmp(n.data(), name.data(), n.size()) == 0) {
        return true;
      }
    }
    return false;
  }
};

template <class R>
constexpr NameSet<kStrictCount<R>> StrictNames() {
  NameSet<kStrictCount<R>> set;
  size_t i = 0;
  std::apply(
      [&](const auto&... m) {
        ((m.marks.Has(rj::kLenient) ? void() : void(set.names[i++] = m.name)), ...);
      },
      R::kJsonMembers);
  for (std::string_view n : set.names) set.sizes |= uint64_t{1} << NameSet<1>::Bit(n.size());
  return set;
}

// Whether a name is `word`: its size first, then its bytes.
inline bool Is(std::string_view name, std::string_view word) {
  return name.size() == word.size() && std::memcmp(name.data(), word.data(), word.size()) == 0;
}

constexpr auto kStrictLine = StrictNames<Line>();
constexpr auto kStrictStream = StrictNames<StreamLine>();

// A scan of one line for DeltaReader. It takes a narrower JSON than the reader does (numbers
// only whole and without an exponent, containers nested at most kDeepest levels), so that every
// text it takes the reader takes too, and reads the same values from it: a string with an escape
// or a byte beyond ASCII is read by the reader itself. Every step says whether the text is of
// that narrower form; a text that is not is left to DecodeEvent.
class DeltaScan {
 public:
  // From the byte at `from` on.
  DeltaScan(std::string_view line, base::json::Reader& sub, size_t from = 0)
      : begin_(line.data()), p_(line.data() + from), end_(line.data() + line.size()), sub_(sub) {}

  // How far the scan is into the line.
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

  // Blanks, as the reader passes them.
  [[gnu::always_inline]] void Space() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
  }
  // What the next value starts with, after blanks; 0 at the end.
  [[gnu::always_inline]] char Ahead() {
    Space();
    return p_ == end_ ? '\0' : *p_;
  }
  // The character c, after blanks.
  [[gnu::always_inline]] bool Take(char c) {
    if (Ahead() != c) return false;
    ++p_;
    return true;
  }
  [[gnu::always_inline]] bool AtEnd() {
    Space();
    return p_ == end_;
  }
  // Whether two objects close next, after blanks (nothing taken).
  bool Closes() {
    Space();
    const char* q = p_;
    if (q == end_ || *q != '}') return false;
    p_ = q + 1;
    const bool two = Ahead() == '}';
    p_ = q;
    return two;
  }
  // A string, after blanks: `text` is its decoded text (valid until the next string), `lit` as
  // the line writes it between its quotes.
  [[gnu::always_inline]] bool String(std::string_view& text, std::string_view& lit) {
    if (Ahead() != '"') return false;
    const char* open = p_ + 1;
    const char* plain =
        open + base::json::internal::PlainRun(open, static_cast<size_t>(end_ - open));
    if (plain != end_ && *plain == '"') {
      text = lit = std::string_view(open, static_cast<size_t>(plain - open));
      p_ = plain + 1;
      return true;
    }
    return Decoded(text, lit);
  }
  // The string at p_ with escapes or bytes beyond ASCII, as the reader reads it on its own (any
  // fault in it is the reader's to refuse).
  [[gnu::noinline]] bool Decoded(std::string_view& text, std::string_view& lit) {
    sub_.Reset(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    sub_.Next();
    text = sub_.Str();
    lit = std::string_view(p_ + 1, sub_.Offset() - 2);
    p_ += sub_.Offset();
    return true;
  }
  [[gnu::always_inline]] bool String(std::string_view& text) {
    std::string_view lit;
    return String(text, lit);
  }
  // A member's name and its colon, or the object's end (then `end` is set); the comma before a
  // member that is not the first is taken too.
  [[gnu::always_inline]] bool Name(bool first, std::string_view& name, bool& end) {
    end = false;
    const char c = Ahead();
    if (c == '}') {
      ++p_;
      end = true;
      return true;
    }
    if (!first) {
      if (c != ',') return false;
      ++p_;
    }
    return String(name) && Take(':');
  }
  // A whole number, as base::json::ParseInt64 reads its text.
  bool Number(std::optional<int64_t>& n) {
    Space();
    const char* from = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // A fraction or an exponent makes it a number of another form.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    n = base::json::ParseInt64(std::string_view(from, static_cast<size_t>(p_ - from)));
    return true;
  }
  bool Word(std::string_view w) {
    Space();
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }
  bool Null() { return Ahead() == 'n' && Word("null"); }
  // Any value.
  bool Skip(int depth = 0) {
    std::string_view text;
    std::optional<int64_t> n;
    switch (Ahead()) {
      case '"':
        return String(text);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      case '{': {
        if (depth == kDeepest) return false;
        ++p_;
        bool end = false;
        for (bool first = true;; first = false) {
          if (!Name(first, text, end)) return false;
          if (end) return true;
          if (!Skip(depth + 1)) return false;
        }
      }
      case '[': {
        if (depth == kDeepest) return false;
        ++p_;
        if (Take(']')) return true;
        for (;;) {
          if (!Skip(depth + 1)) return false;
          if (Take(']')) return true;
          if (!Take(',')) return false;
        }
      }
      default:
        return Number(n);
    }
  }

 private:
  static constexpr int kDeepest = 16;
  const char* const begin_;
  const char* p_;
  const char* end_;
  base::json::Reader& sub_;
};

// Passes over a member that a delta does not take: false for one that DecodeEvent reads
// strictly (one of `strict`). Strings, what most of them are, are taken at once.
// With `loose`, the place of a string that stands as it is in the line is added to it.
template <size_t N>
bool PassOver(DeltaScan& in, std::string_view name, const NameSet<N>& strict,
              std::vector<std::pair<size_t, size_t>>* loose = nullptr) {
  if (strict.Has(name)) return false;
  if (in.Ahead() != '"') return in.Skip();
  std::string_view text, lit;
  const size_t from = in.Offset() + 1;
  if (!in.String(text, lit)) return false;
  if (loose != nullptr && text.data() == lit.data() && text.size() == lit.size()) {
    loose->emplace_back(from, from + lit.size());
  }
  return true;
}

using Mark = DeltaReader::Mark;

// "event", a content_block_delta's. With `mark`, the place of a text that the delta and the
// event close after is kept in it (its `prefix` the place's offset in the line, held in its
// size until the line is read whole), with what had been read there: `stream` and the rest.
bool ReadDeltaEvent(DeltaScan& in, StreamDelta& d, Mark* mark, bool stream) {
  d.Index.reset();
  d.Type.clear();
  d.Text.clear();
  d.Low = 0;
  d.High = 0;
  if (!in.Take('{')) return false;
  bool delta = false;
  std::string_view name, text, lit;
  bool end = false;
  for (bool first = true;; first = false) {
    if (!in.Name(first, name, end)) return false;
    if (end) break;
    if (Is(name, "type")) {
      if (!in.String(text) || !Is(text, "content_block_delta")) return false;
      delta = true;
    } else if (Is(name, "index")) {
      // Null is absent; anything but a whole number within 64 bits refuses the line.
      if (in.Null()) {
        d.Index.reset();
        continue;
      }
      std::optional<int64_t> n;
      if (!in.Number(n) || !n) return false;
      d.Index = *n;
    } else if (Is(name, "delta")) {
      // Read afresh: null leaves it empty; anything but an object refuses the line.
      d.Type.clear();
      d.Text.clear();
      d.Low = 0;
      d.High = 0;
      if (in.Null()) continue;
      if (!in.Take('{')) return false;
      for (bool part = true;; part = false) {
        if (!in.Name(part, name, end)) return false;
        if (end) break;
        const bool is_type = Is(name, "type");
        const bool is_text = Is(name, "text");
        if ((is_type || is_text) && in.Ahead() == '"') {
          const size_t at = in.Offset();
          if (!in.String(text, lit)) return false;
          if (is_type) {
            d.Type = text;
          } else {
            d.Text = text;
            Halves<true>(lit, d.Text, d.Low, d.High);
            if (mark != nullptr && delta && in.Closes()) {
              mark->prefix.resize(at);
              mark->stream = stream;
              mark->index = d.Index;
              mark->type = d.Type;
              mark->sidechain = d.Sidechain;
            }
          }
          continue;
        }
        // Lenient, both: a value that is not a string is the empty text.
        if (!in.Skip()) return false;
        if (is_type) d.Type.clear();
        if (is_text) {
          d.Text.clear();
          d.Low = 0;
          d.High = 0;
        }
      }
    } else if (!PassOver(in, name, kStrictStream)) {
      return false;
    }
  }
  return delta;
}

// The notes of a tail's reading for the mark (Mark::loose): the places of the plain strings
// passed over, and whether it held an event.
struct TailNotes {
  std::vector<std::pair<size_t, size_t>>& loose;
  bool event = false;
};

// The members of a line from the scan's place on (`first`: none was read yet), `stream` and
// `event` telling whether its type and its event were read already: whether it is a delta's.
// With `notes`, what the mark keeps of a tail is noted in them.
// Each member is read as DecodeEvent's tables read it (the last of a repeated name counts, a
// record read afresh each time it is given); a member that the tables read strictly and a delta
// does not carry leaves the line to DecodeEvent, and so does a type of the line or of its event
// other than a delta's (even when a later one of the same name would make it one).
bool LineMembers(DeltaScan& in, bool first, bool stream, bool event, StreamDelta& d, Mark* mark,
                 TailNotes* notes = nullptr) {
  std::string_view name, text;
  bool end = false;
  for (;; first = false) {
    if (!in.Name(first, name, end)) return false;
    if (end) break;
    if (Is(name, "type")) {
      if (!in.String(text) || !Is(text, "stream_event")) return false;
      stream = true;
    } else if (Is(name, "event")) {
      if (!ReadDeltaEvent(in, d, mark, stream)) return false;
      event = true;
      if (notes != nullptr) notes->event = true;
    } else if (Is(name, "parent_tool_use_id")) {
      // Lenient: a value that is not a string is the empty text.
      if (in.Ahead() == '"') {
        if (!in.String(text)) return false;
        d.Sidechain = text;
      } else {
        if (!in.Skip()) return false;
        d.Sidechain.clear();
      }
    } else if (!PassOver(in, name, kStrictLine, notes ? &notes->loose : nullptr)) {
      return false;
    }
  }
  return in.AtEnd() && stream && event;
}

}  // namespace

bool DeltaReader::Read(std::string_view line) {
  const std::string& prefix = mark_.prefix;
  if (!prefix.empty() && line.size() > prefix.size() &&
      std::memcmp(line.data(), prefix.data(), prefix.size()) == 0 && Resume(line)) {
    return true;
  }
  // The mark is taken afresh: the size of its prefix is the place of its text until the line has
  // been read, and then its bytes.
  mark_.prefix.clear();
  mark_.tailed = false;
  DeltaScan in(line, r_);
  bool taken = false;
  try {
    d_.Sidechain.clear();
    taken = in.Take('{') && LineMembers(in, true, false, false, d_, &mark_);
  } catch (const base::Error&) {
    taken = false;
  }
  if (!taken) {
    mark_.prefix.clear();
    return false;
  }
  mark_.prefix.assign(line.data(), mark_.prefix.size());
  return true;
}

// A line that begins with the mark's prefix: its text, the ends of its delta and event, and the
// line's members after them, read as the whole reading reads them from there.
bool DeltaReader::Resume(std::string_view line) {
  DeltaScan in(line, r_, mark_.prefix.size());
  try {
    std::string_view text, lit;
    if (!in.String(text, lit)) return false;
    d_.Text = text;
    if (text.data() == lit.data()) {
      d_.Low = d_.High = 0;  // no escape, no half
    } else {
      Halves<true>(lit, d_.Text, d_.Low, d_.High);
    }
    if (!in.Take('}') || !in.Take('}')) return false;
    d_.Index = mark_.index;
    d_.Type = mark_.type;
    const size_t from = in.Offset();
    const std::string_view rest = line.substr(from);
    if (mark_.tailed && LikeTail(rest)) {
      d_.Sidechain = mark_.ending;
      return true;
    }
    mark_.tailed = false;
    mark_.loose.clear();
    d_.Sidechain = mark_.sidechain;
    TailNotes notes{mark_.loose};
    if (!LineMembers(in, false, mark_.stream, true, d_, nullptr, &notes)) return false;
    if (!notes.event) {
      for (auto& [a, b] : mark_.loose) {
        a -= from;
        b -= from;
      }
      mark_.tail = rest;
      mark_.ending = d_.Sidechain;
      mark_.tailed = true;
    }
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

namespace {

// Whether the n bytes at p are all plain, as PlainRun counts them: eight at a time, the last
// eight overlapping those before. A byte below 0x20 sets its high bit in the first subtraction,
// one from 0x80 up has it set, and a quote or a backslash is zero once it is taken away and sets
// it in its own. A borrow from the byte below never clears a high bit so set; it may set one
// beside a byte that is not plain, which is then refused all the same.
bool AllPlain(const char* p, size_t n) {
  if (n < 8) return base::json::internal::PlainRun(p, n) == n;
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto plain = [p](size_t at) {
    uint64_t x;
    std::memcpy(&x, p + at, sizeof x);
    return (((x - kOnes * 0x20) | x | ((x ^ (kOnes * '"')) - kOnes) |
             ((x ^ (kOnes * '\\')) - kOnes)) &
            kHigh) == 0;
  };
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (!plain(i)) return false;
  }
  return plain(n - 8);
}

}  // namespace

bool DeltaReader::LikeTail(std::string_view rest) const {
  const std::string& tail = mark_.tail;
  if (rest.size() != tail.size()) return false;
  size_t at = 0;
  for (const auto& [from, to] : mark_.loose) {
    if (std::memcmp(rest.data() + at, tail.data() + at, from - at) != 0 ||
        !AllPlain(rest.data() + from, to - from)) {
      return false;
    }
    at = to;
  }
  return std::memcmp(rest.data() + at, tail.data() + at, tail.size() - at) == 0;
}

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
