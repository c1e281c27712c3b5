/*
 * Walks a JSON tree and hands each string to the client's people rules by mutable reference, so
 * names are written into the tree itself. Both entry points go through the same walk and differ in
 * where names come from: a function of the caller's, or the host's user names.
 */
#include "app/ui/mcp/person_names.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"

namespace quav::mcp {
namespace {

void EachText(Json& value, std::string_view key, const client::TextVisit& visit) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) EachText(it.value(), it.key(), visit);
  } else if (value.is_array()) {
    for (Json& item : value) EachText(item, key, visit);
  } else if (value.is_string()) {
    visit(value.get_ref<std::string&>(), key);
  }
}

client::Texts TextsOf(Json& value, std::string_view key) {
  // Holds references only: the value and the key's characters must outlive the returned function.
  return [&value, key](const client::TextVisit& visit) { EachText(value, key, visit); };
}

}  // namespace

void walkPeople(Json& value, std::string_view key, const client::NameOf& replace) {
  client::NameTexts(TextsOf(value, key), replace);
}

Json namePeople(const base::Context& ctx, const conn& c, Json answer) {
  if (answer.is_null() || c.Client == nullptr) return answer;
  client::NamePeople(TextsOf(answer, ""), [&](const std::vector<std::string>& ids) {
    return c.Client->Usernames(ctx, ids);
  });
  return answer;
}

}  // namespace quav::mcp
