// People in results: account ids written as user names before a result is worded for a person,
// so that no renderer looks anyone up itself. The rules and the lookup are the host client's
// (app/pkg/client/people.h); this walks the result over the record model's descriptions, with one
// batched lookup through the host (100 ids a request). Values more than 16 steps deep are left
// alone.
//
// It runs only for words on a terminal; JSON output keeps the ids. A renderer that compares
// people compares them as the host sent them (result::asSent), since two people the host does not
// name both read "someone".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/people.h"
#include "app/ui/cli/command.h"

namespace quav::api::model {
struct RecordDesc;
}  // namespace quav::api::model

namespace quav::cli {

// The name of an account id; empty when there is none.
using nameFn = client::NameOf;

// Every text of rec (a record of type desc) with the field's name (or the map key) that holds it,
// depth counted from the reference that holds the record (0).
client::Texts recordTexts(const api::model::RecordDesc& desc, void* rec);

// Rewrites every text of rec through client::NamedText.
void walkPeople(const api::model::RecordDesc& desc, void* rec, const nameFn& fn);

// The user names of the ids through the reader's host client (none without one); a batch the
// host cannot answer leaves its ids out.
std::map<std::string, std::string> usernames(const reader& rd, const std::vector<std::string>& ids);

// Writes the user names of the people the result names into it; "someone" for those the host
// does not name. No request is made when the result names nobody. What it changed is kept in
// res.unnamed.
void namePeople(const reader& rd, result& res);

}  // namespace quav::cli
