#include "app/internal/httpapi/bind.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/access.h"
#include "server/api/model/codec.h"
#include "server/api/routes/routes.h"

namespace quav::httpapi {
namespace {

namespace model = api::model;
using model::Kind;

// Why a value does not fit its field; becomes the detail of "host.query_value_bad".
struct Misfit {
  std::string detail;
};

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A decimal or hexadecimal ("0x") floating-point number with an optional sign, "inf",
// "infinity" or "nan" in any case; none for a number beyond the range of a double.
std::optional<double> ParseFloat(std::string_view s) {
  bool negative = false;
  std::string_view rest = s;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  auto format = std::chars_format::general;
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    rest.remove_prefix(2);
    format = std::chars_format::hex;
  }
  double x = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), x, format);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return negative ? -x : x;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The number 0 to 255 whose name is exactly the text; a larger number only comes as digits.
std::optional<int64_t> EnumByName(const model::EnumDesc* e, std::string_view text) {
  if (e == nullptr || text.empty()) return std::nullopt;
  for (int64_t n = 0; n <= 255; ++n) {
    if (e->NameOf(n) == text) return n;
  }
  return std::nullopt;
}

std::string KindName(Kind kind, const model::FieldDesc& f) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kI8:
      return "int8";
    case Kind::kI32:
      return "int32";
    case Kind::kI64:
      return "int64";
    case Kind::kDouble:
      return "float64";
    case Kind::kBinary:
      return "binary";
    case Kind::kEnum:
      return std::string(f.enumeration()->name());
    case Kind::kRecord:
      return std::string(f.record()->name());
    case Kind::kMap:
      return "map[string]" + KindName(f.elem, f);
    case Kind::kList:
      return "[]" + KindName(f.elem, f);
    case Kind::kNone:
      break;
  }
  return "value";
}

// Sets v, the storage of one scalar of the kind, from the last of the values.
void SetScalar(Kind kind, const model::FieldDesc& f, void* v,
               const std::vector<std::string_view>& values) {
  std::string_view last = values.back();
  switch (kind) {
    case Kind::kString:
      *static_cast<std::string*>(v) = std::string(last);
      return;
    case Kind::kBool: {
      std::optional<bool> b = ParseBool(last);
      if (!b) throw Misfit{fmt::format("{} is not true or false", base::Quote(last))};
      *static_cast<bool*>(v) = *b;
      return;
    }
    case Kind::kI8:
    case Kind::kI32:
    case Kind::kI64:
    case Kind::kEnum: {
      std::optional<int64_t> n = base::ParseDecimal<int64_t>(last);
      if (!n && kind == Kind::kEnum) n = EnumByName(f.enumeration(), last);
      if (!n) throw Misfit{fmt::format("{} is not a number", base::Quote(last))};
      if ((kind == Kind::kI8 && (*n < INT8_MIN || *n > INT8_MAX)) ||
          (kind == Kind::kI32 && (*n < INT32_MIN || *n > INT32_MAX))) {
        throw Misfit{fmt::format("{} is out of range", last)};
      }
      if (kind == Kind::kI8) {
        *static_cast<int8_t*>(v) = static_cast<int8_t>(*n);
      } else if (kind == Kind::kI32) {
        *static_cast<int32_t*>(v) = static_cast<int32_t>(*n);
      } else if (kind == Kind::kI64) {
        *static_cast<int64_t*>(v) = *n;
      } else {
        // An enumeration's storage is its 64-bit underlying type.
        int64_t number = *n;
        std::memcpy(v, &number, sizeof number);
      }
      return;
    }
    case Kind::kDouble: {
      std::optional<double> x = ParseFloat(last);
      if (!x) throw Misfit{fmt::format("{} is not a number", base::Quote(last))};
      *static_cast<double*>(v) = *x;
      return;
    }
    default:
      throw Misfit{fmt::format("{} cannot be given in a query", KindName(kind, f))};
  }
}

bool Scalar(Kind k) { return (k >= Kind::kString && k <= Kind::kDouble) || k == Kind::kEnum; }

void SetValue(const model::FieldDesc& f, void* rec, const std::vector<std::string>& values) {
  void* slot = model::Slot(f, rec);
  if (f.kind == Kind::kList) {
    if (!Scalar(f.elem) || f.elem == Kind::kBinary) {
      throw Misfit{fmt::format("{} cannot be given in a query", KindName(f.elem, f))};
    }
    // The values replace whatever the body gave.
    f.ops()->clear(slot);
    void* list = f.ops()->set(slot);
    for (const std::string& value : values) {
      for (std::string_view piece : Split(value, ',')) {
        SetScalar(f.elem, f, f.ops()->append(list), {piece});
      }
    }
    return;
  }
  if (!Scalar(f.kind) || f.kind == Kind::kBinary) {
    throw Misfit{fmt::format("{} cannot be given in a query", KindName(f.kind, f))};
  }
  std::vector<std::string_view> views(values.begin(), values.end());
  if (!f.optional) {
    SetScalar(f.kind, f, slot, views);
    return;
  }
  // A failed value ends the binding, and the record with it: what was there is not kept.
  SetScalar(f.kind, f, f.ops()->set(slot), views);
}

}  // namespace

void SetFields(const model::RecordDesc& desc, void* rec, const Values& values) {
  for (const model::FieldDesc& f : desc.fields()) {
    auto it = values.find(f.wire_name());
    if (it == values.end() || it->second.empty()) continue;
    try {
      SetValue(f, rec, it->second);
    } catch (const Misfit& m) {
      throw fail::HostQueryValueBad(std::string(f.wire_name()), m.detail);
    }
  }
}

void SetPathFields(const base::http::Request& r, const routes::Op& op,
                   const model::RecordDesc& desc, void* rec) {
  Values named;
  for (std::string_view segment : Split(op.Path, '/')) {
    if (!segment.starts_with(':')) continue;
    std::string_view value = r.PathValue(segment.substr(1));
    if (!value.empty()) named[std::string(segment.substr(1))] = {std::string(value)};
  }
  SetFields(desc, rec, named);
}

namespace {

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string NulIn(const model::RecordDesc& desc, const void* rec);

// Where one value of the kind (a field's, or a list's or map's element's) holds a NUL: the
// field's name for a string, the path through it for a record; empty when it holds none.
std::string NulInValue(Kind kind, const model::FieldDesc& f, const void* value) {
  if (value == nullptr) return {};
  if (kind == Kind::kString) {
    return HoldsNul(*static_cast<const std::string*>(value)) ? std::string(f.wire_name())
                                                             : std::string();
  }
  if (kind == Kind::kRecord) {
    std::string inner = NulIn(*f.record(), value);
    return inner.empty() ? inner : fmt::format("{}.{}", f.wire_name(), inner);
  }
  return {};
}

struct MapWalk {
  const model::FieldDesc* f;
  std::string at;
};

// The wire path of the first text below rec that holds a NUL; empty when none does.
std::string NulIn(const model::RecordDesc& desc, const void* rec) {
  for (const model::FieldDesc& f : desc.fields()) {
    const void* v = f.ops()->get(model::Slot(f, rec));
    if (v == nullptr) continue;
    std::string at;
    if (f.kind == Kind::kList) {
      const model::SlotOps& elem = *f.ops()->elem();
      size_t n = f.ops()->size(v);
      for (size_t i = 0; i < n && at.empty(); ++i) {
        at = NulInValue(f.elem, f, elem.get(f.ops()->at(v, i)));
      }
    } else if (f.kind == Kind::kMap) {
      MapWalk walk{&f, {}};
      f.ops()->each(v, &walk, [](void* ctx, const std::string& key, const void* value) {
        auto& w = *static_cast<MapWalk*>(ctx);
        if (!w.at.empty()) return;
        if (HoldsNul(key)) {
          w.at = std::string(w.f->wire_name());
          return;
        }
        w.at = NulInValue(w.f->elem, *w.f, w.f->ops()->elem()->get(value));
      });
      at = std::move(walk.at);
    } else {
      at = NulInValue(f.kind, f, v);
    }
    if (!at.empty()) return at;
  }
  return {};
}

}  // namespace

void RefuseNul(const model::RecordDesc& desc, const void* rec) {
  std::string at = NulIn(desc, rec);
  if (!at.empty()) throw fail::HostMustNotHoldNul(at);
}

namespace {

using base::json::Token;

// The walk of one JSON value for a text whose bytes are not UTF-8. Each string's bytes as sent
// are what lies between the end of the token before it and its own end: only white space, ","
// and ":" come before the string's quote, and a byte there that is not UTF-8 fails the reading.
class Utf8Walk {
 public:
  explicit Utf8Walk(std::string_view text) : text_(text), r_(text) {}

  // The wire path of the first bad text; none when every text is UTF-8 (or the value does not
  // read: its refusal is another's). An empty path is a member's name at the top.
  std::optional<std::string> First(const model::RecordDesc& desc) {
    try {
      if (Next() != Token::kBeginObject) return std::nullopt;
      Object(&desc, nullptr, "");
    } catch (const Found& found) {
      return found.at;
    } catch (const base::Error&) {
    }
    return std::nullopt;
  }

 private:
  struct Found {
    std::string at;
  };

  Token Next() {
    from_ = r_.Offset();
    return r_.Next();
  }
  bool Bad() const { return !base::ValidUTF8(text_.substr(from_, r_.Offset() - from_)); }

  static std::string Join(std::string_view at, std::string_view name) {
    return at.empty() ? std::string(name) : fmt::format("{}.{}", at, name);
  }

  // The members of an object whose "{" was taken: a record's when rec is set, a map's values
  // (all named at) when map is set, else members named by themselves.
  void Object(const model::RecordDesc* rec, const model::FieldDesc* map, const std::string& at) {
    for (Token t = Next(); t != Token::kEndObject; t = Next()) {
      if (Bad()) throw Found{at};
      if (map != nullptr) {
        Value(Next(), map->elem, map, at);
        continue;
      }
      const model::FieldDesc* f = rec != nullptr ? Field(*rec, r_.Str()) : nullptr;
      const std::string inner = Join(at, f != nullptr ? f->wire_name() : r_.Str());
      Value(Next(), f != nullptr ? f->kind : Kind::kNone, f, inner);
    }
  }

  // One value of the kind (kNone: one no field describes), named at.
  void Value(Token t, Kind kind, const model::FieldDesc* f, const std::string& at) {
    switch (t) {
      case Token::kString:
        if (Bad()) throw Found{at};
        return;
      case Token::kBeginObject:
        if (kind == Kind::kRecord && f != nullptr) return Object(f->record(), nullptr, at);
        if (kind == Kind::kMap && f != nullptr) return Object(nullptr, f, at);
        return Object(nullptr, nullptr, at);
      case Token::kBeginArray:
        for (Token e = Next(); e != Token::kEndArray; e = Next()) {
          Value(e, kind == Kind::kList && f != nullptr ? f->elem : Kind::kNone, f, at);
        }
        return;
      default:
        return;
    }
  }

  // The field a member's name stands for, as the reader matches it: exactly, else ignoring
  // ASCII case.
  static const model::FieldDesc* Field(const model::RecordDesc& d, std::string_view key) {
    for (const model::FieldDesc& f : d.fields()) {
      if (f.wire_name() == key) return &f;
    }
    for (const model::FieldDesc& f : d.fields()) {
      if (base::EqualFoldAscii(f.wire_name(), key)) return &f;
    }
    return nullptr;
  }

  std::string_view text_;
  base::json::Reader r_;
  size_t from_ = 0;
};

}  // namespace

void CheckRequiredButWriteMeta(const model::RecordDesc& desc, const void* rec) {
  for (const model::FieldDesc& f : desc.fields()) {
    if (f.kind != Kind::kRecord) continue;
    const void* nested = model::GetRecord(f, rec);
    std::string missing;
    if (nested == nullptr) {
      if (f.optional || f.wire_name() == "write_meta") continue;
      missing = std::string(f.wire_name());
    } else {
      std::string inner = routes::MissingRequired(*f.record(), nested);
      if (inner.empty()) continue;
      missing = fmt::format("{}.{}", f.wire_name(), inner);
    }
    for (const routes::RequiredRefusal& own : routes::RequiredRefusals) {
      if (own.field == missing) throw own.refusal();
    }
    throw fail::HostFieldRequired(missing);
  }
}

void RefuseBadUTF8(const model::RecordDesc& desc, std::string_view body) {
  if (base::ValidUTF8(body)) return;
  std::optional<std::string> at = Utf8Walk(body).First(desc);
  if (!at) return;
  if (at->empty()) throw fail::HostRequestBodyNotValidJson();
  throw fail::HostFieldUtf8Invalid(*at);
}

namespace {

std::shared_ptr<void> FromSegments(const base::http::PathSegments& path, const Values& query,
                                   std::string_view body, const routes::Op& op) {
  const model::RecordDesc& desc = *op.request_type;
  std::shared_ptr<void> rec = op.NewRequest();
  if (!body.empty() && op.Method != "GET") {
    try {
      model::ReadJSON(body, desc, rec.get());
    } catch (const base::Error&) {
      throw fail::HostRequestBodyNotValidJson();
    }
    RefuseBadUTF8(desc, body);
  }
  Values named;
  if (op.Method == "GET" || op.Method == "DELETE") named = query;

  std::string_view pattern = op.Path;
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  std::vector<std::string_view> want = Split(pattern, '/');
  bool aligned = want.size() == path.values.size();
  // A segment that is none is refused wherever it stands, as the router refuses it: by the
  // parameter it would have filled, else by itself.
  if (!path.ok()) {
    std::string_view at = aligned ? want[path.bad] : std::string_view();
    if (!at.empty() && at.front() == ':') throw fail::HostNotPathSegment(std::string(at.substr(1)));
    throw fail::HostNotPathSegment(base::Quote(path.values[path.bad]));
  }
  if (aligned) {
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].empty() || want[i].front() != ':') continue;
      named[std::string(want[i].substr(1))] = {path.values[i]};
    }
  }
  SetFields(desc, rec.get(), named);
  RefuseNul(desc, rec.get());
  CheckRequiredButWriteMeta(desc, rec.get());
  return rec;
}

}  // namespace

std::shared_ptr<void> OpRequest(std::string_view path, const Values& query, std::string_view body,
                                const routes::Op& op) {
  std::string absolute;
  if (path.empty() || path.front() != '/') {
    absolute = "/" + std::string(path);
    path = absolute;
  }
  return FromSegments(base::http::SplitPath(path), query, body, op);
}

std::shared_ptr<void> OpRequest(const base::http::Request& r, const routes::Op& op) {
  return FromSegments(r.Segments(), ParseQuery(r.raw_query), r.body, op);
}

}  // namespace quav::httpapi
