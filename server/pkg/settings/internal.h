// What the values, the declarations and the resolution of settings share; for the files of
// this folder only.
#pragma once

#include <string>

#include "server/pkg/settings/settings.h"

namespace quav::settings::internal {

// Range, allowed values, address form and pattern; the check function is not run.
void Bounds(const Field& f, const SettingValue& v);

// A tree value as compact JSON, in the form tables are written (keys in byte order, HTML-safe).
std::string TreeJSON(const plydoc::Value& v);

// The value a configuration tree gives for the field.
SettingValue FromTree(const Field& f, const plydoc::Value& v);

}  // namespace quav::settings::internal
