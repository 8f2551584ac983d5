#pragma once
// Internal to the virtual backend: the gate that admits audio callbacks and
// the pacer thread that drives them in real time.
//
// Threading: every Gate member may be called from any thread. A Pacer is
// started and joined by its owner's thread only; its thread lives from Start
// until the gate closes, and Join must run before the gate or anything `tick`
// touches goes away.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quendra::platform::audio::virt {

using Clock = std::chrono::steady_clock;

// Admits callbacks while open; closing waits for those in flight, so that a
// stop is synchronous whether the callbacks come from the pacer thread or
// from a test pumping on its own thread.
class Gate {
 public:
  // Admits one callback; false when closed. Each admission ends with Leave.
  bool Enter();
  void Leave();
  void Open();
  // Closes and waits for the callbacks in flight. Answers whether it was open.
  bool Close();
  bool IsOpen() const;
  // Sleeps until `t`; false when the gate closed meanwhile.
  bool SleepUntil(Clock::time_point t);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inflight_ = 0;
};

// Runs `tick` every `period` on its own thread while the gate is open.
class Pacer {
 public:
  template <typename Fn>
  void Start(Gate* gate, Clock::duration period, Fn tick) {
    thread_ = std::thread([gate, period, tick] {
      Clock::time_point next = Clock::now();
      for (;;) {
        next += period;
        if (!gate->SleepUntil(next)) return;
        if (!gate->Enter()) return;
        tick();
        gate->Leave();
      }
    });
  }
  void Join();

 private:
  std::thread thread_;
};

}  // namespace quendra::platform::audio::virt
