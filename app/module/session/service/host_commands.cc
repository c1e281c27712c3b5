/*
 * Matches words to host commands, gates commands by the harness's features, and splits a slash
 * text into views that point into the caller's text, which must outlive them.
 */
#include "app/module/session/service/host_commands.h"

#include "base/utf8.h"

namespace quav::session::service {

bool HostCommand::named(std::string_view word) const {
  if (word == name) return true;
  for (std::string_view a : aliases) {
    // Unused alias slots are empty; without this check an empty word, as "/" gives, would match
    // them.
    if (!a.empty() && word == a) return true;
  }
  return false;
}

bool HostCommandOn(const HostCommand& c, const harness::Features& f) {
  if (c.name == "fork") return f.Fork;
  if (c.name == "goal") return f.Goals;
  if (c.name == "compact") return f.Compact;
  return true;
}

std::pair<std::string_view, std::string_view> CommandNames(std::string_view text) {
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  std::string_view rest = text;
  while (!rest.empty()) {
    const base::Rune r = base::DecodeRune(rest);
    if (base::IsUnicodeSpace(r.value)) {
      // "/rename  New name " gives at = 6, so the name "rename" and the rest "New name".
      const size_t at = text.size() - rest.size();
      return {text.substr(0, at), base::TrimUnicodeSpace(text.substr(at + r.size))};
    }
    rest.remove_prefix(r.size);
  }
  return {text, {}};
}

}  // namespace quav::session::service
