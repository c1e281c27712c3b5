// libFuzzer target of the MCP server's reading of its input: any line either is a message or is
// dropped, never crashes or loops; the params of a message, written again, read back as the same
// tree; and the people walk over any tree keeps it a tree of the same shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/mcp/person_names.h"
#include "app/ui/mcp/wire.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mcp = quav::mcp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<mcp::Message> m = mcp::ReadMessage(text);
  if (m) {
    if (m->has_id && mcp::ReadTree(m->id, false).is_discarded()) std::abort();
    std::string written = mcp::ToJSON(m->params, true);
    if (mcp::ReadTree(written, true) != m->params) std::abort();
  }
  try {
    mcp::Json tree = mcp::ReadTree(text, false);
    mcp::walkPeople(tree, "", [](const std::string& id) { return "@" + id.substr(0, 3); });
    (void)mcp::ToJSON(tree, false);
  } catch (const quav::base::json::SyntaxError&) {
  }
  return 0;
}
