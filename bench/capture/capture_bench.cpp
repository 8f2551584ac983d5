// The cost of one 10 ms block through each capture path, from the platform's
// buffer to a frame in the queue (48 kHz stereo float to 16 kHz mono int16),
// on the virtual platform pumped from the benchmark's thread.

#include <benchmark/benchmark.h>

#include <vector>

#include "capture/coreaudio/devices.h"
#include "capture/coreaudio/input_device.h"
#include "capture/resampler.h"
#include "capture/sample_convert.h"
#include "capture/screencapturekit/sck_capture.h"
#include "platform/audio/audio.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace {

using namespace quendra;
namespace virt = platform::audio::virt;

virt::Description Machine() {
  virt::Description d;
  virt::Device mic;
  mic.id = 1;
  mic.uid = "mic";
  mic.name = "Mic";
  mic.input_streams = {2};
  mic.nominal_rate = 48000;
  // A constant costs nothing to generate, so the timing is the capture path's.
  mic.signal.kind = virt::Signal::Kind::kConstant;
  mic.signal.value = 0.25;
  d.devices = {mic};
  d.system.signal.kind = virt::Signal::Kind::kSine;
  d.paced = false;
  return d;
}

// The input-device callback: render, downmix, resample, convert, deliver.
void BM_InputDeviceBlock(benchmark::State& state) {
  auto backend = virt::VirtualBackend::Create(Machine());
  platform::audio::SetBackend(backend);
  auto found = capture::coreaudio::FindDeviceByUID("mic");
  auto in = capture::coreaudio::NewInputFromDevice(found.device, 16000);
  in.device->Start();
  for (auto _ : state) {
    backend->PumpInput(1, 480);
    while (auto f = in.device->Frames()->TryReceive()) benchmark::DoNotOptimize(f);
  }
  in.device->Close();
  platform::audio::SetBackend(nullptr);
}
BENCHMARK(BM_InputDeviceBlock);

// The system-audio sample handler on a ready-made 48 kHz stereo buffer.
void BM_SystemAudioBlock(benchmark::State& state) {
  auto backend = virt::VirtualBackend::Create(Machine());
  platform::audio::SetBackend(backend);
  auto c = capture::screencapturekit::NewSCKCapture(capture::screencapturekit::AudioModeSystem,
                                                    16000, "");
  c.capture->Start();
  std::vector<float> block(480 * 2);
  for (size_t i = 0; i < block.size(); ++i) block[i] = float(i % 97) / 97.0f - 0.5f;
  const platform::audio::StreamDescription format{
      48000, platform::audio::kFormatFlagIsFloat | platform::audio::kFormatFlagIsPacked, 8, 2, 32};
  const platform::audio::SampleBuffer buffer{block.data(), block.size() * sizeof(float), &format};
  for (auto _ : state) {
    backend->PumpSystemBuffer(buffer);
    while (auto f = c.capture->SystemFrames()->TryReceive()) benchmark::DoNotOptimize(f);
  }
  c.capture->Close();
  platform::audio::SetBackend(nullptr);
}
BENCHMARK(BM_SystemAudioBlock);

// The parts alone.
void BM_DownmixAndConvert(benchmark::State& state) {
  std::vector<float> block(480 * 2, 0.25f), mono(480);
  std::vector<int16_t> out(480);
  for (auto _ : state) {
    capture::DownmixToMono(block.data(), capture::SampleKind::kFloat32, 480, 2, false, mono.data());
    capture::FloatToInt16(mono.data(), out.data(), 480);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DownmixAndConvert);

void BM_Resample(benchmark::State& state) {
  std::string error;
  auto r = capture::Resampler::Create(48000, 16000, &error);
  std::vector<float> in(480), out(176);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 97) / 97.0f - 0.5f;
  for (auto _ : state) {
    size_t produced = 0;
    r->Process(in.data(), in.size(), out.data(), out.size(), &produced, &error);
    benchmark::DoNotOptimize(produced);
  }
}
BENCHMARK(BM_Resample);

}  // namespace
