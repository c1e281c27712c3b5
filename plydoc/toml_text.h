// The TOML spelling of TOML's date and time values, as a document's tree keeps them and as a
// TOML override writes them back: YYYY-MM-DD, HH:MM:SS with the fraction's trailing zeros (and
// a bare point) dropped, and a date-time's offset as Z or ±HH:MM.
#pragma once

#include <toml++/toml.h>

#include <string>

namespace plydoc {

std::string tomlDate(const toml::date& d);
std::string tomlTime(const toml::time& t);
std::string tomlDateTime(const toml::date_time& dt);

}  // namespace plydoc
