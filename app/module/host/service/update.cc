// The host's own update: the check of the release index, the noted update status, the release
// notes, putting a release together, a person's apply, the restart onto it, the switch as the
// host leaves, and the update reports kept in the install record.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/conf/conf.h"
#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/release/channel.h"
#include "app/internal/release/install.h"
#include "app/internal/release/manifest.h"
#include "app/internal/release/plan.h"
#include "app/internal/release/sign.h"
#include "app/internal/release/tree.h"
#include "app/internal/release/version.h"
#include "app/internal/store/store.h"
#include "app/module/host/service/service.h"
#include "app/port/desktop.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"
#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::host::service {

namespace {

constexpr base::Duration kApplyLimit = base::kMinute * 10;
constexpr base::Duration kAnnounceEvery = base::kMillisecond * 200;

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string CheckedAt(base::Time t) {
  std::string whole = base::FormatRFC3339(t);
  const int64_t nanos = t.time_since_epoch().count() % 1000000000;
  // The remainder is negative for a time before 1970, so a second is added: -250000000 becomes
  // 750000000.
  const int64_t frac = nanos < 0 ? nanos + 1000000000 : nanos;
  if (frac == 0) return whole;
  // Padded to nine digits so that leading zeros count: 50000000 gives "050000000", then "05", and
  // the text ends in ".05Z".
  std::string digits = fmt::format("{:09d}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  whole.pop_back();  // the "Z"
  return whole + "." + digits + "Z";
}

// Wants a non-null pointer. fail::Error is caught first so that its Message() is used and not
// what().
std::string Message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const fail::Error& f) {
    return f.Message();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::shared_ptr<api::ReleaseLine> Line(std::string zh, std::string en) {
  auto l = std::make_shared<api::ReleaseLine>();
  l->Zh = std::move(zh);
  l->En = std::move(en);
  return l;
}

// The status as a person's check answers it: the notes' lists of notes left out.
api::UpdateStatus WithoutNoteLists(const api::UpdateStatus& st) {
  api::UpdateStatus out = st;
  if (!out.Notes) return out;
  std::vector<std::shared_ptr<api::ReleaseNotes>> short_notes;
  for (const auto& n : *out.Notes) {
    // The notes are shared with the status that noteFound() keeps, so each is copied before its
    // list is emptied.
    auto copy = std::make_shared<api::ReleaseNotes>(*n);
    copy->Notes = std::vector<std::shared_ptr<api::ReleaseNote>>{};
    short_notes.push_back(std::move(copy));
  }
  out.Notes = std::move(short_notes);
  return out;
}

}  // namespace

// What a successful check hands to the preparation.
struct Service::Found {
  release::Install in;
  release::Manifest m;
  std::string target;
  std::string pkg;
};

// error is set when the check was refused, found when a release can be put together, and neither
// when no release is offered. refuse() keeps the two from being set together.
struct Service::Checked {
  api::UpdateStatus status;
  std::optional<Found> found;
  std::exception_ptr error;
};

// Tells two cases apart in updateKey(): a NotesKey with no key inside means none is configured,
// while no NotesKey at all means the configured one cannot be parsed.
struct Service::NotesKey {
  std::optional<release::PublicKey> key;
};

// Decides whether watchers are woken. CheckedAt is left out, so a repeated check with the same
// outcome stays quiet, and notes are compared by their number and not their text.
bool news(const api::UpdateStatus* before, const api::UpdateStatus* after) {
  if (before == nullptr || after == nullptr) return (before == nullptr) != (after == nullptr);
  return before->Available != after->Available || before->Current != after->Current ||
         before->GetLatest() != after->GetLatest() || before->GetStaged() != after->GetStaged() ||
         before->GetWhy() != after->GetWhy() || before->GetInstalled() != after->GetInstalled() ||
         before->GetLeave() != after->GetLeave() ||
         before->GetNotes().size() != after->GetNotes().size();
}

std::vector<std::shared_ptr<api::ReleaseNotes>> notesOf(
    const std::vector<releasenotes::Release>& releases) {
  std::vector<std::shared_ptr<api::ReleaseNotes>> out;
  for (const releasenotes::Release& r : releases) {
    auto n = std::make_shared<api::ReleaseNotes>();
    n->Version = r.Version;
    if (!r.Date.empty()) n->Date = r.Date;
    if (r.Summary_) {
      n->Line = Line(r.Summary_->ZH, r.Summary_->EN);
      auto sum = std::make_shared<api::ReleaseSummary>();
      sum->Line = Line(r.Summary_->ZH, r.Summary_->EN);
      std::vector<std::shared_ptr<api::ReleaseItem>> items;
      for (const releasenotes::Item& i : r.Summary_->Items) {
        auto item = std::make_shared<api::ReleaseItem>();
        item->Type = i.Type;
        item->Zh = i.ZH;
        item->En = i.EN;
        items.push_back(std::move(item));
      }
      sum->Items = std::move(items);
      n->Summary = std::move(sum);
    } else {
      n->Line = Line(r.Line("zh"), r.Line("en"));
    }
    std::map<std::string, int32_t> counts;
    for (const std::string& type : releasenotes::Types()) {
      // Types with no notes are left out of the map, so a missing type means zero.
      if (const int64_t c = r.Count(type); c > 0) counts[type] = static_cast<int32_t>(c);
    }
    n->Counts = std::move(counts);
    std::vector<std::shared_ptr<api::ReleaseNote>> notes;
    for (const releasenotes::Note& note : r.Notes) {
      auto one = std::make_shared<api::ReleaseNote>();
      one->Pr = note.PR;
      one->Type = note.Type;
      one->Zh = note.ZH;
      one->En = note.EN;
      notes.push_back(std::move(one));
    }
    n->Notes = std::move(notes);
    std::vector<std::shared_ptr<api::ReleaseUnwritten>> unwritten;
    for (const releasenotes::Unwritten& u : r.Unwritten_) {
      auto one = std::make_shared<api::ReleaseUnwritten>();
      one->Pr = u.PR;
      one->Title = u.Title;
      unwritten.push_back(std::move(one));
    }
    n->Unwritten = std::move(unwritten);
    out.push_back(std::move(n));
  }
  return out;
}

api::ReleaseLine brings(const std::vector<releasenotes::Release>& releases) {
  api::ReleaseLine out;
  out.Zh = releasenotes::Brings(releases, "zh");
  out.En = releasenotes::Brings(releases, "en");
  return out;
}

// Needs opt_.Update.Releases to be set; check() and ListReleaseNotes() refuse before they get here
// without it.
std::string Service::fetch(const base::Context& ctx, std::string_view name, int64_t max,
                           const std::function<void(int64_t, int64_t)>& progress) {
  return opt_.Update.Releases->Fetch(ctx, opt_.Update.URL, name, max, progress);
}

bool Service::canRestart() const { return opt_.CanRestart && opt_.CanRestart(); }

// True when the settings hold an index address that waits for the next start. A pending value that
// is empty or not a string counts as none.
bool Service::indexAfterRestart() const {
  if (!opt_.Settings) return false;
  try {
    for (const conf::Entry& e : opt_.Settings->List().Entries) {
      const settings::Field* f = e.Value.Field;
      if (f == nullptr || f->Module != "update" || f->Key != "url") continue;
      const auto* pending = e.Pending ? std::get_if<std::string>(&e.Pending->V) : nullptr;
      return pending != nullptr && !pending->empty();
    }
  } catch (const std::exception&) {
    // A folder that cannot be read now says nothing of what the next start takes.
  }
  return false;
}

std::optional<Service::NotesKey> Service::updateKey(std::string* why) {
  NotesKey k;
  if (opt_.Update.Key.empty()) return k;
  try {
    k.key = release::ParsePublicKey(opt_.Update.Key);
  } catch (const std::exception& e) {
    *why = fail::HostUpdateKeyBad(e.what()).Message();
    return std::nullopt;
  }
  return k;
}

// Goes from the install on disk to the channel index, the manifest and the notes, and stops at the
// first step that is refused. Refusals land in the result and are not thrown, so callers can note
// the status even then; applyUpdate() throws the stored error later.
Service::Checked Service::check(const base::Context& ctx) {
  const UpdateOptions& u = opt_.Update;
  Checked c;
  api::UpdateStatus& st = c.status;
  st.Current = opt_.Version;
  st.CheckedAt = CheckedAt(now());
  // Clears Available and found whatever was set before, so a refused check cannot lead to a
  // download. It returns c itself, which lets a step end with a plain return.
  auto refuse = [&c](fail::Error e) -> Checked& {
    c.status.Why = e.Message();
    c.status.Available = false;
    c.found.reset();
    c.error = std::make_exception_ptr(std::move(e));
    return c;
  };
  auto bad = [&refuse](const std::exception_ptr& cause) -> Checked& {
    return refuse(fail::HostUpdateReleaseBad(Message(cause)).Because(cause));
  };
  // On failure it has already written the refusal into c, so its callers just return c.
  auto read = [&](std::string_view name, int64_t max,
                  const std::optional<release::PublicKey>& key) -> std::optional<release::Signed> {
    try {
      return release::ReadSigned(
          ctx,
          [this](const base::Context& c2, std::string_view n, int64_t m,
                 const port::FetchProgressFn& p) { return fetch(c2, n, m, p); },
          name, max, key);
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      if (base::Is(e, release::ErrUnread)) {
        refuse(fail::HostUpdateUnread(Message(e)).Because(e));
      } else {
        bad(e);
      }
      return std::nullopt;
    }
  };

  if (!u.Releases || u.URL.empty()) {
    return refuse(indexAfterRestart() ? fail::HostUpdateUrlAfterRestart()
                                      : fail::HostUpdateNoIndex());
  }
  if (!release::Parts(opt_.Version).ok) return refuse(fail::HostUpdateDevBuild(opt_.Version));
  if (u.Exe.empty()) return refuse(fail::HostUpdatePathUnknown());
  release::Install in;
  try {
    in = release::Find(u.Exe, opt_.Version, u.Root);
  } catch (const release::ReadOnlyAppError& e) {
    if (e.Translocated()) {
      return refuse(fail::HostUpdateAppTranslocated().Because(std::current_exception()));
    }
    return refuse(fail::HostUpdateAppReadOnly(e.App()).Because(std::current_exception()));
  } catch (...) {
    return bad(std::current_exception());
  }
  // Set before the first download, so a prepared release still shows when the index cannot be
  // read.
  if (in.Record.Prepared) st.Staged = in.Record.Prepared->Version;
  std::optional<release::PublicKey> key;
  if (!u.Key.empty()) {
    try {
      key = release::ParsePublicKey(u.Key);
    } catch (const std::exception& e) {
      return refuse(fail::HostUpdateKeyBad(e.what()).Because(std::current_exception()));
    }
  }
  std::optional<release::Signed> channels_doc = read("channels.json", release::kChannelsMax, key);
  if (!channels_doc) return c;
  release::Channels channels;
  try {
    channels = release::ReadChannels(channels_doc->data);
    // Measured against the serial the record held before this read, so it comes before the new
    // serial is stored.
    channels.Taken(in.Record.Serial, now());
  } catch (...) {
    return bad(std::current_exception());
  }
  const std::string channel_name = u.Channel.empty() ? "stable" : u.Channel;
  auto ch = channels.ByName.find(channel_name);
  if (ch == channels.ByName.end()) return refuse(fail::HostUpdateNoChannel(channel_name));
  // The recorded serial only moves up here, and is not written while in.Adopt holds something. A
  // failed write is logged and the check goes on.
  if (channels.Serial > in.Record.Serial && in.Adopt.empty()) {
    in.Record.Serial = channels.Serial;
    try {
      in.Save();
    } catch (const std::exception& e) {
      log_.Warn("update: the install's record was not written",
                {{"root", in.Root}, {"err", std::string(e.what())}});
    }
  }
  // After a switch the record can be ahead of the running program, and updates count from the
  // record. A host that runs 1.4.0 with 1.5.0 recorded asks the channel with 1.5.0 and shows it in
  // Installed.
  const std::string installed = in.Record.Version.empty() ? opt_.Version : in.Record.Version;
  if (!release::Same(installed, opt_.Version)) st.Installed = installed;
  const int bucket = release::RolloutBucket(in.Record.InstallID);
  std::optional<std::string> target = ch->second.Target(installed, bucket);
  // No target is not an error: Latest repeats the installed version, and found and error stay
  // empty.
  if (!target) {
    in.Tidy();
    st.Latest = installed;
    return c;
  }
  st.Latest = *target;
  std::optional<release::Signed> manifest_doc =
      read(*target + "/manifest.json", release::kManifestMax, key);
  if (!manifest_doc) return c;
  release::Manifest m;
  try {
    m = release::ReadManifest(manifest_doc->data);
  } catch (...) {
    return bad(std::current_exception());
  }
  if (!release::Same(m.Version, *target)) {
    return refuse(fail::HostUpdateManifestOther(*target, m.Version));
  }
  const std::string& recorded = in.Record.Package;
  // Something must stand before "-app": a record of just "-app" has four characters and counts as
  // headless.
  const bool app = recorded.size() >= 5 && recorded.ends_with("-app");
  std::string pkg = release::LinuxPackage(app ? "desktop-app" : "headless");
  if (!m.Packages.contains(pkg)) {
    if (!m.Packages.contains(recorded)) return refuse(fail::HostUpdateNoPackage(*target, recorded));
    pkg = recorded;
  }
  // Set before the notes are read, because the release can be installed without them: a failure
  // below leaves the notes out and nothing more.
  st.Available = true;
  st.PackageID = pkg;
  // Notes live under the version without its build part: 1.5.0+7 is read from 1.5.0/notes.json.
  // Without a "+", find() gives npos and substr() keeps the whole text.
  try {
    releasenotes::Notes notes = releasenotes::Read(
        release::ReadSigned(
            ctx,
            [this](const base::Context& c2, std::string_view n, int64_t mx,
                   const port::FetchProgressFn& p) { return fetch(c2, n, mx, p); },
            target->substr(0, target->find('+')) + "/notes.json", releasenotes::kNotesMax, key)
            .data);
    std::vector<releasenotes::Release> since = notes.Since(installed);
    if (!since.empty()) {
      st.Notes = notesOf(since);
      st.Brings = std::make_shared<api::ReleaseLine>(brings(since));
    }
  } catch (const std::exception& e) {
    // Notes that could not be read pass without a line; other failures are logged.
    if (!base::Is(e, release::ErrUnread)) {
      log_.Warn("update: the release's notes are not shown",
                {{"release", *target}, {"err", std::string(e.what())}});
    }
  }
  // The index's reason is taken before the manifest's. Why is set here on a check that succeeded,
  // so Why alone does not mean a refusal; error does.
  const std::string unchecked =
      !channels_doc->unchecked.empty() ? channels_doc->unchecked : manifest_doc->unchecked;
  if (!unchecked.empty()) {
    st.Why = fmt::format("{}'s signature was NOT checked: {}", *target, unchecked);
  }
  // The install and the manifest are moved out here, and recorded refers into the install, so none
  // of them may be used after this line.
  c.found = Found{std::move(in), std::move(m), *target, pkg};
  return c;
}

// Takes autoMu_ itself, so it must not be called with that lock held.
void Service::noteFound(api::UpdateStatus st) {
  std::lock_guard<std::mutex> l(autoMu_);
  // Until the restart the running version stays old, so the release this process switched to is
  // written into each new status.
  if (!installed_.empty()) {
    st.Installed = installed_;
    st.Leave = canRestart();
  }
  // Compared with the old status before that is replaced. The wake comes under the lock, so a
  // woken reader gets autoMu_ only after the new status is stored. Without news it is still
  // stored, which keeps CheckedAt current.
  if (news(autoFound_.get(), &st)) {
    autoMark_++;
    autoChanged_->Notify();
    autoChanged_ = std::make_shared<base::Signal>();
  }
  autoFound_ = std::make_shared<api::UpdateStatus>(std::move(st));
}

int64_t Service::UpdateMark() {
  std::lock_guard<std::mutex> l(autoMu_);
  return autoMark_;
}

// One signal covers one change, of the status or of announced progress, and is then replaced. Take
// it before reading the state, or a change in between is missed.
std::shared_ptr<const base::Signal> Service::UpdateChanged() {
  std::lock_guard<std::mutex> l(autoMu_);
  return autoChanged_;
}

std::optional<api::UpdateStatus> Service::UpdateFound() {
  std::lock_guard<std::mutex> l(autoMu_);
  if (!autoFound_) return std::nullopt;
  return *autoFound_;
}

std::pair<std::optional<api::UpdateProgress>, int64_t> Service::UpdateProgress() {
  std::lock_guard<std::mutex> l(autoMu_);
  if (!progress_) return {std::nullopt, progressMark_};
  return {*progress_, progressMark_};
}

// Names the installed release when it is not the running one: first what this process switched to,
// else what the install's record says. Empty means no other release, an unusable path or version,
// or a record that cannot be read.
std::string Service::installedNow() {
  {
    std::lock_guard<std::mutex> l(autoMu_);
    if (!installed_.empty()) return installed_;
  }
  if (opt_.Update.Exe.empty() || !release::Parts(opt_.Version).ok) return "";
  try {
    release::Install in = release::Find(opt_.Update.Exe, opt_.Version, opt_.Update.Root);
    if (!in.Record.Version.empty() && !release::Same(in.Record.Version, opt_.Version)) {
      return in.Record.Version;
    }
  } catch (const std::exception&) {
  }
  return "";
}

api::UpdateStatus Service::checkNoted(const base::Context& ctx) {
  Checked c = check(ctx);
  noteFound(c.status);
  return c.status;
}

// A refused check is answered through the status's Why and not thrown. The full status is noted;
// only the answer loses its notes. Waits for updating_, so it may stand behind a running apply.
api::CheckUpdateResult Service::CheckUpdate(const api::CheckUpdateRequest& req) {
  std::lock_guard<std::mutex> l(updating_);
  Checked c = check(base::Context{});
  noteFound(c.status);
  api::CheckUpdateResult out;
  out.Update =
      std::make_shared<api::UpdateStatus>(req.GetNotes() ? c.status : WithoutNoteLists(c.status));
  return out;
}

// Reports failures in Why next to an empty list. It does not take updating_, so it can answer
// while an apply runs.
api::ListReleaseNotesResult Service::ListReleaseNotes(const api::ListReleaseNotesRequest& req) {
  api::ListReleaseNotesResult out;
  out.Releases = std::vector<std::shared_ptr<api::ReleaseNotes>>{};
  if (!opt_.Update.Releases || opt_.Update.URL.empty()) {
    out.Why = (indexAfterRestart() ? fail::HostUpdateUrlAfterRestart() : fail::HostUpdateNoIndex())
                  .Message();
    return out;
  }
  if (!release::Parts(opt_.Version).ok) {
    out.Why = fail::HostUpdateDevBuild(opt_.Version).Message();
    return out;
  }
  std::string version = opt_.Version;
  // Prefers the latest version the last check noted; before a check, or after one that did not get
  // that far, the running version is asked for.
  if (std::optional<api::UpdateStatus> st = UpdateFound(); st && !st->GetLatest().empty()) {
    version = st->GetLatest();
  }
  std::string why;
  std::optional<NotesKey> key = updateKey(&why);
  if (!key) {
    out.Why = why;
    return out;
  }
  std::vector<releasenotes::Release> releases;
  try {
    const std::string name = version.substr(0, version.find('+')) + "/notes.json";
    releases = releasenotes::Read(
                   release::ReadSigned(
                       base::Context{},
                       [this](const base::Context& c2, std::string_view n, int64_t mx,
                              const port::FetchProgressFn& p) { return fetch(c2, n, mx, p); },
                       name, releasenotes::kNotesMax, key->key)
                       .data)
                   .Releases;
  } catch (const std::exception& e) {
    out.Why = e.what();
    return out;
  }
  out.Releases = notesOf(releases);
  // Without full, a release that has a summary loses its long lists; one without a summary keeps
  // them.
  if (req.GetFull()) return out;
  for (auto& n : *out.Releases) {
    if (!n->Summary) continue;
    n->Notes = std::vector<std::shared_ptr<api::ReleaseNote>>{};
    n->Unwritten = std::vector<std::shared_ptr<api::ReleaseUnwritten>>{};
  }
  return out;
}

// ---- putting a release together, applying, restarting ----

void Service::noteWaiting() {
  // Only the mode "install" can leave something waiting, because SwitchPreparedOnLeave() switches
  // in no other. A record that cannot be read counts as nothing waiting.
  bool w = false;
  if (opt_.Update.Auto == "install" && !opt_.Update.Exe.empty()) {
    try {
      release::Install in = release::Find(opt_.Update.Exe, opt_.Version, opt_.Update.Root);
      w = in.Record.Prepared.has_value();
    } catch (const std::exception&) {
    }
  }
  waiting_.store(w);
}

bool Service::NewerWaiting() {
  // Tries the locks and does not wait, so false also means that an apply or a check may be under
  // way. The order, applying_ before updating_, is the one ApplyUpdate() and
  // SwitchPreparedOnLeave() use; another order could deadlock with them.
  std::unique_lock<std::mutex> a(applying_, std::try_to_lock);
  if (!a.owns_lock()) return false;
  std::unique_lock<std::mutex> u(updating_, std::try_to_lock);
  if (!u.owns_lock()) return false;
  noteWaiting();
  return waiting_.load();
}

void Service::noteProgress(const api::UpdateProgress& p, bool announce) {
  std::lock_guard<std::mutex> l(autoMu_);
  progress_ = std::make_shared<api::UpdateProgress>(p);
  // Quiet progress is stored for the next reader but raises no mark and wakes nobody.
  if (!announce) return;
  progressMark_++;
  autoChanged_->Notify();
  autoChanged_ = std::make_shared<base::Signal>();
}

void Service::failed(const Found& f, const std::string& kind, int64_t millis) {
  release::Install in = f.in;
  try {
    // The record may have been written since the check, as by prepare(), so it is read again;
    // saving the older copy would undo that.
    in.LoadRecord(in.Record.Package, in.Record.Version);
  } catch (const std::exception&) {
    // The record as the check read it.
  }
  release::Report r;
  r.From = in.Record.Version;
  r.To = f.target;
  r.Package = f.pkg;
  r.Failure = kind;
  r.Millis = millis;
  in.AddReport(r);
  try {
    in.Save();
  } catch (const std::exception& e) {
    log_.Warn("update: the install's record was not written",
              {{"root", in.Root}, {"err", std::string(e.what())}});
  }
}

namespace {

// Whether the folder already holds exactly the package's tree.
bool Kept(const std::string& dir, const std::string& pkg, const release::ManifestPackage& p) {
  std::string at = dir;
  // A package that is one file has a single entry with an empty path, so it is compared at the
  // program's path inside the folder and not as a folder.
  if (p.Top.empty() && p.Entries.size() == 1 && p.Entries[0].Path.empty()) {
    at = base::JoinPath(dir, release::QuavIn(pkg));
  }
  try {
    return release::IsTree(pkg, release::TreeOf(at), p);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Tries the cheapest way first: already recorded, then already whole on disk, then built from held
// and downloaded files. A build is recorded last, so one that failed is not named as prepared.
// Callers hold updating_.
void Service::prepare(const base::Context& ctx, const Found& f,
                      const std::function<void(int64_t, int64_t)>& progress) {
  release::Install in = f.in;
  const std::string dir = in.Dir(f.target);
  if (in.Record.Prepared && in.Record.Prepared->Version == f.target &&
      in.Record.Prepared->Package == f.pkg && base::LstatErrno(dir) == 0) {
    return;
  }
  std::map<std::string, std::string> have = in.Have();
  release::Plan plan = release::MakePlan(f.pkg, have, f.m);
  // The tree is whole but not recorded as prepared; it is recorded with no report, since nothing
  // was fetched.
  if (Kept(dir, f.pkg, plan.Tree)) {
    in.Prepare(f.target, f.pkg, plan.Tree.Tree, std::nullopt);
    return;
  }
  bool dropped = false;
  // The slash keeps siblings out: /r/1.4.10/x starts with /r/1.4.1 but not with /r/1.4.1/.
  const std::string inside = dir + "/";
  for (auto it = have.begin(); it != have.end();) {
    // Files in the folder about to be deleted cannot serve as sources.
    if (it->second == dir || it->second.starts_with(inside)) {
      it = have.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  // The first plan may copy from files just dropped, so it is made again before the folder goes.
  if (dropped) plan = release::MakePlan(f.pkg, have, f.m);
  std::filesystem::remove_all(dir);
  log_.Info("update: putting the release together",
            {{"version", f.target},
             {"package", f.pkg},
             {"files", static_cast<int64_t>(plan.Steps.size())},
             {"held", plan.Copied},
             {"download", plan.Download}});
  const auto start = std::chrono::steady_clock::now();
  try {
    plan.Run(
        ctx,
        [this](const base::Context& c2, std::string_view n, int64_t m,
               const port::FetchProgressFn& p) { return fetch(c2, n, m, p); },
        dir, opt_.Update.MaxBinary, progress);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    // A run stopped by its context, the time limit of an apply included, is not recorded as a
    // failure of the release. The partial folder stays, and the next prepare() for it deletes it
    // unless it proves whole.
    if (!ctx.Done()) failed(f, release::FailureOf(e), MillisSince(start));
    throw;
  }
  try {
    release::SelfTest(ctx, base::JoinPath(dir, release::QuavIn(f.pkg)), f.target);
  } catch (...) {
    std::error_code ec;
    // With an error code given, a file error here does not throw and hide the self-test's own
    // exception.
    std::filesystem::remove_all(dir, ec);
    failed(f, "self_test", MillisSince(start));
    throw;
  }
  in.Prepare(f.target, f.pkg, plan.Tree.Tree, release::ReportOf(plan, MillisSince(start)));
}

// Checks, prepares and switches under updating_ throughout; ApplyUpdate() calls it with applying_
// held. A refusal or failure is thrown, and an answer without Installed means there was nothing to
// install.
std::optional<api::ApplyUpdateResult> Service::applyUpdate(const std::string& command_id) {
  std::lock_guard<std::mutex> u(updating_);
  base::Context ctx = base::Context{}.WithTimeout(kApplyLimit);
  Checked c = check(ctx);
  // Runs on every way out, throws included, and sees c as it stands by then. It is declared after
  // the lock and c, so it is destroyed before them.
  struct Noting {
    Service* s;
    Checked* c;
    ~Noting() {
      s->noteWaiting();
      s->noteFound(c->status);
    }
  } noting{this, &c};
  api::ApplyUpdateResult out;
  out.Path = opt_.Update.Exe;
  out.Receipt = hostcontract::Receipt(command_id, std::nullopt, now());
  {
    std::string installed;
    {
      std::lock_guard<std::mutex> l(autoMu_);
      installed = installed_;
    }
    // This process has already switched to the latest release, so the answer repeats that and
    // builds nothing. Tested before c.error, so a check that failed after it learnt the latest
    // version does not spoil it.
    if (!installed.empty() && installed == c.status.GetLatest()) {
      out.Installed = installed;
      // Where the installed release starts from, not the older program this host runs.
      try {
        out.Path = release::Find(opt_.Update.Exe, opt_.Version, opt_.Update.Root).Launch();
      } catch (const std::exception&) {
      }
      out.Leave = canRestart();
      out.Update = std::make_shared<api::UpdateStatus>(c.status);
      return out;
    }
  }
  if (c.error) std::rethrow_exception(c.error);
  if (!c.status.Available || !c.found) {
    out.Update = std::make_shared<api::UpdateStatus>(c.status);
    return out;
  }
  Found& f = *c.found;
  // The progress of this apply; announced at most every 200 ms unless the percentage grows.
  base::Time last = now();
  int64_t shown = -1;
  api::UpdateProgress p;
  p.Version = f.target;
  p.Downloading = true;
  noteProgress(p, true);
  auto on_progress = [&](int64_t received, int64_t total) {
    p.Received = received;
    p.Total = total;
    // With a total of 400, 6 received gives 1 percent and is announced at once; 7 received is
    // still 1 and waits for the 200 ms. An unknown total gives -1, which leaves the interval alone
    // to decide. As shown starts at -1, 0 percent is announced too.
    const int64_t pct = total <= 0 ? -1 : std::min<int64_t>(100, received * 100 / total);
    const base::Time t = now();
    const bool announce = t - last >= kAnnounceEvery || pct > shown;
    if (announce) {
      last = t;
      shown = pct;
    }
    noteProgress(p, announce);
  };
  try {
    prepare(ctx, f, on_progress);
  } catch (...) {
    // An empty progress replaces the unfinished one, so watchers are not left with a download that
    // has ended.
    noteProgress(api::UpdateProgress{}, true);
    throw fail::HostWasNotPutTogetherNothing(f.target, Message(std::current_exception()))
        .Because(std::current_exception());
  }
  // The callback writes p and may not have run at all; the total then becomes what was received,
  // possibly zero.
  if (p.Total <= 0) p.Total = p.Received;
  p.Downloading = false;
  noteProgress(p, true);
  release::Install in = f.in;
  try {
    // prepare() worked on its own copy of the install, while f.in still has what the check saw, so
    // the record is read again.
    in.LoadRecord(in.Record.Package, in.Record.Version);
    in.Switch();
  } catch (...) {
    failed(f, "switch", 0);
    throw fail::HostInstallWasNotSwitched(f.target, Message(std::current_exception()))
        .Because(std::current_exception());
  }
  replaced_ = true;
  {
    std::lock_guard<std::mutex> l(autoMu_);
    // Set before Noting runs, whose noteFound() adds installed_ to the status.
    installed_ = f.target;
  }
  c.status.Staged.reset();
  out.Installed = f.target;
  out.Leave = canRestart();
  out.Path = in.Launch();
  // A refusal has been thrown above, so Why can only hold the note about an unchecked signature.
  if (c.status.Why) {
    log_.Warn("update: switched to a release whose signature was NOT checked",
              {{"version", f.target}, {"package", f.pkg}, {"why", *c.status.Why}});
  } else {
    log_.Info("update: switched to a release, its signature checked",
              {{"version", f.target}, {"package", f.pkg}});
  }
  out.Update = std::make_shared<api::UpdateStatus>(c.status);
  return out;
}

// The answer is kept under the command's ID, so a repeat of the same request gets it back and
// applies nothing. applying_ is held from the lookup to the write, so two copies of a command
// cannot both run. A throw writes no receipt, and the same command may be tried again.
api::ApplyUpdateResult Service::ApplyUpdate(const api::ApplyUpdateRequest& req) {
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  std::lock_guard<std::mutex> a(applying_);
  const std::string request = api::ToJSON(req);
  const hostcontract::Receipts receipts(st_, kReceipts);
  if (std::optional<api::ApplyUpdateResult> again =
          receipts.Replay<api::ApplyUpdateResult>(id, request)) {
    return *again;
  }
  std::optional<api::ApplyUpdateResult> out = applyUpdate(id);
  bool replayed = false;
  api::ApplyUpdateResult kept = receipts.Written<api::ApplyUpdateResult>(
      id, request, [&out](store::Tx&) { return *out; }, &replayed);
  if (replayed) out = std::move(kept);
  // Comes after the receipt is written, so a caller that repeats the command after the restart
  // finds its answer.
  if (!out->Installed.empty() && out->Leave) {
    std::call_once(restartOnce_, [this] { restartRequested_->Notify(); });
  }
  return *out;
}

api::RestartForUpdateResult Service::RestartForUpdate(const api::RestartForUpdateRequest& req) {
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  std::lock_guard<std::mutex> a(applying_);
  const std::string request = api::ToJSON(req);
  const hostcontract::Receipts receipts(st_, kReceipts);
  if (std::optional<api::RestartForUpdateResult> again =
          receipts.Replay<api::RestartForUpdateResult>(id, request)) {
    return *again;
  }
  if (!canRestart()) throw fail::HostCannotRestartItself();
  const std::string installed = installedNow();
  // The request names the version that was confirmed; if another, or none, is installed by now,
  // the restart is refused. The texts must match exactly.
  if (installed.empty() || installed != req.Version) {
    throw fail::HostConfirmedUpdateNotInstalledRead();
  }
  api::RestartForUpdateResult out;
  out.Version = installed;
  // A failed count is thrown before the receipt is written, so a retry counts afresh.
  if (std::exception_ptr e = countRuns(&out.Runs)) std::rethrow_exception(e);
  out.Receipt = hostcontract::Receipt(id, std::nullopt, now());
  bool replayed = false;
  api::RestartForUpdateResult kept = receipts.Written<api::RestartForUpdateResult>(
      id, request, [&out](store::Tx&) { return out; }, &replayed);
  if (replayed) return kept;
  std::call_once(restartNowOnce_, [this] { restartNow_->Notify(); });
  return out;
}

// Answers whether this process has replaced the installed program, now or in an earlier apply,
// which is why the early returns give replaced_.
bool Service::SwitchPreparedOnLeave() {
  std::lock_guard<std::mutex> a(applying_);
  std::lock_guard<std::mutex> u(updating_);
  struct Noting {
    Service* s;
    ~Noting() { s->noteWaiting(); }
  } noting{this};
  if (opt_.Update.Exe.empty() || opt_.Update.Auto != "install") return replaced_;
  release::Install in;
  try {
    in = release::Find(opt_.Update.Exe, opt_.Version, opt_.Update.Root);
  } catch (const std::exception&) {
    return replaced_;
  }
  // Copied before Switch(), so that a failed switch can still be reported by version and package.
  const std::optional<release::Prepared> prepared = in.Record.Prepared;
  std::string version;
  try {
    version = in.Switch();
  } catch (const std::exception& e) {
    if (prepared) {
      // The manifest stays empty, as failed() reads only the install, the target and the package.
      Found f{in, {}, prepared->Version, prepared->Package};
      failed(f, "switch", 0);
    }
    log_.Warn("update: the prepared release was not switched to; the next start tries again",
              {{"err", std::string(e.what())}});
    return replaced_;
  }
  if (version.empty()) return replaced_;
  log_.Info("update: switched to the prepared release as the host leaves", {{"version", version}});
  return true;
}

// One automatic pass; the routine around it is in auto_update.cc.
std::optional<api::UpdateStatus> Service::AutoUpdate(const base::Context& ctx) {
  std::lock_guard<std::mutex> u(updating_);
  const std::string& mode = opt_.Update.Auto;
  // No value means that no check was made; the later returns carry a status.
  if (mode.empty() || mode == "off") return std::nullopt;
  Checked c = check(ctx);
  // Notes the final status, a new Staged included, before updating_ is released.
  struct Noting {
    Service* s;
    Checked* c;
    ~Noting() {
      s->noteWaiting();
      s->noteFound(c->status);
    }
  } noting{this, &c};
  // The mode "notify" stops after the check: the release is noted and not downloaded.
  if (c.error || !c.status.Available || !c.found || mode == "notify") return c.status;
  const Found& f = *c.found;
  // The key names release and package, such as 1.5.0/headless; while it is held the release is
  // noted but not prepared.
  if (holdDownload(f.target + "/" + f.pkg)) return c.status;
  try {
    prepare(ctx, f, nullptr);
  } catch (const std::exception& e) {
    log_.Warn("update: the release was not put together; the next check tries again",
              {{"version", f.target}, {"package", f.pkg}, {"err", std::string(e.what())}});
    return c.status;
  }
  c.status.Staged = f.target;
  log_.Info("update: a release is prepared, switched to as the last UI leaves",
            {{"version", f.target}, {"package", f.pkg}});
  return c.status;
}

}  // namespace quav::host::service
