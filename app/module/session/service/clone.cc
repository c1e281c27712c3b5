// The device's clones of GitHub repositories, shared by the sessions made for them: one clone of
// each repository under the clone root, made once without a checkout (HEAD detached, no local
// branches) and fetched again before each new session. Requests for a repository while its clone
// or fetch runs share that one attempt; each runs as a task of the service, on its context.
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/github/text.h"
#include "app/internal/contract/contract.h"
#include "app/internal/platform/dir.h"
#include "app/module/session/service/clone_mark.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/workspace.h"
#include "app/module/session/settings.h"
#include "app/port/github.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/signal.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

// GitHub's host name: the folder under the clone root that holds its owners.
constexpr char kHost[] = "github.com";
// A move of the partial folder into place that fails is tried this many times more.
constexpr int kRenameTries = 10;
// Counting the first, a move gets eleven tries with ten pauses between them, so one that keeps
// failing gives up after about two seconds of waiting.
constexpr base::Duration kRenamePause = 200 * base::kMillisecond;

// Lower case only, so a repository must be lowered before it gets here. Hyphens stand singly
// between letters or digits: "a-b" matches, "-a", "a-" and "a--b" do not.
const re2::RE2& OwnerPattern() {
  static const re2::RE2 p("^[a-z0-9](-?[a-z0-9]){0,38}$");
  return p;
}
const re2::RE2& NamePattern() {
  static const re2::RE2 p("^[a-z0-9._-]{1,100}$");
  return p;
}
// Names that Windows keeps for devices, alone or with an extension: "con" and "con.txt" match,
// "console" does not.
const re2::RE2& DevicePattern() {
  static const re2::RE2 p("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$");
  return p;
}
const re2::RE2& CredentialsPattern() {
  static const re2::RE2 p("no credentials|no key GitHub takes");
  return p;
}
// Looked for anywhere in what a failed clone says, with case counting. The second choice needs a
// semicolon or the end of the text after it, so ": no answer; retry" matches and ": no answers"
// does not.
const re2::RE2& NetworkPattern() {
  static const re2::RE2 p(
      "no answer in time|: no answer(?:;|$)|Could not resolve host|Failed to connect to|"
      "connect to host|Couldn't connect to server|timed out");
  return p;
}

// Changes ASCII letters only, whatever the locale; bytes of other UTF-8 characters stay as they
// are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The mark's time: RFC 3339 with up to nine fraction digits; Go's zero time reads as none.
std::optional<base::Time> ReadMarkTime(const std::string& text) {
  // Year 1 lies far outside what a 64-bit count of nanoseconds from 1970 can hold, so it is
  // matched as text. MarkTime writes the same text for base::Time{}.
  if (text == "0001-01-01T00:00:00Z") return base::Time{};
  return base::ParseRFC3339(text);
}

// Removes the path with everything in it, following no link below its folder; failures are
// ignored.
void Remove(const std::string& path) {
  try {
    const std::string parent = base::DirPath(path);
    // The parent is resolved first, so links above the entry are followed, and the entry is then
    // removed by its bare name from the opened folder. If the parent can't be resolved, it is used
    // as written.
    platform::Dir::Open(base::RealPath(parent).value_or(parent)).RemoveAll(base::BasePath(path));
  } catch (const std::exception&) {
  }
}

// Whether anything, a dangling link too, is at the path; an answer other than "nothing there"
// counts as something.
bool Something(const std::string& path) { return base::LstatErrno(path) != ENOENT; }

bool IsFolder(const std::string& path) { return base::IsDir(path); }

// The name of a partial folder of the repository name: "." name ".partial-" and 8 hex digits.
bool IsPartialOf(const std::string& entry, const std::string& name) {
  // For the name "app", ".app.partial-0a1b2c3d" matches; ".app.partial-0a1b" is too short and
  // ".app.partial-0A1B2C3D" has capitals. The exact match matters because makeClone deletes what
  // this accepts.
  const std::string prefix = "." + name + ".partial-";
  if (entry.size() != prefix.size() + 8 || entry.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// ---- the clone mark ----

std::string MarkTime(base::Time t) {
  if (t == base::Time{}) return "0001-01-01T00:00:00Z";
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative rest. Half a second before
  // 1970 gives secs 0 and frac -500000000, which becomes secs -1 and frac 500000000:
  // 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    // The padding keeps the leading zeros: 5000000 ns becomes "005000000", then "005" once the
    // trailing zeros go, so ".005". As frac is not 0, at least one digit is left.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// Gives none for text that is malformed in any way, rather than a half-filled mark. Member names
// match in any case of ASCII letters, and of a member given twice the later value stands.
std::optional<CloneMark> ParseCloneMark(std::string_view text) {
  try {
    base::json::Reader r(text, 64);
    if (r.Next() != base::json::Token::kBeginObject) return std::nullopt;
    CloneMark m;
    for (;;) {
      base::json::Token t = r.Next();
      if (t == base::json::Token::kEndObject) break;
      const std::string key = Lower(r.Str());
      // At most one of the two pointers is set, and it tells both where the value goes and how it
      // is read. Neither set means a member this code does not know.
      std::string* words = nullptr;
      base::Time* time = nullptr;
      if (key == "repo")
        words = &m.Repo;
      else if (key == "url")
        words = &m.URL;
      else if (key == "via")
        words = &m.Via;
      else if (key == "fetchfailed")
        words = &m.FetchFailed;
      else if (key == "clonedat")
        time = &m.ClonedAt;
      else if (key == "fetchedat")
        time = &m.FetchedAt;
      if (words == nullptr && time == nullptr) {
        // The value of an unknown member may be a whole object or list; it has to be consumed, or
        // the next turn would take part of it for a member name.
        r.SkipValue();
        continue;
      }
      t = r.Next();
      // A null leaves the member as it was: empty text or no time, unless an earlier member of the
      // same name filled it.
      if (t == base::json::Token::kNull) continue;
      if (t != base::json::Token::kString) return std::nullopt;
      if (words != nullptr) {
        *words = r.Str();
      } else {
        std::optional<base::Time> at = ReadMarkTime(r.Str());
        if (!at) return std::nullopt;
        *time = *at;
      }
    }
    // Anything after the closing brace spoils the mark.
    if (r.Next() != base::json::Token::kEnd) return std::nullopt;
    // Callers compare Repo with the repository they expect, so a mark that names none is of no use
    // to them.
    if (m.Repo.empty()) return std::nullopt;
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Written by hand in a fixed order with one member per line. ParseCloneMark reads the result back,
// provided Repo is not empty.
std::string CloneMarkText(const CloneMark& m) {
  std::string out = "{\n";
  auto member = [&out](std::string_view key, std::string_view value, bool last) {
    out += "  \"";
    out += key;
    out += "\": ";
    base::json::AppendString(out, value);
    out += last ? "\n" : ",\n";
  };
  const bool failed = !m.FetchFailed.empty();
  member("Repo", m.Repo, false);
  member("URL", m.URL, false);
  member("Via", m.Via, false);
  member("ClonedAt", MarkTime(m.ClonedAt), false);
  // FetchedAt is the last member unless a failure follows it, and only then takes a comma.
  member("FetchedAt", MarkTime(m.FetchedAt), !failed);
  if (failed) member("FetchFailed", m.FetchFailed, true);
  return out + "}\n";
}

// ---- the registry ----

// One clone or fetch of one repository.
struct CloneAttempt {
  explicit CloneAttempt(std::string r) : repo(std::move(r)) {}
  // Never changes after construction, so it is read without the lock.
  const std::string repo;
  // Guarded by CloneState::mu.
  std::string dir;  // set once the folder is known
  // Set by fetchClone; until then ListClones shows the running attempt as cloning.
  bool fetching = false;
  std::optional<port::GitProgress> progress;  // the last reported
  // Closed when the attempt ends; out and err are written under the lock before, and read by
  // others only once it is seen closed.
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  // After the end exactly one of out and err is set: a result, or the exception that stopped the
  // attempt.
  std::optional<CloneReady> out;
  std::exception_ptr err;
};

// A repository's last failure, as ListClones shows it.
struct CloneFailure {
  std::string text;
  std::shared_ptr<api::Reason> reason;  // none for an untyped failure
};

// Held by shared pointer, because the progress callbacks made by report keep it alive on their
// own.
struct Workspace::CloneState {
  std::mutex mu;  // guards running, waiting, failed, wake and the attempts' dir, fetching, progress
  // An attempt stands here from cloneFor until finish, which is what lets later requests for the
  // repository join it.
  std::map<std::string, std::shared_ptr<CloneAttempt>> running;  // by repository
  // Entries outlast their attempt, so that its result can still be collected; they go only through
  // forgetClone or cancelClone. Several keys may point to one attempt.
  std::map<std::string, std::shared_ptr<CloneAttempt>> waiting;  // by the caller's key
  // Holds the last failure only, and the next success for the repository erases it.
  std::map<std::string, CloneFailure> failed;                    // by repository
  // Notified once, at the end of an attempt, and replaced by a fresh signal at that moment.
  std::shared_ptr<base::Signal> wake = std::make_shared<base::Signal>();
};

std::shared_ptr<Workspace::CloneState> Workspace::newCloneState() {
  return std::make_shared<CloneState>();
}

// The steps of clones and fetches.
struct Workspace::CloneUnit {
  static void runClone(Workspace& s, const std::shared_ptr<CloneAttempt>& a);
  static CloneReady cloneOrFetch(Workspace& s, const std::shared_ptr<CloneAttempt>& a);
  static CloneReady fetchClone(Workspace& s, const std::shared_ptr<CloneAttempt>& a,
                               const std::string& dir, const CloneMark& mark);
  static CloneReady makeClone(Workspace& s, const std::shared_ptr<CloneAttempt>& a,
                              const std::string& dir);
  static void renameClone(const base::Context& ctx, const std::string& from, const std::string& to);
  static port::ProgressFn report(Workspace& s, const std::shared_ptr<CloneAttempt>& a);
  static CloneFailure failureOf(const std::exception_ptr& err);
  static std::optional<CloneMark> readMark(const std::string& dir);
  static void writeMark(const std::string& dir, const CloneMark& m);
  static bool isClone(const std::string& dir, const std::string& repo);
  static std::string cloneRoot(Workspace& s);
  static std::string cloneDir(const std::string& root, const std::string& repo);
  static base::Duration cloneTimeout(Workspace& s);
  static base::Duration fetchTimeout(Workspace& s);
  // Ends the attempt with its result and wakes every waiter.
  static void finish(Workspace& s, const std::shared_ptr<CloneAttempt>& a,
                     std::optional<CloneReady> out, std::exception_ptr err);
  // The typed error of a clone that did not come about.
  static fail::Error cloneFailed(const port::CloneAnswer& answer, const std::string& repo,
                                 bool timed_out);
};

// Returns empty text for a repository that can be kept, otherwise the reason. The split is at the
// first slash, so "a/b/c" gives the name "b/c", which NamePattern refuses for its slash.
std::string Workspace::cloneRepoWhy(const std::string& repo) {
  const size_t slash = repo.find('/');
  bool ok = slash != std::string::npos;
  if (ok) {
    const std::string owner = repo.substr(0, slash);
    const std::string name = repo.substr(slash + 1);
    // The order counts: NamePattern demands at least one character, so name.back() is never
    // reached with an empty name, as "a/" would give. A name ending in a dot is refused because
    // Windows drops trailing dots from file names.
    ok = re2::RE2::FullMatch(owner, OwnerPattern()) && re2::RE2::FullMatch(name, NamePattern()) &&
         name != "." && name != ".." && !re2::RE2::FullMatch(owner, DevicePattern()) &&
         !re2::RE2::FullMatch(name, DevicePattern()) && name.back() != '.';
  }
  if (ok) return "";
  return "the repository " + base::Quote(repo) + " is no GitHub owner/name this device can keep";
}

// Does not wait for the attempt. A caller asks again with the same key until done is set, and
// drops the key with forgetClone or cancelClone; while the key stands, it keeps getting the same
// attempt, even one that failed.
Workspace::CloneWait Workspace::cloneFor(const std::string& key, const std::string& repo) {
  CloneWait w;
  if (opt_.Clones == nullptr) {
    w.done = true;
    w.err = std::make_exception_ptr(fail::SessionCloneUnavailable());
    return w;
  }
  // The name becomes folders: one that is no owner/name never reaches the disk.
  if (std::string why = cloneRepoWhy(repo); !why.empty()) {
    w.done = true;
    w.err = std::make_exception_ptr(base::Error(why));
    return w;
  }
  std::shared_ptr<CloneAttempt> a;
  bool start = false;
  {
    // Search and entry happen under one lock; otherwise two callers at once could both find
    // nothing running and start two clones into the same folder.
    std::lock_guard lock(clones_->mu);
    if (auto it = clones_->waiting.find(key); it != clones_->waiting.end()) {
      a = it->second;
    } else if (auto r = clones_->running.find(repo); r != clones_->running.end()) {
      a = r->second;
    } else {
      a = std::make_shared<CloneAttempt>(repo);
      clones_->running[repo] = a;
      start = true;
    }
    clones_->waiting[key] = a;
  }
  // Started after the lock is released, as finish takes the same mutex. If the service accepts no
  // more tasks, the attempt still has to be finished here: another caller may have joined it
  // meanwhile and would wait forever.
  if (start && !tasks_.Start([this, a](std::stop_token) { CloneUnit::runClone(*this, a); })) {
    CloneUnit::finish(*this, a, std::nullopt,
                      std::make_exception_ptr(
                          fail::SessionLauncherCannotReached("the session service is closing")));
  }
  // Also true right after a refused start, so that error comes back from this very call.
  if (a->done->Notified()) {
    w.done = true;
    w.ready = a->out;
    w.err = a->err;
  }
  return w;
}

// An unknown key, an attempt still running and a failed one all give none; the error itself comes
// from cloneFor.
std::optional<CloneReady> Workspace::readyFor(const std::string& key) {
  std::lock_guard lock(clones_->mu);
  auto it = clones_->waiting.find(key);
  if (it == clones_->waiting.end() || !it->second->done->Notified() || it->second->err) {
    return std::nullopt;
  }
  return it->second->out;
}

void Workspace::forgetClone(const std::string& key) {
  std::lock_guard lock(clones_->mu);
  clones_->waiting.erase(key);
}

// Only the key's interest ends: the attempt runs on, for other keys and for the clone on disk. The
// result tells whether the key was waiting.
bool Workspace::cancelClone(const std::string& key) {
  std::lock_guard lock(clones_->mu);
  return clones_->waiting.erase(key) > 0;
}

// Take the signal before looking at the state, then wait on it. Taken afterwards, it may already
// be the fresh one, and the end of an attempt in between would go unnoticed.
std::shared_ptr<base::Signal> Workspace::clonesMoved() {
  std::lock_guard lock(clones_->mu);
  return clones_->wake;
}

void Workspace::CloneUnit::finish(Workspace& s, const std::shared_ptr<CloneAttempt>& a,
                                  std::optional<CloneReady> out, std::exception_ptr err) {
  std::shared_ptr<base::Signal> woken;
  {
    std::lock_guard lock(s.clones_->mu);
    // Both are stored before done is notified, since cloneFor reads them without the lock once it
    // sees done.
    a->out = std::move(out);
    a->err = err;
    if (err) {
      s.clones_->failed[a->repo] = failureOf(err);
    } else {
      s.clones_->failed.erase(a->repo);
    }
    // The entry goes only if it is this very attempt, never another one for the same repository.
    if (auto it = s.clones_->running.find(a->repo);
        it != s.clones_->running.end() && it->second == a) {
      s.clones_->running.erase(it);
    }
    // Notified under the lock, so whoever holds the lock and no longer finds the attempt running
    // also finds it done.
    a->done->Notify();
    // The old signal is swapped out under the lock but notified after it is released, so that the
    // woken waiters do not run straight into a held mutex.
    woken = std::move(s.clones_->wake);
    s.clones_->wake = std::make_shared<base::Signal>();
  }
  woken->Notify();
}

void Workspace::CloneUnit::runClone(Workspace& s, const std::shared_ptr<CloneAttempt>& a) {
  std::optional<CloneReady> out;
  std::exception_ptr err;
  // Everything thrown is caught and handed to finish. An exception that got past here would leave
  // the attempt in running, and each later request would join an attempt that never ends.
  try {
    out = cloneOrFetch(s, a);
  } catch (...) {
    err = std::current_exception();
  }
  finish(s, a, std::move(out), err);
}

CloneReady Workspace::CloneUnit::cloneOrFetch(Workspace& s,
                                              const std::shared_ptr<CloneAttempt>& a) {
  const std::string dir = cloneDir(cloneRoot(s), a->repo);
  {
    std::lock_guard lock(s.clones_->mu);
    a->dir = dir;
  }
  // The mark decides. One that names this repository means fetch; nothing at the path means clone.
  // Anything else, such as a person's own folder, a clone of another repository or a dangling
  // link, is refused and left untouched.
  if (std::optional<CloneMark> mark = readMark(dir); mark && mark->Repo == a->repo) {
    return fetchClone(s, a, dir, *mark);
  }
  if (!Something(dir)) return makeClone(s, a, dir);
  throw fail::SessionCloneFolderNotQuavs(dir, a->repo);
}

// A failed fetch is no error here: the commits fetched before still serve, and the last field of
// the result says that they may be old. The reason goes to the log and into the mark.
CloneReady Workspace::CloneUnit::fetchClone(Workspace& s, const std::shared_ptr<CloneAttempt>& a,
                                            const std::string& dir, const CloneMark& mark) {
  {
    std::lock_guard lock(s.clones_->mu);
    a->fetching = true;
  }
  // One time limit covers both reading the origin and the fetch.
  const base::Context ctx = s.ctx_.WithTimeout(fetchTimeout(s));
  std::string why;
  // A person may point the clone elsewhere; then it is not fetched from there. Addresses are
  // compared without their user information, which the mark never keeps.
  const GitOutput origin = Workspace::gitIn(ctx, dir, {}, {"config", "--get", "remote.origin.url"});
  const std::string at = github::WithoutCredentials(base::TrimUnicodeSpace(origin.out));
  // If the origin was removed, git reports an error and prints nothing, so the reason reads
  // "changed to nothing".
  if (origin.err || at != github::WithoutCredentials(mark.URL)) {
    why = "the clone's origin was changed to " + (at.empty() ? std::string("nothing") : at);
  } else {
    const port::CloneAnswer answer = s.opt_.Clones->Fetch(ctx, dir, mark.Via, report(s, a));
    if (answer.Clone != port::Clone::CloneMade) {
      // The time limit is blamed only if the service itself is not ending, since its end cuts the
      // fetch short as well.
      if (ctx.Done() && !s.ctx_.Done()) {
        why = "fetching took longer than session.fetch_timeout";
      } else if (!answer.Says.empty()) {
        why = github::WithoutCredentials(answer.Says);
      } else {
        why = "the fetch failed";
      }
    }
  }
  // After a failed fetch the mark keeps the time of the last good one.
  base::Time fetched = mark.FetchedAt;
  if (!why.empty()) {
    s.log_.Warn(
        "a repository clone could not be fetched; the session's worktree is made from what was "
        "fetched before",
        {{"repo", a->repo}, {"why", why}});
  } else {
    fetched = s.core_.now();
  }
  CloneMark next = mark;
  next.URL = github::WithoutCredentials(mark.URL);
  next.FetchedAt = fetched;
  // Empty after a good fetch, which clears an earlier failure from the mark.
  next.FetchFailed = why;
  // The clone can be used without a new mark, so a failed write is only logged; the former mark
  // then stays in force.
  try {
    writeMark(dir, next);
  } catch (const std::exception& e) {
    s.log_.Warn("a repository clone's mark could not be written",
                {{"repo", a->repo}, base::log::Err("error", e)});
  }
  return CloneReady{a->repo, dir, fetched, !why.empty()};
}

// The order of the tests decides. The time limit comes first, because the words of a clone that
// was cut off might fit a later test too. "Could not resolve host" ends as not reached, and words
// that fit nothing as untold. Credentials are stripped before the words enter any error.
fail::Error Workspace::CloneUnit::cloneFailed(const port::CloneAnswer& answer,
                                              const std::string& repo, bool timed_out) {
  const std::string says = github::WithoutCredentials(answer.Says);
  if (timed_out) return fail::SessionCloneTookLonger(repo);
  if (answer.Clone == port::Clone::CloneNotFound) return fail::SessionCloneRefused(repo, says);
  if (says.find("git is not installed") != std::string::npos) {
    return fail::SessionCloneNoGit(repo, says);
  }
  if (re2::RE2::PartialMatch(says, CredentialsPattern())) {
    return fail::SessionCloneNoCredentials(repo, says);
  }
  if (re2::RE2::PartialMatch(says, NetworkPattern()))
    return fail::SessionCloneNotReached(repo, says);
  return fail::SessionCloneUntold(repo, says);
}

// The clone is laid out, detached and marked inside a partial folder and moved to dir as the last
// step. What this puts at dir is therefore complete and has its mark, however early an attempt is
// cut off.
CloneReady Workspace::CloneUnit::makeClone(Workspace& s, const std::shared_ptr<CloneAttempt>& a,
                                           const std::string& dir) {
  const base::Context ctx = s.ctx_.WithTimeout(cloneTimeout(s));
  const std::string& repo = a->repo;
  const size_t slash = repo.find('/');
  const std::string owner = repo.substr(0, slash);
  const std::string name = repo.substr(slash + 1);
  const std::string owner_dir = base::DirPath(dir);
  try {
    base::MakeDirs(owner_dir, 0700);
  } catch (const std::exception& e) {
    throw fail::SessionCloneFolderCouldNotMade(owner_dir, e.what());
  }
  // Partial folders an earlier attempt left when it was cut off.
  try {
    for (const std::string& entry : base::ListDir(owner_dir)) {
      if (IsPartialOf(entry, name)) Remove(base::JoinPath(owner_dir, entry));
    }
  } catch (const std::exception&) {
  }
  // The partial folder is made here, for this user alone and under a name nobody held; the
  // clone is laid out inside it, so that nothing of it is ever at a name another could take.
  std::string partial;
  // Creating the folder is itself the test for a free name. Only a name already taken leads to
  // another try; any other error ends the attempt at once.
  for (int i = 0; i < 16 && partial.empty(); ++i) {
    std::string candidate =
        base::JoinPath(owner_dir, "." + name + ".partial-" + base::RandomHex(4));
    try {
      base::MakeDir(candidate, 0700);
      partial = std::move(candidate);
    } catch (const base::ErrnoError& e) {
      if (e.err() != EEXIST) {
        throw fail::SessionCloneFolderCouldNotMade(candidate, std::strerror(e.err()));
      }
    }
  }
  if (partial.empty()) {
    throw fail::SessionCloneFolderCouldNotMade(owner_dir, "no free name for a partial folder");
  }
  // Removes the partial folder on every way out. After a good move it is empty, as the clone has
  // left it; after an exception it goes with all that was laid out.
  struct Drop {
    std::string path;
    ~Drop() {
      if (!path.empty()) Remove(path);
    }
  } drop{partial};
  const std::string laid = base::JoinPath(partial, name);

  const port::CloneAnswer answer = s.opt_.Clones->Clone(ctx, owner, name, laid, report(s, a));
  if (answer.Clone != port::Clone::CloneMade) {
    throw cloneFailed(answer, repo, ctx.Done() && !s.ctx_.Done());
  }

  // In a repository without commits HEAD names a branch that does not exist yet, so this fails
  // quietly and the clone is reported as empty.
  const GitOutput head =
      Workspace::gitIn(ctx, laid, {}, {"rev-parse", "--verify", "--quiet", "HEAD"});
  const std::string commit(base::TrimUnicodeSpace(head.out));
  if (head.err || commit.empty()) throw fail::SessionCloneEmpty(repo);
  auto layout = [&](const std::vector<std::string>& args) {
    GitOutput r = Workspace::gitIn(ctx, laid, {}, args);
    if (r.err) throw fail::SessionCloneLayoutFailed(repo);
    return r.out;
  };
  // Without --no-deref the commit would be written to the branch HEAD points to; with it HEAD
  // holds the commit itself and is detached. This must come before the branches are deleted, as
  // git refuses to delete the one HEAD is on.
  layout({"update-ref", "--no-deref", "HEAD", commit});
  // The names in full below refs/heads: a branch that shares its name with a tag is still named.
  const std::string branches =
      layout({"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads"});
  // One branch per line: for "main\ndev\n" the first turn takes 0 to 4 and goes on at 5, the
  // second takes 5 to 8 and goes on at 9, the end. A last line without a newline is taken too.
  size_t at = 0;
  while (at < branches.size()) {
    size_t end = branches.find('\n', at);
    if (end == std::string::npos) end = branches.size();
    const std::string branch = branches.substr(at, end - at);
    at = end + 1;
    if (!branch.empty()) layout({"branch", "-D", "--", branch});
  }

  const base::Time now = s.core_.now();
  CloneMark mark;
  mark.Repo = repo;
  mark.URL = github::WithoutCredentials(answer.URL);
  mark.Via = answer.Via;
  mark.ClonedAt = now;
  mark.FetchedAt = now;
  // Unlike after a fetch, a failed write ends the attempt: without its mark the folder would be
  // refused by the next cloneOrFetch.
  try {
    writeMark(laid, mark);
  } catch (const std::exception& e) {
    throw fail::SessionCloneMarkFailed(repo, e.what());
  }
  // Runs on the service's context, not the one with the clone's time limit, so a clone that
  // finished just in time can still be moved.
  try {
    renameClone(s.ctx_, laid, dir);
  } catch (const std::exception& e) {
    // Another clone of the same repository came into place meanwhile: that one serves.
    if (std::optional<CloneMark> there = readMark(dir); there && there->Repo == repo) {
      return CloneReady{repo, dir, there->FetchedAt, false};
    }
    throw fail::SessionCloneMoveFailed(repo, dir, e.what());
  }
  return CloneReady{repo, dir, now, false};
}

void Workspace::CloneUnit::renameClone(const base::Context& ctx, const std::string& from,
                                       const std::string& to) {
  for (int tries = 0;; ++tries) {
    try {
      base::Rename(from, to);
      return;
    } catch (const base::ErrnoError&) {
      // Once something stands at the target, further tries are pointless, and makeClone then looks
      // whether it is a clone that serves. Exceptions other than ErrnoError are not retried.
      if (tries >= kRenameTries || Something(to)) throw;
    }
    // A pause in real time that the service's end cuts short.
    base::Signal never;
    // Nobody notifies this signal, so the wait lasts until the pause is over or the service stops.
    // After a stop, the tries still left follow without a pause.
    never.Wait(base::Context(ctx.stop()).WithTimeout(kRenamePause));
  }
}

// The callback holds the shared state and the attempt rather than the workspace, and keeps only
// the latest report.
port::ProgressFn Workspace::CloneUnit::report(Workspace& s,
                                              const std::shared_ptr<CloneAttempt>& a) {
  std::shared_ptr<Workspace::CloneState> state = s.clones_;
  return [state, a](const port::GitProgress& p) {
    std::lock_guard lock(state->mu);
    a->progress = p;
  };
}

CloneFailure Workspace::CloneUnit::failureOf(const std::exception_ptr& err) {
  CloneFailure f;
  f.text = github::WithoutCredentials(FailText(err));
  // Only a typed error carries a reason; for others the text is all that is kept.
  if (const auto* typed = base::As<fail::Error>(err)) f.reason = typed->Reason()->Contract();
  return f;
}

std::optional<CloneMark> Workspace::CloneUnit::readMark(const std::string& dir) {
  const std::string git = base::JoinPath(dir, ".git");
  std::string path = base::JoinPath(git, kCloneMark);
  // The former name is tried only if the present one is missing. A present mark that can't be read
  // or parsed gives none, and never falls back to the former file.
  if (base::StatErrno(path) == ENOENT) path = base::JoinPath(git, kFormerCloneMark);
  try {
    return ParseCloneMark(base::ReadRegularFile(path, kCloneMarkMax));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes under the present name only, so a clone that has just a former mark gets a new one at its
// next fetch, and readMark prefers that from then on.
void Workspace::CloneUnit::writeMark(const std::string& dir, const CloneMark& m) {
  const std::string path = base::JoinPath(base::JoinPath(dir, ".git"), kCloneMark);
  // Made here and now: never a file or link that was there before (one left by a write that
  // was cut off goes first).
  base::AtomicWrite how;
  how.temp = path + ".tmp";
  base::WriteFileAtomic(path, CloneMarkText(m), how);
}

bool Workspace::CloneUnit::isClone(const std::string& dir, const std::string& repo) {
  std::optional<CloneMark> m = readMark(dir);
  return m && m->Repo == repo;
}

// The setting comes first, then the default for the data folder, then the system's temporary
// folder. It is worked out anew on each call, and clones under another root are neither found nor
// listed.
std::string Workspace::CloneUnit::cloneRoot(Workspace& s) {
  const std::string set(base::TrimUnicodeSpace(LiveText(s.opt_, "clone_root")));
  if (!set.empty()) {
    // A relative path would depend on the folder the process happens to run in.
    if (!base::IsAbsPath(set)) throw fail::SessionCloneRootMustAbsolute(set);
    return base::CleanPath(set);
  }
  if (std::string in_data = session::FolderDefault("clone_root", s.opt_.DataDir); !in_data.empty())
    return in_data;
  return base::JoinPath(std::filesystem::temp_directory_path().string(), "quav-clones");
}

// With the root "/c" the repository "a/b" gives "/c/github.com/a/b". Nothing is checked here;
// cloneFor has refused unfit names before an attempt starts.
std::string Workspace::CloneUnit::cloneDir(const std::string& root, const std::string& repo) {
  const size_t slash = repo.find('/');
  const std::string owner = repo.substr(0, slash);
  const std::string name = slash == std::string::npos ? "" : repo.substr(slash + 1);
  return base::JoinPath({root, kHost, owner, name});
}

base::Duration Workspace::CloneUnit::cloneTimeout(Workspace& s) {
  const base::Duration d = LiveDuration(s.opt_, "clone_timeout");
  // Zero or a negative value means the default, not "no limit".
  return d > base::Duration::zero() ? d : DefaultDuration("clone_timeout");
}

base::Duration Workspace::CloneUnit::fetchTimeout(Workspace& s) {
  const base::Duration d = LiveDuration(s.opt_, "fetch_timeout");
  return d > base::Duration::zero() ? d : DefaultDuration("fetch_timeout");
}

// Three sources are laid over each other: the marks on disk, then the running attempts, then
// failures of repositories not listed yet. A clone whose last fetch failed stays READY, with the
// reason from its mark.
api::ListSessionClonesResult Workspace::ListClones(const api::ListSessionClonesRequest&) {
  const std::string root = CloneUnit::cloneRoot(*this);
  std::map<std::string, std::shared_ptr<api::SessionClone>> listed;
  const std::string host = base::JoinPath(root, kHost);
  // A folder that is missing or can't be listed counts as empty, as before the first clone.
  // Entries with a leading dot are passed over, which hides the partial folders.
  auto entries = [](const std::string& dir) {
    std::vector<std::string> out;
    try {
      for (std::string& e : base::ListDir(dir)) {
        if (!e.empty() && e[0] != '.' && IsFolder(base::JoinPath(dir, e))) {
          out.push_back(std::move(e));
        }
      }
    } catch (const std::exception&) {
    }
    return out;
  };
  for (const std::string& owner : entries(host)) {
    const std::string owner_dir = base::JoinPath(host, owner);
    for (const std::string& name : entries(owner_dir)) {
      const std::string repo = owner + "/" + name;
      const std::string dir = base::JoinPath(owner_dir, name);
      std::optional<CloneMark> mark = CloneUnit::readMark(dir);
      // The mark has to name the repository that the path spells, so a clone copied or moved to
      // another name is not listed.
      if (!mark || mark->Repo != repo) continue;
      auto c = std::make_shared<api::SessionClone>();
      c->Repo = repo;
      c->Folder = dir;
      c->State = api::SessionCloneState::READY;
      if (mark->FetchedAt != base::Time{}) c->FetchedAt = hostcontract::Timestamp(mark->FetchedAt);
      if (!mark->FetchFailed.empty()) c->Reason = github::WithoutCredentials(mark->FetchFailed);
      listed[repo] = std::move(c);
    }
  }
  {
    // Taken only after the disk was read, so that slow file access does not hold up the attempts.
    std::lock_guard lock(clones_->mu);
    for (const auto& [repo, a] : clones_->running) {
      // Creates an empty entry if the disk had none, as for a first clone; otherwise the entry
      // read from the mark is updated in place.
      std::shared_ptr<api::SessionClone>& c = listed[repo];
      if (!c) {
        c = std::make_shared<api::SessionClone>();
        c->Repo = repo;
        // The attempt has no folder yet if its task has not got that far; the place is then worked
        // out from the root.
        c->Folder = a->dir.empty() ? CloneUnit::cloneDir(root, repo) : a->dir;
      }
      c->State = a->fetching ? api::SessionCloneState::FETCHING : api::SessionCloneState::CLONING;
      // Drops the former fetch failure read from the mark, since a new attempt is under way.
      c->Reason.reset();
      if (a->progress) {
        c->Phase = a->progress->Phase;
        c->Percent = a->progress->Percent;
      }
    }
    for (const auto& [repo, f] : clones_->failed) {
      // A failure stays recorded while a new attempt runs, so it must not cover the running entry
      // or a clone found on disk.
      if (listed.count(repo) != 0) continue;
      auto c = std::make_shared<api::SessionClone>();
      c->Repo = repo;
      c->Folder = CloneUnit::cloneDir(root, repo);
      c->State = api::SessionCloneState::FAILED;
      c->Reason = f.text;
      c->Failure = f.reason;
      listed[repo] = std::move(c);
    }
  }
  api::ListSessionClonesResult out;
  // The list is set even if it stays empty, so a device without clones answers with an empty list
  // rather than none. The map gives the items in order of repository.
  out.Items.emplace();
  for (auto& [repo, c] : listed) out.Items->push_back(std::move(c));
  return out;
}

}  // namespace quav::session::service
