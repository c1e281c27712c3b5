// The devices family: a host as one device of its account, its link and the frames
// that travel on it, deliveries and device calls.

include "common.thrift"
include "feed.thrift"
include "secretary.thrift"

// The registration state of a device
enum DeviceState {
  UNSPECIFIED = 0,
  ACTIVE = 1,
  REVOKED = 2,
}

// Whether the device's account has disconnected it from the account server
enum DeviceControl {
  UNSPECIFIED = 0,
  NONE = 1,
  DISCONNECTED = 3,
} (from_string)

// How the account server vouches that a revoked device's logins have ended
enum RevokeCompletionPolicy {
  UNSPECIFIED = 0,
  LOGIN_PROOF_DRAIN_V1 = 1,
}

// One device of the account, that is one host signed in to it
struct Device {
  1: string id
  2: string name
  3: DeviceState state
  4: string registered_at
  5: string last_seen_at
  6: optional string revoked_at
  7: bool online
  8: DeviceControl control
  9: optional string removed_at
  10: optional string version
}

// POST /devices/v1/devices (devices RegisterDevice)
struct RegisterDeviceRequest {
  1: string id
  2: string name
}

// The result of devices RegisterDevice
struct RegisterDeviceResult {
  1: Device device
}

// GET /devices/v1/devices (devices ListDevices)
struct ListDevicesRequest {}

// The result of devices ListDevices
struct ListDevicesResult {
  1: list<Device> items
}

// POST /devices/v1/devices/:id/revoke (devices RevokeDevice)
struct RevokeDeviceRequest {
  1: string id (path)
}

// The result of devices RevokeDevice
struct RevokeDeviceResult {
  1: Device device
  2: optional RevokeCompletionPolicy completion_policy
}

// POST /devices/v1/devices/:id/remove (devices RemoveDevice)
struct RemoveDeviceRequest {
  1: string id (path)
}

// The result of devices RemoveDevice
struct RemoveDeviceResult {
  1: Device device
}

// POST /devices/v1/devices/:id/disconnect (devices DisconnectDevice)
// POST /devices/v1/devices/:id/reconnect (devices ReconnectDevice)
struct ControlDeviceRequest {
  1: string id (path)
}

// The result of devices DisconnectDevice
// The result of devices ReconnectDevice
struct ControlDeviceResult {
  1: Device device
}

// No record or operation refers to it
// The body of a "control" feed record in the devices channel of the device's link
struct LinkFrame {
  1: DeviceControl control
}

// GET /devices/v1/link (devices Link)
struct LinkRequest {
  1: optional string device (query)
  2: optional string after (query)
  3: optional string open (query)
  4: optional string version (query)
  5: optional string resume (query)
}

// The result of devices Link
// The data of one event of the link's stream
struct LinkEvent {
  1: optional string link
  2: optional string channel
  3: optional FeedFrame frame
  4: optional string code
  5: optional string field
  6: optional string message
}

// POST /devices/v1/devices/:id/link (devices ChangeLink)
struct ChangeLinkRequest {
  1: string id (path)
  2: string link
  3: string channel
  4: optional i64 after
  5: optional string open
  6: optional bool remove
  7: optional string resume
}

// The result of devices ChangeLink
// The result of devices ChangeViewerLink
struct ChangeLinkResult {}

// POST /devices/v1/link/:link (devices ChangeViewerLink)
struct ChangeViewerLinkRequest {
  1: string link (path)
  2: string channel
  3: optional i64 after
  4: optional string open
  5: optional bool remove
}

// GET /devices/v1/orgs/:org/presence (devices ListPresence)
struct ListPresenceRequest {
  1: string org (path)
  /// a member whose presence is listed, by username, once for each; absent: every member
  2: optional list<string> usernames (query)
}

// One member's presence
struct MemberPresence {
  6: string account_id
  2: bool online
  3: optional string last_seen_at
  4: i32 devices_online
  5: optional string secretary
}

// POST /devices/v1/devices/:id/secretary (devices ReportSecretary)
struct ReportSecretaryRequest {
  1: string id (path)
  2: string state
  3: optional string session
  4: optional SecretaryHolds holds
  5: optional string reason
}

// The result of devices ReportSecretary
struct ReportSecretaryResult {
  1: string state
}

// No record or operation refers to it
// The body of a "release" feed record in the devices channel of a device's link
struct ReleaseFrame {
  1: i64 serial
}

// POST /devices/v1/devices/:id/updates (devices ReportUpdate)
// How one update of the device's program went, numbers alone
struct ReportUpdateRequest {
  1: string id (path)
  2: string to_version
  3: optional string from_version
  4: string package
  5: bool ok
  6: optional string failure
  7: i32 files_copied
  8: i32 files_patched
  9: i32 files_downloaded
  10: i64 bytes_copied
  11: i64 bytes_patched
  12: i64 bytes_downloaded
  13: i64 millis
}

// The result of devices ReportUpdate
struct ReportUpdateResult {}

// One check of a device's host with its current result
struct DeviceCheck {
  1: string name
  2: bool ok
  3: optional string harness
  4: optional string version
  5: optional string required
  6: optional string command
  7: optional string cause
  8: optional string error
  9: optional list<DeviceCheckSession> sessions
  10: optional i32 sessions_total
  11: optional string episode
  12: optional bool recovered
}

// A session that a check names
struct DeviceCheckSession {
  1: string id
  2: string title
}

// POST /devices/v1/devices/:id/checks (devices ReportDeviceChecks)
struct ReportDeviceChecksRequest {
  1: string id (path)
  2: list<DeviceCheck> checks
}

// The result of devices ReportDeviceChecks
struct ReportDeviceChecksResult {}

// GET /devices/v1/me/secretary (devices GetAccountSecretary)
struct GetAccountSecretaryRequest {}

// The result of devices GetAccountSecretary
// The caller's account's secretary
struct GetAccountSecretaryResult {
  1: optional string host
  2: bool online
  3: optional string state
  4: optional string session
  5: optional SecretaryHolds holds
  6: optional string reason
}

// POST /devices/v1/me/secretary/drafts/discard (devices DiscardAccountSecretaryDraft)
struct DiscardAccountSecretaryDraftRequest {
  1: WriteMeta write_meta
  2: string chat
  3: optional i64 topic
}

// The result of devices DiscardAccountSecretaryDraft
struct DiscardAccountSecretaryDraftResult {
  1: optional HeldDraft draft
  2: Receipt receipt
}

// The result of devices ListPresence
struct ListPresenceResult {
  1: list<MemberPresence> items
}

// No record or operation refers to it
// The body of a "delivery" feed record in the devices channel of a device's link
// Something waiting for the device
struct DeliveryFrame {
  1: string id
  2: string kind
  3: string key
  4: string body
  5: string at
}

// POST /devices/v1/devices/:id/deliveries/:delivery/received (devices ReceivedDelivery)
struct ReceivedDeliveryRequest {
  1: string id (path)
  2: string delivery (path)
}

// The result of devices ReceivedDelivery
struct ReceivedDeliveryResult {}

// No record or operation refers to it
// The body of a delivery of kind "device.call"
// One call the account server puts to the device
struct DeviceCallFrame {
  1: string id
  2: string kind
  3: string body
}

// The refusal a device answers a call with
struct CallError {
  1: string code
  2: string message
  3: optional Reason reason
}

// POST /devices/v1/devices/:id/calls/:call/answer (devices AnswerDeviceCall)
struct AnswerDeviceCallRequest {
  1: string id (path)
  2: string call (path)
  3: optional string answer
  4: optional CallError error
}

// The result of devices AnswerDeviceCall
struct AnswerDeviceCallResult {}
