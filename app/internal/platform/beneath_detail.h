// What the confined reads (beneath.cc) and the confined folders (dir.cc) share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "app/internal/platform/beneath.h"

namespace quav::platform {

FileInfo InfoOf(const struct stat& st);

// Throws the failure of op on name: ErrEscapes for EXDEV, else base::ErrnoError "<op> <name>".
[[noreturn]] void Fail(std::string_view op, std::string_view name, int err);

// "<name> is not a regular file", of kind ErrNotRegular.
[[noreturn]] void NotRegular(std::string_view name);

// openat2 below the root with O_CLOEXEC | O_NOFOLLOW added to the flags and RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS to the resolve flags; -1 with errno set on failure (glibc has no wrapper).
int OpenBeneath(int root, std::string_view name, uint64_t flags, uint64_t resolve);

}  // namespace quav::platform
