#include "server/api/model/codec.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "server/api/model/slot.h"

namespace quav::api::model {
namespace {

using base::json::Reader;
using base::json::Token;
using base::json::Writer;

// A failure below the top of a read or a write. Each level on the way out puts its member,
// index or key in front of the path, so that the path costs nothing while all goes well.
struct Fault {
  std::string path;
  std::string problem;
};

[[noreturn]] void Fail(std::string problem) { throw Fault{{}, std::move(problem)}; }

// Enumerations are enum classes over int64_t; their object representation is the number's.
int64_t EnumNumber(const void* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void SetEnumNumber(void* p, int64_t v) { std::memcpy(p, &v, sizeof v); }

// Scalars that a required field holds as they are, without an optional around them.
constexpr bool Plain(Kind k) {
  return (k >= Kind::kString && k <= Kind::kDouble) || k == Kind::kEnum;
}

// ---------------------------------------------------------------------------------------------
// Writing

void WriteRecord(Writer& w, const RecordDesc& d, const void* rec);

void WriteScalar(Writer& w, Kind kind, const void* v) {
  switch (kind) {
    case Kind::kString:
      w.String(*static_cast<const std::string*>(v));
      break;
    case Kind::kBool:
      w.Bool(*static_cast<const bool*>(v));
      break;
    case Kind::kI8:
      w.Int(*static_cast<const int8_t*>(v));
      break;
    case Kind::kI32:
      w.Int(*static_cast<const int32_t*>(v));
      break;
    case Kind::kI64:
      w.Int(*static_cast<const int64_t*>(v));
      break;
    case Kind::kDouble: {
      double x = *static_cast<const double*>(v);
      if (!std::isfinite(x)) {
        Fail(fmt::format("json: unsupported value: {}", std::isnan(x) ? "NaN"
                                                        : x > 0       ? "+Inf"
                                                                      : "-Inf"));
      }
      w.Double(x);
      break;
    }
    case Kind::kBinary: {
      // Base64 needs no escapes.
      std::string text = "\"";
      base::AppendBase64(text, *static_cast<const std::string*>(v));
      text.push_back('"');
      w.Raw(text);
      break;
    }
    case Kind::kEnum:
      w.Int(EnumNumber(v));
      break;
    default:
      break;
  }
}

void WriteElem(Writer& w, const FieldDesc& f, const void* slot) {
  if (f.elem == Kind::kRecord) {
    const void* r = f.ops()->elem()->get(slot);
    if (r == nullptr) {
      w.Null();
    } else {
      WriteRecord(w, *f.record(), r);
    }
  } else {
    WriteScalar(w, f.elem, slot);
  }
}

struct MapWriting {
  Writer* w;
  const FieldDesc* f;
};

void WriteValue(Writer& w, const FieldDesc& f, const void* slot) {
  if (!f.optional && Plain(f.kind)) {
    WriteScalar(w, f.kind, slot);
    return;
  }
  const void* v = f.ops()->get(slot);
  if (v == nullptr) {
    w.Null();
    return;
  }
  switch (f.kind) {
    case Kind::kRecord:
      WriteRecord(w, *f.record(), v);
      break;
    case Kind::kList: {
      w.BeginArray();
      size_t n = f.ops()->size(v);
      for (size_t i = 0; i < n; ++i) {
        try {
          WriteElem(w, f, f.ops()->at(v, i));
        } catch (Fault& e) {
          e.path.insert(0, fmt::format("[{}]", i));
          throw;
        }
      }
      w.EndArray();
      break;
    }
    case Kind::kMap: {
      w.BeginObject();
      MapWriting ctx{&w, &f};
      f.ops()->each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto& m = *static_cast<MapWriting*>(c);
        m.w->Key(key);
        try {
          WriteElem(*m.w, *m.f, value);
        } catch (Fault& e) {
          e.path.insert(0, "[" + base::Quote(key) + "]");
          throw;
        }
      });
      w.EndObject();
      break;
    }
    default:
      WriteScalar(w, f.kind, v);
  }
}

// Whether the field's member is written at all.
bool Written(const FieldDesc& f, const void* slot) {
  if (!f.optional) return true;
  switch (f.kind) {
    case Kind::kList:
    case Kind::kMap: {
      const void* c = f.ops()->get(slot);
      return c != nullptr && (f.empty_written || f.ops()->size(c) > 0);
    }
    case Kind::kBinary: {
      const void* v = f.ops()->get(slot);
      return v != nullptr && !static_cast<const std::string*>(v)->empty();
    }
    default:
      return f.ops()->has(slot);
  }
}

void WriteRecord(Writer& w, const RecordDesc& d, const void* rec) {
  w.BeginObject();
  void* r = const_cast<void*>(rec);
  for (const FieldDesc& f : d.fields()) {
    const void* slot = d.field(r, f.index);
    if (!Written(f, slot)) continue;
    w.Key(f.wire_name());
    try {
      WriteValue(w, f, slot);
    } catch (Fault& e) {
      e.path.insert(0, fmt::format(".{}", f.wire_name()));
      throw;
    }
  }
  w.EndObject();
}

// ---------------------------------------------------------------------------------------------
// Reading

// Puts a new record of type d into a record reference's slot and gives the record.
void* NewIn(const SlotOps& ops, void* slot, const RecordDesc& d) {
  std::shared_ptr<void> rec = NewRecord(d);
  void* raw = rec.get();
  ops.adopt(slot, std::move(rec));
  return raw;
}

// What the reader found where a value of another kind was wanted. A secret field's number is
// not quoted, so that a mistyped code does not end up in an error.
std::string Found(Token t, const Reader& r, bool secret = false) {
  switch (t) {
    case Token::kString:
      return "a string";
    case Token::kNumber:
      if (secret) return "a number";
      return fmt::format("the number {}", r.NumberText());
    case Token::kTrue:
      return "true";
    case Token::kFalse:
      return "false";
    case Token::kBeginArray:
      return "an array";
    case Token::kBeginObject:
      return "an object";
    default:
      return "null";
  }
}

// The field a member's key names: the wire name equal to it, else equal ignoring ASCII case.
// Members mostly come in declaration order, so the field after the last one is tried first.
const FieldDesc* Match(const RecordDesc& d, std::string_view key, uint32_t next) {
  std::span<const FieldDesc> fields = d.fields();
  if (next < fields.size() && fields[next].wire_name() == key) return &fields[next];
  for (const FieldDesc& f : fields) {
    if (f.wire_name() == key) return &f;
  }
  for (const FieldDesc& f : fields) {
    if (base::EqualFoldAscii(f.wire_name(), key)) return &f;
  }
  return nullptr;
}

std::string_view IntName(Kind k) {
  switch (k) {
    case Kind::kI8:
      return "an i8 (a whole number from -128 to 127)";
    case Kind::kI32:
      return "an i32 (a whole number from -2147483648 to 2147483647)";
    default:
      return "an i64 (a whole number from -9223372036854775808 to 9223372036854775807)";
  }
}

class Reading {
 public:
  Reading(Reader& r, const ReadOptions& o) : r_(r), o_(o) {}

  // Fills rec from the members of an object whose '{' has been taken.
  void Record(const RecordDesc& d, void* rec) {
    std::vector<bool> seen;
    if (o_.enforce_required) seen.assign(d.fields().size(), false);
    uint32_t next = 0;
    for (;;) {
      if (r_.Next() == Token::kEndObject) break;
      const FieldDesc* f = Match(d, r_.Str(), next);
      if (f == nullptr) {
        if (o_.refuse_unknown) Fail(fmt::format("unknown member {}", base::Quote(r_.Str())));
        r_.SkipValue();
        continue;
      }
      next = f->index + 1;
      Token t = r_.Next();
      try {
        Field(*f, d.field(rec, f->index), t);
      } catch (Fault& e) {
        e.path.insert(0, fmt::format(".{}", f->wire_name()));
        throw;
      }
      if (o_.enforce_required) seen[f->index] = t != Token::kNull;
    }
    if (o_.enforce_required) Required(d, &seen);
  }

  // Fails for the first required field not seen (none seen when seen is null).
  static void Required(const RecordDesc& d, const std::vector<bool>* seen) {
    for (const FieldDesc& f : d.fields()) {
      if (!f.optional && (seen == nullptr || !(*seen)[f.index])) {
        Fail(fmt::format("missing required member {}", base::Quote(f.wire_name())));
      }
    }
  }

 private:
  void Field(const FieldDesc& f, void* slot, Token t) {
    if (t == Token::kNull) {
      // A required scalar keeps its zero; everything else becomes unset or absent.
      if (f.optional || !Plain(f.kind)) f.ops()->clear(slot);
      return;
    }
    switch (f.kind) {
      case Kind::kRecord:
        if (t != Token::kBeginObject)
          Fail(fmt::format("want an object, found {}", Found(t, r_, f.secret)));
        Record(*f.record(), NewIn(*f.ops(), slot, *f.record()));
        break;
      case Kind::kList: {
        if (t != Token::kBeginArray)
          Fail(fmt::format("want an array, found {}", Found(t, r_, f.secret)));
        void* c = f.ops()->set(slot);
        for (size_t i = 0;; ++i) {
          Token e = r_.Next();
          if (e == Token::kEndArray) break;
          try {
            Elem(f, f.ops()->append(c), e);
          } catch (Fault& x) {
            x.path.insert(0, fmt::format("[{}]", i));
            throw;
          }
        }
        break;
      }
      case Kind::kMap: {
        if (t != Token::kBeginObject)
          Fail(fmt::format("want an object, found {}", Found(t, r_, f.secret)));
        void* c = f.ops()->set(slot);
        std::string key;
        for (;;) {
          if (r_.Next() == Token::kEndObject) break;
          key.assign(r_.Str());
          void* value = f.ops()->insert(c, key);
          try {
            Elem(f, value, r_.Next());
          } catch (Fault& x) {
            x.path.insert(0, "[" + base::Quote(key) + "]");
            throw;
          }
        }
        break;
      }
      default:
        Scalar(f.kind, f, f.optional || !Plain(f.kind) ? f.ops()->set(slot) : slot, t);
    }
  }

  // A list's element or a map's value. Null gives an absent record, or the zero of a scalar.
  void Elem(const FieldDesc& f, void* slot, Token t) {
    if (t == Token::kNull) return;
    if (f.elem == Kind::kRecord) {
      if (t != Token::kBeginObject)
        Fail(fmt::format("want an object, found {}", Found(t, r_, f.secret)));
      Record(*f.record(), NewIn(*f.ops()->elem(), slot, *f.record()));
      return;
    }
    Scalar(f.elem, f, slot, t);
  }

  // A scalar of the kind into v, the value's own storage.
  void Scalar(Kind kind, const FieldDesc& f, void* v, Token t) {
    switch (kind) {
      case Kind::kString:
        if (t != Token::kString)
          Fail(fmt::format("want a string, found {}", Found(t, r_, f.secret)));
        *static_cast<std::string*>(v) = r_.Str();
        return;
      case Kind::kBool:
        if (t != Token::kTrue && t != Token::kFalse) {
          Fail(fmt::format("want true or false, found {}", Found(t, r_, f.secret)));
        }
        *static_cast<bool*>(v) = t == Token::kTrue;
        return;
      case Kind::kI8:
      case Kind::kI32:
      case Kind::kI64: {
        std::optional<int64_t> n;
        if (t == Token::kNumber) n = base::json::ParseInt64(r_.NumberText());
        if (kind == Kind::kI8 && n && (*n < INT8_MIN || *n > INT8_MAX)) n.reset();
        if (kind == Kind::kI32 && n && (*n < INT32_MIN || *n > INT32_MAX)) n.reset();
        if (!n) Fail(fmt::format("want {}, found {}", IntName(kind), Found(t, r_, f.secret)));
        if (kind == Kind::kI8) {
          *static_cast<int8_t*>(v) = static_cast<int8_t>(*n);
        } else if (kind == Kind::kI32) {
          *static_cast<int32_t*>(v) = static_cast<int32_t>(*n);
        } else {
          *static_cast<int64_t*>(v) = *n;
        }
        return;
      }
      case Kind::kDouble: {
        std::optional<double> x;
        if (t == Token::kNumber) x = base::json::ParseDouble(r_.NumberText());
        if (!x)
          Fail(fmt::format("want a double (a number within its range), found {}",
                           Found(t, r_, f.secret)));
        *static_cast<double*>(v) = *x;
        return;
      }
      case Kind::kBinary:
        if (t != Token::kString)
          Fail(fmt::format("want base64 text, found {}", Found(t, r_, f.secret)));
        if (!base::DecodeBase64(r_.Str(), *static_cast<std::string*>(v))) {
          Fail("want padded standard base64 text, found other text");
        }
        return;
      case Kind::kEnum: {
        std::optional<int64_t> n;
        if (t == Token::kNumber) n = base::json::ParseInt64(r_.NumberText());
        if (!n) {
          Fail(fmt::format("want a {} (a whole number of 64 bits), found {}",
                           f.enumeration()->name(), Found(t, r_, f.secret)));
        }
        SetEnumNumber(v, *n);
        return;
      }
      default:
        return;
    }
  }

  Reader& r_;
  const ReadOptions& o_;
};

}  // namespace

void WriteJSON(Writer& w, const RecordDesc& desc, const void* rec) {
  if (rec == nullptr) {
    w.Null();
    return;
  }
  try {
    WriteRecord(w, desc, rec);
  } catch (Fault& e) {
    throw base::Error(fmt::format("{}{}: {}", desc.name(), e.path, e.problem));
  }
}

std::string WriteJSON(const RecordDesc& desc, const void* rec) {
  std::string out;
  Writer w(out);
  WriteJSON(w, desc, rec);
  return out;
}

void ReadJSON(Reader& r, const RecordDesc& desc, void* rec, const ReadOptions& options) {
  try {
    Token t = r.Next();
    if (t == Token::kNull) {
      if (options.enforce_required) Reading::Required(desc, nullptr);
      return;
    }
    if (t != Token::kBeginObject) Fail(fmt::format("want an object, found {}", Found(t, r)));
    Reading(r, options).Record(desc, rec);
  } catch (Fault& e) {
    throw base::Error(fmt::format("{}{}: {}", desc.name(), e.path, e.problem));
  }
}

void ReadJSON(std::string_view text, const RecordDesc& desc, void* rec,
              const ReadOptions& options) {
  Reader r(text);
  ReadJSON(r, desc, rec, options);
  r.Next();  // only white space may follow
}

}  // namespace quav::api::model
