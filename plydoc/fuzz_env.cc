// libFuzzer target of env files and interpolation: any UTF-8 text (a load checks the encoding
// first) reads as NAME=value pairs or fails with plydoc::Error; the names are variable names,
// each once. Every value is then interpolated with those variables: that succeeds or fails with
// plydoc::Error, and when it succeeds the names it looked up are exactly the references that
// scanReferences lists. A load reads an env file whole, with no bound of its own, and so does
// this.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_testing.h"
#include "plydoc/env.h"
#include "plydoc/error.h"
#include "plydoc/parse.h"

using quav::base::FuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<plydoc::envPair> pairs;
  try {
    plydoc::checkUTF8("fuzz.env", text);
    pairs = plydoc::parseEnvFile("fuzz.env", text);
  } catch (const plydoc::Error&) {
    return 0;
  }
  plydoc::vars table;
  table.proc = plydoc::mapEnv({{"HOME", "/home/fuzz"}});
  for (const plydoc::envPair& p : pairs) {
    FuzzCheck(plydoc::isVariableName(p.name), "an env file name is not a variable name");
    FuzzCheck(table.files.emplace(p.name, p.value).second, "an env file name comes twice");
    table.origin.emplace(p.name, "fuzz.env");
  }
  for (const plydoc::envPair& p : pairs) {
    table.used.clear();
    try {
      (void)plydoc::interpolateString(p.value, table);
    } catch (const plydoc::Error&) {
      continue;
    }
    std::set<std::string, std::less<>> scanned;
    for (const plydoc::reference& r : plydoc::scanReferences(p.value)) scanned.insert(r.name);
    FuzzCheck(scanned == table.used, "interpolation looked up other names than it references");
  }
  return 0;
}
