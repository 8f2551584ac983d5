#pragma once
// Notices clients that hang up while their handler runs, also when the
// handler is not writing: one thread waits on an epoll set of every watched
// socket for the peer's FIN or RST without reading from it. Watching and
// unwatching change the set directly, so they never wake that thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"

namespace quendra::server {

class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Calls `on_gone` once (on the watcher thread) when the peer of `fd` hangs
  // up. `fd` must stay open until Unwatch, and be watched once at a time.
  uint64_t Watch(int fd, std::function<void()> on_gone);
  // After this, `on_gone` is not called unless it already runs.
  void Unwatch(uint64_t id);

 private:
  void Run();
  void Wake();

  struct Entry {
    int fd;
    std::function<void()> on_gone;  // empty once called
  };
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  base::UniqueFd epoll_fd_;
  base::UniqueFd wake_fd_;  // in the set with id 0: wakes the thread to stop
  std::thread thread_;
};

}  // namespace quendra::server
