// What the secretary service is built with: the host's ports and settings (Options), the
// effective choices resolved from them at every use (Choices), how its harness run is launched
// (port::SecretaryAssist), and the words for its state on this host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/secretary/service/ports.h"
#include "app/port/lent.h"
#include "app/port/link.h"
#include "app/port/secretary.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/time.h"
#include "server/api/model/secretary.h"
#include "server/pkg/handover/handover.h"

namespace quav::base {
class TimeSource;
}  // namespace quav::base

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::port {
class HarnessOffers;
class MemoryKeeping;
class ModuleSettings;
class PluginVoice;
class Presence;
class Server;
}  // namespace quav::port

namespace quav::secretary::service {

// A reply's body, in characters after trimming.
inline constexpr size_t kMaxReplyBody = 20000;
// The longest wait of a long poll of the change mark.
inline constexpr int32_t kMaxWaitMs = 30000;
// The account setting that names the device hosting the account's secretary.
inline constexpr char kInboxHost[] = "secretary.inbox_host";
// The purpose of the secretary's own sessions.
inline constexpr char kPurpose[] = "secretary";

// The secretary's effective settings, resolved afresh at every use.
struct Choices {
  std::string Instructions;  // blank: the built-in instructions
  bool Enabled = false;
  std::string Harness;      // empty when no run can start; Unavailable says why
  std::string Unavailable;  // why no run can start, in words for the person
  std::string Model;
  std::string Effort;
  std::string Allow;  // read, local or all
  std::string Profile;
  std::string Mode;
  bool ModeKept = false;  // the harness keeps a conversation's mode: a new mode needs a new one
  base::Duration RotateIdle{};
  base::Duration CompactIdle{};
  base::Duration RecapAfter{};
  int64_t FollowReply = 0;
  base::Duration StallAfter{};
  base::Duration BriefWait{};
  int64_t BatchItems = 0;
  int64_t BatchChars = 0;
  std::vector<std::string> Watch;
  std::string Candidates;
  int64_t CandidateBudget = 0;
  std::string Compact;
  int64_t CompactOver = 0;
  bool StartWithHost = false;
  std::string Spoken;        // empty, with_text or voice_only
  std::string SpokenUnread;  // why the account's voice could not be read; empty when it was
  // Per arrival kind (direct, mention, finished, card): hand or keep; then the rules read first.
  handover::Choices Hand;
  std::vector<handover::Rule> HandRules;
};

// The account's values of the secretary settings, by full name ("secretary.model").
using Values = std::map<std::string, std::string>;

// What the secretary takes of the plugin module, which the host builds after it: lent once that
// module is built and before the secretary starts (Module::TakePlugins), and taken back as it
// closes.
struct FromPlugins {
  // The Feishu plugin's voice settings by account setting name; none: no voice is carried.
  port::Lent<port::PluginVoice> Voice;
};

struct Options {
  port::PurposeSessions* Sessions = nullptr;
  // The account, its chats and inbox, the names of projects and the router's session ops; none:
  // the host has no account service (no inbox, no chat reply requests reach the secretary,
  // projects go unnamed and no work is handed into a Subject).
  port::SecretaryRecords* Records = nullptr;
  port::Server* Server = nullptr;  // where status reports go
  port::SignedIn* Link = nullptr;  // the signed-in login; none without an account link
  store::Store* Store = nullptr;
  base::TimeSource* Now = nullptr;  // nullptr: the system's clock
  base::log::Logger Log{};
  port::ObjectEvents* Objects = nullptr;  // none: the host has no account service
  // This host's secretary settings and its harnesses, that the effective choices are read of
  // over the account's own values (no harnesses: this host has no harness table); the settings
  // not at their defaults are carried to the account once (none: nothing is carried).
  port::ModuleSettings* Settings = nullptr;
  port::HarnessOffers* Harnesses = nullptr;
  // Choices fixed by the caller over the account's own values, in place of those read of the
  // settings; with neither: the fixed choices below.
  std::function<service::Choices(const Values& account)> Choices{};
  bool Enabled = false;
  std::string Harness, Unavailable, Model, Effort, Profile, Mode, Allow;
  bool StartWithHost = false;
  base::Duration RotateIdle{};
  // The secretary's tools by group (own, read, local, answer, others, handover), and all of them.
  std::map<std::string, std::vector<std::string>> Groups{};
  std::vector<std::string> Tools{};
  std::string Dir;  // the secretary's working folder
  // The sentence naming the signed-in person's pronouns, in the host's words (its "people"
  // prompt over the link's signed-in person); none: no sentence.
  std::function<std::string()> People{};
  std::vector<std::string> ToolServer{};  // the tool server's command line; empty for none
  std::map<std::string, std::string> ToolEnv{};
  bool Resident = false;  // a resident host, not one composed for a single command
  // Batch turns, rotation and the voice: the person's presence (anybody holds the host, and when
  // the last client left, with a signal of the next change); none: no recap is ever armed.
  port::Presence* Presence = nullptr;
  // A session's organisation, and whether it keeps itself out of memory; none: no session is.
  port::MemoryKeeping* KeptOut = nullptr;
  const FromPlugins* Plugins = nullptr;  // none: as each of its faces none
  base::Duration VoiceQuiet{};           // 0: 3 s
  base::Duration PromptWait{};           // 0: 60 s
  base::Duration HandoffWait{};          // 0: 180 s
};

// The secretary's state on this host, and why.
struct StateNow {
  api::SecretaryState State = api::SecretaryState::OFF;
  std::string Reason;
};

// The effective choices over the account's own values: the options' function of them, else those
// read of the options' settings and harnesses, else the options' fixed choices.
Choices ChoicesWith(const Options& o, const Values& account);
// The secretary's own instructions under the choices: the person's, or the built-in ones.
std::string OwnInstructions(const Choices& c);
// The sentence naming the signed-in person's pronouns, read afresh; empty for none.
std::string PeopleSentence(const Options& o);
// What a run is told: its own instructions, then the person's sentence when there is one.
std::string Told(std::string own, const std::string& people);
// Whether the chat copy is live, by the records (none: it is); false when it cannot tell.
bool CopyLive(const Options& o);

// "prefix" and the time in UTC as 20240315T091502.123456789.
std::string StampedID(std::string_view prefix, base::Time t);
// The allowed tools of an allow choice: its groups' tools in order.
std::vector<std::string> AllowedTools(const std::map<std::string, std::vector<std::string>>& groups,
                                      std::string_view allow);

}  // namespace quav::secretary::service
