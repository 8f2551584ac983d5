#pragma once
// Waits for a set of tasks; Go() also starts each task on its own thread,
// and every thread it starts is joined (by Wait or by the destructor).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace quendra::base {

class WaitGroup {
 public:
  WaitGroup() = default;
  // Joins every thread started by Go, waiting for those still running.
  ~WaitGroup();

  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Throws std::logic_error if the counter would drop below zero.
  void Add(int64_t n = 1);
  void Done();

  // Blocks until the counter is zero, then joins the threads Go started
  // that have finished.
  void Wait();
  // Like Wait, giving up after `d`; answers whether the counter reached zero.
  bool WaitFor(Clock::duration d);

  // Add(1), then runs `fn` on a new thread that calls Done when `fn` returns.
  void Go(std::function<void()> fn);

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  // Takes the workers whose function has returned (all of them when `all`)
  // and joins them outside the lock.
  void JoinWorkers(bool all);

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  std::list<Worker> workers_;
};

}  // namespace quendra::base
