#include "capture/sample_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace quendra::capture {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct ConvertCase {
  float in;
  int16_t rounded;    // FloatToInt16
  int16_t truncated;  // FloatToInt16Truncate
};

TEST(SampleConvert, FloatToInt16Table) {
  const ConvertCase cases[] = {
      {0.0f, 0, 0},
      {1.0f, 32767, 32767},
      {-1.0f, -32767, -32767},
      {2.0f, 32767, 32767},
      {-2.0f, -32767, -32767},
      {kInf, 32767, 32767},
      {-kInf, -32767, -32767},
      {kNaN, 0, 0},
      // 0.5 * 32767 = 16383.5: ties go to the even integer.
      {0.5f, 16384, 16383},
      {-0.5f, -16384, -16383},
      // Exactly one step: 1/32767 * 32767 is 1.0 in float.
      {1.0f / 32767.0f, 1, 1},
      // Half a step is a tie between 0 and 1: even is 0. One and a half
      // steps lie between 1 and 2: even is 2.
      {0.5f / 32767.0f, 0, 0},
      {1.5f / 32767.0f, 2, 1},
      {-1.5f / 32767.0f, -2, -1},
      // 1/32768 * 32767 = 0.99997: rounds up, truncates down.
      {1.0f / 32768.0f, 1, 0},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "in=" << c.in);
    EXPECT_EQ(FloatToInt16(c.in), c.rounded);
    EXPECT_EQ(FloatToInt16Truncate(c.in), c.truncated);
  }
}

TEST(SampleConvert, BlockConversionMatchesSingleSamples) {
  const std::vector<float> in = {0.5f, -1.0f, kNaN, 3.0f, 0.25f};
  std::vector<int16_t> out(in.size());
  FloatToInt16(in.data(), out.data(), in.size());
  EXPECT_EQ(out, (std::vector<int16_t>{16384, -32767, 0, 32767, 8192}));
}

// The whole path is single precision: the mean of the channels, then the
// product with 32767, are each rounded to float before the final rounding.
// A double-precision pipeline gives the other neighbour for these frames.
TEST(SampleConvert, StereoDownmixAndScaleInSinglePrecision) {
  struct Frame {
    float left, right;
    int16_t expected;
  } frames[] = {
      {-0x1.715608p-3f, 0x1.556374p-1f, 7970},    // double: 7969
      {-0x1.3f5dcep-1f, -0x1.e1447p-1f, -25620},  // double: -25619
      {0x1.d090c4p-1f, 0x1.49297p-1f, 25398},     // double: 25399
  };
  for (const Frame& f : frames) {
    const float interleaved[2] = {f.left, f.right};
    float mono = 0;
    DownmixToMono(interleaved, SampleKind::kFloat32, 1, 2, false, &mono);
    EXPECT_EQ(FloatToInt16(mono), f.expected) << f.left << " " << f.right;
  }
}

TEST(SampleConvert, DownmixIsTheMeanInEitherLayout) {
  // Three frames of two channels.
  const float interleaved[] = {0.5f, 0.25f, -1.0f, 1.0f, 0.0f, 0.75f};
  const float planar[] = {0.5f, -1.0f, 0.0f, 0.25f, 1.0f, 0.75f};
  const float expected[] = {0.375f, 0.0f, 0.375f};
  float a[3], b[3];
  DownmixToMono(interleaved, SampleKind::kFloat32, 3, 2, false, a);
  DownmixToMono(planar, SampleKind::kFloat32, 3, 2, true, b);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i], expected[i]);
    EXPECT_EQ(b[i], expected[i]);
  }
}

TEST(SampleConvert, IntegerSamplesAreScaledBeforeTheMean) {
  // 16-bit: x / 32768, then back through FloatToInt16.
  const int16_t mono16[] = {32767, -32768, 16384, 0};
  float f[4];
  DownmixToMono(mono16, SampleKind::kInt16, 4, 1, false, f);
  int16_t back[4];
  FloatToInt16(f, back, 4);
  EXPECT_EQ(back[0], 32766);
  EXPECT_EQ(back[1], -32767);
  EXPECT_EQ(back[2], 16384);
  EXPECT_EQ(back[3], 0);

  // 32-bit: x / 2^31; a stereo frame of full scale and zero gives one half.
  const int32_t stereo32[] = {std::numeric_limits<int32_t>::min(), 0};
  float m = 0;
  DownmixToMono(stereo32, SampleKind::kInt32, 1, 2, false, &m);
  EXPECT_EQ(m, -0.5f);
}

TEST(SampleConvert, UnalignedInput) {
  // Platform buffers need not be aligned for their sample type.
  alignas(8) unsigned char raw[1 + 2 * sizeof(float)];
  const float v[2] = {0.5f, 0.25f};
  std::memcpy(raw + 1, v, sizeof v);
  float m = 0;
  DownmixToMono(raw + 1, SampleKind::kFloat32, 1, 2, false, &m);
  EXPECT_EQ(m, 0.375f);
}

}  // namespace
}  // namespace quendra::capture
