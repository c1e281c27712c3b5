/*
 * Checks key parsing, signature checking and signed fetching against keys and signatures that the
 * minisign tool makes afresh for each test. The fixture signs one small document in both forms
 * with one key, and once more with a second key. The tests then alter one part at a time and
 * compare the exact error text, which shows which check refused it. The last test replaces the
 * release index with a map in memory, to tell refused documents from unread ones.
 */
#include "app/internal/release/sign.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/internal/release/release_testutil.h"
#include "app/port/errors.h"
#include "base/base64.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::release {
namespace {

using testing::Put;
using testing::Sh;

// A key pair and signatures made by the real minisign.
class SignTest : public ::testing::Test {
 protected:
  // The -W option makes keys without a password, so that signing does not stop to ask for one. The
  // document must be written before the three signing calls, and its bytes must equal data_, which
  // the tests pass to Verify.
  void SetUp() override {
    Sh("cd " + dir_ + " && minisign -G -W -p pub -s sec && minisign -G -W -p other.pub -s other");
    Put(dir_ + "/doc", data_);
    Sh("cd " + dir_ + " && minisign -S -s sec -m doc -t 'the comment' -x prehashed.sig");
    Sh("cd " + dir_ + " && minisign -S -l -s sec -m doc -t 'the comment' -x legacy.sig");
    Sh("cd " + dir_ + " && minisign -S -s other -m doc -x other.sig");
    key_ = ParsePublicKey(base::ReadFile(dir_ + "/pub"));
  }
  std::string Sig(const std::string& name) { return base::ReadFile(dir_ + "/" + name); }

  base::TempDir tmp_{"sign_test"};
  // Initialised from tmp_, so it has to be declared after it.
  std::string dir_ = tmp_.path();
  std::string data_ = "{\"format\":1}\n";
  PublicKey key_;
};

TEST_F(SignTest, ParsesKeys) {
  std::string file = base::ReadFile(dir_ + "/pub");
  // Cuts off the comment line, leaving the Base64 line with its newline; it must parse to the same
  // key as the whole file.
  std::string line = file.substr(file.find('\n') + 1);
  PublicKey alone = ParsePublicKey(line);
  EXPECT_EQ(alone.ID, key_.ID);
  EXPECT_EQ(alone.Key, key_.Key);
  std::string raw;
  // 56 Base64 characters are exactly the 42 bytes of a key, and the cut also drops the newline.
  ASSERT_TRUE(
      base::DecodeBase64(std::string(testing::Sh("tail -n1 " + dir_ + "/pub").substr(0, 56)), raw));
  // One key keeps its length but names the algorithm "EX"; the other is one byte short of 42.
  std::string other_alg = raw, short_key = raw.substr(0, 41);
  other_alg[1] = 'X';
  // Empty text and a lone comment line leave no key line at all; the two built keys decode well
  // but fail on algorithm and on length.
  for (const std::string& bad : {std::string(), std::string("untrusted comment: only\n"),
                                 [&] {
                                   std::string s;
                                   base::AppendBase64(s, other_alg);
                                   return s;
                                 }(),
                                 [&] {
                                   std::string s;
                                   base::AppendBase64(s, short_key);
                                   return s;
                                 }()}) {
    EXPECT_EQ(base::FailureText([&] { ParsePublicKey(bad); }), "release: not a minisign public key")
        << bad;
  }
}

TEST_F(SignTest, VerifiesBothFormsAndRefusesChanges) {
  EXPECT_EQ(Verify(data_, Sig("prehashed.sig"), key_), "the comment");
  EXPECT_EQ(Verify(data_, Sig("legacy.sig"), key_), "the comment");
  // CR LF and blank lines between the parts.
  std::string crlf;
  // Each newline becomes two CR LF pairs, so Lines has to strip the CR and Verify has to drop the
  // blank lines to get back to four.
  for (char c : Sig("prehashed.sig"))
    crlf += c == '\n' ? std::string("\r\n\r\n") : std::string(1, c);
  EXPECT_EQ(Verify(data_, crlf, key_), "the comment");

  std::string changed_comment = Sig("legacy.sig");
  // The file signature does not cover the comment, so it still holds and the second signature is
  // what fails.
  changed_comment.replace(changed_comment.find("the comment"), 3, "one");
  // The last three cases fail on shape before any signature is checked: five lines instead of
  // four, "AAAA" decoding to 3 bytes instead of 74, and no lines at all.
  struct Case {
    std::string data, sig, want;
  } cases[] = {
      {data_ + "x", Sig("prehashed.sig"),
       "release: the signature does not match: the file was changed, or signed by another key"},
      {data_ + "x", Sig("legacy.sig"),
       "release: the signature does not match: the file was changed, or signed by another key"},
      {data_, changed_comment, "release: the trusted comment was changed"},
      {data_, Sig("legacy.sig") + "a fifth line\n", "release: not a minisign signature"},
      {data_, "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
       "release: not a minisign signature"},
      {data_, "", "release: not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::FailureText([&] { Verify(c.data, c.sig, key_); }), c.want);
  }
  // Another key's signature is refused before its algorithm is looked at, naming both ids.
  std::string text = base::FailureText([&] { Verify(data_, Sig("other.sig"), key_); });
  EXPECT_TRUE(text.starts_with("release: signed by key ")) << text;
  EXPECT_TRUE(text.ends_with(", not by the key this quav trusts (" +
                             fmt::format("{:02X}", fmt::join(key_.ID, "")) + ")"))
      << text;
  // An unknown algorithm.
  std::string sig = Sig("legacy.sig");
  size_t line2 = sig.find('\n') + 1;
  std::string raw;
  // Line two is decoded, its first byte changed from E to X, and put back between the untouched
  // lines. Length and key id still fit, so Verify gets as far as the algorithm and reports "Xd".
  ASSERT_TRUE(base::DecodeBase64(sig.substr(line2, sig.find('\n', line2) - line2), raw));
  raw[0] = 'X';
  std::string b64;
  base::AppendBase64(b64, raw);
  std::string unknown = sig.substr(0, line2) + b64 + sig.substr(sig.find('\n', line2));
  EXPECT_EQ(base::FailureText([&] { Verify(data_, unknown, key_); }),
            "release: unknown signature algorithm \"Xd\"");
}

TEST_F(SignTest, ReadSignedOverAFolder) {
  std::map<std::string, std::string> files = {{"channels.json", data_},
                                              {"channels.json.minisig", Sig("prehashed.sig")},
                                              {"unsigned.json", data_}};
  FetchFn fetch = [&](const base::Context&, std::string_view name, int64_t max,
                      const port::FetchProgressFn&) {
    auto it = files.find(std::string(name));
    // ENOENT keeps the promise FetchFn makes, that port::IsNotExist holds for a file the index
    // lacks. ReadSigned needs it to recognise an unsigned document.
    if (it == files.end()) throw base::ErrnoError("open " + std::string(name), ENOENT);
    if (static_cast<int64_t>(it->second.size()) > max) throw base::Error("too large");
    return it->second;
  };
  base::Context ctx;
  EXPECT_EQ(ReadSigned(ctx, fetch, "channels.json", 1 << 20, key_).data, data_);
  EXPECT_EQ(base::FailureText([&] { ReadSigned(ctx, fetch, "unsigned.json", 1 << 20, key_); }),
            "unsigned.json refused: the index carries no signature (no unsigned.json.minisig)");
  // Here the document itself is missing: that is ErrUnread, and the not-found cause must still be
  // visible through the wrapping.
  std::exception_ptr unread = base::Thrown([&] { ReadSigned(ctx, fetch, "none", 1 << 20, key_); });
  EXPECT_TRUE(base::Is(unread, ErrUnread));
  EXPECT_TRUE(port::IsNotExist(unread));
  EXPECT_EQ(
      base::TextOf(unread),
      "unread: the release index's none cannot be read: open none: No such file or directory");
  // One byte over the limit, 65537 against 65536. The fetch fails with something other than
  // not-found, so the result is unread and not refused.
  files["channels.json.minisig"] = std::string(kSignatureMax + 1, 'x');
  EXPECT_EQ(base::FailureText([&] { ReadSigned(ctx, fetch, "channels.json", 1 << 20, key_); }),
            "unread: the signature of channels.json cannot be read: too large");
}

}  // namespace
}  // namespace quav::release
