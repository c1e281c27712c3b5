#include "app/module/session/dal/conversation_columns.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quav::session::dal::columns {

nlohmann::json ParseJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) return j;
  // Our own reader words the fault plainly ("invalid character 'x' looking for beginning of
  // value"); it throws at the fault.
  base::json::Reader reader(text);
  while (reader.Next() != base::json::Token::kEnd) {
  }
  // The reader accepts what the parser refused: a string that is not UTF-8.
  throw base::Error("invalid UTF-8 in JSON text");
}

std::string TextMember(const nlohmann::json& o, const char* key, size_t index) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) throw base::Error(fmt::format("element {}: {} is not a text", index, key));
  return it->get<std::string>();
}

bool BoolMember(const nlohmann::json& o, const char* key, size_t index) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    throw base::Error(fmt::format("element {}: {} is not true or false", index, key));
  }
  return it->get<bool>();
}

std::vector<std::string> TextArray(const nlohmann::json& j, std::string_view what) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) throw base::Error(fmt::format("{} is not a list", what));
  for (const auto& e : j) {
    if (!e.is_string()) throw base::Error(fmt::format("{} holds a value that is not a text", what));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace quav::session::dal::columns
