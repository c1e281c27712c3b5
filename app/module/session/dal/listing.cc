#include "app/module/session/dal/listing.h"

#include "app/internal/store/store.h"
#include "app/module/session/dal/session_query.h"

namespace quav::session::dal {

std::vector<model::Session> List(store::Tx& tx, const std::vector<model::State>& states,
                                 const std::optional<ListKey>& after, int64_t limit,
                                 const Filter& filter) {
  std::vector<model::Session> out;
  if (states.empty()) return out;
  // The arguments borrow the filter's texts, which outlive the query.
  std::vector<store::Arg> args;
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
  tx.QueryList(internal::ListQuery(states.size(), after.has_value(), filter), args,
               [&](const store::Row& row) { out.push_back(internal::ScanSession(row)); });
  return out;
}

}  // namespace quav::session::dal
