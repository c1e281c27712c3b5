// libFuzzer target of the kimi run's readers of Kimi's output: any lines, given to a run as its
// read task would give them (replies to the running turn's prompt, Kimi's requests, session
// updates, text that is not JSON), before and after its session opens, are taken without a
// crash, and every line the run writes back is one line of JSON.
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
namespace acpclient = quav::session::harness::acpclient;
namespace fixture = quav::session::harness::fixture;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string_view> in = fixture::FuzzInput(data, size);
  if (!in || in->empty()) return 0;
  const uint8_t flags = static_cast<uint8_t>(in->front());
  in->remove_prefix(1);
  harness::RunSpec spec = fixture::SinkSpec("/");
  auto run = std::make_shared<kimi::Krun>(spec, kimi::Config{});
  quav::base::Context ctx;
  bool open = false;
  auto openSession = [&] {
    std::lock_guard lock(run->mu);
    run->session = "s";
    run->ready = true;
    run->following = (flags & 2) != 0;
    std::vector<acpclient::Message> kept = std::move(run->early);
    run->early.clear();
    for (const acpclient::Message& m : kept) run->updateLocked(m.params);
    open = true;
  };
  if (flags & 1) openSession();
  fixture::ForEachLine(*in, [&](std::string_view line) {
    if (!open && line == "open") {
      openSession();
      return;
    }
    if (open) {
      bool idle = false;
      {
        std::lock_guard lock(run->mu);
        idle = !run->active;
      }
      if (idle) {
        harness::Input input;
        input.Text = "go";
        try {
          run->Submit(ctx, input);
        } catch (const quav::base::Error&) {
        }
      }
    }
    std::optional<acpclient::Message> m = acpclient::DecodeMessage(line);
    try {
      if (!m) {
        std::lock_guard lock(run->mu);
        run->unreadLocked(line);
        quav::base::FuzzCheck(run->said.size() <= kimi::kSaidMax, "said over its bound");
      } else if (m->hasID && m->method.empty()) {
        std::lock_guard lock(run->mu);
        if (run->active) run->promptReplyLocked(run->active, acpclient::ToReply(*m, true));
      } else if (m->hasID) {
        run->serve(ctx, *m);
      } else {
        // As the read loop takes it: a message chunk read from its line.
        run->readLine(ctx, line);
        std::lock_guard lock(run->mu);
        quav::base::FuzzCheck(run->early.size() <= kimi::kEarlyMax, "early over its bound");
      }
    } catch (const quav::base::Error&) {
      // The read task passes over a message its handlers refuse.
    }
  });
  run->Close();
  return 0;
}
