// libFuzzer target of the cursor readers: any text reads as a cursor of its listing or fails
// with ErrCursor alone, and a cursor that reads writes as a text that reads back as the same
// record and writes as the same text again. The first byte picks the listing (its low two bits)
// and whether the rest is the cursor text itself or the JSON record that follows the listing's
// prefix (bit 2), which is then put in base64 under the prefix so that the record reader is
// reached; any base64 text that decodes encodes as itself again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "base/fuzz_testing.h"
#include "server/pkg/cursor/cursor.h"

namespace {

namespace cursor = quav::cursor;
using quav::base::FuzzCheck;

// A cursor comes in a request's query, and the request line and header take at most 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

bool Same(const cursor::Board& a, const cursor::Board& b) {
  return a.W == b.W && a.At == b.At && a.ID == b.ID;
}
bool Same(const cursor::Project& a, const cursor::Project& b) {
  return a.Name == b.Name && a.ID == b.ID;
}
bool Same(const cursor::Subject& a, const cursor::Subject& b) {
  return a.At == b.At && a.ID == b.ID;
}
bool Same(const cursor::SubjectSession& a, const cursor::SubjectSession& b) {
  return a.At == b.At && a.ID == b.ID;
}

template <class Record>
void Check(std::string_view text, Record (*read)(std::string_view)) {
  Record record;
  try {
    record = read(text);
  } catch (const quav::base::Error& e) {
    FuzzCheck(quav::base::Is(e, cursor::ErrCursor), "a refused cursor is not ErrCursor");
    return;
  }
  std::string once = record.String();
  Record back;
  try {
    back = read(once);
  } catch (const quav::base::Error& e) {
    quav::base::FuzzFail(std::string("a written cursor does not read: ") + e.what());
  }
  FuzzCheck(Same(record, back), "a written cursor reads as another record");
  FuzzCheck(back.String() == once, "a written cursor does not write as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  static constexpr std::string_view kKinds[] = {cursor::kBoardKind, cursor::kProjectKind,
                                                cursor::kSubjectKind, cursor::kSubjectSessionKind};
  const unsigned listing = data[0] & 3u;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  if ((data[0] & 4u) != 0) {
    quav::base::AppendBase64RawURL(text, std::string(kKinds[listing]).append(rest));
  } else {
    text = rest;
    std::string bytes;
    if (quav::base::DecodeBase64RawURL(text, bytes)) {
      std::string again;
      quav::base::AppendBase64RawURL(again, bytes);
      FuzzCheck(again == text, "a base64 text that decodes encodes as another text");
    }
  }
  switch (listing) {
    case 0:
      Check(text, &cursor::ReadBoard);
      break;
    case 1:
      Check(text, &cursor::ReadProject);
      break;
    case 2:
      Check(text, &cursor::ReadSubject);
      break;
    default:
      Check(text, &cursor::ReadSubjectSession);
      break;
  }
  return 0;
}
