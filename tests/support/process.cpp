/*
 * Starts a program as a child whose stdout and stderr each feed a reader thread. The threads split
 * the bytes into lines and append them to per-stream lists under one mutex, waking a shared
 * condition variable. NextLine, WaitForLine and WaitForLog wait on that variable until a suitable
 * line exists or the stream's end flag is set. Wait reaps the child by polling waitpid, caches the
 * status and joins the readers; the destructor kills a child that still runs. HttpRequest and
 * Gunzip are standalone helpers for one-shot loopback HTTP exchanges and gzip bodies.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "base/strings.h"

extern char** environ;

namespace quendra::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<std::string> envs;
  // Starts from a copy of this process's environment, so the child inherits everything the
  // overrides do not touch.
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& kv : env) {
    // The name is everything before the first "=". An entry with no "=" is all name, so "HOME"
    // deletes every HOME= entry and adds nothing, while "HOME=/x" deletes them and then adds the
    // new one.
    std::string name = kv.substr(0, kv.find('='));
    envs.erase(std::remove_if(envs.begin(), envs.end(),
                              [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; }),
               envs.end());
    if (kv.find('=') != std::string::npos) envs.push_back(kv);
  }
  std::vector<char*> cargv, cenv;
  // These pointers alias the strings owned by argv and envs, which outlive the posix_spawn call
  // below.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps all four ends out of the child; the dup2 actions below give it fresh
  // copies of the write ends as fds 1 and 2, which do not carry that flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask plus a default SIGPIPE action means the child inherits neither blocked signals
  // nor an ignored SIGPIPE from the test process.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn does no PATH search, so argv[0] must name the file itself.
  int rc = posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write ends so the readers see end of file once the child's copies are
  // closed.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  }
  // Each thread owns its read end and closes it when done.
  out_reader_ = std::thread([this, fd = out[0]] { Reader(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { Reader(fd, false); });
}

ChildProcess::~ChildProcess() {
  // A zero time-out checks once without sleeping.
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  // Wait may already have joined them; joinable() avoids a second join.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Reader(int fd, bool is_stdout) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than taken as end of stream.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    // Each complete line is stored without its "\n" (a "\r" before it stays), and the lock is
    // released before notifying.
    while ((pos = partial.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mu_);
        (is_stdout ? out_lines_ : err_lines_).push_back(partial.substr(0, pos));
      }
      cv_.notify_all();
      partial.erase(0, pos + 1);
    }
  }
  std::lock_guard lock(mu_);
  // Text after the last newline becomes a final line, and the end flag is set under the same lock,
  // so a waiter sees both together.
  if (!partial.empty()) (is_stdout ? out_lines_ : err_lines_).push_back(partial);
  (is_stdout ? out_ended_ : err_ended_) = true;
  close(fd);
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::NextLine(std::chrono::milliseconds timeout,
                                                  bool from_stdout) {
  std::unique_lock lock(mu_);
  auto& lines = from_stdout ? out_lines_ : err_lines_;
  // The taken index only advances and lines are never removed, so StdoutLines and StderrLines
  // still return everything.
  auto& taken = from_stdout ? out_taken_ : err_taken_;
  const bool& ended = from_stdout ? out_ended_ : err_ended_;
  // wait_for answers false only when the time-out passed with the predicate still false.
  if (!cv_.wait_for(lock, timeout, [&] { return taken < lines.size() || ended; })) {
    return std::nullopt;
  }
  if (taken < lines.size()) return lines[taken++];
  // Reached when the stream ended and every line was already taken.
  return std::nullopt;
}

std::optional<std::vector<std::string>> ChildProcess::WaitForLine(const std::regex& re,
                                                                  std::chrono::milliseconds timeout,
                                                                  bool from_stdout) {
  std::unique_lock lock(mu_);
  const auto& lines = from_stdout ? out_lines_ : err_lines_;
  // Scanning restarts at the first line on each call and ignores the NextLine index, so a line
  // already returned by NextLine or matched before can match again.
  size_t seen = 0;
  std::optional<std::vector<std::string>> found;
  auto scan = [&] {
    // The loop stops once found is set, and seen survives between predicate calls, so each line is
    // tested at most once.
    for (; seen < lines.size() && !found; ++seen) {
      std::smatch m;
      // Index 0 of the result is the whole match and the rest are the groups in order; a group
      // that took no part becomes an empty string.
      if (std::regex_search(lines[seen], m, re)) found.emplace(m.begin(), m.end());
    }
    return found.has_value();
  };
  const bool& ended = from_stdout ? out_ended_ : err_ended_;
  // Lines that arrive with the time-out still count.
  cv_.wait_for(lock, timeout, [&] { return scan() || ended; });
  scan();
  return found;
}

bool ChildProcess::WaitForLog(const std::string& text, size_t count) {
  std::unique_lock lock(mu_);
  size_t seen = 0, matched = 0;
  auto enough = [&] {
    // A line counts once however often it contains text.
    for (; seen < err_lines_.size() && matched < count; ++seen)
      matched += err_lines_[seen].find(text) != std::string::npos;
    return matched >= count;
  };
  cv_.wait_for(lock, std::chrono::seconds(30), [&] { return enough() || err_ended_; });
  // Re-counts after the wait, so lines that came with the time-out or the end flag still count.
  return enough();
}

std::vector<std::string> ChildProcess::StderrLines() {
  std::lock_guard lock(mu_);
  return err_lines_;
}

std::vector<std::string> ChildProcess::StdoutLines() {
  std::lock_guard lock(mu_);
  return out_lines_;
}

void ChildProcess::Signal(int signo) { kill(pid_, signo); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // The status is cached because a reaped child cannot be waited for again.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code; death by a signal gives 128 plus its number, e.g. SIGTERM
      // (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Both readers are joined before the status is returned, so a caller reading the line lists
      // afterwards finds both threads finished.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // waitpid has no time-out form; a short poll keeps the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<HttpResponse> HttpRequest(int port, const std::string& raw,
                                        std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  size_t off = 0;
  while (off < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    off += static_cast<size_t>(n);
  }
  std::string data;
  // One deadline bounds the whole read. Data is collected until the server closes, an error
  // occurs, or the deadline passes, so a server that keeps the connection open makes the call last
  // the full time-out.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // poll gets the milliseconds left; nothing ready or an error ends the read.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Without the blank line that ends the header block there is no response to parse.
  auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpResponse r;
  std::string head = data.substr(0, head_end);
  r.body = data.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is exactly 12 characters, and characters 9 to 11 are the status code.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  // With no CRLF in the head there is only a status line and no header fields.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string name = base::AsciiLower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      // Only leading spaces are stripped, and a repeated header keeps its last value.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    pos = e + 2;
  }
  // operator[] inserts the key when it is absent, so afterwards headers holds "transfer-encoding",
  // empty if the server sent none; the comparison is case-sensitive.
  if (r.headers["transfer-encoding"] == "chunked") {
    std::string decoded;
    size_t p = 0;
    for (;;) {
      size_t e = r.body.find("\r\n", p);
      if (e == std::string::npos) break;
      // The size line is hex, e.g. "1a" gives 26 bytes; stoul stops at a ";" extension.
      size_t len = std::stoul(r.body.substr(p, e - p), nullptr, 16);
      if (len == 0) break;
      decoded += r.body.substr(e + 2, len);
      // Skips the chunk's data and the CRLF after it. A zero size ends the body, and any trailers
      // are dropped.
      p = e + 2 + len + 2;
    }
    r.body = decoded;
  }
  return r;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Each pass drains up to 64 KiB of output, and the loop continues while inflate answers Z_OK.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Only a complete stream counts: truncated, corrupt or empty input gives an empty string, and
  // bytes after the first gzip member are ignored.
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace quendra::testing
