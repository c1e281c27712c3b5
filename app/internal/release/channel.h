// The channel file, channels.json: which release each channel offers, how far the staged rollout
// of its newest release has gone, whether it is paused, and which versions are too old to keep.
// The publisher changes one channel at a time (SetChannel::Apply), each change raising the
// file's serial; installs read it signed, refuse an older serial than one they took or a file
// past its expiry (Taken), and pick their release with Target and their rollout bucket.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/duration.h"
#include "base/record_json.h"
#include "base/time.h"

namespace quav::release {

struct Channel {
  std::string Version{};     // the channel's newest release
  std::string Previous{};    // what installs outside the rollout stay on
  int64_t Rollout = 0;       // the share of installs, 0 to 100, that take Version
  bool Paused = false;       // no install takes Version through the rollout
  std::string MinVersion{};  // installs older than this move to Version at once

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"version", &Channel::Version},
      base::record_json::Member{"previous", &Channel::Previous, base::record_json::kOmitEmpty},
      base::record_json::Member{"rollout", &Channel::Rollout},
      base::record_json::Member{"paused", &Channel::Paused, base::record_json::kOmitEmpty},
      base::record_json::Member{"min_version", &Channel::MinVersion, base::record_json::kOmitEmpty},
  };

  // The rules of one channel; throws the first broken one's text.
  void Check() const;

  // The release an install on `current` should move to, if any; bucket is its rollout bucket.
  std::optional<std::string> Target(std::string_view current, int bucket) const;
};

// RFC 3339 in JSON; written in UTC.
struct RFC3339Form {
  static constexpr std::string_view kWant = "an RFC 3339 time";
  static bool Empty(const std::optional<base::Time>& t) { return !t.has_value(); }
  static void Write(base::record_json::Out& out, const std::optional<base::Time>& t);
  static void Read(base::record_json::In& in, std::optional<base::Time>& t, std::string_view path);
};

struct Channels {
  int64_t Format = 0;                       // 1
  int64_t Serial = 0;                       // raised by one at every change
  std::optional<base::Time> Expires{};      // installs refuse the file after it
  std::map<std::string, Channel> ByName{};  // the channels (the file's "channels")

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"format", &Channels::Format},
      base::record_json::Member{"serial", &Channels::Serial},
      base::record_json::Member{"expires", &Channels::Expires,
                                base::record_json::Via<RFC3339Form>{},
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"channels", &Channels::ByName},
  };

  // Whether an install that took serial `taken` before may accept this file now.
  void Taken(int64_t taken, base::Time now) const;

  // "serial 7; stable: v1.4.0 to 20% (the rest v1.3.2), paused, oldest v1.2.0".
  std::string String() const;
};

// The largest channel file a client reads.
inline constexpr int64_t kChannelsMax = 1 << 20;

// Reads and checks a channel file.
Channels ReadChannels(std::string_view bytes);

// The file as written: indented by one space per level, channels by name, a line feed at the end.
std::string ChannelsJSON(const Channels& c);

// An install's rollout bucket, 0 to 99, from its 32-character install id.
int RolloutBucket(std::string_view install_id);

// A publisher's change to one channel.
struct SetChannel {
  std::string Version{};  // empty: keep the channel's release
  std::optional<int64_t> Rollout{};
  std::optional<bool> Paused{};
  std::optional<std::string> MinVersion{};  // given empty, it clears the oldest version
  base::Duration Expires{};                 // > 0 sets the expiry this far from now, < 0 removes it

  struct Applied {
    std::string bytes;
    Channels channels;
  };
  // The file after the change to the channel `name`, from the current file's bytes (empty: a new
  // file).
  Applied Apply(std::string_view current, std::string_view name, base::Time now) const;
};

}  // namespace quav::release
