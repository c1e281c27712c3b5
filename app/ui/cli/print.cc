#include "app/ui/cli/print.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/imports.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/ascii.h"
#include "base/float.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/api/model/access.h"
#include "server/api/model/account.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/model/identity.h"
#include "server/api/model/question.h"
#include "server/api/model/record.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/slot.h"

namespace quav::cli {
namespace {

namespace model = api::model;
using model::Kind;

// The leaf names that make a table column ("status" is a column of session lists only).
// clang-format off
constexpr std::array<std::string_view, 86> kTableColumns{
    "id", "name", "title", "harness", "state", "path", "generation", "value", "source",
    "pending_value", "org", "live", "seq", "synced_at", "last_error", "number", "reasons",
    "last_actor", "online", "control", "last_seen_at", "username", "devices_online", "secretary",
    "version", "tested", "from", "text", "action", "about", "with", "pinned_at", "self", "unread",
    "last_at", "author", "body", "retracted_by", "chat", "project_id", "agent", "requester",
    "message_count", "serving_device_name", "description", "access", "listed", "awaiting_owner",
    "project_name", "mode", "workdir", "dir", "running", "exit_code", "adapter", "capabilities",
    "availability", "efforts", "modes", "profiles", "default_model", "models_status", "read_seq",
    "member", "at", "folder", "decision", "slug", "actor", "snippet", "turn", "refs", "ranking",
    "start", "ref", "score", "git", "readable", "author_account_id", "from_session", "from_agent",
    "scope", "org_id", "subject_id", "learned_in", "relation",
};
// clang-format on

// The widest a table cell is shown.
constexpr int64_t kCellWidth = 60;

// The length of the UTF-8 sequence that a byte begins; 0 for a byte that begins none.
size_t SequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The length of the whole and valid UTF-8 sequence of two to four bytes the text begins with
// (no overlong form, surrogate or value above U+10FFFF); 0 when it begins none.
size_t SequenceAt(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t want = SequenceLength(p[0]);
  if (want == 0 || text.size() < want) return 0;
  for (size_t k = 1; k < want; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] > 0x9F) ||
      (p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] > 0x8F)) {
    return 0;
  }
  return want;
}

// Whether the text is the start of a UTF-8 sequence that its end cuts short.
bool CutShort(std::string_view text) {
  const size_t want = SequenceLength(static_cast<unsigned char>(text[0]));
  if (want == 0 || text.size() >= want) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; });
}

// Whether any of the eight bytes of w is a control byte, DEL or a byte of 0x80 and above (a
// byte below 0x20 may be found where there is none beside a byte of 0x80 and above, which is
// looked at byte by byte either way).
constexpr bool AnyToLookAt(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
  const uint64_t del = ((w ^ (0x7F * kOnes)) - kOnes) & ~(w ^ (0x7F * kOnes)) & kHigh;
  return ((w & kHigh) | below_space | del) != 0;
}

// Gives emit the escaped form of the text (escapeControls), in pieces, up to its end or, unless
// `whole`, up to a sequence that the end cuts short; the number of bytes taken. Runs of text
// that pass as they are go in one piece, looked through eight bytes at a time.
template <class Emit>
size_t EscapeTo(std::string_view text, bool whole, Emit emit) {
  const size_t n = text.size();
  size_t i = 0;
  size_t kept = 0;  // where the run that passes as it is began
  auto keep = [&] {
    if (i > kept) emit(text.substr(kept, i - kept));
  };
  char code[8];
  auto escape = [&](std::string_view form, uint32_t value) {
    auto end = fmt::format_to_n(code, sizeof code, fmt::runtime(form), value).out;
    emit(std::string_view(code, static_cast<size_t>(end - code)));
  };
  while (i < n) {
    uint64_t w;
    if (i + 8 <= n && (std::memcpy(&w, text.data() + i, 8), !AnyToLookAt(w))) {
      i += 8;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t') {
      ++i;
      continue;
    }
    if (b < 0x80) {
      keep();
      escape("\\x{:02x}", b);
      kept = ++i;
      continue;
    }
    const size_t size = SequenceAt(text.substr(i));
    if (size == 0) {
      keep();
      if (!whole && CutShort(text.substr(i))) return i;
      escape("\\x{:02x}", b);
      kept = ++i;
    } else if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      keep();
      escape("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += size;
      kept = i;
    } else {
      i += size;
    }
  }
  keep();
  return i;
}

// The stream buffer of writeEscaped: what is written passes on to the stream escaped, a sequence
// cut short held until the next write completes it or the buffer finishes.
class EscapingBuf : public std::streambuf {
  // Writes one escaped piece to the stream.
  struct Writer {
    std::ostream* to;
    void operator()(std::string_view piece) const {
      to->write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  };

 public:
  explicit EscapingBuf(std::ostream& to) : to_(to) {
    setp(room_.data(), room_.data() + room_.size());
  }
  ~EscapingBuf() override { Finish(); }
  EscapingBuf(const EscapingBuf&) = delete;
  EscapingBuf& operator=(const EscapingBuf&) = delete;

  // Writes what is held, a sequence cut short escaped byte by byte.
  void Finish() { Pass(true); }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Take();
    if (held_.empty()) {
      // Straight from the writer's bytes; only a sequence the end cuts short is kept.
      const std::string_view text(s, static_cast<size_t>(n));
      held_.assign(text.substr(EscapeTo(text, false, Writer{&to_})));
    } else {
      held_.append(s, static_cast<size_t>(n));
      Pass(false);
    }
    return n;
  }
  int_type overflow(int_type c) override {
    Take();
    if (!traits_type::eq_int_type(c, traits_type::eof())) held_ += traits_type::to_char_type(c);
    Pass(false);
    return traits_type::not_eof(c);
  }
  int sync() override {
    Pass(false);
    to_.flush();
    return to_ ? 0 : -1;
  }

 private:
  // Moves the put area into what is held.
  void Take() {
    held_.append(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(room_.data(), room_.data() + room_.size());
  }
  void Pass(bool whole) {
    Take();
    if (held_.empty()) return;
    held_.erase(0, EscapeTo(held_, whole, Writer{&to_}));
  }

  std::ostream& to_;
  std::string held_;
  std::array<char, 512> room_{};
};

// A cell of a generic table: escaped, on one line, cut to the cell width.
std::string TableCell(std::string_view text) {
  std::string cell = escapeControls(text);
  std::replace_if(
      cell.begin(), cell.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return clipWidth(cell, kCellWidth);
}

// One value inside a record, read through the record model's descriptions: its slot and what
// the slot holds. A list's element and a map's value are values too.
struct Value {
  const void* slot;
  const model::SlotOps* ops;
  Kind kind;
  Kind elem;  // a list's or map's element kind
  const model::RecordDesc* record;
  const model::EnumDesc* enumeration;

  // The value held, or null when it is absent.
  const void* held() const { return ops->get(slot); }
};

Value OfField(const model::FieldDesc& f, const void* rec) {
  return {model::Slot(f, rec), f.ops(), f.kind, f.elem, f.record(), f.enumeration()};
}

Value ElementOf(const Value& container, const void* slot) {
  return {slot,        container.ops->elem(), container.elem,
          Kind::kNone, container.record,      container.enumeration};
}

std::string Join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}.{}", prefix, name);
}

std::string Scalar(const Value& value) {
  const void* v = value.held();
  if (v == nullptr) return "";
  switch (value.kind) {
    case Kind::kString:
    case Kind::kBinary:
      return *static_cast<const std::string*>(v);
    case Kind::kBool:
      return *static_cast<const bool*>(v) ? "true" : "false";
    case Kind::kI8:
      return std::to_string(*static_cast<const int8_t*>(v));
    case Kind::kI32:
      return std::to_string(*static_cast<const int32_t*>(v));
    case Kind::kI64:
      return std::to_string(*static_cast<const int64_t*>(v));
    case Kind::kDouble:
      return base::FormatFloatG(*static_cast<const double*>(v));
    case Kind::kEnum: {
      // Every enumeration of the model is held as a 64-bit number.
      int64_t n;
      std::memcpy(&n, v, sizeof n);
      if (value.enumeration == &api::kSessionStatusDescription) {
        return std::string(sessionStatusWords(n));
      }
      return base::AsciiLower(value.enumeration->NameOf(n));
    }
    case Kind::kRecord:
      return model::Text(*value.record, v);
    case Kind::kMap: {
      // Inside a list: its entries in one cell, "a 1, b 2", sorted by key.
      std::string text;
      struct Each {
        const Value* map;
        std::string* text;
      } each{&value, &text};
      value.ops->each(v, &each, [](void* ctx, const std::string& key, const void* slot) {
        auto& e = *static_cast<Each*>(ctx);
        if (!e.text->empty()) *e.text += ", ";
        *e.text += key;
        *e.text += ' ';
        *e.text += Scalar(ElementOf(*e.map, slot));
      });
      return text;
    }
    case Kind::kList: {
      std::vector<std::string> parts;
      for (size_t i = 0, n = value.ops->size(v); i < n; ++i) {
        parts.push_back(Scalar(ElementOf(value, value.ops->at(v, i))));
      }
      return fmt::format("[{}]", fmt::join(parts, " "));
    }
    case Kind::kNone:
      break;
  }
  return "";
}

void FlattenRecord(const model::RecordDesc& desc, const void* rec, std::string_view prefix,
                   std::vector<kv>& out);

// The deepest a JSON text inside a text value is worded; a deeper one is shown as it is.
constexpr int kTextJSONDepth = 16;

// One JSON value whose first token is t, as leaves under key: members and elements of records
// by their names and numbers, a list of plain values on one line.
void FlattenJSON(base::json::Reader& r, base::json::Token t, const std::string& key,
                 std::vector<kv>& out) {
  using base::json::Token;
  switch (t) {
    case Token::kBeginObject:
      for (Token k = r.Next(); k != Token::kEndObject; k = r.Next()) {
        std::string member = Join(key, r.Str());
        FlattenJSON(r, r.Next(), member, out);
      }
      return;
    case Token::kBeginArray: {
      std::vector<std::string> plain;
      size_t n = 0;
      for (Token e = r.Next(); e != Token::kEndArray; e = r.Next()) {
        ++n;
        if (e == Token::kBeginObject || e == Token::kBeginArray) {
          FlattenJSON(r, e, fmt::format("{}.{}", key, n), out);
          continue;
        }
        std::vector<kv> one;
        FlattenJSON(r, e, key, one);
        plain.push_back(one.empty() ? std::string() : one[0].v);
      }
      if (!plain.empty()) out.push_back({key, fmt::format("{}", fmt::join(plain, ", "))});
      return;
    }
    case Token::kString:
      out.push_back({key, r.Str()});
      return;
    case Token::kNumber:
      out.push_back({key, std::string(r.NumberText())});
      return;
    case Token::kTrue:
      out.push_back({key, "true"});
      return;
    case Token::kFalse:
      out.push_back({key, "false"});
      return;
    case Token::kNull:
      out.push_back({key, ""});
      return;
    default:
      throw base::json::SyntaxError("unexpected token", r.Offset());
  }
}

// A text that holds a JSON object whole (a definition kept as its JSON) as the leaves of its
// members under key; false, adding nothing, for any other text.
bool FlattenJSONText(std::string_view text, std::string_view key, std::vector<kv>& out) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return false;
  const size_t before = out.size();
  try {
    base::json::Reader r(text, kTextJSONDepth);
    FlattenJSON(r, r.Next(), std::string(key), out);
    if (r.Next() != base::json::Token::kEnd) throw base::json::SyntaxError("more", r.Offset());
    return true;
  } catch (const base::json::SyntaxError&) {
    out.resize(before);
    return false;
  }
}

void FlattenValue(const Value& value, std::string_view key, std::vector<kv>& out) {
  const void* v = value.held();
  if (v == nullptr) return;
  switch (value.kind) {
    case Kind::kRecord:
      FlattenRecord(*value.record, v, key, out);
      return;
    case Kind::kMap: {
      // One leaf per entry, as a record's members are.
      struct Each {
        const Value* map;
        std::string_view key;
        std::vector<kv>* out;
      } each{&value, key, &out};
      value.ops->each(v, &each, [](void* ctx, const std::string& name, const void* slot) {
        auto& e = *static_cast<Each*>(ctx);
        FlattenValue(ElementOf(*e.map, slot), Join(e.key, name), *e.out);
      });
      return;
    }
    case Kind::kString:
      if (FlattenJSONText(*static_cast<const std::string*>(v), key, out)) return;
      out.push_back({std::string(key), Scalar(value)});
      return;
    case Kind::kList: {
      size_t n = value.ops->size(v);
      if (n == 0) return;
      if (value.elem == Kind::kRecord) {
        for (size_t i = 0; i < n; ++i) {
          const void* element = ElementOf(value, value.ops->at(v, i)).held();
          if (element != nullptr) {
            FlattenRecord(*value.record, element, fmt::format("{}.{}", key, i + 1), out);
          }
        }
        return;
      }
      std::vector<std::string> parts;
      for (size_t i = 0; i < n; ++i) parts.push_back(Scalar(ElementOf(value, value.ops->at(v, i))));
      out.push_back({std::string(key), fmt::format("{}", fmt::join(parts, ", "))});
      return;
    }
    default:
      out.push_back({std::string(key), Scalar(value)});
  }
}

void FlattenRecord(const model::RecordDesc& desc, const void* rec, std::string_view prefix,
                   std::vector<kv>& out) {
  for (const model::FieldDesc& f : desc.fields()) {
    if (f.wire_name().empty() || f.wire_name() == "-") continue;
    FlattenValue(OfField(f, rec), Join(prefix, f.wire_name()), out);
  }
}

bool IsColumn(std::string_view key, bool summaries) {
  if (key == "candidate.score" || key == "evidence.turn") return false;
  if (key == "candidate.target.id") return true;
  if (std::count(key.begin(), key.end(), '.') > 1) return false;
  if (key == "status" && summaries) return true;
  size_t point = key.rfind('.');
  std::string_view last = point == std::string_view::npos ? key : key.substr(point + 1);
  return std::find(kTableColumns.begin(), kTableColumns.end(), last) != kTableColumns.end();
}

void PrintTableOf(std::ostream& out, const Value& list) {
  const void* container = list.held();
  size_t n = container == nullptr ? 0 : list.ops->size(container);
  if (n == 0) {
    out << "Nothing to list\n";
    return;
  }
  std::vector<std::vector<kv>> rows(n);
  for (size_t i = 0; i < n; ++i)
    FlattenValue(ElementOf(list, list.ops->at(container, i)), "", rows[i]);

  const bool records = list.elem == Kind::kRecord;
  const bool summaries = records && list.record == &api::kSessionSummaryDescription;
  std::vector<std::string> columns;
  for (const auto& row : rows) {
    for (const kv& cell : row) {
      if (IsColumn(cell.k, summaries) &&
          std::find(columns.begin(), columns.end(), cell.k) == columns.end()) {
        columns.push_back(cell.k);
      }
    }
  }
  if (records) {
    auto position = [&](const std::string& key) -> uint32_t {
      const model::FieldDesc* f =
          list.record->FindWire(std::string_view(key).substr(0, key.find('.')));
      return f == nullptr ? 0 : f->index;
    };
    std::stable_sort(
        columns.begin(), columns.end(),
        [&](const std::string& a, const std::string& b) { return position(a) < position(b); });
  }

  std::vector<std::vector<std::string>> table;
  auto& header = table.emplace_back();
  for (const std::string& key : columns) {
    std::string name = base::AsciiUpper(key);
    std::replace(name.begin(), name.end(), '.', ' ');
    header.push_back(std::move(name));
  }
  for (const auto& row : rows) {
    auto& line = table.emplace_back();
    for (const std::string& key : columns) {
      auto it = std::find_if(row.begin(), row.end(), [&](const kv& c) { return c.k == key; });
      line.push_back(it == row.end() || it->v.empty() ? "-" : TableCell(it->v));
    }
  }
  writeTable(out, table);
}

void PrintHeld(std::ostream& out, const HeldRequestPrinter& held, const api::HeldRequest& request,
               std::string_view session) {
  if (held) {
    held(out, request, session);
  } else {
    printHeldRequest(out, session, request);
  }
}

// The text without its trailing line feeds.
std::string_view WithoutTrailingLineFeeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Each run of the text between line feeds, as a line of its own after the indent.
void IndentedLines(std::string& out, std::string_view indent, std::string_view text) {
  while (true) {
    size_t end = text.find('\n');
    out += fmt::format("{}{}\n", indent, text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// A labelled line, only for a value that is not empty; the value is the harness's, made
// printable.
void Labelled(std::string& out, std::string_view label, std::string_view value) {
  if (!value.empty()) out += fmt::format("    {}: {}\n", label, printable(value));
}

// A labelled block of lines, only for a text with more than line feeds in it; the text is the
// harness's, made printable line by line.
void Block(std::string& out, std::string_view label, std::string_view text) {
  const std::string shown = printableText(text);
  text = WithoutTrailingLineFeeds(shown);
  if (text.empty()) return;
  out += fmt::format("    {}:\n", label);
  IndentedLines(out, "      ", text);
}

// What a held request is about: the tool, command, files, plan or diff.
void RequestDetail(std::string& out, const api::RequestDetail* d) {
  if (d == nullptr) return;
  Labelled(out, "asked by subagent", d->GetSubagent());
  if (!d->GetFolder().empty()) {
    std::string_view harness = d->GetHarness();
    if (harness.empty()) harness = "its harness";
    Labelled(out, "folder", fmt::format("{} (for {})", d->GetFolder(), harness));
  }
  Labelled(out, "tool", d->GetTool());
  Labelled(out, "command", d->GetCommand());
  Labelled(out, "in", d->GetDir());
  Labelled(out, "files", fmt::format("{}", fmt::join(d->GetPaths(), ", ")));
  Labelled(out, "outside its folders", d->GetBlockedPath());
  Labelled(out, "what it does", fmt::format("{}", fmt::join(d->GetActions(), ", ")));
  Labelled(out, "why", d->GetReason());
  Block(out, "plan", d->GetPlan());
  Labelled(out, "plan kept in", d->GetPlanFile());
  if (d->Review.value_or(false)) out += "    read it before you approve it\n";
  Block(out, "diff", d->GetDiff());
}

// The words of a permission ask's choice; empty for a choice they do not cover.
std::string_view ChoiceWords(std::string_view choice, bool plan) {
  if (choice == "allow") {
    return plan ? "approve the plan: the agent acts on it" : "let the agent do it";
  }
  if (choice == "deny") {
    return plan ? "do not approve it: the agent does not act on it"
                : "refuse: the agent goes on without it";
  }
  if (choice == "deny_stop") return "refuse and stop the turn";
  if (choice == "trust") return "trust the folder";
  if (choice == "distrust") return "do not trust it";
  return {};
}

// The example answer of a question, quoted for a POSIX shell: its first option chosen.
std::string ExampleAnswer(const api::HeldQuestion& q) {
  api::QuestionAnswer answer;
  answer.QuestionID = q.ID;
  const auto& options = q.GetOptions();
  if (!options.empty()) {
    answer.Selections = std::vector<std::string>{options.front() ? options.front()->Label : ""};
  }
  return "--answers " + base::ShellQuote(api::ToJSON(answer));
}

template <class T>
const std::vector<T>& ListOf(const std::optional<std::vector<T>>& list) {
  return list ? *list : model::Empty<std::vector<T>>();
}

}  // namespace

void writeTextBlock(std::ostream& out, std::string_view text, int64_t indent) {
  // Measured as shown: an escaped control is as wide as its escape.
  std::string shown = escapeControls(text);
  std::string_view body = shown;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  body.remove_prefix(std::min(body.find_first_not_of('\n'), body.size()));
  const std::string pad(static_cast<size_t>(std::max<int64_t>(indent, 0)), ' ');
  for (const std::string& line : wrapLines(body, terminalWidth() - indent)) {
    if (line.empty()) {
      out << '\n';
    } else {
      out << pad << line << '\n';
    }
  }
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  EscapeTo(text, true, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::string escapeJSONControls(std::string json) {
  // In UTF-8 the byte C2 only ever leads a character, and C2 80 to C2 9F are U+0080 to U+009F.
  size_t at = json.find('\xc2');
  if (at == std::string::npos) return json;
  std::string out;
  out.reserve(json.size() + 16);
  size_t from = 0;
  for (; at != std::string::npos; at = json.find('\xc2', at + 1)) {
    if (at + 1 >= json.size()) break;
    const auto next = static_cast<unsigned char>(json[at + 1]);
    if (next < 0x80 || next > 0x9F) continue;
    out.append(json, from, at - from);
    out += fmt::format("\\u{:04x}", next);
    from = at + 2;
  }
  out.append(json, from);
  return out;
}

void writeEscaped(std::ostream& out, const std::function<void(std::ostream&)>& write) {
  EscapingBuf buf(out);
  std::ostream escaped(&buf);
  write(escaped);
  buf.Finish();
}

void flatten(const model::RecordDesc& desc, const void* rec, std::string_view prefix,
             std::vector<kv>& out) {
  if (rec != nullptr) FlattenRecord(desc, rec, prefix, out);
}

void printTable(std::ostream& out, const model::RecordDesc& desc, const void* rec,
                std::string_view items) {
  const model::FieldDesc* f = desc.FindWire(items);
  if (f == nullptr || f->kind != Kind::kList) {
    out << "Nothing to list\n";
    return;
  }
  PrintTableOf(out, OfField(*f, rec));
}

namespace {

void PrintHumanTo(std::ostream& out, const model::RecordDesc& desc, void* rec,
                  const HeldRequestPrinter& held) {
  bool offers = false;
  if (&desc == &api::kSignInResultDescription) {
    auto& r = *static_cast<api::SignInResult*>(rec);
    if (r.SecondFactorDueAt) {
      out << fmt::format(
          "This server asks every account for a second factor: set one up by {} (quav auth "
          "factor-add --kind totp), or signing in will ask you to.\n",
          *r.SecondFactorDueAt);
    }
    if (r.Deleting) {
      out << fmt::format(
          "This account will be deleted on {}. To restore it before {}, sign in on a terminal, or "
          "give --restore-ticket {}.\n",
          r.Deleting->PurgeAt, r.Deleting->RestoreUntil, r.Deleting->Ticket);
    }
    // Recovery codes are shown once by the sign-in's own words, never in this listing.
    r.RecoveryCodes.reset();
  } else if (&desc == &api::kListRequestsResultDescription) {
    const auto& r = *static_cast<const api::ListRequestsResult*>(rec);
    if (ListOf(r.Items).empty()) out << "no held requests\n";
    for (const auto& request : ListOf(r.Items)) {
      if (request) PrintHeld(out, held, *request, "SESSION_ID");
    }
    return;
  } else if (&desc == &api::kListWaitingResultDescription) {
    printWaiting(out, *static_cast<const api::ListWaitingResult*>(rec), held);
    return;
  } else if (&desc == &api::kListMessagesResultDescription) {
    offers = true;
  } else if (&desc == &api::kRunDoctorResultDescription) {
    printDoctor(out, *static_cast<const api::RunDoctorResult*>(rec));
    return;
  } else if (&desc == &api::kListHostLogsResultDescription) {
    printLogs(out, *static_cast<const api::ListHostLogsResult*>(rec));
    return;
  } else if (&desc == &api::kGetChatResultDescription) {
    auto& r = *static_cast<api::GetChatResult*>(rec);
    if (r.Messages) {
      for (auto& m : *r.Messages) {
        if (m) markSender(*m);
      }
    }
  } else if (&desc == &api::kChatWriteResultDescription) {
    auto& r = *static_cast<api::ChatWriteResult*>(rec);
    if (r.Message) markSender(*r.Message);
  } else if (&desc == &api::kListSessionsResultDescription) {
    auto& r = *static_cast<api::ListSessionsResult*>(rec);
    if (r.Items) {
      for (auto& summary : *r.Items) {
        if (summary && summary->Session && summary->Session->GetOrigin() == "imported") {
          summary->Session->Title += " (imported)";
        }
      }
    }
  }

  const model::FieldDesc* items = desc.FindWire("items");
  if (items != nullptr && items->kind == Kind::kList) {
    std::string text;
    for (const model::FieldDesc& f : desc.fields()) {
      if (&f == items || f.wire_name() == "page" || f.wire_name().empty() || f.wire_name() == "-") {
        continue;
      }
      std::vector<kv> lines;
      FlattenValue(OfField(f, rec), f.wire_name(), lines);
      for (const kv& line : lines) text += fmt::format("{}: {}\n", line.k, line.v);
    }
    out << text;
    PrintTableOf(out, OfField(*items, rec));
    if (const model::FieldDesc* page = desc.FindWire("page");
        page != nullptr && page->record() == &api::kPageInfoDescription) {
      const auto* info = static_cast<const api::PageInfo*>(model::GetRecord(*page, rec));
      if (info != nullptr && !info->GetNextCursor().empty()) {
        out << fmt::format("More: the same command with --cursor {}\n", info->GetNextCursor());
      }
    }
  } else {
    std::vector<kv> lines;
    FlattenRecord(desc, rec, "", lines);
    std::string text;
    for (const kv& line : lines) text += fmt::format("{}:\t{}\n", line.k, escapeControls(line.v));
    writeTabbed(out, text);
    if (&desc == &api::kChatWriteResultDescription) {
      const auto& r = *static_cast<const api::ChatWriteResult*>(rec);
      if (r.NotLive && !r.NotLive->empty()) out << waitingWords(*r.NotLive) << '\n';
    }
  }
  if (offers) printOffers(out, *static_cast<const api::ListMessagesResult*>(rec));
}

}  // namespace

void printHuman(std::ostream& out, const model::RecordDesc& desc, void* rec,
                const HeldRequestPrinter& held) {
  writeEscaped(out, [&](std::ostream& escaped) { PrintHumanTo(escaped, desc, rec, held); });
}

void printOffers(std::ostream& out, const api::ListMessagesResult& result) {
  std::string lines;
  for (const auto& m : ListOf(result.Items)) {
    if (!m) continue;
    for (const auto& action : ListOf(m->Actions)) {
      if (action && action->Kind == "command" && !action->GetValue().empty()) {
        lines += fmt::format("  {}: {}\n", m->ID, action->GetValue());
      }
    }
  }
  if (lines.empty()) return;
  out << "Commands the results offer next (quav session send SESSION_ID --text COMMAND):\n"
      << lines;
}

void printLogs(std::ostream& out, const api::ListHostLogsResult& result) {
  if (!result.Kept) {
    out << "this host keeps no log: only a resident host does (quav serve, or a UI's host)\n";
    return;
  }
  if (ListOf(result.Items).empty()) {
    out << "No log lines to show\n";
    return;
  }
  std::string text;
  for (const auto& entry : ListOf(result.Items)) {
    if (!entry) continue;
    std::vector<std::string> fields;
    if (entry->Fields) {
      for (const auto& [key, value] : *entry->Fields) {  // a map: already sorted by key
        if (!value.empty()) fields.push_back(fmt::format("{}={}", key, value));
      }
    }
    std::string level = entry->Level;
    if (size_t n = base::RuneCount(level); n < 5) level.append(5 - n, ' ');
    text +=
        fmt::format("{}  {}  {}  {}\n", entry->At, level, entry->Message, fmt::join(fields, " "));
  }
  out << text;
}

namespace {

// A harness check's finding without the harness's capability names, which are the host's own
// words: "claude 2.1.3; structured, resume, ..." reads "claude 2.1.3; quav harness list says what
// it can do". Any other finding unchanged.
std::string FindingWords(const api::DoctorCheck& check) {
  if (!check.Name.starts_with("harness.")) return check.Finding;
  const size_t at = check.Finding.rfind("; ");
  if (at == std::string::npos) return check.Finding;
  const std::string_view names = std::string_view(check.Finding).substr(at + 2);
  const bool all_names = !names.empty() && std::all_of(names.begin(), names.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_' || c == ',' || c == ' ';
  });
  if (!all_names) return check.Finding;
  return check.Finding.substr(0, at) + "; quav harness list says what it can do";
}

}  // namespace

void printDoctor(std::ostream& out, const api::RunDoctorResult& result) {
  struct Group {
    api::CheckStatus status;
    std::string_view mark;
  };
  static constexpr std::array<Group, 3> kGroups{{
      {api::CheckStatus::FAIL, "FAIL"},
      {api::CheckStatus::WARN, "warn"},
      {api::CheckStatus::OK, "ok  "},
  }};
  std::string text;
  for (const Group& group : kGroups) {
    for (const auto& check : ListOf(result.Checks)) {
      if (!check || check->Status != group.status) continue;
      text += fmt::format("{}  {}: {}\n", group.mark, check->Title, FindingWords(*check));
      if (check->Fix) text += fmt::format("      → {}\n", *check->Fix);
    }
  }
  out << text;
}

namespace {

// The text with the frame tags of the secretary's batch turns (<card ...>, </card>, <left>,
// <open> and their ends, in any case) taken out, so that a reply that quotes a batch reads as its
// words: a harness may echo what the host gave it.
std::string WithoutFrames(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      size_t j = i + 1;
      if (j < text.size() && text[j] == '/') ++j;
      bool frame = false;
      for (std::string_view tag : {"card", "left", "open"}) {
        if (text.size() - j < tag.size() || base::AsciiLower(text.substr(j, tag.size())) != tag) {
          continue;
        }
        size_t after = j + tag.size();
        frame = after < text.size() && (text[after] == '>' || text[after] == ' ');
        if (frame) j = after;
        break;
      }
      size_t end = frame ? text.find('>', j) : std::string_view::npos;
      if (end != std::string_view::npos) {
        out += ' ';
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The reply without its frame tags, line by line: a line that held one has its blanks folded,
// and goes when nothing else was in it.
std::string ReplyWithoutFrames(std::string_view text) {
  std::string out;
  for (;;) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    std::string plain = WithoutFrames(line);
    if (plain != line) plain = clipLine(plain, static_cast<int64_t>(plain.size()) + 1);
    if (!plain.empty() || line.empty()) out += plain + '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

void printWaiting(std::ostream& out, const api::ListWaitingResult& result,
                  const HeldRequestPrinter& held) {
  if (ListOf(result.Items).empty()) {
    out << "nothing waits on you\n";
    return;
  }
  for (const auto& item : ListOf(result.Items)) {
    if (!item) continue;
    const api::SessionSummary* summary = item->Session.get();
    const api::Session* session = summary != nullptr ? summary->Session.get() : nullptr;
    std::string id = session != nullptr ? session->ID : "";
    std::string title = session != nullptr ? session->Title : "";
    if (title.empty())
      title = fmt::format("(untitled {})", session != nullptr ? session->Harness : "");
    int64_t status = summary != nullptr ? static_cast<int64_t>(summary->Status) : 0;
    out << fmt::format("{}  {}  {}  since {}\n", id, title, sessionStatusWords(status),
                       localTime(item->Since));
    const auto& requests = ListOf(item->Requests);
    for (const auto& request : requests) {
      if (request) PrintHeld(out, held, *request, id);
    }
    if (requests.empty() && item->LastReply) {
      // The reply whole, as the conversation shows it, four blanks in.
      std::ostringstream lines;
      writeTextBlock(lines, ReplyWithoutFrames(item->LastReply->Text), 4);
      if (!lines.view().empty()) out << "  last reply:\n" << lines.view();
    }
  }
}

std::string waitingWords(const std::vector<std::string>& names) {
  std::string who = names.size() == 1
                        ? fmt::format("{}'s secretary is", names.front())
                        : fmt::format("the secretaries of {} are", fmt::join(names, ", "));
  return fmt::format("kept: {} not live now; the message waits until it is", who);
}

void markSender(api::ChatMessage& message) {
  if (message.GetBySecretary()) {
    message.Author += " (secretary)";
  } else if (!message.GetByAgent().empty()) {
    message.Author += fmt::format(" (agent {})", message.GetByAgent());
  } else if (!message.GetBySession().empty()) {
    message.Author += " (agent)";
  }
}

void printImport(std::ostream& out, const api::ImportConversationsRequest& request,
                 const api::ImportConversationsResult& result) {
  if (!result.Preview) {
    out << client::ImportDone(result) << '\n';
    return;
  }
  const auto& conversations = ListOf(result.Conversations);
  int offered = 0;
  if (!conversations.empty()) {
    std::vector<std::vector<std::string>> rows{
        {"HARNESS", "MODEL", "STARTED", "TURNS", "STATUS", "FOLDER", "TITLE", "CHOICE"}};
    auto cell = [](std::string_view text) {
      return text.empty() ? std::string("-") : clipWidth(text, kCellWidth);
    };
    for (const auto& c : conversations) {
      if (!c) continue;
      bool unreadable = c->Status == api::ImportStatus::UNREADABLE;
      bool fresh = c->Status == api::ImportStatus::NEW || c->Status == api::ImportStatus::GROWN;
      std::string folder = c->Workdir ? *c->Workdir : c->Folder;
      rows.push_back(
          {cell(c->Harness), cell(c->GetModel()), cell(c->GetStartedAt()),
           cell(std::to_string(c->Turns)), cell(base::AsciiLower(api::String(c->Status))),
           cell(unreadable ? c->Conversation : folder), cell(unreadable ? c->GetWhy() : c->Title),
           fresh ? fmt::format("{}:{}:{}", c->Harness, c->Conversation, c->Fingerprint) : "-"});
    }
    writeTable(out, rows);
  }
  for (const auto& c : conversations) {
    if (c && (c->Status == api::ImportStatus::NEW || c->Status == api::ImportStatus::GROWN)) {
      ++offered;
    }
  }
  if (offered == 0) {
    out << client::ImportCounts(result) << " Nothing new to import.\n";
    return;
  }
  std::string example = "quav session import --conversation HARNESS:ID:FINGERPRINT";
  for (const std::string& harness : ListOf(request.Harnesses)) {
    example += " --harnesses ";
    example += harness;
  }
  out << fmt::format(
      "{} Nothing is imported that is not named: copy the CHOICE of each one to import, as in "
      "{}\n",
      client::ImportCounts(result), example);
}

void printHeldRequest(std::ostream& out, std::string_view session,
                      const api::HeldRequest& request) {
  // Every text but the session's and the state's is the harness's, made printable.
  std::string text =
      fmt::format("  {} {}: {} ({})\n", printable(request.Kind), printable(request.ID),
                  printable(request.Text), api::String(request.State));
  if (request.ClosedReason) {
    text += fmt::format("    closed: {}\n", printable(*request.ClosedReason));
  }
  RequestDetail(text, request.Detail.get());
  bool open = request.State == api::HeldRequestState::OPEN;
  if (request.Questions) {
    std::vector<std::string> examples;
    bool single = false;
    for (const auto& q : *request.Questions) {
      if (q == nullptr) continue;
      text += fmt::format("    {} {} ({}): {}\n", printable(q->ID), printable(q->GetHeader()),
                          q->MultiSelect ? "multi-select" : "single-select", printable(q->Text));
      for (const auto& option : q->GetOptions()) {
        if (option == nullptr) continue;
        text += fmt::format("      {}: {}\n", printable(option->Label),
                            printable(option->GetDescription()));
        if (!option->GetPreview().empty()) {
          const std::string preview = printableText(option->GetPreview());
          IndentedLines(text, "        ", WithoutTrailingLineFeeds(preview));
        }
      }
      if (q->AllowOther) {
        text +=
            "      Other: custom text; single-select excludes offered labels; multi-select may "
            "combine labels and text\n";
      }
      examples.push_back(ExampleAnswer(*q));
      single = single || !q->MultiSelect;
    }
    if (open) {
      text += fmt::format("    example (POSIX shell): quav session respond {} {} {}\n", session,
                          printable(request.ID), fmt::join(examples, " "));
      if (single) {
        text += fmt::format("    chat about this instead: quav session respond {} {} --clarify\n",
                            session, printable(request.ID));
      }
    }
  } else if (open) {
    const std::vector<std::string>& choices = request.GetChoices();
    if (choices.empty()) {
      text += fmt::format("    answer: quav session respond {} {} --text TEXT\n", session,
                          printable(request.ID));
    } else {
      text +=
          fmt::format("    answer: quav session respond {} {} --choice {}\n", session,
                      printable(request.ID), printable(fmt::format("{}", fmt::join(choices, "|"))));
      for (const std::string& choice : choices) {
        std::string_view words = ChoiceWords(choice, request.Kind == "plan");
        if (!words.empty()) text += fmt::format("      {}: {}\n", printable(choice), words);
      }
    }
  }
  out << text;
}

void sayDeviceFolders(std::ostream& out, const api::ListDeviceFoldersRequest& /*request*/,
                      api::ListDeviceFoldersResult& result) {
  if (result.Folders) printHuman(out, *result.Folders);
}

}  // namespace quav::cli
