/*
 * Finds skill folders below a skills folder and reads each one's SKILL.md. Read checks the folder
 * and opens a Root on it, then WalkFolder recurses with one shared Walk that gathers results,
 * remembers visited folders and carries the stop signal. Folders are listed and examined by path,
 * while ReadSkill opens the file itself through the Root. The file's text is made valid UTF-8
 * before Front cuts out the front matter, and Front passes the two wanted values to Scalar, which
 * picks the block, quoted or plain reading.
 */
#include "app/module/session/harness/internal/skillfile/skillfile.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "app/internal/platform/beneath.h"
#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"

namespace quav::session::harness::skillfile {

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

bool SpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

std::string_view TrimRightSpaceTab(std::string_view s) {
  while (!s.empty() && SpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeftSpaceTab(std::string_view s) {
  while (!s.empty() && SpaceOrTab(s.front())) s.remove_prefix(1);
  return s;
}

// Joins the non-empty parts with "/".
std::string JoinSlash(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Each run of bytes that is not UTF-8 becomes one U+FFFD.
std::string ValidUTF8(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    // The size tells a bad byte from a real U+FFFD in the text, which decodes to the same value
    // but is three bytes long and must be copied.
    if (r.value == base::kRuneError && r.size == 1) {
      // Only the first bad byte of a run writes a mark, so "a\xff\xfe b" gets one U+FFFD, not two.
      if (!in_bad) base::AppendRune(out, base::kRuneError);
      in_bad = true;
    } else {
      out.append(s.substr(0, r.size));
      in_bad = false;
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// trimAll: every line trimmed, blank ones dropped.
std::vector<std::string_view> TrimAll(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  for (std::string_view l : lines) {
    l = Trim(l);
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::string JoinSpace(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// A quoted value; text begins with the quote. What follows the closing quote is ignored.
std::string Quoted(std::string_view text) {
  const char q = text[0];
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    // Within single quotes the only escape is a doubled quote: 'it''s' gives it's, and a backslash
    // is ordinary text.
    if (q == '\'') {
      if (c != '\'') {
        out += c;
      } else if (i + 1 < text.size() && text[i + 1] == '\'') {
        out += '\'';
        ++i;
      } else {
        break;
      }
    } else {
      if (c == '"') break;
      // A backslash turns n and t into a newline and a tab and keeps any other character as it is.
      // One at the very end of the text has nothing to escape and stays. Without a closing quote
      // the value runs to the end.
      if (c == '\\' && i + 1 < text.size()) {
        char e = text[++i];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        out += c;
      }
    }
  }
  return out;
}

// A literal (|) or folded (>) block of continuation lines.
std::string Block(const std::vector<std::string_view>& lines, bool folded) {
  // The first line with text sets the indentation for the whole block. It stays unset when all
  // lines are blank, and each then loses all its leading blanks.
  std::optional<size_t> indent;
  for (std::string_view l : lines) {
    if (Trim(l).empty()) continue;
    indent = l.size() - TrimLeftSpaceTab(l).size();
    break;
  }
  std::string out;
  bool prev_blank = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // A line indented less than the block loses its blanks only, never its text.
    const size_t lead = l.size() - TrimLeftSpaceTab(l).size();
    l.remove_prefix(indent ? std::min(lead, *indent) : lead);
    const bool blank = Trim(l).empty();
    if (i > 0) {
      // Folding joins neighbouring text lines with a space and lets a blank line stand for a line
      // break. For "a", "b", "", "c" it adds a space before b, a newline for the blank line and
      // nothing before c, giving "a b\nc". A literal block gets a newline between all lines.
      if (!folded || blank) {
        out += '\n';
      } else if (!prev_blank) {
        out += ' ';
      }
    }
    out += l;
    prev_blank = blank;
  }
  return std::string(Trim(out));
}

// Expects `value` already trimmed, since its first character picks the reading. After "|" or ">"
// the rest of that line is ignored and only the continuation lines count.
std::string Scalar(std::string_view value, const std::vector<std::string_view>& cont) {
  if (!value.empty() && (value[0] == '|' || value[0] == '>')) return Block(cont, value[0] == '>');
  std::vector<std::string_view> all{value};
  all.insert(all.end(), cont.begin(), cont.end());
  // Lines are joined before quotes are looked at, so a quoted value may span several lines. Blank
  // lines are dropped, so in a plain value they make no line break.
  std::string joined = JoinSpace(TrimAll(all));
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) return Quoted(joined);
  // A "#" starts a comment only after a space: "deploy # the name" gives "deploy", while "c#sharp"
  // is kept whole.
  if (size_t at = joined.find(" #"); at != std::string::npos) joined.resize(at);
  return std::string(Trim(joined));
}

// The state of one Read call, shared by all levels of the recursion. It refers to the caller's
// folder, Root and prefix, so it must not outlive them.
struct Walk {
  const std::string& folder;
  const platform::Root& root;
  std::string_view prefix;
  bool hidden;
  int max;
  ReadResult result;
  std::set<std::string> walked;  // real paths of the folders already walked
  bool stopped = false;
};

// A file that cannot be opened or read still yields a skill, with Error set and the folder's name
// as its Name, so one bad file does not end the walk.
Skill ReadSkill(Walk& w, const std::string& rel, int64_t size) {
  Skill s;
  size_t slash = rel.rfind('/');
  s.Name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  s.Path = JoinSlash({w.prefix, rel, kSkillFile});
  const std::string too_large = fmt::format("over {} KiB, not read", kMaxSkillBytes / 1024);
  if (size > kMaxSkillBytes) {
    s.Error = too_large;
    return s;
  }
  std::string text;
  try {
    platform::File f = w.root.Open(rel + "/" + std::string(kSkillFile));
    // The buffer is one byte larger than the limit, so a file that grew after its size was taken
    // is still noticed: 262145 bytes read means too large.
    text.resize(kMaxSkillBytes + 1);
    size_t got = 0;
    // A read may return less than was asked for; only zero marks the end.
    while (got < text.size()) {
      size_t n = f.Read(text.data() + got, text.size() - got);
      if (n == 0) break;
      got += n;
    }
    text.resize(got);
  } catch (const std::exception& e) {
    s.Error = e.what();
    return s;
  }
  if (static_cast<int64_t>(text.size()) > kMaxSkillBytes) {
    s.Error = too_large;
    return s;
  }
  s.Content = ValidUTF8(text);
  FrontMatter fm = Front(s.Content);
  if (!fm.name.empty()) s.Name = std::move(fm.name);
  s.Description = std::move(fm.description);
  return s;
}

void WalkFolder(Walk& w, const std::string& rel, int depth) {
  const std::string path = rel.empty() ? w.folder : w.folder + "/" + rel;
  // Links are resolved so that a folder reached by two routes has one key, which also ends link
  // loops. If the path cannot be resolved, no key is recorded and the listing below decides.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string key(real);
    ::free(real);
    if (!w.walked.insert(key).second) return;
  }
  std::vector<std::string> names;
  try {
    names = base::ListDir(path);
  } catch (const base::Error&) {
    // Only a failure on the skills folder itself is reported; a folder below it that cannot be
    // listed is passed over.
    if (rel.empty()) throw;
    return;
  }
  for (const std::string& name : names) {
    if (!w.hidden && name[0] == '.') continue;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    const std::string child = path + "/" + name;
    try {
      if (!platform::Stat(child).Dir()) continue;
    } catch (const base::Error&) {
      continue;
    }
    // Stays empty when SKILL.md cannot be examined. The child then counts as a plain folder and
    // may be searched further down.
    std::optional<platform::FileInfo> skill;
    try {
      skill = platform::Stat(child + "/" + std::string(kSkillFile));
    } catch (const base::Error&) {
    }
    if (skill && skill->Regular()) {
      // Tested only when another skill has been found, so `more` is set only if one really was
      // left out: exactly `max` skills leave it false.
      if (static_cast<int>(w.result.skills.size()) >= w.max) {
        w.result.more = true;
        w.stopped = true;
        return;
      }
      w.result.skills.push_back(ReadSkill(w, child_rel, skill->size));
    } else if (depth > 1) {
      WalkFolder(w, child_rel, depth - 1);
      if (w.stopped) return;
    }
  }
}

}  // namespace

ReadResult Read(const std::string& folder, std::string_view prefix, int depth, bool hidden,
                int max) {
  platform::FileInfo info;
  try {
    info = platform::Stat(folder);
  } catch (const base::Error& e) {
    if (platform::IsNotFound(e)) return {};
    throw;
  }
  if (!info.Dir()) throw base::Error(fmt::format("{} is not a folder", folder));
  platform::Root root(folder);
  Walk w{folder, root, prefix, hidden, max, {}, {}, false};
  WalkFolder(w, "", depth);
  // The result is a member of a local, which a plain return would copy.
  return std::move(w.result);
}

FrontMatter Front(std::string_view raw) {
  std::string text;
  // A byte-order mark would keep the first line from matching "---".
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  std::vector<std::string_view> lines;
  // The lines are views into `text`, so it must stay unchanged while they are in use.
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    // The last piece is added even when empty, so there is at least one line and lines[0] exists
    // for empty input too.
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (TrimRightSpaceTab(lines[0]) != "---") return {};
  size_t end = 1;
  for (; end < lines.size(); ++end) {
    std::string_view l = TrimRightSpaceTab(lines[end]);
    if (l == "---" || l == "...") break;
  }
  // Without a closing mark nothing is taken as front matter, even if keys were seen.
  if (end == lines.size()) return {};

  FrontMatter fm;
  size_t i = 1;
  while (i < end) {
    std::string_view l = lines[i++];
    // A key must start in the first column, so an indented "name:" under another key is not
    // mistaken for the skill's own.
    if (l.empty() || SpaceOrTab(l[0]) || l[0] == '#') continue;
    // The first colon splits the line, so a value may contain more of them.
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trim(l.substr(0, colon));
    std::string_view value = Trim(l.substr(colon + 1));
    // Blank and indented lines belong to the key above them, up to the closing mark. They are
    // taken for unwanted keys as well, which moves `i` to the next possible key.
    std::vector<std::string_view> cont;
    while (i < end && (lines[i].empty() || SpaceOrTab(lines[i][0]))) cont.push_back(lines[i++]);
    if (key == "name") {
      // A plain assignment, so a repeated key replaces the earlier value, even with an empty one.
      fm.name = Scalar(value, cont);
    } else if (key == "description") {
      fm.description = Scalar(value, cont);
    }
  }
  return fm;
}

}  // namespace quav::session::harness::skillfile
