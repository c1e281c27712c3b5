/*
 * Turns raw tool text, paths and settings into short forms for the rest of a run, and refuses
 * starts and answers that do not hold together. The text functions share one decoder,
 * base::DecodeRune, and cut by code points, so a cut does not fall inside a character.
 * ToolOutputFile reads a file's end and passes it to ToolOutputTail; PathWithin goes to the disk
 * only when comparing the names is not enough. Nothing is kept between calls.
 */
#include "app/module/session/harness/routines.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/url.h"
#include "base/utf8.h"

namespace quav::session::harness {

namespace {

constexpr size_t kShown = 4000;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
// In bytes. 4000 code points of UTF-8 take at most 16000 bytes, so this much is normally enough
// for ToolOutputTail to fill its limit.
constexpr off_t kFileTail = 65536;
constexpr size_t kSummaryRunes = 200;

// The runes of s; an invalid byte becomes U+FFFD.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    out.push_back(r.value);
    s.remove_prefix(r.size);
  }
  return out;
}

std::string FromRunes(const char32_t* begin, const char32_t* end) {
  std::string out;
  for (const char32_t* p = begin; p != end; ++p) base::AppendRune(out, *p);
  return out;
}

// A run of invalid bytes becomes one U+FFFD.
std::string ValidText(std::string_view s) {
  std::string out;
  bool bad = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    // A real U+FFFD in the text decodes to the same value but has three bytes; the size tells it
    // from an invalid byte.
    bool invalid = r.value == base::kRuneError && r.size == 1;
    if (invalid) {
      if (!bad) base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(0, r.size));
    }
    bad = invalid;
    s.remove_prefix(r.size);
  }
  return out;
}

// The first n code points of the text.
std::string_view Prefix(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).size;
  return s.substr(0, at);
}

// The path with its links resolved; none when it cannot be.
std::optional<std::string> Real(const std::string& path) {
  // c_str() would end at an inner NUL, so realpath would resolve a different, shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The relative form of target under folder, when target lies strictly inside it.
std::optional<std::string> Inside(const std::string& folder, const std::string& target) {
  std::optional<std::string> rel = base::RelPath(folder, target);
  // The prefix tested is "../" and not "..", so a name such as "..cache" still counts as inside.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return rel;
}

std::string_view ArgName(std::string_view arg) { return arg.substr(0, arg.find('=')); }

// Tells whether a config override sets a permission key, given as --config=key=value, -ckey=value
// or a bare key=value, the form it has as a separate argument. Both ends of a dotted key count: in
// -cprofiles.work.sandbox_mode=x the last part matches, in permissions.a.b=x the first.
bool PermissionKey(std::string_view arg) {
  if (arg.starts_with("--config=")) arg.remove_prefix(9);
  if (arg.size() >= 2 && arg.starts_with("-c")) arg.remove_prefix(2);
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = base::TrimUnicodeSpace(arg.substr(0, eq));
  std::string_view first = key.substr(0, key.find('.'));
  size_t dot = key.rfind('.');
  std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  static constexpr std::array<std::string_view, 5> kKeys = {"approval_policy", "sandbox_mode",
                                                            "approvals_reviewer",
                                                            "default_permissions", "permissions"};
  auto known = [](std::string_view k) {
    return std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end();
  };
  return known(first) || known(last);
}

// The host of a URL with an authority, without port or IPv6 brackets; nothing when the text
// does not read as a URL.
std::optional<std::string> UrlHost(std::string_view url) {
  std::optional<base::Url> read = base::TryParseUrl(url);
  if (!read) return std::nullopt;
  if (!read->has_authority) return std::string();
  return base::AsciiLower(read->host);
}

}  // namespace

std::string ToolInput(std::string_view input) {
  std::string_view trimmed = base::TrimUnicodeSpace(input);
  if (base::RuneCount(trimmed) <= kShown) return std::string(trimmed);
  std::vector<char32_t> runes = Runes(trimmed);
  // 3999 code points and the ellipsis make exactly 4000.
  std::string out = FromRunes(runes.data(), runes.data() + kShown - 1);
  out += kEllipsis;
  return out;
}

std::string ToolOutputTail(std::string_view output) {
  std::string text = ValidText(output);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.pop_back();
  }
  std::vector<char32_t> runes = Runes(text);
  if (runes.size() <= kShown) return text;
  // Two places are left for the ellipsis and the line break put in front. If the kept part
  // contains a line break, it starts after the first one, so the tail opens on a whole line; one
  // long line is cut in its middle instead.
  const char32_t* begin = runes.data() + runes.size() - (kShown - 2);
  const char32_t* end = runes.data() + runes.size();
  const char32_t* nl = std::find(begin, end - 1, U'\n');
  if (nl != end - 1) begin = nl + 1;
  std::string out(kEllipsis);
  out += '\n';
  out += FromRunes(begin, end);
  return out;
}

std::string ToolOutputFile(const std::string& path) {
  if (path.empty()) return {};
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return {};
  struct stat st;
  // Asked of the open descriptor, so the answer is about the very file that is read below; FIFOs,
  // devices and folders give no output.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_size > kFileTail && ::lseek(fd.get(), st.st_size - kFileTail, SEEK_SET) < 0) {
    return {};
  }
  std::string data;
  data.reserve(static_cast<size_t>(kFileTail));
  if (base::ReadAll(fd.get(), data, static_cast<size_t>(kFileTail)) != 0) return {};
  return ToolOutputTail(data);
}

// A conversation to resume for which kept answers false is dropped without an error, and the run
// starts without it; the same answer for one to fork from throws. With both set the fork wins.
RunSpec StartSpec(const RunSpec& in, KeptFunc kept) {
  RunSpec spec = in;
  if (!spec.Resume.empty() && !kept(spec.Env, spec.WorkingDir, spec.Resume)) spec.Resume.clear();
  if (spec.Fork) {
    if (!kept(spec.Env, spec.WorkingDir, spec.Fork->Conversation)) {
      throw base::Error(ErrNoForkRecord);
    }
    spec.Resume.clear();
  }
  return spec;
}

std::string ValidPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (r.value != base::kRuneError || r.size != 1) out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

std::string SummaryLine(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  std::string out;
  if (size_t nl = s.find_first_of("\r\n"); nl != std::string_view::npos) {
    out = base::TrimUnicodeSpace(s.substr(0, nl));
    out += " ";
    out += kEllipsis;
  } else {
    out = s;
  }
  // Measured after the line mark was added: a first line of 199 code points with more text below
  // grows to 201 and is cut back to 199 and an ellipsis.
  if (base::RuneCount(out) > kSummaryRunes) {
    std::string cut(Prefix(out, kSummaryRunes - 1));
    cut += kEllipsis;
    return cut;
  }
  return out;
}

std::string PathWithin(const std::string& path, const std::string& folder) {
  if (folder.empty() || !base::IsAbsPath(path)) return path;
  if (std::optional<std::string> rel = Inside(folder, path)) return *rel;
  std::optional<std::string> root = Real(folder);
  if (!root) return path;
  // Only the parent is resolved, so the file itself need not exist and a link keeps its own name.
  // With /tmp linking to /private/tmp, the folder /tmp/w and the path /private/tmp/w/a.txt meet at
  // /private/tmp/w and give a.txt.
  std::optional<std::string> dir = Real(base::DirPath(path));
  if (!dir) return path;
  if (std::optional<std::string> rel = Inside(*root, base::JoinPath(*dir, base::BasePath(path)))) {
    return *rel;
  }
  return path;
}

// Returns the first matching argument whole, or an empty string: --sandbox=x is looked up as
// --sandbox and returned as --sandbox=x.
std::string PermissionFlag(const std::vector<std::string>& args) {
  static const std::set<std::string_view> kFlags = {
      "--permission-mode",
      "--dangerously-skip-permissions",
      "--allow-dangerously-skip-permissions",
      "--permission-prompt-tool",
      "--permission-prompts",
      "-a",
      "--ask-for-approval",
      "-s",
      "--sandbox",
      "--full-auto",
      "--yolo",
      "--dangerously-bypass-approvals-and-sandbox",
      "--approve-for-me",
  };
  for (const auto& arg : args) {
    if (kFlags.contains(ArgName(arg)) || PermissionKey(arg)) return arg;
  }
  return {};
}

std::string MaskSecret(std::string_view secret) {
  std::vector<char32_t> runes = Runes(secret);
  // From 12 characters on, the first 3 and last 4 are shown, so at least 5 stay hidden; a shorter
  // secret gives its length only.
  if (runes.size() < 12) return fmt::format("({} characters)", runes.size());
  std::string out = FromRunes(runes.data(), runes.data() + 3);
  out += kEllipsis;
  out += FromRunes(runes.data() + runes.size() - 4, runes.data() + runes.size());
  return out;
}

bool ProxyPlaceholder(std::string_view url, const std::vector<std::string>& values) {
  if (url.empty()) return false;
  std::optional<std::string> host = UrlHost(url);
  // UrlHost has lowered the case and taken off port and brackets, so LOCALHOST:8080 or [::1] in
  // the URL match too; an unreadable URL or one without a host does not.
  if (!host || (*host != "127.0.0.1" && *host != "localhost" && *host != "::1")) return false;
  return std::any_of(values.begin(), values.end(), [](const std::string& v) {
    return base::TrimUnicodeSpace(v) == "XGQFV_EPLCOVZ";
  });
}

void ValidateAnswers(const std::vector<Question>& questions, const Answers& answers) {
  if (questions.empty() || questions.size() > 4 || answers.size() != questions.size()) {
    throw base::Error("answer every question exactly once");
  }
  for (const auto& q : questions) {
    auto it = answers.find(q.Question);
    if (it == answers.end()) {
      throw base::Error(fmt::format("missing answer for {}", base::Quote(q.Question)));
    }
    const QuestionAnswer& a = it->second;
    if (a.Other &&
        (!q.AllowOther || !base::ValidUTF8(*a.Other) || base::TrimUnicodeSpace(*a.Other).empty())) {
      throw base::Error(fmt::format("invalid Other answer for {}", base::Quote(q.Question)));
    }
    // The free text counts as one selection, so in a single-choice question it cannot go together
    // with a label.
    size_t selections = a.Choices.size() + (a.Other ? 1 : 0);
    if (selections == 0 || (!q.MultiSelect && selections != 1)) {
      throw base::Error(
          fmt::format("invalid number of selections for {}", base::Quote(q.Question)));
    }
    // Holds views into answers, which outlives the loop; a label that insert finds already there
    // was chosen twice.
    std::set<std::string_view> chosen;
    for (const auto& label : a.Choices) {
      bool offered = std::any_of(q.Options.begin(), q.Options.end(),
                                 [&](const QuestionOption& o) { return o.Label == label; });
      if (!offered || !chosen.insert(label).second) {
        throw base::Error(fmt::format("invalid selection {} for {}", base::Quote(label),
                                      base::Quote(q.Question)));
      }
    }
  }
}

}  // namespace quav::session::harness
