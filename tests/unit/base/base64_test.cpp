// Standard Base64 on OpenSSL's coder: the exact text each caller relies on
// (padding, no line breaks) and a strict reading of what comes from outside.

#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648's vectors, plus bytes that use the alphabet's last two digits and
// the high bit.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\0", 1), "AA=="},
    {std::string("\0\0", 2), "AAA="},
    {std::string("\0\0\0", 3), "AAAA"},
    {"\xFB\xFF\xBF", "+/+/"},
    {"\xFF\xFF\xFF\xFF", "/////w=="},
};

TEST(Base64, EncodesPaddedOnOneLine) {
  for (const Vector& v : kVectors) EXPECT_EQ(EncodeBase64(v.bytes), v.text) << v.text;
  // Long enough that a coder wrapping at 64 columns would break the line.
  const std::string long_text = EncodeBase64(std::string(300, 'x'));
  EXPECT_EQ(long_text.size(), 400u);
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

TEST(Base64, DecodesWithoutThePaddingBytes) {
  for (const Vector& v : kVectors) {
    std::string out = "stale";
    ASSERT_TRUE(DecodeBase64(v.text, &out)) << v.text;
    EXPECT_EQ(out, v.bytes) << v.text;
  }
}

TEST(Base64, SkipsLineBreaksAnywhere) {
  std::string out;
  ASSERT_TRUE(DecodeBase64("Zm9v\r\nYmE=\n", &out));
  EXPECT_EQ(out, "fooba");
  ASSERT_TRUE(DecodeBase64("Zm\n9vYg=\r=", &out));
  EXPECT_EQ(out, "foob");
  const std::string bytes(200, '\xA5');
  std::string wrapped = EncodeBase64(bytes);
  for (size_t at = 64; at < wrapped.size(); at += 65) wrapped.insert(at, "\n");
  ASSERT_TRUE(DecodeBase64(wrapped, &out));
  EXPECT_EQ(out, bytes);
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  const char* bad[] = {
      "Zg",        // not a whole quantum
      "Zg=",       // ... nor with one "="
      "Zm9vY",     // a quantum cut short
      "Zg===",     // too much padding
      "====",      // padding only
      "Z===",      // three "="
      "Zg==Zm8=",  // padding before the end
      "Zm=v",      // "=" inside a quantum (OpenSSL alone reads it as a zero)
      "AA=A",      // ... at its third place
      "Zm9v----",  // "-" at the end (OpenSSL alone drops it)
      "    Zm9v",  // white space other than line breaks (OpenSSL alone
      "Zm9v    ",  // drops it at either end)
      "Zm  9vYg==", "Zm9v\t\t\t\t",
      "Zm-v",  // the URL-safe alphabet is another encoding
      "Zm_v",
  };
  for (const char* text : bad) {
    std::string out;
    EXPECT_FALSE(DecodeBase64(text, &out)) << text;
  }
  // A NUL ends nothing early: the text is read to its length.
  std::string out;
  EXPECT_FALSE(DecodeBase64(std::string("Zm9v\0AAA", 8), &out));
}

}  // namespace
}  // namespace quendra::base
