// The guided steps of route commands around their call, as the hooks (command.h) the command
// tree gives them: the session's id taken by memory commands run inside one; the webhook
// credentials read from files, piped input or a no-echo prompt, and masked in a printed request;
// what a sign-in, a password change and an account's deletion ask without echo, and the member of
// "org leave"; the questions before a message clears a conversation and before a bot leaves a
// group chat; the e-mail codes of a sign-up and of a new address; a chat message sent from inside
// a session as that session's post; a hand-off ask's limit, and its wording when --timeout runs
// out first; the follow-ups of a sign-in (the second factor, the account restore) and its
// refusals; a sign-in's or sign-out's switch of owners that stops working sessions, confirmed;
// the approval of a connection request only as the person saw its page; a profile
// draft masked in a printed request.
#pragma once

#include <exception>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::api {
struct AccountDeleting;
struct PostToChatRequest;
struct SendChatMessageRequest;
struct SignInChallenge;
struct SignInRequest;
struct SignInResult;
}  // namespace quav::api

namespace quav::client {
class Client;
}  // namespace quav::client

namespace quav::cli {

class fieldSet;
class routeRun;
struct rec;
struct result;

// Whether a message's first word (up to the first white space) is exactly "/new", "/clear" or
// "/reset".
bool clearsConversation(std::string_view text);

// The JSON text with the string values of the members "sign", "url" and "value" as "***".
std::string maskWebhookCredentials(std::string_view json);

// The longest answer confirmFresh reads before it answers no.
inline constexpr size_t kFreshAnswerBytes = 128;

// Reads a yes/no answer: yes for a line that is "y" in either case once trimmed of blanks, no
// for any other line, the end of the input, a failed read or kFreshAnswerBytes bytes without a
// line end. The process's standard input (std::cin) is read through the console reader, so that
// an interrupt ends the wait with the context's failure; another stream is read as it is.
bool confirmFresh(const base::Context& ctx, std::istream& in);

// The post of a session's agent that stands for `chat send` inside that session: the same write
// meta, chat, body, topic, title, reply mark and card, from the session. Throws usageErr for a
// message with pictures or sent as the secretary.
std::shared_ptr<api::PostToChatRequest> sessionPost(const api::SendChatMessageRequest& request,
                                                    const std::string& session);

// Reads the credential flags sign, url and value of `webhook create` and `webhook rotate` that
// were given: "@prompt" from a no-echo prompt, "@-" from piped standard input (once), "@PATH"
// from a file (at most kCredentialBytes, one trailing line end cut), "@@text" as "@text"; a
// credential written on the command line is taken with a warning on standard error. Throws
// usageErr.
inline constexpr size_t kCredentialBytes = 8193;
void prepareWebhookCredentials(fieldSet& fs, const Env& env);

// What a sign-in follow-up gives: the final answer, the exit code and the failure.
struct signInStep {
  std::shared_ptr<api::SignInResult> result;
  int code = 0;
  std::exception_ptr err;
};

// The second-factor step of a sign-in whose answer carries a challenge (a factor enrolled or
// answered: its code asked on standard error and read from standard input, then the sign-in sent
// again under the first command id with "-factor", the recovery codes shown once), and the offer
// to restore an account that is being deleted (asked, then sent again with its ticket under the
// id with "-restore"). Exit 1 for no code or a restore declined; a refused call exits with its
// kind's code.
signInStep secondStep(const Global& global, const client::Client& c, const Env& env,
                      const api::SignInRequest& request, const api::SignInChallenge& challenge,
                      std::shared_ptr<api::SignInResult> answer);
signInStep restoreStep(const Global& global, const client::Client& c, const Env& env,
                       const api::SignInRequest& request, const api::AccountDeleting& deleting,
                       std::shared_ptr<api::SignInResult> answer);

// ---- Fill hooks: before the required flags are checked, a dry run too.

// memory recall, propose, view and history inside a session: the session's id, unless a session,
// subject or project was named.
void fillSessionMemory(routeRun& run);
// webhook create and rotate: the credentials read as prepareWebhookCredentials reads them.
void fillWebhookCredentials(routeRun& run);
// auth login: a second-factor answer (--challenge) sends no password and asks for none.
void fillSignIn(routeRun& run);
// auth delete-account: the username typed without echo on a terminal when not given.
void fillAccountDeletion(routeRun& run);
// auth password: the current password and the new one twice (refused when they differ), typed
// without echo on a terminal when not given.
void fillPasswordChange(routeRun& run);
// org leave without --username: the signed-in member, read from the account's status even for a
// dry run; refused when this host is signed out.
void fillLeavingMember(routeRun& run);

// ---- Ask hooks: after a dry run would have printed the request, before the call.

// session send of a message that clears the conversation (clearsConversation), without --yes:
// refused where no question can be asked (no terminal, or --json), asked otherwise.
void askFreshConversation(routeRun& run);
// chat remove without --yes: when webhook rules of the group's organization post to the group
// through the member (one of its bots), refused where no question can be asked and asked
// otherwise. A failing count is reported on standard error and lets the removal go ahead.
void askBotRemoval(routeRun& run);
// auth login --create on a terminal without --email-code: the code mailed (the sign-up goes
// without one when the host mails none) and asked for.
void askSignUpCode(routeRun& run);
// auth profile with a new --email on a terminal without --email-code: the same for the new
// address.
void askEmailChangeCode(routeRun& run);
// webhook decide approve: the request's page read afresh and shown to a person, refused (exit 5)
// when it cannot be approved, confirmed unless --yes (refused without a terminal), and its digest
// sent with the approval. A denial asks nothing.
void askConnectionApproval(routeRun& run);

// ---- Send hooks: the plain call followed, changed or replaced.

// auth login: the second factor and the restore of the answer on a terminal, without --json.
// auth login and auth logout: a switch of owners that stops working sessions goes on with --yes,
// and is asked about at a terminal otherwise.
result sendSignIn(routeRun& run, const base::Context& ctx, const rec& request);
result sendSignOut(routeRun& run, const base::Context& ctx, const rec& request);
// chat send: inside a session, the session's post (sessionPost) through the route table's
// operation; outside, the plain call.
result sendChatMessage(routeRun& run, const base::Context& ctx, const rec& request);
// session handoff: when --timeout ran out before the host's waits did, the waits it was for and
// how to have the answer (exit 7).
result sendHandoffAsk(routeRun& run, const base::Context& ctx, const rec& request);
// webhook decide: an approval refused as changed since the page was read shows the page as it is
// now on standard error, and exits 5.
result sendConnectionDecision(routeRun& run, const base::Context& ctx, const rec& request);

// session handoff's limit: the host's waits of the ask (those it gives, else the host's own) and
// kHandoffBeyondWaits more.
std::optional<base::Duration> handoffLimit(const rec& request);
// The refusals of a sign-in and of the codes it may need, as sign-in failures (SignInFailure);
// one that names the request's fields switch_owner or local_work, with the flag that answers it.
std::exception_ptr signInRefusal(const std::exception_ptr& refusal);
// A sign-out's refusal for the sessions that would stop, with --yes as its next step.
std::exception_ptr signOutRefusal(const std::exception_ptr& refusal);
// Every webhook command's printed request: its credentials masked (maskWebhookCredentials).
std::string dryRunWebhook(const rec& request);
// harness profile-models' printed request: the profile draft's settings, auth, config and the
// values of its environment masked.
std::string dryRunProfileModels(const rec& request);

}  // namespace quav::cli
