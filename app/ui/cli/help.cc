// The help and schema output of the command line, and the summaries of route commands.
#include "app/ui/cli/help.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/native.h"
#include "app/ui/cli/pool.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/tables.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "server/api/model/record.h"

namespace quav::cli {
namespace {

namespace model = api::model;

// The hand-written summary of each route command, by its noun, a blank and its verb; sorted by
// key, which the lookup relies on (checked as the program is built). Only read while compiling:
// the program holds them as kSummaries.
// clang-format off
consteval auto summaryRows() {
  return std::to_array<NamePair>({
    {"agent activity",
     "Show an agent's recent sessions on this device: how many succeeded or failed, and its average turn."},
    {"agent create",
     "Host a new agent on this device, starting in a folder here."},
    {"agent delete",
     "Stop hosting an agent; its sessions stay on the device."},
    {"agent edit",
     "Change a hosted agent; a new name renames it and its sessions follow."},
    {"agent hosted",
     "List the agents this device hosts, with their folders, modes and scopes."},
    {"agent list",
     "List the agents you may hand work to."},
    {"agent mcp",
     "List the MCP servers an agent's running sessions loaded."},
    {"agent pause",
     "Pause an agent: it takes no new sessions until resumed."},
    {"agent resume",
     "Let a paused agent take sessions again."},
    {"agent view",
     "Show one agent this device hosts."},
    {"auth connect",
     "Connect your account to GitHub through your browser."},
    {"auth delete-account",
     "Delete your account, its username and password given again: you are signed out everywhere, and signing in before the deadline restores it."},
    {"auth disconnect",
     "Unlink your verified identity at a provider."},
    {"auth email-change-code",
     "Have the code that a new e-mail address needs mailed to that address."},
    {"auth email-code",
     "Have the code that signing up needs mailed to your address."},
    {"auth factor-add",
     "Begin setting up a second factor."},
    {"auth factor-confirm",
     "Confirm a second factor with its code."},
    {"auth factor-remove",
     "Remove a second factor; the others stay."},
    {"auth factors",
     "List your second factors and how many recovery codes are left."},
    {"auth forget",
     "Remove another owner's sessions and data from this device; the running owner's stay."},
    {"auth login",
     "Sign this host in, or make an account; the password is asked on the terminal."},
    {"auth login-list",
     "List your verified outside identities."},
    {"auth logout",
     "Sign this host out; what it holds stays on this device."},
    {"auth password",
     "Change your password; your other logins end, this one stays."},
    {"auth profile",
     "Change your display name, username or pronouns."},
    {"auth recovery-codes",
     "Make a new set of recovery codes, shown once; the old set stops working."},
    {"auth reset-code",
     "Have the code that resets a forgotten password mailed to you."},
    {"auth signin-code",
     "Have the code for a sign-in's second step sent."},
    {"auth signin-factor",
     "Begin a sign-in's second step with a second factor."},
    {"auth status",
     "Show whether this host is signed in, and as whom."},
    {"automation archive",
     "Archive an automation, or make an archived one active again."},
    {"automation create",
     "Make an automation that runs on a schedule."},
    {"automation edit",
     "Change an automation's title, description, schedule or target."},
    {"automation list",
     "List your automations."},
    {"automation pause",
     "Pause an automation, or let a paused one run on."},
    {"automation runs",
     "List an automation's firings, the last due first."},
    {"automation view",
     "Show one of your automations."},
    {"chat add",
     "Add members to a group chat."},
    {"chat admin",
     "Make a member an admin of a group chat, or a plain member again."},
    {"chat dissolve",
     "Dissolve a group chat for good: it stays readable, and nobody writes in it again."},
    {"chat group",
     "Make a group chat in an organization."},
    {"chat leave",
     "Leave a group chat."},
    {"chat list",
     "List your chats, pinned ones first."},
    {"chat mark",
     "Mark your reply request in a chat: done, declined or being worked on."},
    {"chat pin",
     "Pin a chat for you alone, so it is listed first."},
    {"chat read",
     "Move your read marker in a chat; it never moves back."},
    {"chat remove",
     "Take a member out of a group chat."},
    {"chat retitle",
     "Rename a group chat."},
    {"chat retract",
     "Take back a message you wrote."},
    {"chat send",
     "Write a message in a chat."},
    {"chat set",
     "Set who may add members to a group chat and who may rename it."},
    {"chat start",
     "Start a chat of two with a member of your organizations, or open the one you have."},
    {"chat submit",
     "Press a button of a message's card; your answer takes its place."},
    {"chat topic",
     "Show one topic of a group chat and its messages."},
    {"chat topic-join",
     "Join a topic of a group chat."},
    {"chat topic-leave",
     "Leave a topic of a group chat."},
    {"chat topic-retitle",
     "Give a topic of a group chat a new title."},
    {"chat topics",
     "List a group chat's topics."},
    {"chat transfer",
     "Make another member the owner of a group chat."},
    {"chat unpin",
     "Take your pin of a chat away."},
    {"chat update-card",
     "Replace the card and text of a message you sent."},
    {"chat view",
     "Show a chat and its messages."},
    {"config get",
     "Show one setting of this host."},
    {"config list",
     "List this host's settings with their values and defaults."},
    {"config reset",
     "Take a setting back to its default."},
    {"config set",
     "Change a setting."},
    {"copy activity",
     "Show what a session's agent has going on the device it runs on."},
    {"copy commands",
     "List the slash commands a session offers on the device it runs on."},
    {"copy list",
     "List the account server's copies of sessions."},
    {"copy messages",
     "List the messages of a session's copy."},
    {"copy requests",
     "List the held requests of a session's copy."},
    {"copy seen",
     "Tell the device a session runs on that you have seen it."},
    {"copy turns",
     "List the turns of a session's copy."},
    {"copy view",
     "Show the account server's copy of a session."},
    {"device disconnect",
     "Disconnect one of your devices; it stays on your list."},
    {"device folders",
     "List a folder's subfolders on another of your devices."},
    {"device list",
     "List your account's devices."},
    {"device reconnect",
     "Reconnect this host after another device disconnected it."},
    {"device remove",
     "Take a revoked device off your account's list."},
    {"device revoke",
     "Revoke one of your devices; revoking this one signs this host out at once."},
    {"device sessions",
     "List the sessions a device last uploaded, newest first."},
    {"device skill",
     "Show one skill that a harness of another of your devices reads."},
    {"device skills",
     "List the skills that the harnesses of another of your devices read."},
    {"device tree",
     "Show every active device of your account with its sessions."},
    {"flow archive",
     "Archive a flow, or make an archived one active again."},
    {"flow cancel",
     "Cancel a running flow run."},
    {"flow check",
     "Check a flow's definition as publishing would; nothing is written."},
    {"flow create",
     "Make a flow in a project."},
    {"flow decide",
     "Approve or reject a step of a flow run that waits for you."},
    {"flow edit",
     "Change a flow's title, description, default subject or draft."},
    {"flow export",
     "Write a flow, or one of its versions, as a file."},
    {"flow list",
     "List a project's flows."},
    {"flow output",
     "Hand back a step's output from the session it works in."},
    {"flow pause",
     "Pause a running flow run, or let a paused one run on."},
    {"flow publish",
     "Publish a flow's draft as its next version."},
    {"flow retry",
     "Run a failed flow run again from its failed steps."},
    {"flow run",
     "Start a flow run in a subject."},
    {"flow run-step",
     "Run one step of a flow alone, to try it."},
    {"flow run-view",
     "Show one flow run, its steps and their attempts."},
    {"flow runs",
     "List a flow's runs, newest first."},
    {"flow schedule",
     "Set a flow's schedule, or take it away."},
    {"flow session-run",
     "Show which flow run made a session."},
    {"flow step",
     "Show what a step run of a flow would read, and whether you may run it now."},
    {"flow subject-runs",
     "List the flow runs in a subject, each with the sessions it made."},
    {"flow version",
     "Show one version of a flow."},
    {"flow versions",
     "List a flow's versions, newest first."},
    {"flow view",
     "Show one flow, its draft and what checking it finds."},
    {"harness connect",
     "Connect your own Claude Code and Codex to quav's tools (harness.connect on)."},
    {"harness disconnect",
     "Disconnect your own Claude Code and Codex from quav's tools (harness.connect off)."},
    {"harness list",
     "List the configured harnesses and whether each can run here."},
    {"harness profile-import",
     "Import the chosen profiles of a harness's own configuration into quav's settings."},
    {"harness profile-models",
     "List the models a harness profile being edited can call, asking its own provider."},
    {"harness profile-preview",
     "Show the profiles a harness's own configuration holds and what an import would make of each; nothing is written."},
    {"harness skills",
     "List the skills the harnesses on this device read from their own folders."},
    {"host backup",
     "Copy this host's data to a new file."},
    {"host doctor",
     "Check what this host depends on, and say what to do about each finding."},
    {"host events",
     "Follow this host's changes as they happen."},
    {"host logs",
     "Show this host's own log, newest first."},
    {"host status",
     "Show the answering host: its version, mode, live runs and data folder."},
    {"inbox list",
     "List your inbox across your organizations."},
    {"inbox mark",
     "Mark inbox items done, unread or snoozed."},
    {"inbox summary",
     "Count what is unread in your inbox."},
    {"invitation accept",
     "Join an organization by its invitation."},
    {"invitation decline",
     "Turn an invitation to an organization down."},
    {"invitation list",
     "List your pending invitations."},
    {"memory add",
     "Add a memory: yours, an organization's, a project's or a subject's."},
    {"memory cancel",
     "Stop a learning run that has not ended."},
    {"memory correct",
     "Correct a memory; the previous version is kept in its history."},
    {"memory decide",
     "Approve, edit or reject a memory that waits for your review."},
    {"memory device-forget",
     "Delete a note kept on this device."},
    {"memory device-note",
     "Keep a note on this device alone; it is never sent to the account server."},
    {"memory device-recall",
     "Show this device's notes for a scope and folder."},
    {"memory forget",
     "Forget a memory; it can be restored."},
    {"memory history",
     "List a memory's versions, newest first."},
    {"memory injections",
     "List what recall sent for your prompts and agents' messages, newest first."},
    {"memory learn",
     "Have memory learn from a past session's ended turns."},
    {"memory list",
     "List the memories you see, at every level or one."},
    {"memory promote",
     "Move a memory one level up, keeping its id and history."},
    {"memory propose",
     "Hand memory something worth keeping; memory decides whether and where it is kept."},
    {"memory recall",
     "Recall your memories for a query."},
    {"memory restore",
     "Bring a forgotten memory back."},
    {"memory resume",
     "Take a failed or cancelled learning run on from its last checkpoint."},
    {"memory reviews",
     "List the memory reviews waiting for you."},
    {"memory run",
     "Show one learning run with its checkpoints."},
    {"memory runs",
     "List the learning runs, newest first."},
    {"memory search",
     "Search this host's copy of your memories, offline too."},
    {"memory status",
     "Show whether this host sends what memory learns from, and what waits."},
    {"memory view",
     "Show one memory."},
    {"op attach",
     "Keep a file for an input operation you send on a session."},
    {"op cancel",
     "Cancel a session operation."},
    {"op chat-send",
     "Send a message from a session's agent into a group chat."},
    {"op chat-update-card",
     "Replace the card of a message a session's agent wrote into a group chat."},
    {"op list",
     "List the session operations you sent and those on your sessions, newest first."},
    {"op message",
     "Send a message from a session's agent to another session's agent."},
    {"op send",
     "Send a session operation to the device that hosts the session."},
    {"op view",
     "Show one session operation."},
    {"org bot",
     "Make one more bot of an organization."},
    {"org bot-edit",
     "Rename a bot of an organization, or make it the default."},
    {"org bots",
     "List an organization's bots."},
    {"org create",
     "Make an organization that you own."},
    {"org default-project",
     "Find or make an organization's default project."},
    {"org dissolve",
     "Dissolve an organization for good; its slug is given again to confirm."},
    {"org edit",
     "Change an organization's display name."},
    {"org find",
     "Find accounts to invite to an organization."},
    {"org invitations",
     "List an organization's pending invitations."},
    {"org invite",
     "Invite an account to an organization."},
    {"org leave",
     "Leave an organization, or take a member out of it."},
    {"org list",
     "List your organizations."},
    {"org members",
     "List an organization's members and their roles."},
    {"org presence",
     "Show who of an organization is present."},
    {"org revoke",
     "End a pending invitation to an organization."},
    {"org role",
     "Make a member of an organization an admin or a member."},
    {"org set",
     "Change one of an organization's settings."},
    {"org settings",
     "List an organization's settings."},
    {"org transfer",
     "Make another member the owner of an organization; you become an admin."},
    {"org unset",
     "Take one of an organization's settings back to its default."},
    {"org view",
     "Show one organization."},
    {"people list",
     "Show the accounts of the ids given."},
    {"plugin disable",
     "Disable a plugin; its settings stay."},
    {"plugin enable",
     "Enable a plugin."},
    {"plugin install",
     "Install a plugin from a folder or from what the plugin index offers."},
    {"plugin list",
     "List the installed plugins."},
    {"plugin offered",
     "List the plugins the plugin index offers."},
    {"plugin remove",
     "Remove a plugin with its folder and settings."},
    {"plugin set",
     "Change one setting of a plugin; a secret is written, never shown."},
    {"plugin status",
     "Show one plugin and its status line."},
    {"project bind",
     "Bind a repository to a project."},
    {"project create",
     "Make a project, yours or an organization's."},
    {"project delete",
     "Delete a project, asked first."},
    {"project edit",
     "Change a project's name, description or state."},
    {"project github",
     "Show what GitHub last said of an issue or pull request of a project's repository."},
    {"project labels",
     "List the labels on a project's sessions, the last used first."},
    {"project list",
     "List the projects you see."},
    {"project unbind",
     "Unbind a repository from a project."},
    {"project view",
     "Show one project."},
    {"search find",
     "Search this host's copy of your chat messages, offline too."},
    {"secretary dispatch",
     "Have the secretary start work in a session."},
    {"secretary draft",
     "Draft hand-over rules for you to apply; no setting changes."},
    {"secretary draft-discard",
     "Discard the secretary's draft of hand-over rules."},
    {"secretary follow",
     "Have the secretary follow a session."},
    {"secretary hand",
     "Hand an inbox item or a session to the secretary."},
    {"secretary hand-back",
     "Hand back a message that the secretary passed to a session."},
    {"secretary inbox-host",
     "Make this device the one that hosts the secretary's inbox."},
    {"secretary judge",
     "Record the secretary's judgement of a group-chat message; nothing is started."},
    {"secretary open",
     "Open the secretary's session."},
    {"secretary reply",
     "Send the secretary's reply in a place."},
    {"secretary reply-draft",
     "Keep a reply for you to send in a place; nothing is sent."},
    {"secretary reply-draft-discard",
     "Discard the reply drafted for a place."},
    {"secretary rotate",
     "Move the secretary to a fresh session."},
    {"secretary status",
     "Show the secretary's state."},
    {"secretary take",
     "Take back what was handed to the secretary."},
    {"secretary wait",
     "Wait for the secretary's state to change."},
    {"session archive",
     "Archive a session: it stops and stays, read only."},
    {"session attach-file",
     "Attach a file to a session, to send with a message."},
    {"session attachment",
     "Read back a file attached to a session."},
    {"session board",
     "Show the board: the sessions of the subjects you take part in."},
    {"session browse",
     "List a folder's subfolders, to choose one for a new session."},
    {"session changes",
     "Show what a session's folder changed."},
    {"session clear",
     "Clear the account server's copy of a session whose device shows nothing of it."},
    {"session clones",
     "List this device's clones of GitHub repositories."},
    {"session commands",
     "List the slash commands a session offers."},
    {"session compact",
     "Have a session's harness compact its context, as /compact does."},
    {"session continue",
     "Carry on a session that a harness's outage stopped."},
    {"session create",
     "Start a new chat with an agent in a folder of this device."},
    {"session delete",
     "Delete a session on this device, asked first: its conversation and its worktree go, its memories stay."},
    {"session diagnostics",
     "Show what this device kept of a session's last run beyond its conversation."},
    {"session edit",
     "Change a session's title, model, effort or agent."},
    {"session file",
     "Show one file of a session's folder."},
    {"session find-files",
     "Find files by name under a session's folder."},
    {"session fork",
     "Fork a session at its last ended turn into a new one."},
    {"session goal",
     "Set, pause, resume, clear or show the goal a session's agent pursues by itself."},
    {"session handoff",
     "Ask a conversation's agent for its hand-off, written for whoever reads it next."},
    {"session held",
     "List a session's held messages."},
    {"session import",
     "Preview or import the past conversations your harnesses hold."},
    {"session interrupt",
     "Stop a session's running turn; the run stays."},
    {"session label",
     "Change a session's work status or labels."},
    {"session list",
     "List the sessions, filtered as asked."},
    {"session mcp",
     "Reconnect, disable or enable one of a running session's MCP servers."},
    {"session messages",
     "List a session's messages."},
    {"session meta",
     "Show a session's meta as the account server holds it."},
    {"session mkdir",
     "Make a new folder inside a folder, to choose it for a new session."},
    {"session mode",
     "Change the approval mode of a session's live run from now on."},
    {"session open-file",
     "Open one file of a session's folder with your own program."},
    {"session pin",
     "Pin a session for you alone."},
    {"session pins",
     "List your pinned sessions, the last pinned first."},
    {"session place",
     "Choose where a session that has had no turn works: its folder and worktree."},
    {"session pull-request",
     "Open a pull request from a session's branch and link it on the session."},
    {"session queue",
     "Send a message whatever the agent is doing; it waits its turn if it must."},
    {"session remove-worktree",
     "Take a session's worktree away; what it holds is kept as a snapshot first."},
    {"session requests",
     "List a session's held requests."},
    {"session respond",
     "Answer a session's held request."},
    {"session restore-worktree",
     "Make a removed worktree again where it was."},
    {"session seen",
     "Mark a session seen."},
    {"session send",
     "Send a message, starting its run if needed; without a shown page, its turn ends ready; /model, /clear, /compact and other slash commands quav carries out itself."},
    {"session shutdown",
     "End a session's live run; its conversation stays."},
    {"session start",
     "Start a session's run."},
    {"session stat-files",
     "Tell which of the named paths are files of a session's folder."},
    {"session turns",
     "List the turns you pay for, on this device and others."},
    {"session unarchive",
     "Make an archived session active again."},
    {"session unhold",
     "Cancel one held message."},
    {"session unpin",
     "Take your pin of a session away."},
    {"session usage",
     "Pull the turns you are party to from the account server."},
    {"session view",
     "Show one session."},
    {"session wait",
     "Wait for the sessions' status to change."},
    {"session waiting",
     "List the sessions that need you now."},
    {"session yours",
     "List the sessions you own or handed to another's agent, the last changed first."},
    {"skill create",
     "Make a skill in a scope."},
    {"skill delete",
     "Delete a skill; agents that selected it lose it."},
    {"skill edit",
     "Change a skill's name, content or description."},
    {"skill github",
     "Check what a public GitHub address holds against the rules of a skill; nothing is saved."},
    {"skill list",
     "List the skills of one scope: yours, a project's or a subject's."},
    {"skill uses",
     "Show the agents that select a skill, before you delete it."},
    {"skill view",
     "Show one skill and its content."},
    {"speech status",
     "Show whether this host can turn speech into text, and with what."},
    {"speech transcribe",
     "Turn a recording into text on this device; nothing is kept."},
    {"subject add",
     "Add members to a subject."},
    {"subject answer",
     "Approve or refuse a request to join a subject."},
    {"subject create",
     "Make a subject in a project."},
    {"subject delete",
     "Delete an archived subject into the bin, asked first."},
    {"subject edit",
     "Change a subject's title, description, state or linked GitHub issue."},
    {"subject leave",
     "Leave a subject."},
    {"subject link",
     "Link a group chat of the organization to a subject."},
    {"subject list",
     "List a project's subjects, the last changed first."},
    {"subject remove",
     "Take a member out of a subject."},
    {"subject request",
     "Ask to join a subject."},
    {"subject requests",
     "List the pending requests to join a subject."},
    {"subject sessions",
     "List a subject's sessions, newest first."},
    {"subject transfer",
     "Hand a subject's management to another member."},
    {"subject unlink",
     "Unlink a group chat from a subject."},
    {"subject view",
     "Show one subject."},
    {"subject withdraw",
     "Withdraw your pending request to join a subject."},
    {"sync now",
     "Have this host's copy of your account sync now."},
    {"sync status",
     "Show the state of this host's copy of your account."},
    {"sync wait",
     "Wait until this host's copy of your account has moved on."},
    {"terminal close",
     "Close a terminal."},
    {"terminal input",
     "Type into a terminal."},
    {"terminal list",
     "List the open terminals."},
    {"terminal open",
     "Open a terminal on this host."},
    {"terminal output",
     "Show a terminal's output."},
    {"terminal resize",
     "Resize a terminal."},
    {"update apply",
     "Install the latest release over this binary; the host runs it from its next start."},
    {"update check",
     "Tell whether a newer release is published."},
    {"update notes",
     "Show the notes of the releases the channel keeps, newest first."},
    {"update restart",
     "Restart at once into a release already installed, stopping every session."},
    {"voice recognize",
     "Turn a spoken sentence into text through the account server."},
    {"voice say",
     "Turn text into speech through the account server."},
    {"voice status",
     "Show whether the account server handles speech, and your spend this month."},
    {"webhook cancel",
     "Withdraw your own pending request to connect an installation."},
    {"webhook connect",
     "Begin connecting a GitHub installation for an organization or for yourself."},
    {"webhook connect-mine",
     "Connect the GitHub App's installation on your own GitHub account, with no hop to GitHub."},
    {"webhook connections",
     "List the GitHub connections you may see, with their state and coverage."},
    {"webhook convert",
     "Turn a manual GitHub webhook into an App webhook; its old address stops working at once."},
    {"webhook coverage",
     "Show which connection covers each repository a project binds."},
    {"webhook create",
     "Make a webhook for a project; its credential is never shown, not even once."},
    {"webhook delete",
     "Put a webhook in the bin: it receives and sends nothing from then on."},
    {"webhook deliveries",
     "List a webhook's deliveries and whether each can be replayed; payloads are never shown."},
    {"webhook disconnect",
     "End a GitHub connection; it delivers nothing from then on."},
    {"webhook group-rules",
     "Count the enabled rules that post to a group through one of its bots."},
    {"webhook list",
     "List a project's webhooks, with their credentials' roles and times but never their values."},
    {"webhook object-events",
     "List an outside object's events that reached your inbox, oldest first."},
    {"webhook replay",
     "Queue a webhook delivery again."},
    {"webhook repos",
     "List the repositories your GitHub connections cover."},
    {"webhook request",
     "Ask that a GitHub installation be connected to an organization you are a member of."},
    {"webhook requests",
     "List requests to connect a GitHub installation: an organization's, or your own."},
    {"webhook rotate",
     "Set or retire a webhook credential; both generations verify while one is retired."},
    {"webhook rules",
     "Replace a webhook's rules whole, in the order given."},
    {"webhook state",
     "Enable or disable a webhook; its rules and credentials stay."},
    {"webhook subscriptions",
     "Replace a webhook's subscriptions whole."},
    {"webhook view",
     "Show one webhook and its app registration."},
  });
}
// clang-format on
static_assert(std::ranges::is_sorted(summaryRows(), {}, &NamePair::first));

constexpr size_t kSummaryChars = [] {
  size_t n = 0;
  for (const NamePair& row : summaryRows()) n += row.first.size() + row.second.size();
  return n;
}();

// The summaries as a pool of texts: each row the key's and the summary's place in it.
constexpr auto kSummaries = [] {
  pooledTable<kSummaryChars, std::array<pooled, 2>, summaryRows().size()> t;
  size_t i = 0;
  for (const NamePair& row : summaryRows()) {
    t.rows[i++] = {t.pool.add(row.first), t.pool.add(row.second)};
  }
  return t;
}();

std::string realNoun(const std::string& noun) {
  std::string_view alias = nounAlias(noun);
  return alias.empty() ? noun : std::string(alias);
}

const verbMap* verbsOf(const commandTree& tree, std::string_view noun) {
  auto it = tree.find(noun);
  return it == tree.end() ? nullptr : &it->second;
}

const command* find(const commandTree& tree, std::string_view noun, std::string_view verb) {
  const verbMap* verbs = verbsOf(tree, noun);
  if (verbs == nullptr) return nullptr;
  auto it = verbs->find(verb);
  return it == verbs->end() ? nullptr : &it->second;
}

// The native entry of the route layout named by noun and verb; null for none.
const nativeEntry* routeNative(std::string_view noun, std::string_view verb) {
  const nativeEntry* e = nativeByName(std::string(noun) + " " + std::string(verb));
  return e != nullptr && e->routeLayout ? e : nullptr;
}

// The request's fields, bound to a fresh request of the operation.
fieldSet requestFields(const routes::Op& op) {
  if (op.request_type == nullptr) return fieldSet{};
  return fields(*op.request_type, op.NewRequest());
}

template <class Map>
const typename Map::mapped_type* lookup(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The command's note for a field, by its flag or its JSON name.
const std::string* noteOf(const command& c, const field& f) {
  if (const std::string* n = lookup(c.notes, f.flag)) return n;
  return lookup(c.notes, f.json);
}

bool isPersonSentence(const std::string& s) {
  return !RE2::PartialMatch(s, personSentencePattern());
}

}  // namespace

std::vector<NamePair> commandSummaries() {
  std::vector<NamePair> out;
  out.reserve(kSummaries.rows.size());
  for (const auto& [key, said] : kSummaries.rows) {
    out.emplace_back(kSummaries.pool[key], kSummaries.pool[said]);
  }
  return out;
}

std::string_view commandSummary(std::string_view key) {
  auto it = std::lower_bound(kSummaries.rows.begin(), kSummaries.rows.end(), key,
                             [](const std::array<pooled, 2>& row, std::string_view k) {
                               return kSummaries.pool[row[0]] < k;
                             });
  return it != kSummaries.rows.end() && kSummaries.pool[(*it)[0]] == key ? kSummaries.pool[(*it)[1]]
                                                                         : std::string_view();
}

std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = base::TrimUnicodeSpace(text);
  for (size_t cut = rest.find(". "); cut != std::string_view::npos; cut = rest.find(". ")) {
    out.emplace_back(rest.substr(0, cut + 1));
    rest = base::TrimUnicodeSpace(rest.substr(cut + 1));
  }
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

std::vector<std::string> personSentences(std::string_view doc) {
  std::vector<std::string> out;
  for (std::string& s : sentences(removeDesignNotes(doc))) {
    if (isPersonSentence(s)) out.push_back(std::move(s));
  }
  return out;
}

std::string summary(std::string_view noun, std::string_view verb, std::string_view doc) {
  if (const nativeEntry* e = routeNative(noun, verb)) return std::string(e->summary);
  std::string_view hand = commandSummary(std::string(noun) + " " + std::string(verb));
  if (!hand.empty()) return std::string(hand);
  std::vector<std::string> person = personSentences(doc);
  return person.empty() ? std::string() : person.front();
}

std::string helpText(std::string_view noun, std::string_view verb, std::string_view doc) {
  std::string first = summary(noun, verb, doc);
  std::vector<std::string> parts;
  if (!first.empty()) parts.push_back(first);
  std::vector<std::string> all = sentences(removeDesignNotes(doc));
  // The doc's own first sentence is what the summary stands for, so it never comes again.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i] == first || !isPersonSentence(all[i])) continue;
    parts.push_back(std::move(all[i]));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

namespace {

// The noun's verbs from its route commands' verbs, in byte order, and the natives'.
std::vector<std::string> joinedVerbs(std::string_view noun, std::vector<std::string_view> route) {
  const std::map<std::string, const nativeEntry*, std::less<>> defs = nativeVerbDefs(noun);
  std::vector<std::string_view> natives;
  for (const auto& [verb, e] : defs) natives.push_back(verb);
  std::vector<std::string_view> all;
  all.reserve(route.size() + natives.size());
  std::sort(route.begin(), route.end());
  std::merge(route.begin(), route.end(), natives.begin(), natives.end(), std::back_inserter(all));
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return {all.begin(), all.end()};
}

}  // namespace

std::vector<std::string> commandVerbs(std::string_view noun, const verbMap* verbs) {
  std::vector<std::string_view> route;
  if (verbs != nullptr) {
    for (const auto& [verb, c] : *verbs) route.push_back(verb);
  }
  return joinedVerbs(noun, std::move(route));
}

void printTop(const commandTree& tree, std::ostream& out) {
  std::vector<commandName> names;
  for (const auto& [noun, verbs] : tree) {
    for (const auto& [verb, c] : verbs) names.push_back({noun, verb});
  }
  printTop(names, out);
}

void printTop(std::span<const commandName> names, std::ostream& out) {
  // Written row by row: the whole text held at once would only be copied out again.
  out << "quav: the host of your local agent sessions, each in a folder of this device.\n"
         "\n"
         "Start here: quav web opens the workbench in your browser. Sessions and personal\n"
         "projects work signed out; quav auth login adds your organizations.\n"
         "\n"
         "Usage: quav NOUN VERB [ARGS] [FLAGS]\n"
         "\n"
         "Commands:\n";
  // A row is "  ", the name padded to ten columns, a space and the rest; the names are ASCII.
  std::string row;
  auto start = [&row](std::string_view name) {
    row.assign("  ").append(name);
    if (name.size() < 10) row.append(10 - name.size(), ' ');
    row += ' ';
  };
  for (size_t i = 0; i < names.size();) {
    std::string_view noun = names[i].noun;
    std::vector<std::string_view> verbs;
    for (; i < names.size() && names[i].noun == noun; ++i) verbs.push_back(names[i].verb);
    start(noun);
    bool first = true;
    for (const std::string& verb : joinedVerbs(noun, std::move(verbs))) {
      if (!first) row += ", ";
      row += verb;
      first = false;
    }
    row += '\n';
    out << row;
  }
  for (const nativeEntry& e : natives()) {
    if (e.name.find(' ') == std::string_view::npos) {
      start(e.name);
      row.append(e.summary) += '\n';
      out << row;
    }
  }
  std::vector<std::string> pairs;
  for (const auto& [alias, noun] : kNounAliases)
    pairs.push_back(fmt::format("{} = {}", alias, noun));
  std::sort(pairs.begin(), pairs.end());
  if (!pairs.empty()) out << fmt::format("Aliases: {}\n", fmt::join(pairs, ", "));
  printNativeFlags(out, "Flags on every command:", globalFlagDefs({}));
  out << "  --data-dir, --config, --socket, --<module>-<setting>   host configuration (quav config "
         "list shows every setting)\n";
}

void printNoun(const commandTree& tree, const std::string& noun, std::ostream& out) {
  std::vector<std::string> aliases;
  for (const auto& [alias, target] : kNounAliases) {
    if (target == noun) aliases.push_back("quav " + std::string(alias));
  }
  std::sort(aliases.begin(), aliases.end());
  std::string head = fmt::format("quav {} VERB", noun);
  if (!aliases.empty()) head += fmt::format(" (also {}, an alias)", fmt::join(aliases, ", "));
  out << head << "\n\n";

  const verbMap* verbs = verbsOf(tree, noun);
  std::map<std::string, const nativeEntry*, std::less<>> natives = nativeVerbDefs(noun);
  std::string rows;
  for (const std::string& verb : commandVerbs(noun, verbs)) {
    std::string said;
    if (const command* c = verbs != nullptr ? lookup(*verbs, verb) : nullptr) {
      said = summary(noun, verb, c->doc);
    } else if (const nativeEntry* const* e = lookup(natives, verb)) {
      said = std::string((*e)->summary);
    }
    rows += fmt::format("  {}\t{}\n", verb, said);
  }
  writeTabbed(out, rows);
}

std::string describeField(const field& f) {
  const model::FieldDesc& d = *f.desc;
  if (d.kind == model::Kind::kBinary) return "string";
  if (f.json == "write_meta") return "string";
  std::string prefix;
  model::Kind kind = d.kind;
  if (kind == model::Kind::kList) {
    prefix = "repeatable ";
    kind = d.elem;
  }
  switch (kind) {
    case model::Kind::kEnum:
      if (d.enumeration() != nullptr) {
        std::vector<std::string> names = enumList(enumNames(*d.enumeration()));
        if (!names.empty()) return prefix + fmt::format("{}", fmt::join(names, "|"));
      }
      return prefix + "integer";
    case model::Kind::kBool:
      return prefix + "flag";
    case model::Kind::kI32:
    case model::Kind::kI64:
      return prefix + "integer";
    default:
      return prefix + "string";
  }
}

std::vector<std::string> aliasesOf(std::string_view flag, const fieldSet& fs) {
  std::vector<std::string> out;
  for (const auto& [alias, target] : kFlagAliases) {
    if (target == flag && fs.find(alias) == nullptr) out.emplace_back(alias);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void printHelp(const commandTree& tree, const std::string& noun, const std::string& verb,
               std::ostream& out) {
  if (const nativeEntry* e = routeNative(noun, verb)) {
    printNativeHelp(out, *e, {}, [&tree](const std::string& n, const std::string& v) {
      return commandRisk(tree, n, v);
    });
    return;
  }
  const command* c = find(tree, noun, verb);
  if (c == nullptr) return;
  fieldSet fs = requestFields(c->op);
  std::vector<field> pos = positional(*c, fs);
  std::set<std::string, std::less<>> posFlags;
  std::string words;
  for (size_t i = 0; i < pos.size(); ++i) {
    posFlags.insert(pos[i].flag);
    const std::vector<std::string>* choices = lookup(c->choices, pos[i].flag);
    std::string word = choices != nullptr ? fmt::format("{}", fmt::join(*choices, "|"))
                                          : base::AsciiUpper(pos[i].flag);
    bool optional = static_cast<int>(pos.size() - i) <= c->optional;
    words += optional ? " [" + word + "]" : " " + word;
  }
  out << fmt::format("quav {} {}{} [FLAGS]\n\n{}\n\nRisk: {}\n\n", noun, verb, words,
                     helpText(noun, verb, c->doc), risk(c->op));

  std::string rows;
  for (const field& f : fs.list) {
    if (f.path || posFlags.contains(f.flag) || c->preset.contains(f.flag)) continue;
    std::string name = "--" + f.flag;
    for (const std::string& alias : aliasesOf(f.flag, fs)) name += ", --" + alias;
    const std::vector<std::string>* choices = lookup(c->choices, f.flag);
    std::string kind =
        choices != nullptr ? fmt::format("{}", fmt::join(*choices, "|")) : describeField(f);
    std::string said;
    if (const std::string* def = lookup(c->defaults, f.flag)) {
      said = "default " + *def;
    } else {
      if (f.commandID) {
        said = "generated when absent; reuse it to retry safely";
      } else if (f.flag == "password") {
        said = "asked on the terminal when not given";
      } else if (f.required) {
        said = "required";
      }
      if (const std::string* note = noteOf(*c, f)) said += said.empty() ? *note : "; " + *note;
    }
    rows += fmt::format("  {}\t{}\t{}\n", name, kind, said);
  }
  for (const auto& [name, doc] : c->switches) rows += fmt::format("  --{}\tflag\t{}\n", name, doc);
  writeTabbed(out, rows);
}

bool printSchema(const commandTree& tree, const std::string& noun, const std::string& verb,
                 std::ostream& out) {
  const command* c = find(tree, realNoun(noun), verb);
  if (c == nullptr) return false;
  const routes::Op& op = c->op;
  fieldSet fs = requestFields(op);
  bool query = op.Method == "GET" || op.Method == "DELETE";
  std::string s = fmt::format("{}.{}  {} {}  ({})\n", noun, verb, op.Method, op.Path, risk(op));
  s += fmt::format("request: {}\n", op.request_type != nullptr ? op.request_type->name() : "");
  for (const field& f : fs.list) {
    s += fmt::format("  {:<18} {:<8} {:<8} {}\n", f.json,
                     f.path ? "path" : (query ? "query" : "body"),
                     f.required ? "required" : "optional", describeField(f));
  }
  s += fmt::format("result: {}\n", op.result_type != nullptr ? op.result_type->name() : "");
  out << s;
  return true;
}

std::string commandRisk(const commandTree& tree, const std::string& noun, const std::string& verb) {
  const command* c = find(tree, realNoun(noun), verb);
  return c == nullptr ? std::string() : risk(c->op);
}

}  // namespace quav::cli
