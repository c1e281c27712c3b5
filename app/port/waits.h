// The base types the faces' waits name, declared only: the context a wait ends with and the
// signal of a next change.
#pragma once

namespace quav::base {
class Context;
class Signal;
}  // namespace quav::base
