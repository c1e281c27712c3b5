// People in results: account ids ("ac_" and 32 lower-case hex digits) written as user names
// before a result is worded for a person, so that no renderer looks anyone up itself.
//
// namePeople walks the result twice over the record model's descriptions: once to gather the
// ids, once to write the names, with one batched lookup through the host between them (100 ids
// a request). A field whose JSON name ends in "id" or "ids" keeps a bare id, so that ids stay
// usable where the record names them as ids; an id followed by ":" and a qualifier is named
// there too. Mentions "<@ac_...>" inside a longer text become "@" and the name. A person the
// host does not name reads "someone". Values more than 16 steps deep are left alone.
//
// It runs only for words on a terminal; JSON output keeps the ids.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/command.h"

namespace quav::api::model {
struct RecordDesc;
}  // namespace quav::api::model

namespace quav::cli {

// The name of an account id; empty when there is none.
using nameFn = std::function<std::string(const std::string& id)>;

// The text with people named under the field (or map key) `name`; nothing when it stays.
std::optional<std::string> named(std::string_view text, std::string_view name, const nameFn& fn);

// Rewrites every text of rec (a record of type desc) through named, depth counted from the
// reference that holds the record (0).
void walkPeople(const api::model::RecordDesc& desc, void* rec, const nameFn& fn);

// The user names of the ids through the reader's host client (none without one); a batch the
// host cannot answer leaves its ids out.
std::map<std::string, std::string> usernames(const reader& rd, const std::vector<std::string>& ids);

// Writes the user names of the people the result names into it; "someone" for those the host
// does not name. No request is made when the result names nobody.
void namePeople(const reader& rd, result& res);

}  // namespace quav::cli
