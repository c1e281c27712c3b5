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
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quav::fail {
class Reason;
}  // namespace quav::fail

namespace quav::fail::say {

namespace internal {

// A text of a catalogue: where it starts in the pool and how many bytes it has. The generated
// tables hold these rather than pointers so that they stay read-only data, which the loader need
// not write (page by page) when the program starts.
struct Text {
  uint32_t at;
  uint32_t size;
};

// One entry as the tables hold it.
struct Row {
  Text s;
  Text next;
  Text action;
};

// A catalogue's tables: every text in one pool, the keys in ascending byte order and row i
// belonging to key i.
struct Tables {
  std::string_view pool;
  std::span<const Text> keys;
  std::span<const Row> rows;
};

}  // namespace internal

// One entry of a catalogue, viewing the catalogue's constant texts.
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
  constexpr explicit Catalog(internal::Tables tables) : t_(tables) {}

  // The entry of the key; none when the catalogue lacks it.
  std::optional<Sentence> Find(std::string_view key) const;
  // The reason's sentence and next step with their placeholders filled; not found (and both
  // empty) for no reason, an empty key or a key the catalogue lacks.
  Worded Reason(const std::shared_ptr<const fail::Reason>& reason) const;

  // A sentence of the English catalogue, the text alone as the host sent it, worded from this
  // catalogue: the English entry under a key that begins with `keys` whose sentence the text is,
  // its placeholders read back from the text (the entry with the most words of its own when
  // several fit; one of placeholders alone never does). Not found when none fits.
  Worded Again(std::string_view english, std::string_view keys) const;

  // The number of keys; key i, in ascending byte order, and its entry.
  size_t Size() const { return t_.keys.size(); }
  std::string_view Key(size_t i) const { return view(t_.keys[i]); }
  Sentence At(size_t i) const {
    const internal::Row& row = t_.rows[i];
    return Sentence{view(row.s), view(row.next), view(row.action)};
  }

 private:
  std::string_view view(internal::Text t) const { return {t_.pool.data() + t.at, t.size}; }

  // The text with its placeholders filled from the reason's arguments; nested_left counts down
  // the nested reasons that may still be worded by their own sentences.
  std::string fill(std::string_view text, const fail::Reason& reason, int depth,
                   int& nested_left) const;

  internal::Tables t_;
};

// Whether a language as LANG gives it is Chinese: it begins with "zh" in any case. The one rule
// by which the command line chooses its language, for these sentences and for its own words.
bool Chinese(std::string_view lang);

// The catalogue for a language as LANG gives it: the Chinese one when Chinese says so, else the
// English one.
const Catalog& For(std::string_view lang);

}  // namespace quav::fail::say
