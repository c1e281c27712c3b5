// libFuzzer target of the YAML document parser: any UTF-8 text (a load checks the encoding
// before it parses) parses or fails with plydoc::Error, and a tree that parsed goes through its
// canonical JSON text unchanged (fuzz_tree.h). A load reads a document whole, with no bound of
// its own, and so does this.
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
    plydoc::checkUTF8("fuzz.yaml", bytes);
    tree = plydoc::parseYAML("fuzz.yaml", bytes);
  } catch (const plydoc::Error&) {
    return 0;
  }
  plydoc::fuzz::CheckTree(tree);
  return 0;
}
