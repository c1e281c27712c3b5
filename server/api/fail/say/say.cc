#include "server/api/fail/say/say.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A sentence cut at its placeholders: the words before, between and after them, and the names.
struct Cut {
  std::vector<std::string_view> words;
  std::vector<std::string_view> names;
  size_t size = 0;  // the bytes of its words
};

Cut CutAt(std::string_view text) {
  Cut c;
  size_t from = 0;
  for (size_t i = text.find('{'); i != std::string_view::npos; i = text.find('{', i)) {
    size_t end;
    if (!fail::internal::PlaceholderAt(text, i, &end)) {
      ++i;
      continue;
    }
    c.words.push_back(text.substr(from, i - from));
    c.names.push_back(text.substr(i + 1, end - i - 1));
    from = i = end + 1;
  }
  c.words.push_back(text.substr(from));
  for (std::string_view w : c.words) c.size += w.size();
  return c;
}

// A text read off the wire may be anything: past this length it is no sentence of the
// catalogue's, and a sentence is given up after this many tries at placing its values.
constexpr size_t kMaxAgain = 8192;
constexpr int kMaxTries = 4096;

// The values of the placeholders when the text has the cut's form: each as short as it can be,
// but the last.
bool Values(const Cut& c, size_t k, std::string_view text, size_t at,
            std::vector<std::string_view>& out, int& tries) {
  const std::string_view next = c.words[k];
  if (k + 1 == c.words.size()) {
    if (text.size() < at + next.size() || !text.ends_with(next)) return false;
    out.push_back(text.substr(at, text.size() - next.size() - at));
    return true;
  }
  for (size_t p = text.find(next, at); p != std::string_view::npos; p = text.find(next, p + 1)) {
    if (--tries < 0) return false;
    out.push_back(text.substr(at, p - at));
    if (Values(c, k + 1, text, p + next.size(), out, tries)) return true;
    out.pop_back();
  }
  return false;
}

std::optional<std::vector<std::string_view>> Fit(const Cut& c, std::string_view text) {
  if (!text.starts_with(c.words.front())) return std::nullopt;
  std::vector<std::string_view> out;
  if (c.names.empty()) {
    if (text.size() != c.words.front().size()) return std::nullopt;
    return out;
  }
  int tries = kMaxTries;
  if (!Values(c, 1, text, c.words.front().size(), out, tries)) return std::nullopt;
  return out;
}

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

Worded Catalog::Again(std::string_view english, std::string_view keys) const {
  if (english.size() > kMaxAgain) return {};
  const Catalog& en = For("en");
  std::string_view key;
  size_t best = 0;
  std::vector<std::pair<std::string_view, std::string_view>> args;
  for (size_t i = 0; i < en.Size(); ++i) {
    if (!en.Key(i).starts_with(keys)) continue;
    Cut c = CutAt(en.At(i).S);
    if (c.size == 0 || c.size <= best) continue;
    std::optional<std::vector<std::string_view>> values = Fit(c, english);
    if (!values) continue;
    key = en.Key(i);
    best = c.size;
    args.clear();
    for (size_t n = 0; n < c.names.size(); ++n) args.emplace_back(c.names[n], (*values)[n]);
  }
  if (key.empty()) return {};
  std::optional<Sentence> entry = Find(key);
  if (!entry) return {};
  // The placeholders of this catalogue's sentence filled from the values read back, the first of
  // a name winning; one it has no value for stays as written.
  Cut mine = CutAt(entry->S);
  std::string out(mine.words.front());
  for (size_t n = 0; n < mine.names.size(); ++n) {
    auto v = std::find_if(args.begin(), args.end(),
                          [&](const auto& a) { return a.first == mine.names[n]; });
    if (v != args.end()) {
      out.append(v->second);
    } else {
      out.append("{").append(mine.names[n]).append("}");
    }
    out.append(mine.words[n + 1]);
  }
  return Worded{std::move(out), "", true};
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
