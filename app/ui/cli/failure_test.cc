/*
 * Builds refusals and other failures in memory, passes them through the wording functions of
 * failure.h and compares the whole text that comes back, line feeds included. A refusal starts
 * either from a typed failure or from a loose code, field, message and reason; it is then handed
 * on bare, wrapped in Described or FlagWorded, or as the cause of another error, since the wording
 * has to find it at each depth. What SayFailure writes, what NextStepLine returns and what
 * RecoveryLine returns are checked apart, because they are separate lines printed one after
 * another. The expected Chinese sentences are written out in full, so a changed catalogue sentence
 * or recovery line has to be changed here too.
 */
#include "app/ui/cli/failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/error.h"
#include "app/ui/cli/fields.h"
#include "app/ui/recovery/recovery.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"

namespace quav::cli {
namespace {

// The host's refusal as the client reads it off the wire.
client::Error Refused(const fail::Error& typed, std::string request_id = "") {
  // With the default empty request id the technical line has no ", request ..." part; a test that
  // expects one passes an id such as "req-7".
  return client::Error(*typed.Contract(), 422, std::move(request_id));
}

// Makes refusals from loose parts: a code outside the enumeration, a reason key the catalogue
// lacks, or no reason at all. A null reason keeps SayFailure off its Chinese catalogue path
// whatever the language.
client::Error Refused(api::Code code, std::string field, std::string message,
                      std::shared_ptr<api::Reason> reason = nullptr) {
  api::Error wire;
  wire.Code = code;
  wire.Message = std::move(message);
  // An empty field is left unset, and Describe then adds no parentheses after the message.
  if (!field.empty()) wire.Field = std::move(field);
  wire.Reason = std::move(reason);
  // The Describe test reads this 400 back through the wrapper, so the two have to change together.
  return client::Error(wire, 400, "");
}

// Sets the key and no arguments, which suits sentences that have no values to fill in. A step
// built from arguments, such as the one for link.server_too_old, cannot be reached with it.
std::shared_ptr<api::Reason> ReasonOf(std::string key) {
  auto reason = std::make_shared<api::Reason>();
  reason->Key = std::move(key);
  return reason;
}

std::string Said(std::string_view lang, const std::exception_ptr& e) {
  std::ostringstream err;
  SayFailure(err, lang, e);
  return err.str();
}

// A failure and what SayFailure writes of it in a language.
struct SaidCase {
  const char* name;
  std::string lang;
  std::exception_ptr e;
  // The exact bytes expected, with the "quav: " at the start of each line and the final line feed.
  std::string want;
};

// Uses EXPECT, so one wrong case does not hide those after it. The case's name is printed because
// a failure is reported at this one line for the whole table.
void ExpectSaid(std::span<const SaidCase> cases) {
  for (const SaidCase& c : cases) EXPECT_EQ(Said(c.lang, c.e), c.want) << c.name;
}

TEST(FailureTest, ChineseWordsANestedReason) {
  // One reason is nested in another: the outer sentence says the account was made but signing in
  // failed, and the inner one, the server that did not answer, completes it after the colon.
  fail::Error typed = fail::LinkCreatedThenFailed(
      fail::LinkServerUnreachable("https://a.example", "timed out").Reason());
  client::Error ce = Refused(typed, "req-7");
  // Three lines in a fixed order: the sentence, the next step, then the technical line. The detail
  // "timed out" stands only in the technical line, which keeps the host's English message whole.
  const std::string want =
      "quav: 账号已创建，但登录失败：https://a.example 上的服务器没有响应\n"
      "quav: 请用新账号登录。\n"
      "quav: (UNAVAILABLE link.created_then_failed, request req-7: the account is made, but "
      "signing in with it failed: the server at https://a.example did not answer: timed out)\n";
  EXPECT_EQ(Said("zh_CN.UTF-8", std::make_exception_ptr(ce)), want);
  // As the route-command runner hands it on, and wrapped once more on the way.
  auto described = std::make_exception_ptr(Described(ce));
  // Described holds the refusal as its cause, so SayFailure still finds it and the wrapper's own
  // English wording does not appear.
  EXPECT_EQ(Said("zh", described), want);
  // Two wrappers deep, and with the language in mixed case. The outer text "login: failed" is lost
  // on purpose: once a refusal with a known reason is found, its lines replace the text of the
  // error around it.
  EXPECT_EQ(Said("ZH_tw", std::make_exception_ptr(base::Error("login: failed", described))), want);
}

TEST(FailureTest, SayFailureChoosesTheWording) {
  // The same refusal reads differently by path. Bare, its English text has the code in capitals
  // and the field before the message; through Described the code is in lower-case words and the
  // field comes last; in Chinese the field is not written at all, and the reason's key stands in
  // the technical line.
  auto bad_id = Refused(api::Code::INVALID_ARGUMENT, "write_meta.command_id", "too long",
                        ReasonOf("common.command_id_bad"));
  // The cases that ask for Chinese and still get English are the fallbacks: no reason, a key the
  // catalogue cannot word, or an error that is no refusal and has no Chinese wording. Each must
  // still give one complete "quav: " line.
  const SaidCase cases[] = {
      {"no next step: two lines", "zh", std::make_exception_ptr(bad_id),
       "quav: command_id 必须是 1 到 128 个字符\n"
       "quav: (INVALID_ARGUMENT common.command_id_bad: too long)\n"},
      {"a code outside the enumeration", "zh",
       std::make_exception_ptr(
           Refused(static_cast<api::Code>(42), "", "odd", ReasonOf("common.command_id_bad"))),
       "quav: command_id 必须是 1 到 128 个字符\nquav: (<UNSET> common.command_id_bad: odd)\n"},
      {"English: the failure's own text", "en_GB.UTF-8", std::make_exception_ptr(bad_id),
       "quav: INVALID_ARGUMENT (write_meta.command_id): too long\n"},
      {"English, described", "C", std::make_exception_ptr(Described(bad_id)),
       "quav: invalid argument: too long (write_meta.command_id)\n"},
      {"no language", "", std::make_exception_ptr(bad_id),
       "quav: INVALID_ARGUMENT (write_meta.command_id): too long\n"},
      {"one letter is no language", "z", std::make_exception_ptr(bad_id),
       "quav: INVALID_ARGUMENT (write_meta.command_id): too long\n"},
      {"no reason", "zh",
       std::make_exception_ptr(Described(Refused(api::Code::NOT_FOUND, "id", "no such session"))),
       "quav: not found: no such session (id)\n"},
      {"a reason the catalogue lacks", "zh",
       std::make_exception_ptr(Refused(api::Code::INTERNAL, "", "odd", ReasonOf("nosuch.key"))),
       "quav: INTERNAL: odd\n"},
      {"an empty key", "zh",
       std::make_exception_ptr(Refused(api::Code::INTERNAL, "", "odd", ReasonOf(""))),
       "quav: INTERNAL: odd\n"},
      {"not a refusal", "zh", std::make_exception_ptr(base::Error("store: closed")),
       "quav: store: closed\n"},
      {"the host did not answer", "zh",
       std::make_exception_ptr(base::Error(client::ErrDeviceUnavailable)),
       "quav: client: device unavailable\n"},
  };
  ExpectSaid(cases);
}

// What a failure quotes reaches standard error escaped, whatever its wording: a stored name in
// a refusal, in English and in Chinese, a failure of the command line's own, a next step.
TEST(FailureTest, ControlsInAFailureAreShownEscaped) {
  const std::string name = "lap\x1b]0;T\x07\xc2\x9btop";
  const std::string shown = "lap\\x1b]0;T\\x07\\u009btop";
  // The name is quoted twice in the Chinese output, in the sentence and in the technical line, and
  // both places must be escaped. SayFailure therefore escapes the finished text, not one part of
  // it.
  client::Error taken = Refused(fail::AgentNameTakenOnOtherDevice(name, "twin"), "req-1");
  const SaidCase cases[] = {
      {"a refusal in English", "C", std::make_exception_ptr(Described(taken)),
       "quav: failed precondition: another of your devices, " + shown +
           ", hosts an agent named twin (name)\n"},
      {"its Chinese lines", "zh_CN.UTF-8", std::make_exception_ptr(taken),
       "quav: 你的另一台设备 " + shown +
           " 已托管名为 twin 的智能体\n"
           "quav: (FAILED_PRECONDITION agent.another_your_devices_hosts_agent, request req-1: "
           "another of your devices, " +
           shown + ", hosts an agent named twin)\n"},
      {"the command line's own", "C", std::make_exception_ptr(base::Error("no folder \x1b[2J")),
       "quav: no folder \\x1b[2J\n"},
  };
  ExpectSaid(cases);
  // WithNextStep keeps its two texts as given; the escaping happens in NextStepLine when the step
  // is read. The expected lines have no line feed because NextStepLine leaves the line end to its
  // caller.
  auto step = std::make_exception_ptr(
      WithNextStep(std::make_exception_ptr(base::Error("x")), "add " + name, "加 " + name));
  EXPECT_EQ(NextStepLine("C", step), "quav: add " + shown);
  EXPECT_EQ(NextStepLine("zh", step), "quav: 加 " + shown);
}

TEST(FailureTest, TheCommandLinesOwnFailuresAndSettingRefusalsInChinese) {
  // The catalogue words this reason by its detail alone, so the sentence itself is translated by
  // settingRefusalIn. The technical line still carries it in English, which is why the same string
  // appears in both expectations.
  const std::string refused_value =
      "host.daemon_grace \"5\": must be a duration such as 30s, 5m, 2h or 30d";
  client::Error bad_value = Refused(fail::HostSettingInvalid(refused_value), "req-9");
  // Translation by inLanguage is for errors that hold neither a client::Error nor a fail::Error.
  // The usage error is therefore translated, while the refusal without a reason keeps the host's
  // words even for "zh".
  const SaidCase cases[] = {
      {"a usage error", "zh_CN.UTF-8",
       std::make_exception_ptr(base::Error("unknown flag --bogus; run quav host stop -h")),
       "quav: 未知选项 --bogus；运行 quav host stop -h 查看可用选项\n"},
      {"in English as written", "en_US.UTF-8",
       std::make_exception_ptr(base::Error("unknown flag --bogus; run quav host stop -h")),
       "quav: unknown flag --bogus; run quav host stop -h\n"},
      // The host's text is the host's: a refusal without a reason is said as it came.
      {"a refusal without a reason", "zh",
       std::make_exception_ptr(Refused(api::Code::FAILED_PRECONDITION, "", "not confirmed")),
       "quav: FAILED_PRECONDITION: not confirmed\n"},
      {"a setting refused by its bounds", "zh", std::make_exception_ptr(bad_value),
       "quav: host.daemon_grace 的值 \"5\" 无效：必须是时长，如 30s、5m、2h 或 30d\n"
       "quav: (INVALID_ARGUMENT host.setting_invalid, request req-9: " +
           refused_value + ")\n"},
      {"the same in English", "C", std::make_exception_ptr(Described(bad_value)),
       "quav: invalid argument: " + refused_value + " (value)\n"},
  };
  ExpectSaid(cases);
}

// A refusal whose words name no command that mends it gets that command on the next line, in
// both languages, also as the runner describes it; any other refusal gets none.
TEST(FailureTest, TheNextStepOfARefusalThatNamesNoCommand) {
  // The step is looked up by this reason key alone; the message plays no part in the choice.
  const client::Error off = Refused(api::Code::FAILED_PRECONDITION, "",
                                    "the secretary is off on this host (secretary.enabled)",
                                    ReasonOf("secretary.secretary_off_host_secretary_enabled"));
  for (const std::exception_ptr& e :
       {std::make_exception_ptr(off), std::make_exception_ptr(Described(off))}) {
    EXPECT_EQ(NextStepLine("en_US.UTF-8", e),
              "quav: turn it on: quav config set secretary.enabled true");
    EXPECT_EQ(NextStepLine("zh_CN.UTF-8", e),
              "quav: 开启它：quav config set secretary.enabled true");
  }
  // Shares the "secretary." prefix with the key above but is not equal to it. The lookup compares
  // whole keys, so no step is found and the line is empty.
  const client::Error other = Refused(api::Code::FAILED_PRECONDITION, "", "something else",
                                      ReasonOf("secretary.something_else"));
  EXPECT_EQ(NextStepLine("en_US.UTF-8", std::make_exception_ptr(other)), "");
}

// A refusal names the field by the flag where it names the field itself, in its message and in
// its Chinese sentence; the same word as a word of a sentence stays, and so does the field.
TEST(FailureTest, AFieldIsNamedByItsFlag) {
  // The field becomes the flag at the start of a line if a space follows it and then a word such
  // as "must " or a non-ASCII byte, as in "wait_ms 必须". "harness echo" fails since "echo" is no
  // such word, "levels" fails since an "s" follows "level", and "(quav harness list)" is not
  // exactly "(harness)".
  const struct {
    std::string field;
    std::string message;
    std::string worded;  // the message as the person reads it
    std::string zh;      // a Chinese line, and as it is said
    std::string zh_worded;
  } cases[] = {
      {"wait_ms", "wait_ms must be 0 to 30000", "--wait-ms must be 0 to 30000",
       "quav: wait_ms 必须是 0 到 30000\n", "quav: --wait-ms 必须是 0 到 30000\n"},
      {"workdir", "give the folder on this device the agent starts in (workdir)",
       "give the folder on this device the agent starts in (--workdir)",
       "quav: 请提供智能体在此设备上启动时所在的文件夹（workdir）\n",
       "quav: 请提供智能体在此设备上启动时所在的文件夹（--workdir）\n"},
      {"harness", "harness echo lists no models", "harness echo lists no models",
       "quav: harness echo 没有列出模型\n", "quav: harness echo 没有列出模型\n"},
      {"harness", "no harness \"x\" on this device (quav harness list)",
       "no harness \"x\" on this device (quav harness list)", "quav: 此设备上没有 harness“x”\n",
       "quav: 此设备上没有 harness“x”\n"},
      {"level", "levels must be few", "levels must be few", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // kebab gives the flag's spelling, as wait_ms becomes --wait-ms.
    const std::string flag = "--" + kebab(c.field);
    const FlagWorded named(Refused(api::Code::INVALID_ARGUMENT, c.field, c.message), flag);
    // The message is reworded before Describe adds the field, so the closing parentheses still
    // hold the field's own name: the workdir case ends in "(--workdir) (workdir)".
    EXPECT_EQ(named.text(), "invalid argument: " + c.worded + " (" + c.field + ")");
    // The refusal found inside is the reworded copy, in which the message alone was replaced. Code
    // and field must survive, since callers read them from here.
    const auto* ce = base::As<client::Error>(std::make_exception_ptr(named));
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Field(), c.field);
    EXPECT_EQ(ce->Code(), api::Code::INVALID_ARGUMENT);
    // The technical line contains wait_ms inside a longer key, which is neither a first word nor
    // alone in parentheses, so it must pass through unchanged. It also shows that each line is
    // handled on its own and keeps its line feed.
    EXPECT_EQ(named.worded(c.zh + "quav: (INVALID_ARGUMENT a.wait_ms_key: x)\n"),
              c.zh_worded + "quav: (INVALID_ARGUMENT a.wait_ms_key: x)\n");
  }
}

// A mistyped word is matched to the candidates fewest edits away, within what its length allows.
TEST(FailureTest, TheNearestWords) {
  // Words of up to four letters allow one edit, longer ones two. For "lst" the limit is one: "l"
  // differs by two in length and is skipped unmeasured, while the other four are each one edit
  // away and the first three are kept in the order given. For "sesion" the limit is two,
  // "secretary" is skipped by length and "search" is four edits away.
  const struct {
    std::string typed;
    std::vector<std::string> candidates;
    std::vector<std::string> nearest;
  } cases[] = {
      {"sesion", {"secretary", "session", "search"}, {"session"}},
      {"lsit", {"list", "lint"}, {"list"}},  // two letters swapped: one edit
      {"Lisst", {"list"}, {"list"}},         // case is no edit
      {"sessxyz", {"session"}, {}},          // three edits: too far
      {"lst", {"list", "last", "lost", "lust", "l"}, {"list", "last", "lost"}},  // at most three
      {"grce", {"race", "grace"}, {"grace"}},  // one edit before two
      {"list", {"list"}, {}},                  // the word itself is no guess
      {"", {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(nearestWords(c.typed, c.candidates), c.nearest);
  }
}

TEST(FailureTest, Describe) {
  struct Case {
    api::Code code;
    std::string field;
    std::string want;
  };
  // The lower-casing also applies to the name given to a code outside the enumeration, so <UNSET>
  // becomes <unset>, which is distinct from the real code UNSPECIFIED.
  const Case cases[] = {
      {api::Code::NOT_FOUND, "session_id", "not found: the message (session_id)"},
      {api::Code::FAILED_PRECONDITION, "", "failed precondition: the message"},
      {api::Code::RESOURCE_EXHAUSTED, "", "resource exhausted: the message"},
      {api::Code::UNSPECIFIED, "", "unspecified: the message"},
      {static_cast<api::Code>(42), "", "<unset>: the message"},
  };
  for (const Case& c : cases) {
    client::Error ce = Refused(c.code, c.field, "the message");
    EXPECT_EQ(Describe(ce), c.want);
    Described d(ce);
    EXPECT_EQ(std::string(d.what()), c.want);
    // The refusal itself is there to be found, with what the wording left out.
    const auto* found = base::As<client::Error>(d);
    // Stops this test before the pointer is used if the cause was lost.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Code(), c.code);
    EXPECT_EQ(found->Status(), 400);
  }
}

TEST(FailureTest, RecoveryLineOfEachState) {
  using api::Code;
  struct Case {
    const char* state;
    std::exception_ptr e;
    std::string en;
    std::string zh;
  };
  // Several of these refusals carry no reason, so their state has to be recognised from what else
  // they hold, such as the code UNAVAILABLE with the field "server". None of the failures names
  // its state's command in its own words; if one did, RecoveryLine would return nothing.
  const Case cases[] = {
      {"host_unreachable", std::make_exception_ptr(base::Error(client::ErrDeviceUnavailable)),
       "quav: This device's host is not answering — wait: it is tried again; or start it: quav "
       "serve",
       "quav: 本设备上的 quav 没有响应 — 稍候：会自动重试；或启动它：quav serve"},
      {"signed_out", std::make_exception_ptr(Described(Refused(fail::PluginHostSignedOut()))),
       "quav: This host is signed out — sign in: quav auth login",
       "quav: 本设备未登录 — 登录：quav auth login"},
      {"sign_in_refused",
       std::make_exception_ptr(Refused(Code::FAILED_PRECONDITION, "",
                                       "the server no longer accepts this host's sign-in")),
       "quav: The server no longer accepts this host's sign-in — sign in again: quav auth login",
       "quav: 服务器不再接受本设备的登录 — 重新登录：quav auth login"},
      {"server_unreachable",
       std::make_exception_ptr(Refused(Code::UNAVAILABLE, "server", "it did not answer")),
       "quav: The server cannot be reached: you see this host's copy, and writes wait until it "
       "is back — wait; or sync now: quav sync now",
       "quav: 无法连接服务器：你看到的是本设备的副本，写入需等服务器恢复 — 稍候；或立即同步："
       "quav sync now"},
      {"server_unreachable_no_copy",
       std::make_exception_ptr(Refused(fail::RecordsHostKeepsNoCopy("the server is away"))),
       "quav: The server cannot be reached, and this host keeps no copy to show meanwhile — "
       "wait; or check the server's address: quav config get account.server",
       "quav: 无法连接服务器，本设备也没有保存副本可供查看 — 稍候；或检查服务器地址：quav "
       "config get account.server"},
      {"device_disconnected",
       std::make_exception_ptr(Refused(Code::FAILED_PRECONDITION, "",
                                       "this device was disconnected from another device")),
       "quav: Another of your devices disconnected this one — reconnect it here: quav device "
       "reconnect",
       "quav: 你的另一台设备断开了本设备 — 在这里重新连接：quav device reconnect"},
      {"versions_apart",
       std::make_exception_ptr(Refused(Code::FAILED_PRECONDITION, "contract", "bad header")),
       "quav: This quav and its account server are different generations — update quav (quav "
       "update apply); if this quav is the newer one, the server's operator updates the server: "
       "quav update apply",
       "quav: 本设备的 quav 与账号服务器版本不兼容 — 更新 quav（quav update apply）；若本设备的 "
       "quav 更新，则由服务器的运维更新服务器：quav update apply"},
  };
  for (const Case& c : cases) {
    // Checked first because both lines below are taken from the state with this id; a mismatch
    // here explains theirs.
    EXPECT_EQ(recovery::OfError(c.e), c.state);
    EXPECT_EQ(RecoveryLine("en_US.UTF-8", c.e), c.en) << c.state;
    EXPECT_EQ(RecoveryLine("Zh_CN", c.e), c.zh) << c.state;
  }
  // host_restarted is only for the workbench; a failure in no state has no line.
  EXPECT_EQ(RecoveryLine("en", nullptr), "");
  EXPECT_EQ(RecoveryLine("zh", std::make_exception_ptr(base::Error("store: closed"))), "");
  EXPECT_EQ(RecoveryLine("zh", std::make_exception_ptr(Described(
                                   Refused(Code::NOT_FOUND, "session_id", "no such session")))),
            "");
}

// A host with no room for a request now refuses it busy: said as busy with its next step, and
// never as a host that is not answering.
TEST(FailureTest, ABusyHostIsSaidBusyNeverAbsent) {
  // The one second given to After appears in none of the expected lines; the Chinese next step
  // just says to wait a moment.
  const std::exception_ptr busy =
      std::make_exception_ptr(Described(Refused(fail::HostBusy().After(std::chrono::seconds(1)))));
  const SaidCase cases[] = {
      {"English", "C", busy,
       "quav: unavailable: this host is busy: it is answering as many requests as it takes at "
       "once\n"},
      {"Chinese", "zh_CN.UTF-8", busy,
       "quav: 此主机正忙：它同时答复的请求已达上限\n"
       "quav: 请稍等片刻，然后重试。\n"
       "quav: (UNAVAILABLE host.busy_answering_most_at_once: this host is busy: it is answering "
       "as many requests as it takes at once)\n"},
  };
  ExpectSaid(cases);
  // This refusal has the code UNAVAILABLE, as the unreachable server's does, so that code by
  // itself must not select a recovery state.
  EXPECT_EQ(recovery::OfError(busy), "");
  EXPECT_EQ(RecoveryLine("C", busy), "");
  EXPECT_EQ(RecoveryLine("zh_CN.UTF-8", busy), "");
}

// A refusal whose own words name the state's command is said once: the dispatcher prints no
// recovery line after it, in either language.
TEST(FailureTest, ARecoveryTheRefusalSaysIsNotSaidAgain) {
  using api::Code;
  struct Case {
    const char* name;
    std::exception_ptr e;
    // Whether a recovery line is still expected after the failure's own lines.
    bool line;
  };
  // A line is dropped for one of two reasons: the failure's text or next step already contains the
  // state's command, or the state is versions_apart and the reason is link.server_too_old. The
  // last case is versions_apart too, but with another reason and no command in its words, so its
  // line stays.
  const Case cases[] = {
      {"signed out, with its command",
       std::make_exception_ptr(Described(Refused(fail::LinkHostSignedOutRunQuav()))), false},
      {"the session's signed-out refusal",
       std::make_exception_ptr(Described(Refused(fail::SessionHostSignedOutRunQuav()))), false},
      {"a sign-in refused, with its command",
       std::make_exception_ptr(Refused(fail::LinkServerNoLongerAcceptsHost("revoked"))), false},
      {"signed out, without it",
       std::make_exception_ptr(Described(Refused(fail::PluginHostSignedOut()))), true},
      {"the host not answering", std::make_exception_ptr(base::Error(client::ErrDeviceUnavailable)),
       true},
      // The server is the older one: its operator updates it, as the refusal says; updating this
      // quav would not help.
      {"a server older than this quav",
       std::make_exception_ptr(
           Described(Refused(fail::LinkServerTooOld("srv.example", 7, 8, "contract")))),
       false},
      {"this quav older than its server",
       std::make_exception_ptr(Described(Refused(
           Code::FAILED_PRECONDITION, "contract",
           "this quav is too old for this server (its contracts are generation 8, the server's 9)",
           ReasonOf("common.quav_too_old")))),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must be in some state, or an empty line below would prove nothing about the line
    // being held back.
    EXPECT_FALSE(recovery::OfError(c.e).empty());
    EXPECT_EQ(RecoveryLine("en_US.UTF-8", c.e).empty(), !c.line);
    // Checked apart from English because the search for the command runs over the text in the
    // language asked for: a Chinese sentence that dropped the command would bring the recovery
    // line back.
    EXPECT_EQ(RecoveryLine("zh_CN.UTF-8", c.e).empty(), !c.line);
  }
}

}  // namespace
}  // namespace quav::cli
