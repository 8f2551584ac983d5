#pragma once
// Internal to the virtual backend: a system-audio stream.
//
// Threading and lifetime: the stream holds its backend and is registered with
// it from construction to destruction. Start, stop and failure are
// serialised by life_mu_; deliveries run one at a time, on the pacer thread
// (paced mode) or on the thread of a Pump call (pumped mode). Stopping, and
// so the destructor, waits for the delivery in flight. The backend's lock is
// never taken while holding life_mu_ (FailSystemStreams takes them the other
// way round).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/audio/virtual/gate.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace quendra::platform::audio::virt {

class SignalGenerator;

class VirtualSystemStream final : public SystemStream {
 public:
  VirtualSystemStream(std::shared_ptr<VirtualBackend> backend, StreamConfiguration config,
                      StreamDelegate* delegate);
  ~VirtualSystemStream() override;

  bool AddAudioOutput(StreamOutput* output, std::string* error) override;
  bool StartCapture(std::string* error) override;
  bool StopCapture(std::string* error) override;

  bool Running() const { return gate_.IsOpen(); }

  // Pumped mode, like the input unit's: Enter admits one delivery (false when
  // not running or not capturing audio); the Run calls deliver it and leave.
  bool Enter();
  void RunGenerate(uint32_t frames);
  void RunBuffer(const SampleBuffer& buffer, int type);

  // Ends the stream as a lost server connection would: the delegate hears it
  // on the stream's thread, then nothing more is delivered.
  bool FailWith(const std::string& error);

 private:
  void Halt();
  // A block of the described format from the signal.
  void Generate(uint32_t frames);

  const std::shared_ptr<VirtualBackend> backend_;
  const StreamConfiguration config_;
  StreamDelegate* const delegate_;
  const StreamDescription format_;
  StreamOutput* output_ = nullptr;
  std::unique_ptr<SignalGenerator> generator_;

  std::mutex life_mu_;  // start, stop and failure of the stream
  std::mutex callback_mu_;
  std::vector<float> samples_;
  std::vector<unsigned char> bytes_;
  Gate gate_;
  Pacer pacer_;
};

}  // namespace quendra::platform::audio::virt
