/*
 * Tests the little-endian helpers: LittleEndianBytes gives a value's bytes lowest first,
 * PutLittleEndian writes them into a buffer, ReadLittleEndian reads them back, and
 * SamplesLittleEndian joins 16-bit samples.
 */
#include "base/little_endian.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using namespace std::string_literals;

TEST(LittleEndian, BytesAreLowestFirst) {
  EXPECT_EQ(LittleEndianBytes<uint16_t>(0x0102), "\x02\x01"s);
  EXPECT_EQ(LittleEndianBytes<uint32_t>(0x01020304), "\x04\x03\x02\x01"s);
  // -2 is 0xfffffffffffffffe in two's complement, so fe comes first and seven ff follow.
  EXPECT_EQ(LittleEndianBytes<int64_t>(-2), "\xfe\xff\xff\xff\xff\xff\xff\xff"s);
  EXPECT_EQ(LittleEndianBytes<int16_t>(std::numeric_limits<int16_t>::min()), "\x00\x80"s);

  std::string at = "abcdef";
  // Writes exactly four bytes from index 1, 0x34 ('4') first, leaving 'a' and 'f' untouched.
  PutLittleEndian<uint32_t>(&at[1], 0x31323334);
  EXPECT_EQ(at, "a4321f");  // only its own bytes
}

TEST(LittleEndian, ReadsBackWhatWasWritten) {
  for (const int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max(), int64_t{0x0102030405060708}}) {
    EXPECT_EQ(ReadLittleEndian<int64_t>(LittleEndianBytes(v).data()), v);
  }
  for (const int16_t v : {int16_t{-32768}, int16_t{-1}, int16_t{0}, int16_t{255}, int16_t{32767}}) {
    EXPECT_EQ(ReadLittleEndian<int16_t>(LittleEndianBytes(v).data()), v);
  }
  const unsigned char wav_rate[] = {0x80, 0xbb, 0x00, 0x00};
  // Bytes 80 bb 00 00, read lowest first, are 0xbb80, which is 48000.
  EXPECT_EQ(ReadLittleEndian<uint32_t>(wav_rate), 48000u);
}

TEST(LittleEndian, SamplesTwoBytesEachLowestFirst) {
  const std::vector<int16_t> samples = {0x0102, -1, std::numeric_limits<int16_t>::min()};
  EXPECT_EQ(SamplesLittleEndian(samples), "\x02\x01\xff\xff\x00\x80"s);
  // No samples give an empty string.
  EXPECT_EQ(SamplesLittleEndian({}), "");
}

}  // namespace
}  // namespace quendra::base
