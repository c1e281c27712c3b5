// How the session rows' JSON columns read back: through the record codec, in the shapes the
// session model declares. Internal to the package.
#pragma once

#include <string_view>

#include "base/record_json.h"

namespace quav::session::dal::internal {

// The stored text as a T, strictly: the whole text strict JSON (one value, UTF-8, surrogates
// paired, numbers in range); members missing or null are empty and unknown ones passed over
// (names match exactly); a member or an element of another kind, a null element included, is
// refused. A T that is an optional value reads null as absent. Throws base::Error
// (json::SyntaxError for a malformed text) whose text names the value as `root`.
template <class T>
T ReadStored(std::string_view text, std::string_view root = "the list") {
  return base::record_json::Decode<T>(
      text,
      {.skip_unknown = true, .strict_text = true, .refuse_null_elements = true, .root = root});
}

}  // namespace quav::session::dal::internal
