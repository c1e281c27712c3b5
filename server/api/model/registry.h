// Every record and enumeration of the API model, for code that picks a type by its name or
// goes over all of them: the route table, the command line, the fuzz target, the model's audit.
#pragma once

#include <span>
#include <string_view>

#include "server/api/model/record.h"

namespace quav::api::model {

// In the order of the family files and of the declarations in each (generated).
std::span<const RecordDesc* const> Records();
std::span<const EnumDesc* const> Enums();

// The record or enumeration of that name, or null.
const RecordDesc* FindRecord(std::string_view name);
const EnumDesc* FindEnum(std::string_view name);

}  // namespace quav::api::model
