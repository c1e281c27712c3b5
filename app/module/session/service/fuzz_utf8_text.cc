// Any bytes and limit through the preview cut: a text is valid UTF-8 without a zero byte, is a
// prefix of the bytes no longer than the limit, is whole when nothing was cut, and ends after a
// line feed when it was cut and the kept bytes held one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/session/service/files.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t limit = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const quav::session::service::Utf8Cut t = quav::session::service::Utf8Text(bytes, limit);
  using quav::base::FuzzCheck;
  FuzzCheck(t.cut == (t.is_text && bytes.size() > limit), "cut set only on a cut text");
  if (!t.is_text) {
    FuzzCheck(t.text.empty(), "no text kept when not text");
    return 0;
  }
  FuzzCheck(t.text.size() <= limit, "longer than the limit");
  FuzzCheck(bytes.substr(0, t.text.size()) == t.text, "not a prefix");
  FuzzCheck(quav::base::ValidUTF8(t.text), "not UTF-8");
  FuzzCheck(t.text.find('\0') == std::string_view::npos, "a zero byte");
  if (!t.cut) FuzzCheck(t.text == bytes, "an uncut text not whole");
  if (t.cut && t.text.find('\n') != std::string::npos) {
    FuzzCheck(t.text.back() == '\n', "a cut text not ending after its last line feed");
  }
  return 0;
}
