// What the values, the declarations and the resolution of settings share; for the files of
// this folder only.
#pragma once

#include <string>
#include <string_view>

#include "server/pkg/settings/settings.h"

namespace quav::settings::internal {

// The byte order of two short names, spelled out for the reason SameName is.
constexpr bool NameBefore(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Range, allowed values, address form and pattern; the check function is not run.
void Bounds(const Field& f, const SettingValue& v);

// A tree value as compact JSON, in the form tables are written (keys in byte order, HTML-safe).
std::string TreeJSON(const plydoc::Value& v);

// The value a configuration tree gives for the field.
SettingValue FromTree(const Field& f, const plydoc::Value& v);

}  // namespace quav::settings::internal
