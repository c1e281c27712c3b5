#include "app/caller/server/link_events.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/json_string.h"
#include "server/api/model/codec.h"

namespace quav::server {
namespace {

// The scan reads every field of these records: a field added to one must be read there too (or
// the lines that carry it left to the full read), and set to its zero where a line lacks it, since
// the records are read into again.
struct RecordShape {
  int64_t seq;
  std::string kind, key;
  std::optional<bool> removed;
  std::optional<std::string> body;
};
struct FrameShape {
  std::optional<std::vector<std::shared_ptr<api::FeedRecord>>> records;
  int64_t head;
  std::optional<bool> reset;
  std::optional<int64_t> upto;
  std::optional<std::vector<std::shared_ptr<api::FeedHint>>> hints;
  std::optional<std::string> resume;
};
struct EventShape {
  std::optional<std::string> link, channel;
  std::shared_ptr<api::FeedFrame> frame;
  std::optional<std::string> code, field, message;
};
static_assert(sizeof(api::FeedRecord) == sizeof(RecordShape));
static_assert(sizeof(api::FeedFrame) == sizeof(FrameShape));
static_assert(sizeof(api::LinkEvent) == sizeof(EventShape));

// A cursor over one line, for the form the server writes: no blanks, each record's members in
// the order of its fields, any of them absent. Each step answers whether the text goes on in
// that form; the reader takes every text that this takes, with the same values (a string is
// decoded by the reader's own code, a number read as base::json::ParseInt64 reads its text).
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ == text_.size(); }
  // The bytes of the literal `lit`, taken when they come next.
  template <size_t N>
  [[gnu::always_inline]] bool Lit(const char (&lit)[N]) {
    constexpr size_t k = N - 1;
    if (text_.size() - at_ < k || !Same<k>(text_.data() + at_, lit)) return false;
    at_ += k;
    return true;
  }
  // A member's name and colon (`name` written so, with its quotes), after a comma unless it is
  // the object's first member; `any` tells that one came before, and is set when this one comes.
  template <size_t N>
  [[gnu::always_inline]] bool Member(const char (&name)[N], bool& any) {
    if (any) {
      constexpr size_t k = N - 1;
      if (text_.size() - at_ < k + 1 || text_[at_] != ',' ||
          !Same<k>(text_.data() + at_ + 1, name)) {
        return false;
      }
      at_ += k + 1;
      return true;
    }
    return any = Lit(name);
  }
  // A string into out.
  [[gnu::always_inline]] bool String(std::string& out) {
    if (at_ == text_.size() || text_[at_] != '"') return false;
    const size_t open = at_ + 1;
    const size_t close =
        open + base::json::internal::PlainRun(text_.data() + open, text_.size() - open);
    if (close < text_.size() && text_[close] == '"') {
      const size_t n = close - open;
      // Most strings are as long as the ones read into the same place before.
      if (out.size() != n) out.resize(n);
      base::json::internal::CopyRun(out.data(), text_.data() + open, n);
      at_ = close + 1;
      return true;
    }
    const size_t end = base::json::ReadStringAt(text_, at_, out);
    if (end == 0) return false;
    at_ = end;
    return true;
  }
  // A whole number: '-' or not, digits without a leading zero, no fraction or exponent.
  [[gnu::always_inline]] bool Int(int64_t& v) {
    const size_t from = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const size_t digits = at_;
    uint64_t n = 0;  // exact up to 18 digits
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      n = n * 10 + static_cast<uint64_t>(text_[at_] - '0');
      ++at_;
    }
    const size_t count = at_ - digits;
    if (count == 0 || (count > 1 && text_[digits] == '0')) return false;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      return false;
    }
    if (count <= 18) {
      v = digits != from ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
      return true;
    }
    // Past 18 digits the sum may have overflowed: the reading of the text decides.
    const std::optional<int64_t> exact = base::json::ParseInt64(text_.substr(from, at_ - from));
    if (!exact) return false;
    v = *exact;
    return true;
  }
  bool Bool(bool& v) {
    if (Lit("true")) {
      v = true;
      return true;
    }
    if (Lit("false")) {
      v = false;
      return true;
    }
    return false;
  }

 private:
  // Whether the k bytes at p are those of lit: compared a word at a time, the literal's words
  // known when this is compiled (a call of memcmp costs more than the comparison).
  template <size_t K>
  [[gnu::always_inline]] static bool Same(const char* p, const char* lit) {
    if constexpr (K >= 8) {
      uint64_t a = 0;
      uint64_t b = 0;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, lit, 8);
      return a == b && Same<K - 8>(p + 8, lit + 8);
    } else if constexpr (K >= 4) {
      uint32_t a = 0;
      uint32_t b = 0;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, lit, 4);
      return a == b && Same<K - 4>(p + 4, lit + 4);
    } else if constexpr (K >= 1) {
      return p[0] == lit[0] && Same<K - 1>(p + 1, lit + 1);
    } else {
      return true;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A feed record's members, its '{' taken.
bool ScanRecord(Cursor& in, api::FeedRecord& r) {
  bool any = false;
  r.Seq = 0;
  if (in.Member("\"seq\":", any) && !in.Int(r.Seq)) return false;
  if (in.Member("\"kind\":", any)) {
    if (!in.String(r.Kind)) return false;
  } else {
    r.Kind.clear();
  }
  if (in.Member("\"key\":", any)) {
    if (!in.String(r.Key)) return false;
  } else {
    r.Key.clear();
  }
  r.Removed.reset();
  if (in.Member("\"removed\":", any)) {
    bool v = false;
    if (!in.Bool(v)) return false;
    r.Removed = v;
  }
  if (in.Member("\"body\":", any)) {
    if (!r.Body) r.Body.emplace();
    if (!in.String(*r.Body)) return false;
  } else {
    r.Body.reset();
  }
  return in.Lit("}");
}

// A frame's list of records, its '[' taken: into the records the list held, new ones where it
// held fewer.
bool ScanRecords(Cursor& in, std::vector<std::shared_ptr<api::FeedRecord>>& recs) {
  size_t n = 0;
  if (!in.Lit("]")) {
    for (;;) {
      if (!in.Lit("{")) return false;
      if (n == recs.size()) recs.emplace_back();
      std::shared_ptr<api::FeedRecord>& rec = recs[n++];
      if (!rec) rec = std::make_shared<api::FeedRecord>();
      if (!ScanRecord(in, *rec)) return false;
      if (in.Lit("]")) break;
      if (!in.Lit(",")) return false;
    }
  }
  recs.resize(n);
  return true;
}

// A feed frame's members, its '{' taken. Hints are left to the full read.
bool ScanFrame(Cursor& in, api::FeedFrame& f) {
  bool any = false;
  // The list is always written, as null when it is unset.
  if (in.Member("\"records\":", any) && !in.Lit("null")) {
    if (!in.Lit("[")) return false;
    if (!f.Records) f.Records.emplace();
    if (!ScanRecords(in, *f.Records)) return false;
  } else {
    f.Records.reset();
  }
  f.Head = 0;
  if (in.Member("\"head\":", any) && !in.Int(f.Head)) return false;
  f.Reset.reset();
  if (in.Member("\"reset\":", any)) {
    bool v = false;
    if (!in.Bool(v)) return false;
    f.Reset = v;
  }
  f.Upto.reset();
  if (in.Member("\"upto\":", any)) {
    int64_t v = 0;
    if (!in.Int(v)) return false;
    f.Upto = v;
  }
  f.Hints.reset();
  if (in.Member("\"resume\":", any)) {
    if (!f.Resume) f.Resume.emplace();
    if (!in.String(*f.Resume)) return false;
  } else {
    f.Resume.reset();
  }
  return in.Lit("}");
}

// The room a record's strings hold.
size_t Room(const api::FeedRecord& r) {
  return sizeof r + r.Kind.capacity() + r.Key.capacity() + (r.Body ? r.Body->capacity() : 0);
}

}  // namespace

void LinkEventReader::Read(std::string_view line, api::LinkEvent& e) {
  if (Scan(line, e)) return;
  if (e.Frame) Spare(std::move(e.Frame));
  e = api::FromJSON<api::LinkEvent>(line);
}

bool LinkEventReader::Scan(std::string_view line, api::LinkEvent& e) {
  Cursor in(line);
  if (!in.Lit("{")) return false;
  bool any = false;
  e.Link.reset();
  if (in.Member("\"channel\":", any)) {
    if (!e.Channel) e.Channel.emplace();
    if (!in.String(*e.Channel)) return false;
  } else {
    e.Channel.reset();
  }
  if (in.Member("\"frame\":{", any)) {
    if (!e.Frame) e.Frame = Take();
    if (!ScanFrame(in, *e.Frame)) return false;
  } else if (e.Frame) {
    Spare(std::move(e.Frame));
  }
  e.Code.reset();
  e.Field.reset();
  e.Message.reset();
  return in.Lit("}") && in.AtEnd();
}

std::shared_ptr<api::FeedFrame> LinkEventReader::Take() {
  if (spare_.empty()) return std::make_shared<api::FeedFrame>();
  Kept& last = spare_.back();
  std::shared_ptr<api::FeedFrame> frame = std::move(last.frame);
  spare_bytes_ -= last.bytes;
  spare_.pop_back();
  return frame;
}

void LinkEventReader::Spare(std::shared_ptr<api::FeedFrame> frame) {
  // One owner seen is the only one there can be from then on; the fence orders this task's
  // writes to come after the reads the other owners made before they let go.
  if (!frame || frame.use_count() != 1 || spare_.size() >= kSpareFrames) return;
  std::atomic_thread_fence(std::memory_order_acquire);
  size_t bytes = sizeof(api::FeedFrame) + (frame->Resume ? frame->Resume->capacity() : 0);
  frame->Hints.reset();
  if (frame->Records) {
    for (std::shared_ptr<api::FeedRecord>& rec : *frame->Records) {
      if (rec && rec.use_count() != 1) rec.reset();
      if (rec) bytes += Room(*rec);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    bytes += frame->Records->capacity() * sizeof(std::shared_ptr<api::FeedRecord>);
  }
  if (bytes > kSpareFrame || spare_bytes_ + bytes > kSpareBytes) return;
  spare_bytes_ += bytes;
  spare_.push_back({std::move(frame), bytes});
}

}  // namespace quav::server
