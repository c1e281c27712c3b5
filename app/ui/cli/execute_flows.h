// The small guided steps the route-command runner takes around a call: the question before a
// message clears a conversation, the check before a bot leaves a group chat, a chat message sent
// from inside a session as that session's post, the webhook credentials read from files, piped
// input or a no-echo prompt, the masking of those credentials in a printed request, and the
// follow-ups of a sign-in (the second factor, the account restore).
#pragma once

#include <exception>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"
#include "base/context.h"

namespace quav::api {
struct AccountDeleting;
struct PostToChatRequest;
struct RemoveChatMemberRequest;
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

// Before `chat remove` without --yes: when webhook rules of the group's organization post to the
// group through the member (one of its bots), refuses where no question can be asked and asks
// otherwise. A failing count is reported on standard error and lets the removal go ahead.
outcome confirmBotRemoval(const Global& global, const client::Client& c, const Env& env,
                          const api::RemoveChatMemberRequest& request);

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

}  // namespace quav::cli
