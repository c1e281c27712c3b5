// libFuzzer target of what the copy's search reads from a local client and from the copy: a
// query's terms never fail and are lower-cased and non-empty, the text a term was read from
// matches it, and a snippet cut from any text with them never fails and keeps within its window.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/records/service/search.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"

namespace {

using quav::base::FuzzCheck;
namespace records = quav::records::service;

// A query is at most 200 characters; a message body is at most what a frame holds.
constexpr size_t kMaxInput = 1 << 16;
// The window's characters, the two ellipses and a pair of marks for every character at most.
constexpr size_t kMaxSnippetRunes = 160 + 2 + 2 * 160;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view query = in.substr(0, std::min<size_t>(cut, 800));
  const std::string_view text = cut == std::string_view::npos ? in : in.substr(cut + 1);

  const records::Terms t = records::terms(query);
  for (const auto* list : {&t.find, &t.leaveOut}) {
    for (const std::string& term : *list) {
      FuzzCheck(!term.empty(), "an empty term");
      FuzzCheck(records::lowered(term) == term, "a term not lower-cased");
    }
  }
  if (t.leaveOut.empty() && !t.find.empty()) {
    std::string joined;
    for (const std::string& term : t.find) joined += term + " ";
    FuzzCheck(records::matches(joined, t), "the terms do not match their own text");
  }
  const std::string cut_text = records::snippet(text, t.find);
  FuzzCheck(quav::base::RuneCount(cut_text) <= kMaxSnippetRunes, "a snippet past its window");
  FuzzCheck(records::snippet(text, t.find) == cut_text, "a snippet cut twice differs");
  return 0;
}
