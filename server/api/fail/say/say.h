// The failure sentences: how the command line words a typed failure for a person, in English or
// in Chinese.
//
// Each reason key has a sentence, an optional next step and an optional action word in both
// languages; the sentences' {name} placeholders take the reason's arguments, and an argument
// that holds a nested reason takes that reason's own sentence. The tables are generated from
// sentences/*.tsv at build time and are constant: nothing is built when the program starts, and
// both catalogues may be read from any thread.
//
//   auto said = say::For(lang).Reason(error.Reason());
//   if (said.Found) ... said.S, said.Next ...
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quav::fail {
class Reason;
}  // namespace quav::fail

namespace quav::fail::say {

// One entry of a catalogue.
struct Sentence {
  std::string_view S;     // the sentence, with {name} placeholders
  std::string_view Next;  // the next step, with placeholders; empty for most keys
  // "retry", "wait", "open_settings", "sign_in", "check_server", "update", or empty.
  std::string_view Action;
};

// A reason worded from a catalogue.
struct Worded {
  std::string S;
  std::string Next;
  bool Found = false;
};

// The sentences of one language by reason key.
class Catalog {
 public:
  constexpr Catalog(std::span<const std::string_view> keys, std::span<const Sentence> sentences)
      : keys_(keys), sentences_(sentences) {}

  // The entry of the key; null when the catalogue lacks it.
  const Sentence* Find(std::string_view key) const;
  // The reason's sentence and next step with their placeholders filled; not found (and both
  // empty) for no reason, an empty key or a key the catalogue lacks.
  Worded Reason(const std::shared_ptr<const fail::Reason>& reason) const;

  std::span<const std::string_view> Keys() const { return keys_; }
  std::span<const Sentence> Sentences() const { return sentences_; }

 private:
  // The text with its placeholders filled from the reason's arguments; nested_left counts down
  // the nested reasons that may still be worded by their own sentences.
  std::string fill(std::string_view text, const fail::Reason& reason, int depth,
                   int& nested_left) const;

  std::span<const std::string_view> keys_;  // ascending byte order
  std::span<const Sentence> sentences_;     // entry i belongs to keys_[i]
};

// The catalogue for a language as LANG gives it: the Chinese one when it begins with "zh" in any
// case, else the English one.
const Catalog& For(std::string_view lang);

}  // namespace quav::fail::say
