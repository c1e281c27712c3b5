/*
 * Checks both encoders and decoders against known pairs, then gives each decoder texts it must
 * refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace quav::base {
namespace {

// One byte string with its text in both alphabets.
struct Pair {
  std::string bytes;
  std::string std;
  std::string url;
};

TEST(Base64Test, RoundTrips) {
  const Pair cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const Pair& c : cases) {
    std::string enc;
    AppendBase64(enc, c.bytes);
    EXPECT_EQ(enc, c.std);
    std::string url;
    AppendBase64RawURL(url, c.bytes);
    EXPECT_EQ(url, c.url);

    // The old content shows that a decoder replaces what it is given, even when the text is empty.
    std::string dec = "stale";
    EXPECT_TRUE(DecodeBase64(c.std, dec)) << c.std;
    EXPECT_EQ(dec, c.bytes);
    dec = "stale";
    EXPECT_TRUE(DecodeBase64RawURL(c.url, dec)) << c.url;
    EXPECT_EQ(dec, c.bytes);
  }
}

TEST(Base64Test, AppendKeepsWhatIsThere) {
  std::string out = "x:";
  AppendBase64RawURL(out, "hi");
  EXPECT_EQ(out, "x:aGk");
}

TEST(Base64Test, StandardRefusesNonCanonicalText) {
  // "Zh==" and "Zm9=" have the right length and characters and fail only for unused bits that are
  // not zero.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zh==", "Zm9=", "Zm9v\n",
                               "Zm 9v", "Zm9v-_==", "Z=g=", "Zm=v"}) {
    std::string out;
    EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
  }
}

TEST(Base64Test, RawURLRefusesPaddingForeignCharactersAndImpossibleLengths) {
  // "Zm9" has a possible length, yet 9 stands for 61, whose low two bits are 01, so it is refused;
  // "Zm8" is the accepted form.
  for (std::string_view bad :
       {"Zg==", "Zg=", "Zm9v+", "Zm9v/", "Z", "Zm9vY", "Zh", "Zm9", "Zm\n9v", "Zm 9"}) {
    std::string out;
    EXPECT_FALSE(DecodeBase64RawURL(bad, out)) << bad;
  }
}

}  // namespace
}  // namespace quav::base
