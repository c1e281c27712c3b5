// Any text as a skill listing's cursor: it is refused with the listing's own refusal, or it reads
// as a cursor of the listing asked, which written and read again is the same cursor. The first
// byte picks the listing's ids: none, a project's, or a subject's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/project/service/skill_cursor.h"
#include "base/fuzz_testing.h"
#include "server/api/fail/fail.h"

namespace {

// A cursor comes in a request's query, and the request line and header take at most 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace service = quav::project::service;
  using quav::base::FuzzCheck;
  if (size < 1 || size > kMaxInput) return 0;
  static const std::string kProject = "pr_" + std::string(32, 'a');
  static const std::string kSubject = "sj_" + std::string(32, 'b');
  const unsigned level = data[0] % 3u;
  const std::string_view project = level == 0 ? std::string_view() : std::string_view(kProject);
  const std::string_view subject = level == 2 ? std::string_view(kSubject) : std::string_view();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  service::SkillCursor c;
  try {
    c = service::ReadSkillCursor(text, project, subject);
  } catch (const quav::fail::Error& e) {
    FuzzCheck(e.Key() == "project.cursor_not_from_listing", "another refusal");
    return 0;
  }
  const std::string again = service::EncodeSkillCursor(c);
  service::SkillCursor back = service::ReadSkillCursor(again, project, subject);
  FuzzCheck(back.ID == c.ID && back.Project == c.Project && back.Subject == c.Subject,
            "a written cursor reads as another");
  FuzzCheck(service::EncodeSkillCursor(back) == again, "a written cursor writes as another");
  return 0;
}
