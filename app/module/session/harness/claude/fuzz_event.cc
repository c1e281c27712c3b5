// libFuzzer target of the line decoders: any bytes decode or are refused, never throwing; every
// raw member of what decodes is a whole JSON value that reads again, and every decoded text is
// valid UTF-8 (the streamed-message routines rely on it). A line the delta reader takes is one
// that DecodeEvent reads as the same delta, alone and among lines that begin alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/claude/run.h"
#include "base/fuzz_testing.h"
#include "base/json.h"
#include "base/utf8.h"

namespace {

using quav::base::FuzzCheck;
namespace claude = quav::session::harness::claude;

// Lines are bounded by the line channel well below this.
constexpr size_t kMaxInput = 1 << 20;

// An empty raw member is an absent one; any other is one JSON value and nothing else.
void CheckRaw(std::string_view raw, std::string_view what) {
  if (raw.empty()) return;
  quav::base::json::Reader r(raw);
  try {
    r.SkipValue();
    FuzzCheck(r.Next() == quav::base::json::Token::kEnd, what);
  } catch (const quav::base::json::SyntaxError&) {
    quav::base::FuzzFail(what);
  }
}

void CheckText(std::string_view text, std::string_view what) {
  FuzzCheck(quav::base::ValidUTF8(text), what);
}

void CheckMessage(std::string_view raw) {
  if (std::optional<claude::AssistantMessage> m = claude::DecodeAssistant(raw)) {
    for (const claude::ContentBlock& b : m->Content) {
      CheckRaw(b.Input, "a content block's input is not one JSON value");
      CheckText(b.Text, "a content block's text is not UTF-8");
    }
  }
  if (std::optional<claude::UserContent> u = claude::DecodeUser(raw)) {
    CheckText(u->Text, "a user text is not UTF-8");
    for (const claude::UserBlock& b : u->Blocks) {
      CheckRaw(b.Content, "a user block's content is not one JSON value");
      CheckText(b.Text, "a user block's text is not UTF-8");
    }
  }
}

// A line the delta reader takes is one that DecodeEvent reads (`e`) as the same delta. One
// reader for every input, as the read loop keeps one for every line.
void CheckDelta(std::string_view line, const std::optional<claude::Event>& e) {
  static claude::DeltaReader deltas;
  if (!deltas.Read(line)) return;
  const claude::StreamDelta& d = deltas.delta();
  FuzzCheck(e && e->Type == "stream_event" && e->Stream && e->Stream->Type == "content_block_delta",
            "the delta reader took a line that is not a delta's");
  FuzzCheck(d.Sidechain == e->Sidechain && d.Index == e->Stream->Index &&
                d.Type == e->Stream->DeltaType && d.Text == e->Stream->DeltaText &&
                d.Low == e->Stream->DeltaLow && d.High == e->Stream->DeltaHigh,
            "the delta reader read a delta otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The payload decoders also see arbitrary text of their own.
  CheckMessage(line);
  // So does the reader of the handshake's answer, which never fails.
  claude::InitReply init = claude::ReadInit(line);
  for (const auto& [model, levels] : init.levels) {
    if (model.empty()) FuzzCheck(false, "an effort level list under no model");
  }
  std::optional<claude::Event> e = claude::DecodeEvent(line);
  CheckDelta(line, e);
  // The lines of an input of several, one after another, as the read loop reads lines that
  // begin alike.
  if (line.find('\n') != std::string_view::npos) {
    for (size_t at = 0; at <= line.size();) {
      const size_t end = std::min(line.find('\n', at), line.size());
      const std::string_view one = line.substr(at, end - at);
      CheckDelta(one, claude::DecodeEvent(one));
      at = end + 1;
    }
  }
  if (!e) return 0;
  if (e->Response) claude::ReadInit(e->Response->Response);
  CheckRaw(e->Message, "the message is not one JSON value");
  CheckMessage(e->Message);
  if (e->Request) CheckRaw(e->Request->Input, "a request's input is not one JSON value");
  if (e->Response) CheckRaw(e->Response->Response, "a reply's response is not one JSON value");
  if (e->Stream) {
    CheckText(e->Stream->DeltaText, "a delta is not UTF-8");
    CheckText(e->Stream->BlockText, "a block's text is not UTF-8");
  }
  CheckText(e->Result, "a result is not UTF-8");
  return 0;
}
