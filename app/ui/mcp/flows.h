// The flow tools: a Project's flows listed, read, drafted, changed, checked, published, archived
// and scheduled, and their runs started, listed, read and steered. In the session profile a flow
// is reached only in the session's Project and a run only in its Subject; in the secretary's, a
// run of what keeps itself out of memory is given without what it says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/ui/mcp/tool.h"

namespace quav::mcp {

// The session's place for flows and automations: its Project and its Subject, both set.
struct flowScope {
  std::string project{};
  std::string subject{};
};
// Read afresh: refused outside a session and in a session of no Subject.
flowScope flowPlace(const base::Context& ctx, const conn& c);

// The fourteen tools of the session variant when the profile is "session", else the eleven of
// the other. Not wrapped by ownSession: the profile does that.
std::vector<Tool> flowTools(std::string_view profile);

// The workers the secretary's own flow tools share: a new draft and a new run, in the place when
// there is one, else where the arguments say.
Json draftFlow(const base::Context& ctx, const conn& c, const Args& args, const flowScope* place);
Json runFlow(const base::Context& ctx, const conn& c, const Args& args, const flowScope* place);

// The schema property of a flow file, as draft_flow describes it.
Json flowFileProp();
// The inputs argument as the JSON text to send; empty for none.
std::string flowInputs(const Args& args);
// A record's JSON text as the value it holds, or the text itself when it is no JSON.
Json flowJSON(const std::string& text);

}  // namespace quav::mcp
