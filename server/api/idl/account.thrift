// The account family: the host's link service (signing in, the device link, the
// owners on this device), the state of its copy of the account's feeds and the
// memory intake's status.

include "chat.thrift"
include "common.thrift"
include "devices.thrift"
include "identity.thrift"
include "session.thrift"

enum LinkState {
  UNSPECIFIED = 0,
  OFF = 1,
  CONNECTING = 2,
  CONNECTED = 3,
  DISCONNECTED = 4,
}

enum SyncState {
  UNSPECIFIED = 0,
  OFF = 1,
  SYNCED = 2,
  SYNCING = 3,
  OFFLINE = 4,
}

// The host's sign-in state
struct AccountStatus {
  1: bool signed_in
  2: optional string server
  3: optional string username
  4: optional string account_id
  5: optional string expires_at
  6: string device_id
  7: bool registered
  8: optional LinkState link
  9: optional DeviceControl control
  11: optional string link_error
  12: optional string uploaded_at
  13: optional string upload_error
  14: optional string display_name
  20: optional string email
  21: optional Pronouns pronouns
  15: optional string sign_in_error
  16: string owner
  17: list<OwnerOnDevice> other_owners
  18: optional SwitchCost switch_cost
  19: optional string handover_error
}

// Another owner whose data is on this device
struct OwnerOnDevice {
  1: string owner
  2: optional string server
  3: optional string username
  4: i32 unsent_messages
}

// What leaving the running owner, by signing out or signing in as another owner, would stop or
// leave behind
struct SwitchCost {
  1: list<string> running_sessions
  2: i32 unsent_messages
  3: i32 local_projects
  4: i32 local_sessions
  6: optional i32 local_skills
  5: i32 local_subjects
}

// POST /link/v1/device/reconnect (link ReconnectDevice)
struct ReconnectDeviceRequest {}

// The result of link ReconnectDevice
struct ReconnectDeviceResult {
  1: AccountStatus status
}

// GET /link/v1/status (link GetAccountStatus)
struct GetAccountStatusRequest {}

// The result of link GetAccountStatus
struct GetAccountStatusResult {
  1: AccountStatus status
}

// POST /link/v1/sign-in (link SignIn)
struct SignInRequest {
  1: WriteMeta write_meta
  /// the account server's address (absent: the saved login's, else the configured one)
  2: optional string server
  /// the account's email address, or its username when the account has no email address
  3: string email
  /// the account's password; with --reset-code, the new one
  4: string password (secret)
  /// make a new account instead of signing in to one, with --display-name, --username,
  /// --signup-code and --email-code
  5: optional bool create
  /// the new account's name as people see it, 1 to 64 characters, with --create
  10: optional string display_name
  /// the new account's username, with --create: 3 to 32 letters, digits, '.', '_' or '-'
  16: optional string username
  /// the name this device registers under (absent or blank: the computer's host name)
  6: optional string device_name
  /// a code that resets a forgotten password (quav auth reset-code mails it), the password then
  /// being the new password
  7: optional string reset_code (secret)
  /// sign in as another owner even while sessions of the running owner are starting, working or
  /// waiting on you
  8: optional bool switch_owner
  /// what becomes of work done signed out: move hands it over to the account, keep leaves it in the
  /// signed-out store
  9: optional string local_work
  /// a sign-up code from the server's operator, for a server whose sign-up is closed
  11: optional string signup_code (secret)
  /// the code that quav auth email-code had mailed, where the server proves email addresses
  12: optional string email_code (secret)
  /// the id of the second-factor challenge that an earlier sign-in answered
  13: optional string challenge
  /// how the second factor is given: totp, email or recovery
  14: optional string factor_method
  /// the second factor's code: from the authenticator app, the email, or a recovery code
  15: optional string factor_code (secret)
  /// the ticket that restores an account being deleted, as the sign-in that refused gave it
  17: optional string restore_ticket (secret)
}

// The result of link SignIn
struct SignInResult {
  1: AccountStatus status
  2: optional Receipt receipt
  3: optional SignInChallenge challenge
  4: optional list<string> recovery_codes (secret)
  5: optional string second_factor_due_at
  6: optional AccountDeleting deleting
}

// POST /link/v1/sign-in/factor (link StartSignInFactor)
struct StartSignInFactorRequest {
  /// the account server's address (absent: the saved login's, else the configured one)
  1: optional string server
  /// the id of the challenge that the sign-in answered
  2: string challenge
  /// the kind of factor to set up, "totp" (an authenticator app) or "email"
  3: string kind
  /// the language of an email the factor sends, en or zh-CN
  4: optional string language
}

// POST /link/v1/reset-code (link SendResetCode)
struct SendResetCodeRequest {
  /// the account server's address (absent: the saved login's, else the configured one)
  1: optional string server
  /// the account's email address
  2: string email
  /// the language of the email, en or zh-CN
  3: optional string language
}

// POST /link/v1/sign-in/factor-code (link SendSignInFactorCode)
struct SendSignInFactorCodeRequest {
  /// the account server's address (absent: the saved login's, else the configured one)
  1: optional string server
  /// the id of the challenge that the sign-in answered
  2: string challenge
  /// the language of the email, en or zh-CN
  3: optional string language
}

// POST /link/v1/email-code (link SendEmailCode)
struct SendEmailCodeRequest {
  /// the account server's address (absent: the saved login's, else the configured one)
  1: optional string server
  /// the email address to send the code to
  2: string email
  /// the language of the email, en or zh-CN
  3: optional string language
  /// a sign-up code from the server's operator, for a server whose sign-up is closed
  4: optional string signup_code (secret)
}

// The result of link SendEmailCode
struct SendEmailCodeResult {
  1: string expires_at
  2: string resend_at
}

// PATCH /link/v1/profile (link UpdateProfile)
struct UpdateProfileRequest {
  1: WriteMeta write_meta
  /// your name as people see it, 1 to 64 characters
  2: optional string display_name
  /// your new username: 3 to 32 letters, digits, '.', '_' or '-'
  3: optional string username
  /// a new email address, with --password and --email-code
  4: optional string email
  /// the account's password, needed for a new email address
  5: optional string password (secret)
  /// the pronouns people see beside your name
  6: optional Pronouns pronouns
  /// the code that quav auth email-change-code mailed to the new address
  7: optional string email_code (secret)
}

// The result of link UpdateProfile
struct UpdateProfileResult {
  1: AccountStatus status
  2: Receipt receipt
}

// POST /link/v1/sign-out (link SignOut)
struct SignOutRequest {
  1: WriteMeta write_meta
  /// sign out even while sessions are starting, working or waiting on you
  2: optional bool switch_owner
}

// The result of link SignOut
struct SignOutResult {
  1: AccountStatus status
  2: Receipt receipt
}

// POST /link/v1/owners/:owner/remove (link RemoveOwnerData)
struct RemoveOwnerDataRequest {
  1: WriteMeta write_meta
  2: string owner (path)
  /// confirms removing an owner that still has unsent messages
  3: bool confirmed
}

// The result of link RemoveOwnerData
struct RemoveOwnerDataResult {
  1: AccountStatus status
  2: Receipt receipt
}

// POST /link/v1/devices/:id/revoke (link RevokeAccountDevice)
struct RevokeAccountDeviceRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of link RevokeAccountDevice
struct RevokeAccountDeviceResult {
  1: Device device
  2: Receipt receipt
}

// No record or operation refers to it
// A list of organizations
struct AccountListOrgsResult {
  1: list<Org> items
}

// The copy's progress for one organization
struct OrgSync {
  1: string org
  2: bool live
  3: i64 seq
  4: optional string synced_at
  5: optional string last_error
}

// The copy's progress for one feed source
struct FeedSync {
  1: string source
  2: bool live
  3: i64 seq
  4: optional string synced_at
  5: optional string last_error
  6: i64 records
}

// GET /records/v1/sync (records GetSyncStatus)
struct GetSyncStatusRequest {}

// The result of records GetSyncStatus
struct GetSyncStatusResult {
  1: bool enabled
  2: optional string why
  3: list<OrgSync> items
  4: SyncState state
  5: list<FeedSync> sources
}

// GET /records/v1/sync/wait (records WaitAccount)
struct WaitAccountRequest {
  /// the longest wait in milliseconds, 0 to 30000 (25000 when absent)
  3: optional i32 wait_ms (query)
  /// the change marks you last saw, as kind=mark pairs joined by ",", the marks in decimal; none
  /// answers at once
  13: optional string held (query)
}

// The result of records WaitAccount
struct WaitAccountResult {
  3: bool live
  16: map<string,i64> marks
  17: optional map<string,Moved> moved
  15: optional InboxChanges inbox_changes
  18: optional TreeChanges tree_changes
}

// What moved in the account's tree of devices and their sessions
struct TreeChanges {
  1: list<Session> sessions
  2: list<string> removed
  3: bool whole
  4: i64 since
}

// What of one kind moved
struct Moved {
  1: list<string> keys
  2: bool whole
}

// What moved in the inbox
struct InboxChanges {
  1: list<InboxItem> items
  2: list<string> removed
  3: bool whole
  4: optional i64 unread
  5: i64 since
}

// POST /records/v1/sync/now (records SyncNow)
struct SyncNowRequest {
  /// the longest wait in milliseconds for the copy to be synced, 0 to 30000 (3000 when absent)
  1: optional i32 wait_ms
}

// The result of records SyncNow
struct SyncNowResult {
  1: GetSyncStatusResult status
  2: bool retried
}

// GET /intake/v1/status (intake GetMemoryStatus)
struct GetMemoryStatusRequest {}

// The result of intake GetMemoryStatus
struct GetMemoryStatusResult {
  1: bool signed_in
  2: bool memory_capture
  3: bool upload
  4: bool upload_messages
  5: i32 waiting_turns
  6: i32 ready_turns
  7: optional string last_reported_at
  8: optional string last_report_error
  9: optional string last_upload_error
}

// POST /intake/v1/learn (intake LearnFromSession)
struct LearnFromSessionRequest {
  /// the id of a session on this host (se_…)
  1: string session
}

// The result of intake LearnFromSession
struct LearnFromSessionResult {
  1: i32 queued
  2: i32 reported
}
