/*
 * Turns the texts of a draft profile into the form a harness run takes. DraftProfile parses
 * settings and auth through draftTable and ObjectMembers, submits the result to CheckProfile, and
 * only then builds the overlay that auth or config calls for. An absent or blank part is skipped,
 * while a malformed or refused one throws.
 */
#include "app/module/session/profile_draft.h"

#include <exception>
#include <string>
#include <utility>

#include "app/module/session/profile.h"
#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "server/api/model/session.h"

namespace quav::session {

std::optional<harness::JSONValues> ObjectMembers(std::string_view text) {
  try {
    base::json::Reader r(text);
    if (r.Next() != base::json::Token::kBeginObject) return std::nullopt;
    harness::JSONValues out;
    while (r.Next() == base::json::Token::kString) {
      std::string key = r.Str();
      // The value's text runs from after the member's colon to where skipping it stops.
      size_t from = r.Offset();
      r.SkipValue();
      std::string_view raw = text.substr(from, r.Offset() - from);
      // In a slice such as : "x:y" the first colon is the separator and the later one belongs to
      // the value. With no colon, npos + 1 wraps to 0 and nothing is cut.
      const size_t colon = raw.find(':');
      raw.remove_prefix(colon + 1);
      out[std::move(key)] = std::string(base::TrimUnicodeSpace(raw));
    }
    // Text after the closing brace, as in {} {}, disqualifies the whole input.
    if (r.Next() != base::json::Token::kEnd) return std::nullopt;
    return out;
  } catch (const base::json::SyntaxError&) {
    return std::nullopt;
  }
}

std::optional<harness::JSONValues> draftTable(std::string_view part,
                                              const std::optional<std::string>& text) {
  if (!text || base::TrimUnicodeSpace(*text).empty()) return std::nullopt;
  std::optional<harness::JSONValues> members = ObjectMembers(*text);
  // Blank text has already returned, so this covers broken JSON and other kinds alike: null and []
  // both throw.
  if (!members) throw base::Error("the draft's " + std::string(part) + " is not a JSON object");
  return members;
}

std::optional<harness::Profile> DraftProfile(const std::string& harness, const std::string& adapter,
                                             const api::ProfileDraft* draft) {
  Profile p;
  if (draft != nullptr) {
    if (auto s = draftTable("settings", draft->Settings)) p.Settings = std::move(*s);
    if (auto a = draftTable("auth", draft->Auth)) p.Auth = std::move(*a);
    p.Config = draft->GetConfig();
    p.Env = draft->GetEnv();
  }
  // Nothing laid on: the harness is asked on its own configuration.
  if (p.Empty()) return std::nullopt;
  CheckProfile(p, harness, "draft", adapter);

  harness::Profile run;
  run.Name = "draft";
  run.Settings = p.Settings;
  run.Env = p.Env;
  if (!p.Auth.empty() || !p.Config.empty()) {
    try {
      auto overlay = p.CodexOverlay("draft");
      run.Config = std::move(overlay.Overrides);
      // Replaces the p.Env copied above; without auth or config that copy stands.
      run.Env = std::move(overlay.Env);
    } catch (const std::exception& e) {
      throw base::Error(std::string("the draft: ") + e.what(), std::current_exception());
    }
  }
  return run;
}

}  // namespace quav::session
