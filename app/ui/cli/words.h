// The small wording functions the renderings share: table cells, the first line of a free text,
// wire times in the person's own zone, enumeration names as words, counts with their nouns,
// grouped digits, and text made safe for a terminal. They are pure functions of their input
// (localTime of the current date too), write nothing and never fail.
//
//   writeTable(out, {{"TITLE", "CHANGED"}, cells({firstLine(title, 40), localTime(at)})});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace quav::api::model {
struct EnumDesc;
}  // namespace quav::api::model

namespace quav::cli {

// The row made ready for writeTable: an empty cell becomes "-", any other is made printable and
// cut to a display width of 60 (clipWidth).
std::vector<std::string> cells(std::vector<std::string> row);

// A person named in a result: "you" for "local", the name the host gives the person who works
// on this device while signed out; any other name as it is.
std::string person(std::string_view name);

// An agent with its owner as the account writes it, "ann:rev"; "rev (yours)" for an owner
// "local".
std::string ownedAgent(std::string_view owner, std::string_view agent);

// One display line of a free text (a title, a note in Markdown) at most `width` columns wide:
// the first line that is not blank and not a code fence, without heading marks, one leading
// list mark of each kind, backquotes, "**" and "__", its words joined by single blanks, made
// printable and cut by clipWidth. Empty when no line qualifies.
std::string firstLine(std::string_view text, int64_t width);

// A wire time (RFC 3339) in the local zone: "14:05" when it falls on the local date of `now`,
// else "2026-03-05 14:05". A text that is no time comes back unchanged.
std::string localTime(std::string_view text, base::Time now);
// The same against the current time.
std::string localTime(std::string_view text);

// A wire time in UTC to the minute, "2026-03-05 14:07 UTC"; a text that is no time unchanged.
std::string utcMinute(std::string_view text);

// An enumeration name as words: lower case, every "_" a blank ("NEEDS_YOU" reads "needs you",
// "<UNSET>" reads "<unset>").
std::string lower(std::string_view name);
// The words of a number of the enumeration (lower of its name).
std::string enumWords(const api::model::EnumDesc& e, int64_t number);

// The text for one line of a terminal: terminal escape sequences removed, then every control
// character (C0, DEL, C1) but the tab, line feeds and carriage returns included; a byte that is
// no UTF-8 reads as U+FFFD.
std::string printable(std::string_view text);
// The same for a text of several lines: line feeds are kept as well as tabs.
std::string printableText(std::string_view text);

// The number in decimal with a comma before every group of three digits: "1,234,567",
// "-1,234,567".
std::string thousands(int64_t n);

// "1 file" for one, else the number, a blank and the plural ("0 files", "3 files").
std::string counted(int64_t n, std::string_view one, std::string_view many);

// The closing line of a result the host answered from its copy of the account while the server
// could not be reached, with the copy's time in local time; ends with a line feed.
std::string copyLine(std::string_view synced_at);

// At most the first n bytes of the text (an abbreviated commit id).
std::string_view headOf(std::string_view text, size_t n);

}  // namespace quav::cli
