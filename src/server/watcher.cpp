#include "server/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace quendra::server {

DisconnectWatcher::DisconnectWatcher() {
  wake_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) throw std::system_error(errno, std::system_category(), "eventfd");
  thread_ = std::thread([this] { Run(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
}

uint64_t DisconnectWatcher::Watch(int fd, std::function<void()> on_gone) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{fd, std::move(on_gone)});
  }
  Wake();
  return id;
}

void DisconnectWatcher::Unwatch(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (entries_.erase(id) == 0) return;
  }
  // The poll in progress may still hold the descriptor; wake it so that it
  // lets go before the caller closes it.
  Wake();
}

void DisconnectWatcher::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_.Get(), &one, sizeof one);
  (void)n;  // a full counter already means "wake up"
}

void DisconnectWatcher::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({wake_fd_.Get(), POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (const auto& [id, entry] : entries_) {
        // POLLRDHUP reports the peer's FIN without waking on request data;
        // POLLHUP and POLLERR (a reset) are always reported.
        fds.push_back({entry.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t r = ::read(wake_fd_.Get(), &count, sizeof count);
      (void)r;
    }
    std::vector<std::function<void()>> gone;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        auto it = entries_.find(ids[i - 1]);
        // An entry removed meanwhile may have had its descriptor reused.
        if (it == entries_.end()) continue;
        if (fds[i].revents & POLLNVAL) {  // closed while watched: nothing to report
          entries_.erase(it);
          continue;
        }
        gone.push_back(std::move(it->second.on_gone));
        entries_.erase(it);
      }
    }
    for (auto& fn : gone) fn();
  }
}

}  // namespace quendra::server
