// The readers of a call's arguments, the command ids, the raw calls and the conversions of
// answers and failures.
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/mcp/person_names.h"
#include "app/ui/mcp/tool.h"
#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/utf8.h"
#include "server/api/model/common.h"

namespace quav::mcp {
namespace {

const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}

std::string Trim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The decimal text of a number's integer part.
std::string IntegerText(double d) {
  const double t = std::trunc(d);
  if (t >= -9.2233720368547758e18 && t < 9.2233720368547758e18) {
    return std::to_string(static_cast<int64_t>(t));
  }
  return fmt::format("{:.0f}", t);
}

std::mutex random_mu;  // guards random_source
RandomSource random_source;

}  // namespace

Args::Args(const Json& arguments) : j_(arguments.is_object() ? arguments : EmptyObject()) {}

const Json* Args::get(std::string_view name) const {
  auto it = j_.find(name);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Args::has(std::string_view name) const { return j_.find(name) != j_.end(); }

std::string Args::str(std::string_view name) const {
  const Json* v = get(name);
  if (v == nullptr) return "";
  if (v->is_string()) return Trim(v->get_ref<const std::string&>());
  if (v->is_number()) return IntegerText(v->get<double>());
  return "";
}

std::string Args::need(std::string_view name) const {
  std::string s = str(name);
  if (s.empty()) throw base::Error(fmt::format("{} is required", name));
  return s;
}

int64_t Args::Int(std::string_view name, int64_t def, int64_t lo, int64_t hi) const {
  const Json* v = get(name);
  if (v == nullptr) return def;
  if (v->is_number()) {
    const double d = v->get<double>();
    if (d == std::trunc(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi) &&
        d < 9.2233720368547758e18) {
      const auto n = static_cast<int64_t>(d);
      if (n >= lo && n <= hi) return n;
    }
  }
  throw base::Error(fmt::format("{} must be a whole number, {} to {}", name, lo, hi));
}

std::vector<std::string> Args::strs(std::string_view name) const {
  std::vector<std::string> out;
  const Json* v = get(name);
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const Json& item : *v) {
      if (!item.is_string()) continue;
      std::string s = Trim(item.get_ref<const std::string&>());
      if (!s.empty()) out.push_back(std::move(s));
    }
  } else if (v->is_string()) {
    std::string s = Trim(v->get_ref<const std::string&>());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string Args::card() const {
  const Json* v = get("card");
  if (v == nullptr) return "";
  if (v->is_object()) return ToJSON(*v, false);
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (base::TrimUnicodeSpace(s).empty()) return "";
    try {
      ReadTree(s, true);
      return s;
    } catch (const base::json::SyntaxError&) {
    }
  }
  throw base::Error("card: an Adaptive Card as a JSON object");
}

void FillRandom(void* buf, size_t n) {
  {
    std::lock_guard lock(random_mu);
    if (random_source) return random_source(buf, n);
  }
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoError("getrandom", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard lock(random_mu);
  random_source = std::move(source);
}

namespace {

std::string RandomHexOf(size_t bytes) {
  std::string raw(bytes, '\0');
  FillRandom(raw.data(), raw.size());
  return base::Hex(raw);
}

}  // namespace

std::string commandID(std::string_view prefix) { return std::string(prefix) + RandomHexOf(8); }

std::shared_ptr<api::WriteMeta> writeCommand(const Args& args) {
  auto meta = std::make_shared<api::WriteMeta>();
  meta->CommandID = args.str("command_id");
  if (meta->CommandID.empty()) meta->CommandID = "mcp-" + RandomHexOf(16);
  return meta;
}

Json post(const base::Context& ctx, const conn& c, std::string_view path, Json body) {
  if (!body.is_object()) body = Json::object();
  body["write_meta"] = Json{{"command_id", commandID("mcp-")}};
  std::string answer = c.Client->DoJSON(ctx, "POST", path, {}, ToJSON(body, false));
  return namePeople(ctx, c, ReadTree(answer, false));
}

Json get(const base::Context& ctx, const conn& c, std::string_view path,
         const client::Query& query) {
  std::string answer = c.Client->DoJSON(ctx, "GET", path, query, std::nullopt);
  return namePeople(ctx, c, ReadTree(answer, false));
}

std::string describe(const client::Error& e) {
  std::string text = base::AsciiLower(api::String(e.Code()));
  for (char& ch : text) {
    if (ch == '_') ch = ' ';
  }
  text += ": " + e.Message();
  if (!e.Field().empty()) text += " (" + e.Field() + ")";
  return text;
}

std::string errText(const std::exception& e) {
  if (const auto* host = base::As<client::Error>(e)) return describe(*host);
  return e.what();
}

Json result(const Json& answer, const std::exception_ptr& failure) {
  Json item = {{"type", "text"}};
  if (failure) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = errText(e);
    } catch (...) {
      text = base::TextOf(failure);
    }
    item["text"] = std::move(text);
    return Json{{"content", Json::array({item})}, {"isError", true}};
  }
  item["text"] = ToJSON(answer, true);
  return Json{{"content", Json::array({item})}};
}

client::Error hostError(api::Code code, std::string field, std::string message) {
  api::Error wire;
  wire.Code = code;
  wire.Message = std::move(message);
  if (!field.empty()) wire.Field = std::move(field);
  return client::Error(wire, 0, "");
}

bool isCode(const std::exception& e, api::Code code) {
  const auto* host = base::As<client::Error>(e);
  return host != nullptr && host->Code() == code;
}

bool notFound(const std::exception& e) {
  return isCode(e, api::Code::NOT_FOUND) || isCode(e, api::Code::FAILED_PRECONDITION);
}

Json Schema(Json properties, std::vector<std::string> required) {
  if (!properties.is_object()) properties = Json::object();
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

Json Prop(std::string_view type, std::string_view description) {
  Json p = {{"type", type}};
  if (!description.empty()) p["description"] = description;
  return p;
}

}  // namespace quav::mcp
