// Streamed messages: partial text grows one message per message id. A delta costs its own
// length: each message keeps its body joined as it grows, the text last reported for it grows
// by the same bytes, and the observation carries those bytes alone when the reader appends
// (RunSpec::Appending), else a copy of the whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/module/session/harness/claude/run.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {

// Kinds are compared as string views, which look at the sizes first: every line is told apart so.
using std::string_view_literals::operator""sv;
namespace {

constexpr std::string_view kSeparator = "\n\n";
constexpr std::string_view kSynthetic = "<synthetic>";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool Blank(std::string_view text) { return base::TrimUnicodeSpace(text).empty(); }

bool Visible(const StreamBlock& b) { return b.kind == "text"sv && !Blank(b.text); }

// A delta's text with the surrogate halves at its ends settled: a low half (`low`) that
// completes the block's held high one becomes their character, a half that can no longer be
// completed U+FFFD.
std::string Settled(const StreamBlock& b, char16_t low, std::string_view text) {
  std::string out;
  if (b.high != 0 && low != 0) {
    base::AppendRune(out, 0x10000 + ((char32_t{b.high} - 0xD800) << 10) + (char32_t{low} - 0xDC00));
  } else {
    if (b.high != 0) base::AppendRune(out, base::kRuneError);
    if (low != 0) base::AppendRune(out, base::kRuneError);
  }
  out += text;
  return out;
}

}  // namespace

std::string StreamMessage::body() const {
  std::string out;
  for (const auto& [at, b] : blocks) {
    if (!Visible(b)) continue;
    if (!out.empty()) out += kSeparator;
    out += b.text;
  }
  return out;
}

void StreamMessage::rejoin() {
  joined.clear();
  tail = -1;
  for (auto& [at, b] : blocks) {
    b.shown = Visible(b);
    if (!b.shown) continue;
    if (!joined.empty()) joined += kSeparator;
    joined += b.text;
    tail = at;
  }
}

size_t StreamMessage::start(int64_t at, StreamBlock block) {
  block.shown = Visible(block);
  const bool shown = block.shown;
  StreamBlock& b = blocks.insert_or_assign(at, std::move(block)).first->second;
  if (!shown) return joined.size();
  if (at > tail) {
    const size_t before = joined.size();
    if (!joined.empty()) joined += kSeparator;
    joined += b.text;
    tail = at;
    return before;
  }
  rejoin();
  return 0;
}

size_t StreamMessage::grow(int64_t at, std::string_view delta) {
  auto it = blocks.find(at);
  if (it == blocks.end()) return 0;
  StreamBlock& b = it->second;
  b.text += delta;
  // Decoded texts are valid UTF-8, so appending never changes the runes already there: a shown
  // block stays shown, and a blank one shows once a delta brings more than blanks.
  if (b.shown) {
    if (at != tail) {
      rejoin();
      return 0;
    }
    const size_t before = joined.size();
    joined += delta;
    return before;
  }
  if (b.kind != "text"sv || Blank(delta)) return joined.size();
  b.shown = true;
  if (at > tail) {
    const size_t before = joined.size();
    if (!joined.empty()) joined += kSeparator;
    joined += b.text;
    tail = at;
    return before;
  }
  rejoin();
  return 0;
}

void StreamMessage::snapshot(const AssistantMessage& m) {
  if (!m.Model.empty()) model = m.Model;
  if (m.Content.size() == 1) {
    auto it = blocks.find(index);
    if (it != blocks.end() && it->second.kind == m.Content[0].Type) {
      it->second.text = m.Content[0].Text;
      it->second.high = 0;
      rejoin();
      return;
    }
  }
  std::map<int64_t, StreamBlock> laid;
  for (size_t i = 0; i < m.Content.size(); ++i) {
    const auto at = static_cast<int64_t>(i);
    StreamBlock b;
    b.kind = m.Content[i].Type;
    b.text = m.Content[i].Text;
    auto old = blocks.find(at);
    b.closed = old != blocks.end() && old->second.closed;
    laid.emplace(at, std::move(b));
  }
  blocks = std::move(laid);
  rejoin();
}

bool ClaudeRun::pastMessageLocked(const Event& e, const AssistantMessage* m) {
  if (!e.Sidechain.empty()) return false;
  const std::string* id = nullptr;
  if (e.Type == "stream_event"sv) {
    if (e.Stream && e.Stream->Type == "message_start"sv) id = &e.Stream->MessageID;
  } else if (e.Type == "assistant"sv) {
    if (m != nullptr) id = &m->ID;
  }
  if (id == nullptr || id->empty()) return false;
  auto it = messageTurns.find(*id);
  return it != messageTurns.end() && (turn.empty() || it->second != turn);
}

void ClaudeRun::partialLocked(const Event& e) {
  if (!e.Sidechain.empty() || !e.Stream) return;
  const StreamEvent& s = *e.Stream;
  // A reply is mostly deltas: they are told apart first.
  if (s.Type == "content_block_delta"sv) {
    deltaLocked(s.Index, s.DeltaType, s.DeltaText, s.DeltaLow, s.DeltaHigh);
    return;
  }
  if (stopped || turn.empty()) return;
  if (s.Type == "message_start"sv) {
    endStreamLocked();
    const std::string& id = s.MessageID;
    if (id.empty() || s.MessageModel == kSynthetic || messageTurns.count(id) != 0) return;
    messageTurns[id] = turn;
    StreamMessage m;
    m.id = id;
    m.model = s.MessageModel;
    streaming = &streams.insert_or_assign(id, std::move(m)).first->second;
    stream = id;
    messageActivityLocked();
    return;
  }
  StreamMessage* streamed = streamedLocked();
  if (streamed == nullptr) return;
  StreamMessage& m = *streamed;
  if (s.Type == "message_stop"sv) {
    endStreamLocked();
    // A half still held now is never completed.
    size_t same = m.joined.size();
    bool lone = false;
    for (auto& [at, b] : m.blocks) {
      if (b.high == 0) continue;
      b.high = 0;
      same = std::min(same, m.grow(at, kReplacement));
      lone = true;
    }
    if (!lone) return;
    messageActivityLocked();
    messageLocked(m.id, m.joined, m.model, same);
    return;
  }
  if (!s.Index || *s.Index < 0) return;
  const int64_t at = *s.Index;
  size_t same = 0;
  if (s.Type == "content_block_start"sv) {
    if (m.blocks.count(at) != 0) return;
    m.index = at;
    StreamBlock b;
    b.kind = s.BlockType;
    b.text = s.BlockText;
    if (b.kind == "text"sv) b.high = s.BlockHigh;
    same = m.start(at, std::move(b));
  } else {
    if (s.Type != "content_block_stop"sv) return;
    auto b = m.blocks.find(at);
    if (b == m.blocks.end()) return;
    b->second.closed = true;
    if (b->second.high == 0) return;
    // The block is complete: the half it ended with is never completed.
    b->second.high = 0;
    same = m.grow(at, kReplacement);
  }
  messageActivityLocked();
  messageLocked(m.id, m.joined, m.model, same);
}

StreamMessage* ClaudeRun::streamedLocked() {
  if (stopped || turn.empty()) return nullptr;
  return streaming;
}

void ClaudeRun::endStreamLocked() {
  stream.reset();
  streaming = nullptr;
}

void ClaudeRun::deltaLocked(const std::optional<int64_t>& index, std::string_view type,
                            std::string_view text, char16_t low, char16_t high) {
  StreamMessage* streamed = streamedLocked();
  if (streamed == nullptr || !index || *index < 0) return;
  StreamMessage& m = *streamed;
  const int64_t at = *index;
  auto b = m.blocks.find(at);
  if (b == m.blocks.end() || b->second.closed || b->second.kind != "text"sv ||
      type != "text_delta"sv) {
    return;
  }
  size_t same = 0;
  if (b->second.high == 0 && low == 0) {
    b->second.high = high;
    same = m.grow(at, text);
  } else if (low == 0 && high == 0 && text.empty()) {
    return;  // nothing that tells whether the held half is completed
  } else {
    const std::string settled = Settled(b->second, low, text);
    b->second.high = high;
    same = m.grow(at, settled);
  }
  messageActivityLocked();
  messageLocked(m.id, m.joined, m.model, same);
}

void ClaudeRun::onDelta(const StreamDelta& d) {
  std::lock_guard lock(mu);
  // As on() takes a delta's event: nothing of it looks back at past messages or opens a turn.
  if (!d.Sidechain.empty()) return;
  deltaLocked(d.Index, d.Type, d.Text, d.Low, d.High);
}

void ClaudeRun::assistantMessageLocked(const AssistantMessage& m, const std::string& reply) {
  if (turn.empty() || m.ID.empty()) return;
  messageTurns[m.ID] = turn;
  if (auto s = streams.find(m.ID); s != streams.end()) {
    s->second.snapshot(m);
    messageLocked(m.ID, s->second.joined, s->second.model, 0);
    return;
  }
  if (reply.empty()) return;
  auto shown = texts.find(m.ID);
  if (shown == texts.end() || shown->second.empty()) {
    messageLocked(m.ID, reply, m.Model, 0);
    return;
  }
  std::string text;
  text.reserve(shown->second.size() + kSeparator.size() + reply.size());
  text += shown->second;
  text += kSeparator;
  text += reply;
  messageLocked(m.ID, text, m.Model, shown->second.size());
}

void ClaudeRun::messageLocked(const std::string& id, const std::string& text,
                              const std::string& model) {
  messageLocked(id, text, model, 0);
}

void ClaudeRun::forgetTextsLocked() {
  order.clear();
  texts.clear();
  models.clear();
  recent = Recent{};
}

void ClaudeRun::messageLocked(const std::string& id, const std::string& text,
                              const std::string& model, size_t same) {
  std::string* shown = nullptr;
  std::string* known = nullptr;
  if (recent.text != nullptr && recent.id == id) {
    shown = recent.text;
    known = recent.model;
  } else {
    if (auto it = texts.find(id); it != texts.end()) shown = &it->second;
    if (auto it = models.find(id); it != models.end()) known = &it->second;
  }
  if (shown == nullptr && text.empty()) return;
  const std::string& chosen = !model.empty() || known == nullptr ? model : std::as_const(*known);
  // The recorded text is the first `same` bytes of the new one when it is that long.
  const bool grown = shown != nullptr && same > 0 && shown->size() == same && same <= text.size();
  if (shown != nullptr) {
    const bool unchanged = grown ? text.size() == same : *shown == text;
    if (unchanged && known != nullptr && *known == chosen) return;
  } else {
    order.push_back(id);
    shown = &texts.emplace(id, std::string()).first->second;
  }
  if (grown) {
    shown->append(text, same, std::string::npos);
  } else {
    *shown = text;
  }
  if (known == nullptr) {
    known = &models.emplace(id, chosen).first->second;
  } else if (known != &chosen && *known != chosen) {
    *known = chosen;
  }
  if (recent.text != shown) recent = Recent{id, shown, known};
  auto fill = [&](Observation& o, bool append) {
    o.Kind = KindMessage;
    o.TurnID = turn;
    o.MessageID = id;
    o.Append = append;
    if (append) {
      o.Text.assign(text, same);
    } else {
      o.Text = *shown;
    }
    o.Model = *known;
  };
  if (grown && spec.Appending) {
    q->EmitAdded(turn, id, std::string_view(text).substr(same), *known,
                 [&](Observation& o) { fill(o, true); });
  } else {
    Observation o;
    fill(o, false);
    emitLocked(std::move(o));
  }
}

void ClaudeRun::messageActivityLocked() {
  if (!t.retrying && !t.checking) return;
  t.retrying = false;
  t.checking = false;
  Observation o;
  o.Kind = KindActivity;
  o.Activity = ActivityNone;
  o.TurnID = turn;
  emitLocked(std::move(o));
}

}  // namespace quav::session::harness::claude
