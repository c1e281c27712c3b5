// libFuzzer target of the codex adapter's read path: any lines of the program, given to a run
// at its prompt as its read task would give them (replies, requests, notifications), are taken
// without a crash, and every answer the run writes back is one line of JSON.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/fixture/fuzz_channel.h"
#include "base/fuzz_testing.h"

namespace {

namespace codex = quav::session::harness::codex;
namespace harness = quav::session::harness;
namespace fixture = quav::session::harness::fixture;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fixture::kMaxFuzzInput) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  harness::RunSpec spec;
  spec.Channel = std::make_shared<fixture::FrameSink>();
  spec.WorkingDir = "/";
  auto run = std::make_shared<codex::Srun>(spec, nullptr, quav::base::Duration::zero());
  {
    std::lock_guard lock(run->mu);
    run->thread = "thr";
  }
  fixture::ForEachLine(in, [&](std::string_view line) {
    std::optional<codex::Message> m = codex::DecodeMessage(line);
    if (!m) return;
    try {
      if (m->HasID && m->Method.empty()) {
        run->reply(*m);
      } else if (m->HasID) {
        run->request(run->ctx, m->ID, m->Method, m->Params);
      } else {
        run->notice(*m);
      }
    } catch (const quav::base::Error&) {
      // The read task passes over a message its handlers refuse.
    }
  });
  run->Close();
  return 0;
}
