#include "app/module/session/service/blocks.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stop_token>
#include <utility>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/settings_read.h"
#include "app/port/memory.h"
#include "base/queue.h"
#include "server/api/model/device_memory.h"

namespace quav::session::service {

namespace {

constexpr std::string_view kSeparator = "\n\n";

int64_t Units(std::string_view text) { return harness::MemoryUnits(text); }

std::string Joined(const std::vector<Section>& sections) {
  std::string out;
  for (const Section& s : sections) {
    if (!out.empty()) out += kSeparator;
    out += s.text;
  }
  return out;
}

// The prefix of `text` through its first `lines` lines, a line feed and the cut line.
std::string CutAfter(std::string_view text, const std::vector<size_t>& ends, size_t lines,
                     std::string_view cut) {
  std::string out(lines == 0 ? std::string_view() : text.substr(0, ends[lines - 1]));
  out += '\n';
  out += cut;
  return out;
}

// A record that collects the references of one injection as its sections go.
void Record(model::TurnInjection& rec, const Injection* from, const std::string& ref) {
  if (from != nullptr) {
    rec.InjectionID = from->ID;
    rec.Ranking = from->Ranking;
  }
  rec.Refs.push_back(ref);
}

}  // namespace

std::string MemoryID(std::string_view ref) {
  return std::string(ref.substr(0, std::min(ref.find('@'), ref.size())));
}

void Sections(std::vector<Section>& out, std::set<std::string>& seen,
              const std::vector<port::ChosenMemory>& chosen,
              const std::vector<std::shared_ptr<const Injection>>& injections) {
  for (const port::ChosenMemory& m : chosen) {
    if (!seen.insert(MemoryID(m.Ref)).second) continue;
    std::string text = "[" + m.Ref + "]";
    if (!m.Title.empty()) text += " " + m.Title;
    text += "\n";
    text += m.Text;
    out.push_back(Section{m.Ref, std::move(text), nullptr});
  }
  for (const std::shared_ptr<const Injection>& inj : injections) {
    if (!inj) continue;
    const size_t pairs = std::min(inj->Refs.size(), inj->Texts.size());
    for (size_t j = 0; j < pairs; ++j) {
      const std::string& ref = inj->Refs[j];
      if (!seen.insert(MemoryID(ref)).second) continue;
      out.push_back(Section{ref, "[" + ref + "]\n" + inj->Texts[j], inj});
    }
  }
}

std::vector<Section> Fit(const std::vector<Section>& sections, int64_t used, int64_t limit,
                         const Measure& measure, std::string_view cut) {
  std::vector<Section> out;
  for (const Section& s : sections) {
    const int64_t units = measure(s.text);
    if (used + units + 2 <= limit) {
      used += units + 2;
      out.push_back(s);
      continue;
    }
    if (cut.empty()) break;
    // Cuts fall only at line feeds, so no character, and no surrogate pair, is split.
    std::vector<size_t> ends;
    for (size_t from = 0;;) {
      const size_t at = s.text.find('\n', from);
      if (at == std::string::npos) {
        ends.push_back(s.text.size());
        break;
      }
      ends.push_back(at);
      from = at + 1;
    }
    // The most leading lines that fit beside the cut line, by bisection: the longer the prefix,
    // the more units it takes.
    std::optional<size_t> best;
    size_t lo = 0;
    size_t hi = ends.size() - 1;
    while (lo <= hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (used + measure(CutAfter(s.text, ends, mid, cut)) + 2 <= limit) {
        best = mid;
        lo = mid + 1;
      } else {
        if (mid == 0) break;
        hi = mid - 1;
      }
    }
    // The header alone says nothing of the memory.
    if (best && *best >= 2)
      out.push_back(Section{s.ref, CutAfter(s.text, ends, *best, cut), s.from});
    break;
  }
  return out;
}

AccountMemory MemoryOf(int64_t limit, const std::vector<port::ChosenMemory>& chosen,
                       const std::vector<std::shared_ptr<const Injection>>& injections,
                       const std::shared_ptr<const Injection>& late,
                       const std::vector<std::string>& earlier, std::string_view cut) {
  std::vector<Section> all;
  std::set<std::string> seen;
  Sections(all, seen, chosen, injections);
  // A late injection never repeats what went with the previous input, nor what stands here.
  for (const std::string& ref : earlier) seen.insert(MemoryID(ref));
  if (late) Sections(all, seen, {}, {late});

  // The frame is taken at its widest, the longest source with the widest injection id, so that
  // the block fits whichever of them it ends up with. The width is the frame's own measure, as
  // an id's escaped characters take more units than their bytes.
  harness::Memory probe;
  probe.Source = "chosen+recall";
  int64_t frame = harness::Frame(probe);
  auto widen = [&](const std::shared_ptr<const Injection>& inj) {
    if (!inj) return;
    probe.InjectionID = inj->ID;
    frame = std::max<int64_t>(frame, harness::Frame(probe));
  };
  for (const std::shared_ptr<const Injection>& inj : injections) widen(inj);
  widen(late);
  const int64_t max = limit < 1 ? kDeviceBlockMax : limit;

  // The first section has no separator before it.
  const std::vector<Section> fit = Fit(all, frame - 2, max, Units, cut);
  AccountMemory out;
  if (fit.empty()) return out;

  const Injection* primary = nullptr;
  for (const std::shared_ptr<const Injection>& inj : injections) {
    if (inj) {
      primary = inj.get();
      break;
    }
  }
  model::MessageMemory memory;
  model::TurnInjection first;
  model::TurnInjection last;
  std::vector<std::pair<const Injection*, model::TurnInjection>> others;
  for (const Section& s : fit) {
    out.went.push_back(s.ref);
    const Injection* from = s.from.get();
    if (from == nullptr) {
      memory.Chosen.push_back(s.ref);
      Record(first, nullptr, s.ref);
      continue;
    }
    memory.Recalled.push_back(s.ref);
    if (from == late.get()) {
      Record(last, from, s.ref);
    } else if (from == primary) {
      Record(first, from, s.ref);
    } else {
      auto it = std::find_if(others.begin(), others.end(),
                             [&](const auto& o) { return o.first == from; });
      if (it == others.end()) it = others.emplace(others.end(), from, model::TurnInjection{});
      Record(it->second, from, s.ref);
    }
  }
  auto keep = [&](model::TurnInjection rec) {
    if (rec.Refs.empty()) return;
    rec.Hook = "submit";
    out.records.push_back(std::move(rec));
  };
  keep(first);
  for (const auto& o : others) keep(o.second);
  keep(last);

  memory.InjectionID = first.InjectionID;
  if (memory.InjectionID.empty() && !others.empty())
    memory.InjectionID = others.front().second.InjectionID;
  if (memory.InjectionID.empty()) memory.InjectionID = last.InjectionID;

  harness::Memory block;
  block.Text = Joined(fit);
  block.Refs = out.went;
  block.InjectionID = memory.InjectionID;
  block.Limit = static_cast<int>(limit);
  block.Source = memory.Recalled.empty() ? "chosen"
                 : memory.Chosen.empty() ? "recall"
                                         : "chosen+recall";
  out.block = std::move(block);
  out.memory = std::move(memory);
  return out;
}

std::optional<harness::Memory> DeviceMemoryOf(
    const std::vector<std::shared_ptr<api::DeviceMemory>>& notes) {
  std::vector<Section> all;
  for (const std::shared_ptr<api::DeviceMemory>& n : notes) {
    if (!n) continue;
    // The blank after "]" stands even without a title.
    all.push_back(Section{"", "[" + n->ID + "] " + n->Title + "\n" + n->Text, nullptr});
  }
  harness::Memory block;
  block.Source = "device";
  // Notes go whole or not at all: there is no cut line.
  const std::string text = Joined(Fit(all, harness::Frame(block) - 2, kDeviceBlockMax, Units, ""));
  if (text.empty()) return std::nullopt;
  block.Text = text;
  block.Limit = static_cast<int>(kDeviceBlockMax);
  return block;
}

// ---- the delivery's side ----

int64_t Delivery::memoryBlockMax() const {
  const int64_t set = LiveInt(opt_, "memory_block_max");
  return set > 0 ? set : 0;
}

std::function<std::optional<harness::Memory>()> Delivery::deviceMemory(const base::Context& ctx,
                                                                       const std::string& folder,
                                                                       bool wanted) {
  using Block = std::optional<harness::Memory>;
  port::SessionMemory* const notes = opt_.Memories;
  const base::Duration wait = LiveDuration(opt_, "device_memory_wait");
  auto none = [] { return Block(); };
  if (!wanted || ctx.Done() || notes == nullptr || wait <= base::Duration::zero()) return none;

  const base::Context limited = ctx.On(*clock_).WithTimeout(wait);
  auto slot = std::make_shared<base::Queue<Block>>(1);
  // Requested once the block was taken or given up on: a read still under way ends then.
  auto taken = std::make_shared<std::stop_source>();
  const bool started = tasks_.Start([limited, slot, taken, notes, folder](std::stop_token stop) {
    // The read ends with the caller, the service's stop, or the taker giving up.
    std::stop_source ended;
    auto end = [&ended] { ended.request_stop(); };
    std::stop_callback by_caller(limited.stop(), end);
    std::stop_callback by_service(stop, end);
    std::stop_callback by_taker(taken->get_token(), end);
    const base::Context read = limited.WithStop(ended.get_token());
    std::vector<std::shared_ptr<api::DeviceMemory>> got;
    for (api::DeviceMemoryScope scope :
         {api::DeviceMemoryScope::DEVICE, api::DeviceMemoryScope::DIRECTORY}) {
      if (read.Done()) break;
      api::RecallDeviceMemoriesRequest req;
      req.Scope = scope;
      if (scope == api::DeviceMemoryScope::DIRECTORY) {
        if (folder.empty()) break;
        req.Workdir = folder;
      }
      try {
        std::shared_ptr<api::RecallDeviceMemoriesResult> res =
            notes->RecallDeviceMemories(read, req);
        if (res) {
          const auto& items = res->GetItems();
          got.insert(got.end(), items.begin(), items.end());
        }
      } catch (...) {
        // A scope that cannot be read is left out; the other may still give notes.
      }
    }
    Block block;
    if (!read.Done()) {
      try {
        block = DeviceMemoryOf(got);
      } catch (...) {
        // Out of memory at worst: the input goes without device notes.
      }
    }
    slot->TryPush(std::move(block));
  });
  if (!started) return none;
  return [limited, slot, taken] {
    std::optional<Block> got = slot->TryPop();
    if (!got) got = slot->Pop(limited);
    taken->request_stop();
    return got ? std::move(*got) : Block();
  };
}

}  // namespace quav::session::service
