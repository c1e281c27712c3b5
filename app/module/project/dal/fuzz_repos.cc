// Any text as a project's repos column: it reads as a list, empty for a text that is not one,
// never a failure, the same with or without the plain reading of what the column holds; the list
// written and read again settles after one round (the times to the millisecond, the texts as the
// reader decoded them).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/module/project/dal/dal.h"
#include "base/fuzz_testing.h"

namespace {

// A column holds what the service wrote; a cell of more than 1 MiB is no repos list.
constexpr size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dal = quav::project::dal;
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<quav::project::model::Repo> read = dal::ReposOf(text);
  quav::base::FuzzCheck(read == dal::internal::ReposRead(text),
                        "the plain reading differs from the JSON reader's");
  const std::vector<quav::project::model::Repo> once = dal::ReposOf(dal::ReposJSON(read));
  quav::base::FuzzCheck(once.size() == read.size(), "a written list reads with another length");
  quav::base::FuzzCheck(dal::ReposOf(dal::ReposJSON(once)) == once,
                        "a written list does not settle");
  return 0;
}
