// Record facts and merge rules of the copy.
//
// Every record the copy keeps is stored whole as its JSON body, and beside it a few facts taken
// from the body once, when it is written: the list it belongs to (parent), its order there (sort,
// larger is newer), what readers filter by (state, tags, due, owner device), the title and text
// that search covers, and the form it is in. Readers select and order rows by these columns
// without decoding a body; a body in its record's written form (form) goes into an answer as it
// is, unread (api::model::StoredTexts).
//
// A merge rule decides whether an arriving version of a record replaces the stored one, since
// feeds and answers may arrive out of order. Both are pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::api {
struct InboxItem;
struct Memory;
}  // namespace quav::api

namespace quav::records::service {

// The Unix milliseconds of 0001-01-01T00:00:00Z: the time of a stamp that does not read, so that
// such a record sorts as the oldest.
inline constexpr int64_t kZeroTimeMs = -62135596800000;

// What a body gives for its row.
struct Facts {
  std::string parent;
  std::string tags;  // each tag on its own line, a line feed before the first and after the last
  std::string owner_device;
  int64_t sort = 0;
  int64_t state = 0;
  int64_t due = 0;  // Unix milliseconds
  std::string title;
  std::string text;
  // formMark(api::WrittenFormOf<R>()) when the body is byte for byte what the codec writes for
  // the record R its kind names, read from it; else 0.
  int64_t form = 0;
};

// The number a written form (api::model::WrittenForm) is kept as beside a body: a digest of its
// text, never 0.
int64_t formMark(std::string_view written_form);

// The facts of a record by its source and kind. A body that does not decode as the record its
// kind names gives the defaults: the key up to its last "/" as parent, nothing else (form 0).
// Never fails.
Facts factsOf(std::string_view source, std::string_view kind, std::string_view key,
              std::string_view body);

// The digest of a record's searchable title and text: 32 lowercase hex digits of SHA-256 over
// the title, a zero byte and the text; empty when both are empty (such a record has no search
// row).
std::string textSha(std::string_view title, std::string_view text);

// An RFC 3339 stamp as Unix milliseconds (finer fractions dropped); kZeroTimeMs for one that
// does not read, the empty text included.
int64_t stampMs(std::string_view stamp);

// -1, 0 or 1 as a is earlier than, the same instant as, or later than b; nothing when either
// does not read.
std::optional<int> cmpStamp(std::string_view a, std::string_view b);

// Both stamps of the two items read, and a is not later than b by either.
bool itemAtMost(const api::InboxItem& a, const api::InboxItem& b);
// a is at most b and b is not at most a.
bool itemOlder(const api::InboxItem& a, const api::InboxItem& b);

// A memory's level tags: "l:<scope>" (1 for no scope or 0), "o:<org>", "j:<subject>" when
// present, then one of "k:s:<subject>" (scope 4), "k:p:<project>" (scope 3), "k:o:<org>" (scope
// 2), "k:a".
std::vector<std::string> levelTags(const api::Memory& memory);

// Whether the arriving body replaces the stored one, by the rule of that name. A body that does
// not decode as the rule's record lets the arriving one replace; so do equal versions, sequence
// numbers and stamps.
using NewerRule = bool (*)(std::string_view stored, std::string_view arriving);

// The rule of that name ("inbox", "topic", "chat", "op", "memory", "project"); nullptr for a
// name no rule has, when the arriving record always replaces.
NewerRule newerRules(std::string_view name);

}  // namespace quav::records::service
