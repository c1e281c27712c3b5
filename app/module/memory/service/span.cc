// The span cutter.
#include <cstdint>
#include <utility>
#include <vector>

#include "app/module/memory/service/service.h"

namespace quav::memory::service {

std::vector<std::vector<SpanTurn>> CutSpans(const std::vector<SpanTurn>& turns, int64_t bytes,
                                            int64_t turns_max) {
  std::vector<std::vector<SpanTurn>> spans;
  std::vector<SpanTurn> cur;
  int64_t sum = 0;
  auto close = [&] {
    if (cur.empty()) return;
    spans.push_back(std::move(cur));
    cur.clear();
    sum = 0;
  };
  for (const SpanTurn& t : turns) {
    if (!t.Queued || sum + t.Size > bytes || static_cast<int64_t>(cur.size()) >= turns_max) {
      close();
    }
    if (!t.Queued) continue;
    cur.push_back(t);
    sum += t.Size;
  }
  close();
  return spans;
}

}  // namespace quav::memory::service
