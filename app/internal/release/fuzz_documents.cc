// libFuzzer target of the signed documents' readers: any bytes as a manifest, a channel file, a
// public key, a signature and an install record either fail with a base::Error or read; a
// channel file and a record that read write back to ones that read the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/internal/release/channel.h"
#include "app/internal/release/install.h"
#include "app/internal/release/manifest.h"
#include "app/internal/release/sign.h"
#include "base/error.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace release = quav::release;
  using quav::base::FuzzCheck;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    release::ReadManifest(bytes);
  } catch (const quav::base::Error&) {
  }
  try {
    release::Channels c = release::ReadChannels(bytes);
    release::Channels back = release::ReadChannels(release::ChannelsJSON(c));
    FuzzCheck(back.String() == c.String(), "the channel file does not write back the same");
  } catch (const quav::base::Error&) {
  }
  try {
    release::Record r = release::ReadRecord(bytes, "install.json");
    std::string text = release::RecordJSON(r);
    FuzzCheck(release::RecordJSON(release::ReadRecord(text, "install.json")) == text,
              "the install record does not write back the same");
  } catch (const quav::base::Error&) {
  }
  release::PublicKey key;
  try {
    key = release::ParsePublicKey(bytes);
  } catch (const quav::base::Error&) {
  }
  try {
    release::Verify("document", bytes, key);
  } catch (const quav::base::Error&) {
  }
  return 0;
}
