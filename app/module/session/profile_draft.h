// Profile drafts: a harness profile that a person is still editing, made into the run profile a
// model listing is asked with, in memory only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/harness.h"

namespace quav::api {
struct ProfileDraft;
}  // namespace quav::api

namespace quav::session {

// The run profile of a draft (named "draft", with no settings file), or none when the draft
// lays nothing on. Throws a base::Error whose text is the sentence the person is shown: a part
// that is not a JSON object, the profile check's refusal, or "the draft: " and the Codex
// overlay's. A null draft is an empty one. Fits service::Options::ProfileDraft.
std::optional<harness::Profile> DraftProfile(const std::string& harness, const std::string& adapter,
                                             const api::ProfileDraft* draft);

// A draft's settings or auth text (`part` names which) as a JSON object's members; none when
// the text is absent or blank. Throws "the draft's <part> is not a JSON object".
std::optional<harness::JSONValues> draftTable(std::string_view part,
                                              const std::optional<std::string>& text);

// The members of a JSON object, each value kept as its JSON text (numbers as written); none
// when the text is not one JSON object. A later member of a name replaces an earlier one.
std::optional<harness::JSONValues> ObjectMembers(std::string_view text);

}  // namespace quav::session
