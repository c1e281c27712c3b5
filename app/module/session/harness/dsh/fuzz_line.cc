// libFuzzer target of the dsh adapter's readers of dsh's output: any lines of dsh, given to a
// run in a turn as its read loop would give them (session updates with their config options,
// permission asks, replies that end the turn), and read as a session's reply and a permission
// ask, are taken without a crash; every line the run writes back is one line of JSON, and the
// run keeps within its bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/dsh/run.h"
#include "app/module/session/harness/fixture/fuzz_channel.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/fuzz_testing.h"

namespace {

namespace dsh = quav::session::harness::dsh;
namespace harness = quav::session::harness;
namespace acpclient = quav::session::harness::acpclient;
namespace fixture = quav::session::harness::fixture;
namespace rpcjson = quav::session::harness::rpcjson;

void Submit(dsh::DshRun& run) {
  harness::Input in;
  in.Text = "go";
  in.Memory = harness::Memory{"m", {"r"}, "inj", "recall", 0};
  try {
    run.Submit(quav::base::Context(), in);
  } catch (const std::exception&) {
    // A turn is running already.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string_view> in = fixture::FuzzInput(data, size);
  if (!in) return 0;
  harness::RunSpec spec = fixture::SinkSpec("/");
  auto run = std::make_shared<dsh::DshRun>(spec, nullptr, quav::base::Duration::zero(), "",
                                           rpcjson::Json::array());
  {
    std::lock_guard lock(run->mu);
    run->session = "s1";
  }
  Submit(*run);
  const quav::base::Context ctx;
  fixture::ForEachLine(*in, [&](std::string_view line) {
    std::optional<acpclient::Message> m = acpclient::DecodeMessage(line);
    if (!m) return;
    try {
      if (m->hasID && m->method.empty()) {
        // A reply: read as the session's, and as the end of the running turn.
        if (m->result) dsh::ReadSessionReply(*m->result);
        {
          std::lock_guard lock(run->mu);
          if (run->active) run->promptReplyLocked(run->active, acpclient::ToReply(*m, false));
        }
        Submit(*run);
      } else if (m->hasID) {
        dsh::ReadPermissionAsk(m->params);
        run->serve(ctx, *m);
        const std::string key = harness::acp::RequestID(rpcjson::Encode(m->id));
        harness::Answer allow;
        allow.Choice = "allow";
        run->Respond(ctx, key, allow);
      } else {
        // As the read loop takes it: a message chunk read from its line.
        run->readLine(ctx, line);
      }
    } catch (const std::exception&) {
      // The read loop passes over a message its handlers refuse.
    }
    std::lock_guard lock(run->mu);
    quav::base::FuzzCheck(run->calls.size() <= dsh::kMaxCalls, "calls over their bound");
    quav::base::FuzzCheck(run->asks.size() <= dsh::kMaxAsks, "asks over their bound");
    if (run->active) {
      quav::base::FuzzCheck(run->active->order.size() <= dsh::kMaxMessages,
                            "messages over their bound");
    }
  });
  run->Close();
  return 0;
}
