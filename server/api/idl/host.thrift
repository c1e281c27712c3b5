// The host family: the host's own status, doctor, logs, settings, event stream,
// backup, stop, restart and update.

include "account.thrift"
include "account_setting.thrift"
include "common.thrift"
include "device_data.thrift"
include "devices.thrift"
include "secretary.thrift"
include "session.thrift"

enum HostMode {
  UNSPECIFIED = 0,
  IN_PROCESS = 1,
  RESIDENT = 2,
}

enum CheckStatus {
  UNSPECIFIED = 0,
  OK = 1,
  WARN = 2,
  FAIL = 3,
}

// The answering host's state
struct HostStatus {
  1: string device_id
  2: string version
  3: HostMode mode
  4: i64 pid
  5: string started_at
  6: list<string> services
  7: i32 live_runtimes
  8: string data_dir
  9: i32 clients
  10: optional TypeFace type_face
  11: optional i64 grace_ms
  12: optional UpdateStatus update
  13: optional HostService service
  14: optional HostConnect connect
  15: optional i32 background
  16: optional bool can_restart
  17: optional i32 working_sessions
  18: optional list<DeviceCheck> checks
  19: optional string installed
}

// The MCP server entries the host keeps in the harness programs' own configuration, under the
// setting harness.connect
struct HostConnect {
  1: string mode
  2: list<HarnessConnection> harnesses
  3: optional string problem
}

// One harness program's entry
struct HarnessConnection {
  1: string name
  2: string adapter
  3: string state
  4: optional string detail
}

// The host's autostart entry, under the setting host.service
struct HostService {
  1: string mode
  2: string installed
  3: string manager
  4: bool this_run
  5: optional string problem
}

// The type face of the host's pages, from the host settings font_family, font_series, font_mono and
// font_size
struct TypeFace {
  1: string family
  2: i32 size
  3: string mono
}

// GET /host/v1/status (host GetStatus)
struct GetHostStatusRequest {}

// The result of host GetStatus
struct GetHostStatusResult {
  1: HostStatus status
}

// GET /host/v1/settings (host ListSettings)
struct ListSettingsRequest {
  /// limits the list to the settings of one settings module, such as host or session
  1: optional string module (query)
}

// The result of host ListSettings
struct ListSettingsResult {
  1: list<SettingField> items
  2: string revision
  3: string config_dir
  4: optional string problem
}

// GET /host/v1/settings/:name (host GetSetting)
struct GetSettingRequest {
  1: string name (path)
}

// The result of host GetSetting
struct GetSettingResult {
  1: SettingField setting
  2: string revision
}

// PUT /host/v1/settings/:name (host SetSetting)
struct SetSettingRequest {
  1: WriteMeta write_meta
  2: string name (path)
  /// the new value as text, in the setting's form (quav config get NAME shows its values)
  3: string value
  /// the revision the setting was read at, with which the write is refused when the configuration
  /// changed since
  4: optional string revision
}

// The result of host SetSetting
struct SetSettingResult {
  1: SettingField setting
  2: string revision
  3: Receipt receipt
}

// DELETE /host/v1/settings/:name (host ResetSetting)
struct ResetSettingRequest {
  1: string command_id (query)
  2: string name (path)
  /// the revision the setting was read at, with which the reset is refused when the configuration
  /// changed since
  3: optional string revision (query)
}

// The result of host ResetSetting
struct ResetSettingResult {
  1: SettingField setting
  2: string revision
  3: Receipt receipt
}

// POST /host/v1/sessions/:session/handoff (host AskHandoff)
struct AskHandoffRequest {
  1: WriteMeta write_meta
  2: string session (path)
  /// names the Subject the hand-off is written for, by id (sj_…)
  3: optional string subject
  /// how long to wait for the conversation to be at its prompt before the ask, in milliseconds from
  /// 1000 to 600000 (60000 when absent)
  4: optional i64 prompt_wait_ms (query)
  /// how long to wait for the agent's answer, in milliseconds from 1000 to 600000 (180000 when
  /// absent)
  5: optional i64 answer_wait_ms (query)
}

// The result of host AskHandoff
struct AskHandoffResult {
  1: string handoff
}

// POST /host/v1/backup (host BackupHost)
struct BackupHostRequest {
  /// an absolute path for the new file, whose folder exists
  1: string path
}

// The result of host BackupHost
struct BackupHostResult {
  1: string path
  2: i64 bytes
  3: string taken_at
  4: list<string> schemas
}

// POST /host/v1/stop (host StopHost)
struct StopHostRequest {}

// The result of host StopHost
struct StopHostResult {
  1: i32 runs
  2: optional string starts_again
}

// POST /host/v1/restart (host RestartHost)
struct RestartHostRequest {}

// The result of host RestartHost
struct RestartHostResult {
  1: i32 runs
}

// GET /host/v1/events (host StreamEvents)
struct StreamEventsRequest {
  /// the sessions a caller holds alive while the stream lasts, as a JSON object, once for each
  /// caller: {"id":"page-1","sessions":[{"id":"se_…","shutdown_count":0}]}
  1: optional string holder (query)
}

// The result of host StreamEvents
// One event of the host's event stream
struct HostEvent {
  1: optional WaitSessionsResult sessions
  2: optional WaitAccountResult account
  3: optional WaitSecretaryResult secretary
  5: optional string device
  6: optional Served served
  7: optional i64 update
  8: optional UpdateProgress update_progress
  9: optional i64 status
  10: optional i64 plugins
  11: optional list<SessionStatusFrame> remote
}

// The download of an update
struct UpdateProgress {
  1: string version
  2: i64 received
  3: i64 total
  4: bool downloading
}

// What serves the stream
struct Served {
  1: string where
  2: optional string device
  3: optional string account_id
  4: optional string username
}

// One finding of the doctor
struct DoctorCheck {
  1: string name
  2: string title
  3: CheckStatus status
  4: string finding
  5: optional string fix
}

// GET /host/v1/doctor (host RunDoctor)
struct RunDoctorRequest {}

// The result of host RunDoctor
struct RunDoctorResult {
  1: list<DoctorCheck> checks
  2: CheckStatus worst
}

// One entry of the host's own log
struct LogEntry {
  1: string at
  2: string level
  3: string message
  4: map<string,string> fields
}

// GET /host/v1/logs (host ListHostLogs)
struct ListHostLogsRequest {
  /// the least level listed, "debug", "info", "warn" or "error" in any case
  1: optional string level (query)
  /// a time before which entries are left out, RFC 3339
  2: optional string since (query)
  /// a text that each listed entry contains, in any case
  3: optional string text (query)
  /// how many entries at most, 1 to 1000 (200 when absent)
  4: optional i32 limit (query)
}

// The result of host ListHostLogs
struct ListHostLogsResult {
  1: list<LogEntry> items
  2: bool kept
}

// What an update check found
struct UpdateStatus {
  1: string current
  2: optional string latest
  3: bool available
  4: optional string package_id
  5: optional string why
  6: string checked_at
  7: optional string staged
  8: optional string installed
  9: optional bool leave
  10: optional list<ReleaseNotes> notes
  11: optional ReleaseLine brings
}

// One line in two languages
struct ReleaseLine {
  1: string zh
  2: string en
}

// The notes of one release
struct ReleaseNotes {
  1: string version
  2: optional string date
  3: map<string,i32> counts
  4: list<ReleaseNote> notes
  5: list<ReleaseUnwritten> unwritten
  6: ReleaseLine line
  7: optional ReleaseSummary summary
}

// A release's written summary
struct ReleaseSummary {
  1: ReleaseLine line
  2: list<ReleaseItem> items
}

// One item of a summary
struct ReleaseItem {
  1: string type
  2: string zh
  3: string en
}

// The note of one change
struct ReleaseNote {
  1: i64 pr
  2: string type
  3: string zh
  4: string en
}

// A change whose note was not written
struct ReleaseUnwritten {
  1: i64 pr
  2: string title
}

// GET /host/v1/update (host CheckUpdate)
struct CheckUpdateRequest {
  /// also give each release's notes
  1: optional bool notes
}

// The result of host CheckUpdate
struct CheckUpdateResult {
  1: UpdateStatus update
}

// GET /host/v1/update/notes (host ListReleaseNotes)
struct ListReleaseNotesRequest {
  /// every release keeps its notes and the changes without one, also those that have a summary
  1: optional bool full
}

// The result of host ListReleaseNotes
struct ListReleaseNotesResult {
  1: list<ReleaseNotes> releases
  2: optional string why
}

// POST /host/v1/update (host ApplyUpdate)
struct ApplyUpdateRequest {
  1: WriteMeta write_meta
}

// POST /host/v1/update/restart (host RestartForUpdate)
struct RestartForUpdateRequest {
  1: WriteMeta write_meta
  /// the installed release to restart into, as update check names it
  2: string version
}

// The result of host RestartForUpdate
struct RestartForUpdateResult {
  1: string version
  2: i32 runs
  3: Receipt receipt
}

// The result of host ApplyUpdate
struct ApplyUpdateResult {
  1: UpdateStatus update
  2: string installed
  3: string path
  4: bool leave
  5: Receipt receipt
}
