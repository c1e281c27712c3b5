// The records the optional adapter capabilities take and give: knowledge of an agent program
// that lives outside any run (subagents, titles, transcripts, models, skills, profiles).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"

namespace quav::session::harness {

// Values that may be any JSON value are kept as their JSON text, so numbers keep their exact
// lexemes on the way through.
using JSONValues = std::map<std::string, std::string>;

// What Subagents and ConversationTitle are given.
struct ActivitySpec {
  std::string Conversation;                // the native conversation id
  std::string Directory;                   // the session's working folder
  std::map<std::string, std::string> Env;  // the harness's environment (locates the agent's home)
  bool Live = false;  // the runtime is starting or ready, so the transcript may still grow
  bool operator==(const ActivitySpec&) const = default;
};

// One transcript file the agent keeps.
struct HistoryFile {
  std::string Path;  // below the history root
  int64_t Size = 0;
  base::Time Modified{};
  bool operator==(const HistoryFile&) const = default;
};

enum HistoryState : int {
  HistoryReplied = 1,  // the turn ended with a reply
  HistoryNoReply = 2,  // it ended without one; Error says why
};

struct HistoryTurn {
  std::string NativeID;
  std::string Person;  // the person's prompt
  std::string Agent;   // the agent's reply texts joined with blank lines
  base::Time Started{};
  base::Time Ended{};
  HistoryState State = HistoryReplied;
  std::string Error;  // "interrupted", the agent's error text, or "no reply"
  bool operator==(const HistoryTurn&) const = default;
};

// A short fixed phrase ("not a record", "turn with no end", ...), passed on unchanged.
using GapReason = std::string;

// A transcript line that could not be read as part of a turn.
struct HistoryGap {
  int Line = 0;  // counted from 1
  GapReason Reason;
  bool operator==(const HistoryGap&) const = default;
};

// One past conversation read from a transcript for import.
struct History {
  std::string Harness;  // the adapter the transcript belongs to
  std::string Conversation;
  std::string Cwd;
  std::string Title;
  base::Time Started{};
  std::string Version;
  std::string Model;
  std::vector<HistoryTurn> Turns;
  std::vector<HistoryGap> Gaps;
  bool operator==(const History&) const = default;
};

// What ListModels gives; never an error. Status "configured" with no Models means that no list
// is known.
struct ModelList {
  std::vector<std::string> Models;
  std::map<std::string, std::string> Labels;  // model id to display name
  std::string Default;
  std::string Status;  // configured, listed, partial
  std::string Reason;  // why the list is what it is, for the person
  bool operator==(const ModelList&) const = default;
};

// What ReadProfiles reads.
struct ProfileSource {
  std::string Text;       // an uploaded settings or configuration text
  std::string AuthText;   // an uploaded credentials text
  bool Uploaded = false;  // read Text and AuthText; otherwise the agent's own files
  std::string FileName;
  bool operator==(const ProfileSource&) const = default;
};

// A setting left out, with the reason.
struct ProfileDrop {
  std::string Key;     // dotted path
  std::string Reason;  // a sentence for the person
  bool operator==(const ProfileDrop&) const = default;
};

// A profile to store.
struct ProfileBody {
  JSONValues Settings;
  JSONValues Auth;
  std::string Config;  // configuration text
  std::map<std::string, std::string> Env;
  bool operator==(const ProfileBody&) const = default;
};

// One profile that could be imported.
struct ProfileCandidate {
  std::string ID;  // named again when importing
  std::string Kind;
  std::string Name;
  std::string Blocked;  // when set, why it cannot be imported; shown, refused on import
  std::string BaseURL;
  std::map<std::string, std::string> Models;  // by the setting that names them
  bool HasSecret = false;
  std::string SecretHint;    // MaskSecret of the credential
  std::string SecretSource;  // setting path
  std::string EnvVar;
  std::vector<std::string> OptIns;
  std::map<std::string, std::string> OptInWarnings;
  std::vector<std::string> Unvalidated;
  std::vector<std::string> Warnings;
  std::vector<ProfileDrop> Dropped;
  // Makes the profile to store: whether to take the credential, the opt-ins chosen.
  std::function<ProfileBody(bool take_secret, const std::vector<std::string>& opt_ins)> Build;
};

struct ProfileRead {
  std::string Origin;  // a file path, or "uploaded"
  std::vector<ProfileCandidate> Candidates;
  std::vector<ProfileDrop> Dropped;  // settings of the source as a whole left out
};

// One skill the agent reads.
struct Skill {
  std::string Name;
  std::string Description;
  std::string Path;     // display prefix / folder below the skills folder / SKILL.md
  std::string Content;  // the whole file; empty when it was not read
  std::string Error;    // why it was not read
  bool operator==(const Skill&) const = default;
};

// What ReadSkills gives.
struct SkillsRead {
  std::string Folder;  // the skills folder read
  std::vector<Skill> Skills;
  bool More = false;  // the list was cut short
  bool operator==(const SkillsRead&) const = default;
};

}  // namespace quav::session::harness
