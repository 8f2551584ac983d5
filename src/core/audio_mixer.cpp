#include "core/audio_mixer.h"

#include <algorithm>

#include "base/log.h"
#include "base/select.h"
#include "base/ticker.h"
#include "core/log_sampling.h"

namespace quendra::core {

using base::Error;

std::unique_ptr<audioMixer> newAudioMixer(int sampleRate, audioMixer::SendFn send) {
  return std::make_unique<audioMixer>(sampleRate, std::move(send));
}

audioMixer::audioMixer(int sampleRate, SendFn send) : sampleRate_(sampleRate), sendFn_(std::move(send)) {}

void audioMixer::appendMic(const std::vector<int16_t>& s) {
  std::lock_guard lock(mu_);
  micBuf_.insert(micBuf_.end(), s.begin(), s.end());
}
void audioMixer::appendSystem(const std::vector<int16_t>& s) {
  std::lock_guard lock(mu_);
  sysBuf_.insert(sysBuf_.end(), s.begin(), s.end());
}

void audioMixer::feedMic(const base::ContextPtr& ctx, capture::FrameQueuePtr frames) {
  feed(ctx, std::move(frames), true);
}
void audioMixer::feedSystem(const base::ContextPtr& ctx, capture::FrameQueuePtr frames) {
  feed(ctx, std::move(frames), false);
}

void audioMixer::feed(const base::ContextPtr& ctx, capture::FrameQueuePtr frames, bool mic) {
  const char* side = mic ? "mic" : "system";
  uint64_t n = 0;
  for (;;) {
    auto r = frames->Receive(ctx);
    if (r.status == base::RecvStatus::kCanceled) {
      base::Log("[audioMixer] {} feed done after {} frames", side, n);
      return;
    }
    if (r.status == base::RecvStatus::kClosed) {
      base::Log("[audioMixer] {} channel closed after {} frames", side, n);
      return;
    }
    ++n;
    const std::vector<int16_t>& s = r.value->samples;
    if (SampledLog(n, 500)) base::Log("[audioMixer] {} frame {}, samples={}", side, n, s.size());
    if (wavDebugWriter* w = mic ? debugMic.get() : debugSys.get()) w->Write(s);
    if (mic) {
      appendMic(s);
    } else {
      appendSystem(s);
    }
  }
}

std::vector<int16_t> audioMixer::flush() {
  std::lock_guard lock(mu_);
  const size_t m = micBuf_.size(), s = sysBuf_.size();
  if (m == 0 && s == 0) return {};
  const size_t n = (m > 0 && s > 0) ? std::min(m, s) : std::max(m, s);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    int32_t sum = (i < m ? micBuf_[i] : 0) + int32_t(i < s ? sysBuf_[i] : 0);
    out[i] = int16_t(std::clamp<int32_t>(sum, -32768, 32767));
  }
  micBuf_.erase(micBuf_.begin(), micBuf_.begin() + std::min(n, m));
  sysBuf_.erase(sysBuf_.begin(), sysBuf_.begin() + std::min(n, s));
  return out;
}

void audioMixer::run(const base::ContextPtr& ctx) {
  (void)sampleRate_;
  base::Ticker ticker(mixInterval_);
  uint64_t sent = 0;
  bool running = true;
  base::Selector sel;
  sel.OnDone(ctx, [&] { running = false; });
  sel.OnTick(ticker, [&] {
    std::vector<int16_t> mixed = flush();
    if (mixed.empty()) return;
    if (debugMixed) debugMixed->Write(mixed);
    ++sent;
    const bool logIt = SampledLog(sent, 500, 5);
    if (logIt) base::Log("[audioMixer] send {}, mixed samples={}", sent, mixed.size());
    capture::Frame f{std::move(mixed), std::chrono::system_clock::now(), "mixed"};
    if (Error err = sendFn_(ctx, std::move(f)); err && logIt) {
      base::Log("[audioMixer] send error: {}", err.text());
    }
  });
  while (running) sel.Wait();
  ticker.Stop();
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
