// libFuzzer target: any response bytes through every answer renderer and the server list reader.
// None may throw or crash; the answers are valid for what they promise (no line feed at the end,
// a diff within its bound).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/claude/render.h"
#include "base/error.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quav::session::harness::claude;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto render : {renderStatus, renderMemory, renderSkills, renderHooks, renderPermissions,
                      renderDiff, renderPlan}) {
    std::string out = render(in);
    quav::base::FuzzCheck(!out.empty(), "an answer is never empty");
  }
  std::string diff = renderDiff(in);
  quav::base::FuzzCheck(diff.empty() || diff.back() != '\n', "a diff ends without a line feed");
  quav::base::FuzzCheck(diff.size() <= 60000 + 64, "a diff stays within its bound");
  try {
    std::vector<McpServer> servers = decodeServers(in);
    (void)renderServers(servers);
  } catch (const quav::base::Error&) {
    // A response that does not read is refused with an error, never anything worse.
  }
  return 0;
}
