// libFuzzer target of the skill files' front matter reader: any text of a size that is read
// gives a name and a description and never a failure, and text that is UTF-8 (as the walk hands
// it over) gives UTF-8 values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/module/session/harness/internal/skillfile/skillfile.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace skillfile = quav::session::harness::skillfile;
  if (size > static_cast<size_t>(skillfile::kMaxSkillBytes)) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  skillfile::FrontMatter fm = skillfile::Front(text);
  if (quav::base::ValidUTF8(text)) {
    quav::base::FuzzCheck(quav::base::ValidUTF8(fm.name), "a name that is not UTF-8");
    quav::base::FuzzCheck(quav::base::ValidUTF8(fm.description), "a description that is not UTF-8");
  }
  return 0;
}
