// The guided steps around a route call.
#include "app/ui/cli/execute_flows.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>
#include <iostream>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/typed.h"
#include "app/ui/cli/command.h"
#include "app/ui/cli/confirm.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/fields.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/people.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/route_run.h"
#include "app/ui/cli/tables.h"
#include "app/ui/cli/words.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/utf8.h"
#include "server/api/model/account.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/host.h"
#include "server/api/model/identity.h"
#include "server/api/model/intercom.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"
#include "server/api/routes/routes.h"

namespace quav::cli {

// The word ends at the first ASCII blank, so "/new hello" counts, while "/newer", "/NEW" and "
// /new" do not: the match is exact, and a leading blank leaves an empty word.
bool clearsConversation(std::string_view text) {
  std::string_view word = text.substr(0, text.find_first_of(" \t\n\v\f\r"));
  return word == "/new" || word == "/clear" || word == "/reset";
}

// The member list is the one prepareWebhookCredentials walks, so a credential added to
// kSignedMembers is both resolved from its flag and masked in the output.
std::string maskWebhookCredentials(std::string_view json) {
  return maskMembers(json, kSignedMembers);
}

namespace {

// The answer of one line: yes only for "y" in either case, trimmed of blanks.
bool Yes(std::string_view line) { return base::AsciiLower(base::TrimUnicodeSpace(line)) == "y"; }

}  // namespace

// Reads one line and answers true only for a lone "y": "yes", an empty line, an end of input
// before the line end and an overlong line all answer no. A context that has ended throws instead,
// so callers can tell a stopped run from a refusal.
bool confirmFresh(const base::Context& ctx, std::istream& in) {
  std::string line;
  // The stream is recognised by its address. The process's own std::cin is read from its
  // descriptor together with the context; another stream takes the loop below, which looks at the
  // context before each byte.
  if (&in == &std::cin) {
    ConfirmationInput console(ctx, STDIN_FILENO);
    for (;;) {
      char c = 0;
      size_t n = 0;
      try {
        n = console.Read(&c, 1);
      } catch (const base::Error&) {
        // The same error type covers a stopped run and a failed read. Only the context tells them
        // apart, and the first must not turn into a plain "no".
        if (ctx.Done()) throw;
        return false;  // a failed read answers no
      }
      if (n == 0) return false;
      if (c == '\n') return Yes(line);
      line.push_back(c);
      // Checked after the newline test, so the longest line still judged holds one byte less than
      // kFreshAnswerBytes. Endless input without a line end cannot grow the string further.
      if (line.size() >= kFreshAnswerBytes) return false;
    }
  }
  for (;;) {
    if (ctx.Done()) throw base::ContextError(ctx);
    // Taking bytes straight from the buffer leaves the stream's state flags out of it and keeps
    // whatever follows the newline for the next reader. A stream without a buffer counts as ended.
    int c = in.rdbuf() == nullptr ? std::char_traits<char>::eof() : in.rdbuf()->sbumpc();
    if (c == std::char_traits<char>::eof()) return false;
    if (c == '\n') return Yes(line);
    line.push_back(static_cast<char>(c));
    if (line.size() >= kFreshAnswerBytes) return false;
  }
}

// Rebuilds a chat message as a post from the session's agent, for sendChatMessage. What a post
// cannot carry is refused here, before anything is sent, rather than dropped silently.
std::shared_ptr<api::PostToChatRequest> sessionPost(const api::SendChatMessageRequest& request,
                                                    const std::string& session) {
  // An Images list that is present but empty counts as no pictures and passes.
  if ((request.Images && !request.Images->empty()) || request.GetAsSecretary()) {
    throw usageErr(
        "a session's agent sends no pictures and never as the secretary: send them outside the "
        "session");
  }
  auto post = std::make_shared<api::PostToChatRequest>();
  post->WriteMeta = request.WriteMeta;
  post->FromSessionID = session;
  post->Chat = request.Chat;
  post->Body = request.Body;
  post->Topic = request.Topic;
  post->Title = request.Title;
  post->ReplyWanted = request.ReplyWanted;
  post->AdaptiveCard = request.AdaptiveCard;
  return post;
}

namespace {

// One read of an account-server operation by its service and name.
template <class Res, class Req>
Res ServerRead(const client::Client& c, const base::Context& ctx, std::string_view service,
               std::string_view name, const Req& request) {
  // The operation is looked up by its names at run time, so a misspelt name shows only when the
  // call is made, as a base::Error and not as a refusal of the host.
  const routes::Op* op = client::FindOp(routes::ServerServices, service, name);
  if (op == nullptr) throw base::Error(fmt::format("no operation {}", name));
  return client::Read<Res>(c, ctx, request, *op);
}

// How many webhook rules post to the group through the member; none for a chat that is no
// group of an organization.
std::optional<api::CountGroupRulesResult> CountGroupRules(const base::Context& ctx,
                                                          const client::Client& c,
                                                          const api::RemoveChatMemberRequest& rm) {
  // Two reads in a row: the chat first, since the count needs its organization, then the count
  // itself. The caller's context covers both, so they share one time limit.
  api::GetChatRequest get;
  get.ID = rm.Chat;
  get.Limit = 1;
  auto chat = ServerRead<api::GetChatResult>(c, ctx, "chat", "GetChat", get);
  // Three cases end here without a count: the answer has no chat, the chat is no group, or its
  // organization is blank.
  if (!chat.Chat || !chat.Chat->GetGroup() || base::TrimUnicodeSpace(chat.Chat->GetOrg()).empty()) {
    return std::nullopt;
  }
  api::CountGroupRulesRequest count;
  count.Org = chat.Chat->GetOrg();
  count.Chat = rm.Chat;
  count.Member = rm.Member;
  return ServerRead<api::CountGroupRulesResult>(c, ctx, "webhooks", "CountGroupRules", count);
}

// A code of 0 with no error means the removal may go on, 1 that it was refused or not confirmed, 7
// that waiting for the answer failed. The caller has already skipped this under --yes.
outcome ConfirmBotRemoval(const Global& global, const client::Client& c, const Env& env,
                          const api::RemoveChatMemberRequest& request) {
  std::optional<api::CountGroupRulesResult> count;
  try {
    count = CountGroupRules(env.Context.WithTimeout(global.Timeout), c, request);
  } catch (...) {
    *env.Stderr << fmt::format(
        "quav: could not tell whether webhook rules post to this group through {}:\n",
        request.Member);
    // The count only serves the warning. When it cannot be read, the person is told why and the
    // removal still goes on.
    SayFailure(*env.Stderr, env.Lang, std::current_exception());
    return {0, nullptr};
  }
  // A question is worth asking only for a bot with at least one rule. A human member, a bot with 0
  // rules and a chat that is no organization group pass without one.
  if (!count || !count->Bot || count->Rules == 0) return {0, nullptr};
  // The question needs a terminal on both sides and no --json. A script gets the same facts in a
  // refusal that names --yes, instead of hanging on a prompt.
  if (!env.StdinTTY || !env.StdoutTTY || global.JSON) {
    return {1, std::make_exception_ptr(usagef(
                   "{} webhook rule(s) post to this group through {}; their group cards fail "
                   "once it is out; pass --yes to remove it",
                   count->Rules, request.Member))};
  }
  *env.Stderr << fmt::format(
      "{} webhook rule(s) in {} Project(s) post to this group through {}; their group cards "
      "fail once it is out. Remove it? Type y to continue: ",
      count->Rules, count->Projects, request.Member);
  env.Stderr->flush();
  try {
    if (env.Stdin == nullptr || !confirmFresh(env.Context, *env.Stdin)) {
      return {1, std::make_exception_ptr(usageErr("not confirmed"))};
    }
  } catch (...) {
    // confirmFresh turns a failed read of the console into "no", so what arrives here is chiefly
    // the end of the run's context.
    return {7, std::current_exception()};
  }
  return {0, nullptr};
}

// Only the flag's name is printed; its value must stay out of this line.
void WarnArgv(const Env& env, std::string_view flag) {
  *env.Stderr << fmt::format(
      "warning: --{} contains a credential in argv; prefer @FILE, @- or @prompt\n", flag);
}

// At most kCredentialBytes of the source, one trailing line end cut; throws the bounded-input
// refusal.
std::string ReadBounded(std::istream& in, std::string_view flag) {
  // One byte more than the limit is asked for so that an overlong source shows itself: a count of
  // kCredentialBytes + 1 is refused, exactly kCredentialBytes passes. The line end counts too, so
  // a credential of full length followed by a newline is refused.
  std::string value(kCredentialBytes + 1, '\0');
  in.read(value.data(), static_cast<std::streamsize>(value.size()));
  // A source shorter than the buffer sets the stream's fail and end flags, which is the normal
  // case here. Only the bad flag means that reading broke.
  if (in.bad() || static_cast<size_t>(in.gcount()) > kCredentialBytes) {
    throw usagef("cannot read bounded credential input for --{}", flag);
  }
  value.resize(static_cast<size_t>(in.gcount()));
  // The newline goes before the carriage return, so "abc\r\n" becomes "abc". One line end is cut
  // and no more: "abc\n\n" keeps its first newline.
  if (value.ends_with('\n')) value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  return value;
}

}  // namespace

// Replaces each given credential flag with the value it points to, in the field set itself. Run it
// once per command: "@@tok" becomes "@tok", which a second pass would take for a file name.
void prepareWebhookCredentials(fieldSet& fs, const Env& env) {
  bool piped = false;  // a flag already took standard input
  for (std::string_view flag : kSignedMembers) {
    const field* f = fs.find(flag);
    if (f == nullptr || !f->set) continue;
    std::string text = fs.fieldText(flag);
    std::string value;
    // The order of these tests matters, as each later form also matches the plain "@" of a file.
    // "@@" is the escape for a value that starts with "@"; a file really named "prompt" or "-" is
    // reached as "@./prompt" or "@./-".
    if (text.starts_with("@@")) {
      value = text.substr(1);
      WarnArgv(env, flag);
    } else if (text == "@prompt") {
      // ReadSecret may be unset in an environment, so it is tested along with the terminal before
      // the call.
      if (!env.StdinTTY || !env.ReadSecret)
        throw usagef("--{} @prompt needs a no-echo terminal", flag);
      try {
        value = env.ReadSecret(std::string(flag) + ": ");
      } catch (...) {
        throw usagef("cannot read credential for --{}", flag);
      }
    } else if (text == "@-") {
      // Standard input can feed one flag only, since the first read takes it up. On a terminal the
      // typed credential would be echoed, so that case is sent to @prompt.
      if (piped || env.StdinTTY) {
        throw usageErr("use @- for one credential on piped stdin, or @prompt on a terminal");
      }
      piped = true;
      if (env.Stdin == nullptr) throw usagef("cannot read credential for --{}", flag);
      value = ReadBounded(*env.Stdin, flag);
    } else if (text.starts_with("@")) {
      // Binary mode keeps the file's bytes as they are; ReadBounded alone decides which line end
      // is cut.
      std::ifstream file(text.substr(1), std::ios::binary);
      if (!file.is_open()) throw usagef("cannot open credential file for --{}", flag);
      value = ReadBounded(file, flag);
    } else {
      value = text;
      WarnArgv(env, flag);
    }
    fs.set(flag, value);
  }
}

namespace {

// A failed call of a sign-in step: a typed refusal with its kind's exit code in its described
// form, anything else exit 7 as it stands.
signInStep StepFailed(std::exception_ptr e) {
  if (const client::Error* ce = base::As<client::Error>(e)) {
    return signInStep{nullptr, exitFor(ce->Code(), 8), std::make_exception_ptr(Described(*ce))};
  }
  return signInStep{nullptr, 7, e};
}

// One line of the person's answer, without its line end; false at the end of the input with
// nothing read.
bool ReadAnswer(std::istream& in, std::string& line) {
  line.clear();
  // Callers here ignore the returned value: they test the stream for a broken read, then treat an
  // empty line as no answer.
  if (!std::getline(in, line)) return !line.empty();
  return true;
}

// The request sent again for a follow-up: its write under an id derived from the first, and
// what only the first request carries cleared.
api::SignInRequest FollowUp(const api::SignInRequest& sent, std::string_view suffix) {
  // Builds on the request as first sent and keeps its other members, the challenge and factor
  // fields among them. A caller that must not send those clears them itself, as restoreStep does.
  api::SignInRequest next = sent;
  // Copying the request copies only the pointer to its write data. Without a new object, the id
  // set below would also change the request already sent.
  next.WriteMeta = std::make_shared<api::WriteMeta>();
  if (sent.WriteMeta) *next.WriteMeta = *sent.WriteMeta;
  // An id "ab12" becomes "ab12-factor" or "ab12-restore". The follow-up is thus a write of its
  // own, yet repeating the command under the same id derives the same follow-up id again.
  next.WriteMeta->CommandID =
      (sent.WriteMeta ? sent.WriteMeta->CommandID : "") + std::string(suffix);
  next.Password.clear();
  next.Create.reset();
  next.ResetCode.reset();
  next.SignupCode.reset();
  next.EmailCode.reset();
  return next;
}

}  // namespace

// Picks a method, has the code made or sent where that is needed, reads it from the person and
// signs in again with it. Success hands back the new answer; each failure hands back a null result
// with the exit code and error for the caller to stop on.
signInStep secondStep(const Global& global, const client::Client& c, const Env& env,
                      const api::SignInRequest& request, const api::SignInChallenge& challenge,
                      std::shared_ptr<api::SignInResult> answer) {
  const std::vector<std::string>& methods = challenge.GetMethods();
  // The server always offers one; without any the answer stands as it came.
  if (methods.empty()) return signInStep{std::move(answer), 0, nullptr};
  // The first method offered is the default, and the person's choice counts only if it is offered.
  // With "totp" and "email" on offer, asking for "email" gives "email", and asking for "recovery"
  // falls back to "totp".
  std::string method = methods.front();
  if (const std::string& asked = request.GetFactorMethod();
      !asked.empty() && std::find(methods.begin(), methods.end(), asked) != methods.end()) {
    method = asked;
  }
  std::ostream& err = *env.Stderr;
  // Each host call gets a fresh limit from here, so the time the person spends finding and typing
  // the code is not taken from the next call.
  auto bounded = [&] { return env.Context.WithTimeout(global.Timeout); };
  try {
    // Enrolling must start the factor whatever the method, as the key or the mailed code comes
    // from that call. For a factor already in place only "email" needs a call; the other methods
    // have their code at hand.
    if (challenge.Kind == "enroll") {
      api::StartSignInFactorRequest start;
      start.Server = request.Server;
      start.Challenge = challenge.ID;
      start.Kind = method;
      api::StartSecondFactorResult started = c.StartSignInFactor(bounded(), start);
      if (method == "totp") {
        err << "This server asks every account for a second factor. Add this key to your "
               "authenticator app:\n  key: "
            << started.Secret.value_or("") << "\n  or open: " << started.OtpauthURI.value_or("")
            << '\n';
      } else {
        err << "This server asks every account for a second factor: a code went to your email.\n";
      }
    } else if (method == "email") {
      api::SendSignInFactorCodeRequest send;
      send.Server = request.Server;
      send.Challenge = challenge.ID;
      c.SendSignInFactorCode(bounded(), send);
      err << "A code went to your email.\n";
    }
  } catch (...) {
    return StepFailed(std::current_exception());
  }
  if (method == "totp") err << "code from your authenticator app: ";
  if (method == "email") err << "code from your email: ";
  if (method == "recovery") err << "recovery code: ";
  err << std::flush;

  std::string line;
  // No input stream, an end of input and a blank line all leave the code empty and meet in the
  // refusal below.
  if (env.Stdin != nullptr) ReadAnswer(*env.Stdin, line);
  if (env.Stdin != nullptr && env.Stdin->bad()) {
    return signInStep{nullptr, 1, std::make_exception_ptr(usageErr("cannot read the code"))};
  }
  const std::string code(base::TrimUnicodeSpace(line));
  if (code.empty()) {
    // The challenge's id is part of the message so that the sign-in can be taken up by a new
    // command with the code in its flags.
    return signInStep{nullptr, 1,
                      std::make_exception_ptr(usagef(
                          "no code given; run again, or give --challenge {} --factor-method M "
                          "--factor-code CODE",
                          challenge.ID))};
  }

  // The password is left out of this request; the challenge's id and the code carry the sign-in
  // on.
  api::SignInRequest next = FollowUp(request, "-factor");
  next.Challenge = challenge.ID;
  next.FactorMethod = method;
  next.FactorCode = code;
  std::shared_ptr<api::SignInResult> signedIn;
  try {
    signedIn = std::make_shared<api::SignInResult>(c.SignIn(bounded(), next));
  } catch (...) {
    return StepFailed(std::current_exception());
  }
  // These go to standard error, apart from the command's result, and before the return, as the
  // codes are not shown again.
  if (!signedIn->GetRecoveryCodes().empty()) {
    err << "Recovery codes, shown only now: each signs you in once if you lose your second "
           "factor. Keep them somewhere safe:\n";
    for (const std::string& rc : signedIn->GetRecoveryCodes()) err << "  " << rc << '\n';
  }
  return signInStep{std::move(signedIn), 0, nullptr};
}

// Asks whether to restore an account due for deletion and signs in once more with the ticket if
// so. The default is no: an empty line, an end of input or a missing stream leaves the account as
// it is and ends with exit code 1.
signInStep restoreStep(const Global& global, const client::Client& c, const Env& env,
                       const api::SignInRequest& request, const api::AccountDeleting& deleting,
                       std::shared_ptr<api::SignInResult>) {
  std::ostream& err = *env.Stderr;
  err << "This account will be deleted on " << deleting.PurgeAt << ". You can restore it until "
      << deleting.RestoreUntil << ".\nRestore my account? [y/N] " << std::flush;
  std::string line;
  if (env.Stdin != nullptr) ReadAnswer(*env.Stdin, line);
  if (env.Stdin != nullptr && env.Stdin->bad()) {
    return signInStep{nullptr, 1, std::make_exception_ptr(usageErr("cannot read the answer"))};
  }
  const std::string answer = base::AsciiLower(base::TrimUnicodeSpace(line));
  // Unlike confirmFresh, this question takes "yes" as well as "y", in either case.
  if (answer != "y" && answer != "yes") {
    return signInStep{nullptr, 1,
                      std::make_exception_ptr(usageErr(
                          "not restored: the account stays deleting; sign in again to restore "
                          "it"))};
  }
  // The request is the one the command first sent, even after a second factor, so the id ends in
  // "-restore" alone. Its challenge and factor fields are cleared because the ticket takes their
  // place.
  api::SignInRequest next = FollowUp(request, "-restore");
  next.Challenge.reset();
  next.FactorMethod.reset();
  next.FactorCode.reset();
  next.RestoreTicket = deleting.Ticket;
  std::shared_ptr<api::SignInResult> restored;
  try {
    restored = std::make_shared<api::SignInResult>(
        c.SignIn(env.Context.WithTimeout(global.Timeout), next));
  } catch (...) {
    return StepFailed(std::current_exception());
  }
  err << "Restored: your account is no longer being deleted.\n";
  return signInStep{std::move(restored), 0, nullptr};
}

namespace {

// A hand-off ask's waits on the host: those it gives, else the host's own.
struct handoffWaits {
  // How long the host waits for the agent to be at its prompt; the wait for the answer starts
  // after it.
  base::Duration prompt;
  base::Duration answer;
  // The two waits follow each other, so they add up: 5 s and 20 s make 25 s plus
  // kHandoffBeyondWaits. A shorter limit on the call could give up while the host still waits.
  base::Duration call() const { return prompt + answer + kHandoffBeyondWaits; }
};
handoffWaits HandoffWaits(const api::AskHandoffRequest& ask) {
  // Outside the host's range the host refuses at once: such a wait counts for none.
  auto ms = [](const std::optional<int64_t>& given, int64_t host) {
    // A negative wait becomes 0 and one above kHandoffWaitMostMs becomes that most. Clamping comes
    // before the multiplication, so a huge number typed by the person cannot overflow the
    // duration.
    return std::clamp<int64_t>(given.value_or(host), 0, kHandoffWaitMostMs) * base::kMillisecond;
  };
  return {ms(ask.PromptWaitMs, kHandoffPromptWaitMs), ms(ask.AnswerWaitMs, kHandoffAnswerWaitMs)};
}

// On a terminal without --email-code: sends an e-mail code to the request's address (send
// answers when it expires) and asks for it; the code given is set on the request. A refusal of
// the address that the person cannot mend here (for a new address, one that names no field) lets
// the call go without a code.
template <class Fn>
void AskEmailCode(routeRun& run, bool skip_named_field, Fn&& send) {
  // The code lands in the field set, so this has to run before the request is built from the
  // fields.
  fieldSet& fs = run.fields();
  const Env& env = run.env();
  if (fs.given("email-code") || !env.StdinTTY) return;
  std::string email = fs.fieldText("email");
  const client::Client& c = run.client();
  std::string expires;
  try {
    expires = send(c, email);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    // With skip_named_field false, a FAILED_PRECONDITION lets the call go on whether or not it
    // names a field. With true, only one that names no field does; a refusal that points at a
    // field ends the run, as do other failures.
    if (const client::Error* ce = base::As<client::Error>(e);
        ce != nullptr && ce->Code() == api::Code::FAILED_PRECONDITION &&
        (!skip_named_field || ce->Field().empty())) {
      return;  // the sign-in goes without a code
    }
    stopLookup(e);
  }
  *env.Stderr << fmt::format("A code went to {} (it expires at {}).\nemail code: ", email, expires);
  env.Stderr->flush();
  std::string code(base::TrimUnicodeSpace(run.typedLine()));
  if (code.empty()) stopUsage("no email code given; run again, or give --email-code");
  fs.set("email-code", code);
}

const routes::Op& ServerOp(std::string_view service, std::string_view name) {
  const routes::Op* op = client::FindOp(routes::ServerServices, service, name);
  if (op == nullptr) throw base::Error(fmt::format("no operation {}", name));
  return *op;
}

// A connection request's page read afresh, its people named when it is for a person.
api::ConnectionRequestPage ReadRequestPage(const base::Context& ctx, const client::Client& c,
                                           const std::string& id, bool named) {
  api::GetConnectionRequestRequest get;
  get.ID = id;
  // The page is wrapped as a result because namePeople works on that form.
  result page = resultOf(client::Read<api::ConnectionRequestPage>(
      c, ctx, get, ServerOp("webhooks", "GetConnectionRequest")));
  if (named) namePeople(reader{ctx, &c, {}}, page);
  // The page is copied out, since the wrapper that holds it ends with this function.
  return *page.as<api::ConnectionRequestPage>();
}

// Looks at the output side only: whether a question can be asked depends on standard input and is
// tested separately.
bool ForPerson(const routeRun& run) { return !run.global().JSON && run.env().StdoutTTY; }

}  // namespace

void fillSessionMemory(routeRun& run) {
  const std::string& session = run.env().Session;
  fieldSet& fs = run.fields();
  // A session, subject or project given by flag wins over the environment's session, and a command
  // without a session-id field is left alone.
  if (session.empty() || fs.given("session-id") || fs.given("subject-id") ||
      fs.given("project-id") || fs.find("session-id") == nullptr) {
    return;
  }
  fs.set("session-id", session);
}

void fillWebhookCredentials(routeRun& run) { prepareWebhookCredentials(run.fields(), run.env()); }

void fillSignIn(routeRun& run) {
  fieldSet& fs = run.fields();
  // Gives the same shape as FollowUp does: a request that answers a challenge carries no password.
  // One typed with --password stays as given.
  if (!fs.fieldText("challenge").empty() && fs.find("password") != nullptr &&
      !fs.given("password")) {
    fs.set("password", "");
  }
}

// The typed name serves as the confirmation. Where nobody can be asked, the field stays unset and
// is left to the steps after this one.
void fillAccountDeletion(routeRun& run) {
  fieldSet& fs = run.fields();
  if (run.canAsk() && fs.find("username") != nullptr && !fs.given("username")) {
    run.askSecret("username", "type your username to delete your account: ");
  }
}

// The two passwords are handled apart, so giving one by flag still asks for the other. A new
// password given by flag is not asked for a second time.
void fillPasswordChange(routeRun& run) {
  if (!run.canAsk()) return;
  fieldSet& fs = run.fields();
  if (fs.find("current-password") != nullptr && !fs.given("current-password")) {
    run.askSecret("current-password", "current password: ");
  }
  if (fs.find("new-password") != nullptr && !fs.given("new-password")) {
    const Env& env = run.env();
    std::string first, again;
    // Read directly rather than through askSecret, because both entries must be compared before
    // either is put into the field set.
    stepOr(1, [&] {
      first = env.ReadSecret("new password: ");
      again = env.ReadSecret("new password again: ");
    });
    if (first != again) stopUsage("the two new passwords differ");
    fs.set("new-password", first);
  }
}

// Leaving without a name means the signed-in account itself, so the host is asked who that is.
// With --username given, no call is made.
void fillLeavingMember(routeRun& run) {
  fieldSet& fs = run.fields();
  if (fs.find("username") == nullptr || fs.given("username")) return;
  const client::Client& c = run.client();
  api::GetAccountStatusResult status;
  try {
    status = c.GetAccountStatus(run.env().Context.WithTimeout(run.global().Timeout));
  } catch (...) {
    stopLookup(std::current_exception());
  }
  // An answer without a status and a status without a name both mean signed out, and both end in
  // the message below.
  std::string name = status.Status ? status.Status->GetUsername() : std::string();
  if (name.empty()) {
    stopUsage("this host is signed out: quav auth login, or name the member with --username");
  }
  fs.set("username", name);
}

// Works on the built request, not on the flags, so the text is judged as it will be sent. "/clear
// please" asks; "please /clear" does not.
void askFreshConversation(routeRun& run) {
  const auto* msg = run.request().as<api::SendMessageRequest>();
  const Global& global = run.global();
  if (msg == nullptr || !clearsConversation(msg->Text) || global.Yes) return;
  const Env& env = run.env();
  std::string_view text = msg->Text;
  // Cut at the same blanks as in clearsConversation, so the refusal names exactly the word that
  // matched; keep the two sets alike.
  std::string word(text.substr(0, text.find_first_of(" \t\n\v\f\r")));
  if (!env.StdinTTY || !env.StdoutTTY || global.JSON) {
    stopUsage(fmt::format(
        "{} starts a new conversation, the agent no longer seeing this one; pass --yes to confirm",
        word));
  }
  *env.Stderr << said(
      "Start a new conversation? The agent no longer sees this one, and a turn under way is "
      "stopped first. Type y to continue: ");
  env.Stderr->flush();
  bool yes = false;
  // A missing input stream counts as no. A wait that breaks off carries exit code 7, which keeps
  // it apart from an answer of no.
  stepOr(7, [&] { yes = env.Stdin != nullptr && confirmFresh(env.Context, *env.Stdin); });
  if (!yes) stopUsage("not confirmed");
}

void askBotRemoval(routeRun& run) {
  const auto* rm = run.request().as<api::RemoveChatMemberRequest>();
  if (rm == nullptr || run.global().Yes) return;
  outcome o = ConfirmBotRemoval(run.global(), run.client(), run.env(), *rm);
  // Either sign alone stops the run; only code 0 without an error lets the removal go on.
  if (o.code != 0 || o.err) stopRun(o.code, o.err);
}

// Only a sign-in that creates an account needs this code, so the rest return at once.
void askSignUpCode(routeRun& run) {
  fieldSet& fs = run.fields();
  if (fs.fieldText("create") != "true") return;
  const Global& global = run.global();
  // The code's call outlasts the host's own wait on the account server, as a sign-in does.
  base::Duration limit = global.Timeout;
  // The longer limit replaces just the default one. A --timeout typed by the person is kept, even
  // when it is shorter.
  if (std::optional<base::Duration> l = longCallLimit("SendEmailCode"); l && !global.TimeoutSet) {
    limit = *l;
  }
  AskEmailCode(run, false, [&](const client::Client& c, const std::string& email) {
    api::SendEmailCodeRequest req;
    req.Email = email;
    // An absent server or sign-up code stays unset in the request rather than going out as empty
    // text.
    if (std::string s = fs.fieldText("server"); !s.empty()) req.Server = s;
    if (std::string s = fs.fieldText("signup-code"); !s.empty()) req.SignupCode = s;
    return c.SendEmailCode(run.env().Context.WithTimeout(limit), req).ExpiresAt;
  });
}

void askEmailChangeCode(routeRun& run) {
  // Without a new address there is nowhere to send a code, so none is asked for.
  if (run.fields().fieldText("email").empty()) return;
  AskEmailCode(run, true, [&](const client::Client& c, const std::string& email) {
    api::SendEmailChangeCodeRequest req;
    req.Email = email;
    api::SendEmailChangeCodeResult answer;
    c.Do(run.env().Context.WithTimeout(run.global().Timeout), "POST", "/identity/v1/me/email-code",
         {}, &req, &answer);
    return answer.ExpiresAt;
  });
}

// Reads the request's page, shows it, has it confirmed and ties the approval to it through the
// digest. Decisions other than "approve" pass untouched. --yes skips the question only: the page
// is still read and checked, since the digest comes from it.
void askConnectionApproval(routeRun& run) {
  auto* decide = run.request().as<api::DecideConnectionRequestRequest>();
  if (decide == nullptr || decide->Decision != "approve") return;
  const Global& global = run.global();
  const Env& env = run.env();
  const client::Client& c = run.client();
  const bool person = ForPerson(run);
  api::ConnectionRequestPage page;
  try {
    page = ReadRequestPage(env.Context.WithTimeout(global.Timeout), c, decide->ID, person);
  } catch (...) {
    stopLookup(std::current_exception());
  }
  if (person) sayRequestPage(*env.Stdout, page);
  // Without a digest there is nothing the approval could be tied to, so it stops here with exit
  // code 5, before any question.
  if (page.Gone || page.Digest.empty()) {
    stopRun(5, std::make_exception_ptr(usageErr(
                   "this request cannot be approved now: GitHub no longer shows the installation "
                   "for the same account, or the request is no longer pending")));
  }
  const std::string owner = page.Request != nullptr ? page.Request->OwnerLabel : "";
  if (!global.Yes) {
    // Standard output need not be a terminal here, as the question goes to standard error; only
    // someone to answer it is needed.
    if (!env.StdinTTY) {
      stopUsage(fmt::format(
          "webhook decide approve is a high-risk write: it connects GitHub account {} (id {}) to "
          "{}; pass --yes to confirm",
          page.AccountLogin, page.AccountID, owner));
    }
    *env.Stderr << fmt::format(
                       "Approve connecting GitHub account {} (id {}, created {}) to {}? Type y "
                       "to continue: ",
                       printable(page.AccountLogin), page.AccountID, page.AccountCreatedAt,
                       printable(owner))
                << std::flush;
    bool yes = false;
    stepOr(7, [&] { yes = confirmFresh(env.Context, *env.Stdin); });
    if (!yes) stopUsage("not confirmed");
  }
  // The approval stands only for the page as it was shown.
  decide->Digest = page.Digest;
}

namespace {

// Compared whole with the key in the host's refusal. If the two ever differ, nothing fails: the
// question and the advice about the flag simply no longer appear.
constexpr std::string_view kSwitchStops = "link.running_sessions_stop_quav_switches";
constexpr std::string_view kLocalWork = "link.were_made_signed_out_move";

// The reason of a host's refusal, when it is one of that key; null otherwise.
const api::Reason* refusedFor(const std::exception_ptr& e, std::string_view key) {
  // The returned pointer leads into the error held by the exception pointer, so it must not be
  // used after that pointer is gone.
  const auto* ce = base::As<client::Error>(e);
  const api::Reason* why = ce != nullptr ? ce->Reason().get() : nullptr;
  return why != nullptr && why->GetKey() == key ? why : nullptr;
}

// A sign-in or sign-out whose owner switch would stop the sessions working, starting or waiting
// on the person: sent with switch_owner under --yes; refused without it, and asked about at a
// terminal (then sent again with switch_owner: the refusal kept nothing).
result callSwitching(routeRun& run, const base::Context& ctx, const rec& request,
                     std::optional<bool>& switch_owner, std::string_view verb) {
  // switch_owner must be the member of the very request passed beside it: setting it here is what
  // changes the request the next call sends.
  const Global& global = run.global();
  const Env& env = run.env();
  if (global.Yes) switch_owner = true;
  try {
    return run.call(ctx, request);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    const api::Reason* why = refusedFor(e, kSwitchStops);
    // The refusal goes on unchanged when it has another reason, when the switch was already
    // allowed, or when nobody can be asked. The second case also means the question comes at most
    // once.
    if (why == nullptr || switch_owner.value_or(false) || !env.StdinTTY || !env.StdoutTTY ||
        global.JSON || env.Stdin == nullptr) {
      throw;
    }
    auto arg = [&](const char* name) {
      // An argument the host did not send shows as empty text instead of breaking the question.
      auto it = why->GetArgs().find(name);
      return it != why->GetArgs().end() ? it->second : std::string();
    };
    *env.Stderr << sayf(
                       "{} session(s) working, starting or waiting on you stop as quav switches "
                       "({}). {}? Type y to continue: ",
                       arg("n"), printable(arg("run")), said(verb))
                << std::flush;
    bool yes = false;
    // A person's answer has no time limit; only the run's end stops the wait.
    stepOr(7, [&] { yes = confirmFresh(env.Context, *env.Stdin); });
    if (!yes) stopUsage("not confirmed");
  }
  // Reached only after a "y". A failure of this second call goes straight to the caller.
  switch_owner = true;
  return run.call(ctx, request);
}

}  // namespace

result sendSignOut(routeRun& run, const base::Context& ctx, const rec& request) {
  auto* req = request.as<api::SignOutRequest>();
  if (req == nullptr) return run.call(ctx, request);
  return callSwitching(run, ctx, request, req->SwitchOwner, "Sign out");
}

// Only the refusal over running sessions gains the advice; others come back as the same exception
// pointer.
std::exception_ptr signOutRefusal(const std::exception_ptr& refusal) {
  if (refusedFor(refusal, kSwitchStops) == nullptr) return refusal;
  return std::make_exception_ptr(
      WithNextStep(refusal, "pass --yes to sign out all the same", "要照样退出登录，请加 --yes"));
}

// Sends the sign-in, then follows what the answer asks for: first a second factor, then a restore.
// The order matters, as the answer after the factor may be the one that says the account is being
// deleted.
result sendSignIn(routeRun& run, const base::Context& ctx, const rec& request) {
  auto* asked = request.as<api::SignInRequest>();
  result res = asked != nullptr ? callSwitching(run, ctx, request, asked->SwitchOwner, "Sign in")
                                : run.call(ctx, request);
  const Global& global = run.global();
  const Env& env = run.env();
  const api::SignInRequest* req = asked;
  // Scripts and --json get the host's answer as it came, an open challenge included, and no
  // question is asked.
  if (res.as<api::SignInResult>() == nullptr || req == nullptr || !env.StdinTTY || global.JSON) {
    return res;
  }
  const client::Client& c = run.client();
  // The cast is unchecked; it holds because the test above has already found a SignInResult in
  // there.
  auto held = std::static_pointer_cast<api::SignInResult>(res.v);
  if (held->Challenge) {
    // The challenge is passed by reference into the answer, so held keeps that answer alive until
    // the step returns.
    signInStep s = secondStep(global, c, env, *req, *held->Challenge, held);
    if (s.err || s.code != 0) stopRun(s.code, s.err);
    if (s.result) held = s.result;
  }
  if (held->Deleting) {
    signInStep s = restoreStep(global, c, env, *req, *held->Deleting, held);
    if (s.err || s.code != 0) stopRun(s.code, s.err);
    if (s.result) held = s.result;
  }
  // Only the value is exchanged; it is still a SignInResult, so what the result says about its
  // type stays true.
  res.v = held;
  return res;
}

// Inside a session the message goes out as a post of that session's agent, through another
// operation, so the result is then a PostToChatResult. Without a session the request is sent as
// built.
result sendChatMessage(routeRun& run, const base::Context& ctx, const rec& request) {
  const std::string& session = run.env().Session;
  const auto* send = request.as<api::SendChatMessageRequest>();
  if (session.empty() || send == nullptr) return run.call(ctx, request);
  std::shared_ptr<api::PostToChatRequest> post;
  stepOr(1, [&] { post = sessionPost(*send, session); });
  return resultOf(client::Read<api::PostToChatResult>(run.client(), ctx, *post,
                                                      ServerOp("intercom", "PostToChat")));
}

result sendHandoffAsk(routeRun& run, const base::Context& ctx, const rec& request) {
  try {
    return run.call(ctx, request);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    const auto* ask = request.as<api::AskHandoffRequest>();
    const Global& global = run.global();
    // The four tests single out the person's own --timeout running out: no refusal by the host, a
    // limit that was typed, a call whose context has ended and a run that has not. A stopped run
    // or a refusal keeps its own words.
    if (ask != nullptr && base::As<client::Error>(e) == nullptr && global.TimeoutSet &&
        ctx.Done() && !run.env().Context.Done()) {
      const handoffWaits w = HandoffWaits(*ask);
      // With waits of 5000 and 20000 ms the advice is 25 s plus kHandoffBeyondWaits, the sum
      // handoffLimit also gives.
      stopRun(7, std::make_exception_ptr(base::Error(fmt::format(
                     "no hand-off came within {}: the host waits up to {} for the agent to be at "
                     "its prompt, then up to {} for its answer; give --timeout {} or more, or "
                     "shorter waits (--prompt-wait-ms, --answer-wait-ms). The ask is sent once: "
                     "run the same command with --command-id {} to read the answer once it has "
                     "come",
                     base::FormatDuration(global.Timeout), base::FormatDuration(w.prompt),
                     base::FormatDuration(w.answer), base::FormatDuration(w.call()),
                     run.commandID()))));
    }
    throw;
  }
}

result sendConnectionDecision(routeRun& run, const base::Context& ctx, const rec& request) {
  try {
    return run.call(ctx, request);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    const client::Error* ce = base::As<client::Error>(e);
    const auto* decide = request.as<api::DecideConnectionRequestRequest>();
    // A refusal that names the digest is the other half of askConnectionApproval: the digest sent
    // there no longer fits the request. Other failures pass through.
    if (ce == nullptr || ce->Field() != "digest" || decide == nullptr) throw;
    // The request changed since it was shown: the person sees it as it is now.
    try {
      // The new page is shown on standard error and its digest is not taken over, so approving it
      // takes a new run of the command.
      sayRequestPage(*run.env().Stderr,
                     ReadRequestPage(ctx, run.client(), decide->ID, ForPerson(run)));
    } catch (...) {
      // The refusal is said all the same.
    }
    stopRun(5, std::make_exception_ptr(Described(*ce)));
  }
}

// Derived from the same waits as the message in sendHandoffAsk, so the limit and the advice agree.
// Another kind of request gets no limit from here.
std::optional<base::Duration> handoffLimit(const rec& request) {
  const auto* ask = request.as<api::AskHandoffRequest>();
  if (ask == nullptr) return std::nullopt;
  return HandoffWaits(*ask).call();
}

std::exception_ptr signInRefusal(const std::exception_ptr& refusal) {
  // This local hides the function said within the body. It starts as the refusal itself, so one
  // with neither key still passes through SignInFailure below.
  std::exception_ptr said = refusal;
  // The words of the host name the request's fields; the person types flags.
  if (refusedFor(refusal, kSwitchStops) != nullptr) {
    said = std::make_exception_ptr(
        WithNextStep(refusal, "pass --yes to sign in all the same", "要照样登录，请加 --yes"));
  } else if (refusedFor(refusal, kLocalWork) != nullptr) {
    said =
        std::make_exception_ptr(WithNextStep(refusal, "sign in again with --local-work move|keep",
                                             "请加上 --local-work move|keep 重新登录"));
  }
  return std::make_exception_ptr(SignInFailure(said));
}

// Masking works on the finished JSON, so the request itself keeps its real values.
std::string dryRunWebhook(const rec& request) {
  return maskWebhookCredentials(api::model::WriteJSON(*request.desc, request.v.get()));
}

std::string dryRunProfileModels(const rec& request) {
  const auto* req = request.as<api::ListProfileModelsRequest>();
  // Without a profile in the request there is no draft to mask, and it is written as it stands.
  if (req == nullptr || !req->Profile) return api::model::WriteJSON(*request.desc, request.v.get());
  api::ListProfileModelsRequest copy = *req;
  // The copied request still points to the same profile, so the draft needs its own copy;
  // otherwise the masks would land in the real request.
  auto draft = std::make_shared<api::ProfileDraft>(*req->Profile);
  // Only members that are set are masked, so the output still shows which ones were given. Each is
  // replaced whole, as its text may hold a secret anywhere.
  if (draft->Settings) draft->Settings = "***";
  if (draft->Auth) draft->Auth = "***";
  if (draft->Config) draft->Config = "***";
  if (draft->Env) {
    // Variable names stay readable and only their values go: TOKEN=abc is printed with the name
    // TOKEN and the value "***".
    for (auto& [name, value] : *draft->Env) value = "***";
  }
  copy.Profile = std::move(draft);
  return api::ToJSON(copy);
}

}  // namespace quav::cli
