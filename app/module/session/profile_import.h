// The import of harness profiles: the profiles a harness program's own configuration holds,
// read through its adapter, shown as candidates for session.profiles and written into it on
// request. A preview writes nothing; an import reads the source again, checks each choice
// against the fingerprint its preview showed, and writes the harness's entry of the table
// through the host's settings write at the revision it read (once more after a conflict).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/profile.h"
#include "app/module/session/service/ports.h"
#include "app/port/host.h"
#include "app/port/lent.h"
#include "base/clock.h"
#include "base/context.h"

namespace quav::api {
struct ProfileImportSource;
}  // namespace quav::api

namespace quav::session {

// What the importer works over; the session module fills it from the service's options.
struct ProfileImporterOptions {
  // The configured harnesses; none on a host without a harness table.
  harness::Table* Harnesses = nullptr;
  const harness::Adapters* Adapters = nullptr;
  // The current JSON text of session.profiles and the configuration revision it was read at;
  // throws when it cannot be read. Unset: imports are refused.
  std::function<std::pair<std::string, std::string>()> ProfileTable;
  // Where a new JSON text of session.profiles is written. Unset: imports are refused.
  port::ProfileTableWrites* SetProfileTable = nullptr;
  // Stamps the receipts; the system clock when none.
  base::TimeSource* Now = nullptr;
};

class ProfileImporter : public service::ProfileImporter {
 public:
  explicit ProfileImporter(ProfileImporterOptions opt);

  // Takes no lock and writes nothing; a source the adapter cannot read shows in `error`.
  api::PreviewProfileImportResult Preview(const base::Context& ctx,
                                          const api::PreviewProfileImportRequest& req) override;
  // Writes only session.profiles; every refusal comes before the write.
  api::ImportProfilesResult Import(const base::Context& ctx,
                                   const api::ImportProfilesRequest& req) override;
  // Where session.profiles is written from now on (ProfileImporterOptions::SetProfileTable), for
  // a writer made after the importer: lent before any import is asked, until the lender takes it
  // back; imports are refused then.
  void TakeWrites(port::ProfileTableWrites* write, port::Lender& from) { write_.Lend(write, from); }

  // One candidate worked out against the harness's saved profiles.
  struct Prepared {
    harness::ProfileCandidate c;
    std::string name;  // the profile name it would be saved under
    std::string adapter;
    int status = 0;                           // an api::ProfileImportStatus
    std::string blocked;                      // why it cannot be imported; empty when it can
    Profile preview;                          // with its secret, without opt-ins, sanitized
    Profile full;                             // with its secret and every opt-in, sanitized
    std::vector<harness::ProfileDrop> drops;  // what sanitizing `full` removed
    std::vector<std::string> differs;         // flattened keys where preview differs from the saved
    std::string fingerprint;
  };

 private:
  struct Source {
    harness::Info info;
    harness::ProfileRead read;
    std::vector<Prepared> prepared;
    std::string bad;  // why the adapter could not read the source; empty when it could
  };
  struct Planned {
    std::string candidate_id;
    std::string name;  // the choice's own name, trimmed; empty: the candidate's
    int on_conflict = 0;
    const Prepared* w = nullptr;
    Profile body;
  };
  struct Applied {
    std::vector<std::pair<std::string, std::string>> names;  // candidate id, final name
    std::vector<int> outcomes;                               // api::ProfileOutcome each
    ProfileMap profiles;
    bool changed = false;
  };

  Source readSource(const std::string& harness_name, const api::ProfileImportSource* src);
  std::pair<ProfileTable, std::string> readTable();
  Applied apply(const std::vector<Planned>& planned, const ProfileMap& saved,
                const harness::Info& info);

  harness::Table* const harnesses_;
  const harness::Adapters* const adapters_;
  const std::function<std::pair<std::string, std::string>()> table_;
  port::Lent<port::ProfileTableWrites> write_;
  base::TimeSource* const now_;
  // Makes the table read, the apply and the write of imports one at a time, so that two
  // imports never write from one revision. Guards no data; held across the settings calls,
  // which take no lock of the session module.
  std::mutex mu_;
};

// ---- the pieces of an import, pure functions of their arguments ----

// The profile with the environment variables a profile may not set removed (from the
// settings' env object, then from env), and what was removed.
std::pair<Profile, std::vector<harness::ProfileDrop>> sanitize(Profile p);
// The same content, whatever the layout: JSON members in any order, numbers by value, TOML
// configs that say the same.
bool sameProfile(const Profile& a, const Profile& b);
bool sameConfig(const std::string& a, const std::string& b);
// A config's leaves by dotted path, each as JSON; one pair of the empty path and the text
// itself when the text is blank or does not read as TOML.
std::map<std::string, std::string> configKeys(const std::string& config);
// The first saved profile in name order that is the same as p.
std::optional<std::string> sameNamed(const ProfileMap& saved, const Profile& p);
// A profile's flattened keys (settings.env.NAME, settings.KEY, auth.KEY, config[.PATH],
// env.NAME), each with its JSON.
std::map<std::string, std::string> keysOf(const Profile& p);
// Keys where a and b differ or that only one has, in byte order.
std::vector<std::string> diffKeys(const Profile& a, const Profile& b);
std::vector<std::string> keptKeys(const Profile& p);
// An adapter's suggested name made a profile name.
std::string profileNameOf(std::string_view suggestion);
// The name with "-2", "-3", ... so that it is not taken, within 64 characters.
std::string freeName(const std::string& name, const std::function<bool(const std::string&)>& taken);
// The candidate's fingerprint: SHA-256 of the harness, the candidate id and the full profile.
std::string fingerprint(const std::string& harness, const std::string& id, const Profile& full);
// The whole table as JSON, harnesses and profiles in byte order.
std::string tableText(const ProfileTable& table);

}  // namespace quav::session
