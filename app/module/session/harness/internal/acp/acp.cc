#include "app/module/session/harness/internal/acp/acp.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace quav::session::harness::acp {

namespace {

using nlohmann::json;

// Nothing when the text is not JSON.
std::optional<json> Read(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The member as a string: absent or null is empty, any other kind does not read.
std::optional<std::string> Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string RequestID(std::string_view raw) {
  std::optional<json> j = Read(raw);
  if (j && j->is_string()) return "s:" + j->get<std::string>();
  return "n:" + std::string(raw);
}

std::string ContentText(std::string_view block) {
  std::optional<json> j = Read(block);
  if (!j || !j->is_object()) return {};
  std::optional<std::string> type = Str(*j, "type");
  std::optional<std::string> text = Str(*j, "text");
  if (!type || !text || *type != "text") return {};
  return *text;
}

std::string ContentsText(std::string_view list) {
  std::optional<json> j = Read(list);
  if (!j || !(j->is_array() || j->is_null())) return {};
  std::vector<std::string> texts;
  for (const auto& item : *j) {
    if (!item.is_object() && !item.is_null()) return {};
    if (item.is_null()) continue;
    std::optional<std::string> type = Str(item, "type");
    if (!type) return {};
    if (*type != "content") continue;
    auto content = item.find("content");
    if (content == item.end()) continue;
    std::string text = ContentText(content->dump());
    if (!text.empty()) texts.push_back(std::move(text));
  }
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::string FirstLine(std::string_view text) {
  text = base::TrimUnicodeSpace(text);
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace quav::session::harness::acp
