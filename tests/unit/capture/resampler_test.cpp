#include "capture/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace quendra::capture {
namespace {

std::vector<float> SineBlock(size_t n, double freq, double rate, double amplitude = 0.5) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = float(amplitude * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  }
  return v;
}

// Feeds `in` in blocks of `block` samples with an output area of
// ceil(block * ratio) + 16 per call; answers everything produced.
std::vector<float> Stream(Resampler& r, const std::vector<float>& in, size_t block,
                          size_t* empty_calls = nullptr) {
  std::vector<float> out;
  const double ratio = r.output_rate() / r.input_rate();
  for (size_t at = 0; at < in.size(); at += block) {
    const size_t n = std::min(block, in.size() - at);
    const size_t cap = size_t(std::ceil(double(n) * ratio)) + 16;
    std::vector<float> buf(cap);
    size_t produced = 0;
    std::string error;
    EXPECT_TRUE(r.Process(in.data() + at, n, buf.data(), cap, &produced, &error)) << error;
    if (produced == 0 && empty_calls) ++*empty_calls;
    out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(produced));
  }
  return out;
}

TEST(Resampler, RejectsImpossibleRates) {
  std::string error;
  EXPECT_EQ(Resampler::Create(0, 16000, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Resampler::Create(48000, -1, &error), nullptr);
}

// 48 kHz to 16 kHz in 10 ms blocks: a third of the samples come out, the
// first blocks may produce nothing while the filter fills, and no block ever
// produces more than its share plus the output area's slack.
TEST(Resampler, StreamsAThirdOfTheSamples) {
  std::string error;
  auto r = Resampler::Create(48000, 16000, &error);
  ASSERT_NE(r, nullptr) << error;
  const auto in = SineBlock(48000, 440, 48000);  // one second
  size_t empty = 0;
  const auto out = Stream(*r, in, 480, &empty);
  // The converter's delay keeps back a few tens of milliseconds.
  EXPECT_GT(out.size(), 16000u - 800u);
  EXPECT_LE(out.size(), 16000u);
  EXPECT_GE(empty, 1u) << "the first block should still be filling the filter";
}

// The state carries across blocks: cutting the stream into blocks changes
// nothing in the output, so no block edge is flushed or restarted.
TEST(Resampler, BlockSizeDoesNotChangeTheOutput) {
  std::string error;
  const auto in = SineBlock(24000, 1000, 48000);
  auto whole = Resampler::Create(48000, 16000, &error);
  auto blocks = Resampler::Create(48000, 16000, &error);
  auto odd = Resampler::Create(48000, 16000, &error);
  ASSERT_TRUE(whole && blocks && odd);
  const auto a = Stream(*whole, in, in.size());
  const auto b = Stream(*blocks, in, 480);
  const auto c = Stream(*odd, in, 333);
  // Each produces what it can so far; compare the common prefix.
  const size_t n = std::min({a.size(), b.size(), c.size()});
  ASSERT_GT(n, 7000u);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_NEAR(a[i], b[i], 1e-6) << "at " << i;
    ASSERT_NEAR(a[i], c[i], 1e-6) << "at " << i;
  }
}

// An output area too small for the block keeps the rest of the input for
// later calls instead of losing it.
TEST(Resampler, TooSmallOutputLosesNothing) {
  std::string error;
  auto small = Resampler::Create(48000, 16000, &error);
  auto roomy = Resampler::Create(48000, 16000, &error);
  ASSERT_TRUE(small && roomy);
  const auto in = SineBlock(9600, 440, 48000);
  std::vector<float> a;
  for (size_t at = 0; at < in.size(); at += 480) {
    float buf[8];
    size_t produced = 0;
    ASSERT_TRUE(small->Process(in.data() + at, 480, buf, 8, &produced, &error)) << error;
    a.insert(a.end(), buf, buf + produced);
  }
  // Then drain with room to spare.
  for (int i = 0; i < 40; ++i) {
    float buf[1024];
    size_t produced = 0;
    ASSERT_TRUE(small->Process(in.data(), 0, buf, 1024, &produced, &error));
    a.insert(a.end(), buf, buf + produced);
  }
  const auto b = Stream(*roomy, in, 9600);
  ASSERT_GE(a.size(), b.size());
  for (size_t i = 0; i < b.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << "at " << i;
}

TEST(Resampler, KeepsTheToneItsFrequency) {
  std::string error;
  auto r = Resampler::Create(44100, 16000, &error);
  ASSERT_NE(r, nullptr);
  const auto out = Stream(*r, SineBlock(44100, 440, 44100), 441);
  ASSERT_GT(out.size(), 15000u);
  // Count sign changes over the steady part: 2 per cycle.
  int crossings = 0;
  for (size_t i = 1001; i < out.size(); ++i) {
    if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
  }
  const double seconds = double(out.size() - 1001) / 16000.0;
  EXPECT_NEAR(crossings / 2.0 / seconds, 440.0, 2.0);
}

}  // namespace
}  // namespace quendra::capture
