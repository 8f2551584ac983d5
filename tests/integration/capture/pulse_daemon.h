#pragma once
// Each test process runs its own PulseAudio daemon (scripts/pulse-test-daemon.sh)
// in a fresh temporary folder, so that parallel ctest runs and the normal,
// ASan and TSan builds never share one, and no daemon of anyone else is
// touched. The daemon's environment becomes this process's, so libpulse in
// the test and every child process find it.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quendra::capture::pulsetest {

class PulseDaemonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static const std::string& Dir();

 private:
  std::string dir_;
};

// Writes a mono or stereo 16-bit WAV of a sine tone.
void WriteToneWav(const std::string& path, double frequency, double seconds, int rate = 44100,
                  int channels = 2, double amplitude = 0.5);

// A sine tone whose level steps, without a break in its wave, between two
// levels every half second, so that it rises from kLowLevel to kHighLevel
// once a second. The rises mark the sound's own time in a recording of it,
// and so tell its length without a clock: whatever the machine's load did to
// when the audio was handed over, a recording that lost or repeated none of
// it has its rises one second of samples apart.
inline constexpr double kLowLevel = 0.46, kHighLevel = 0.54;
void WriteSteppedToneWav(const std::string& path, double frequency, double seconds);

// The positions (in samples, with a fraction) at which a recording of a
// stepped tone of `frequency` rises to the high level, from `skip` on.
std::vector<double> LevelRises(const std::vector<int16_t>& samples, int rate, double frequency,
                               size_t skip);

// The latency each sink of the daemon is configured for (pactl's
// "configured"), in microseconds, by sink name. A sink runs at the lowest
// latency that a stream playing into it or recording its monitor asked for.
std::map<std::string, long> ConfiguredSinkLatencies();

// A mono 16-bit WAV's samples and rate; empty when unreadable.
struct Wav {
  int rate = 0;
  std::vector<int16_t> samples;
};
Wav ReadWav(const std::string& path);

// The frequency from sign changes, skipping the first `skip` samples.
double ZeroCrossingFrequency(const std::vector<int16_t>& samples, int rate, size_t skip);
// The amplitude of the component at `frequency` (Goertzel), normalised to
// the amplitude of a full-scale sine.
double ToneAmplitude(const std::vector<int16_t>& samples, int rate, double frequency, size_t skip);

}  // namespace quendra::capture::pulsetest
