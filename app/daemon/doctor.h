// The doctor checks the host process adds for the modules it assembled, after the host module's
// own: the account, the harnesses, the secretary, speech-to-text and the quav entry of claude
// and codex. Each check reads when the doctor runs and keeps nothing; a failure to read is a
// WARN record with the failure's text, never a failure of the doctor.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quav::api {
struct AccountStatus;
struct DoctorCheck;
struct ListHarnessesResult;
struct Secretary;
struct SpeechStatus;
}  // namespace quav::api

namespace quav::daemon {

class Assembly;
class HarnessConnect;

// One check: the records it gives when the doctor runs it.
using DoctorCheckFunc = std::function<std::vector<api::DoctorCheck>()>;

// The checks of the assembly in their fixed order, each only when its module was built: the
// account (link), harnesses (session), speech, and connect (a HarnessConnect keeper in the
// options). The secretary check joins, third, once the secretary module exists.
std::vector<DoctorCheckFunc> doctorChecks(Assembly& a);

// The account check over the link service's status; resident: this is the resident host, which
// alone holds the device link.
api::DoctorCheck checkAccount(const std::function<api::AccountStatus()>& read, bool resident);
// The finding for a status that could be read.
api::DoctorCheck accountFinding(const api::AccountStatus& s, bool resident);

// One record per harness the session service lists, or one when they cannot be listed;
// built_in: the host runs the built-in harness table, which no file holds.
std::vector<api::DoctorCheck> checkHarnesses(const std::function<api::ListHarnessesResult()>& list,
                                             bool built_in);

// The secretary check over this device's secretary record.
api::DoctorCheck checkSecretary(const std::function<api::Secretary()>& read);
// The finding for a record that could be read.
api::DoctorCheck secretaryFinding(const api::Secretary& s);

// The speech check over the speech service's status, which always answers.
api::DoctorCheck checkSpeech(const api::SpeechStatus& s);

// The connect check: a refresh of the keeper (which waits for a running pass), then what it
// found.
api::DoctorCheck checkConnect(HarnessConnect& keeper);

// The fix for the foreign entries of these harnesses, or for a stale entry when there is none.
std::string connectFix(const std::vector<std::string>& foreign, bool stale);

}  // namespace quav::daemon
