/*
 * Reads one stored fact for the service's parts, giving an empty string whether the fact is
 * absent, the store is missing or the read throws.
 */
#include "app/module/secretary/service/core.h"

#include <exception>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/state.h"

namespace quav::secretary::service {

std::string Part::stateValue(const std::string& key) {
  if (opt_.Store == nullptr) return "";
  std::string out;
  try {
    opt_.Store->Read([&](store::Tx& tx) { out = dal::StateValue(tx, key); });
  } catch (const std::exception&) {
    return "";
  }
  return out;
}

}  // namespace quav::secretary::service
