// Release notes: the notes document (notes.json) that every release carries for the people who
// update to it, the two source forms it is made from (changes/<pr>.md, one note per merged pull
// request, and release-notes/<version>.md, a release's own summary), the reader of the sources'
// archive (changes.tar), the making of a new document from the sources and the last published
// one, and the wording of releases in Chinese and English.
//
// Pure functions over values: nothing here keeps state or touches a file. Text limits are counted
// in characters (code points), not bytes. Every failure's text begins with the file concerned
// ("notes.json", "changes.tar" or the source's path) and names the rule broken.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_json.h"

namespace quav::releasenotes {

// The note types in their order, for sorting and wording: action, feature, improvement, fix,
// internal.
const std::vector<std::string>& Types();

struct Note {
  int64_t PR = 0;
  std::string Type{};   // action, feature, improvement, fix or internal
  std::string Ships{};  // client, server or both; none for an internal note
  std::string ZH{};
  std::string EN{};
  std::string Why{};  // why an internal note is not shown; never kept in a document

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"pr", &Note::PR},
      base::record_json::Member{"type", &Note::Type},
      base::record_json::Member{"ships", &Note::Ships, base::record_json::kOmitEmpty},
      base::record_json::Member{"zh", &Note::ZH, base::record_json::kOmitEmpty},
      base::record_json::Member{"en", &Note::EN, base::record_json::kOmitEmpty},
      base::record_json::Member{"why", &Note::Why, base::record_json::kOmitEmpty},
  };
  bool operator==(const Note&) const = default;

  // The first fault of a parsed note read from path.
  std::optional<std::string> check(std::string_view path) const;
  // Whether the note concerns a release that ships that side.
  bool shipsTo(std::string_view side) const;
};

// A point of a summary.
struct Item {
  std::string Type{};
  std::string ZH{};
  std::string EN{};

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"type", &Item::Type},
      base::record_json::Member{"zh", &Item::ZH},
      base::record_json::Member{"en", &Item::EN},
  };
  bool operator==(const Item&) const = default;
};

// A release's own summary: a headline in each language and up to six points.
struct Summary {
  std::string ZH{};
  std::string EN{};
  std::vector<Item> Items{};

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"zh", &Summary::ZH},
      base::record_json::Member{"en", &Summary::EN},
      base::record_json::Member{"items", &Summary::Items, base::record_json::kOmitEmpty},
  };
  bool operator==(const Summary&) const = default;
};

// A pull request of a release that has no note.
struct Unwritten {
  int64_t PR = 0;
  std::string Title{};

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"pr", &Unwritten::PR},
      base::record_json::Member{"title", &Unwritten::Title},
  };
  bool operator==(const Unwritten&) const = default;
};

struct Release {
  std::string Version{};
  std::string Date{};         // year-month-day
  std::vector<Note> Notes{};  // by type in Types()'s order, then by pull request
  int64_t Internal = 0;       // how many internal notes (their text is not kept)
  std::vector<Unwritten> Unwritten_{};
  std::optional<Summary> Summary_{};
  std::string Commit{};

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"version", &Release::Version},
      base::record_json::Member{"date", &Release::Date, base::record_json::kOmitEmpty},
      base::record_json::Member{"notes", &Release::Notes, base::record_json::kOmitEmpty},
      base::record_json::Member{"internal", &Release::Internal, base::record_json::kOmitEmpty},
      base::record_json::Member{"unwritten", &Release::Unwritten_, base::record_json::kOmitEmpty},
      base::record_json::Member{"summary", &Release::Summary_, base::record_json::kOmitEmpty},
      base::record_json::Member{"commit", &Release::Commit, base::record_json::kOmitEmpty},
  };
  bool operator==(const Release&) const = default;

  // How many notes of that type ("internal": the internal count).
  int64_t Count(std::string_view type) const;
  // The one-line count of changes in a language ("zh" or, for anything else, "en").
  std::string Line(std::string_view lang) const;
  // The summary's headline, or the line when there is no summary.
  std::string Headline(std::string_view lang) const;
  // The release's page in Chinese and then English.
  std::string Markdown() const;
};

// notes.json.
struct Notes {
  int64_t Format = 0;  // 1
  std::string Version{};
  std::vector<int64_t> Has{};       // every note's pull request the sources held, ascending
  std::vector<Release> Releases{};  // newest first

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"format", &Notes::Format},
      base::record_json::Member{"version", &Notes::Version},
      base::record_json::Member{"has", &Notes::Has},
      base::record_json::Member{"releases", &Notes::Releases},
  };
  bool operator==(const Notes&) const = default;

  // The releases newer than the version: those before the one it names (build suffixes aside),
  // or all of them when none does.
  std::vector<Release> Since(std::string_view version) const;
};

// The largest notes document a client reads.
inline constexpr int64_t kNotesMax = 4 << 20;
// The most read of one source in the archive.
inline constexpr int64_t kSourceMax = 65536;

// Reads a notes document as ordinary JSON (names matched without regard to case, unknown ones
// passed over).
Notes Read(std::string_view bytes);
// The document as the release builder writes it: indented by two blanks, a line feed at the end.
std::string Write(const Notes& notes);

// The pull request a note source is named after (changes/N.md), when its base name is a note's.
std::optional<int64_t> NumberOf(std::string_view path);
// The version a summary source is named after (release-notes/vX.Y.Z.md).
std::optional<std::string> SummaryVersion(std::string_view path);

// Reads a note source into note; throws the first fault (the note left empty).
void Parse(std::string_view path, std::string_view bytes, Note& note);
// Reads a summary source; throws the first fault.
Summary ParseSummary(std::string_view path, std::string_view bytes);

struct Tree {
  std::vector<Note> notes;                   // by pull request, ascending
  std::map<std::string, Summary> summaries;  // by version
  std::vector<std::string> errors;           // the sources left out, each with its fault
};
// Reads the sources' plain tar archive; throws only when the archive itself breaks.
Tree ReadTree(std::istream& archive);

// What a release's notes are made from.
struct Making {
  std::string Version;  // possibly with "+" and a build suffix
  std::string Date;
  std::string Commit;
  std::string Ships;  // client, server or both
  std::vector<Note> Notes;
  std::map<std::string, Summary> Summaries;
  std::optional<releasenotes::Notes> Earlier;  // the last published document
  std::vector<releasenotes::Unwritten> Unwritten;
  int64_t Keep = 0;  // releases kept; 50 when zero or less

  // The new document; its first release is the new one.
  releasenotes::Notes Make() const;
};

// The line of counts by type and of notes left unwritten, in a language.
std::string Line(const std::map<std::string, int64_t>& counts, int64_t unwritten,
                 std::string_view lang);
// What releases (newest first) bring together, in a language.
std::string Brings(const std::vector<Release>& releases, std::string_view lang);

// One line of an unwritten-notes file: the pull request's number (a "#" before it allowed), a
// tab, its title; nothing for a blank line. Throws "<file>:<line>: ..." for a line that is not.
std::optional<releasenotes::Unwritten> UnwrittenLine(std::string_view file, int64_t number,
                                                     std::string_view line);

}  // namespace quav::releasenotes
