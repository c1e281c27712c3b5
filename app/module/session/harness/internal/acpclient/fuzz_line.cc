// libFuzzer target of the ACP transport's reading: any line of an agent decodes or is refused
// without a crash, what decodes reads as a session update and as config options the same way,
// whatever its members hold, and a line read narrowly as a message chunk is one that the whole
// decode reads as that chunk.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<acpclient::Message> m = acpclient::DecodeMessage(in);
  acpclient::ChunkLine chunk;
  if (acpclient::ReadChunkLine(in, chunk)) {
    quav::base::FuzzCheck(m && !m->hasID && m->method == "session/update",
                          "a chunk read from a line that is no chunk notification");
    std::optional<acpclient::MessageChunk> whole = acpclient::ReadMessageChunk(m->params);
    quav::base::FuzzCheck(whole && whole->sessionID == chunk.sessionID &&
                              whole->messageID == chunk.messageID && whole->text == chunk.text,
                          "a chunk read from its line differs from its whole decode");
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
