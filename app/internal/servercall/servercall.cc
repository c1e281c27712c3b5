/*
 * Looks operations up in the route table by a linear search and turns a refused answer into an
 * exception to rethrow; a missing operation ends the program instead of throwing.
 */
#include "app/internal/servercall/servercall.h"

#include <fmt/format.h>

#include <exception>
#include <string_view>

#include "base/error.h"

namespace quav::servercall {

const routes::Op& Op(std::string_view service, std::string_view name) {
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name != service) continue;
    for (const routes::Op& op : s.Ops) {
      if (op.Name == name) return op;
    }
  }
  base::Fatal(fmt::format("servercall: the route table has no {}.{}", service, name));
}

std::exception_ptr Refusal(const port::ServerAnswer& answer) {
  return port::Refusal(answer, false);
}

}  // namespace quav::servercall
