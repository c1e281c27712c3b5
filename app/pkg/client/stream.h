// What the client's streams rest on: the reader of an event stream's lines, and the rule by
// which a failure to reach the host becomes the client's failure (shared with the request core).
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "app/pkg/client/client.h"

namespace quav::client {

// Reads an event stream as it comes, piece by piece, and calls back for every data line: a line
// ends at a line feed (a carriage return before it is dropped); "event: " sets the current
// event's name, "data: " hands the rest of its line to the callback with that name, an empty
// line sets the name back to empty, and every other line is passed over. Data lines are not
// joined: each is a call of its own.
class EventLines {
 public:
  // The line buffer starts at this size and grows for one line up to kMaxLine.
  static constexpr size_t kStartBytes = size_t{64} << 10;
  static constexpr size_t kMaxLine = size_t{8} << 20;

  explicit EventLines(EventCallback callback);

  // Reads the piece. False, and nothing more is read, once a line has grown past kMaxLine. What
  // the callback throws comes out unchanged.
  bool Feed(std::string_view piece);
  // The end of the body: a last line without its line feed still counts.
  void Finish();

 private:
  void Line(std::string_view line);

  EventCallback callback_;
  std::string partial_;  // the line read so far, when a piece ended inside it
  std::string event_;
  bool over_ = false;
};

// A failure to reach the host, or to read its answer: the client's own Error when one is in the
// failure's chain (the workbench's refusals), else ErrDeviceUnavailable with the failure's text.
[[noreturn]] void FailTransport(const std::exception& e);

}  // namespace quav::client
