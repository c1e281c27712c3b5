// A part of a module as it stands at each call, for the faces a host hands out before the module
// that implements them is built.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace quav::port {

// The part the module found holds, kept alive by the module; null before the module exists or
// while it holds none.
template <class Module, class Part>
std::function<std::shared_ptr<Part>()> PartFound(std::function<std::shared_ptr<Module>()> find,
                                                 std::unique_ptr<Part> Module::*part) {
  return [find = std::move(find), part]() -> std::shared_ptr<Part> {
    std::shared_ptr<Module> m = find();
    if (!m || !((*m).*part)) return nullptr;
    return std::shared_ptr<Part>(m, ((*m).*part).get());
  };
}

}  // namespace quav::port
