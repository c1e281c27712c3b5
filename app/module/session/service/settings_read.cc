/*
 * Reads a session setting in two steps: one fetches a SettingValue by key, the other takes the
 * expected kind out of it or ends the program. The Live functions fetch through the host's face
 * when there is one, the Default functions from the declaration alone. LiveText differs: it turns
 * the value into text with settings::TextOf and checks no kind. Nothing is kept between calls.
 */
#include "app/module/session/service/settings_read.h"

#include <fmt/format.h>

#include <variant>

#include "app/module/session/service/options.h"
#include "app/module/session/settings.h"
#include "app/port/module_settings.h"
#include "base/error.h"
#include "server/pkg/settings/settings.h"

namespace quav::session::service {
namespace {

const settings::SettingValue& Declared(std::string_view key) {
  for (const settings::Field& f : session::Settings()->Fields) {
    if (f.Key == key) return f.Default;
  }
  base::Fatal(fmt::format("settings: session.{} is not declared", key));
}

// The declaration is looked up even when the host's face answers, so an undeclared key ends the
// program in both cases.
settings::SettingValue Read(const Options& o, std::string_view key) {
  const settings::SettingValue& declared = Declared(key);
  if (o.Settings != nullptr) return o.Settings->Live(key).V;
  return declared;
}

// The value comes in by copy so that a string list can be moved out of it. The kind argument only
// words the failure.
template <class T>
T Of(settings::SettingValue v, std::string_view key, std::string_view kind) {
  if (auto* got = std::get_if<T>(&v)) return std::move(*got);
  base::Fatal(fmt::format("settings: session.{} is not {} setting", key, kind));
}

template <class T>
T As(const Options& o, std::string_view key, std::string_view kind) {
  return Of<T>(Read(o, key), key, kind);
}

}  // namespace

bool LiveBool(const Options& o, std::string_view key) { return As<bool>(o, key, "a boolean"); }

int64_t LiveInt(const Options& o, std::string_view key) {
  return As<int64_t>(o, key, "an integer");
}

base::Duration LiveDuration(const Options& o, std::string_view key) {
  return As<base::Duration>(o, key, "a duration");
}

std::string LiveText(const Options& o, std::string_view key) {
  return settings::TextOf(Read(o, key));
}

std::vector<std::string> LiveList(const Options& o, std::string_view key) {
  return As<std::vector<std::string>>(o, key, "a list");
}

int64_t DefaultInt(std::string_view key) { return Of<int64_t>(Declared(key), key, "an integer"); }

base::Duration DefaultDuration(std::string_view key) {
  return Of<base::Duration>(Declared(key), key, "a duration");
}

std::vector<std::string> DefaultList(std::string_view key) {
  return Of<std::vector<std::string>>(Declared(key), key, "a list");
}

std::string BrowseStart(const Options& o) {
  const std::string retired =
      o.ProjectSettings != nullptr ? o.ProjectSettings->Live("browse_start").Text() : "";
  return session::BrowseStartOf(LiveText(o, "browse_start"), retired, "");
}

bool BrowseHidden(const Options& o) {
  // Off here does not override the retired key: either one on is enough.
  if (LiveBool(o, "browse_hidden")) return true;
  if (o.ProjectSettings == nullptr) return false;
  // A retired value that is not a boolean counts as off, while session.browse_hidden of another
  // kind ends the program in LiveBool.
  const settings::SettingValue retired = o.ProjectSettings->Live("browse_hidden").V;
  const auto* on = std::get_if<bool>(&retired);
  return on != nullptr && *on;
}

}  // namespace quav::session::service
