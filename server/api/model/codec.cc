#include "server/api/model/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/float.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/json_write.h"
#include "base/quote.h"
#include "server/api/model/slot.h"

namespace quav::api::model {
namespace {

using base::json::Reader;
using base::json::Token;
using base::json::Writer;
using base::json::internal::CopyRun;
using base::json::internal::PlainRun;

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
//
// Written once over where the text goes: straight into the text of one record (TextOut), or
// through the writer of a larger document (WriterOut), which places commas of its own. Each
// container's code tells whether a member or element is its first.

// Storage that this thread's stored texts and their answers let go of, kept for the next: large
// answers one after another otherwise leave enough free at the heap's top for the allocator to
// give it back to the system, and each faults every page of the next one in anew. Only storage
// of the sizes the blocks come in is asked for, so that one of the same size is mostly there; at
// most kSpares of them are kept, kSpareBytes together.
class Spares {
 public:
  static constexpr size_t kSpares = 16;
  static constexpr size_t kSpareBytes = size_t{1} << 20;

  Spares() = default;
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;
  ~Spares() {
    for (size_t i = 0; i < count_; ++i) ::operator delete(kept_[i].at);
  }

  // Storage of n bytes, kept or new.
  static char* Take(size_t n) {
    if (Spares* s = Mine()) {
      for (size_t i = 0; i < s->count_; ++i) {
        if (s->kept_[i].size != n) continue;
        char* at = s->kept_[i].at;
        s->kept_[i] = s->kept_[--s->count_];
        s->bytes_ -= n;
        return at;
      }
    }
    return static_cast<char*>(::operator new(n));
  }
  // Lets go of storage that Take gave.
  static void Give(char* at, size_t n) {
    Spares* s = Mine();
    if (s != nullptr && s->count_ < kSpares && s->bytes_ + n <= kSpareBytes) {
      s->kept_[s->count_++] = Kept{at, n};
      s->bytes_ += n;
      return;
    }
    ::operator delete(at);
  }

 private:
  struct Kept {
    char* at;
    size_t size;
  };
  // The thread's, made at its first use; null once the thread's own have gone at its end.
  static Spares* Mine() {
    struct Holder {
      Spares spares;
      Spares** mine;
      explicit Holder(Spares** m) : mine(m) { *mine = &spares; }
      ~Holder() { *mine = nullptr; }
    };
    thread_local Spares* mine = nullptr;
    thread_local bool made = false;
    if (!made) {
      made = true;
      thread_local Holder holder(&mine);
    }
    return mine;
  }

  Kept kept_[kSpares];
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// The least power of two of at least n bytes, so that storage asked for comes in few sizes.
size_t SpareSize(size_t n) { return std::bit_ceil(std::max<size_t>(n, 4096)); }

// The text is written into blocks, at_ where the next byte goes in the last: the first in the
// writer itself, each after it twice the one before, up to kBlockMost. Each piece costs a look at
// the room and a copy rather than a std::string append, and Text copies the whole once, into a
// string of its length, where a string that grew would have been copied at every growth.
class TextOut {
 public:
  static constexpr size_t kFirstBlock = 512;
  static constexpr size_t kBlockMost = size_t{256} << 10;

  TextOut() : at_(first_), end_(first_ + kFirstBlock) {}
  // Writes into one piece of spare storage of at least room bytes, twice as large whenever the
  // text needs more: a text of about a known length is written once, where it stays (Whole).
  explicit TextOut(size_t room) : one_size_(SpareSize(room)) {
    one_ = Spares::Take(one_size_);
    at_ = one_;
    end_ = one_ + one_size_;
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() {
    if (one_ != nullptr) Spares::Give(one_, one_size_);
  }

  // The text of a TextOut made with its room, the tail after it; valid while the TextOut is.
  std::string_view Whole(std::string_view tail) {
    Put(tail.data(), tail.size());
    return {one_, static_cast<size_t>(at_ - one_)};
  }

  std::string Text() const {
    const size_t last = static_cast<size_t>(at_ - Block());
    if (full_.empty()) return std::string(first_, last);
    std::string text;
    text.reserve(length_ + last);
    for (const Full& b : full_) text.append(b.at, b.length);
    text.append(Block(), last);
    return text;
  }

  void BeginObject() { Put('{'); }
  void EndObject() { Put('}'); }
  void BeginArray() { Put('['); }
  void EndArray() { Put(']'); }
  // A field's member name: snake_case (the generator refuses any other wire name), so it is
  // written as it is, with its comma, quotes and colon at once.
  void Member(std::string_view wire, bool first) {
    const size_t n = wire.size();
    char* at = Room(n + 4);
    if (!first) *at++ = ',';
    *at++ = '"';
    CopyRun(at, wire.data(), n);
    at += n;
    at[0] = '"';
    at[1] = ':';
    at_ = at + 2;
  }
  // A map's key, which may be any text.
  void Key(std::string_view k, bool first) {
    if (!first) Put(',');
    String(k);
    Put(':');
  }
  void Elem(bool first) {
    if (!first) Put(',');
  }
  void String(std::string_view v) {
    const size_t n = v.size();
    if (const size_t plain = PlainRun<true>(v.data(), n); plain != n) {
      Escaped(v, plain);
      return;
    }
    char* at = Room(n + 2);
    *at = '"';
    CopyRun(at + 1, v.data(), n);
    at[n + 1] = '"';
    at_ = at + n + 2;
  }
  void Bool(bool v) { v ? Put("true", 4) : Put("false", 5); }
  void Int(int64_t v) {
    constexpr size_t kMost = 20;  // "-9223372036854775808"
    char* at = Room(kMost);
    at_ = std::to_chars(at, at + kMost, v).ptr;
  }
  void Double(double v) {
    const std::string text = base::FormatFloatJSON(v);
    Put(text.data(), text.size());
  }
  // Base64 needs no escapes.
  void Binary(std::string_view v) {
    std::string text = "\"";
    base::AppendBase64(text, v);
    text.push_back('"');
    Put(text.data(), text.size());
  }
  void Null() { Put("null", 4); }
  // Whether the record stands for a stored text, written in its place.
  bool Stored(const RecordDesc&, const void*) { return false; }

  // The sink of the string writer's escapes.
  [[gnu::always_inline]] void Put(const char* p, size_t n) {
    char* at = Room(n);
    CopyRun(at, p, n);
    at_ = at + n;
  }
  [[gnu::always_inline]] void Put(char c) {
    char* at = Room(1);
    *at = c;
    at_ = at + 1;
  }

 private:
  [[gnu::always_inline]] char* Room(size_t n) {
    if (n > static_cast<size_t>(end_ - at_)) Grow(n);
    return at_;
  }
  // The block that at_ is in.
  const char* Block() const { return blocks_.empty() ? first_ : blocks_.back().get(); }
  // Leaves the rest of the block unused and starts another with room for n bytes at least.
  [[gnu::noinline]] void Grow(size_t n) {
    if (one_ != nullptr) {
      const auto length = static_cast<size_t>(at_ - one_);
      const size_t size = SpareSize(std::max(2 * one_size_, length + n));
      char* more = Spares::Take(size);
      std::memcpy(more, one_, length);
      Spares::Give(one_, one_size_);
      one_ = more;
      one_size_ = size;
      at_ = one_ + length;
      end_ = one_ + size;
      return;
    }
    const char* block = Block();
    const auto length = static_cast<size_t>(at_ - block);
    full_.push_back({block, length});
    length_ += length;
    const size_t room = std::max(std::min(2 * static_cast<size_t>(end_ - block), kBlockMost), n);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(room));
    at_ = blocks_.back().get();
    end_ = at_ + room;
  }
  // A text with bytes to escape, from the first (at plain) on, as the JSON writer writes it.
  void Escaped(std::string_view v, size_t plain) {
    base::json::internal::PutEscaped<true>(*this, v, plain, true);
  }

  struct Full {
    const char* at;
    size_t length;
  };
  char first_[kFirstBlock];
  char* one_ = nullptr;  // the one piece written into, when it is
  size_t one_size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;  // after the first
  std::vector<Full> full_;                       // the blocks before the last, as written
  size_t length_ = 0;                            // theirs together
  char* at_;
  char* end_;
};

class WriterOut {
 public:
  explicit WriterOut(Writer& w) : w_(w) {}

  void BeginObject() { w_.BeginObject(); }
  void EndObject() { w_.EndObject(); }
  void BeginArray() { w_.BeginArray(); }
  void EndArray() { w_.EndArray(); }
  void Member(std::string_view wire, bool) { w_.Key(wire); }
  void Key(std::string_view k, bool) { w_.Key(k); }
  void Elem(bool) {}
  void String(std::string_view v) { w_.String(v); }
  void Bool(bool v) { w_.Bool(v); }
  void Int(int64_t v) { w_.Int(v); }
  void Double(double v) { w_.Double(v); }
  void Binary(std::string_view v) {
    std::string text = "\"";
    base::AppendBase64(text, v);
    text.push_back('"');
    w_.Raw(text);
  }
  void Null() { w_.Null(); }
  bool Stored(const RecordDesc&, const void*) { return false; }

 private:
  Writer& w_;
};

// TextOut with stored texts in place of the records they stand for.
class SplicingOut : public TextOut {
 public:
  // Room for the texts and a quarter more around them: mostly one string, written once.
  explicit SplicingOut(const StoredTexts& texts)
      : TextOut(texts.bytes() + texts.bytes() / 4 + kFirstBlock), texts_(texts) {}

  bool Stored(const RecordDesc& d, const void* rec) {
    std::string_view text;
    if (!texts_.Find(d, rec, &text)) return false;
    Put(text.data(), text.size());
    return true;
  }

 private:
  const StoredTexts& texts_;
};

template <class Out>
void WriteRecord(Out& w, const RecordDesc& d, const void* rec);

template <class Out>
void WriteScalar(Out& w, Kind kind, const void* v) {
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
    case Kind::kBinary:
      w.Binary(*static_cast<const std::string*>(v));
      break;
    case Kind::kEnum:
      w.Int(EnumNumber(v));
      break;
    default:
      break;
  }
}

template <class Out>
void WriteElem(Out& w, const FieldDesc& f, const SlotOps* elem_ops, const void* slot) {
  if (f.elem == Kind::kRecord) {
    const void* r = elem_ops->get(slot);
    if (r == nullptr) {
      w.Null();
    } else {
      WriteRecord(w, *f.record(), r);
    }
  } else {
    WriteScalar(w, f.elem, slot);
  }
}

template <class Out>
struct MapWriting {
  Out* w;
  const FieldDesc* f;
  const SlotOps* elem_ops;
  bool first;
};

// The value of a field whose member is written; v is what the slot holds (the slot itself for
// a required scalar), or null.
template <class Out>
void WriteValue(Out& w, const FieldDesc& f, const void* v) {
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
      const SlotOps* ops = f.ops();
      const SlotOps* elem_ops = f.elem == Kind::kRecord ? ops->elem() : nullptr;
      size_t n = ops->size(v);
      for (size_t i = 0; i < n; ++i) {
        w.Elem(i == 0);
        try {
          WriteElem(w, f, elem_ops, ops->at(v, i));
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
      const SlotOps* ops = f.ops();
      MapWriting<Out> ctx{&w, &f, f.elem == Kind::kRecord ? ops->elem() : nullptr, true};
      ops->each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto& m = *static_cast<MapWriting<Out>*>(c);
        m.w->Key(key, m.first);
        m.first = false;
        try {
          WriteElem(*m.w, *m.f, m.elem_ops, value);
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

// What the field's member is written from: the slot itself for a required scalar, else what the
// slot holds (null for nothing). *written tells whether the member is written at all.
const void* Held(const FieldDesc& f, const void* slot, bool* written) {
  *written = true;
  if (!f.optional && Plain(f.kind)) return slot;
  const void* v = f.ops()->get(slot);
  if (!f.optional) return v;
  if (v == nullptr) {
    *written = false;
    return nullptr;
  }
  switch (f.kind) {
    case Kind::kList:
    case Kind::kMap:
      *written = f.empty_written || f.ops()->size(v) > 0;
      break;
    case Kind::kBinary:
      *written = !static_cast<const std::string*>(v)->empty();
      break;
    default:
      break;
  }
  return v;
}

template <class Out>
void WriteRecord(Out& w, const RecordDesc& d, const void* rec) {
  if (w.Stored(d, rec)) return;
  w.BeginObject();
  void* r = const_cast<void*>(rec);
  bool first = true;
  for (const FieldDesc& f : d.fields()) {
    bool written = false;
    const void* v = Held(f, d.field(r, f.index), &written);
    if (!written) continue;
    w.Member(f.wire_name(), first);
    first = false;
    try {
      WriteValue(w, f, v);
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

template <class Out>
void WriteTop(Out& w, const RecordDesc& desc, const void* rec) {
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

}  // namespace

void WriteJSON(Writer& w, const RecordDesc& desc, const void* rec) {
  WriterOut out(w);
  WriteTop(out, desc, rec);
}

std::string WriteJSON(const RecordDesc& desc, const void* rec) {
  TextOut out;
  WriteTop(out, desc, rec);
  return out.Text();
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

// Records of one type made one after the other in storage of its own, each destroyed with it.
struct StoredTexts::Block {
  Block(const RecordDesc& d, size_t room)
      : desc(&d), stride((d.size + d.align - 1) / d.align * d.align), room(room) {
    at = Aligned() ? static_cast<char*>(::operator new(stride* room, std::align_val_t(d.align)))
                   : Spares::Take(stride * room);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    for (size_t i = 0; i < made; ++i) desc->destroy(at + i * stride);
    if (Aligned()) {
      ::operator delete(at, std::align_val_t(desc->align));
    } else {
      Spares::Give(at, stride * room);
    }
  }
  bool Aligned() const { return desc->align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }
  void* Make() {
    void* rec = at + made * stride;
    desc->construct(rec);
    ++made;
    return rec;
  }

  const RecordDesc* desc;
  size_t stride;
  size_t room;
  size_t made = 0;
  char* at;
};

namespace {

// Records a block holds: the first few, then each block twice the one before, up to the most.
constexpr size_t kFirstRecords = 16;
constexpr size_t kMostRecords = 256;
// The texts' blocks: the first, then each twice the one before up to the most, or a text's
// own length when it is longer.
constexpr size_t kFirstTexts = size_t{8} << 10;
constexpr size_t kMostTexts = size_t{256} << 10;

}  // namespace

StoredTexts::StoredTexts() = default;
StoredTexts::~StoredTexts() { GiveTexts(); }

void StoredTexts::GiveTexts() {
  for (const Piece& p : texts_) Spares::Give(p.at, p.size);
  texts_.clear();
}

const char* StoredTexts::Keep(std::initializer_list<std::string_view> text, size_t size) {
  if (size > text_room_) {
    const size_t doubled = texts_.size() < 6 ? kFirstTexts << texts_.size() : kMostTexts;
    const size_t room = SpareSize(std::max(std::min(doubled, kMostTexts), size));
    texts_.push_back(Piece{Spares::Take(room), room});
    text_at_ = texts_.back().at;
    text_room_ = room;
  }
  char* at = text_at_;
  for (std::string_view piece : text) {
    base::json::internal::CopyRun(text_at_, piece.data(), piece.size());
    text_at_ += piece.size();
  }
  text_room_ -= size;
  return at;
}

std::shared_ptr<void> StoredTexts::Make(const RecordDesc& desc) {
  auto type =
      std::find_if(types_.begin(), types_.end(), [&](const Type& t) { return t.desc == &desc; });
  if (type == types_.end()) {
    types_.push_back(Type{&desc, nullptr});
    type = types_.end() - 1;
  }
  if (!type->block || type->block->made == type->block->room) {
    const size_t room = type->block ? std::min(2 * type->block->room, kMostRecords) : kFirstRecords;
    type->block = std::make_shared<Block>(desc, room);
  }
  return std::shared_ptr<void>(type->block, type->block->Make());
}

std::shared_ptr<void> StoredTexts::Hold(const RecordDesc& desc, std::string_view text) {
  return HoldKept(desc, Keep({text}, text.size()), text.size());
}

std::shared_ptr<void> StoredTexts::Hold(const RecordDesc& desc,
                                        std::initializer_list<std::string_view> text) {
  size_t size = 0;
  for (std::string_view piece : text) size += piece.size();
  return HoldKept(desc, Keep(text, size), size);
}

std::shared_ptr<void> StoredTexts::HoldMoved(const RecordDesc& desc, std::string&& text) {
  // A short text lies within the string itself, which a move would not keep in place.
  if (text.size() < sizeof(std::string)) return Hold(desc, std::string_view(text));
  std::string& kept = given_.emplace_front(std::move(text));
  return HoldKept(desc, kept.data(), kept.size());
}

bool StoredTexts::Holds(const void* rec) const {
  size_t i = 0;
  return Look(rec, &i);
}

bool StoredTexts::Whole(const RecordDesc& desc, const void* rec, std::string_view tail,
                        std::string_view* text) const {
  if (given_.empty()) return false;
  size_t i = next_;
  if ((i >= held_.size() || held_[i].rec != rec) && !Look(rec, &i)) return false;
  const Held& h = held_[i];
  if (h.desc != &desc) return false;
  for (std::string& s : given_) {
    if (s.data() != h.text) continue;
    // What follows the text in its string: a tail an earlier write put there, or room for one.
    if (s.size() != h.size + tail.size() || std::string_view(s).substr(h.size) != tail) {
      if (s.capacity() < h.size + tail.size()) return false;
      s.resize(h.size);
      s.append(tail);  // within the room: the text stays where it is
    }
    *text = s;
    return true;
  }
  return false;
}

std::shared_ptr<void> StoredTexts::HoldKept(const RecordDesc& desc, const char* text, size_t size) {
  std::shared_ptr<void> rec = Make(desc);
  // Most are of the type held last.
  if ((held_types_.empty() || held_types_.back() != &desc) &&
      std::find(held_types_.begin(), held_types_.end(), &desc) == held_types_.end()) {
    held_types_.push_back(&desc);
  }
  held_.push_back(Held{rec.get(), &desc, text, size});
  bytes_ += size;
  by_addr_.clear();
  return rec;
}

bool StoredTexts::Look(const void* rec, size_t* found) const {
  const auto addr = [this](uint32_t i) { return static_cast<const void*>(held_[i].rec); };
  if (by_addr_.empty()) {
    by_addr_.resize(held_.size());
    for (size_t i = 0; i < held_.size(); ++i) by_addr_[i] = static_cast<uint32_t>(i);
    std::sort(by_addr_.begin(), by_addr_.end(),
              [&](uint32_t a, uint32_t b) { return std::less<const void*>()(addr(a), addr(b)); });
  }
  auto it = std::lower_bound(by_addr_.begin(), by_addr_.end(), rec, [&](uint32_t i, const void* r) {
    return std::less<const void*>()(addr(i), r);
  });
  if (it == by_addr_.end() || addr(*it) != rec) return false;
  *found = *it;
  return true;
}

bool StoredTexts::Find(const RecordDesc& desc, const void* rec, std::string_view* text) const {
  size_t i = next_;
  // Most writes meet the records in the order they were held: the next one is looked at first.
  if (i >= held_.size() || held_[i].rec != rec || held_[i].desc != &desc) {
    if (std::find(held_types_.begin(), held_types_.end(), &desc) == held_types_.end()) return false;
    if ((i >= held_.size() || held_[i].rec != rec) && !Look(rec, &i)) return false;
  }
  const Held& h = held_[i];
  if (h.desc != &desc) return false;
  next_ = i + 1;
  *text = std::string_view(h.text, h.size);
  return true;
}

void StoredTexts::Fill() {
  for (const Held& h : held_) ReadJSON(std::string_view(h.text, h.size), *h.desc, h.rec);
  held_.clear();
  held_types_.clear();
  GiveTexts();
  given_.clear();
  bytes_ = 0;
  text_at_ = nullptr;
  text_room_ = 0;
  by_addr_.clear();
  next_ = 0;
}

void WriteJSON(const RecordDesc& desc, const void* rec, const StoredTexts& texts,
               std::string_view tail, const std::function<void(std::string_view)>& to) {
  // A record that stands for a whole text of its own is handed on in place.
  std::string_view whole;
  if (rec != nullptr && texts.Whole(desc, rec, tail, &whole)) {
    to(whole);
    return;
  }
  SplicingOut out(texts);
  WriteTop(out, desc, rec);
  to(out.Whole(tail));
}

std::string WriteJSON(const RecordDesc& desc, const void* rec, const StoredTexts& texts) {
  std::string text;
  WriteJSON(desc, rec, texts, {}, [&](std::string_view t) { text = t; });
  return text;
}

namespace {

// The writer's own form, a part of every WrittenForm: raise it with any change to the text that
// WriteJSON gives for a record (a double's digits, the escapes, which members are written), so
// that texts kept in the former form are read again rather than passed on.
constexpr int kWriterForm = 1;

// What decides the written text of a record type, as text: each field's wire name, kinds and
// marks in declaration order, a record's fields where it is first met and its number after.
void ShapeOf(const RecordDesc& d, std::vector<const RecordDesc*>& seen, std::string& out) {
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == &d) {
      fmt::format_to(std::back_inserter(out), "@{}", i);
      return;
    }
  }
  seen.push_back(&d);
  out += d.name();
  out += '{';
  for (const FieldDesc& f : d.fields()) {
    fmt::format_to(std::back_inserter(out), "{}:{}.{}{}{}", f.wire_name(), static_cast<int>(f.kind),
                   static_cast<int>(f.elem), f.optional ? "?" : "", f.empty_written ? "e" : "");
    if (const RecordDesc* r = f.record()) ShapeOf(*r, seen, out);
    out += ';';
  }
  out += '}';
}

}  // namespace

std::string WrittenForm(const RecordDesc& desc) {
  std::string shape = fmt::format("{};", kWriterForm);
  std::vector<const RecordDesc*> seen;
  ShapeOf(desc, seen, shape);
  // FNV-1a of 64 bits: a digest that tells shapes apart, not a secret.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : shape) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("{}/{:016x}", desc.name(), h);
}

bool WritesAs(const RecordDesc& desc, const void* rec, std::string_view text) {
  try {
    return WriteJSON(desc, rec) == text;
  } catch (const base::Error&) {
    return false;
  }
}

}  // namespace quav::api::model
