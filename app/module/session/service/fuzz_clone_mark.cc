// libFuzzer target of the reader of a clone mark, the file a clone's folder holds: any bytes
// either read as a mark that names a repository or as none, never crash; a mark read is written
// back in the one form and reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/service/clone_mark.h"
#include "base/fuzz_testing.h"

namespace {

using quav::base::FuzzCheck;
using quav::session::service::CloneMark;
using quav::session::service::CloneMarkText;
using quav::session::service::kCloneMarkMax;
using quav::session::service::ParseCloneMark;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader never reads more of the file than this.
  if (size > kCloneMarkMax) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<CloneMark> m = ParseCloneMark(text);
  if (!m) return 0;
  FuzzCheck(!m->Repo.empty(), "a mark without a repository counted");
  const std::string written = CloneMarkText(*m);
  const std::optional<CloneMark> back = ParseCloneMark(written);
  FuzzCheck(back.has_value(), "a written mark does not read");
  FuzzCheck(back->Repo == m->Repo && back->URL == m->URL && back->Via == m->Via &&
                back->FetchFailed == m->FetchFailed,
            "a written mark reads other texts");
  FuzzCheck(back->ClonedAt == m->ClonedAt && back->FetchedAt == m->FetchedAt,
            "a written mark reads other times");
  return 0;
}
