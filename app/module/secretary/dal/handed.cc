#include "app/module/secretary/dal/handed.h"

#include <string>
#include <vector>

#include "app/internal/store/store.h"

namespace quav::secretary::dal {

std::vector<HandedWith> WithSecretary(store::Tx& tx) {
  std::vector<HandedWith> out;
  tx.Query(
      "SELECT ref, title, COALESCE(session, '') FROM secretary_handed WHERE state = 2 ORDER BY "
      "handed_at",
      {}, [&](const store::Row& r) {
        out.push_back(HandedWith{r.Text(0), r.Text(1), r.Text(2)});
      });
  return out;
}

bool AnyQueued(store::Tx& tx) {
  bool found = false;
  tx.Query("SELECT 1 FROM secretary_handed WHERE state = 1 LIMIT 1", {},
           [&](const store::Row&) { found = true; });
  return found;
}

std::string DecidedSeen(store::Tx& tx, std::string_view ref) {
  std::string out;
  tx.Query("SELECT seen FROM secretary_decided WHERE ref = ?", {ref},
           [&](const store::Row& r) { out = r.Text(0); });
  return out;
}

}  // namespace quav::secretary::dal
