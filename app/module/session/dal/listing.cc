#include "app/module/session/dal/listing.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session_query.h"

namespace quav::session::dal {
namespace {

// The statement texts of the lists of one or two states, one for each shape of filter and
// keyset, made at first use and kept for the life of the program: a listing is read often and
// its text would otherwise be written out, and hashed by the statement cache, at every call.
constexpr size_t kCachedStates = 2;
constexpr size_t kShapes = kCachedStates * 2 * 2 * 3 * 2 * 2 * 2;

size_t ShapeOf(size_t states, bool after, const Filter& f) {
  size_t subject = !f.Subject.empty() ? 1 : f.NewChat ? 2 : 0;
  size_t shape = states - 1;
  shape = shape * 2 + (after ? 1 : 0);
  shape = shape * 2 + (f.Workdir.empty() ? 0 : 1);
  shape = shape * 3 + subject;
  shape = shape * 2 + (f.Agent.empty() ? 0 : 1);
  shape = shape * 2 + (f.ByPurpose ? 1 : 0);
  shape = shape * 2 + (f.Automated ? 1 : 0);
  return shape;
}

const std::string& CachedListQuery(size_t states, bool after, const Filter& filter) {
  static std::array<std::atomic<const std::string*>, kShapes> texts{};
  std::atomic<const std::string*>& slot = texts[ShapeOf(states, after, filter)];
  if (const std::string* known = slot.load(std::memory_order_acquire)) return *known;
  auto made = std::make_unique<const std::string>(internal::ListQuery(states, after, filter));
  const std::string* expected = nullptr;
  // Two first calls may race: the one stored first serves both.
  if (!slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return *expected;
  }
  return *made.release();
}

}  // namespace

std::vector<model::Session> List(store::Tx& tx, const std::vector<model::State>& states,
                                 const std::optional<ListKey>& after, int64_t limit,
                                 const Filter& filter) {
  std::vector<model::Session> out;
  if (states.empty()) return out;
  // The arguments borrow the filter's texts, which outlive the query: the states, up to four of
  // the filter, three of the key and the limit.
  std::vector<store::Arg> args;
  args.reserve(states.size() + 8);
  for (model::State s : states) args.emplace_back(s);
  if (!filter.Workdir.empty()) args.emplace_back(filter.Workdir);
  if (!filter.Subject.empty()) args.emplace_back(filter.Subject);
  if (!filter.Agent.empty()) args.emplace_back(filter.Agent);
  if (filter.ByPurpose) args.emplace_back(filter.Purpose);
  if (after) {
    args.emplace_back(after->CreatedAt);
    args.emplace_back(after->CreatedAt);
    args.emplace_back(after->ID);
  }
  args.emplace_back(limit);
  std::string fresh;
  const bool cached = states.size() <= kCachedStates;
  if (!cached) fresh = internal::ListQuery(states.size(), after.has_value(), filter);
  const std::string& sql =
      cached ? CachedListQuery(states.size(), after.has_value(), filter) : fresh;
  tx.QueryList(sql, args,
               [&](const store::Row& row) { out.push_back(internal::ScanSession(row)); });
  return out;
}

}  // namespace quav::session::dal
