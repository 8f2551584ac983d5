#pragma once
// Notices clients that hang up while their handler runs, also when the
// handler is not writing: one thread polls every watched socket for the
// peer's FIN or RST without reading from it.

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
  // up. `fd` must stay open until Unwatch.
  uint64_t Watch(int fd, std::function<void()> on_gone);
  void Unwatch(uint64_t id);

 private:
  void Run();
  void Wake();

  struct Entry {
    int fd;
    std::function<void()> on_gone;
  };
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  base::UniqueFd wake_fd_;
  std::thread thread_;
};

}  // namespace quendra::server
