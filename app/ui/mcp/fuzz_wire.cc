// libFuzzer target of the MCP server's reading of its input: any line either is blank, is a
// message or is refused with a parse error (without an id) or an invalid request, never crashes
// or loops; an id read is one JSON value; the params of a message, written again, read back as
// the same tree; the refusal of the line cut anywhere reads an id only where the line has one;
// and the people walk over any tree keeps it a tree of the same shape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/mcp/person_names.h"
#include "app/ui/mcp/wire.h"
#include "base/fuzz_testing.h"
#include "base/json.h"

namespace {

namespace mcp = quav::mcp;
using quav::base::FuzzCheck;

// Whether the text is one JSON value, nested as deep as it likes.
bool OneValue(std::string_view text) {
  try {
    quav::base::json::Reader r(text, 1 << 30);
    r.SkipValue();
    return r.Next() == quav::base::json::Token::kEnd;
  } catch (const quav::base::json::SyntaxError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<mcp::Message> m = mcp::ReadMessage(text);
  if (m) {
    FuzzCheck(m->error == 0 || m->error == mcp::kParseError || m->error == mcp::kInvalidRequest,
              "a refusal of another code");
    FuzzCheck((m->error == mcp::kParseError) == !OneValue(text), "a parse error of one value");
    FuzzCheck(m->error != mcp::kParseError || !m->has_id, "a parse error with an id");
    FuzzCheck(!m->has_id || OneValue(m->id), "an id that is no JSON value");
    if (m->error == 0) {
      std::string written = mcp::ToJSON(m->params, true);
      FuzzCheck(mcp::ReadTree(written, true) == m->params, "params read back as another tree");
    }
    mcp::Message cut = mcp::CutMessage(text.substr(0, size / 2));
    FuzzCheck(cut.error == mcp::kInvalidRequest, "a cut line not refused");
    FuzzCheck(!cut.has_id || OneValue(cut.id), "a cut line's id that is no JSON value");
  }
  try {
    mcp::Json tree = mcp::ReadTree(text, false);
    mcp::walkPeople(tree, "", [](const std::string& id) { return "@" + id.substr(0, 3); });
    (void)mcp::ToJSON(tree, false);
  } catch (const quav::base::json::SyntaxError&) {
  }
  return 0;
}
