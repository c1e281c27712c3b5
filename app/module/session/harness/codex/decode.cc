// The program's messages and the params of its notifications, read tolerantly.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/ascii.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

// "tokenUsage" of a notification.
struct TokenUsage {
  std::optional<CallUsage> Last;
  std::optional<int64_t> Window;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"last", &TokenUsage::Last, rj::kLenient},
      rj::Member{"modelContextWindow", &TokenUsage::Window, rpcjson::kWhole, rj::kLenient}};
};

// The members a notification is routed by, the turn's members filling the empty ones, and those
// a streamed delta is applied by.
struct RoutedLine {
  std::string ThreadID;
  std::string TurnID;
  std::string RootTurnID;
  std::string ParentThreadID;
  std::optional<EventTurn> Turn;
  std::string ItemID;
  Json Item;
  std::string Delta;
};

// RoutedLine's members in the member table of the line L made of it.
template <class L>
constexpr auto RoutedMembers() {
  using Text = std::string;
  return std::tuple{rj::Member<L, Text>{"threadId", &L::ThreadID, rj::kLenient},
                    rj::Member<L, Text>{"turnId", &L::TurnID, rj::kLenient},
                    rj::Member<L, Text>{"rootTurnId", &L::RootTurnID, rj::kLenient},
                    rj::Member<L, Text>{"parentThreadId", &L::ParentThreadID, rj::kLenient},
                    rj::Member<L, std::optional<EventTurn>>{"turn", &L::Turn, rj::kLenient},
                    rj::Member<L, Text>{"itemId", &L::ItemID, rj::kLenient},
                    rj::Member<L, Json, rpcjson::Tree>{"item", &L::Item, rpcjson::kTree},
                    rj::Member<L, Text>{"delta", &L::Delta, rj::kLenient}};
}

// The params of a notification as they read, before the turn's members fill the empty ones.
struct EventLine : RoutedLine {
  std::optional<TokenUsage> Usage;
  std::optional<TurnError> Error;
  std::string Message;
  bool WillRetry = false;
  int64_t HTTPStatusCode = 0;
  Json Status;
  static constexpr auto kJsonMembers = std::tuple_cat(
      RoutedMembers<EventLine>(),
      std::tuple{
          rj::Member{"tokenUsage", &EventLine::Usage, rj::kLenient},
          rj::Member{"error", &EventLine::Error, rj::kLenient},
          rj::Member{"message", &EventLine::Message, rj::kLenient},
          rj::Member{"willRetry", &EventLine::WillRetry, rj::kLenient},
          rj::Member{"httpStatusCode", &EventLine::HTTPStatusCode, rpcjson::kWhole, rj::kLenient},
          rj::Member{"status", &EventLine::Status, rpcjson::kTree}});
};

// The params of a streamed delta (of a message's text or a command's output), the notice that
// comes many in a row: only the members a delta is routed and applied by are read, so that each
// of its members is matched against a few names, not all of EventLine's.
struct DeltaLine : RoutedLine {
  static constexpr auto kJsonMembers = RoutedMembers<DeltaLine>();
};

// The routing members of either line, with the turn's members filling the empty ones.
Event Routed(RoutedLine& l) {
  Event e;
  e.ThreadID = std::move(l.ThreadID);
  e.TurnID = std::move(l.TurnID);
  e.RootTurnID = std::move(l.RootTurnID);
  e.ParentThreadID = std::move(l.ParentThreadID);
  if (l.Turn) {
    if (e.TurnID.empty()) e.TurnID = l.Turn->ID;
    if (e.RootTurnID.empty()) e.RootTurnID = l.Turn->RootTurnID;
    if (e.ParentThreadID.empty()) e.ParentThreadID = l.Turn->ParentThreadID;
    e.Turn = std::move(l.Turn);
  }
  e.ItemID = std::move(l.ItemID);
  e.Item = std::move(l.Item);
  e.Delta = std::move(l.Delta);
  return e;
}

std::optional<Event> EventOf(std::optional<EventLine> l) {
  if (!l) return std::nullopt;
  Event e = Routed(*l);
  if (l->Usage) {
    e.Last = l->Usage->Last;
    e.Window = l->Usage->Window;
  }
  e.Error = std::move(l->Error);
  e.Message = std::move(l->Message);
  e.WillRetry = l->WillRetry;
  e.HTTPStatusCode = l->HTTPStatusCode;
  e.Status = std::move(l->Status);
  return e;
}

// A line's members but the params' tree, which is the tree Parse makes of ParamsText.
struct LeanMessage {
  Json ID;
  int64_t IDNumber = 0;
  std::string Method;
  std::string ParamsText;
  std::optional<Json> Result;
  std::optional<RpcError> Error;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"id", &LeanMessage::ID, rpcjson::kTree},
                 rj::Member{"id", &LeanMessage::IDNumber, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"method", &LeanMessage::Method, rj::kLenient},
                 rj::Member{"params", &LeanMessage::ParamsText, rj::kRaw},
                 rj::Member{"result", &LeanMessage::Result, rpcjson::kTree},
                 rj::Member{"error", &LeanMessage::Error, rj::kLenient}};
};

// ---- a streamed delta's line, read in one pass (ReadDeltaLine) ----

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that stand in a string as they are and end no run of them: printable ASCII and DEL,
// but '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();
bool Plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;

// Whether every byte is printable ASCII or DEL (0x20 to 0x7F), eight at a time: a byte below
// 0x20 borrows in the subtraction and sets its high bit, as a byte from 0x80 up has it set.
bool Printable(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, sizeof x);
    if (((x - kOnes * 0x20) | x) & kHigh) return false;
  }
  for (; i < n; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x20 || b >= 0x80) return false;
  }
  return true;
}

// Whether the n bytes at p are plain (kPlain but for the quote, which ends them), eight at a
// time, the last eight overlapping those before: of printable bytes, a backslash is the one
// that is zero once the backslash is taken away, and so borrows in the subtraction.
bool PlainText(const char* p, size_t n) {
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (!Plain(p[i])) return false;
    }
    return true;
  }
  auto plain = [p](size_t at) {
    uint64_t x;
    std::memcpy(&x, p + at, sizeof x);
    return (((x - kOnes * 0x20) | x | ((x ^ (kOnes * '\\')) - kOnes)) & kHigh) == 0;
  };
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (!plain(i)) return false;
  }
  return plain(n - 8);
}

// Whether a string's bytes between escapes stand as the JSON reader keeps them: no control
// byte (which it refuses) and UTF-8 throughout (it would mend the rest).
bool AsTheyStand(const char* from, const char* to) {
  const auto n = static_cast<size_t>(to - from);
  if (Printable(from, n)) return true;
  for (const char* c = from; c < to; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20) return false;
  }
  return base::ValidUTF8(std::string_view(from, n));
}

// The value of a hex digit; -1 for another byte.
int Hex(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// A cursor over a delta's line that takes only what ReadDeltaLine reads: each step answers
// false for anything else, and the line then takes the whole decode. The common steps are
// small, for the line as the program writes it (no white space, short plain strings); what
// they do not see at once is left to steps of their own.
struct DeltaCursor {
  const char* p;
  const char* const e;

  void Blank() {
    while (p < e && IsBlank(*p)) ++p;
  }
  bool Take(char c) {
    if (p < e && *p == c) {
      ++p;
      return true;
    }
    return TakeAfterBlank(c);
  }
  [[gnu::noinline]] bool TakeAfterBlank(char c) {
    Blank();
    if (p == e || *p != c) return false;
    ++p;
    return true;
  }

  // A string: `text` is its bytes in the line when they stand as they are, else its text
  // decoded into `room` as the JSON reader decodes it. One with a surrogate escape or bytes the
  // reader would mend or refuse is not taken.
  bool String(std::string_view& text, std::string& room) {
    if (!Take('"')) return false;
    const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(e - p)));
    if (quote == nullptr) return false;
    if (PlainText(p, static_cast<size_t>(quote - p))) {
      text = std::string_view(p, static_cast<size_t>(quote - p));
      p = quote + 1;
      return true;
    }
    return Escaped(quote, text, room);
  }
  // A string with an escape or bytes of another kind, from p, its first quote at `quote`.
  [[gnu::noinline]] bool Escaped(const char* quote, std::string_view& text, std::string& room) {
    const char* open = p;
    if (std::memchr(p, '\\', static_cast<size_t>(quote - p)) == nullptr) {
      if (!AsTheyStand(p, quote)) return false;
      text = std::string_view(open, static_cast<size_t>(quote - open));
      p = quote + 1;
      return true;
    }
    room.clear();
    for (;;) {
      const char* esc =
          static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(quote - p)));
      const char* end = esc ? esc : quote;
      if (!AsTheyStand(p, end)) return false;
      room.append(p, end);
      if (end == quote) {
        p = quote + 1;
        text = room;
        return true;
      }
      if (e - end < 2) return false;
      p = end + 2;
      switch (end[1]) {
        case '"':
        case '\\':
        case '/':
          room += end[1];
          break;
        case 'b':
          room += '\b';
          break;
        case 'f':
          room += '\f';
          break;
        case 'n':
          room += '\n';
          break;
        case 'r':
          room += '\r';
          break;
        case 't':
          room += '\t';
          break;
        case 'u': {
          if (e - p < 4) return false;
          char32_t unit = 0;
          for (int k = 0; k < 4; ++k) {
            const int v = Hex(p[k]);
            if (v < 0) return false;
            unit = unit << 4 | static_cast<char32_t>(v);
          }
          if (unit >= 0xD800 && unit < 0xE000) return false;
          base::AppendRune(room, unit);
          p += 4;
          break;
        }
        default:
          return false;
      }
      if (p > quote) {
        // The quote found was an escaped one: the string ends at a later one.
        quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(e - p)));
        if (quote == nullptr) return false;
      }
    }
  }

  // A member's name and its colon: its index among `names`, the name the program writes next
  // (`next`) compared first, and the others each at once with the bytes; for another name
  // (plain ASCII without escapes, as the program writes names) kOther, or kFolded when it is
  // one of them without regard to ASCII case, which the record reading would match by its
  // fold; kBad for anything else.
  static constexpr int kOther = -1;
  static constexpr int kFolded = -2;
  static constexpr int kBad = -3;
  template <size_t N>
  int Name(const std::string_view (&names)[N], size_t& next) {
    if (!Take('"')) return kBad;
    for (size_t t = 0; t < N; ++t) {
      const size_t k = (next + t) % N;
      const std::string_view name = names[k];
      if (static_cast<size_t>(e - p) > name.size() &&
          std::memcmp(p, name.data(), name.size()) == 0 && p[name.size()] == '"') {
        p += name.size() + 1;
        next = k + 1;
        return Take(':') ? static_cast<int>(k) : kBad;
      }
    }
    const char* open = p;
    while (p < e && Plain(*p)) ++p;
    if (p == e || *p != '"') return kBad;
    const std::string_view name(open, static_cast<size_t>(p - open));
    ++p;
    if (!Take(':')) return kBad;
    for (std::string_view known : names) {
      if (name.size() == known.size() && base::EqualFoldAscii(name, known)) return kFolded;
    }
    return kOther;
  }

  // A value that is neither an object nor an array, passed over.
  [[gnu::noinline]] bool Scalar(std::string& room) {
    Blank();
    if (p == e) return false;
    if (*p == '"') {
      std::string_view unused;
      return String(unused, room);
    }
    for (std::string_view word :
         {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (*p == word[0]) {
        if (std::string_view(p, static_cast<size_t>(e - p)).substr(0, word.size()) != word) {
          return false;
        }
        p += word.size();
        return true;
      }
    }
    auto digits = [&] {
      const char* from = p;
      while (p < e && *p >= '0' && *p <= '9') ++p;
      return p > from;
    };
    if (*p == '-') ++p;
    if (p < e && *p == '0') {
      ++p;
    } else if (!(p < e && *p >= '1' && *p <= '9') || !digits()) {
      return false;
    }
    if (p < e && *p == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < e && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    return true;
  }

  // The members of an object, the index of each name among `names` (as Name gives it) given
  // to `member`, which takes its value (false gives up); the object must be closed and well
  // formed.
  template <size_t N, class F>
  bool Members(const std::string_view (&names)[N], F&& member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    size_t next = 0;
    do {
      const int k = Name(names, next);
      if (k == kBad || !member(k)) return false;
    } while (Take(','));
    return Take('}');
  }
};

}  // namespace

bool ReadDeltaLine(std::string_view line, DeltaNotice& out) {
  // The line ends as the one before did, after a prefix of the same bytes up to its delta: it
  // reads as that line does up to there, so only its delta is read.
  constexpr std::string_view kEnd = "}}";
  const std::string& prefix = out.prefix;
  if (!prefix.empty() && line.size() > prefix.size() + kEnd.size() &&
      std::memcmp(line.data(), prefix.data(), prefix.size()) == 0) {
    DeltaCursor c{line.data() + prefix.size(), line.data() + line.size()};
    if (c.String(out.Delta, out.rooms[5]) && std::string_view(c.p, c.e - c.p) == kEnd) return true;
  }
  out.prefix.clear();
  // The names of the line's members and of the params' (Message's and RoutedLine's): a name
  // that matches one of them only without regard to case, or is repeated, is left to the whole
  // decode, as are "id", "result", "error", "turn" and "item", which a delta never carries.
  static constexpr std::string_view kLine[] = {"method", "params", "id", "result", "error"};
  static constexpr std::string_view kParams[] = {
      "threadId", "turnId", "rootTurnId", "parentThreadId", "itemId", "delta", "turn", "item"};
  std::string_view* const fields[] = {&out.ThreadID,       &out.TurnID, &out.RootTurnID,
                                      &out.ParentThreadID, &out.ItemID, &out.Delta};
  for (std::string_view* f : fields) *f = {};
  std::string& skipped = out.rooms[7];
  DeltaCursor c{line.data(), line.data() + line.size()};
  unsigned seen = 0;
  const char* delta = nullptr;  // where the delta's value starts, and where it ends
  const char* after = nullptr;
  const bool read = c.Members(kLine, [&](int k) {
    // Another name's value is passed over, as the record reading passes it.
    if (k == DeltaCursor::kOther) return c.Scalar(skipped);
    if (k < 0 || k > 1 || (seen & (1U << k)) != 0) return false;
    seen |= 1U << k;
    if (k == 0) return c.String(out.Method, out.rooms[6]);
    unsigned given = 0;
    return c.Members(kParams, [&](int m) {
      if (m == DeltaCursor::kOther) return c.Scalar(skipped);
      if (m < 0 || m >= 6 || (given & (1U << m)) != 0) return false;
      given |= 1U << m;
      if (m == 5) delta = c.p;
      const bool taken = c.String(*fields[m], out.rooms[m]);
      if (m == 5) after = c.p;
      return taken;
    });
  });
  if (!read || seen != 3) return false;
  c.Blank();
  if (c.p != c.e) return false;
  if (out.Method == "item/agentMessage/delta") {
    out.Output = false;
  } else if (out.Method == "item/commandExecution/outputDelta") {
    out.Output = true;
  } else {
    return false;
  }
  // A line whose delta is its last member, as the program writes it, keeps what comes before
  // the delta for the next line, and the members read there are read from the kept bytes.
  if (delta != nullptr && std::string_view(after, c.e - after) == kEnd) {
    out.prefix.assign(line.data(), static_cast<size_t>(delta - line.data()));
    const char* from = line.data();
    const std::less<const char*> before;
    for (std::string_view* f : {&out.Method, &out.ThreadID, &out.TurnID, &out.RootTurnID,
                                &out.ParentThreadID, &out.ItemID}) {
      if (!f->empty() && !before(f->data(), from) && before(f->data(), delta)) {
        *f = std::string_view(out.prefix.data() + (f->data() - from), f->size());
      }
    }
  }
  return true;
}

bool EventMethod(std::string_view method) {
  static constexpr std::string_view kMethods[] = {
      "error",
      "turn/started",
      "turn/completed",
      "item/started",
      "item/completed",
      "item/agentMessage/delta",
      "item/commandExecution/outputDelta",
      "thread/status/changed",
      "thread/tokenUsage/updated",
  };
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

std::optional<Message> DecodeReadMessage(std::string_view line) {
  std::optional<LeanMessage> l = rpcjson::ReadRecord<LeanMessage>(line);
  if (!l) return std::nullopt;
  Message m;
  m.ID = std::move(l->ID);
  m.HasID = !m.ID.is_null();
  m.IDNumber = l->IDNumber;
  m.Method = std::move(l->Method);
  m.ParamsText = std::move(l->ParamsText);
  m.Result = std::move(l->Result);
  m.Error = std::move(l->Error);
  if (m.HasID || !EventMethod(m.Method)) m.Params = ParamsTree(m);
  return m;
}

Json ParamsTree(const Message& m) {
  if (!m.Params.is_null() || m.ParamsText.empty()) return m.Params;
  return rpcjson::Parse(m.ParamsText).value_or(Json());
}

std::optional<Message> DecodeMessage(std::string_view line) {
  std::optional<Message> m = rpcjson::ReadRecord<Message>(line);
  if (m) m->HasID = !m->ID.is_null();
  return m;
}

std::optional<TurnError> ReadTurnError(const Json& v) {
  return rpcjson::ReadTreeRecord<TurnError>(v);
}

std::optional<Event> ReadEventParams(std::string_view params) {
  return EventOf(rpcjson::ReadRecord<EventLine>(params));
}

std::optional<Event> ReadDeltaParams(std::string_view params) {
  std::optional<DeltaLine> l = rpcjson::ReadRecord<DeltaLine>(params);
  if (!l) return std::nullopt;
  return Routed(*l);
}

bool DeltaMethod(std::string_view method) {
  return method == "item/agentMessage/delta" || method == "item/commandExecution/outputDelta";
}

std::optional<Event> ReadEvent(const Json& params) {
  return EventOf(rpcjson::ReadTreeRecord<EventLine>(params));
}

}  // namespace quav::session::harness::codex
