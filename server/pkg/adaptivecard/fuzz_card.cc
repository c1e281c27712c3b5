// libFuzzer target of the card readers: neither ever fails, whatever the text. What they find in
// a text agrees with what they find in the same card decoded by nlohmann (when that decodes it
// and it nests no deeper than our reader allows), and the controls found write as JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "base/json.h"
#include "server/pkg/adaptivecard/adaptivecard.h"

namespace quav::adaptivecard {

bool operator==(const adaptivecard::Choice& a, const adaptivecard::Choice& b) {
  return a.Value == b.Value && a.Title == b.Title;
}
bool operator==(const adaptivecard::Input& a, const adaptivecard::Input& b) {
  return a.ID == b.ID && a.Label == b.Label && a.Type == b.Type && a.Choices == b.Choices;
}
bool operator==(const adaptivecard::Action& a, const adaptivecard::Action& b) {
  return a.Key == b.Key && a.Title == b.Title && a.Verb == b.Verb;
}

}  // namespace quav::adaptivecard

namespace {

namespace adaptivecard = quav::adaptivecard;
using quav::base::FuzzCheck;

// Cards arrive in request bodies, which are decoded up to 1 MiB (httpapi::kDefaultBodyLimit).
constexpr size_t kMaxInput = 1 << 20;

// At most as many containers open at once as the text has brackets.
bool Shallow(std::string_view text) {
  size_t open = 0;
  for (char c : text) open += c == '{' || c == '[';
  return open <= static_cast<size_t>(quav::base::json::kDefaultMaxDepth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  adaptivecard::Controls controls = adaptivecard::Parse(text);
  std::string plain = adaptivecard::Text(text);

  for (const adaptivecard::Action& a : controls.actions) {
    FuzzCheck(!a.Key.empty(), "an action without a key");
  }
  for (const adaptivecard::Input& in : controls.inputs) {
    FuzzCheck(!in.ID.empty(), "an input without an id");
  }
  nlohmann::ordered_json wire = {{"actions", controls.actions}, {"inputs", controls.inputs}};
  (void)wire.dump();  // throws on text that is not UTF-8

  // nlohmann passes over a leading byte order mark, which is no JSON, and takes a NUL for the
  // end of the text.
  if (!Shallow(text) || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos) {
    return 0;
  }
  nlohmann::json card = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (card.is_discarded() || !card.is_object()) return 0;
  adaptivecard::Controls decoded = adaptivecard::Read(card);
  FuzzCheck(decoded.actions == controls.actions, "the actions differ from the decoded card's");
  FuzzCheck(decoded.inputs == controls.inputs, "the inputs differ from the decoded card's");
  FuzzCheck(adaptivecard::TextOf(card) == plain, "the text differs from the decoded card's");
  return 0;
}
