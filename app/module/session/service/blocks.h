// The memory blocks of an input: the account memory block (memories the person chose and those
// the account server recalled for the turn) and the device memory block (this device's notes).
// Each is a text of sections, one memory each, headed by its reference and joined by a blank
// line, chosen so that the whole block, tags included, stays within its limit in UTF-16 units.
// What the account block carried is recorded for the turn and the message.
//
// Pure functions, apart from the delivery's device-note read (Delivery::deviceMemory).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/input.h"
#include "app/module/session/model/model.h"
#include "app/port/memory.h"

namespace quav::api {
struct DeviceMemory;
}  // namespace quav::api

namespace quav::session::service {

// The limit of the device memory block, and of an account block whose limit is below 1.
inline constexpr int64_t kDeviceBlockMax = 9500;

// The line that ends a section cut short.
inline constexpr std::string_view kMemoryCut =
    "[cut: the memory block is full; the rest is left out]";

// The memory the account server recalled for one turn: one text per reference.
struct Injection {
  std::string ID;
  std::vector<std::string> Refs;
  std::vector<std::string> Texts;
  std::string Ranking;
};

// One memory of a block.
struct Section {
  std::string ref;                        // its reference
  std::string text;                       // as it stands in the block
  std::shared_ptr<const Injection> from;  // the injection it came from; none when chosen
  bool operator==(const Section&) const = default;
};

// The UTF-16 units a text takes inside a block.
using Measure = std::function<int64_t(std::string_view)>;

// What the account memory block of one input carried.
struct AccountMemory {
  std::optional<harness::Memory> block;        // none: nothing went
  std::optional<model::MessageMemory> memory;  // for the message's memory column
  std::vector<model::TurnInjection> records;   // for the turn, Hook "submit", At unset
  std::vector<std::string> went;               // every reference that went, in block order
};

// The part of a memory reference before its first "@" (the whole reference without one).
std::string MemoryID(std::string_view ref);

// Appends to `out` a section for each chosen memory, then for each pair of the injections
// (null entries skipped), leaving out any memory whose id is in `seen`; marks the ids taken.
void Sections(std::vector<Section>& out, std::set<std::string>& seen,
              const std::vector<port::ChosenMemory>& chosen,
              const std::vector<std::shared_ptr<const Injection>>& injections);

// The leading sections that fit within `limit` after `used` units, each taking its text and a
// separator of 2; then, when `cut` is not empty, the first that does not fit cut after as many
// whole lines as fit beside the cut line, when that keeps its header and at least one line.
std::vector<Section> Fit(const std::vector<Section>& sections, int64_t used, int64_t limit,
                         const Measure& measure, std::string_view cut);

// The account memory block of an input given with the block limit `limit` (below 1: 9500):
// the chosen memories and this input's injections, then of the late injection (which came for
// the previous input) only the memories that neither went with the previous input (`earlier`)
// nor stand in this block. Empty when nothing fits.
AccountMemory MemoryOf(int64_t limit, const std::vector<port::ChosenMemory>& chosen,
                       const std::vector<std::shared_ptr<const Injection>>& injections,
                       const std::shared_ptr<const Injection>& late,
                       const std::vector<std::string>& earlier, std::string_view cut = kMemoryCut);

// The device memory block of these notes (null entries skipped): whole notes, in order, up to
// the first that does not fit in 9500 units; none when no note goes.
std::optional<harness::Memory> DeviceMemoryOf(
    const std::vector<std::shared_ptr<api::DeviceMemory>>& notes);

}  // namespace quav::session::service
