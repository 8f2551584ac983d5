#include "base/files.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace quendra::base {
namespace {

std::string Failure(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

}  // namespace

std::string ReadRegularFile(const std::string& path, std::size_t max_bytes, std::string* out,
                            LinkAtPlace links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == LinkAtPlace::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // O_NOFOLLOW answers ELOOP for a link at the path: say what it is.
    if (errno == ELOOP && links == LinkAtPlace::kRefuse) {
      return "open " + path + ": a symbolic link, not a regular file";
    }
    return Failure("open", path, errno);
  }
  return ReadOpenFile(fd.Get(), path, max_bytes, out);
}

std::string ReadOpenFile(int fd, const std::string& path, std::size_t max_bytes, std::string* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return "read " + path + ": not a regular file";
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure("read", path, errno);
    }
    if (n == 0) return "";
    if (out->size() + static_cast<std::size_t>(n) > max_bytes) {
      return "read " + path + ": file larger than " + std::to_string(max_bytes) + " bytes";
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
}

UniqueFd CreateFileBeside(const std::string& path, std::string* tmp, std::string* err) {
  *tmp = path + ".tmp-XXXXXX";
  // O_EXCL: a fresh file of ours, never something already at that name.
  UniqueFd fd(::mkostemp(tmp->data(), O_CLOEXEC));
  if (!fd) {
    *err = Failure("open", path, errno);
    return fd;
  }
  // mkostemp's 0600 is narrowed by the umask; the file is exactly 0600.
  if (::fchmod(fd.Get(), 0600) != 0) {
    *err = Failure("chmod", path, errno);
    ::unlink(tmp->c_str());
    fd.Reset();
  }
  return fd;
}

std::string ReplaceFile(const std::string& path, std::string_view data, bool sync) {
  std::string tmp;
  std::string err;
  UniqueFd fd = CreateFileBeside(path, &tmp, &err);
  if (!fd) return err;
  std::size_t off = 0;
  while (err.empty() && off < data.size()) {
    const ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Failure("write", path, errno);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (err.empty() && sync && ::fsync(fd.Get()) != 0) err = Failure("sync", path, errno);
  // A failed close can be a failed write: it is reported.
  if (::close(fd.Release()) != 0 && err.empty()) err = Failure("close", path, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = Failure("rename", path, errno);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

std::string MakeFolderPrivate(int dir_fd, const std::string& path) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return Failure("stat", path, errno);
  if (st.st_uid != ::geteuid()) return path + ": owned by another user";
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir_fd, 0700) != 0) return Failure("chmod", path, errno);
  return "";
}

}  // namespace quendra::base
