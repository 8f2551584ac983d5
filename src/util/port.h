#pragma once
// The local server's port: bound once here and handed to the server as is, so
// nobody can take the port between the check and the bind.

#include <string>
#include <vector>

namespace quendra::util {

// Listening TCP sockets on the loopback addresses (127.0.0.1 and, when the
// machine has IPv6, ::1), all on one port. Owns its descriptors: they are
// closed on destruction unless Release() handed them on.
class Listener {
 public:
  Listener() = default;
  Listener(int port, std::vector<int> fds, std::string error);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The port to use; also set when nothing could be bound.
  int Port() const { return port_; }
  // True when at least one socket is bound and listening.
  bool Bound() const { return !fds_.empty(); }
  const std::vector<int>& Fds() const { return fds_; }
  // Why nothing is bound ("listen tcp 127.0.0.1:52718: bind: address already in use"); "" when
  // bound.
  const std::string& Error() const { return error_; }

  // Hands the descriptors over to the caller, who closes them from now on.
  std::vector<int> Release();
  void Close();

 private:
  int port_ = 0;
  std::vector<int> fds_;
  std::string error_;
};

// Binds and listens on exactly `port` (0: one port the system assigns, the
// same for both families). Unbound, with Error() set, when that fails.
Listener Listen(int port);

// The preferred port when it can be bound, else one the system assigns; when
// even that fails, the preferred port with nothing bound (serving it then
// fails with the bind error). The answer is already listening.
Listener GetAvailablePort(int preferred);

// Whether `port` can be bound on the loopback addresses right now.
bool IsPortAvailable(int port);

}  // namespace quendra::util
