#include "server/watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace quendra::server {

DisconnectWatcher::DisconnectWatcher() {
  epoll_fd_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wake_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) throw std::system_error(errno, std::system_category(), "eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_fd_.Get(), EPOLL_CTL_ADD, wake_fd_.Get(), &ev) != 0) {
    throw std::system_error(errno, std::system_category(), "epoll_ctl");
  }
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
  // Added once the entry exists, so a hang-up reported at once finds it.
  // EPOLLRDHUP reports the peer's FIN without waking on request data;
  // EPOLLHUP and EPOLLERR (a reset) are always reported. One shot: a
  // hang-up is reported once, and only Unwatch takes the socket out, while
  // it is surely still open.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_fd_.Get(), EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void DisconnectWatcher::Unwatch(uint64_t id) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    fd = it->second.fd;
    entries_.erase(it);
  }
  // The caller keeps the descriptor open until this returns.
  ::epoll_ctl(epoll_fd_.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

void DisconnectWatcher::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_.Get(), &one, sizeof one);
  (void)n;  // a full counter already means "wake up"
}

void DisconnectWatcher::Run() {
  std::array<epoll_event, 64> events;
  std::vector<std::function<void()>> gone;
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_.Get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) return;
    gone.clear();
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) continue;
        // An id unwatched meanwhile may have had its descriptor reused; its
        // entry is gone, so nothing is reported for it.
        auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.on_gone) continue;
        gone.push_back(std::exchange(it->second.on_gone, nullptr));
      }
    }
    for (auto& fn : gone) fn();
  }
}

}  // namespace quendra::server
