// The webhook family: hooks, rules, credentials and coverage; deliveries, outside
// events and GitHub items; GitHub sign-in, connections and connection requests.

include "common.thrift"

enum WebhookDirection {
  UNSPECIFIED = 0,
  INBOUND = 1,
  OUTBOUND = 2,
}

enum WebhookState {
  UNSPECIFIED = 0,
  ENABLED = 1,
  DISABLED = 2,
}

// What is shown of one credential.
struct WebhookCredential {
  1: string role
  2: i32 generation
  3: string updated_at
}

// One rule of an inbound webhook.
struct WebhookRule {
  1: string id
  2: bool enabled
  3: string event
  4: string repository
  5: list<string> accounts
  6: bool named_logins
  7: bool subject_participants
  8: list<string> groups
  9: optional list<WebhookNamedLogin> named
  10: optional string bot
  11: optional list<string> more_events
  12: optional list<string> more_repositories
  13: optional bool people_involved
  14: optional bool include_actor
}

// A person named by GitHub login.
struct WebhookNamedLogin {
  1: string login
  2: optional string external_id
}

// One webhook as the API shows it.
struct Webhook {
  1: string id
  2: string name
  3: WebhookDirection direction
  4: string kind
  5: string scope_kind
  6: string scope_id
  7: WebhookState state
  8: string version
  9: string created_at
  10: string updated_at
  11: list<WebhookCredential> credentials
  12: list<WebhookRule> rules
  13: list<string> subscriptions
  14: optional string inbound_path
  15: optional string source
  16: optional string app_id
}

// The GitHub App that an App webhook of the scope works through.
struct WebhookAppSource {
  1: string app_id
  2: string owner_kind
  3: list<string> granted_events
  4: bool has_app_hook
}

struct CreateWebhookRequest {
  1: WriteMeta write_meta
  /// the kind of scope
  2: string scope_kind
  /// the Project's id
  3: string scope_id
  /// the webhook's name
  4: string name
  /// inbound or outbound
  5: WebhookDirection direction
  /// what it speaks
  6: string kind
  /// the signing credential of a manual inbound webhook; none for an App webhook
  7: optional string sign (secret)
  /// the address of an outbound webhook, a credential too
  8: optional string url (secret)
  /// manual or app; absent means manual; an App webhook is made with one enabled starting rule:
  /// every event, every bound repository, named_logins on, the actor left out, nothing else
  9: optional string source
}

// Turns a manual inbound GitHub webhook into an App webhook, keeping its id, rules and open cards;
// its address stops working at once.
struct ConvertWebhookToAppRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the target source; app is the only one
  3: string to
  /// the version the caller last read
  4: optional string expected_version
}

// One repository that the Project binds.
struct WebhookCoverageRepository {
  1: string name
  2: bool covered
  3: optional string connection_id
  4: optional string connection_login
  5: bool private
}

struct GetWebhookCoverageRequest {
  1: string id (path)
}

struct GetWebhookCoverageResult {
  1: list<WebhookCoverageRepository> repositories
  2: bool owner_changed
}

// Asked before a bot is taken out of a group chat.
struct CountGroupRulesRequest {
  /// the organization
  1: string org
  2: string chat (path)
  /// the member of the group that may be one of the organization's bots
  3: string member
}

// Counts only; no Project or rule is named.
struct CountGroupRulesResult {
  1: bool bot
  2: i32 rules
  3: i32 by_default
  4: i32 projects
}

struct ListWebhooksRequest {
  /// the kind of scope
  1: string scope_kind
  /// the Project's id
  2: string scope_id
  /// the next_cursor of the page before
  3: optional string cursor
  /// the most webhooks wanted
  4: optional i32 limit
}

struct ListWebhooksResult {
  1: list<Webhook> items
  2: PageInfo page
  3: optional WebhookAppSource app
}

struct GetWebhookRequest {
  1: string id (path)
}

struct GetWebhookResult {
  1: Webhook hook
  2: optional WebhookAppSource app
}

// A DELETE has no body, so a bare command_id stands in place of write_meta, in the query.
struct DeleteWebhookRequest {
  1: string command_id
  2: string id (path)
  /// the version the caller last read
  3: optional string expected_version
}

// The webhook goes into the bin; it receives and sends nothing from then on.
struct DeleteWebhookResult {
  1: Receipt receipt
  2: string restorable_until
}

struct SetWebhookStateRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// ENABLED or DISABLED
  3: WebhookState state
  /// the version the caller last read
  4: optional string expected_version
}

// Sets or retires one credential slot of a manual webhook (an App webhook has none).
struct RotateWebhookSecretRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// which credential, as in WebhookCredential: the signing credential of an inbound webhook or the
  /// address of an outbound one
  3: string role
  /// the slot, 1 or 2
  4: i32 generation
  /// the new credential for the slot
  5: optional string value (secret)
  /// true: retire the slot instead; the last required credential cannot be retired, so the other
  /// slot is set first
  6: bool retire
  /// the version the caller last read
  7: optional string expected_version
}

// Replaces an inbound webhook's whole rule list.
struct SetWebhookRulesRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the new rules, kept in the order given; at most 50; an empty list clears them
  3: list<WebhookRule> rules
  /// the version the caller last read
  4: optional string expected_version
}

// Replaces an outbound webhook's whole subscription list.
struct SetWebhookSubscriptionsRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the events to send; at most 50; an empty list clears them
  3: list<string> subscriptions
  /// the version the caller last read
  4: optional string expected_version
}

// The answer of every write that changes a webhook.
struct WebhookMutationResult {
  1: Webhook hook
  2: Receipt receipt
}

enum EventLevel {
  UNSPECIFIED = 0,
  NOTE = 1,
  OK = 2,
  ASK = 3,
  BAD = 4,
}

enum GitHubItemKind {
  UNSPECIFIED = 0,
  ISSUE = 1,
  PULL_REQUEST = 2,
}

enum GitHubItemState {
  UNSPECIFIED = 0,
  OPEN = 1,
  CLOSED = 2,
  MERGED = 3,
}

enum GitHubChecks {
  UNSPECIFIED = 0,
  PENDING = 1,
  PASSING = 2,
  FAILING = 3,
}

enum GitHubReview {
  UNSPECIFIED = 0,
  REQUESTED = 1,
  APPROVED = 2,
  CHANGES_REQUESTED = 3,
}

enum GitHubItemUnknown {
  UNSPECIFIED = 0,
  NOT_BOUND = 1,
  NOT_COVERED = 2,
  NOT_SEEN = 3,
  UNVERIFIED = 4,
  NO_ACCESS = 5,
}

// The facts of the outside event a card was made from.
struct HookFacts {
  1: string source
  2: string event
  3: EventLevel level
  4: string key
  5: optional list<string> asks
  6: optional string object
  7: optional string url
  8: optional string closed_at
}

// One delivery an inbound webhook received; metadata and replay eligibility only, never the
// payload.
struct WebhookDelivery {
  1: string id
  2: string source_delivery_id
  3: string provider_event
  4: string received_at
  5: i32 status
  6: i32 byte_count
  7: bool payload_available
  8: string payload_expires_at
  9: bool replay_allowed
  10: string replay_reason
  11: optional string reason
  12: optional string provider_action
}

// Deliveries that failed authentication, counted by kind.
struct WebhookFaultCount {
  1: string kind
  2: i64 count
  3: string first_at
  4: string last_at
}

struct ListWebhookDeliveriesRequest {
  1: string id (path)
  /// the most deliveries wanted; at most 50
  2: optional i32 limit
}

struct ListWebhookDeliveriesResult {
  1: list<WebhookDelivery> items
  2: bool truncated
  3: list<WebhookFaultCount> faults
}

// Queues a kept delivery again; a retry with the same command id answers the first receipt and
// queues nothing.
struct ReplayWebhookDeliveryRequest {
  1: WriteMeta write_meta
  2: string id (path)
  3: string delivery (path)
}

struct ReplayWebhookDeliveryResult {
  1: string delivery_id
  2: Receipt receipt
}

// What the GitHub App's events last said of an issue or pull request of a repository the Project
// binds; the state is never asked of GitHub.
struct GitHubItem {
  1: string repo
  2: i64 number
  3: GitHubItemKind kind
  4: GitHubItemState state
  5: optional bool draft
  6: string title
  7: string url
  8: optional GitHubChecks checks
  9: optional i32 checks_total
  10: optional i32 checks_failed
  11: optional i32 checks_pending
  12: optional GitHubReview review
  13: string at
}

struct GetGitHubItemRequest {
  1: string project (path)
  /// the repository, owner and name
  2: string repo
  /// the issue's or pull request's number
  3: i64 number
}

// Either the item or why it is not shown.
struct GetGitHubItemResult {
  1: optional GitHubItem item
  2: optional GitHubItemUnknown unknown
}

// One event of an outside object that reached the caller's inbox. Its keys are written in the order
// below; id 5 is not used.
struct ObjectEvent {
  1: i64 version
  2: string adaptive_card
  6: HookFacts facts
  3: bool closes
  4: string received_at
  7: optional string object_at
}

// An object of which the caller was never told is not said to exist.
struct ListObjectEventsRequest {
  /// the outside object's ref (a pull request's, a run's, a deploy's)
  1: string object
  /// the version after which events are wanted
  2: optional i64 after
  /// the most events wanted
  3: optional i32 limit
}

struct ListObjectEventsResult {
  1: string object
  2: string title
  3: i64 version
  4: list<ObjectEvent> items
  5: bool more
}

// Begins connecting the caller's account to an outside provider.
struct StartExternalAuthRequest {
  /// the provider; github is the only one
  1: string provider
  /// what the connection is for
  2: string purpose
  /// the kind of owner the flow acts for (an organization or a person)
  3: optional string owner_kind
  /// that owner: the organization's slug, or the person's username
  4: optional string owner
  /// where the flow began, web or host; handed back at its end
  5: optional string started_from
}

// The addresses to open in a browser.
struct StartExternalAuthResult {
  1: string authorize_url
  2: string expires_at
  3: optional string install_url
}

// The landing page's call after GitHub.
struct CompleteExternalAuthRequest {
  1: string state
  2: string code (secret)
  3: optional string installation_id
}

// The verified identity, recorded for the caller, and where the flow goes on.
struct CompleteExternalAuthResult {
  1: string provider
  2: string login
  3: optional string purpose
  4: optional list<ConnectionCandidate> candidates
  5: optional string highlight
  7: optional string started_from
  8: optional ConnectionView connection
}

// An installation the person may connect.
struct ConnectionCandidate {
  1: string external_id
  2: string account_login
  3: string account_type
  4: string selection
  5: bool highlighted
}

// Begins connecting an installation; exactly one of org and me is given, and the caller has
// connected GitHub first.
struct StartConnectionRequest {
  /// the organization to connect it to (its Owner or Admin)
  1: optional string org
  /// true: connect it to the caller's own account
  2: optional bool me
  /// where the flow began, web or host
  3: optional string started_from
}

// The landing page's call after the install page.
struct ContinueConnectionRequest {
  1: string state
  2: string installation_id
}

// The second hop.
struct ContinueConnectionResult {
  1: string authorize_url
  2: string expires_at
}

// The landing page's call that connects the chosen installation after both sides are proved. The
// answer is the ConnectionView made.
struct ConnectInstallationRequest {
  1: string state
  2: string external_id
}

// It connects the App's installation on the caller's own GitHub account (the personal account whose
// id is the caller's verified GitHub id) without a browser hop. It is written as {}.
struct ConnectOwnInstallationRequest {}

struct ConnectOwnInstallationResult {
  1: optional ConnectionView connection
}

// The landing page's first call after GitHub's install page, made without a signed-in session.
struct FinishOwnInstallRequest {
  1: string state
  2: string installation_id
}

struct FinishOwnInstallResult {
  1: optional ConnectionView connection
  2: optional string started_from
}

// One connected installation.
struct ConnectionView {
  1: string id
  2: string owner_kind
  3: string owner
  4: string owner_label
  5: string external_id
  6: string state
  7: string lapse_reason
  8: string account_login
  9: string account_type
  10: string selection
  11: i32 repositories
  12: map<string,string> permissions
  13: list<string> events
  14: list<string> pending
  15: bool grants_pending
  16: string prover_login
  17: optional string prover_checked_at
  18: string connected_at
  19: bool replaced
  20: bool stale
  22: optional string approved_by
}

struct ListConnectionsRequest {
  /// the organization whose connections are listed (its Owner or Admin); absent for the caller's
  /// own
  1: optional string org
}

// Empty while the account server's public base address is not set.
struct ListConnectionsResult {
  1: list<ConnectionView> items
}

// A repository that a connection covers.
struct GitHubRepository {
  1: string name
  2: bool private
  3: string connection_id
  4: string account_login
}

// Read from the stored coverage; nothing is asked of GitHub.
struct ListGitHubRepositoriesRequest {
  /// the organization whose connections are searched (its Owner or Admin); absent for the caller's
  /// own
  1: optional string org
  /// only names that contain the given text, ignoring case
  2: optional string query
  /// the next_cursor of the page before
  3: optional string cursor
  /// the most repositories wanted
  4: optional i32 limit
}

struct ListGitHubRepositoriesResult {
  1: list<GitHubRepository> items
  2: PageInfo page
  3: i32 connections
}

struct DisconnectConnectionRequest {
  1: string id (path)
}

// The connection ends as lapsed, with the reason disconnected, and delivers nothing; a repeat
// changes nothing.
struct DisconnectConnectionResult {
  1: bool disconnected
}

struct ExternalAuthProvider {
  1: string provider
  2: bool ready
}

// Written as {}.
struct ListExternalAuthProvidersRequest {}

// Tells a page whether to offer connecting.
struct ListExternalAuthProvidersResult {
  1: list<ExternalAuthProvider> items
}

// Begins a request for an organization that the caller belongs to but neither owns nor administers.
struct RequestConnectionRequest {
  /// the organization
  1: string org
  /// where the flow began, web or host
  2: optional string started_from
}

// The landing page's call after the requester picked the installation.
struct CreateConnectionRequestRequest {
  1: string state
  2: string external_id
}

// One request.
struct ConnectionRequestView {
  1: string id
  2: string owner
  3: string owner_label
  4: string external_id
  5: string requester
  7: string account_login
  8: string account_type
  9: string selection
  10: i32 repositories
  11: i32 private_repositories
  12: list<string> names
  13: string state
  14: string created_at
  15: string expires_at
  16: string prover_login
  18: optional string decided_at
  19: optional string decided_by
}

// A person from whom the organization takes no request.
struct MutedRequester {
  1: string account
  4: string muted_at
  5: string muted_by
}

struct ListConnectionRequestsRequest {
  /// the organization: its Owner or Admin sees all its requests, anyone else their own; absent for
  /// the caller's own requests
  1: optional string org
}

// Empty while the account server's public base address is not set.
struct ListConnectionRequestsResult {
  1: list<ConnectionRequestView> items
  2: i32 pending
  3: list<MutedRequester> muted
}

struct GetConnectionRequestRequest {
  1: string id (path)
}

// The page an Owner or Admin decides on. For a pending request the GitHub facts are read afresh at
// each call; an ended request shows what was kept and carries no digest.
struct ConnectionRequestPage {
  1: ConnectionRequestView request
  2: string account_id
  3: string account_login
  4: string account_type
  5: string account_created_at
  6: string selection
  7: i32 repositories
  8: i32 private_repositories
  9: list<string> names
  10: map<string,string> permissions
  11: list<string> events
  12: string digest
  13: bool gone
  14: bool lookalike
  15: string lookalike_state
}

struct DecideConnectionRequestRequest {
  1: string id (path)
  /// "approve" or "deny"
  2: string decision
  /// with an approval: the digest of the page the approver read; a page that has changed since is
  /// refused with the field digest
  3: optional string digest
}

// The requester withdraws their own pending request; a repeat changes nothing.
struct CancelConnectionRequestRequest {
  1: string id (path)
}

// An Owner or Admin stops, or resumes, hearing requests from one person; a repeat changes nothing.
struct SetRequesterMutedRequest {
  1: string org
  2: string account
  3: bool muted
}

struct SetRequesterMutedResult {
  1: bool muted
}
