/*
 * Lowers a name one decoded character at a time, with no look at its neighbours.
 */
#include "app/module/project/model/model.h"

#include <unicode/uchar.h>

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace quav::project::model {

std::string NameKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (std::string_view rest = name; !rest.empty();) {
    base::Rune r = base::DecodeRune(rest);
    // The size tells a bad byte from a genuine U+FFFD, which is three bytes long and goes through
    // the lowering like the rest.
    if (r.value == base::kRuneError && r.size == 1) {
      key.push_back(rest.front());
    } else {
      base::AppendRune(key, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
    }
    rest.remove_prefix(r.size);
  }
  return key;
}

}  // namespace quav::project::model
