#include "base/error.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "base/error_testing.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace quav::base {
namespace {

inline constexpr Sentinel ErrTest{"test: failed"};
inline constexpr Sentinel ErrOther{"test: other"};

struct Special : Error {
  using Error::Error;
};

TEST(Error, SentinelFoundThroughTheChainByIdentity) {
  Error inner(ErrTest);
  Error outer("outer: " + inner.text(), std::make_exception_ptr(inner));
  Error top("top: " + outer.text(), std::make_exception_ptr(outer));
  EXPECT_EQ(top.text(), "top: outer: test: failed");
  EXPECT_TRUE(Is(top, ErrTest));
  EXPECT_FALSE(Is(top, ErrOther));
  // Same text, other identity: never matched by text.
  Sentinel look_alike{"test: failed"};
  EXPECT_FALSE(Is(top, look_alike));
  EXPECT_TRUE(Is(std::make_exception_ptr(top), ErrTest));
  EXPECT_FALSE(Is(std::make_exception_ptr(std::runtime_error("x")), ErrTest));
}

TEST(Error, AsFindsATypeInTheChain) {
  Special s("special");
  Error outer("wrapped: special", std::make_exception_ptr(s));
  const Special* found = As<Special>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->what(), "special");
  EXPECT_EQ(As<Special>(Error("plain")), nullptr);
  EXPECT_EQ(TextOf(std::make_exception_ptr(outer)), "wrapped: special");
}

TEST(Error, ErrnoErrorKeepsTheNumber) {
  ErrnoError e("open /x", ENOENT);
  EXPECT_EQ(e.err(), ENOENT);
  EXPECT_EQ(e.text(), "open /x: No such file or directory");
}

// A failed call is found wherever it stands in the chain; a pointer is asked as what it holds,
// and a null one or a non-std exception is no failed call.
TEST(Error, IsErrnoFindsAFailedCallThroughTheChain) {
  auto ptr = [](auto e) { return std::make_exception_ptr(e); };
  const std::exception_ptr missing = ptr(ErrnoError("open /x", ENOENT));
  struct Case {
    const char* name;
    std::exception_ptr e;
    int err;
    bool want;
  };
  const Case cases[] = {
      {"itself", missing, ENOENT, true},
      {"another errno", missing, EACCES, false},
      {"as a cause", ptr(Error("fetch: open /x", missing)), ENOENT, true},
      {"deep in the chain", ptr(Error("retry", ptr(Error("copy", missing)))), ENOENT, true},
      {"no failed call in the chain", ptr(Error("404 Not Found")), ENOENT, false},
      {"a null pointer", std::exception_ptr{}, ENOENT, false},
      {"a non-std exception", ptr(7), ENOENT, false},
      {"a std exception", ptr(std::runtime_error("x")), ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsErrno(c.e, c.err), c.want);
    // The reference form answers alike for what the pointer holds.
    WithFailure(c.e, [&](const std::exception& x) {
      EXPECT_EQ(IsErrno(x, c.err), c.want);
      return true;
    });
  }
}

TEST(ErrorTesting, EachAssertionAcceptsOnlyTheFailureItNames) {
  // A helper that took any failure would let every test that uses it pass on the wrong one.
  auto wrapped = [] {
    throw Error("outer", std::make_exception_ptr(ErrnoError("open /x", ENOENT)));
  };
  auto kind = [] { throw Error(ErrTest, "test: failed at x"); };
  auto plain = [] { throw std::runtime_error("not ours: test: failed"); };
  auto none = [] {};

  EXPECT_TRUE(Throws(kind, ErrTest));
  EXPECT_FALSE(Throws(kind, ErrOther));
  EXPECT_FALSE(Throws(wrapped, ErrTest));
  EXPECT_FALSE(Throws(none, ErrTest));

  EXPECT_TRUE(ThrowsErrno(wrapped, ENOENT));
  EXPECT_FALSE(ThrowsErrno(wrapped, EACCES));
  EXPECT_FALSE(ThrowsErrno(kind, ENOENT));
  EXPECT_FALSE(ThrowsErrno(none, ENOENT));

  EXPECT_TRUE(ThrowsText(kind, "failed at"));
  EXPECT_FALSE(ThrowsText(kind, "failed in"));
  EXPECT_FALSE(ThrowsText(plain, "test: failed")) << "only a base::Error is ours";
  EXPECT_FALSE(ThrowsText(none, ""));
  EXPECT_EQ(Thrown(none), nullptr);
}

TEST(ErrorDeathTest, FatalPrintsAndStops) {
  EXPECT_DEATH(Fatal("settings: bad module name X"), "settings: bad module name X");
}

TEST(Random, HexAndSha256) {
  EXPECT_EQ(Hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256Hasher h;
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(Hex(h.Finish()), Sha256Hex("abc"));
}

// Every length around the block and padding edges, fed whole and in uneven pieces, agrees with
// libsodium's digest, by the processor's instructions and by the portable function alike.
TEST(Random, Sha256AgreesWithLibsodium) {
  const std::string data = RandomBytes(3 << 20);
  auto want = [](std::string_view d) {
    Sha256Digest out;
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(d.data()), d.size());
    return out;
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, 1 << 20, 3 << 20}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::string_view d(data.data(), n);
    SCOPED_TRACE(n);
    EXPECT_EQ(Sha256(d), want(d));
    EXPECT_EQ(internal::Sha256Portable(d), want(d));
    Sha256Hasher h;
    for (size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 97 + 1) {
      h.Update(d.substr(at, step));
    }
    EXPECT_EQ(h.Finish(), want(d));
  }
}

TEST(Utf8, DecodeAndValidate) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xe2\x80", kRuneError, 1},      // truncated
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.rune) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo \xef\xbf\xbd"));
  EXPECT_FALSE(ValidUTF8("bad \xff"));
  // A fault or a multi-byte rune anywhere in or across the words of a longer ASCII text.
  for (size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    EXPECT_TRUE(ValidUTF8(text));
    text[at] = '\xff';
    EXPECT_FALSE(ValidUTF8(text)) << at;
    text = std::string(20, 'a').insert(at, "\xc3\xa9");
    EXPECT_TRUE(ValidUTF8(text)) << at;
    text = std::string(20, 'a').insert(at, "\xe2\x82");  // truncated before more ASCII
    EXPECT_FALSE(ValidUTF8(text)) << at;
  }
  EXPECT_EQ(RuneCount("h\xc3\xa9"), 2u);
  std::string out;
  AppendRune(out, 0x1F600);
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Utf8, TrimUnicodeSpace) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n a b \v\f", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is no white space
      {"x\xe2\x80\xa8\xe2\x80\x8a", "x"},  // line separator, hair space
      {"\xff \xff", "\xff \xff"},          // invalid bytes stay
      {"\xe3\x80", "\xe3\x80"},            // a truncated rune is not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quav::base
