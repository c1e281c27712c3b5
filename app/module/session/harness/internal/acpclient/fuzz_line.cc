// libFuzzer target of the ACP transport's reading: any line of an agent decodes or is refused
// without a crash, what decodes reads as a session update and as config options the same way,
// whatever its members hold, and a line read narrowly as a message chunk is one that the whole
// decode reads as that chunk, read afresh or after a chunk of the same bytes but its text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "base/fuzz_testing.h"

namespace acpclient = quav::session::harness::acpclient;
namespace acp = quav::session::harness::acp;
namespace rpcjson = quav::session::harness::rpcjson;

// Inputs beyond this are not worth the time of one run.
constexpr size_t kMaxInput = 1 << 20;

// A chunk's line as an agent writes one: an input of the same bytes but its text is read from it.
constexpr std::string_view kBefore =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
    R"({"sessionUpdate":"agent_message_chunk","messageId":"m1",)"
    R"("content":{"type":"text","text":"hi"}}}})";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<acpclient::Message> m = acpclient::DecodeMessage(in);
  // Read afresh, and after a chunk's line whose bytes it may share but for the text, as the
  // read loop reads a run of them.
  acpclient::ChunkLine chunk;
  acpclient::ChunkLine after;
  quav::base::FuzzCheck(acpclient::ReadChunkLine(kBefore, after), "the line before is no chunk");
  const bool afresh = acpclient::ReadChunkLine(in, chunk);
  quav::base::FuzzCheck(acpclient::ReadChunkLine(in, after) == afresh,
                        "a chunk's line read after another reads otherwise");
  if (afresh) {
    quav::base::FuzzCheck(m && !m->hasID && m->method == "session/update",
                          "a chunk read from a line that is no chunk notification");
    std::optional<acpclient::MessageChunk> whole = acpclient::ReadMessageChunk(m->params);
    for (const acpclient::ChunkLine* c : {&chunk, &after}) {
      quav::base::FuzzCheck(whole && whole->sessionID == c->sessionID &&
                                whole->messageID == c->messageID && whole->text == c->text,
                            "a chunk read from its line differs from its whole decode");
    }
  }
  if (!m) return 0;
  quav::base::FuzzCheck(!m->hasID || !m->id.is_null(), "a null id taken as one");
  if (std::optional<acpclient::SessionUpdate> u = acpclient::ReadSessionUpdate(m->params)) {
    quav::base::FuzzCheck(u->update.raw.is_object(), "an update that is not an object");
    quav::base::FuzzCheck(u->update.rawInput.is_null() || u->update.rawInput.is_object(),
                          "a raw input that is not an object");
    (void)acp::ContentText(u->update.content);
    (void)acp::ContentsText(u->update.content);
    for (const acpclient::ConfigOption& o : u->update.options) {
      quav::base::FuzzCheck(!o.id.empty(), "a config option without an id");
    }
  }
  if (m->result) {
    (void)acpclient::ReadResultConfigOptions(*m->result);
    (void)acpclient::ReadProtocolVersion(*m->result);
  }
  (void)acpclient::ReadResultConfigOptions(m->params);
  return 0;
}
