// The reading of the device link's event lines, each line's JSON into an api::LinkEvent just as
// api::FromJSON reads it.
//
// Most of a link's lines are one shape: a channel's frame of records. Those are read by a
// narrow scan that takes only that shape, straight into frames and records kept from frames
// delivered before, so that their strings keep their room and a frame costs no allocation;
// every other line, and any that the scan might read otherwise than the full read (a member it
// does not know, a null, a member twice, a number of another form, a malformed text), is left
// to the full read. Strings are decoded by the JSON reader's own code (base/json_string.h).
//
// One reader is one link's reading task's own.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "server/api/model/devices.h"
#include "server/api/model/feed.h"

namespace quav::server {

class LinkEventReader {
 public:
  // What the spare frames may hold together, and one frame at most, in the room of their strings.
  static constexpr size_t kSpareBytes = size_t{1} << 20;
  static constexpr size_t kSpareFrame = size_t{64} << 10;
  static constexpr size_t kSpareFrames = 256;

  // Reads the line into e, replacing all it held; throws base::Error as api::FromJSON does for
  // a line that is no LinkEvent. A frame e held is read into again.
  void Read(std::string_view line, api::LinkEvent& e);
  // The narrow scan alone: true when it read the line into e, as the full read would have; false
  // for a line it leaves to the full read (e then holds nothing of worth).
  bool Scan(std::string_view line, api::LinkEvent& e);

  // Takes back a frame that was delivered, to be read into again once nothing else holds it: one
  // held elsewhere, or past the bounds above, is let go (a record held elsewhere is dropped from
  // it). REQUIRES: the frame's deliverer is done with it.
  void Spare(std::shared_ptr<api::FeedFrame> frame);
  size_t Spares() const { return spare_.size(); }

 private:
  struct Kept {
    std::shared_ptr<api::FeedFrame> frame;
    size_t bytes;
  };
  std::shared_ptr<api::FeedFrame> Take();

  std::vector<Kept> spare_;
  size_t spare_bytes_ = 0;
};

}  // namespace quav::server
