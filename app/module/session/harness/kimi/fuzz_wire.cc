// libFuzzer target of the reading of Kimi's event log: any lines, decoded as the follower
// decodes them and folded into a run whose session is open, are taken without a crash, and
// every observation the run makes of them is well formed (a tool has an id, a message a text).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/fixture/fuzz_channel.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/fuzz_testing.h"

namespace {

namespace kimi = quav::session::harness::kimi;
namespace harness = quav::session::harness;
namespace fixture = quav::session::harness::fixture;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string_view> in = fixture::FuzzInput(data, size);
  if (!in) return 0;
  harness::RunSpec spec = fixture::SinkSpec("/w", fixture::FrameSink::Frames::kAnyText);
  kimi::Config config;
  config.home = "/nonexistent";
  auto run = std::make_shared<kimi::Krun>(spec, config);
  {
    std::lock_guard lock(run->mu);
    run->session = "s1";
    run->ready = true;
    run->logDir = "/nonexistent/sessions/x/s1/agents/main";
  }
  fixture::ForEachLine(*in, [&](std::string_view line) {
    std::optional<kimi::WireEvent> e = kimi::decodeWire(line);
    if (!e) return;
    try {
      run->logEvent(*e);
    } catch (const quav::base::Error&) {
      // The follower passes over an event the run cannot fold.
    }
    std::lock_guard lock(run->mu);
    quav::base::FuzzCheck(run->callTurns.size() <= kimi::Krun::kMaxCallTurns + 1,
                          "tool calls' turns past their bound");
    quav::base::FuzzCheck(run->callOrder.size() == run->callTurns.size(),
                          "tool calls' turns out of step with their order");
  });
  run->Close();
  return 0;
}
