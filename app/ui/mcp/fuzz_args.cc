// libFuzzer target of the memory, flow and automation tools' own argument readers: any bytes that
// read as a JSON object are a call's arguments; a count is a whole number within its bounds or a
// plain refusal, a cut text is a prefix of the text of at most that many code points, the inputs
// are none, an object's JSON or the string as given, and a record's JSON text always answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/ui/mcp/flows.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/wire.h"
#include "base/error.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"

namespace {

using quav::base::FuzzCheck;
using quav::mcp::Json;

size_t Runes(std::string_view text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size(); ++n) {
    const size_t size = quav::base::DecodeRune(text.substr(at)).size;
    at += size > 0 ? size : 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Json tree;
  try {
    tree = quav::mcp::ReadTree(bytes, false);
  } catch (const std::exception&) {
    return 0;
  }
  if (!tree.is_object()) return 0;
  const quav::mcp::Args args(tree);
  for (const char* name : {"limit", "history", "x"}) {
    try {
      const int64_t n = quav::mcp::bounded(args, name, 20, 100);
      FuzzCheck(args.has(name) ? n >= 1 && n <= 100 : n == 20, "a count out of its bounds");
    } catch (const quav::base::Error&) {
      FuzzCheck(args.has(name), "an absent count refused");
    }
  }
  try {
    const std::string inputs = quav::mcp::flowInputs(args);
    const Json* given = args.get("inputs");
    if (given == nullptr) FuzzCheck(inputs.empty(), "inputs made of nothing");
    if (given != nullptr && given->is_string()) {
      FuzzCheck(inputs == given->get<std::string>(), "inputs not as given");
    }
  } catch (const quav::base::Error&) {
  }
  for (const auto& [key, value] : tree.items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    (void)quav::mcp::flowJSON(text);
    for (size_t most : {size_t{0}, size_t{1}, size_t{8}}) {
      bool cut = false;
      const std::string kept = quav::mcp::cutText(text, most, &cut);
      FuzzCheck(text.starts_with(kept), "a cut text that is no prefix");
      FuzzCheck(Runes(kept) <= most, "a cut text past its bound");
      FuzzCheck(cut == (kept.size() < text.size()), "cut said wrongly");
    }
  }
  return 0;
}
