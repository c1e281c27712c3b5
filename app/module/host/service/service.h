// The host service: what the host answers about itself. Its status, the settings of every module
// (with undo when an edit cannot take effect), the doctor, its own log, one composite event
// stream, backup, stop and restart, hand-off asks, and the startup device checks that it keeps,
// logs and reports. It reaches the rest of the host only through Options: ports that other
// modules implement, status functions of the host process, the configuration and the store. An
// absent member switches the feature that depends on it off instead of failing.
//
// The service keeps no tables of its own; its only store writes are receipts under "host"
// (settings edits). Every operation may run on many request tasks at once. The startup state has
// one lock, startupMu_, held only while results are compared, recomputed and logged, never while
// a check runs or a report is sent; no other lock of the service is taken while it is held.
//
// The update state (update.cc) has three locks, always taken in the order applying_, updating_,
// autoMu_: applying_ by a person's apply and restart and the switch on leave; updating_ by
// everything that reads the release index or writes the install record; autoMu_ only for short
// reads and writes of the noted status, the progress and their marks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/link.h"
#include "app/port/plugin.h"
#include "app/port/records.h"
#include "app/port/secretary.h"
#include "app/port/session.h"
#include "app/port/startup_checks.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::api {
struct AccountSettingResult;
struct AskHandoffRequest;
struct AskHandoffResult;
struct BackupHostRequest;
struct BackupHostResult;
struct DeviceCheck;
struct DoctorCheck;
struct GetHostStatusResult;
struct GetSettingResult;
struct HostConnect;
struct HostEvent;
struct HostService;
struct ListHostLogsRequest;
struct ListHostLogsResult;
struct ListSettingsResult;
struct ResetSettingRequest;
struct ResetSettingResult;
struct ReportUpdateRequest;
struct RestartHostResult;
struct RunDoctorResult;
struct SessionHolder;
struct SessionStatusFrame;
struct SetSettingRequest;
struct SetSettingResult;
struct SettingField;
struct StopHostResult;
struct TypeFace;
struct UpdateProgress;
struct UpdateStatus;
struct CheckUpdateRequest;
struct CheckUpdateResult;
struct ListReleaseNotesRequest;
struct ListReleaseNotesResult;
struct ApplyUpdateRequest;
struct ApplyUpdateResult;
struct RestartForUpdateRequest;
struct RestartForUpdateResult;
struct ReleaseNotes;
struct ReleaseLine;
struct WaitAccountRequest;
struct WaitAccountResult;
struct WaitSecretaryRequest;
struct WaitSecretaryResult;
struct WaitSessionsRequest;
struct WaitSessionsResult;
enum class CheckStatus : int64_t;
}  // namespace quav::api

namespace quav::conf {
class Config;
}  // namespace quav::conf

namespace quav::port {
class Releases;
}  // namespace quav::port

namespace quav::releasenotes {
struct Release;
}  // namespace quav::releasenotes

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::host::service {

// The store module name of the host's receipts.
inline constexpr char kReceipts[] = "host";

// The event sources of the other modules; any may be absent.
struct Events {
  std::shared_ptr<port::SecretaryEvents> Secretary;
  std::shared_ptr<port::PluginEvents> Plugins;
};

// A doctor check of the host process: none, one or several findings.
using Check = std::function<std::vector<api::DoctorCheck>()>;
// A check that gives one finding or none.
Check One(std::function<std::optional<api::DoctorCheck>()> fn);

// One startup device check: its name in the log, and the module's face that runs it.
struct StartupCheck {
  std::string Name{};
  std::shared_ptr<port::StartupChecks> Check{};
};

// The update settings, read once as the host module is built.
struct UpdateOptions {
  std::string URL;  // an https:// base or a folder; empty: nothing is fetched
  std::string Key;
  std::string Channel;
  std::shared_ptr<port::Releases> Releases;
  std::string Exe;   // the running executable; empty when not known
  std::string Root;  // the default install root
  int64_t MaxBinary = 0;
  std::string Auto;  // "off", "notify", "download" or "install"
  base::Duration Every{};
  base::Duration Spread{};
};

// What the host process gives; any function, port or list may be absent.
struct Options {
  std::string Version;
  bool Resident = false;  // the resident host, not one composed inside a command
  std::string DataDir;    // the owner's folder
  std::function<std::vector<std::string>()> Services;
  // The sessions: their counts, the hand-off ask, their statuses for the event stream, and the
  // "harness outages" startup check, listed after StartupChecks.
  std::shared_ptr<port::HostSessions> Sessions;
  base::Time StartedAt{};  // zero: when the service is made
  std::function<int()> Clients;
  std::function<int()> Background;
  std::function<base::Duration()> Grace;
  // The stop and restart actions while the host serves; none otherwise.
  std::function<std::function<void()>()> Stop;
  std::function<bool()> CanRestart;
  std::function<std::function<void()>()> Restart;
  service::Events Events;
  // The account link: the signed-in account and its changes for the event stream, where the
  // startup checks are reported (a failed report is sent again at the next change of the login),
  // the update reports and the release serials announced. None without the link module: nothing
  // is reported, and the update follows its interval alone.
  std::shared_ptr<port::HostLink> Link;
  // The records: the account's settings with their edits, and the account copy's marks, live
  // state, the board's agents and the watched sessions of other devices for the event stream.
  // None without the records module: only this device's settings, and no account events.
  std::shared_ptr<port::HostRecords> Records;
  std::vector<Check> Doctor;
  base::TimeSource* Now = nullptr;  // the system clock
  std::shared_ptr<conf::Config> Settings;
  // The folder an empty value of a folder setting stands for, by setting name.
  std::map<std::string, std::function<std::string()>> FolderDefaults;
  // Called with the new value's text after an edit; a throw puts the setting back.
  std::map<std::string, std::function<void(const std::string&)>> Applies;
  std::function<api::HostService()> Service;  // the autostart keeper's status
  std::function<api::HostConnect()> Connect;  // the harness connection keeper's status
  UpdateOptions Update;
  // The checks of the other modules; the sessions' outages check follows them.
  std::vector<StartupCheck> StartupChecks;
  base::Duration CheckTimeout{};         // 20 s when 0 or less
  base::Duration CheckSettle{};          // 2 s when under 1 ns
  std::optional<base::log::Logger> Log;  // the process default
  // The free bytes of a folder's volume; none: statvfs(2). For tests.
  std::function<int64_t(const std::string&)> DiskFree;
};

// The events' pace: changes within the window make one event; a heartbeat after the silence.
inline constexpr base::Duration kCoalesce = base::kMillisecond * 50;
inline constexpr base::Duration kHeartbeat = base::kSecond * 15;

class Service {
 public:
  // Fills the defaults; never fails. The store must outlive the service.
  Service(store::Store* st, Options opt);
  // Ends the startup checks' tasks.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- status, backup, stop, restart, hand-off ----
  api::GetHostStatusResult Status();
  api::BackupHostResult Backup(const api::BackupHostRequest& req);
  api::StopHostResult StopHost();
  api::RestartHostResult RestartHost();
  // Its waits end with ctx (the request's) and with the host's leaving, refused then as
  // host.host_leaving_handoff_ask_again.
  api::AskHandoffResult AskHandoff(const base::Context& ctx, const api::AskHandoffRequest& req);

  // ---- settings (settings.cc) ----
  api::ListSettingsResult ListSettings(const std::optional<std::string>& module);
  api::GetSettingResult GetSetting(const std::string& name);
  api::SetSettingResult SetSetting(const api::SetSettingRequest& req);
  api::ResetSettingResult ResetSetting(const api::ResetSettingRequest& req);

  // ---- doctor (doctor.cc) ----
  api::RunDoctorResult RunDoctor();

  // ---- log (logs.cc) ----
  api::ListHostLogsResult ListHostLogs(const api::ListHostLogsRequest& req);

  // ---- startup device checks (startup.cc) ----
  // Starts the first round on a task of its own and returns; done, when given, is called once
  // the round is kept. Every task it starts ends with ctx or Close. A second call does nothing.
  void StartStartupChecks(const base::Context& ctx, std::function<void()> done = nullptr);
  // The kept results and whether the first round was kept.
  std::pair<std::vector<std::shared_ptr<api::DeviceCheck>>, bool> StartupResults();
  // Ends the startup checks' tasks and waits for them. Idempotent.
  void Close();

  // ---- event stream (events.cc) ----
  // Streams events until ctx ends (returns), a holder is refused or a send or heartbeat fails
  // (throws that failure).
  void StreamEventsHolders(const base::Context& ctx, const std::vector<api::SessionHolder>& holders,
                           const std::function<void(const api::HostEvent&)>& send,
                           const std::function<void()>& heartbeat);

  // ---- update (update.cc) ----
  // The release the index names for this install, answered in the status, never as a failure.
  api::CheckUpdateResult CheckUpdate(const api::CheckUpdateRequest& req);
  // The notes of the newest release known; what stands in the way in why.
  api::ListReleaseNotesResult ListReleaseNotes(const api::ListReleaseNotesRequest& req);
  // Puts the release together, tests it and switches the install to it.
  api::ApplyUpdateResult ApplyUpdate(const api::ApplyUpdateRequest& req);
  // Asks the host to leave at once for the installed release.
  api::RestartForUpdateResult RestartForUpdate(const api::RestartForUpdateRequest& req);
  // Whether a newer release waits to be run; never blocks.
  bool NewerWaiting();
  // Switches to the prepared release as the host leaves; whether a newer binary runs next.
  bool SwitchPreparedOnLeave();
  // Leave for the installed release once no session is busy; at once.
  std::shared_ptr<const base::Signal> RestartRequested() const { return restartRequested_; }
  std::shared_ptr<const base::Signal> RestartNowRequested() const { return restartNow_; }
  // The update status change mark and the signal that fires as it or the progress mark moves.
  int64_t UpdateMark();
  std::shared_ptr<const base::Signal> UpdateChanged();
  // The person's apply's download progress, none before one, and its mark.
  std::pair<std::optional<api::UpdateProgress>, int64_t> UpdateProgress();
  // The last status noted; none before the first check.
  std::optional<api::UpdateStatus> UpdateFound();

  // ---- automatic update (auto_update.cc) ----
  // The routine: a pass as the host starts, then on the check interval and on each newer serial
  // the link announces, and the update reports sent after each; returns when ctx ends, or at
  // once when update.auto is off. Waits on the service's clock.
  void AutoUpdateRoutine(const base::Context& ctx);
  // One check and, by update.auto, the preparation of what it found; none when off.
  std::optional<api::UpdateStatus> AutoUpdate(const base::Context& ctx);

  const Options& options() const { return opt_; }

 private:
  std::shared_ptr<api::TypeFace> typeFace();
  base::Time now();
  std::exception_ptr countRuns(int32_t* runs);

  // The settings' parts (settings.cc).
  conf::Config& config();
  std::shared_ptr<api::SettingField> localSetting(const std::string& name, std::string* revision);
  bool accountOwns(const std::string& name, port::HostRecords::Listed* listed);
  // A local set or reset as one receipted write at the revision the caller read (none: no
  // check); change writes the folder at the folder revision given and gives the new one.
  template <class Result>
  Result localEdit(const std::string& command_id, const std::string& request,
                   const std::string& name, const std::optional<std::string>& revision,
                   const std::function<std::string(const std::string&)>& change);
  // The revision a caller is given for the folder's: with the count of the edits that left it
  // there, when there were any.
  std::string answered(const std::string& folder_revision);

  // The update parts (update.cc).
  struct Found;
  struct Checked;
  Checked check(const base::Context& ctx);
  std::string fetch(const base::Context& ctx, std::string_view name, int64_t max,
                    const std::function<void(int64_t, int64_t)>& progress);
  void noteFound(api::UpdateStatus st);
  // The check without a lock, its status noted: the doctor's.
  api::UpdateStatus checkNoted(const base::Context& ctx);
  std::string installedNow();
  bool canRestart() const;
  // The notes part (update.cc).
  struct NotesKey;
  std::optional<NotesKey> updateKey(std::string* why);
  // Whether update.url, empty for this host, was set in the folder since it started.
  bool indexAfterRestart() const;
  // The preparation, the apply and the reports (update.cc).
  void prepare(const base::Context& ctx, const Found& f,
               const std::function<void(int64_t, int64_t)>& progress);
  std::optional<api::ApplyUpdateResult> applyUpdate(const std::string& command_id);
  void failed(const Found& f, const std::string& kind, int64_t millis);
  void noteWaiting();
  void noteProgress(const api::UpdateProgress& p, bool announce);
  // The automatic routine's parts (auto_update.cc).
  std::optional<api::UpdateStatus> autoCheck(const base::Context& ctx);
  // REQUIRES: updating_ held. Whether the key's next preparation must wait.
  bool holdDownload(const std::string& key);
  bool newerSerial();
  void tidy();
  void sendReports(const base::Context& ctx);

  // The doctor's own checks (doctor.cc).
  api::DoctorCheck storeCheck();
  api::DoctorCheck updateCheck();

  // The startup checks (startup.cc).
  std::vector<std::shared_ptr<api::DeviceCheck>> guardedRun(const base::Context& ctx,
                                                            const StartupCheck& check,
                                                            base::Duration limit);
  void firstRound(const base::Context& ctx, const std::function<void()>& done);
  void follow(const base::Context& ctx, size_t index, std::shared_ptr<const base::Signal> again);
  void keep(size_t index, std::vector<std::shared_ptr<api::DeviceCheck>> list);
  void report(const base::Context& ctx);
  // REQUIRES: startupMu_ held.
  void recomputeLocked();
  std::shared_ptr<const base::Signal> checksChanged();

  store::Store* const st_;
  Options opt_;
  base::log::Logger log_;

  // An edit that leaves the folder as it was (a value set to what the folder holds, a reset of a
  // value no document holds) does not move the folder's revision, so a second edit made at the
  // revision read before it would still match. The revision answered while the folder stands
  // where such edits left it carries their count: "<folder revision>.<count>".
  struct Unmoved {
    std::string revision;  // the folder's revision those edits left
    int64_t count = 0;
  };
  std::mutex unmovedMu_;  // guards unmoved_
  Unmoved unmoved_;

  std::mutex startupMu_;  // guards the startup state below
  std::vector<std::vector<std::shared_ptr<api::DeviceCheck>>> answers_;
  std::vector<std::shared_ptr<api::DeviceCheck>> results_;
  bool ran_ = false;
  bool started_ = false;
  std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
  // The reporter's wake, with room for one pending wake: fired once until the reporter takes it.
  bool reportPending_ = false;
  std::shared_ptr<base::Signal> reportWake_ = std::make_shared<base::Signal>();
  std::unique_ptr<base::CancelScope> startupScope_;
  base::Tasks tasks_;  // the startup checks' tasks; ended by Close

  std::mutex applying_;
  std::mutex updating_;
  std::atomic<bool> waiting_{false};
  bool replaced_ = false;  // guarded by applying_
  std::once_flag restartOnce_, restartNowOnce_;
  std::shared_ptr<base::Signal> restartRequested_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> restartNow_ = std::make_shared<base::Signal>();
  std::mutex autoMu_;  // guards the members below
  std::shared_ptr<api::UpdateStatus> autoFound_;
  int64_t autoMark_ = 0;
  std::shared_ptr<base::Signal> autoChanged_ = std::make_shared<base::Signal>();
  std::string autoSaid_;
  std::shared_ptr<api::UpdateProgress> progress_;
  int64_t progressMark_ = 0;
  std::string installed_;
  // The automatic preparations' back-off by "<version>/<package>"; guarded by updating_.
  struct AutoDownload {
    int64_t made = 0;
    base::Time next{};
    bool said = false;
  };
  std::map<std::string, AutoDownload> downloads_;
};

// A duration with up to a tenth more at random; one at random below it; a wait on the context's
// clock, false when the context ended first.
base::Duration spread(base::Duration d);
base::Duration randomIn(base::Duration d);
bool sleepFor(const base::Context& ctx, base::Duration d);

// Whether a change of the update status is worth announcing.
bool news(const api::UpdateStatus* before, const api::UpdateStatus* after);
// The release notes entries as records; what they bring, in both languages.
std::vector<std::shared_ptr<api::ReleaseNotes>> notesOf(
    const std::vector<releasenotes::Release>& releases);
api::ReleaseLine brings(const std::vector<releasenotes::Release>& releases);

// ---- helpers with rules of their own (doctor.cc) ----

// A doctor's record of those members; the host process's own checks make theirs so too.
api::DoctorCheck Finding(std::string name, std::string title, api::CheckStatus status,
                         std::string finding, std::optional<std::string> fix = std::nullopt);

// The size as a short text: "1023 B", "1.5 KiB", "1.9 GiB" (one decimal, truncated).
std::string human(int64_t bytes);
// One free-space finding for the folder; free gives the folder's free bytes or throws.
api::DoctorCheck checkDiskSpace(const std::string& name, const std::string& title,
                                const std::string& folder,
                                const std::function<int64_t(const std::string&)>& free);
// The bytes free to this user on the folder's volume (statvfs: f_bavail times f_frsize).
int64_t diskFree(const std::string& folder);
// The system's temporary folder: $TMPDIR, else P_tmpdir.
std::string tempDir();

}  // namespace quav::host::service
