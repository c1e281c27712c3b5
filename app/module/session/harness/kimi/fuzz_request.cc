// libFuzzer target of the reading of Kimi's permission asks and forms: any lines, taken as the
// read task takes Kimi's requests by a run whose session is open, are held, answered or
// refused without a crash, each answer one line of JSON, and the pieces a held request shows
// are read from any params without a crash and within their bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/fixture/fuzz_channel.h"
#include "app/module/session/harness/kimi/requests.h"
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
  if (!in) return 0;
  harness::RunSpec spec = fixture::SinkSpec("/w");
  spec.Assist = harness::Assist{};
  spec.Assist->Tools.Name = "quav";
  spec.Assist->Allow = {"search"};
  auto run = std::make_shared<kimi::Krun>(spec, kimi::Config{});
  {
    std::lock_guard lock(run->mu);
    run->session = "s1";
    run->ready = true;
  }
  fixture::ForEachLine(*in, [&](std::string_view line) {
    std::optional<acpclient::Message> m = acpclient::DecodeMessage(line);
    if (!m) return;
    const kimi::PermissionRequest p = kimi::readPermission(m->params);
    const kimi::FormRequest f = kimi::readForm(m->params);
    quav::base::FuzzCheck(f.properties.size() <= kimi::kMaxFormProperties, "too many properties");
    if (std::optional<kimi::FormQuestions> qs = kimi::questionsOf(m->result.value_or(nullptr), f)) {
      quav::base::FuzzCheck(qs->questions.size() >= 1 && qs->questions.size() <= 4,
                            "a form of no or too many questions");
    }
    const kimi::Json args = m->result.value_or(nullptr);
    std::string text = kimi::askText(p.title, args, p.text);
    harness::RequestDetail d = kimi::detail(p.title, args, spec.WorkingDir, p.text);
    quav::base::FuzzCheck(d.Diff.size() <= 2000, "a diff past its bound");
    kimi::planOf(p.text);
    if (!m->hasID) return;
    try {
      run->serve(quav::base::Context(), *m);
    } catch (const quav::base::Error&) {
      // The read task passes over a request its handlers refuse.
    }
    // Answer every open ask, as the person would.
    std::vector<std::string> open;
    {
      std::lock_guard lock(run->mu);
      for (const auto& [id, ask] : run->asks) open.push_back(id);
    }
    for (const std::string& id : open) {
      harness::Answer a;
      a.Choice = "allow";
      try {
        run->Respond(quav::base::Context(), id, a);
      } catch (const quav::base::Error&) {
      }
    }
  });
  run->Close();
  return 0;
}
