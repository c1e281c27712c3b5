/*
 * Reads, checks, changes and writes the channel file, and decides which release an install moves
 * to. A publisher's change runs through SetChannel::Apply, which reads the current bytes with
 * ReadChannels, derives the new channel, checks it, raises the serial and encodes the result. On
 * the install's side, Taken judges the file's serial and expiry, RolloutBucket turns the install
 * id into a number, and Target compares that number with the rollout. Channel::Check guards both
 * reading and writing, so Target can count on its rules for a file that came through either.
 */
#include "app/internal/release/channel.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "app/internal/release/json_text.h"
#include "app/internal/release/version.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/sha256.h"

namespace quav::release {

void RFC3339Form::Write(base::record_json::Out& out, const std::optional<base::Time>& t) {
  if (!t) {
    out.w.Null();
    return;
  }
  out.String(base::FormatRFC3339(*t));
}

void RFC3339Form::Read(base::record_json::In& in, std::optional<base::Time>& t,
                       std::string_view path) {
  // A JSON null clears the time, mirroring Write, which puts null for an unset one.
  if (in.r.Peek() == base::json::Token::kNull) {
    in.r.Next();
    t.reset();
    return;
  }
  std::string text;
  base::record_json::Codec<std::string>::Read(in, text, path);
  std::optional<base::Time> parsed = base::ParseRFC3339(text);
  if (!parsed) {
    throw base::record_json::KindMismatch(fmt::format("json: {} must be {}, not {}",
                                                      path.empty() ? "the record" : path, kWant,
                                                      base::Quote(text)));
  }
  t = parsed;
}

// Version is checked first because the later rules compare against it. Rollout 100 may go without
// a Previous; below that, Target needs a release for the installs left out. MinVersion may equal
// Version but not be newer, or installs would be moved to a release that is itself too old.
void Channel::Check() const {
  if (!Parts(Version).ok) {
    throw base::Error(fmt::format("its version {} is not a version", base::Quote(Version)));
  }
  if (!Previous.empty() && (!Parts(Previous).ok || !Newer(Version, Previous))) {
    throw base::Error(
        fmt::format("its previous {} is not a release before {}", base::Quote(Previous), Version));
  }
  if (Rollout < 0 || Rollout > 100) {
    throw base::Error(fmt::format("its rollout {} is not 0 to 100", Rollout));
  }
  if (Rollout < 100 && Previous.empty()) {
    throw base::Error("a rollout below 100 needs a previous release");
  }
  if (!MinVersion.empty() && (!Parts(MinVersion).ok || Newer(MinVersion, Version))) {
    throw base::Error(fmt::format("its oldest version {} is not one of {} or before",
                                  base::Quote(MinVersion), Version));
  }
}

// The order decides. An unreadable or newer current goes to Version, which is how installs follow
// a channel that went back. One below MinVersion also goes there, whatever the pause or rollout
// says. With Version v1.4.0, Previous v1.3.2 and Rollout 20, an install on v1.3.0 gets v1.4.0 in
// bucket 19 and v1.3.2 in bucket 20.
std::optional<std::string> Channel::Target(std::string_view current, int bucket) const {
  if (!Parts(current).ok || Newer(current, Version)) return Version;
  if (Same(current, Version)) return std::nullopt;
  if (!MinVersion.empty() && Newer(MinVersion, current)) return Version;
  std::string candidate = !Paused && bucket < Rollout ? Version : Previous;
  // Keeps an install where it is when the candidate is not newer, or when the channel is paused
  // and has no Previous.
  if (!candidate.empty() && Newer(candidate, current)) return candidate;
  return std::nullopt;
}

Channels ReadChannels(std::string_view bytes) {
  Channels c;
  try {
    c = base::record_json::Decode<Channels>(bytes, {.fold_names = true, .skip_unknown = true});
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("release: the channel file: {}", e.text()),
                      std::current_exception());
  }
  // Format and Serial both default to 0, so a file that leaves out either one is refused here or
  // just below.
  if (c.Format != 1) {
    throw base::Error(
        fmt::format("release: a channel file of format {}; this quav reads format 1", c.Format));
  }
  if (c.Serial <= 0)
    throw base::Error(fmt::format("release: the channel file's serial {}", c.Serial));
  for (const auto& [name, ch] : c.ByName) {
    try {
      ch.Check();
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("release: channel {}: {}", name, e.text()),
                        std::current_exception());
    }
  }
  return c;
}

// An equal serial passes, so the same file can be taken again, and so does a file whose expiry is
// exactly now. Without Expires there is no time limit.
void Channels::Taken(int64_t taken, base::Time now) const {
  if (Serial < taken) {
    throw base::Error(fmt::format(
        "release: the channel file's serial {} is older than {}, taken before", Serial, taken));
  }
  if (Expires && *Expires < now) {
    throw base::Error(
        fmt::format("release: the channel file expired at {}", base::FormatRFC3339(*Expires)));
  }
}

std::string Channels::String() const {
  std::string out = fmt::format("serial {}", Serial);
  if (Expires) out += ", expires " + base::FormatRFC3339(*Expires);
  for (const auto& [name, ch] : ByName) {
    out += fmt::format("; {}: {}", name, ch.Version);
    if (ch.Rollout < 100) out += fmt::format(" to {}% (the rest {})", ch.Rollout, ch.Previous);
    if (ch.Paused) out += ", paused";
    if (!ch.MinVersion.empty()) out += ", oldest " + ch.MinVersion;
  }
  return out;
}

std::string ChannelsJSON(const Channels& c) {
  return IndentOneSpace(base::record_json::Encode(c, {.html_safe = false})) + "\n";
}

// Hashes a fixed label, a zero byte and the id, then takes the first eight digest bytes as a
// big-endian number modulo 100. The result is the same for an id at each call, so raising Rollout
// from 20 to 50 keeps buckets 0 to 19 in and adds 20 to 49. Changing the label would reshuffle the
// installs.
int RolloutBucket(std::string_view install_id) {
  std::string text = "quav rollout";
  text.push_back('\0');
  text.append(install_id);
  base::Sha256Digest d = base::Sha256(text);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return static_cast<int>(v % 100);
}

namespace {

bool ChannelName(std::string_view name) {
  return !name.empty() && name.find_first_of(" /\\") == std::string_view::npos;
}

}  // namespace

SetChannel::Applied SetChannel::Apply(std::string_view current, std::string_view name,
                                      base::Time now) const {
  // A new file starts at serial 0, which ReadChannels would refuse; the increment at the end makes
  // its first written serial 1.
  Channels file{1, 0, std::nullopt, {}};
  // The trimming just tells a blank file from one with content; ReadChannels still gets the bytes
  // as they came. The casts matter because isspace is undefined for negative char values.
  std::string_view trimmed = current;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  if (!trimmed.empty()) file = ReadChannels(current);
  if (!ChannelName(name)) {
    throw base::Error(fmt::format("release: {} is not a channel's name", base::Quote(name)));
  }
  const std::string key(name);
  auto it = file.ByName.find(key);
  Channel ch;
  // No version, or the one already offered, keeps the channel as it is, so a call can change the
  // rollout, pause or oldest version alone.
  if (Version.empty() || (it != file.ByName.end() && Same(Version, it->second.Version))) {
    if (it == file.ByName.end()) {
      throw base::Error(fmt::format("release: channel {} has no release yet: give one", name));
    }
    ch = it->second;
  } else {
    if (!Parts(Version).ok) {
      throw base::Error(fmt::format("release: {} is not a version", base::Quote(Version)));
    }
    if (it == file.ByName.end()) {
      // A first release has no Previous, and Check allows that at 100 alone.
      ch = Channel{.Version = Version, .Rollout = 100};
    } else if (Newer(Version, it->second.Version)) {
      ch = Channel{.Version = Version,
                   .Previous = it->second.Version,
                   .Rollout = 0,
                   .MinVersion = it->second.MinVersion};
    } else {
      // Going back to an older release may leave the oldest version above it, which Check would
      // refuse. From v1.4.0 with oldest v1.3.5 back to v1.3.2, it is cleared; an oldest of v1.2.0
      // would stay.
      std::string oldest = it->second.MinVersion;
      if (!oldest.empty() && Newer(oldest, Version)) oldest.clear();
      ch = Channel{.Version = Version, .Rollout = 100, .MinVersion = oldest};
    }
  }
  // The given settings override the derived ones and must come before Check: a first release given
  // Rollout 20 is refused for want of a Previous.
  if (Rollout) ch.Rollout = *Rollout;
  if (Paused) ch.Paused = *Paused;
  if (MinVersion) ch.MinVersion = *MinVersion;
  try {
    ch.Check();
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("release: channel {}: {}", name, e.text()),
                      std::current_exception());
  }
  file.ByName[key] = ch;
  // Zero leaves the file's present expiry untouched. A new one is cut down to whole seconds, so
  // 12:00:00.7 becomes 12:00:00.
  if (Expires > base::Duration::zero()) {
    file.Expires = std::chrono::floor<std::chrono::seconds>(now + Expires);
  } else if (Expires < base::Duration::zero()) {
    file.Expires.reset();
  }
  // Reached after all checks have passed, and raised even if the channel came out unchanged, so
  // installs can order any two files by serial.
  file.Serial += 1;
  return {ChannelsJSON(file), file};
}

}  // namespace quav::release
