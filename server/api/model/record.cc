#include "server/api/model/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/error.h"
#include "base/float.h"
#include "server/api/model/access.h"
#include "server/api/model/slot.h"

namespace quav::api::model {

namespace family_internal {

// Each generated family defines its kFamily<n>; weak references leave those a program does not
// link null, so that a program pays only for the families it uses.
// clang-format off
#define QUAV_FAMILY(n) extern const Family kFamily##n __attribute__((weak));
#define QUAV_FAMILY_ADDRESS(n) &kFamily##n,
#define QUAV_TEN_FAMILIES(X, tens) \
  X(tens##0) X(tens##1) X(tens##2) X(tens##3) X(tens##4) X(tens##5) X(tens##6) X(tens##7) \
  X(tens##8) X(tens##9)
#define QUAV_ALL_FAMILIES(X) \
  QUAV_TEN_FAMILIES(X, ) QUAV_TEN_FAMILIES(X, 1) QUAV_TEN_FAMILIES(X, 2) \
  QUAV_TEN_FAMILIES(X, 3) QUAV_TEN_FAMILIES(X, 4) QUAV_TEN_FAMILIES(X, 5) \
  QUAV_TEN_FAMILIES(X, 6) QUAV_TEN_FAMILIES(X, 7) QUAV_TEN_FAMILIES(X, 8) \
  QUAV_TEN_FAMILIES(X, 9)
// clang-format on

QUAV_ALL_FAMILIES(QUAV_FAMILY)

constinit const Family* const kFamilies[kMaxFamilies] = {QUAV_ALL_FAMILIES(QUAV_FAMILY_ADDRESS)};

#undef QUAV_ALL_FAMILIES
#undef QUAV_TEN_FAMILIES
#undef QUAV_FAMILY_ADDRESS
#undef QUAV_FAMILY

}  // namespace family_internal

const FieldDesc* RecordDesc::FindWire(std::string_view wire_name) const {
  for (const FieldDesc& f : fields()) {
    if (f.wire_name() == wire_name) return &f;
  }
  return nullptr;
}

const FieldDesc* RecordDesc::FindProgram(std::string_view program_name) const {
  for (const FieldDesc& f : fields()) {
    if (f.program_name() == program_name) return &f;
  }
  return nullptr;
}

const EnumValue* EnumDesc::Find(std::string_view value_name) const {
  for (const EnumValue& v : values()) {
    if (v.name() == value_name) return &v;
  }
  return nullptr;
}

std::string_view EnumDesc::NameOf(int64_t number) const {
  // Most enumerations count from 0 without gaps: the number is then its own index.
  std::span<const EnumValue> all = values();
  if (number >= 0 && static_cast<uint64_t>(number) < all.size() && all[number].number == number) {
    return all[number].name();
  }
  for (const EnumValue& v : all) {
    if (v.number == number) return v.name();
  }
  return "<UNSET>";
}

int64_t EnumDesc::FromString(std::string_view value_name) const {
  const EnumValue* v = Find(value_name);
  if (v == nullptr) throw base::Error(fmt::format("not a valid {} string", name()));
  return v->number;
}

namespace {

// A record and its shared control block in one allocation, with one control block type for
// every record type. The allocator that allocate_shared is given takes room for the record
// behind the block, and the holder (what the block holds) makes and ends the record there.
template <class T>
struct RecordAllocator {
  using value_type = T;

  RecordAllocator(const RecordDesc* d, void** w) : desc(d), where(w) {}
  template <class U>
  RecordAllocator(const RecordAllocator<U>& o) : desc(o.desc), where(o.where) {}

  // The record's offset from the block's start, and what the two take together.
  size_t Offset(size_t n) const {
    return (n * sizeof(T) + desc->align - 1) / desc->align * desc->align;
  }
  std::align_val_t Align() const { return std::align_val_t(std::max(alignof(T), desc->align)); }

  T* allocate(size_t n) {
    auto* block = static_cast<char*>(::operator new(Offset(n) + desc->size, Align()));
    *where = block + Offset(n);
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t) { ::operator delete(p, Align()); }

  template <class U>
  bool operator==(const RecordAllocator<U>& o) const {
    return desc == o.desc;
  }

  const RecordDesc* desc;
  void** where;  // where allocate puts the record's address; used only while it is made
};

struct RecordHolder {
  // at: the place allocate gave, filled by the time the holder is made.
  RecordHolder(const RecordDesc* d, void* const* at) : desc(d), rec(*at) {
    desc->construct(rec);  // new members allocate nothing and do not throw
  }
  ~RecordHolder() { desc->destroy(rec); }
  RecordHolder(const RecordHolder&) = delete;
  RecordHolder& operator=(const RecordHolder&) = delete;

  const RecordDesc* desc;
  void* rec;
};

}  // namespace

std::shared_ptr<void> NewRecord(const RecordDesc& desc) {
  void* at = nullptr;
  auto holder =
      std::allocate_shared<RecordHolder>(RecordAllocator<RecordHolder>(&desc, &at), &desc, &at);
  void* rec = holder->rec;
  return std::shared_ptr<void>(std::move(holder), rec);
}

namespace access_internal {

void WrongType(const FieldDesc& f) {
  base::Fatal(fmt::format("model: field {}.{} accessed as a type that is not its own",
                          f.owner()->name(), f.wire_name()));
}

}  // namespace access_internal

namespace {

void AppendText(std::string& out, const RecordDesc& d, const void* rec);

void AppendScalar(std::string& out, Kind kind, const FieldDesc& f, const void* v) {
  switch (kind) {
    case Kind::kString:
      out += *static_cast<const std::string*>(v);
      break;
    case Kind::kBool:
      out += *static_cast<const bool*>(v) ? "true" : "false";
      break;
    case Kind::kI8:
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const int8_t*>(v));
      break;
    case Kind::kI32:
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const int32_t*>(v));
      break;
    case Kind::kI64:
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const int64_t*>(v));
      break;
    case Kind::kDouble:
      out += base::FormatFloatG(*static_cast<const double*>(v));
      break;
    case Kind::kBinary: {
      // The bytes as decimal numbers, as a list of small integers reads.
      const auto& bytes = *static_cast<const std::string*>(v);
      out.push_back('[');
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(' ');
        fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned char>(bytes[i]));
      }
      out.push_back(']');
      break;
    }
    case Kind::kEnum: {
      int64_t n;
      std::memcpy(&n, v, sizeof n);
      out += f.enumeration()->NameOf(n);
      break;
    }
    default:
      break;
  }
}

void AppendElem(std::string& out, const FieldDesc& f, const void* slot) {
  if (f.elem == Kind::kRecord) {
    AppendText(out, *f.record(), f.ops()->elem()->get(slot));
  } else {
    AppendScalar(out, f.elem, f, slot);
  }
}

struct MapText {
  std::string* out;
  const FieldDesc* f;
  bool first;
};

// Whether a secret field holds anything to hide: empty text or an empty list shows as it is.
bool HoldsSecret(const FieldDesc& f, const void* v) {
  if (v == nullptr) return false;
  if (f.kind == Kind::kList || f.kind == Kind::kMap) return f.ops()->size(v) > 0;
  return !static_cast<const std::string*>(v)->empty();
}

void AppendField(std::string& out, const FieldDesc& f, const void* slot) {
  const void* v = f.ops()->get(slot);
  if (f.secret && HoldsSecret(f, v)) {
    out += kSecretMask;
    return;
  }
  switch (f.kind) {
    case Kind::kRecord:
      AppendText(out, *f.record(), v);
      return;
    case Kind::kList: {
      out.push_back('[');
      size_t n = v == nullptr ? 0 : f.ops()->size(v);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        AppendElem(out, f, f.ops()->at(v, i));
      }
      out.push_back(']');
      return;
    }
    case Kind::kMap: {
      out += "map[";
      if (v != nullptr) {
        MapText ctx{&out, &f, true};
        f.ops()->each(v, &ctx, [](void* c, const std::string& key, const void* value) {
          auto& m = *static_cast<MapText*>(c);
          if (!m.first) m.out->push_back(' ');
          m.first = false;
          *m.out += key;
          m.out->push_back(':');
          AppendElem(*m.out, *m.f, value);
        });
      }
      out.push_back(']');
      return;
    }
    case Kind::kBinary:
      if (v == nullptr) {
        out += "[]";
        return;
      }
      break;
    default:
      if (v == nullptr) {
        out += "<nil>";
        return;
      }
  }
  AppendScalar(out, f.kind, f, v);
}

void AppendText(std::string& out, const RecordDesc& d, const void* rec) {
  if (rec == nullptr) {
    out += "<nil>";
    return;
  }
  out += d.name();
  out += "({";
  void* r = const_cast<void*>(rec);
  bool first = true;
  for (const FieldDesc& f : d.fields()) {
    if (!first) out.push_back(' ');
    first = false;
    out += f.program_name();
    out.push_back(':');
    AppendField(out, f, d.field(r, f.index));
  }
  out += "})";
}

}  // namespace

std::string Text(const RecordDesc& desc, const void* rec) {
  std::string out;
  AppendText(out, desc, rec);
  return out;
}

}  // namespace quav::api::model
