// The notes document's reader, the two source forms and the sources' archive.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/error.h"
#include "base/number.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::releasenotes {

// Built on the first call and kept for the whole run, so the reference stays valid. The order is
// also the sort order through typeRank. A new type needs more than an entry here: Note::check and
// ParseSummary compare with the names themselves.
const std::vector<std::string>& Types() {
  static const std::vector<std::string> types = {"action", "feature", "improvement", "fix",
                                                 "internal"};
  return types;
}

namespace {

std::string typesText() {
  std::string out;
  for (const std::string& t : Types()) out += (out.empty() ? "" : ", ") + t;
  return out;
}

// The position in Types(), so action is 0 and fix is 3. A type that is not listed gets 5 and would
// sort after internal.
int typeRank(std::string_view type) {
  const auto& t = Types();
  return static_cast<int>(std::find(t.begin(), t.end(), type) - t.begin());
}

// Returns a copy, so the result does not depend on the text it was cut from.
std::string trim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The lines of a text, a carriage return before each line feed dropped.
std::vector<std::string_view> linesOf(std::string_view text) {
  // The lines are views into the text, which must outlive them. What follows the last line feed is
  // a line too, even when empty: "a\n" gives "a" and "", and an empty text gives one empty line.
  // Both parsers skip blank lines, so this does no more than keep the numbering simple.
  std::vector<std::string_view> lines;
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

// The base name of a slash-separated path: "." for the empty path, "/" for one of only "/".
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so changes/12.md/ is named 12.md like the path without the
  // slash.
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ASCII digits only and at least one, so a sign or a blank is refused. The length is not limited
// here; a number too large is left to ParseDecimal.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first fault of a Chinese and an English text against their limits.
std::optional<std::string> lengths(std::string_view place, std::string_view zh, std::string_view en,
                                   size_t zh_limit, size_t en_limit) {
  // Chinese comes first, so it is the one reported when both texts are at fault. The place is a
  // path for a whole source, or path and line for a point.
  const std::pair<const char*, std::pair<std::string_view, size_t>> texts[] = {
      {"zh", {zh, zh_limit}}, {"en", {en, en_limit}}};
  for (const auto& [key, text] : texts) {
    // Characters and not bytes: 60 times 修 is 180 bytes and still within a limit of 60.
    size_t n = base::RuneCount(text.first);
    if (n == 0) {
      return fmt::format("{}: no {}: written in Chinese (zh) and English (en)", place, key);
    }
    if (n > text.second) {
      return fmt::format("{}: {} is {} characters, more than {}", place, key, n, text.second);
    }
  }
  return std::nullopt;
}

}  // namespace

Notes Read(std::string_view bytes) {
  Notes n;
  try {
    // Passing over unknown names lets a document with added keys still be read.
    n = base::record_json::Decode<Notes>(bytes, {.fold_names = true, .skip_unknown = true});
  } catch (const base::Error& e) {
    // The decoder's text does not name the file, so it is put in front; the original exception is
    // kept as the cause.
    throw base::Error(fmt::format("notes.json: {}", e.text()), std::current_exception());
  }
  // Format starts at 0, so a document that leaves it out is refused as well.
  if (n.Format != 1) throw base::Error(fmt::format("notes.json: format {}, not 1", n.Format));
  return n;
}

std::string Write(const Notes& notes) {
  return base::record_json::internal::Indent(base::record_json::Encode(notes, {.html_safe = false}),
                                             2) +
         "\n";
}

std::vector<Release> Notes::Since(std::string_view version) const {
  // With no "+" the find gives npos, and the whole version is taken.
  std::string_view want = version.substr(0, version.find('+'));
  // Compares for equality only and never decides which version is newer, so the answer depends on
  // Releases being newest first: everything before the match is newer.
  for (size_t i = 0; i < Releases.size(); ++i) {
    std::string_view v = Releases[i].Version;
    if (v.substr(0, v.find('+')) == want) {
      return std::vector<Release>(Releases.begin(), Releases.begin() + static_cast<long>(i));
    }
  }
  // Also the answer for a version so old that the document no longer keeps it.
  return Releases;
}

std::optional<int64_t> NumberOf(std::string_view path) {
  std::string_view name = baseName(path);
  if (!name.ends_with(".md")) return std::nullopt;
  name.remove_suffix(3);
  // No leading zero, so a pull request has just one possible file name: 12.md, not 0012.md. The
  // test for digits comes first because it also makes sure that there is a first character.
  if (!digits(name) || name[0] == '0') return std::nullopt;
  // Gives nothing when the number does not fit in an int64_t.
  return base::ParseDecimal<int64_t>(name);
}

std::optional<std::string> SummaryVersion(std::string_view path) {
  std::string_view name = baseName(path);
  if (!name.ends_with(".md")) return std::nullopt;
  name.remove_suffix(3);
  if (!name.starts_with('v')) return std::nullopt;
  size_t at = 1;
  // Three runs of digits, with a dot required after the first two. For v1.2.3-rc.1 this ends with
  // at on the dash.
  for (int part = 0; part < 3; ++part) {
    size_t start = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    if (part < 2) {
      if (at >= name.size() || name[at] != '.') return std::nullopt;
      ++at;
    }
  }
  // An optional further part after a dot or dash, made of letters, digits, dots and dashes. For
  // v1.2.3-rc.1 it is rc.1. A "+" is refused, so a summary's version never has a build suffix.
  if (at < name.size()) {
    if (name[at] != '.' && name[at] != '-') return std::nullopt;
    std::string_view rest = name.substr(at + 1);
    if (rest.empty()) return std::nullopt;
    for (char c : rest) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                c == '.' || c == '-';
      if (!ok) return std::nullopt;
    }
  }
  // With the v and without .md; ReadTree uses this as the key in Tree::summaries.
  return std::string(name);
}

std::optional<std::string> Note::check(std::string_view path) const {
  // The type is looked at first, because it decides which of the other fields must be set and
  // which must be empty.
  if (Type.empty()) return fmt::format("{}: no type: one of {}", path, typesText());
  if (Type == "internal") {
    if (Why.empty()) {
      return fmt::format("{}: an internal note says why no one sees it: why: …", path);
    }
    // Refused instead of dropped, so that someone who wrote lines for people to read learns that
    // the type hides them.
    if (!ZH.empty() || !EN.empty() || !Ships.empty()) {
      return fmt::format("{}: an internal note has only type and why: no one reads its lines",
                         path);
    }
    return std::nullopt;
  }
  if (Type == "action" || Type == "feature" || Type == "improvement" || Type == "fix") {
    if (Ships.empty()) {
      return fmt::format("{}: no ships: client, server or both, where the change reaches people",
                         path);
    }
    if (Ships != "client" && Ships != "server" && Ships != "both") {
      return fmt::format("{}: no ships {}: client, server or both", path, base::Quote(Ships));
    }
    if (!Why.empty()) {
      return fmt::format("{}: why is an internal note's; this one's lines say it", path);
    }
    // Comes last, so a note lacking both ships and its texts is reported for ships.
    return lengths(path, ZH, EN, 60, 120);
  }
  return fmt::format("{}: no type {}: one of {}", path, base::Quote(Type), typesText());
}

void Parse(std::string_view path, std::string_view bytes, Note& note) {
  // Cleared before anything can throw, while the fields are collected in a separate note. The
  // caller thus gets a whole note or an empty one, even when passing in a note used before.
  note = Note{};
  std::optional<int64_t> pr = NumberOf(path);
  if (!pr) {
    throw base::Error(
        fmt::format("{}: a note is named after its pull request's number, changes/N.md", path));
  }
  // Checked before the lines are taken apart, so character counts and quoted keys work on valid
  // text.
  if (!base::ValidUTF8(bytes)) throw base::Error(fmt::format("{}: not UTF-8", path));
  Note n;
  n.PR = *pr;
  std::set<std::string> seen;
  int line_no = 0;
  for (std::string_view line : linesOf(bytes)) {
    ++line_no;
    if (trim(line).empty()) continue;
    // Split at the first colon only, so a value may hold more: "en: Note: done" has the value
    // "Note: done".
    size_t colon = line.find(':');
    std::string value = colon == std::string_view::npos ? "" : trim(line.substr(colon + 1));
    if (colon == std::string_view::npos || value.empty()) {
      throw base::Error(fmt::format("{}:{}: a line is key: value", path, line_no));
    }
    // Not trimmed, unlike the value: a blank before the key or before the colon makes it an
    // unknown key.
    std::string key(line.substr(0, colon));
    if (!seen.insert(key).second) {
      throw base::Error(fmt::format("{}:{}: {} is given twice", path, line_no, key));
    }
    // Points into n, so a key outside these five has nowhere to go and is refused below.
    std::string* field = key == "type"    ? &n.Type
                         : key == "ships" ? &n.Ships
                         : key == "zh"    ? &n.ZH
                         : key == "en"    ? &n.EN
                         : key == "why"   ? &n.Why
                                          : nullptr;
    if (field == nullptr) {
      throw base::Error(fmt::format(
          "{}:{}: no key {}: a note has type, ships, zh and en, or type: internal and why", path,
          line_no, base::Quote(key)));
    }
    *field = std::move(value);
  }
  if (std::optional<std::string> fault = n.check(path)) throw base::Error(*fault);
  note = std::move(n);
}

Summary ParseSummary(std::string_view path, std::string_view bytes) {
  // Only checks the name; the version itself is not part of the result, and the caller takes it
  // from the path again.
  if (!SummaryVersion(path)) {
    throw base::Error(fmt::format(
        "{}: a release's notes are named after its version, release-notes/vX.Y.Z.md", path));
  }
  if (!base::ValidUTF8(bytes)) throw base::Error(fmt::format("{}: not UTF-8", path));
  Summary s;
  bool zh = false, en = false;
  int line_no = 0;
  for (std::string_view raw : linesOf(bytes)) {
    ++line_no;
    // Trimmed as a whole, so a point or a headline may be indented, which a note's key may not.
    const std::string line = trim(raw);
    if (line.empty()) continue;
    const std::string place = fmt::format("{}:{}", path, line_no);
    if (line.starts_with("- ")) {
      std::vector<std::string> parts;
      std::string_view rest = std::string_view(line).substr(2);
      // Gives one part more than there are bars: "fix | 修 | Fixed" gives three, and a further bar
      // in a text gives four and is refused. A text therefore cannot contain a bar.
      for (;;) {
        size_t bar = rest.find('|');
        parts.push_back(trim(rest.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
      if (parts.size() != 3) {
        throw base::Error(fmt::format("{}: a point is - TYPE | 中文 | English", place));
      }
      // Internal is a note's type but not a point's, so Types() cannot be used for this test.
      if (parts[0] != "action" && parts[0] != "feature" && parts[0] != "improvement" &&
          parts[0] != "fix") {
        throw base::Error(
            fmt::format("{}: no type {} for a point: one of action, feature, improvement, fix",
                        place, base::Quote(parts[0])));
      }
      // Checked with the line's place, so the fault names the line of the point and not just the
      // source.
      if (std::optional<std::string> fault = lengths(place, parts[1], parts[2], 60, 120)) {
        throw base::Error(*fault);
      }
      s.Items.push_back({parts[0], parts[1], parts[2]});
      continue;
    }
    size_t colon = line.find(':');
    std::string key = colon == std::string::npos ? "" : line.substr(0, colon);
    if (key != "zh" && key != "en") {
      throw base::Error(
          fmt::format("{}: a line is zh: …, en: … or a point, - TYPE | 中文 | English", place));
    }
    std::string value = trim(std::string_view(line).substr(colon + 1));
    if (value.empty()) throw base::Error(fmt::format("{}: {} says nothing", place, key));
    bool& given = key == "zh" ? zh : en;
    if (given) throw base::Error(fmt::format("{}: {} is given twice", place, key));
    given = true;
    (key == "zh" ? s.ZH : s.EN) = std::move(value);
  }
  // Only now is it known whether both headlines were given. Their limits are 40 and 80 characters,
  // tighter than the 60 and 120 of a point.
  if (std::optional<std::string> fault = lengths(path, s.ZH, s.EN, 40, 80)) {
    throw base::Error(*fault);
  }
  if (s.Items.size() > 6) {
    throw base::Error(fmt::format(
        "{}: {} points, more than 6: keep what matters most, the rest is in the full record", path,
        s.Items.size()));
  }
  // Stable, so points of one type stay in the order they were written.
  std::stable_sort(s.Items.begin(), s.Items.end(), [](const Item& a, const Item& b) {
    return typeRank(a.Type) < typeRank(b.Type);
  });
  return s;
}

namespace {

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// What readStream needs between calls. The buffer is kept here and not in the function because
// libarchive goes on using it after the callback returns, until the next read.
struct streamSource {
  std::istream* in;
  char buf[1 << 16];
};

// libarchive's read callback: a positive result is the number of bytes, zero the end of the input,
// a negative one a failure.
la_ssize_t readStream(struct archive* a, void* data, const void** out) {
  auto* s = static_cast<streamSource*>(data);
  s->in->read(s->buf, sizeof s->buf);
  std::streamsize got = s->in->gcount();
  // A last read shorter than the buffer also puts the stream in a failed state, so only bad() with
  // no bytes counts as an error. Bytes that arrived before a failure are handed on first, and the
  // next call reports it.
  if (got == 0 && s->in->bad()) {
    archive_set_error(a, EIO, "read failed");
    return -1;
  }
  *out = s->buf;
  return static_cast<la_ssize_t>(got);
}

// libarchive may have no text for a failure, and a std::string must not be made from a null
// pointer.
std::string archiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unreadable";
}

}  // namespace

Tree ReadTree(std::istream& input) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) throw base::Error("changes.tar: no memory for a reader");
  // Only the tar format is enabled and no decompression, so a compressed archive is not unpacked
  // here.
  archive_read_support_format_tar(a.get());
  auto source = std::make_unique<streamSource>();
  source->in = &input;
  if (archive_read_open(a.get(), source.get(), nullptr, readStream, nullptr) != ARCHIVE_OK) {
    throw base::Error(fmt::format("changes.tar: {}", archiveText(a.get())));
  }
  Tree tree;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry, so it does not end the reading.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      throw base::Error(fmt::format("changes.tar: {}", archiveText(a.get())));
    }
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname(e);
    // Cleaned so that ./changes/13.md and changes/13.md are the same source.
    std::string name = base::CleanPath(raw != nullptr ? raw : "");
    if (name.starts_with("./")) name.erase(0, 2);
    size_t slash = name.rfind('/');
    // Compared whole below, so changes/sub/15.md has the folder changes/sub and is passed over.
    std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
    const bool note = folder == "changes" && NumberOf(name).has_value();
    const bool summary = folder == "release-notes" && SummaryVersion(name).has_value();
    if (!note && !summary) continue;
    std::string bytes;
    char buf[8192];
    // Stops at kSourceMax even when the entry goes on; the next header call skips what is left.
    // The text is then parsed as if it ended there.
    while (static_cast<int64_t>(bytes.size()) < kSourceMax) {
      size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(kSourceMax) - bytes.size());
      la_ssize_t got = archive_read_data(a.get(), buf, want);
      if (got < 0) {
        // A body that cannot be read is the archive's failure, so it is thrown outside the try
        // below and ends the whole reading.
        throw base::Error(fmt::format("changes.tar: {}: {}", name, archiveText(a.get())));
      }
      if (got == 0) break;
      bytes.append(buf, static_cast<size_t>(got));
    }
    try {
      if (summary) {
        // The right side of an assignment is evaluated first, so a refused summary throws before
        // the map gets an entry for its version. A later source for the same version replaces the
        // earlier one.
        tree.summaries[*SummaryVersion(name)] = ParseSummary(name, bytes);
      } else {
        Note n;
        Parse(name, bytes, n);
        tree.notes.push_back(std::move(n));
      }
    } catch (const base::Error& err) {
      tree.errors.push_back(err.text());
    }
  }
  // Two entries with the same number are both kept, in the archive's order.
  std::stable_sort(tree.notes.begin(), tree.notes.end(),
                   [](const Note& x, const Note& y) { return x.PR < y.PR; });
  return tree;
}

std::optional<releasenotes::Unwritten> UnwrittenLine(std::string_view file, int64_t number,
                                                     std::string_view raw) {
  // Trimmed before the tab is looked for, so "12" with a tab and only blanks after it loses the
  // tab and is refused.
  const std::string line = trim(raw);
  if (line.empty()) return std::nullopt;
  // The first tab divides the line, so a title may contain further tabs.
  size_t tab = line.find('\t');
  std::optional<int64_t> pr;
  std::string title;
  if (tab != std::string::npos) {
    std::string head = trim(std::string_view(line).substr(0, tab));
    std::string_view digits_text = head;
    if (digits_text.starts_with('#')) digits_text.remove_prefix(1);
    if (digits(digits_text)) pr = base::ParseDecimal<int64_t>(digits_text);
    title = trim(std::string_view(line).substr(tab + 1));
  }
  // One fault for every way to go wrong: no tab, no digits, a number too large for int64_t, zero
  // (which passes as digits), or no title.
  if (!pr || *pr <= 0 || title.empty()) {
    throw base::Error(
        fmt::format("{}:{}: a line is the pull request's number, a tab, its title", file, number));
  }
  return releasenotes::Unwritten{*pr, std::move(title)};
}

}  // namespace quav::releasenotes
