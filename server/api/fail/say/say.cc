#include "server/api/fail/say/say.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "server/api/fail/fail.h"
#include "server/api/fail/internal.h"
#include "server/api/fail/say/tables.h"

namespace quav::fail::say {

namespace {

// A reason read off the wire is trusted neither to end nor to stay small: past this depth, or
// after this many nested reasons worded for one reason, a nested reason is worded by its
// argument's value (arguments that each nest two reasons would otherwise double the text at
// every level).
constexpr int kMaxDepth = 16;
constexpr int kMaxNested = 64;

}  // namespace

std::optional<Sentence> Catalog::Find(std::string_view key) const {
  auto at =
      std::lower_bound(t_.keys.begin(), t_.keys.end(), key,
                       [this](internal::Text k, std::string_view want) { return view(k) < want; });
  if (at == t_.keys.end() || view(*at) != key) return std::nullopt;
  return At(static_cast<size_t>(at - t_.keys.begin()));
}

Worded Catalog::Reason(const std::shared_ptr<const fail::Reason>& reason) const {
  if (reason == nullptr || reason->Key.empty()) return {};
  std::optional<Sentence> entry = Find(reason->Key);
  if (!entry) return {};
  int nested_left = kMaxNested;
  std::string s = fill(entry->S, *reason, 0, nested_left);
  std::string next = fill(entry->Next, *reason, 0, nested_left);
  return Worded{std::move(s), std::move(next), true};
}

std::string Catalog::fill(std::string_view text, const fail::Reason& reason, int depth,
                          int& nested_left) const {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = text.find('{'); i != std::string_view::npos; i = text.find('{', i)) {
    size_t end;
    if (!fail::internal::PlaceholderAt(text, i, &end)) {
      ++i;
      continue;
    }
    std::string_view name = text.substr(i + 1, end - i - 1);
    auto arg = std::find_if(reason.Args.begin(), reason.Args.end(),
                            [&](const fail::Arg& a) { return a.Name == name; });
    if (arg == reason.Args.end()) {
      i = end + 1;  // no argument of that name: the placeholder stays as written
      continue;
    }
    out.append(text.substr(copied, i - copied));
    std::optional<Sentence> nested;
    if (arg->Part != nullptr && depth < kMaxDepth && nested_left > 0) nested = Find(arg->Part->Key);
    if (nested) {
      --nested_left;
      out.append(fill(nested->S, *arg->Part, depth + 1, nested_left));
    } else {
      out.append(arg->Value);  // inserted text is not scanned again
    }
    copied = i = end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

bool Chinese(std::string_view lang) {
  return lang.size() >= 2 && std::tolower(static_cast<unsigned char>(lang[0])) == 'z' &&
         std::tolower(static_cast<unsigned char>(lang[1])) == 'h';
}

const Catalog& For(std::string_view lang) {
  static const Catalog english(internal::English());
  static const Catalog chinese(internal::Chinese());
  return Chinese(lang) ? chinese : english;
}

}  // namespace quav::fail::say
