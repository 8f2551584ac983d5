/*
 * Mixes two sample streams into one on a fixed tick. On each tick, run pulls each source's pending
 * frames into its buffer through feed. flush then sums the overlapping samples with clamping, and
 * the result goes out through sendFn_. The buffers are shared with AppendMic and AppendSystem
 * under mu_, while taken_ and the debug writers are touched only by run's thread.
 */
#include "core/audio_mixer.h"

#include <algorithm>

#include "base/log.h"
#include "base/log_every.h"

namespace quendra::core {

using base::Error;

std::unique_ptr<audioMixer> newAudioMixer(int sampleRate, audioMixer::SendFn send) {
  return std::make_unique<audioMixer>(sampleRate, std::move(send));
}

audioMixer::audioMixer(int sampleRate, SendFn send)
    : sampleRate_(sampleRate), sendFn_(std::move(send)) {}

void audioMixer::AppendMic(const std::vector<int16_t>& s) {
  std::lock_guard lock(mu_);
  micBuf_.insert(micBuf_.end(), s.begin(), s.end());
}
void audioMixer::AppendSystem(const std::vector<int16_t>& s) {
  std::lock_guard lock(mu_);
  sysBuf_.insert(sysBuf_.end(), s.begin(), s.end());
}

void audioMixer::feed(capture::FrameQueuePtr& frames, bool mic, uint64_t* n) {
  const char* side = mic ? "mic" : "system";
  // taken_ is cleared rather than reallocated, so its capacity carries over from tick to tick.
  taken_.clear();
  // The queue is drained without holding mu_; ended reports that the queue is closed and has
  // nothing left.
  const bool ended = capture::DrainFrames(*frames, &taken_);
  wavDebugWriter* w = mic ? debugMic.get() : debugSys.get();
  for (const capture::Frame& f : taken_) {
    ++*n;
    const std::vector<int16_t>& s = f.samples;
    if (base::LogNth(*n, 500))
      base::Log("[audioMixer] {} frame {}, samples={}", side, *n, s.size());
    if (w) w->Write(s);
  }
  {
    std::lock_guard lock(mu_);
    std::vector<int16_t>& buf = mic ? micBuf_ : sysBuf_;
    for (const capture::Frame& f : taken_)
      buf.insert(buf.end(), f.samples.begin(), f.samples.end());
  }
  if (ended) {
    base::Log("[audioMixer] {} channel closed after {} frames", side, *n);
    // Resetting the caller's pointer makes run skip this source on every later tick.
    frames.reset();
  }
}

std::vector<int16_t> audioMixer::flush() {
  std::lock_guard lock(mu_);
  const size_t m = micBuf_.size(), s = sysBuf_.size();
  if (m == 0 && s == 0) return {};
  // While both buffers hold samples, only their overlap is mixed and the longer one keeps its rest
  // for the next tick; a lone source passes through whole. Example: mic 320 and system 200 give
  // 200 mixed samples and leave 120 mic samples; mic 320 and system 0 give all 320 mic samples.
  const size_t n = (m > 0 && s > 0) ? std::min(m, s) : std::max(m, s);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    int32_t sum = (i < m ? micBuf_[i] : 0) + int32_t(i < s ? sysBuf_[i] : 0);
    // Sums are formed in 32 bits and clamped, so 30000 + 10000 = 40000 becomes 32767 instead of
    // wrapping.
    out[i] = int16_t(std::clamp<int32_t>(sum, -32768, 32767));
  }
  micBuf_.erase(micBuf_.begin(), micBuf_.begin() + std::min(n, m));
  sysBuf_.erase(sysBuf_.begin(), sysBuf_.begin() + std::min(n, s));
  return out;
}

void audioMixer::run(const base::ContextPtr& ctx, capture::FrameQueuePtr mic,
                     capture::FrameQueuePtr sys) {
  (void)sampleRate_;
  capture::FramePacer pacer(mixInterval_);
  uint64_t sent = 0, micFrames = 0, sysFrames = 0;
  // Wait returns false once ctx ends, which ends the loop.
  while (pacer.Wait(ctx)) {
    if (mic) feedMic(mic, &micFrames);
    if (sys) feedSystem(sys, &sysFrames);
    std::vector<int16_t> mixed = flush();
    if (mixed.empty()) continue;
    if (debugMixed) debugMixed->Write(mixed);
    ++sent;
    const bool logIt = base::LogNth(sent, 500, 5);
    if (logIt) base::Log("[audioMixer] send {}, mixed samples={}", sent, mixed.size());
    capture::Frame f{std::move(mixed), std::chrono::system_clock::now(), "mixed"};
    // Send errors are logged only on the same sparse schedule as the send log.
    if (Error err = sendFn_(ctx, std::move(f)); err && logIt) {
      base::Log("[audioMixer] send error: {}", err.text());
    }
  }
  if (mic) base::Log("[audioMixer] mic feed done after {} frames", micFrames);
  if (sys) base::Log("[audioMixer] system feed done after {} frames", sysFrames);
  // Samples still buffered when the context ended are sent once more, and the error from that send
  // is discarded.
  std::vector<int16_t> last = flush();
  if (!last.empty()) {
    (void)sendFn_(ctx, capture::Frame{std::move(last), std::chrono::system_clock::now(), "mixed"});
  }
  base::Log("[audioMixer] mixer stopped after {} sends", sent);
}

void audioMixer::close() {
  if (debugMic) debugMic->Close();
  if (debugSys) debugSys->Close();
  if (debugMixed) debugMixed->Close();
}

}  // namespace quendra::core
