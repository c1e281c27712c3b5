// The identity family: the account server's accounts, people, sign-up and sign-in
// with second factors, passwords, account deletion, and organizations with their
// members, bots and invitations.

include "common.thrift"

enum AccountKind {
  HUMAN = 1,
  BOT = 2,
}

enum Pronouns {
  UNSET = 0,
  HE = 1,
  SHE = 2,
  THEY = 3,
}

// An account of the account server, a person's or a bot's
struct Account {
  1: string id
  2: string username
  3: string created_at
  4: string display_name
  5: optional string email
  6: optional AccountKind kind
  7: optional string org_id
  8: optional Pronouns pronouns
  9: optional i64 avatar_version
  10: optional string username_changes_at
  11: optional string display_name_changes_at
}

// POST /identity/v1/me/avatar (identity UpdateMyAvatar)
struct UpdateMyAvatarRequest {
  1: optional WriteMeta write_meta
  2: binary data
}

// The result of identity UpdateMyAvatar
struct UpdateMyAvatarResult {
  1: Account account
}

// DELETE /identity/v1/me/avatar (identity RemoveMyAvatar)
struct RemoveMyAvatarRequest {}

// The result of identity RemoveMyAvatar
struct RemoveMyAvatarResult {
  1: Account account
}

// GET /identity/v1/accounts/:id/avatar (identity GetAccountAvatar)
struct GetAccountAvatarRequest {
  1: string id (path)
}

// The result of identity GetAccountAvatar
struct GetAccountAvatarResult {
  1: binary data
  2: string media_type
  3: i64 version
}

// PATCH /identity/v1/me (identity UpdateMe)
struct UpdateMeRequest {
  3: optional WriteMeta write_meta
  1: optional string display_name
  2: optional string username
  4: optional string email
  5: optional string password (secret)
  7: optional string email_code (secret)
  6: optional Pronouns pronouns
}

// The result of identity UpdateMe
struct UpdateMeResult {
  1: Account account
}

// GET /identity/v1/me/logins (identity GetLogins)
struct GetLoginsRequest {}

// An identity at an outside provider, such as GitHub, that the account proved it holds
struct ExternalIdentity {
  1: string provider
  2: string issuer
  3: optional string login
  4: string verified_at
}

// The result of identity GetLogins
struct GetLoginsResult {
  1: list<string> logins
  2: optional list<ExternalIdentity> verified
}

// DELETE /identity/v1/external-identities/:provider (identity UnbindExternalIdentity)
struct UnbindExternalIdentityRequest {
  1: string provider (path)
  /// the identity's issuer at the provider; empty when absent
  2: optional string issuer (query)
}

// The result of identity UnbindExternalIdentity
struct UnbindExternalIdentityResult {
  1: bool unbound
}

// POST /identity/v1/accounts (identity SignUp)
struct SignUpRequest {
  3: string email
  4: string display_name
  7: optional string username
  2: string password (secret)
  5: optional string signup_code (secret)
  6: optional string email_code (secret)
}

// The result of identity SignUp
struct SignUpResult {
  1: Account account
}

// POST /identity/v1/email-codes (identity SendSignUpCode)
struct SendSignUpCodeRequest {
  1: string email
  2: optional string language
  3: optional string signup_code (secret)
}

// The result of identity SendSignUpCode
struct SendSignUpCodeResult {
  1: string expires_at
  2: string resend_at
}

// POST /identity/v1/sessions (identity CreateLoginSession)
struct CreateLoginSessionRequest {
  1: string email
  2: string password (secret)
  3: optional bool cookie
  4: optional bool keep
}

// The result of identity CreateLoginSession
struct CreateLoginSessionResult {
  1: Account account
  2: string token (secret)
  3: string expires_at
  4: optional SignInChallenge challenge
  5: optional string second_factor_due_at
  6: optional AccountDeleting deleting
}

// An account that is being deleted, as a sign-in found it
struct AccountDeleting {
  1: string purge_at
  2: string restore_until
  3: string ticket (secret)
}

// A sign-in that waits for a second factor
struct SignInChallenge {
  1: string id
  2: string kind
  3: list<string> methods
  4: string expires_at
}

// POST /identity/v1/sessions/challenge/code (identity SendSignInCode)
struct SendSignInCodeRequest {
  1: string challenge
  2: optional string language
}

// The result of identity SendSignInCode
// The result of link SendSignInFactorCode
struct SendSignInCodeResult {
  1: string expires_at
  2: string resend_at
}

// POST /identity/v1/second-factors/start (identity StartSecondFactor)
struct StartSecondFactorRequest {
  /// the id of a sign-in challenge; absent when you are signed in
  1: optional string challenge
  /// the kind of factor to set up, "totp" (an authenticator app) or "email"
  2: string kind
  /// the language of the email, en or zh-CN
  3: optional string language
}

// The result of identity StartSecondFactor
// The result of link StartSignInFactor
struct StartSecondFactorResult {
  1: optional string secret (secret)
  2: optional string otpauth_uri (secret)
  3: string expires_at
}

// POST /identity/v1/sessions/challenge (identity CompleteSignIn)
struct CompleteSignInRequest {
  1: string challenge
  2: string method
  3: string code (secret)
  4: optional bool cookie
  5: optional bool keep
}

// The result of identity CompleteSignIn
struct CompleteSignInResult {
  1: Account account
  2: string token (secret)
  3: string expires_at
  4: optional list<string> recovery_codes (secret)
  5: optional AccountDeleting deleting
}

// One second factor of the account
struct SecondFactor {
  1: string kind
  2: string created_at
}

// GET /identity/v1/second-factors (identity ListSecondFactors)
struct ListSecondFactorsRequest {}

// The result of identity ListSecondFactors
// The result of identity RemoveSecondFactor
struct ListSecondFactorsResult {
  1: list<SecondFactor> items
  2: i32 recovery_codes_left
  3: bool required
  4: optional string due_at
  5: list<string> offered
}

// POST /identity/v1/second-factors/confirm (identity ConfirmSecondFactor)
struct ConfirmSecondFactorRequest {
  /// the kind of the factor being set up or asked for: totp or email
  1: string method
  /// a code of it: from the authenticator app, or the one mailed
  2: string code (secret)
}

// The result of identity ConfirmSecondFactor
struct ConfirmSecondFactorResult {
  1: ListSecondFactorsResult factors
  2: optional list<string> recovery_codes (secret)
}

// DELETE /identity/v1/second-factors/:kind (identity RemoveSecondFactor)
struct RemoveSecondFactorRequest {
  1: string kind (path)
}

// POST /identity/v1/second-factors/recovery-codes (identity NewRecoveryCodes)
struct NewRecoveryCodesRequest {}

// The result of identity NewRecoveryCodes
struct NewRecoveryCodesResult {
  1: list<string> codes (secret)
}

// DELETE /identity/v1/sessions/current (identity EndLoginSession)
struct EndLoginSessionRequest {}

// The result of identity EndLoginSession
struct EndLoginSessionResult {}

// GET /identity/v1/me (identity GetMe)
struct GetMeRequest {}

// The result of identity GetMe
struct GetMeResult {
  1: Account account
  2: string expires_at
}

// What a people table keeps of an account whose id the caller holds
struct Person {
  1: string id
  2: string username
  3: string display_name
  4: optional AccountKind kind
  5: optional Pronouns pronouns
  6: optional i64 avatar_version
  7: optional bool removed
  8: optional bool not_in_use
}

// GET /identity/v1/people (identity ListPeople)
struct ListPeopleRequest {
  /// an account id asked for (ac_…), once for each: 1 to 100 of them, none twice
  1: list<string> ids (query)
}

// The result of identity ListPeople
struct ListPeopleResult {
  1: list<Person> items
}

// POST /identity/v1/password-reset (identity ResetPassword)
struct ResetPasswordRequest {
  1: string email
  2: string code (secret)
  3: string new_password (secret)
}

// POST /identity/v1/me/password (identity ChangePassword)
struct ChangePasswordRequest {
  /// your password now
  1: string current_password (secret)
  /// the new password
  2: string new_password (secret)
}

// The result of identity ChangePassword
struct ChangePasswordResult {
  1: i32 ended
}

// GET /identity/v1/me/delete (identity GetMyAccountDeletion)
struct GetMyAccountDeletionRequest {}

// The result of identity GetMyAccountDeletion
// What deleting the caller's account now would do
struct GetMyAccountDeletionResult {
  1: string restore_until
  2: string purge_at
  3: list<string> owned_orgs
  4: optional string credentials_until
}

// POST /identity/v1/me/delete (identity DeleteMyAccount)
struct DeleteMyAccountRequest {
  /// the account's own username, typed again
  1: string username
  /// the account's password
  2: string password (secret)
  /// the language of the email that says so, en or zh-CN
  3: optional string language
}

// The result of identity DeleteMyAccount
struct DeleteMyAccountResult {
  1: string restore_until
  2: string purge_at
}

// POST /identity/v1/sessions/restore (identity RestoreMyAccount)
struct RestoreMyAccountRequest {
  1: string ticket (secret)
  2: optional bool cookie
  3: optional bool keep
}

// The result of identity RestoreMyAccount
struct RestoreMyAccountResult {
  1: Account account
  2: string token (secret)
  3: string expires_at
}

// POST /identity/v1/me/email-code (identity SendEmailChangeCode)
struct SendEmailChangeCodeRequest {
  /// the new address, to which the code is mailed
  1: string email
  /// the language of the email, en or zh-CN
  2: optional string language
}

// The result of identity SendEmailChangeCode
struct SendEmailChangeCodeResult {
  1: string expires_at
  2: string resend_at
}

// POST /identity/v1/password-reset/code (identity SendPasswordResetCode)
struct SendPasswordResetCodeRequest {
  1: string email
  2: optional string language
}

// The result of identity SendPasswordResetCode
// The result of link SendResetCode
struct SendPasswordResetCodeResult {
  1: string expires_at
  2: string resend_at
}

// The result of identity ResetPassword
struct ResetPasswordResult {
  1: i32 ended
}

enum OrgRole {
  UNSPECIFIED = 0,
  OWNER = 1,
  MEMBER = 2,
  ADMIN = 3,
}

enum OrgBotState {
  ACTIVE = 1,
  DISABLED = 2,
  RETIRED = 3,
}

// An organization as the caller sees it
struct Org {
  1: string id
  2: string slug
  3: optional string display_name
  4: OrgRole role
  5: string created_at
}

// POST /identity/v1/orgs (identity CreateOrg)
struct CreateOrgRequest {
  /// the organization's short name in addresses: letters, digits and hyphens
  1: string slug
  /// the organization's name as people see it
  2: optional string display_name
}

// The result of identity CreateOrg
struct CreateOrgResult {
  1: Org org
}

// GET /identity/v1/orgs (identity ListMyOrgs)
struct ListMyOrgsRequest {}

// The result of identity ListMyOrgs
struct ListMyOrgsResult {
  1: list<Org> items
}

// GET /identity/v1/orgs/:slug (identity GetOrg)
struct GetOrgRequest {
  1: string slug (path)
}

// The result of identity GetOrg
struct GetOrgResult {
  1: Org org
}

// PATCH /identity/v1/orgs/:slug (identity UpdateOrg)
struct UpdateOrgRequest {
  1: optional WriteMeta write_meta
  2: string slug (path)
  /// the new display name, at most 128 characters
  3: string display_name
}

// The result of identity UpdateOrg
struct UpdateOrgResult {
  1: Org org
}

// POST /identity/v1/orgs/:slug/dissolve (identity DissolveOrg)
struct DissolveOrgRequest {
  1: optional WriteMeta write_meta
  2: string slug (path)
  /// the slug typed again
  3: string confirm
}

// The result of identity DissolveOrg
struct DissolveOrgResult {
  1: i32 members
}

// DELETE /identity/v1/orgs/:slug/members/:username (identity LeaveOrg)
struct LeaveOrgRequest {
  1: string slug (path)
  2: string username (path)
}

// The result of identity LeaveOrg
struct LeaveOrgResult {}

// A member of an organization
struct OrgMember {
  1: string username
  2: OrgRole role
  3: string joined_at
  4: string account_id
  5: string display_name
  6: optional AccountKind kind
  8: optional Pronouns pronouns
  9: optional i64 avatar_version
  10: optional list<ExternalIdentity> verified
}

// GET /identity/v1/orgs/:slug/members (identity ListOrgMembers)
struct ListOrgMembersRequest {
  1: string slug (path)
  /// a text that finds members
  2: optional string q (query)
  /// the most members on one page
  3: optional i32 limit (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  4: optional string cursor (query)
  /// a member wanted, by username, once for each
  5: optional list<string> usernames (query)
  /// a member wanted, by account id (ac_…), once for each
  6: optional list<string> account_ids (query)
}

// The result of identity ListOrgMembers
struct ListOrgMembersResult {
  1: list<OrgMember> items
  2: optional PageInfo page
}

// A bot account that an organization made
struct OrgBot {
  1: Account account
  2: bool is_default
  3: OrgBotState state
}

// POST /identity/v1/orgs/:slug/bot (identity CreateOrgBot)
struct CreateOrgBotRequest {
  1: optional WriteMeta write_meta
  2: string slug (path)
  /// the new bot's display name
  3: optional string display_name
}

// The result of identity CreateOrgBot
struct CreateOrgBotResult {
  1: Account account
  2: optional OrgBot bot
}

// GET /identity/v1/orgs/:slug/bots (identity ListOrgBots)
struct ListOrgBotsRequest {
  1: string slug (path)
}

// The result of identity ListOrgBots
struct ListOrgBotsResult {
  1: list<OrgBot> items
  2: optional i32 max
}

// PATCH /identity/v1/orgs/:slug/bots/:username (identity UpdateOrgBot)
struct UpdateOrgBotRequest {
  1: optional WriteMeta write_meta
  2: string slug (path)
  3: string username (path)
  /// the bot's new display name
  4: optional string display_name
  /// given only as true: makes it the organization's default bot
  5: optional bool make_default
}

// The result of identity UpdateOrgBot
struct UpdateOrgBotResult {
  1: OrgBot bot
}

// POST /identity/v1/orgs/:slug/bots/:username/avatar (identity UpdateOrgBotAvatar)
struct UpdateOrgBotAvatarRequest {
  1: optional WriteMeta write_meta
  2: string slug (path)
  3: string username (path)
  4: binary data
}

// The result of identity UpdateOrgBotAvatar
struct UpdateOrgBotAvatarResult {
  1: Account account
}

// DELETE /identity/v1/orgs/:slug/bots/:username/avatar (identity RemoveOrgBotAvatar)
struct RemoveOrgBotAvatarRequest {
  1: string slug (path)
  2: string username (path)
}

// The result of identity RemoveOrgBotAvatar
struct RemoveOrgBotAvatarResult {
  1: Account account
}

// PUT /identity/v1/orgs/:slug/members/:username/role (identity SetOrgMemberRole)
struct SetOrgMemberRoleRequest {
  1: optional WriteMeta write_meta
  2: string slug (path)
  3: string username (path)
  /// admin or member
  4: OrgRole role
}

// The result of identity SetOrgMemberRole
struct SetOrgMemberRoleResult {
  1: OrgMember member
}

// POST /identity/v1/orgs/:slug/owner (identity TransferOrgOwnership)
struct TransferOrgOwnershipRequest {
  1: optional WriteMeta write_meta
  2: string slug (path)
  /// the member who becomes the Owner, by username; you become an Admin
  3: string username
}

// The result of identity TransferOrgOwnership
struct TransferOrgOwnershipResult {
  1: Org org
  2: OrgMember owner
}

// A pending invitation to join an organization
struct OrgInvitation {
  1: string org
  2: optional string org_name
  3: string username
  4: OrgRole role
  5: string invited_by
  6: string invited_at
  7: string expires_at
}

// GET /identity/v1/orgs/:slug/invitees (identity FindInvitees)
struct FindInviteesRequest {
  1: string slug (path)
  /// part of a username or display name, or a whole email address
  2: string match (query)
}

// An account found to invite
struct Invitee {
  1: string id
  2: string username
  3: string display_name
  4: bool member
  5: bool invited
}

// The result of identity FindInvitees
struct FindInviteesResult {
  1: list<Invitee> items
}

// POST /identity/v1/orgs/:slug/invitations (identity InviteOrgMember)
struct InviteOrgMemberRequest {
  1: optional WriteMeta write_meta
  2: string slug (path)
  /// the account to invite, by username
  3: string username
  /// member or admin
  4: optional OrgRole role
}

// The result of identity InviteOrgMember
struct InviteOrgMemberResult {
  1: OrgInvitation invitation
  2: bool created
  3: optional string code (secret)
  4: optional string code_expires_at
}

// GET /identity/v1/orgs/:slug/invitations (identity ListOrgInvitations)
struct ListOrgInvitationsRequest {
  1: string slug (path)
}

// The result of identity ListOrgInvitations
struct ListOrgInvitationsResult {
  1: list<OrgInvitation> items
}

// DELETE /identity/v1/orgs/:slug/invitations/:username (identity RevokeOrgInvitation)
struct RevokeOrgInvitationRequest {
  1: string slug (path)
  2: string username (path)
}

// The result of identity RevokeOrgInvitation
struct RevokeOrgInvitationResult {}

// GET /identity/v1/invitations (identity ListMyInvitations)
struct ListMyInvitationsRequest {}

// The result of identity ListMyInvitations
struct ListMyInvitationsResult {
  1: list<OrgInvitation> items
}

// POST /identity/v1/invitations/:slug/accept (identity AcceptInvitation)
struct AcceptInvitationRequest {
  1: string slug (path)
}

// The result of identity AcceptInvitation
struct AcceptInvitationResult {
  1: Org org
}

// POST /identity/v1/invitations/:slug/decline (identity DeclineInvitation)
struct DeclineInvitationRequest {
  1: string slug (path)
}

// The result of identity DeclineInvitation
struct DeclineInvitationResult {}
