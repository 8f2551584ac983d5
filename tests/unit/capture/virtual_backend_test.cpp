/*
 * Tests the virtual audio backend's description parser and its signal generator. One complete JSON
 * description checks each parsed field, including nulls and derived values, and a set of malformed
 * texts must each fail with a non-empty error. The WAV test writes a tiny PCM file and checks that
 * the generator scales it, copies it to every channel and loops it.
 */
#include "platform/audio/virtual/virtual_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/audio/virtual/signal.h"

namespace quendra::platform::audio::virt {
namespace {

// The first device has id 7 and the next has none, so it takes 8; the null uid and rate parse as
// empty values, not defaults.
TEST(VirtualDescription, ParsesTheDocumentedForm) {
  std::string error;
  auto d = ParseDescription(R"({
    "devices": [
      {"id": 7, "uid": "usb-mic", "name": "USB Mic", "input": [2], "rate": 44100,
       "signal": {"kind": "sine", "frequency": 440, "amplitude": 0.25}},
      {"uid": null, "name": "Broken", "input": [1], "rate": null},
      {"uid": "spk", "output": [2]}
    ],
    "system": {"rate": 16000, "channels": 1, "bits": 16, "float": false,
               "signal": {"kind": "constant", "value": 0.5}},
    "displays": 0, "screen_permission": false, "paced": false, "block_ms": 20
  })",
                            &error);
  ASSERT_TRUE(d) << error;
  ASSERT_EQ(d->devices.size(), 3u);
  EXPECT_EQ(d->devices[0].id, 7u);
  EXPECT_EQ(d->devices[0].uid, "usb-mic");
  EXPECT_EQ(d->devices[0].input_streams, std::vector<uint32_t>{2});
  EXPECT_EQ(d->devices[0].nominal_rate, 44100.0);
  EXPECT_EQ(d->devices[0].signal.kind, Signal::Kind::kSine);
  EXPECT_EQ(d->devices[0].signal.amplitude, 0.25);
  EXPECT_EQ(d->devices[1].id, 8u);  // ids continue after the last given one
  EXPECT_FALSE(d->devices[1].uid);
  EXPECT_FALSE(d->devices[1].nominal_rate);
  EXPECT_EQ(d->devices[2].output_streams, std::vector<uint32_t>{2});
  EXPECT_EQ(d->system.format.sample_rate, 16000);
  EXPECT_EQ(d->system.format.bits_per_channel, 16u);
  // Bytes per frame is derived from the system block: 1 channel × 16 bits / 8 = 2.
  EXPECT_EQ(d->system.format.bytes_per_frame, 2u);
  EXPECT_FALSE(d->system.format.format_flags & kFormatFlagIsFloat);
  EXPECT_EQ(d->displays, 0);
  EXPECT_FALSE(d->screen_permission);
  EXPECT_FALSE(d->paced);
  EXPECT_EQ(d->block_ms, 20);
}

TEST(VirtualDescription, RejectsMalformedDescriptions) {
  // The texts are rejected for being empty, an array, a non-array devices field, an unknown signal
  // kind, and a block_ms of 0.
  for (const char* text :
       {"", "[]", "{\"devices\": 3}", "{\"devices\": [{\"signal\": {\"kind\": \"noise\"}}]}",
        "{\"block_ms\": 0}"}) {
    std::string error;
    EXPECT_FALSE(ParseDescription(text, &error)) << text;
    EXPECT_NE(error, "") << text;
  }
}

TEST(VirtualSignal, WavFileLoops) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("virt-signal-" + std::to_string(::getpid()) + ".wav");
  {
    // 4 mono 16-bit samples at 8000 Hz.
    const int16_t samples[] = {16384, -16384, 8192, 0};
    std::ofstream out(path, std::ios::binary);
    auto le32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size is 36 header bytes after this field plus 8 data bytes; the fmt fields are PCM,
    // 1 channel, 8000 Hz, 16000 bytes per second, 2-byte blocks, 16 bits.
    le32(36 + sizeof samples);
    out.write("WAVEfmt ", 8);
    le32(16);
    le16(1);
    le16(1);
    le32(8000);
    le32(16000);
    le16(2);
    le16(16);
    out.write("data", 4);
    le32(sizeof samples);
    out.write(reinterpret_cast<const char*>(samples), sizeof samples);
  }
  Signal s;
  s.kind = Signal::Kind::kWav;
  s.path = path.string();
  SignalGenerator g(s, 8000, 2);
  ASSERT_TRUE(g.ok()) << g.error();
  float out[12];
  g.Fill(out, 6);
  // Samples scale by 1/32768 (16384 gives 0.5) and fill both channels; after the 4 file frames the
  // fifth frame starts over at the first sample.
  const float want[] = {0.5f, 0.5f, -0.5f, -0.5f, 0.25f, 0.25f, 0, 0, 0.5f, 0.5f, -0.5f, -0.5f};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], want[i]) << i;
  std::filesystem::remove(path);

  // The file is gone by now, so a generator for the same path reports failure.
  SignalGenerator missing(s, 8000, 1);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace quendra::platform::audio::virt
