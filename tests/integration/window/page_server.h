#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for window tests: fixed pages by
// path, one request per connection, served on one thread.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quendra::testing {

class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages);  // path -> HTML
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::string Url(const std::string& path) const;
  std::vector<std::string> RequestedPaths() const;

 private:
  void Serve();
  void Answer(int fd);

  std::map<std::string, std::string> pages_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace quendra::testing
