// The admin family: the account server's operator service (accounts, organizations,
// sign-up codes, the bin, memory budgets, GitHub apps and releases).

include "common.thrift"

// One figure of a status section
struct AdminFigure {
  1: string key
  2: i64 value
  3: string unit
}

// One part of the account server's status
struct AdminSection {
  1: string name
  2: bool ready
  3: list<AdminFigure> figures
}

// GET /admin/v1/status (admin GetAdminStatus)
struct GetAdminStatusRequest {}

// The result of admin GetAdminStatus
struct GetAdminStatusResult {
  1: string version
  2: string started_at
  3: string at
  4: list<AdminSection> sections
}

// POST /admin/v1/password-resets (admin IssuePasswordReset)
struct IssuePasswordResetRequest {
  1: string username
}

// The result of admin IssuePasswordReset
struct IssuePasswordResetResult {
  1: string username
  2: string code (secret)
  3: string expires_at
}

// An account as the operator sees it
struct OperatorAccount {
  1: string id
  2: string username
  3: string display_name
  4: string created_at
  5: optional string disabled_at
  6: optional string disabled_reason
  7: optional i32 sessions
  8: optional list<OperatorMembership> orgs
  9: optional list<string> second_factors
  10: optional string second_factor_due_at
  11: optional i8 kind
  12: optional string org_id
  13: optional string purge_at
  14: optional string restore_until
  15: optional string request_note
  16: optional string delete_reason
}

// One organization the account belongs to
struct OperatorMembership {
  1: string slug
  2: string role
}

// GET /admin/v1/accounts (admin ListOperatorAccounts)
struct ListOperatorAccountsRequest {
  1: optional string match (query)
  2: optional string state (query)
  3: optional string after (query)
  4: optional i32 limit (query)
}

// The result of admin ListOperatorAccounts
struct ListOperatorAccountsResult {
  1: list<OperatorAccount> items
  2: optional string next
}

// GET /admin/v1/accounts/:username (admin GetOperatorAccount)
struct GetOperatorAccountRequest {
  1: string username (path)
}

// The result of admin GetOperatorAccount
struct GetOperatorAccountResult {
  1: OperatorAccount account
}

// POST /admin/v1/accounts (admin CreateOperatorAccount)
struct CreateOperatorAccountRequest {
  1: string username
  2: optional string display_name
}

// The result of admin CreateOperatorAccount
struct CreateOperatorAccountResult {
  1: OperatorAccount account
  2: string code (secret)
  3: string expires_at
}

// POST /admin/v1/accounts/:username/disable (admin DisableAccount)
struct DisableAccountRequest {
  1: string username (path)
  2: optional string reason
}

// The result of admin DisableAccount
struct DisableAccountResult {
  1: OperatorAccount account
  2: i32 ended
}

// POST /admin/v1/accounts/:username/delete (admin DeleteOperatorAccount)
struct DeleteOperatorAccountRequest {
  1: string username (path)
  2: string request_note
  3: optional string reason
}

// The result of admin DeleteOperatorAccount
struct DeleteOperatorAccountResult {
  1: OperatorAccount account
  2: i32 ended
}

// POST /admin/v1/accounts/:username/restore (admin RestoreOperatorAccount)
struct RestoreOperatorAccountRequest {
  1: string username (path)
}

// The result of admin RestoreOperatorAccount
struct RestoreOperatorAccountResult {
  1: OperatorAccount account
}

// POST /admin/v1/accounts/:username/enable (admin EnableAccount)
struct EnableAccountRequest {
  1: string username (path)
}

// The result of admin EnableAccount
struct EnableAccountResult {
  1: OperatorAccount account
}

// POST /admin/v1/accounts/:username/sign-out (admin SignOutAccount)
struct SignOutAccountRequest {
  1: string username (path)
}

// The result of admin SignOutAccount
struct SignOutAccountResult {
  1: i32 ended
}

// POST /admin/v1/accounts/:username/reset-second-factors (admin ResetSecondFactors)
struct ResetSecondFactorsRequest {
  1: string username (path)
}

// The result of admin ResetSecondFactors
struct ResetSecondFactorsResult {
  1: i32 removed
  2: i32 ended
}

// GET /admin/v1/accounts/:username/external-identities (admin ListOperatorExternalIdentities)
struct ListOperatorExternalIdentitiesRequest {
  1: string username (path)
}

// One verified identity of the account at an outside provider
struct OperatorExternalIdentity {
  1: string provider
  2: string issuer
  3: string external_id
  4: optional string login
  5: string verified_at
}

// One entry of the log of the account's external identities
struct OperatorExternalIdentityLog {
  1: string kind
  2: string provider
  3: string issuer
  4: string external_id
  5: optional string from_account
  6: optional string to_account
  7: string at
}

// The result of admin ListOperatorExternalIdentities
struct ListOperatorExternalIdentitiesResult {
  3: optional list<OperatorExternalIdentity> verified
  4: optional list<OperatorExternalIdentityLog> log
}

// POST /admin/v1/accounts/:username/external-identities/unlink (admin
// UnlinkOperatorExternalIdentity)
struct UnlinkOperatorExternalIdentityRequest {
  1: string username (path)
  2: string provider
  3: optional string issuer
}

// The result of admin UnlinkOperatorExternalIdentity
struct UnlinkOperatorExternalIdentityResult {
  1: bool unlinked
}

// An organization as the operator sees it
struct OperatorOrg {
  1: string id
  2: string slug
  3: optional string display_name
  4: string created_at
  5: i32 members
  6: list<string> owners
}

// One member of an organization
struct OperatorOrgMember {
  1: string username
  2: string display_name
  3: string role
  4: string joined_at
  5: optional bool disabled
}

// GET /admin/v1/orgs (admin ListOperatorOrgs)
struct ListOperatorOrgsRequest {
  1: optional string match (query)
  2: optional string after (query)
  3: optional i32 limit (query)
}

// The result of admin ListOperatorOrgs
struct ListOperatorOrgsResult {
  1: list<OperatorOrg> items
  2: optional string next
}

// GET /admin/v1/orgs/:slug (admin GetOperatorOrg)
struct GetOperatorOrgRequest {
  1: string slug (path)
}

// The result of admin GetOperatorOrg
struct GetOperatorOrgResult {
  1: OperatorOrg org
  2: list<OperatorOrgMember> members
}

// POST /admin/v1/orgs (admin CreateOperatorOrg)
struct CreateOperatorOrgRequest {
  1: string slug
  2: optional string display_name
  3: string owner
}

// The result of admin CreateOperatorOrg
struct CreateOperatorOrgResult {
  1: OperatorOrg org
}

// PUT /admin/v1/orgs/:slug/members/:username (admin PutOrgMember)
struct PutOrgMemberRequest {
  1: string slug (path)
  2: string username (path)
  3: optional string role
}

// The result of admin PutOrgMember
struct PutOrgMemberResult {
  1: OperatorOrgMember member
}

// DELETE /admin/v1/orgs/:slug/members/:username (admin RemoveOrgMember)
struct RemoveOrgMemberRequest {
  1: string slug (path)
  2: string username (path)
}

// The result of admin RemoveOrgMember
struct RemoveOrgMemberResult {}

// A sign-up code as the operator sees it, without the code itself
struct SignupCode {
  1: string id
  2: optional string note
  3: string created_at
  4: string expires_at
  5: optional string revoked_at
  6: i32 uses
}

// POST /admin/v1/signup-codes (admin IssueSignupCode)
struct IssueSignupCodeRequest {
  1: optional i32 ttl_minutes
  2: optional string note
}

// The result of admin IssueSignupCode
struct IssueSignupCodeResult {
  1: SignupCode signup_code
  2: string code (secret)
}

// GET /admin/v1/signup-codes (admin ListSignupCodes)
struct ListSignupCodesRequest {}

// The result of admin ListSignupCodes
struct ListSignupCodesResult {
  1: list<SignupCode> items
}

// DELETE /admin/v1/signup-codes/:id (admin RevokeSignupCode)
struct RevokeSignupCodeRequest {
  1: string id (path)
}

// The result of admin RevokeSignupCode
struct RevokeSignupCodeResult {
  1: SignupCode signup_code
}

// One deleted object waiting in the bin
struct BinnedObject {
  1: string kind
  2: string id
  3: string title
  4: optional string org_id
  5: optional string owner
  6: optional string project_id
  7: optional string project_name
  8: i32 subjects
  9: string deleted_by
  10: string deleted_at
  11: string restorable_until
  12: string purge_at
  13: optional string org_slug
  14: optional string owner_name
}

// GET /admin/v1/bin/:kind (admin ListBin)
struct ListBinRequest {
  1: string kind (path)
}

// The result of admin ListBin
struct ListBinResult {
  1: list<BinnedObject> items
}

// POST /admin/v1/bin/:kind/:id/restore (admin RestoreFromBin)
struct RestoreFromBinRequest {
  1: string kind (path)
  2: string id (path)
}

// The result of admin RestoreFromBin
struct RestoreFromBinResult {}

// One budget key's use today
struct MemoryBudgetUse {
  1: string key
  2: i64 reserved
  3: i64 used
}

// The daily token budget of one kind of budget key
struct MemoryBudget {
  1: string kind
  2: i64 tokens
  3: i64 default_tokens
  4: optional string set_at
  5: i64 waiting
  6: list<MemoryBudgetUse> busiest
  7: i64 least
}

// GET /admin/v1/memory/budgets (admin GetMemoryBudgets)
struct GetMemoryBudgetsRequest {}

// The result of admin GetMemoryBudgets
struct GetMemoryBudgetsResult {
  1: list<MemoryBudget> items
}

// PUT /admin/v1/memory/budgets/:kind (admin SetMemoryBudget)
struct SetMemoryBudgetRequest {
  1: string kind (path)
  2: optional i64 tokens
  3: optional bool reset
}

// The result of admin SetMemoryBudget
struct SetMemoryBudgetResult {
  1: list<MemoryBudget> items
  2: i64 requeued
}

// One dissolved organization waiting in the bin
struct BinnedOrg {
  1: string id
  2: string slug
  3: optional string display_name
  4: i32 members
  5: string dissolved_by
  6: string dissolved_at
  7: string purge_at
}

// GET /admin/v1/org-bin (admin ListOrgBin)
struct ListOrgBinRequest {}

// The result of admin ListOrgBin
struct ListOrgBinResult {
  1: list<BinnedOrg> items
}

// POST /admin/v1/org-bin/:slug/restore (admin RestoreOrg)
struct RestoreOrgRequest {
  1: string slug (path)
}

// The result of admin RestoreOrg
struct RestoreOrgResult {}

// One generation of a pasted credential, by its fingerprint alone
struct OperatorAppSecret {
  1: string role
  2: i32 generation
  3: string fingerprint
  4: string updated_at
}

// One background job of the registration
struct OperatorAppJob {
  1: string name
  2: optional string last_at
  3: string last_result
  4: string last_detail
  5: optional string requested_at
}

// One named figure of the registration
struct OperatorAppFigure {
  1: string key
  2: i64 value
}

// The deployment's registration with GitHub
struct OperatorApp {
  1: string id
  2: string provider
  3: string external_app_id
  4: string slug
  5: string client_id
  6: string state
  7: list<OperatorAppSecret> secrets
  8: string homepage_url
  9: string callback_url
  10: string created_at
  11: string updated_at
  12: string webhook_url
  13: string setup_url
  14: list<string> events
  15: map<string,string> wanted_permissions
  16: list<string> wanted_events
  17: string private_key_source
  18: bool ready
  19: list<string> missing
  20: string name
  21: optional OperatorAppRequested requested
  22: list<string> excess
  23: list<string> short
  24: list<OperatorAppFault> faults
  25: list<OperatorAppConnection> connections
  26: list<OperatorAppJob> jobs
  27: list<OperatorAppFigure> figures
}

// One connection of the registration with an owner at GitHub
struct OperatorAppConnection {
  1: string id
  2: string external_id
  3: string owner_kind
  4: string owner_id
  5: string external_owner_id
  6: string external_owner_login
  7: string account_type
  8: string selection
  9: string state
  10: string lapse_reason
  11: i32 coverage
  12: map<string,string> permissions
  13: list<string> events
  14: list<string> pending
  15: bool grants_pending
  16: string connected_at
  17: string updated_at
}

// What GitHub answered, asked as the App, about what it subscribes to
struct OperatorAppRequested {
  1: map<string,string> permissions
  2: list<string> events
  3: string read_at
}

// One kind of fault the registration met
struct OperatorAppFault {
  1: string kind
  2: i64 count
  3: string first_at
  4: string last_at
}

// GET /admin/v1/webhooks/apps (admin ListOperatorApps)
struct ListOperatorAppsRequest {}

// The result of admin ListOperatorApps
struct ListOperatorAppsResult {
  1: list<OperatorApp> items
  2: string public_base_url
}

// POST /admin/v1/webhooks/apps (admin PutOperatorApp)
struct PutOperatorAppRequest {
  1: optional WriteMeta write_meta
  2: string provider
  3: optional string external_app_id
  4: optional string slug
  5: optional string client_id
  6: optional string client_secret (secret)
  7: optional string webhook_secret (secret)
  8: optional string private_key (secret)
}

// The result of admin PutOperatorApp
struct PutOperatorAppResult {
  1: OperatorApp app
}

// POST /admin/v1/webhooks/apps/:id/state (admin SetOperatorAppState)
struct SetOperatorAppStateRequest {
  1: optional WriteMeta write_meta
  2: string id (path)
  3: string state
}

// The result of admin SetOperatorAppState
struct SetOperatorAppStateResult {
  1: OperatorApp app
}

// POST /admin/v1/webhooks/apps/:id/secrets/retire (admin RetireOperatorAppSecret)
struct RetireOperatorAppSecretRequest {
  1: optional WriteMeta write_meta
  2: string id (path)
  3: string role
  4: i32 generation
}

// The result of admin RetireOperatorAppSecret
struct RetireOperatorAppSecretResult {
  1: OperatorApp app
}

// POST /admin/v1/webhooks/apps/:id/requested (admin ReadOperatorAppRequested)
struct ReadOperatorAppRequestedRequest {
  1: optional WriteMeta write_meta
  2: string id (path)
}

// The result of admin ReadOperatorAppRequested
struct ReadOperatorAppRequestedResult {
  1: OperatorApp app
}

// POST /admin/v1/webhooks/apps/:id/reconcile (admin RequestOperatorAppReconcile)
struct RequestOperatorAppReconcileRequest {
  1: optional WriteMeta write_meta
  2: string id (path)
}

// The result of admin RequestOperatorAppReconcile
struct RequestOperatorAppReconcileResult {
  1: OperatorApp app
}

// POST /admin/v1/webhooks/apps/manifest (admin StartOperatorAppManifest)
struct StartOperatorAppManifestRequest {
  1: optional WriteMeta write_meta
  2: string provider
  3: string name
  4: optional string owner_org
  5: bool public
}

// The result of admin StartOperatorAppManifest
struct StartOperatorAppManifestResult {
  1: string registration_id
  2: string submit_url
  3: string manifest
  4: string expires_at
}

// POST /admin/v1/webhooks/apps/manifest/complete (admin CompleteOperatorAppManifest)
struct CompleteOperatorAppManifestRequest {
  1: string state
  2: string code (secret)
}

// The result of admin CompleteOperatorAppManifest
struct CompleteOperatorAppManifestResult {
  1: OperatorApp app
}

// What the devices reported of one release's updates, the last report of each device summed
struct UpdateSum {
  1: string version
  2: i32 devices
  3: i32 ok
  4: map<string,i32> failures
  5: i64 bytes_downloaded
  6: i64 bytes_kept
  7: i64 millis
  8: string last
}

// POST /admin/v1/releases (admin ReleaseChanged)
struct ReleaseChangedRequest {
  1: i64 serial
}

// The result of admin ReleaseChanged
struct ReleaseChangedResult {
  1: bool moved
}

// GET /admin/v1/updates (admin ListUpdateSums)
struct ListUpdateSumsRequest {
  1: optional string version (query)
}

// The result of admin ListUpdateSums
struct ListUpdateSumsResult {
  1: list<UpdateSum> items
}
