/*
 * Runs literal byte strings through DetectMediaType and a few endings through TypeByExtension.
 * Most tests build a list of cases and hand it to ExpectTypes. A case expecting plain text or
 * "application/octet-stream" usually shows a table row refusing its input: the answer then depends
 * on whether a binary control byte lies in the sniffing window, so such a case tests both steps.
 */
#include "app/internal/httpcontent/media_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quav::httpcontent {
namespace {

using namespace std::string_literals;

// Bytes holding a NUL need the s suffix on their literal; without it the string would end at the
// first NUL.
struct Case {
  std::string bytes;
  std::string type;
};

void ExpectTypes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(DetectMediaType(c.bytes), c.type) << testing::PrintToString(c.bytes);
  }
}

// Masking with 0xdf clears the bit that tells small letters from capitals, so 'h' (0x68) becomes
// 'H' (0x48). The digit of "<H1" is compared whole, which keeps "<h2>" out. Only a space or '>'
// ends a tag, so the line feed in "<html\n>" does not.
TEST(MediaType, MarkupAfterWhiteSpaceInEitherCaseEndedByABlankOrBracket) {
  ExpectTypes({
      {"  \n<HTML><body>", "text/html; charset=utf-8"},
      {"\t\r\f<!doctype html>", "text/html; charset=utf-8"},
      {"<!DocType HTML >", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<h1>Title", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<b >", "text/html; charset=utf-8"},
      // A tag that only begins like one of the table's, or is not ended, is no page.
      {"<abbr>", "text/plain; charset=utf-8"},
      {"<h2>", "text/plain; charset=utf-8"},
      {"<p", "text/plain; charset=utf-8"},
      {"<html\n>", "text/plain; charset=utf-8"},
      {"x<html>", "text/plain; charset=utf-8"},
      // Leading white space is skipped only for markup.
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"<?XML", "text/plain; charset=utf-8"},
      {"%PDF-1.4\n", "application/pdf"},
      {" %PDF-1.4\n", "text/plain; charset=utf-8"},
      {"%!PS-Adobe-3.0", "application/postscript"},
  });
}

// Each of these rows is four bytes long, its masked bytes matching anything. The literals are
// split after the mark because a following 'a' or 'c' would be read as another hex digit of the
// escape.
TEST(MediaType, ByteOrderMarks) {
  ExpectTypes({
      {"\xfe\xff\0a"s, "text/plain; charset=utf-16be"},
      {"\xff\xfe"
       "a\0"s,
       "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbf"
       "caf\xc3\xa9",
       "text/plain; charset=utf-8"},
      // A mark with nothing after it is too short for the rows; these two bytes are no binary.
      {"\xfe\xff", "text/plain; charset=utf-8"},
  });
}

TEST(MediaType, ImagesAudioVideoFontsAndArchives) {
  // The filler is a binary control byte on purpose: the row's mask ignores the first 34 bytes, and
  // only "LP" at 34 and 35 keeps this from being "application/octet-stream".
  std::string eot(34, '\x07');
  eot += "LP";
  ExpectTypes({
      {"\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"GIF87a..", "image/gif"},
      {"GIF89a..", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WEBPXX8 "s, "application/octet-stream"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"ID3\x04\0"s, "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"OggS\x01\x02"s, "application/octet-stream"},
      {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"RIFF\x10\0\0\0AVI LIST"s, "video/avi"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {eot, "application/vnd.ms-fontobject"},
      {"\0\x01\0\0\0\x10"s, "font/ttf"},
      {"OTTO\0\x10"s, "font/otf"},
      {"ttcf\0\x01"s, "font/collection"},
      {"wOFF\0\x01"s, "font/woff"},
      {"wOF2\0\x01"s, "font/woff2"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar!\x1a\x07\0\x01"s, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\0"s, "application/x-rar-compressed"},
  });
}

TEST(MediaType, MP4AndWebMBySignature) {
  // A first box of 24 bytes: size, "ftyp", major brand, minor version, one compatible brand.
  std::string major =
      "\0\0\0\x18"
      "ftyp"
      "mp42"
      "\0\0\0\0"
      "isom"
      "avc1"s;
  // The major brand fails, so the scan steps by four from byte 16, past the minor version, and
  // finds "mp4" at byte 20.
  std::string compatible =
      "\0\0\0\x18"
      "ftyp"
      "isom"
      "\0\0\0\0"
      "iso2"
      "mp41"s;
  std::string neither =
      "\0\0\0\x18"
      "ftyp"
      "isom"
      "\0\0\0\0"
      "iso2"
      "avc1"s;
  // The size reads as 0x1000, 4096, more than the 16 bytes given, so the "mp42" brand is never
  // reached.
  std::string too_long =
      "\0\0\x10\0"
      "ftyp"
      "mp42"
      "\0\0\0\0"s;  // a box past the bytes
  // The size 14 fits the 14 bytes exactly but is no multiple of 4, which alone refuses it.
  std::string odd_size =
      "\0\0\0\x0e"
      "ftyp"
      "mp42"
      "\0\0"s;
  // EBML header, then its DocType element (0x4282) of length 4 (vint 0x84).
  std::string webm = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s;
  // DocType is found at byte 9, but its value at byte 12 does not begin with "webm"; the control
  // bytes then make it binary.
  std::string matroska = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska"s;
  ExpectTypes({
      {major, "video/mp4"},
      {compatible, "video/mp4"},
      {neither, "application/octet-stream"},
      {too_long, "application/octet-stream"},
      {odd_size, "application/octet-stream"},
      {webm, "video/webm"},
      {matroska, "application/octet-stream"},
      {"\x1a\x45\xdf\xa3"s, "application/octet-stream"},
  });
}

TEST(MediaType, TextUnlessABinaryByteIsThere) {
  std::string long_text(kSniffBytes, 'a');
  // The NUL lands at index 512, the first byte outside the window.
  std::string binary_past_window = long_text + std::string("\0", 1);
  ExpectTypes({
      {"", "text/plain; charset=utf-8"},
      {"plain words\tand lines\r\n", "text/plain; charset=utf-8"},
      {"escape \x1b[0m and form feed \f", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9", "text/plain; charset=utf-8"},
      {"latin-1 caf\xe9", "text/plain; charset=utf-8"},
      {binary_past_window, "text/plain; charset=utf-8"},  // only the first bytes are looked at
      {"nul\0byte"s, "application/octet-stream"},
      {"bell\a", "application/octet-stream"},
      {"vertical\vtab", "application/octet-stream"},
      {"\x1f", "application/octet-stream"},
  });
}

// The dot is part of the key, and an ending without an entry gives an empty string, not a default
// type.
TEST(MediaType, ByTheEnding) {
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".unknown"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

}  // namespace
}  // namespace quav::httpcontent
