/*
 * Turns the text that git and gh print into port values and short messages, by searching for known
 * phrases, splitting porcelain lines and reading JSON. The free functions work on output already
 * collected; ProgressWriter instead takes bytes as they arrive, reports progress from each
 * finished line and keeps the tail for Said. JSON that cannot be parsed gives an empty optional,
 * and output that explains nothing gives a fallback phrase. Classify and RejectedWhy strip user
 * info from addresses before they quote git.
 */
#include "app/caller/github/text.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/github/github.h"
#include "base/ascii.h"
#include "base/duration.h"
#include "base/utf8.h"

namespace quav::github {
namespace {

// Each compiled on its first use, once, and only read afterwards.
const re2::RE2& NotFound() {
  static const re2::RE2 re("(?i)repository not found|repository '[^']*' not found");
  return re;
}
const re2::RE2& Progress() {
  static const re2::RE2 re(
      R"(^(?:remote: )?(Enumerating|Counting|Compressing|Receiving|Resolving) (?:objects|deltas):\s+(\d+)%)");
  return re;
}
const re2::RE2& Denied() {
  // The login stops at a full stop: "denied to octo." captures octo.
  static const re2::RE2 re(R"(Permission to \S+ denied to ([^\s.]+))");
  return re;
}
const re2::RE2& PullAddress() {
  static const re2::RE2 re(R"(https://github\.com/([^/\s]+/[^/\s]+)/pull/(\d+))");
  return re;
}
const re2::RE2& AlreadyExists() {
  static const re2::RE2 re(R"(already exists:\s*(https://github\.com/\S+/pull/\d+))");
  return re;
}
const re2::RE2& UserInfo() {
  // Matches up to the last @ before a slash or space, so a password with an @ in it goes as a
  // whole.
  static const re2::RE2 re(R"(://[^/\s]*@)");
  return re;
}

constexpr base::Duration kProgressEvery = 250 * base::kMillisecond;

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

// The pieces of text between the separators, empty ones included.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  // Each separator character splits by itself: a\r\nb split at \n and \r gives a, an empty piece
  // and b. Empty text gives one empty piece.
  while (true) {
    size_t at = text.find_first_of(separators);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// A positive decimal number of at most 18 digits; 0 otherwise.
int64_t Positive(std::string_view digits) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing characters, an empty view and a value too large for int64_t all end as 0, so a caller
  // needs just one test.
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return 0;
  return n;
}

// The pointer looks into object and is good only while that lives; a missing name and a non-object
// both give null.
const nlohmann::json* Member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The type is checked first because get<std::string> throws on a JSON null or number.
std::string Text(const nlohmann::json& object, const char* name) {
  const nlohmann::json* v = Member(object, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool Flag(const nlohmann::json& object, const char* name) {
  const nlohmann::json* v = Member(object, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::string WithoutCredentials(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, UserInfo(), "://");
  return out;
}

std::string FirstLine(std::string_view text, std::string_view fallback) {
  for (std::string_view line : Split(text, "\n")) {
    line = Trim(line);
    // git push names its destination in a line starting with "To ", which explains no failure.
    if (!line.empty() && !StartsWith(line, "To ")) return std::string(line);
  }
  return std::string(fallback);
}

// Counts code points, so no character is split, and the ellipsis is one of the n: "abcd" cut to 3
// is "ab…", while "abc" comes back whole.
std::string Cut(std::string_view text, size_t n) {
  size_t count = 0;
  size_t keep = 0;  // bytes of the first n - 1 code points
  for (size_t at = 0; at < text.size();) {
    size_t size = std::max<size_t>(base::DecodeRune(text.substr(at)).size, 1);
    ++count;
    if (count == n) keep = at;
    if (count > n) return std::string(text.substr(0, keep)) + "…";
    at += size;
  }
  return std::string(text);
}

std::optional<port::GitProgress> ReadProgress(std::string_view line) {
  line = Trim(line);
  re2::StringPiece phase;
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), Progress(), &phase,
                              &digits)) {
    return std::nullopt;
  }
  // More than three digits skip the parse and stand as 100; "250" is parsed and then clamped to
  // 100.
  int percent = 100;
  std::string_view d = View(digits);
  if (d.size() <= 3) {
    std::from_chars(d.data(), d.data() + d.size(), percent);
    percent = std::min(percent, 100);
  }
  return port::GitProgress{base::AsciiLower(View(phase)), percent};
}

std::string GitSaid(std::string_view output) {
  std::string first;
  for (std::string_view piece : Split(output, "\n\r")) {
    std::string_view line = Trim(piece);
    if (line.empty() || ReadProgress(line) || StartsWith(line, "Cloning into")) continue;
    // A fatal: or error: line wins over an earlier plain one: "warning: a" followed by "fatal: b"
    // gives "fatal: b".
    if (StartsWith(line, "fatal:") || StartsWith(line, "error:")) return std::string(line);
    if (first.empty()) first = line;
  }
  return first.empty() ? "no answer" : first;
}

std::pair<std::string, port::Clone> ClassifyClone(std::string_view output, std::string_view words) {
  std::string w(words);
  // Tested first, as this is the one wording that gives CloneNotFound; the branches below all end
  // as CloneFailed and differ only in the reason.
  if (re2::RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), NotFound())) {
    return {"no such repository these credentials can see (" + w + ")", port::Clone::CloneNotFound};
  }
  std::string reason;
  if (Contains(output, "could not read Username") ||
      Contains(output, "terminal prompts disabled") || Contains(output, "Authentication failed")) {
    reason = w + ": no credentials";
  } else if (Contains(output, "Permission denied (publickey")) {
    reason = w + ": no key GitHub takes";
  } else if (Contains(output, "Host key verification failed")) {
    reason = w + ": " + std::string(kHost) + "'s ssh host key is not known";
  } else {
    reason = w + ": " + Cut(GitSaid(output), 160);
  }
  return {reason, port::Clone::CloneFailed};
}

std::optional<std::string> DeniedLogin(std::string_view text) {
  re2::StringPiece login;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), Denied(), &login)) {
    return std::nullopt;
  }
  return std::string(View(login));
}

port::PushAnswer Classify(bool ok, std::string_view stderr_text, std::string_view label) {
  std::string l(label);
  if (ok) return {port::Push::PushAllowed, "may push (" + l + ")"};
  // Stripped before anything else, since the last return quotes a line of this text.
  std::string text = WithoutCredentials(stderr_text);
  // Only a denied login or a missing repository counts as a refusal; missing credentials or keys
  // leave the answer PushUnknown, since they say nothing about the right to push.
  if (std::optional<std::string> login = DeniedLogin(text)) {
    return {port::Push::PushRefused, *login + " may not push (" + l + ")"};
  }
  if (Contains(text, "Repository not found")) {
    return {port::Push::PushRefused, "no such repository these credentials can see (" + l + ")"};
  }
  if (Contains(text, "could not read Username") || Contains(text, "terminal prompts disabled")) {
    return {port::Push::PushUnknown, l + ": no credentials"};
  }
  if (Contains(text, "Permission denied (publickey")) {
    return {port::Push::PushUnknown, l + ": no key GitHub takes"};
  }
  return {port::Push::PushUnknown, l + ": " + FirstLine(text, "no answer")};
}

bool Unreachable(std::string_view text) {
  for (std::string_view part :
       {"error connecting to", "Could not resolve host", "Failed to connect to", "timed out",
        "Connection refused", "Network is unreachable"}) {
    if (Contains(text, part)) return true;
  }
  return false;
}

std::optional<char> PushFlag(std::string_view porcelain, std::string_view destination) {
  for (std::string_view line : Split(porcelain, "\n")) {
    // The line is not trimmed, because a fast-forward's flag is a single space. With the fields *,
    // HEAD:refs/heads/x and [new branch], destination refs/heads/x gives '*'. A line without a tab
    // has one field and is skipped.
    std::vector<std::string_view> fields = Split(line, "\t");
    if (fields.size() < 2 || fields[0].size() != 1) continue;
    size_t colon = fields[1].find(':');
    if (colon != std::string_view::npos && fields[1].substr(colon + 1) == destination) {
      return fields[0][0];
    }
  }
  return std::nullopt;
}

std::string RejectedWhy(std::string_view porcelain, std::string_view stderr_text) {
  for (std::string_view line : Split(porcelain, "\n")) {
    std::vector<std::string_view> fields = Split(line, "\t");
    // The third field is git's summary, such as "[rejected] (fetch first)".
    if (fields.size() >= 3 && fields[0] == "!") return WithoutCredentials(Trim(fields[2]));
  }
  std::string text = WithoutCredentials(stderr_text);
  for (std::string_view piece : Split(text, "\n")) {
    std::string_view line = Trim(piece);
    if (StartsWith(line, "remote:") || StartsWith(line, "error:") || StartsWith(line, "!")) {
      return std::string(line);
    }
  }
  return FirstLine(text, "no reason given");
}

std::optional<port::GitHubRepo> ReadRepoView(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  port::GitHubRepo repo;
  repo.Name = Text(doc, "nameWithOwner");
  if (repo.Name.empty()) return std::nullopt;
  repo.Fork = Flag(doc, "isFork");
  if (const nlohmann::json* branch = Member(doc, "defaultBranchRef")) {
    repo.DefaultBranch = Text(*branch, "name");
  }
  if (const nlohmann::json* parent = Member(doc, "parent")) {
    repo.Parent = Text(*parent, "nameWithOwner");
    // Without nameWithOwner, an owner.login of octo and a name of demo make octo/demo; with either
    // missing, Parent stays empty.
    if (repo.Parent.empty()) {
      std::string login;
      if (const nlohmann::json* owner = Member(*parent, "owner")) login = Text(*owner, "login");
      std::string name = Text(*parent, "name");
      if (!login.empty() && !name.empty()) repo.Parent = login + "/" + name;
    }
  }
  return repo;
}

std::optional<std::optional<port::PullRequest>> ReadPullRequestList(std::string_view json,
                                                                    std::string_view repo,
                                                                    std::string_view head) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  // The outer optional is empty when the list could not be read; an empty inner one, returned at
  // the end, means that it was read and no entry fits.
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  for (const nlohmann::json& entry : doc) {
    // A fork may have a branch of the same name, so its pull requests are passed over before the
    // head is compared.
    if (!entry.is_object() || Flag(entry, "isCrossRepository")) continue;
    if (Text(entry, "headRefName") != head) continue;
    std::string url = Text(entry, "url");
    if (!re2::RE2::FullMatch(url, PullAddress())) continue;
    port::PullRequest pr;
    pr.URL = url;
    pr.Repo = repo;
    pr.Head = head;
    pr.HeadOID = Text(entry, "headRefOid");
    pr.Base = Text(entry, "baseRefName");
    if (const nlohmann::json* n = Member(entry, "number"); n != nullptr && n->is_number_integer()) {
      pr.Number = n->get<int64_t>();
    }
    pr.Draft = Flag(entry, "isDraft");
    pr.Existed = true;
    return std::optional<port::PullRequest>(std::move(pr));
  }
  return std::optional<port::PullRequest>();
}

std::optional<port::PullRequest> Pulled(std::string_view address,
                                        const port::NewPullRequest& want) {
  re2::StringPiece repo;
  re2::StringPiece digits;
  if (!re2::RE2::FullMatch(re2::StringPiece(address.data(), address.size()), PullAddress(), &repo,
                           &digits)) {
    return std::nullopt;
  }
  int64_t number = Positive(View(digits));
  // The pattern lets 0 and overlong numbers through; Positive turns both into 0.
  if (number <= 0) return std::nullopt;
  port::PullRequest pr;
  pr.URL = address;
  pr.Repo = View(repo);
  pr.Head = want.Head;
  pr.Base = want.Base;
  pr.Number = number;
  pr.Draft = want.Draft;
  return pr;
}

std::string AlreadyOpen(std::string_view stderr_text) {
  re2::StringPiece address;
  if (!re2::RE2::PartialMatch(re2::StringPiece(stderr_text.data(), stderr_text.size()),
                              AlreadyExists(), &address)) {
    return {};
  }
  return std::string(View(address));
}

std::string LastLine(std::string_view text) {
  std::string last;
  for (std::string_view piece : Split(Trim(text), "\n")) {
    std::string_view line = Trim(piece);
    if (!line.empty()) last = line;
  }
  return last;
}

std::string WebBase(std::string_view configured) {
  std::string_view base = Trim(configured);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base.empty() ? std::string(kWeb) : std::string(base);
}

std::string GhHelper(std::string_view gh) {
  std::string path;
  for (char c : gh) {
    if (c == '\\') {
      path += '/';
    } else if (c == '\'') {
      // Inside single quotes a shell has no escape, so the quote is closed, written as \' and
      // reopened: o'b becomes o'\''b.
      path += "'\\''";
    } else {
      path += c;
    }
  }
  return "!'" + path + "' auth git-credential";
}

std::vector<std::string> GhFlags(std::string_view gh, std::string_view base) {
  std::string key = "credential." + std::string(base) + ".helper";
  // Order counts: the first, empty value clears the helpers configured before it, and the second
  // makes gh the only one for this base.
  return {"-c", key + "=", "-c", key + "=" + GhHelper(gh)};
}

void ProgressWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // At most the chunk's last kTailMax bytes are appended and the next line trims the front, so
  // tail_ keeps the newest bytes and never grows past twice kTailMax.
  tail_.append(bytes.substr(bytes.size() > kTailMax ? bytes.size() - kTailMax : 0));
  if (tail_.size() > kTailMax) tail_.erase(0, tail_.size() - kTailMax);
  for (char c : bytes) {
    // Bytes past kLineMax are dropped until the line ends. The empty line between \r and \n is no
    // progress and goes unreported.
    if (c == '\r' || c == '\n') {
      ReadLine();
      line_.clear();
    } else if (line_.size() < kLineMax) {
      line_ += c;
    }
  }
}

// Write calls this with mu_ held, so the progress_ callback runs under that lock too and holds up
// further writes and Said.
void ProgressWriter::ReadLine() {
  if (!progress_) return;
  std::optional<port::GitProgress> got = ReadProgress(line_);
  if (!got) return;
  base::Instant now = clock_.Steady();
  // A new phase is told at once. Within a phase, 10% at 0 ms, 11% at 100 ms and 12% at 300 ms tell
  // 10 and 12, since told_ moves only with a report; 100% does not wait.
  if (last_ && last_->Phase == got->Phase) {
    if (last_->Percent == got->Percent) return;
    if (now - told_ < kProgressEvery && got->Percent < 100) return;
  }
  last_ = *got;
  told_ = now;
  progress_(*got);
}

std::string ProgressWriter::Said() const {
  std::lock_guard lock(mu_);
  return tail_;
}

}  // namespace quav::github
