/*
 * Turns one input into the list of texts sent to an agent, framing each host addition as a tagged
 * block, and recognises such blocks in text read back. Blocks picks the texts by input kind and
 * calls one builder for each addition; the builders gather attributes and body and hand them to
 * the private Block, which writes the frame. Values from outside are collapsed or cut first where
 * a builder needs one line or a bounded length, and escaped last. Nothing is kept between calls.
 */
#include "app/module/session/harness/blocks.h"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.h"

namespace quav::session::harness {

namespace {

constexpr std::string_view kClose = "</quav>";
constexpr std::string_view kEscapedClose = "<\\/quav>";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

using Attrs = std::vector<std::pair<std::string_view, std::string>>;

// Scans left to right and never looks again at text it has put in, so a replacement is not itself
// replaced. The from text must not be empty: find would match at pos without moving it on, and the
// loop would not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos);
  return out;
}

// An attribute value: only the characters that would end it or read as a tag are escaped.
std::string Attr(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Block(std::string_view kind, const Attrs& attrs, std::string_view body) {
  std::string out = fmt::format("<quav kind=\"{}\"", kind);
  for (const auto& [name, value] : attrs) {
    // An empty value drops the whole attribute, which is how the builders leave out optional ones:
    // QuoteTime, for one, returns an empty string for an unset time.
    if (value.empty()) continue;
    fmt::format_to(std::back_inserter(out), " {}=\"{}\"", name, Attr(value));
  }
  if (body.empty()) {
    out += "/>";
  } else {
    out += ">\n";
    // Only the closing tag is changed in a body; other angle brackets and quotes stay as written.
    // The escaped form is 8 characters instead of 7, which is why the memory budget has to be
    // measured on escaped text.
    out += ReplaceAll(body, kClose, kEscapedClose);
    out += "\n";
    out += kClose;
  }
  return out;
}

// UTF-16 code units: 2 for a character above U+FFFF, 1 for any other and for an invalid byte.
int Units(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    n += r.value > 0xFFFF ? 2 : 1;
    s.remove_prefix(r.size);
  }
  return n;
}

}  // namespace

std::string Collapse(std::string_view s) {
  std::string out;
  // Set when white space has been read but not yet written. The one space goes out only before a
  // later character and only when out already holds text, so leading and trailing runs vanish
  // without a separate trim.
  bool space = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (base::IsUnicodeSpace(r.value)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

namespace {

// At most `max` characters, "…" added when the text was longer.
std::string Cut(std::string_view s, size_t max) {
  // The ellipsis comes on top of max: with max 120, a title of 120 characters is returned as it
  // is, and one of 121 becomes 120 characters and the ellipsis.
  if (base::RuneCount(s) <= max) return std::string(s);
  std::string out;
  for (size_t i = 0; i < max; ++i) {
    base::Rune r = base::DecodeRune(s);
    base::AppendRune(out, r.value);
    s.remove_prefix(r.size);
  }
  out += kEllipsis;
  return out;
}

// name="value" as inside a tag.
void AppendAttr(std::string& out, std::string_view name, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{}=\"{}\"", name, Attr(value));
}

std::string RefTitle(std::string_view title) { return Cut(Collapse(title), 120); }

Attrs MemoryAttrs(std::string_view source, std::string_view injection_id) {
  return {{"source", std::string(source)}, {"injection-id", std::string(injection_id)}};
}

// Measured with a one-character body, since an empty one would give the shorter single-tag form
// without the newlines and closing tag. With source recall and injection id inj_1 the result is
// 66.
int FrameOf(const Attrs& attrs) { return Units(Block("memory", attrs, "x")) - 1; }

int LimitOf(int limit) { return limit <= 0 ? kDefaultMemoryLimit : limit; }

std::string QuoteTime(base::Time at) {
  // A default-constructed time means that none is known; the empty result makes Block leave out
  // the attribute.
  if (at == base::Time{}) return {};
  std::string t = base::FormatRFC3339(at);  // 2006-01-02T15:04:05Z
  return t.substr(0, 10) + " " + t.substr(11, 5) + " UTC";
}

}  // namespace

std::vector<std::string> Blocks(const Input& in) {
  // A command goes out as its bare text: a memory, quote or reference set on the same input is not
  // sent. A host event likewise gives its one block and nothing else. Any other kind is handled as
  // a message.
  if (in.Kind == InputCommand) return {in.Text};
  if (in.Kind == InputHost) return {Block("host", {{"event", in.Host}}, in.Text)};
  std::vector<std::string> out;
  if (in.From) {
    const auto& f = *in.From;
    out.push_back(FromBlock(f.SessionID, f.Agent, f.Title, f.OpID, f.ReplyWanted, f.OnBehalfOf,
                            f.Attached ? &*f.Attached : nullptr));
  }
  if (in.SessionRefs && !in.SessionRefs->Items.empty()) {
    out.push_back(SessionRefsBlock(in.SessionRefs->Items));
  }
  if (in.People && !in.People->Items.empty()) out.push_back(PeopleBlock(in.People->Items));
  if (in.Quote) {
    out.push_back(QuoteBlock(in.Quote->ID, in.Quote->Author, in.Quote->Excerpt, in.Quote->At));
  }
  out.push_back(in.Text);
  if (in.Memory) out.push_back(MemoryBlock(*in.Memory));
  if (in.DeviceMemory) out.push_back(MemoryBlock(*in.DeviceMemory));
  return out;
}

std::string MemoryBlock(std::string_view text, const std::vector<std::string>& /*refs*/,
                        std::string_view injection_id, std::string_view source, int limit) {
  Attrs attrs = MemoryAttrs(source, injection_id);
  // Escaping comes before the cut so that the units counted are the units sent. Block escapes its
  // body again, but finds no closing tag left to change, so the length stays as measured here.
  std::string escaped = ReplaceAll(text, kClose, kEscapedClose);
  int budget = LimitOf(limit) - FrameOf(attrs);
  // With no room for a body, keep stays 0 and Block gives the single-tag form, even when that tag
  // is itself longer than the limit.
  if (budget < 0) budget = 0;
  std::string_view rest = escaped;
  int used = 0;
  size_t keep = 0;
  while (!rest.empty()) {
    base::Rune r = base::DecodeRune(rest);
    int units = r.value > 0xFFFF ? 2 : 1;
    // A character is taken whole or not at all: with one unit left, a character of two units ends
    // the loop. used counts UTF-16 units against the budget, keep counts bytes for the substr
    // below.
    if (used + units > budget) break;
    used += units;
    keep += r.size;
    rest.remove_prefix(r.size);
  }
  return Block("memory", attrs, std::string_view(escaped).substr(0, keep));
}

std::string MemoryBlock(const Memory& m) {
  return MemoryBlock(m.Text, m.Refs, m.InjectionID, m.Source, m.Limit);
}

int Frame(const Memory& m) { return FrameOf(MemoryAttrs(m.Source, m.InjectionID)); }

int BlockLimit(const Memory& m) { return LimitOf(m.Limit); }

int MemoryUnits(std::string_view text) { return Units(ReplaceAll(text, kClose, kEscapedClose)); }

std::string FromBlock(std::string_view session_id, std::string_view agent, std::string_view title,
                      std::string_view /*op_id*/, bool reply_wanted, std::string_view on_behalf_of,
                      const Attached* /*attached*/) {
  Attrs attrs = {{"session", std::string(session_id)}, {"agent", std::string(agent)}};
  // On behalf of someone, the block names that person and leaves out both the title and whether a
  // reply is wanted.
  if (!on_behalf_of.empty()) {
    attrs.emplace_back("on-behalf-of", std::string(on_behalf_of));
  } else {
    // Collapsed because this block has no body: a line break in the title would spread the single
    // tag over two lines, and IsBlock would no longer accept it.
    attrs.emplace_back("title", Collapse(title));
    attrs.emplace_back("reply-wanted", reply_wanted ? "true" : "false");
  }
  return Block("from", attrs, "");
}

std::string QuoteBlock(std::string_view id, std::string_view author, std::string_view excerpt,
                       base::Time at) {
  // The body starts with the quote mark, so even an empty excerpt gives a block with a body. An
  // excerpt ending in a newline ends with an empty quoted line.
  std::string body = "> ";
  for (char c : excerpt) {
    body += c;
    if (c == '\n') body += "> ";
  }
  return Block(
      "quote",
      {{"message", std::string(id)}, {"author", std::string(author)}, {"at", QuoteTime(at)}}, body);
}

std::string SessionRefsBlock(const std::vector<SessionRef>& items) {
  if (items.empty()) return {};
  std::string body;
  for (const auto& r : items) {
    if (!body.empty()) body += '\n';
    body += "- ";
    AppendAttr(body, "id", r.ID);
    body += ' ';
    AppendAttr(body, "title", RefTitle(r.Title));
    // Optional attributes in the order they are written. The pointers refer to the strings of the
    // current item and are used only within this turn of the loop.
    const std::pair<std::string_view, const std::string*> more[] = {
        {"project", &r.Project}, {"subject", &r.Subject}, {"owner", &r.Owner},
        {"agent", &r.Agent},     {"device", &r.Device},
    };
    for (const auto& [name, value] : more) {
      if (value->empty()) continue;
      body += ' ';
      AppendAttr(body, name, Collapse(*value));
    }
    if (r.Project.empty()) {
      body += ' ';
      AppendAttr(body, "place", "new chat");
    }
  }
  return Block("refs", {}, body);
}

std::string PeopleBlock(const std::vector<Person>& items) {
  if (items.empty()) return {};
  std::string body;
  for (const auto& p : items) {
    if (!body.empty()) body += '\n';
    body += "- ";
    AppendAttr(body, "username", p.Username);
    body += ' ';
    AppendAttr(body, "name", Cut(Collapse(p.Name), 60));
    if (!p.Pronouns.empty()) {
      body += ' ';
      AppendAttr(body, "pronouns", p.Pronouns);
    }
    if (!p.Orgs.empty()) {
      body += ' ';
      // The names are joined first and escaped as one value, so a comma inside a name looks the
      // same as the separator.
      AppendAttr(body, "orgs", fmt::format("{}", fmt::join(p.Orgs, ",")));
    }
  }
  return Block("people", {}, body);
}

std::string InstructionsBlock(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return Block("instructions", {}, text);
}

std::string BlockValue(std::string_view v) { return Attr(v); }

bool IsBlock(std::string_view text) {
  text = base::TrimUnicodeSpace(text);
  struct Form {
    std::string_view open, close;
  };
  static constexpr Form kForms[] = {{"<quav kind=\"", "</quav>"}, {"<qel kind=\"", "</qel>"}};
  for (const auto& f : kForms) {
    if (!text.starts_with(f.open)) continue;
    std::string_view rest = text.substr(f.open.size());
    // The kind is compared whole, up to its closing quote, so host is refused while hosted is not.
    if (rest.substr(0, rest.find('"')) == "host") return false;
    if (text.ends_with(f.close)) return true;
    // Without the closing tag of its own form, the text counts only as a single tag, which must
    // stand on one line.
    return text.find('\n') == std::string_view::npos && text.ends_with("/>");
  }
  return false;
}

}  // namespace quav::session::harness
