// The adapter of the outside agent program `codex`. A run starts the program as "codex
// app-server" and speaks JSON-RPC 2.0 with it, one message a line, on its standard input and
// output: the adapter opens, resumes or forks a thread, starts turns, holds the program's
// approval requests and questions for the person, stops turns, follows the thread's goal and
// answers the adapter's own slash commands by asking the app server. The adapter also reads the
// program's own files under its home folder: rollouts for history import and sub-agent activity,
// the session index for titles, skills, config.toml and auth.json for model lists and profiles.
#pragma once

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
#include "server/pkg/settings/settings.h"

namespace quav::session::harness::codex {

// The adapter's name in the adapter table.
inline constexpr std::string_view kName = "codex";

inline constexpr base::Sentinel ErrNeedsChannel{"codex: runs only on a structured channel"};

// A plain value: the adapter table holds one with its fields unset, so every default applies.
// It keeps no state of its own; the model list and the rollout readers share caches that live
// as long as the program.
class Adapter : public harness::Adapter,
                public Versioned,
                public ModelLister,
                public HistoryReader,
                public TitleReader,
                public SkillReader,
                public ActivityReader,
                public ProfileImporter {
 public:
  // How long each request to the program waits for its answer; 10 s when not positive.
  base::Duration Start{0};
  // Stamps observations, times the run's waits and dates model lists; the system clock when
  // unset.
  base::TimeSource* Now = nullptr;

  // ---- the adapter and its runs (adapter.cc) ----
  harness::Features Features() override;
  // Refuses a spec without a line channel (ErrNeedsChannel), a fork of a conversation the
  // program surely keeps no rollout of (ErrNoForkRecord) and a working folder that cannot serve
  // (workdir::Check's failure); a resume of a conversation whose rollout is surely gone starts a
  // new thread instead. Otherwise starts the run's read task and start-up and returns at once.
  std::shared_ptr<Run> Open(const base::Context& ctx, const RunSpec& spec) override;

  std::string Tested() override { return "0.162"; }
  std::vector<std::string> VersionArgs() override { return {"--version"}; }

  // ---- models (models.cc) ----
  ModelList ListModels(const base::Context& ctx, const std::string& program, const StringMap& env,
                       const std::optional<Profile>& profile) override;

  // ---- rollouts, titles and skills (history.cc) ----
  std::string HistoryRoot() override;
  std::vector<HistoryFile> HistoryFiles(const std::string& root) override;
  History ReadHistory(const std::string& root, const std::string& path) override;
  std::string ConversationTitle(const base::Context& ctx, const ActivitySpec& spec) override;
  std::string SkillsRoot() override;
  SkillsRead ReadSkills(const std::string& home) override;

  // ---- sub-agent activity (activity.cc) ----
  std::vector<harness::Subagent> Subagents(const base::Context& ctx,
                                           const ActivitySpec& spec) override;

  // ---- profile import (profiles.cc) ----
  ProfileRead ReadProfiles(const StringMap& env, const ProfileSource& source) override;
};

// The settings module "codex", declared once: one retired field that nothing reads.
const std::shared_ptr<const settings::Module>& Settings();

}  // namespace quav::session::harness::codex
