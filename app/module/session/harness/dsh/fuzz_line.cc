// libFuzzer target of the dsh adapter's readers of dsh's output: any lines of dsh, given to a
// run in a turn as its read loop would give them (session updates with their config options,
// permission asks, replies that end the turn), and read as a session's reply and a permission
// ask, are taken without a crash; every line the run writes back is one line of JSON, the run
// keeps within its bounds, and the notifications that come in a row keep the same texts whether
// they are taken together or one by one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A run in its first turn.
std::shared_ptr<dsh::DshRun> Open() {
  harness::RunSpec spec = fixture::SinkSpec("/");
  auto run = std::make_shared<dsh::DshRun>(spec, nullptr, quav::base::Duration::zero(), "",
                                           rpcjson::Json::array());
  {
    std::lock_guard lock(run->mu);
    run->session = "s1";
  }
  Submit(*run);
  return run;
}

// What a run keeps of the running turn's messages.
std::optional<std::map<std::string, std::string>> Texts(dsh::DshRun& run) {
  std::lock_guard lock(run.mu);
  if (!run.active) return std::nullopt;
  return run.active->texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string_view> in = fixture::FuzzInput(data, size);
  if (!in) return 0;
  // The notifications in a row are given to `run` together, as the read loop gives those that
  // wait at once, and to `alone` one by one: both keep the same texts.
  std::shared_ptr<dsh::DshRun> run = Open();
  std::shared_ptr<dsh::DshRun> alone = Open();
  const quav::base::Context ctx;
  std::vector<std::string_view> together;
  auto flush = [&] {
    try {
      run->readLines(ctx, together);
    } catch (const std::exception&) {
      // As below.
    }
    together.clear();
    quav::base::FuzzCheck(Texts(*run) == Texts(*alone),
                          "chunks taken together keep other texts than one by one");
  };
  fixture::ForEachLine(*in, [&](std::string_view line) {
    std::optional<acpclient::Message> m = acpclient::DecodeMessage(line);
    if (!m) return;
    if (!m->hasID) {
      try {
        alone->readLine(ctx, line);
      } catch (const std::exception&) {
        // The read loop passes over a message its handlers refuse.
      }
      together.push_back(line);
      return;
    }
    flush();
    for (dsh::DshRun* r : {run.get(), alone.get()}) {
      try {
        if (m->method.empty()) {
          // A reply: read as the session's, and as the end of the running turn.
          if (m->result) dsh::ReadSessionReply(*m->result);
          {
            std::lock_guard lock(r->mu);
            if (r->active) r->promptReplyLocked(r->active, acpclient::ToReply(*m, false));
          }
          Submit(*r);
        } else {
          dsh::ReadPermissionAsk(m->params);
          r->serve(ctx, *m);
          const std::string key = harness::acp::RequestID(rpcjson::Encode(m->id));
          harness::Answer allow;
          allow.Choice = "allow";
          r->Respond(ctx, key, allow);
        }
      } catch (const std::exception&) {
        // The read loop passes over a message its handlers refuse.
      }
      std::lock_guard lock(r->mu);
      quav::base::FuzzCheck(r->calls.size() <= dsh::kMaxCalls, "calls over their bound");
      quav::base::FuzzCheck(r->asks.size() <= dsh::kMaxAsks, "asks over their bound");
      if (r->active) {
        quav::base::FuzzCheck(r->active->order.size() <= dsh::kMaxMessages,
                              "messages over their bound");
      }
    }
  });
  flush();
  run->Close();
  alone->Close();
  return 0;
}
