// libFuzzer target of the reader of a name in the temporary folder: any name either is no run's
// private folder or names a host identity that the folder's own name is made from again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/module/session/harness/claude/claude.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A file name is at most 255 bytes.
  if (size > 4096) return 0;
  const std::string name(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> host = quav::session::harness::claude::LeftBy(name);
  if (!host) return 0;
  quav::base::FuzzCheck(name == "quav-claude-" + *host + "-" + name.substr(name.size() - 6),
                        "the name is the host's identity between the prefix and the random part");
  return 0;
}
