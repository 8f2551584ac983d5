/*
 * Serves a fixed set of in-memory pages over HTTP on a loopback port the kernel picks, from one
 * background thread the constructor starts. Serve polls the listening socket and the read end of a
 * pipe, and answers each connection in turn through Answer. Answer reads the request head, records
 * the path under the mutex that RequestedPaths reads, then writes one response and the connection
 * is closed. The destructor writes a byte to the pipe, which ends both the accept loop and a
 * pending read, then joins the thread.
 */
#include "page_server.h"

#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quendra::testing {

namespace {

// Scripts and style sheets are only used when served as what they are.
std::string ContentType(const std::string& path) {
  // Suffix test: for "/app.js" and ".js" it compares the last 3 of 7 characters.
  auto ends = [&](const char* ext) {
    const std::string e(ext);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "text/html; charset=utf-8";
}

}  // namespace

PageServer::PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  // If the pipe or socket cannot be made, no thread starts, so the destructor has nothing to join.
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads it back for Url.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return;
  }
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  thread_ = std::thread([this] { Serve(); });
}

PageServer::~PageServer() {
  if (thread_.joinable()) {
    char stop = 1;
    // Retried on EINTR so the stop byte surely lands; without it the join could wait forever.
    while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> PageServer::RequestedPaths() const {
  std::lock_guard lock(mu_);
  return requested_;
}

void PageServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte is never read, so the pipe stays readable for every later poll.
    if (fds[1].revents != 0) return;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Answer(conn);
    close(conn);
  }
}

void PageServer::Answer(int fd) {
  // Read the head; the pages are all GETs without bodies. A stop request
  // also wakes this read so the destructor never waits on a silent client.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET /path HTTP/1.1"
  std::string path;
  // For "GET /a?x HTTP/1.1": sp1 is 3, sp2 is 8, and path is "/a?x"; a head without two spaces
  // records an empty path.
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(mu_);
    requested_.push_back(path);
  }

  std::string response;
  // A page's assets carry a version in their query; the path alone names them.
  auto page = pages_.find(path.substr(0, path.find('?')));
  if (page == pages_.end()) {
    response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    response = "HTTP/1.1 200 OK\r\nContent-Type: " + ContentType(page->first) +
               "\r\nContent-Length: " + std::to_string(page->second.size()) +
               "\r\nConnection: close\r\n\r\n" + page->second;
  }
  size_t sent = 0;
  while (sent < response.size()) {
    // MSG_NOSIGNAL keeps a client that closed early from raising SIGPIPE; partial sends loop on.
    ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace quendra::testing
