// libFuzzer target of the link's event reader: any line reads as the full read reads it (the
// same event, or a failure both times), read into a fresh event, into frames and records read
// into before, and a second time into the frame its first reading gave back.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/caller/server/link_events.h"
#include "base/fuzz_testing.h"
#include "server/api/model/codec.h"

namespace {

using quav::api::LinkEvent;

// The event as text, telling an unset list from an empty one; nothing for a failure.
std::optional<std::string> Dump(const LinkEvent& e) {
  std::string out = e.String();
  if (e.Frame) {
    out += e.Frame->Records ? " records" : " -";
    out += e.Frame->Hints ? " hints" : " -";
  }
  return out;
}

std::optional<std::string> Full(std::string_view line) {
  try {
    return Dump(quav::api::FromJSON<LinkEvent>(line));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> Narrow(quav::server::LinkEventReader& reader, std::string_view line,
                                  LinkEvent& e) {
  try {
    reader.Read(line, e);
    return Dump(e);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A frame with more records and longer strings than most inputs make.
std::string Stale() {
  LinkEvent e;
  e.Channel = "stale";
  e.Frame = std::make_shared<quav::api::FeedFrame>();
  e.Frame->Head = 99;
  e.Frame->Upto = 98;
  e.Frame->Reset = true;
  e.Frame->Resume = "stale";
  e.Frame->Records.emplace();
  for (int i = 0; i < 3; ++i) {
    auto r = std::make_shared<quav::api::FeedRecord>();
    r->Seq = 90 + i;
    r->Kind = "stale.kind";
    r->Key = "stale_key";
    r->Body = std::string(100, 's');
    r->Removed = i == 1;
    e.Frame->Records->push_back(r);
  }
  return quav::api::ToJSON(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> want = Full(line);

  quav::server::LinkEventReader fresh;
  LinkEvent e;
  quav::base::FuzzCheck(Narrow(fresh, line, e) == want, "a fresh reading differs from the full");

  static const std::string stale = Stale();
  quav::server::LinkEventReader reader;
  LinkEvent used;
  reader.Read(stale, used);
  reader.Spare(std::move(used.Frame));
  reader.Read(R"({"link":"ln","code":"c","field":"f","message":"m"})", used);
  quav::base::FuzzCheck(Narrow(reader, line, used) == want,
                        "a reading into a frame read before differs from the full");
  reader.Spare(std::move(used.Frame));
  quav::base::FuzzCheck(Narrow(reader, line, used) == want,
                        "a second reading into the frame given back differs from the full");

  LinkEvent scanned;
  if (reader.Scan(line, scanned)) {
    quav::base::FuzzCheck(want.has_value() && Dump(scanned) == want,
                          "the narrow scan took a line the full read reads otherwise");
  }
  return 0;
}
