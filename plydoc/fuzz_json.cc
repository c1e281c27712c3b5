// libFuzzer target of the JSON document parser: any bytes parse or fail with plydoc::Error, and
// a tree that parsed goes through its canonical text unchanged (fuzz_tree.h). Settings given
// as JSON text reach the parser without the UTF-8 check that files get, so neither does the
// input here. A load reads a document whole, with no bound of its own, and so does this.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plydoc/error.h"
#include "plydoc/fuzz_tree.h"
#include "plydoc/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  plydoc::Value tree;
  try {
    tree = plydoc::parseJSON("fuzz.json", bytes);
  } catch (const plydoc::Error&) {
    return 0;
  }
  plydoc::fuzz::CheckTree(tree);
  return 0;
}
