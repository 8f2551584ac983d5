/*
 * Recorder keeps each frame handed to a fake stream behind a mutex, and lets a test block until a
 * given count has arrived. FakeIngest and FakeRealtime are the streams a session manager receives
 * from its test factories; both pass each sent frame to one shared Recorder and record that Stop
 * was called. FakeIngest can also be set to refuse every send after a fixed number. TestConfig
 * starts from the defaults, points both stream URLs at a loopback port and picks the quiet test
 * microphone with system audio off.
 */
#pragma once
// Fake streamers for the session engine: they record what the send path
// hands them and fail on command, so ordering and undo paths can be checked
// without a network.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/session_manager.h"
#include "support/quiet_mic.h"

namespace quendra::core::testing {

class Recorder {
 public:
  void Add(const capture::Frame& f) {
    std::lock_guard lock(mu_);
    frames_.push_back(f);
    // notify_all under the lock wakes every WaitFor caller to recheck its count.
    cv_.notify_all();
  }
  // Returns a copy, so a test can walk the frames while sends continue.
  std::vector<capture::Frame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits (bounded, a guard against a hung test) until `n` frames arrived.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Returns false if 20 seconds pass before the count is reached.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<capture::Frame> frames_;
};

class FakeIngest final : public IngestStream {
 public:
  // A failAfter of -1 never fails. With 2, the first two sends are recorded, and each later send
  // returns "write: broken pipe" without reaching the recorder.
  FakeIngest(std::shared_ptr<Recorder> rec, int failAfter = -1)
      : rec_(std::move(rec)), failAfter_(failAfter) {}
  Error Send(const base::ContextPtr&, const capture::Frame& f) override {
    std::lock_guard lock(mu_);
    if (failAfter_ >= 0 && sent_ >= failAfter_) return Error("write: broken pipe");
    ++sent_;
    rec_->Add(f);
    return {};
  }
  Error Stop(const base::ContextPtr&) override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    return {};
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::shared_ptr<Recorder> rec_;
  std::mutex mu_;
  int failAfter_;
  int sent_ = 0;
  bool stopped_ = false;
};

class FakeRealtime final : public RealtimeStream {
 public:
  explicit FakeRealtime(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Error Send(const base::ContextPtr&, const capture::Frame& f) override {
    rec_->Add(f);
    return {};
  }
  Error UpdateUserSpeaker(const base::ContextPtr&, const std::string&) override { return {}; }
  Error UpdateSpeakingRatio(const base::ContextPtr&, const nlohmann::json&) override { return {}; }
  Error Stop(const base::ContextPtr&) override {
    stopped = true;
    return {};
  }
  // This is atomic because FakeRealtime has no mutex, and Stop may run on a different thread from
  // the test that reads the flag.
  std::atomic<bool> stopped{false};

 private:
  std::shared_ptr<Recorder> rec_;
};

inline Config TestConfig() {
  Config c = DefaultConfig();
  c.ingest.websocket_url = "ws://127.0.0.1:1/ingest";
  c.ingest.realtime_url = "ws://127.0.0.1:1/realtime";
  c.session.mic_device = quendra::testing::kQuietMicUid;  // see InstallQuietMic
  c.session.system_audio_enabled = false;
  return c;
}

}  // namespace quendra::core::testing
