// libFuzzer target of the card frame: whatever another person wrote into a card's ref, title or
// body, the batch holds exactly the frames it made: one opening and one closing card tag, no
// left-out line, and only the open list's own tags.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/secretary/service/cards.h"
#include "base/fuzz_testing.h"

namespace {

namespace service = quav::secretary::service;
using quav::base::FuzzCheck;

// A card is at most one batch's worth of characters, in bytes of up to four each.
constexpr size_t kMaxInput = 4 * 12000;

size_t Tags(std::string_view text, std::string_view tag) {
  size_t n = 0;
  for (size_t i = 0; i + tag.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < tag.size() && std::tolower(static_cast<unsigned char>(text[i + k])) ==
                                 static_cast<unsigned char>(tag[k])) {
      ++k;
    }
    if (k == tag.size()) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // ref, title and body, split at the first two zero bytes.
  const size_t a = in.find('\0');
  const size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  service::Card c;
  c.Kind = "chat";
  c.Ref = std::string(in.substr(0, a));
  c.Version = "1";
  if (a != std::string_view::npos) c.Title = std::string(in.substr(a + 1, b - a - 1));
  if (b != std::string_view::npos) c.Body = std::string(in.substr(b + 1));
  const service::ComposedBatch got = service::ComposeBatch({c}, {}, "<open>\n</open>");
  FuzzCheck(got.Given.size() == 1, "the first card always goes");
  FuzzCheck(Tags(got.Text, "<card") == 1, "one opening frame");
  FuzzCheck(Tags(got.Text, "</card") == 1, "one closing frame");
  FuzzCheck(Tags(got.Text, "<left") == 0 && Tags(got.Text, "</left") == 0, "no left-out line");
  FuzzCheck(Tags(got.Text, "<open") == 1 && Tags(got.Text, "</open") == 1, "the open list's own");
  FuzzCheck(got.Text.find('\n') != std::string::npos &&
                got.Text.substr(0, got.Text.find('\n')).find('\r') == std::string::npos,
            "the frame is one line");
  return 0;
}
