/*
 * Finds a record or enumeration description by scanning the generated lists in order for an
 * exactly equal name.
 */
#include "server/api/model/registry.h"

namespace quav::api::model {

const RecordDesc* FindRecord(std::string_view name) {
  for (const RecordDesc* d : Records()) {
    if (d->name() == name) return d;
  }
  return nullptr;
}

const EnumDesc* FindEnum(std::string_view name) {
  for (const EnumDesc* d : Enums()) {
    if (d->name() == name) return d;
  }
  return nullptr;
}

}  // namespace quav::api::model
