// Kept out of memory: an organization whose setting memory.off is "true" keeps what its sessions
// and flow runs say from the secretary, which works across the person's whole account. The
// verdicts are read per project, organization or session (a failed read counts as kept, as
// unknown); the secretary's reads of such a session are refused and its listings stripped, each
// stripped object carrying a kept_out_of_memory note. The session profile's peer tools build
// readers that are always on for their own check of a peer; the person profile is never refused.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/error.h"
#include "app/ui/mcp/tool.h"
#include "base/context.h"

namespace quav::mcp {

// One verdict.
struct keptVerdict {
  bool kept = false;
  bool unknown = false;  // it could not be read: counts as kept
  std::string org{};     // the organization as the host named it; may be empty

  // What stands for a kept-out session's title.
  std::string name(std::string_view session) const;
  // The kept_out_of_memory object of stripped content.
  Json note() const;
  // The refusal of reading that session.
  client::Error refusal(std::string_view session) const;
};

// One call's verdicts, each project and organization asked once. A reader that is off answers
// every verdict: not kept.
class keptReader {
 public:
  keptReader(const conn& c, bool on) : c_(c), on_(on) {}

  keptVerdict project(const base::Context& ctx, const std::string& id);
  keptVerdict org(const base::Context& ctx, const std::string& id);
  // The verdict of the session's project.
  keptVerdict session(const base::Context& ctx, const std::string& id);

 private:
  const conn& c_;
  bool on_;
  std::map<std::string, keptVerdict, std::less<>> projects_;
  std::map<std::string, keptVerdict, std::less<>> orgs_;
};

// A reader that is on exactly in the secretary profile.
keptReader newKeptReader(const conn& c);

// A session's project: the host's own record, else the account copy's. Not found (both refuse
// NOT_FOUND or FAILED_PRECONDITION) gives found false; another failure is thrown.
struct sessionPlace {
  std::string project{};
  bool found = false;
};
sessionPlace sessionProject(const base::Context& ctx, const conn& c, const std::string& id);

// In the secretary profile, throws the refusal of reading a kept-out session.
void refuseKept(const base::Context& ctx, const conn& c, const std::string& session);

// Strips the holder of a session object (under "session") whose project is kept out, keeping
// those keys beside the new session object and its note; whether it did.
bool redactHolder(const base::Context& ctx, keptReader& reader, Json& holder,
                  const std::vector<std::string>& keep);
// The secretary's answers stripped in place: a moved session, the waiting list, the inbox.
void redactMoved(const base::Context& ctx, const conn& c, Json& answer);
void redactWaiting(const base::Context& ctx, const conn& c, Json& answer);
void redactInbox(const base::Context& ctx, const conn& c, Json& answer);
// A flow run's view stripped in place under the verdict.
void redactRun(const keptVerdict& verdict, Json& run);
// The verdict of a listing of flow runs: of the flow's project, else of the subject's
// organization.
keptVerdict runsKept(const base::Context& ctx, const conn& c, const std::string& flow,
                     const std::string& subject);

}  // namespace quav::mcp
