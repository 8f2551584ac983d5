#include "server/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quendra::server {
namespace {

// The kernel answers synchronously; this only guards against a stuck reply.
constexpr timeval kReplyWait{1, 0};

uint16_t PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(ss).sin6_port;
  return reinterpret_cast<const sockaddr_in&>(ss).sin_port;
}

// The address as the kernel keeps it: four 32-bit words in network order
// (IPv4 in the first one).
void AddressWords(const sockaddr_storage& ss, uint32_t out[4]) {
  std::memset(out, 0, 4 * sizeof(uint32_t));
  if (ss.ss_family == AF_INET6) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, 16);
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, 4);
  }
}

bool ParseHex(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// "0100007F:9C40" (each address word printed as the number it is in memory,
// the port in host order) against an address and port.
bool SameEndpoint(std::string_view text, const sockaddr_storage& ss) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, colon);
  const size_t words = ss.ss_family == AF_INET6 ? 4 : 1;
  if (addr.size() != words * 8) return false;
  uint32_t want[4];
  AddressWords(ss, want);
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    if (!ParseHex(addr.substr(i * 8, 8), w) || w != want[i]) return false;
  }
  uint32_t port;
  return ParseHex(text.substr(colon + 1), port) && port == ntohs(PortOf(ss));
}

}  // namespace

std::optional<uid_t> PeerUidFromProcTable(std::string_view table, const sockaddr_storage& peer,
                                          const sockaddr_storage& local) {
  while (!table.empty()) {
    const size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    if (fields.size() < 10) continue;
    if (!SameEndpoint(fields[1], peer) || !SameEndpoint(fields[2], local)) continue;
    if (fields[9] == "0") return std::nullopt;
    uint64_t uid = 0;
    for (char c : fields[7]) {
      if (c < '0' || c > '9' || uid > UINT32_MAX) return std::nullopt;
      uid = uid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (fields[7].empty() || uid > UINT32_MAX) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

PeerOwner::PeerOwner() {
  nl_.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl_) ::setsockopt(nl_.Get(), SOL_SOCKET, SO_RCVTIMEO, &kReplyWait, sizeof kReplyWait);
}

PeerOwner::~PeerOwner() = default;

std::optional<uid_t> PeerOwner::AskKernel(const sockaddr_storage& peer,
                                          const sockaddr_storage& local, bool& unavailable) {
  unavailable = false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = ++seq_;
  msg.req.sdiag_family = static_cast<uint8_t>(peer.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The client's socket: its local end is our peer, its remote end is us.
  msg.req.id.idiag_sport = PortOf(peer);
  msg.req.id.idiag_dport = PortOf(local);
  AddressWords(peer, msg.req.id.idiag_src);
  AddressWords(local, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl_.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg)) {
    unavailable = true;
    return std::nullopt;
  }
  nlmsghdr buf[8192 / sizeof(nlmsghdr)];
  for (;;) {
    ssize_t n = ::recv(nl_.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unavailable = true;
      return std::nullopt;
    }
    // Copied out rather than cast in place: the buffer promises no alignment.
    const char* p = reinterpret_cast<const char*>(buf);
    auto left = static_cast<std::size_t>(n);
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, p, sizeof h);
      if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > left) break;
      const char* payload = p + NLMSG_HDRLEN;
      const std::size_t payload_len = h.nlmsg_len - NLMSG_HDRLEN;
      if (h.nlmsg_seq == seq_) {  // else a late answer to an earlier question
        if (h.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr err{};
          // No such socket is an answer; anything else means the lookup is off.
          if (payload_len < sizeof err) {
            unavailable = true;
          } else {
            std::memcpy(&err, payload, sizeof err);
            if (err.error != -ENOENT) unavailable = true;
          }
          return std::nullopt;
        }
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_len < sizeof(inet_diag_msg)) {
          unavailable = true;
          return std::nullopt;
        }
        inet_diag_msg d;
        std::memcpy(&d, payload, sizeof d);
        // A socket its process has closed (time-wait and orphans) has no
        // inode and reports uid 0, which says nothing about who sent the bytes.
        if (d.idiag_inode == 0) return std::nullopt;
        return static_cast<uid_t>(d.idiag_uid);
      }
      const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
      if (step >= left) break;
      p += step;
      left -= step;
    }
  }
}

std::optional<uid_t> PeerOwner::Lookup(int fd) {
  sockaddr_storage peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      peer.ss_family != local.ss_family ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  if (nl_) {
    bool unavailable = false;
    auto uid = AskKernel(peer, local, unavailable);
    if (!unavailable) return uid;
  }
  std::ifstream in(peer.ss_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return PeerUidFromProcTable(text.str(), peer, local);
}

}  // namespace quendra::server
