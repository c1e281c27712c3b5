// Making a release's notes document and wording releases for people.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::releasenotes {
namespace {

// Filled by position in wordsOf, so a new or moved member has to change in both tables there.
// `join` stands between counts, `lead` between the action count and the rest.
struct words {
  std::map<std::string, std::string> types;  // count formats by note type
  std::string join, lead, nothing, unwritten;
  std::map<std::string, std::string> headings;
  std::string full_record, no_note, before;
};

// Both tables are built on the first call and live until the program ends, so callers may keep the
// reference. Any language but "zh" gets English.
const words& wordsOf(std::string_view lang) {
  static const words zh{
      {{"action", "{} 项需要你操作"},
       {"feature", "{} 项新功能"},
       {"improvement", "{} 项改进"},
       {"fix", "{} 项修复"}},
      "、",
      "；",
      "没有你会注意到的变化",
      "{} 项未写说明",
      {{"action", "需要你操作"}, {"feature", "新功能"}, {"improvement", "改进"}, {"fix", "修复"}},
      "完整记录",
      "未写说明",
      "（另有 {} 个版本的更新）"};
  static const words en{{{"action", "{} to act on"},
                         {"feature", "{} new"},
                         {"improvement", "{} improved"},
                         {"fix", "{} fixed"}},
                        ", ",
                        "; ",
                        "nothing you will notice",
                        "{} with no note",
                        {{"action", "Needs you to act"},
                         {"feature", "New"},
                         {"improvement", "Improved"},
                         {"fix", "Fixed"}},
                        "Full record",
                        "No note written",
                        " (and {} releases before it)"};
  return lang == "zh" ? zh : en;
}

// A type not in Types() gets the list's size as its rank and so sorts after the known ones.
int typeRank(std::string_view type) {
  const auto& t = Types();
  return static_cast<int>(std::find(t.begin(), t.end(), type) - t.begin());
}

// "v1.2.0+abc" gives "v1.2.0". Without a '+', find returns npos and substr keeps the whole
// version.
std::string cut(std::string_view version) {
  return std::string(version.substr(0, version.find('+')));
}

std::map<std::string, int64_t> countsOf(const Release& r) {
  std::map<std::string, int64_t> counts;
  for (const std::string& t : Types()) counts[t] = r.Count(t);
  return counts;
}

// The format is picked at run time, so a malformed one throws here instead of failing to compile.
std::string fill(const std::string& format, int64_t n) {
  return fmt::format(fmt::runtime(format), n);
}

}  // namespace

// Internal notes pass for every side, which lets Make count them whatever their Ships says.
bool Note::shipsTo(std::string_view side) const {
  return Type == "internal" || Ships == "both" || Ships == side || side == "both";
}

// Make keeps internal notes only as a number, so they can't be counted from Notes.
int64_t Release::Count(std::string_view type) const {
  if (type == "internal") return Internal;
  return std::count_if(Notes.begin(), Notes.end(), [&](const Note& n) { return n.Type == type; });
}

// With 1 action, 2 features and 1 fix, English gives "1 to act on; 2 new, 1 fixed". A type missing
// from `counts` is zero. Internal notes are not worded, so a release with nothing else reads as
// "nothing you will notice".
std::string Line(const std::map<std::string, int64_t>& counts, int64_t unwritten,
                 std::string_view lang) {
  const words& w = wordsOf(lang);
  auto count = [&](const char* type) {
    auto it = counts.find(type);
    return it == counts.end() ? int64_t{0} : it->second;
  };
  std::string lead;
  if (count("action") > 0) lead = fill(w.types.at("action"), count("action"));
  std::vector<std::string> parts;
  for (const char* type : {"feature", "improvement", "fix"}) {
    if (count(type) > 0) parts.push_back(fill(w.types.at(type), count(type)));
  }
  if (unwritten > 0) parts.push_back(fill(w.unwritten, unwritten));
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : w.join) + p;
  if (!lead.empty() && !parts.empty()) return lead + w.lead + joined;
  if (!lead.empty()) return lead;
  if (!parts.empty()) return joined;
  return w.nothing;
}

std::string Release::Line(std::string_view lang) const {
  // The qualifier is needed: inside the class, the member Line hides the free function.
  return releasenotes::Line(countsOf(*this), static_cast<int64_t>(Unwritten_.size()), lang);
}

std::string Release::Headline(std::string_view lang) const {
  if (!Summary_) return Line(lang);
  return lang == "zh" ? Summary_->ZH : Summary_->EN;
}

// Writes the whole text twice, Chinese first and then English, with a blank line between.
std::string Release::Markdown() const {
  std::string out;
  for (std::string_view lang : {"zh", "en"}) {
    const words& w = wordsOf(lang);
    auto text = [&](const std::string& zh, const std::string& en) -> const std::string& {
      return lang == "zh" ? zh : en;
    };
    if (lang == "en") out += "\n";
    out += Headline(lang) + "\n";
    // With a summary the headline is the summary's sentence, so the counts follow under their own
    // heading. Without one the headline already is the counts, and repeating them would say the
    // same thing twice.
    if (Summary_) {
      if (!Summary_->Items.empty()) {
        out += "\n";
        for (size_t i = 0; i < Summary_->Items.size(); ++i) {
          const Item& item = Summary_->Items[i];
          out += (i > 0 ? "\n- " : "- ") + text(item.ZH, item.EN);
        }
        out += "\n";
      }
      out += "\n## " + w.full_record + "\n\n" + Line(lang) + "\n";
    }
    // This list sets the order of the sections and leaves "internal" out.
    for (const char* type : {"action", "feature", "improvement", "fix"}) {
      if (Count(type) == 0) continue;
      out += "\n### " + w.headings.at(type) + "\n\n";
      for (const Note& n : Notes) {
        if (n.Type == type) out += "- " + text(n.ZH, n.EN) + "\n";
      }
    }
    if (!Unwritten_.empty()) {
      out += "\n### " + w.no_note + "\n\n";
      for (const Unwritten& u : Unwritten_) out += fmt::format("- #{} {}\n", u.PR, u.Title);
    }
  }
  return out;
}

// Expects the newest release first, the order Make writes. If that one has a summary, three
// releases give its sentence and " (and 2 releases before it)"; otherwise the counts of all
// releases are added up into one line.
std::string Brings(const std::vector<Release>& releases, std::string_view lang) {
  if (releases.empty()) return "";
  const Release& newest = releases.front();
  if (newest.Summary_) {
    std::string out = lang == "zh" ? newest.Summary_->ZH : newest.Summary_->EN;
    if (releases.size() > 1) {
      out += fill(wordsOf(lang).before, static_cast<int64_t>(releases.size() - 1));
    }
    return out;
  }
  std::map<std::string, int64_t> counts;
  int64_t unwritten = 0;
  for (const Release& r : releases) {
    for (const auto& [type, n] : countsOf(r)) counts[type] += n;
    unwritten += static_cast<int64_t>(r.Unwritten_.size());
  }
  return Line(counts, unwritten, lang);
}

// Puts the new release in front of those of the earlier document. A release there with this same
// version is dropped, so the new one takes its place.
releasenotes::Notes Making::Make() const {
  std::set<int64_t> earlier_has;
  std::vector<Release> kept;
  if (Earlier) {
    earlier_has.insert(Earlier->Has.begin(), Earlier->Has.end());
    for (const Release& r : Earlier->Releases) {
      if (r.Version != Version) kept.push_back(r);
    }
  }
  Release now;
  now.Version = Version;
  now.Date = Date;
  now.Commit = Commit;
  // Summaries are looked up without the '+' part, so builds of one version share a summary.
  if (auto it = Summaries.find(cut(Version)); it != Summaries.end()) now.Summary_ = it->second;

  releasenotes::Notes doc;
  doc.Format = 1;
  doc.Version = Version;
  std::set<int64_t> noted;
  for (const Note& n : Notes) {
    // Recorded before the skips below, so notes that are internal or for another side are in Has
    // too; when this document is later passed as Earlier, they are not taken up again. `noted`
    // likewise keeps their PRs out of the unwritten list.
    doc.Has.push_back(n.PR);
    noted.insert(n.PR);
    if (earlier_has.contains(n.PR) || !n.shipsTo(Ships)) continue;
    if (n.Type == "internal") {
      now.Internal += 1;
      continue;
    }
    // Works on a copy, so Why is dropped from the document but stays in the Making's own notes.
    Note shown = n;
    shown.Why.clear();
    now.Notes.push_back(std::move(shown));
  }
  // Groups by type, then by PR: features #9 and #5 come out as #5, #9. Notes with equal type and
  // PR stay in their given order.
  std::stable_sort(now.Notes.begin(), now.Notes.end(), [](const Note& a, const Note& b) {
    int ra = typeRank(a.Type), rb = typeRank(b.Type);
    return ra != rb ? ra < rb : a.PR < b.PR;
  });
  for (const releasenotes::Unwritten& u : Unwritten) {
    if (!noted.contains(u.PR)) now.Unwritten_.push_back(u);
  }
  // Zero or a negative Keep means 50. The new release goes in before the bound is checked and
  // counts towards it: Keep 3 leaves room for the first two earlier ones.
  const size_t keep = Keep > 0 ? static_cast<size_t>(Keep) : 50;
  doc.Releases.push_back(std::move(now));
  for (Release& r : kept) {
    if (doc.Releases.size() >= keep) break;
    doc.Releases.push_back(std::move(r));
  }
  return doc;
}

}  // namespace quav::releasenotes
