// The adapter of the outside agent program `claude`. A run talks to the program over its
// standard input and output in stream-JSON: one JSON object a line each way, conversation events
// from the program and a control protocol in both directions (the adapter asks for settings,
// interrupts and the like; the program asks for permissions and answers to questions). The
// adapter also reads the program's own files: its configuration folder, transcripts, settings,
// skills and profiles.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quav::session::harness::claude {

// The adapter's name in the adapter table.
inline constexpr std::string_view kName = "claude";

inline constexpr base::Sentinel ErrNeedsChannel{"claude: runs only on a structured channel"};
inline constexpr base::Sentinel ErrRunEnded{"claude: the run ended"};

// The effective user id of this process; tests replace it.
using UidFunc = std::function<uid_t()>;

// A plain value: the adapter table holds one with its fields unset. It keeps no state of its
// own; the model list and the transcript readers share caches that live as long as the program.
class Adapter : public harness::Adapter,
                public Versioned,
                public Floored,
                public SkillReader,
                public NativeHooksReader,
                public ModelLister,
                public ProfileImporter,
                public HistoryReader,
                public TitleReader,
                public ActivityReader {
 public:
  // How long a new run's handshake may take; 10 s when not positive.
  base::Duration HandshakeWait{0};
  // Stamps observations and dates model lists; the system clock when unset.
  base::TimeSource* Now = nullptr;
  // The effective user id asked before a bypass start; geteuid when unset.
  UidFunc Euid;

  // ---- the adapter and its runs (adapter.cc) ----
  harness::Features Features() override;
  // Refuses a run request without a line channel (ErrNeedsChannel), a bypass start as root (a
  // Refusal "root_bypass"), and a fork of a conversation the program keeps no transcript of
  // (ErrNoForkRecord); a resume of such a conversation starts a fresh one instead. Otherwise
  // starts the run's read loop and handshake and returns at once.
  std::shared_ptr<Run> Open(const base::Context& ctx, const RunSpec& spec) override;

  std::string Tested() override { return "2.1"; }
  std::vector<std::string> VersionArgs() override { return {"--version"}; }
  std::string Oldest() override { return "2.1.299"; }
  std::string UpdateCommand() override { return "claude update"; }

  // ---- the program's files (files.cc) ----
  // The configuration folder, from this process's environment.
  std::string SkillsRoot() override;
  SkillsRead ReadSkills(const std::string& home) override;
  std::string NativeHooksOff(const base::Context& ctx, const std::string& program,
                             const std::string& dir, const StringMap& env) override;

  // ---- models and profiles (models.cc, profiles.cc) ----
  ModelList ListModels(const base::Context& ctx, const std::string& program, const StringMap& env,
                       const std::optional<Profile>& profile) override;
  ProfileRead ReadProfiles(const StringMap& env, const ProfileSource& source) override;

  // ---- transcripts (history.cc, activity.cc) ----
  std::string HistoryRoot() override;
  std::vector<HistoryFile> HistoryFiles(const std::string& root) override;
  History ReadHistory(const std::string& root, const std::string& path) override;
  std::string ConversationTitle(const base::Context& ctx, const ActivitySpec& spec) override;
  std::vector<harness::Subagent> Subagents(const base::Context& ctx,
                                           const ActivitySpec& spec) override;
};

// The settings document to write for a claude profile: when the profile names its own
// endpoint, key or cloud provider (or a key helper), every model variable the document's env
// lacks is pinned to the profile's value (empty when none) and "model" is set when absent, so
// that nothing of the person's own settings leaks into the profile's runs; otherwise the
// document unchanged. Values are JSON texts.
JSONValues ProfileSettings(const JSONValues& settings, const StringMap& env);

// ---- what the runs of a host that is gone left (adapter.cc) ----
// A run keeps the files it gives the program (the tool servers, the instructions) in a private
// folder of the system's temporary folder, named for the host process that made it
// ("quav-claude-<host identity>-<6 random>", the identity of platform::HostIdentity), and
// removes it as it ends; a host that was killed cannot.
//
// The host identity a folder's name holds; none for a name that is not such a folder's.
std::optional<std::string> LeftBy(std::string_view name);
// Removes the folders of the temporary folder whose host no longer runs (only directories of
// this user's own; the folders of hosts that run, this process among them, stay). The paths
// removed.
std::vector<std::string> SweepLeftFolders();

}  // namespace quav::session::harness::claude
