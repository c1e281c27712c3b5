// libFuzzer target of the release notes' readers: any bytes as a notes document, a note source,
// a summary source, a line of an unwritten-notes file and the sources' archive either fail with
// a base::Error or read; a document that reads writes back to the same, and what reads is worded
// without failing.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fuzz_testing.h"
#include "server/pkg/releasenotes/releasenotes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rn = quav::releasenotes;
  using quav::base::FuzzCheck;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    rn::Notes n = rn::Read(bytes);
    FuzzCheck(rn::Read(rn::Write(n)) == n, "the notes document does not write back the same");
    for (const rn::Release& r : n.Releases) {
      (void)r.Markdown();
      (void)r.Headline("zh");
    }
    (void)rn::Brings(n.Since("v1.0.0"), "en");
  } catch (const quav::base::Error&) {
  }
  try {
    rn::Note note;
    rn::Parse("changes/1.md", bytes, note);
  } catch (const quav::base::Error&) {
  }
  try {
    rn::ParseSummary("release-notes/v1.0.0.md", bytes);
  } catch (const quav::base::Error&) {
  }
  try {
    rn::UnwrittenLine("unwritten", 1, bytes);
  } catch (const quav::base::Error&) {
  }
  (void)rn::NumberOf(bytes);
  (void)rn::SummaryVersion(bytes);
  try {
    std::istringstream in{std::string(bytes)};
    rn::Tree t = rn::ReadTree(in);
    for (const rn::Note& n : t.notes) FuzzCheck(!n.Type.empty(), "a note without a type read");
  } catch (const quav::base::Error&) {
  }
  return 0;
}
