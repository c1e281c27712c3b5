// The text form of a record of the package that its ToJSON(Writer&, ...) writes.
#pragma once

#include <string>

#include "base/json.h"

namespace plydoc {

// The compact JSON text of x, as ToJSON(Writer&, x) writes it.
template <class T>
std::string JSONText(const T& x) {
  std::string out;
  quav::base::json::Writer w(out);
  ToJSON(w, x);
  return out;
}

}  // namespace plydoc
