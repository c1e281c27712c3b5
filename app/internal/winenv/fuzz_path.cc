// Command paths of any bytes (the input split at its first NUL into the path and the root):
// the edits never fail (a root holding ";" aside), the install's folder is on the path afterwards
// exactly once among the entries that name it, and a second edit finds nothing to do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/winenv/winenv.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string path(in.substr(0, nul));
  std::string root = nul == std::string_view::npos ? "C:\\q" : std::string(in.substr(nul + 1));
  // A root holding the separator cannot be one entry of the path.
  if (root.find(';') != std::string::npos) return 0;
  using quav::base::FuzzCheck;
  namespace winenv = quav::winenv;

  winenv::Edited once = winenv::CommandPath(path, root);
  winenv::Edited twice = winenv::CommandPath(once.path, root);
  FuzzCheck(!twice.changed && twice.path == once.path, "a second edit changed the path");
  FuzzCheck(!winenv::PathWith(once.path, root + "\\bin").changed, "the bin folder is missing");
  if (!once.changed) FuzzCheck(once.path == path, "an unchanged path differs");

  winenv::Edited without = winenv::PathWithout(path, root);
  FuzzCheck(!winenv::PathWithout(without.path, root).changed, "an entry survived its removal");
  return 0;
}
