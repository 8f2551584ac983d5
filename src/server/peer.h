#pragma once
// Who is on the other end of an accepted loopback TCP connection: the OS
// user that owns the client's socket. The kernel's socket diagnostics answer
// with one lookup; the /proc/net tables are the fallback where they are off.

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "base/unique_fd.h"

namespace quendra::server {

class PeerOwner {
 public:
  PeerOwner();
  ~PeerOwner();
  PeerOwner(const PeerOwner&) = delete;
  PeerOwner& operator=(const PeerOwner&) = delete;

  // The owner of the client socket of the accepted `fd`; nullopt when no
  // live socket owns that end any more (the client closed it) or the owner
  // cannot be told. Not for concurrent use.
  std::optional<uid_t> Lookup(int fd);

 private:
  std::optional<uid_t> AskKernel(const sockaddr_storage& peer, const sockaddr_storage& local,
                                 bool& unavailable);

  base::UniqueFd nl_;
  unsigned seq_ = 0;
};

// The owner of the socket whose local end is `peer` and remote end `local`
// in the text of /proc/net/tcp (IPv4 addresses) or /proc/net/tcp6 (IPv6):
// nullopt when there is no such line or its socket has no inode (closed by
// its process, so its uid says nothing).
std::optional<uid_t> PeerUidFromProcTable(std::string_view table, const sockaddr_storage& peer,
                                          const sockaddr_storage& local);

}  // namespace quendra::server
