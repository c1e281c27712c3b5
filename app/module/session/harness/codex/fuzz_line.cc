// libFuzzer target of the codex adapter's read path: any lines of the program, given to a run
// at its prompt as its read task would give them (replies, requests, notifications), are taken
// without a crash, and every answer the run writes back is one line of JSON; the read task's
// decode of a line is the whole decode, but for the params' tree it leaves to be made later, and
// a delta's reading of the params gives the same members as the whole reading, as does the one
// pass over a delta's line wherever it reads one.
#include <cstddef>
#include <cstdint>
#include <deque>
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
  std::optional<std::string_view> in = fixture::FuzzInput(data, size);
  if (!in) return 0;
  harness::RunSpec spec = fixture::SinkSpec("/");
  auto run = std::make_shared<codex::AppServerRun>(spec, nullptr, quav::base::Duration::zero());
  {
    std::lock_guard lock(run->mu);
    run->thread = "thr";
  }
  codex::DeltaNotice d;
  std::deque<std::string> lines;
  fixture::ForEachLine(*in, [&](std::string_view line) {
    lines.emplace_back(line);
    std::optional<codex::Message> m = codex::DecodeReadMessage(line);
    // The read task's message is the whole one, its params' tree made only when wanted.
    std::optional<codex::Message> whole = codex::DecodeMessage(line);
    quav::base::FuzzCheck(m.has_value() == whole.has_value(), "one decode refused the line");
    // A delta's line read in one pass gives what the whole decode gives of it.
    if (codex::ReadDeltaLine(line, d)) {
      std::optional<codex::Event> e =
          whole ? codex::ReadDeltaParams(whole->ParamsText) : std::nullopt;
      quav::base::FuzzCheck(
          whole && !whole->HasID && codex::DeltaMethod(whole->Method) &&
              d.Method == whole->Method &&
              d.Output == (whole->Method == "item/commandExecution/outputDelta") && e &&
              d.ThreadID == e->ThreadID && d.TurnID == e->TurnID && d.RootTurnID == e->RootTurnID &&
              d.ParentThreadID == e->ParentThreadID && d.ItemID == e->ItemID && d.Delta == e->Delta,
          "a delta's line read in one pass differs from the whole decode");
    }
    if (!m) return;
    quav::base::FuzzCheck(
        m->HasID == whole->HasID && m->ID == whole->ID && m->IDNumber == whole->IDNumber &&
            m->Method == whole->Method && m->ParamsText == whole->ParamsText &&
            codex::ParamsTree(*m) == whole->Params && m->Result == whole->Result &&
            m->Error.has_value() == whole->Error.has_value() &&
            (!m->Error ||
             (m->Error->Code == whole->Error->Code && m->Error->Message == whole->Error->Message)),
        "the read task's message differs from the whole one");
    quav::base::FuzzCheck(m->Params.is_null() || m->Params == whole->Params,
                          "the read task's params differ");
    // A delta's reading of the params gives what the whole reading gives of a delta's members.
    std::optional<codex::Event> event = codex::ReadEventParams(m->ParamsText);
    std::optional<codex::Event> delta = codex::ReadDeltaParams(m->ParamsText);
    quav::base::FuzzCheck(
        event.has_value() == delta.has_value() &&
            (!event || (event->ThreadID == delta->ThreadID && event->TurnID == delta->TurnID &&
                        event->RootTurnID == delta->RootTurnID &&
                        event->ParentThreadID == delta->ParentThreadID &&
                        event->Turn.has_value() == delta->Turn.has_value() &&
                        event->ItemID == delta->ItemID && event->Item == delta->Item &&
                        event->Delta == delta->Delta)),
        "a delta's reading differs from the whole one");
  });
  // All at once, as the read task takes the lines that wait: message deltas of one item that
  // come in a row are applied as one.
  codex::LineRoom room;
  run->takeAll(lines, room);
  run->Close();
  return 0;
}
