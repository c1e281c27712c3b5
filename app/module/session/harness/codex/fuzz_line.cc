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
#include "base/fuzz_testing.h"

namespace {

namespace codex = quav::session::harness::codex;
namespace harness = quav::session::harness;

// Inputs beyond this are not worth the time of one run.
constexpr size_t kMaxInput = 1 << 20;

// Takes every line the run writes and checks it.
class Sink : public harness::LineChannel {
 public:
  harness::Receiver<std::string> Lines(const quav::base::Context&) override { return {}; }
  void Send(const quav::base::Context&, std::string_view line) override {
    quav::base::FuzzCheck(line.find('\n') == std::string_view::npos, "a line break in a frame");
    quav::base::FuzzCheck(codex::Parse(line).has_value(), "a frame that is not JSON");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  harness::RunSpec spec;
  spec.Channel = std::make_shared<Sink>();
  spec.WorkingDir = "/";
  auto run = std::make_shared<codex::Srun>(spec, nullptr, quav::base::Duration::zero());
  {
    std::lock_guard lock(run->mu);
    run->thread = "thr";
  }
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    std::optional<codex::Message> m = codex::DecodeMessage(line);
    if (!m) continue;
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
  }
  run->Close();
  return 0;
}
