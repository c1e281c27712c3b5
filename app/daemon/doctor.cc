/*
 * Turns the state of the modules an Assembly built into doctor records. doctorChecks makes one
 * closure per built module; when the doctor runs it, the closure reads its service and passes what
 * it got to a function that picks status, finding and fix. The account, harness and secretary
 * checks take the read as a function, so an exception from it becomes a WARN record. The functions
 * that pick a finding test their cases in order and the first match wins, so moving a case changes
 * what is reported.
 */
#include "app/daemon/doctor.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/daemon/harness_connect.h"
#include "app/internal/mcpconnect/mcpconnect.h"
#include "app/module/host/service/service.h"
#include "app/module/link/module.h"
#include "app/module/link/service/service.h"
#include "app/module/secretary/module.h"
#include "app/module/session/module.h"
#include "app/module/session/service/service.h"
#include "app/module/speech/handler/handler.h"
#include "base/error.h"
#include "server/api/model/account.h"
#include "server/api/model/host.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
#include "server/api/model/speech.h"

namespace quav::daemon {

namespace {

using api::CheckStatus;

// The record of a check, as the host module's own checks make theirs.
using host::service::Finding;

// The separator goes in once out holds text, so {"a", "b"} gives "a, b" and an empty list gives an
// empty string. Empty parts at the front leave no separator behind.
std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Name and title are shared by the reading function and the finding function, so a failed read
// gives a record under the same name as a good one.
constexpr const char* kAccount = "account";
constexpr const char* kAccountTitle = "The account server";
constexpr const char* kSecretary = "secretary";
constexpr const char* kSecretaryTitle = "The secretary";

}  // namespace

// Works from the broadest fact to the narrowest: signed in or not, resident or not, then the state
// of the link. A status that is signed in with a link at DISCONNECTED is still OK when resident is
// false, because the link is not looked at for such a host.
api::DoctorCheck accountFinding(const api::AccountStatus& s, bool resident) {
  // Fills in name and title for each case below; a case that passes no fix gives a record without
  // one.
  auto rec = [](CheckStatus status, std::string finding,
                std::optional<std::string> fix = std::nullopt) {
    return Finding(kAccount, kAccountTitle, status, std::move(finding), std::move(fix));
  };
  // Signed out is a valid way to run, so it is OK and the link state and errors are left unread.
  if (!s.SignedIn) return rec(CheckStatus::OK, "signed out: this host works on its own");
  std::string who = s.GetUsername();
  if (!s.GetServer().empty()) who += " on " + s.GetServer();
  if (!resident) {
    return rec(CheckStatus::OK, "signed in as " + who + "; a host of one command holds no link");
  }
  // An unset link counts as OFF and so ends in the default case of the switch.
  const api::LinkState link = s.Link.value_or(api::LinkState::OFF);
  switch (link) {
    case api::LinkState::CONNECTING:
      return rec(CheckStatus::WARN,
                 "signed in as " + who + ", not connected: " +
                     (s.GetLinkError().empty() ? std::string("connecting") : s.GetLinkError()),
                 "check that " + s.GetServer() +
                     " is reachable from this device; quav retries on its own");
    case api::LinkState::CONNECTED:
      // A link that is up can still have failing uploads, so the upload error is tested before the
      // plain OK. It is looked at in this state alone.
      if (!s.GetUploadError().empty()) {
        return rec(CheckStatus::WARN,
                   "signed in as " + who +
                       ", connected, but this device's uploads fail: " + s.GetUploadError(),
                   "what this device made since does not reach your other devices; quav retries "
                   "every round, and the host's log says when it started (quav host logs)");
      }
      return rec(CheckStatus::OK, "signed in as " + who + ", connected");
    case api::LinkState::DISCONNECTED:
      // The one FAIL of the account check; the finding leaves out who is signed in.
      return rec(CheckStatus::FAIL, "disconnected from another of your devices",
                 "reconnect it here: quav device reconnect");
    // Takes OFF, an unset link and whatever other state has no case above. The link error, when
    // there is one, replaces the hint about link.device_link.
    default:
      return rec(CheckStatus::WARN,
                 "signed in as " + who + ": " +
                     (s.GetLinkError().empty() ? std::string("the link is off (link.device_link)")
                                               : s.GetLinkError()),
                 "sign in again if the server refused this device: quav auth login");
  }
}

// Just the read is inside the try; the finding is made from the filled status afterwards. The read
// has to throw a std::exception for its text to become the record.
api::DoctorCheck checkAccount(const std::function<api::AccountStatus()>& read, bool resident) {
  api::AccountStatus s;
  try {
    s = read();
  } catch (const std::exception& e) {
    return Finding(kAccount, kAccountTitle, CheckStatus::WARN,
                   std::string("its status cannot be read: ") + e.what());
  }
  return accountFinding(s, resident);
}

// Gives the records in the order of the list, and none at all for an empty list. A failed listing
// gives a single record named "harnesses", without the dot and name that a row's record carries.
std::vector<api::DoctorCheck> checkHarnesses(const std::function<api::ListHarnessesResult()>& list,
                                             bool built_in) {
  api::ListHarnessesResult got;
  try {
    got = list();
  } catch (const std::exception& e) {
    return {Finding("harnesses", "Harnesses", CheckStatus::WARN,
                    std::string("they cannot be listed: ") + e.what())};
  }
  std::vector<api::DoctorCheck> out;
  for (const auto& h : got.GetItems()) {
    // A null row makes no record, and the code below may dereference h freely.
    if (h == nullptr) continue;
    std::string name = "harness." + h->Name;
    std::string title = "Harness " + h->Name;
    // Availability is tested before the warning, so an unavailable harness reports its reason and
    // its warning is not shown.
    if (h->Availability != api::Availability::AVAILABLE) {
      // The built-in table is in no file: what changes a row is a table of one's own.
      std::string fix =
          built_in ? "install " + h->Program +
                         ": the built-in harness table runs it from the search path; quav config "
                         "set session.harnesses gives this host a table of your own"
                   : "install " + h->Program +
                         ", or change its command in session.harnesses (quav config get "
                         "session.harnesses --json names where it is set)";
      // A missing default harness is a FAIL, while another missing one is a WARN. The name and
      // title are moved from here, which is fine because each row builds its own and takes one
      // branch.
      out.push_back(Finding(std::move(name), std::move(title),
                            h->IsDefault ? CheckStatus::FAIL : CheckStatus::WARN, h->GetReason(),
                            std::move(fix)));
    } else if (!h->GetWarning().empty()) {
      // A warning takes the place of version and capabilities in the finding.
      out.push_back(Finding(std::move(name), std::move(title), CheckStatus::WARN, h->GetWarning(),
                            "update quav, or keep using it knowing what may be misread"));
    } else {
      // Version 1.4.2 of /usr/bin/dsh with two capabilities gives "/usr/bin/dsh 1.4.2; models,
      // resume"; with no version the first part is "/usr/bin/dsh found".
      std::string finding =
          h->GetVersion().empty() ? h->Program + " found" : h->Program + " " + h->GetVersion();
      finding += "; " + Joined(h->GetCapabilities(), ", ");
      out.push_back(
          Finding(std::move(name), std::move(title), CheckStatus::OK, std::move(finding)));
    }
  }
  return out;
}

// OFF and UNAVAILABLE are decided by the state; for the other states the reason decides, and an
// empty one means ready.
api::DoctorCheck secretaryFinding(const api::Secretary& s) {
  auto rec = [](CheckStatus status, std::string finding,
                std::optional<std::string> fix = std::nullopt) {
    return Finding(kSecretary, kSecretaryTitle, status, std::move(finding), std::move(fix));
  };
  // Being off is a setting and not a problem, so a reason that is set as well is ignored.
  if (s.State == api::SecretaryState::OFF) return rec(CheckStatus::OK, "off (secretary.enabled)");
  if (s.State == api::SecretaryState::UNAVAILABLE) {
    return rec(CheckStatus::WARN, "unavailable: " + s.GetReason(),
               "set secretary.harness to a harness that quav harness list says can be the "
               "secretary");
  }
  // For example CLAIMING with the reason "the harness exited" lands here and is reported as a
  // failed start.
  if (!s.GetReason().empty()) {
    return rec(CheckStatus::WARN, "it did not start: " + s.GetReason(),
               "open it to try again: quav secretary open");
  }
  return rec(CheckStatus::OK, "ready, on " + s.GetHarness());
}

// Keeps the read apart from secretaryFinding, which can then be given a ready-made record.
api::DoctorCheck checkSecretary(const std::function<api::Secretary()>& read) {
  api::Secretary s;
  try {
    s = read();
  } catch (const std::exception& e) {
    return Finding(kSecretary, kSecretaryTitle, CheckStatus::WARN,
                   std::string("it cannot be read: ") + e.what());
  }
  return secretaryFinding(s);
}

api::DoctorCheck checkSpeech(const api::SpeechStatus& s) {
  auto rec = [](CheckStatus status, std::string finding,
                std::optional<std::string> fix = std::nullopt) {
    return Finding("speech", "Speech-to-text", status, std::move(finding), std::move(fix));
  };
  // A build without speech says so whatever speech.enabled holds: turning it on would change
  // nothing.
  if (s.Engine == "none") return rec(CheckStatus::OK, "not in this build: " + s.GetReason());
  // An unset Off counts as not off, and the answer then rests on Available.
  if (s.Off.value_or(false)) return rec(CheckStatus::OK, "off (speech.enabled is false)");
  if (s.Available) {
    return rec(CheckStatus::OK, "available, with " + s.Engine + " (" + s.GetModel() + ")");
  }
  return rec(CheckStatus::WARN, "unavailable: " + s.GetReason(),
             "download a whisper.cpp model (ggml-base.bin) and set speech.model to its path");
}

// Foreign entries win over a stale one. Their texts end in the same connect command that a stale
// entry needs, so following them covers both.
std::string connectFix(const std::vector<std::string>& foreign, bool stale) {
  if (foreign.size() == 1) {
    return "remove that server from " + foreign[0] + "'s configuration, then quav harness connect";
  }
  if (foreign.size() > 1) {
    std::string names;
    // Stops one short of the last name, which is joined with "and": a, b, c gives "a's, b's" here
    // and then " and c's".
    for (size_t i = 0; i + 1 < foreign.size(); ++i) {
      if (i > 0) names += ", ";
      names += foreign[i] + "'s";
    }
    names += " and " + foreign.back() + "'s";
    return "remove those servers from " + names + " configurations, then quav harness connect";
  }
  if (stale) return "quav harness connect puts it right";
  return "quav harness connect";
}

// Sorts the harness rows into problems and connected ones, then reports the problems if there are
// any. The refresh has to come before status(), or the finding would describe an earlier pass.
api::DoctorCheck checkConnect(HarnessConnect& keeper) {
  keeper.refresh();
  const api::HostConnect c = keeper.status();
  // Under off, a harness without a quav entry is as it should be; stale and foreign entries are
  // still reported.
  const bool off = c.Mode == "off";
  std::vector<std::string> problems;
  std::vector<std::string> foreign;
  std::vector<std::string> connected;
  bool stale = false;
  for (const auto& h : c.GetHarnesses()) {
    if (h == nullptr) continue;
    const std::string& state = h->State;
    if (state == mcpconnect::kNone) {
      if (off) continue;
      std::string p = h->Name + " is not connected";
      // The detail carries the text of a failed read, as in "broken is not connected: codex mcp
      // get quav: exit status 3: boom".
      if (!h->GetDetail().empty()) p += ": " + h->GetDetail();
      problems.push_back(std::move(p));
    } else if (state == mcpconnect::kStale) {
      problems.push_back(h->Name + " starts another quav (" + h->GetDetail() + ")");
      stale = true;
    } else if (state == mcpconnect::kForeign) {
      problems.push_back(h->Name +
                         " has a server named quav that quav did not write: " + h->GetDetail());
      // The bare names are kept beside the problem texts because connectFix builds its sentence
      // from them.
      foreign.push_back(h->Name);
    } else if (state == mcpconnect::kConnected) {
      connected.push_back(h->Name);
    }
  }
  // The keeper's own problem is used when no row gave one. That happens under off, where a program
  // that could not be read sits at none and is skipped above.
  if (problems.empty() && !c.GetProblem().empty()) problems.push_back(c.GetProblem());
  const char* name = "connect";
  const char* title = "Claude Code and Codex connected to quav";
  if (!problems.empty()) {
    return Finding(name, title, CheckStatus::WARN, Joined(problems, "; "),
                   connectFix(foreign, stale));
  }
  // Comes after the problems, so a foreign entry warns even under off, and before the connected
  // list, so entries that are still in place do not hide that the mode is off.
  if (off) return Finding(name, title, CheckStatus::OK, "off (harness.connect)");
  if (!connected.empty()) {
    return Finding(name, title, CheckStatus::OK, Joined(connected, ", ") + " connected");
  }
  return Finding(name, title, CheckStatus::OK, "no claude or codex on this device to connect");
}

// Decides now which checks exist and reads their state later. The closures hold the modules by
// shared_ptr, which keeps those alive as long as the checks, and do not capture the assembly
// itself.
std::vector<DoctorCheckFunc> doctorChecks(Assembly& a) {
  std::vector<DoctorCheckFunc> checks;
  if (std::shared_ptr<link::Module> account = a.link()) {
    const bool resident = a.opt().Resident;
    checks.push_back([account, resident] {
      // The inner lambda may hold account by reference because checkAccount calls it before this
      // closure returns.
      return std::vector<api::DoctorCheck>{checkAccount(
          [&account] {
            // A result without a status becomes a default AccountStatus, so no null is
            // dereferenced.
            api::GetAccountStatusResult got = account->Service->GetStatus();
            return got.Status != nullptr ? *got.Status : api::AccountStatus{};
          },
          resident)};
    });
  }
  if (std::shared_ptr<session::Module> s = a.session()) {
    // The table the host read as it started: the built-in one when no flag, variable or file
    // set it.
    const settings::Value* table =
        a.opt().Config ? a.opt().Config->Get("session", "harnesses") : nullptr;
    // No Config, no such value and a value from the defaults all count as the built-in table. It
    // is settled here, once, and the closure carries the answer.
    const bool built_in = table == nullptr || table->Source == settings::Source::kDefault;
    checks.push_back([s, built_in] {
      return checkHarnesses(
          [&s] { return s->Service->imports().ListHarnesses(api::ListHarnessesRequest{}); },
          built_in);
    });
  }
  // Both the module and its Service must be set, since the closure dereferences Service without a
  // test.
  if (std::shared_ptr<secretary::Module> sec = a.secretary(); sec && sec->Service) {
    checks.push_back([sec] {
      return std::vector<api::DoctorCheck>{checkSecretary([&sec] {
        api::GetSecretaryResult got = sec->Service->Get();
        return got.Secretary != nullptr ? *got.Secretary : api::Secretary{};
      })};
    });
  }
  if (std::shared_ptr<speech::handler::Module> sp = a.speech()) {
    checks.push_back([sp] {
      api::GetSpeechResult got = sp->Service->GetSpeech(api::GetSpeechRequest{});
      return std::vector<api::DoctorCheck>{
          checkSpeech(got.Speech != nullptr ? *got.Speech : api::SpeechStatus{})};
    });
  }
  if (std::shared_ptr<HarnessConnect> k = a.opt().HarnessConnect) {
    checks.push_back([k] { return std::vector<api::DoctorCheck>{checkConnect(*k)}; });
  }
  return checks;
}

}  // namespace quav::daemon
