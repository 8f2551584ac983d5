/*
 * Checks the session manager's free helpers one by one: the dBFS level, source classification, the
 * mixer's flush, event JSON, the cancellable sleep and session IDs. Each test builds its inputs
 * directly, with no audio platform or streams.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/session_manager.h"

namespace quendra::core {
namespace {

// The level is 20·log10 of the RMS, with samples scaled by 1/32768. All -32768 gives RMS 1 and 0
// dB; 16384 gives 0.5 and about -6.02; 1 gives about -90.31. An all-zero or empty buffer has RMS 0
// and is reported as kMinusInf.
TEST(ComputeLevel, Examples) {
  struct Case {
    std::vector<int16_t> samples;
    double want;
  };
  const Case cases[] = {
      {std::vector<int16_t>(160, -32768), 0.0},
      {std::vector<int16_t>(160, 16384), -6.0206},
      {std::vector<int16_t>(160, 1), -90.309},
  };
  for (const Case& c : cases) EXPECT_NEAR(computeLevel(c.samples), c.want, 1e-3);
  EXPECT_EQ(computeLevel(std::vector<int16_t>(160, 0)), kMinusInf);
  EXPECT_EQ(computeLevel({}), kMinusInf);
}

// In these cases, a label containing "system" or "output" in any case maps to "system". Everything
// else, including "mixed" and an empty label, maps to "mic".
TEST(ClassifySource, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"system", "system"},          {"SYSTEM", "system"}, {"My Output Device", "system"},
      {"xoutputx", "system"},        {"mic", "mic"},       {"mixed", "mic"},
      {"alsa_input.usb-mic", "mic"}, {"", "mic"},
  };
  for (auto [label, want] : cases) EXPECT_EQ(classifySource(label), want) << label;
}

// When both sides hold data, flush sums pairwise over the shorter side: 500 mic ones and 300
// system twos give 300 samples of 3. The 200 mic ones left over pair with the next 50 system tens
// to give 11, then the remaining 150 flush alone, and after that an empty mixer flushes nothing.
TEST(MixerFlush, LengthsAndLeftovers) {
  auto m = newAudioMixer(16000, nullptr);
  m->AppendMic(std::vector<int16_t>(500, 1));
  m->AppendSystem(std::vector<int16_t>(300, 2));
  auto out = m->flush();
  ASSERT_EQ(out.size(), 300u);
  EXPECT_EQ(out.front(), 3);
  // The 200 microphone samples left over are mixed at the next tick.
  m->AppendSystem(std::vector<int16_t>(50, 10));
  out = m->flush();
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out.front(), 11);
  out = m->flush();  // 150 microphone samples alone
  ASSERT_EQ(out.size(), 150u);
  EXPECT_EQ(out.front(), 1);
  EXPECT_TRUE(m->flush().empty());
}

// With no system data, flush returns the mic samples exactly; here they form a ramp from -1000
// rising by 7.
TEST(MixerFlush, OneSideAloneIsUnchanged) {
  auto m = newAudioMixer(16000, nullptr);
  std::vector<int16_t> mic(300);
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = int16_t(i * 7 - 1000);
  m->AppendMic(mic);
  EXPECT_EQ(m->flush(), mic);
}

// Sums outside the int16 range saturate at 32767 or -32768 instead of wrapping; for example, 30000
// + 10000 would be 40000.
TEST(MixerFlush, SumsAreClamped) {
  const int16_t cases[][3] = {{30000, 10000, 32767},
                              {-30000, -10000, -32768},
                              {1000, -1500, -500},
                              {32767, 32767, 32767},
                              {-32768, -32768, -32768}};
  for (const auto& c : cases) {
    auto m = newAudioMixer(16000, nullptr);
    m->AppendMic({c[0]});
    m->AppendSystem({c[1]});
    EXPECT_EQ(m->flush(), std::vector<int16_t>{c[2]}) << c[0] << " + " << c[1];
  }
}

// "type" is always written, and other keys only when set. A zero MaxSpeakers and an empty
// checklist are left out, while segment times come out as floating point.
TEST(RealtimeEventJson, OmitsEmptyFields) {
  RealtimeEvent started;
  started.Type = "started";
  EXPECT_EQ(ToJson(started).dump(), R"({"type":"started"})");

  RealtimeEvent speakers;
  speakers.Type = "speakers_updated";
  EXPECT_EQ(ToJson(speakers).dump(), R"({"type":"speakers_updated"})");
  speakers.MaxSpeakers = 3;
  EXPECT_EQ(ToJson(speakers).dump(), R"({"type":"speakers_updated","maxSpeakers":3})");

  RealtimeEvent init;
  init.Type = "insight_init";
  init.Checklist = std::make_shared<const stream::Checklist>();
  EXPECT_EQ(ToJson(init).dump(), R"({"type":"insight_init"})");

  RealtimeEvent seg;
  seg.Type = "transcript";
  seg.Segment = std::make_shared<const stream::TranscriptSegment>(
      stream::TranscriptSegment{"hi", "A", 1, 2, true});
  seg.Error = "boom";
  EXPECT_EQ(
      ToJson(seg).dump(),
      R"({"type":"transcript","segment":{"text":"hi","speaker":"A","start_time":1.0,"end_time":2.0,"is_final":true},"error":"boom"})");
}

// Returns true when the whole wait passes and false when the context is cancelled, so a one-hour
// sleep on a cancelled context returns at once.
TEST(SleepWithContext, EndsOnCancel) {
  auto c = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(sleepWithContext(c.ctx, std::chrono::nanoseconds(0)));
  c.cancel();
  EXPECT_FALSE(sleepWithContext(c.ctx, std::chrono::hours(1)));
}

// An ID is 32 lowercase hex characters, and two calls give different values.
TEST(NewSessionID, HexAndFresh) {
  const std::string a = newSessionID(), b = newSessionID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quendra::core
