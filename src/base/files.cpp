#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"

namespace quendra::base {
namespace {

Error Failure(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

Error Fault(FileCheck* check, FileFault fault, Error err) {
  if (check) check->fault = fault;
  return err;
}

std::chrono::system_clock::time_point TimeOf(const timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

void NoteStat(const struct stat& st, FileCheck* check) {
  check->size = static_cast<std::uint64_t>(st.st_size);
  check->modified = TimeOf(st.st_mtim);
  check->device = static_cast<std::uint64_t>(st.st_dev);
  check->inode = static_cast<std::uint64_t>(st.st_ino);
  check->changed = TimeOf(st.st_ctim);
}

Error CheckOpenFile(int fd, const std::string& path, const FileRules& rules, FileCheck* check) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fault(check, FileFault::kStat, Failure("stat", path, errno));
  if (check) NoteStat(st, check);
  if (!S_ISREG(st.st_mode))
    return Fault(check, FileFault::kNotRegular, Error("read " + path + ": not a regular file"));
  if (rules.ours_only && st.st_uid != ::geteuid()) {
    return Fault(check, FileFault::kNotOurs, Error("read " + path + ": owned by another user"));
  }
  if (rules.no_other_writers && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fault(check, FileFault::kOthersWrite,
                 Error("read " + path + ": writable by other users"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > rules.max_bytes) {
    return Fault(
        check, FileFault::kTooLarge,
        Error("read " + path + ": file larger than " + std::to_string(rules.max_bytes) + " bytes"));
  }
  return Fault(check, FileFault::kNone, Error());
}

Error ReadOpenFile(int fd, const std::string& path, const FileRules& rules, std::string* out,
                   FileCheck* check) {
  FileCheck seen;
  if (!check) check = &seen;
  out->clear();
  if (Error e = CheckOpenFile(fd, path, rules, check)) return e;
  // Room for the size seen and one byte more, so that the end is found in
  // one pass; a file that grew gets more room, up to one byte past the bound.
  const std::size_t cap = rules.max_bytes == std::numeric_limits<std::size_t>::max()
                              ? rules.max_bytes
                              : rules.max_bytes + 1;
  out->resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, check->size + 1)));
  std::size_t got = 0;
  for (;;) {
    if (got == out->size()) {
      if (out->size() >= cap) break;
      out->resize(std::min(cap, out->size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out->clear();
      return Fault(check, FileFault::kRead, Failure("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > rules.max_bytes) {
    out->clear();
    return Fault(
        check, FileFault::kTooLarge,
        Error("read " + path + ": file larger than " + std::to_string(rules.max_bytes) + " bytes"));
  }
  out->resize(got);
  return {};
}

Error ReadOpenFileAt(int fd, const std::string& path, std::uint64_t offset, char* dst,
                     std::size_t n, std::size_t* got) {
  *got = 0;
  while (*got < n) {
    const ssize_t r = ::pread(fd, dst + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Failure("read", path, errno);
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return {};
}

Error ReadRegularFile(const std::string& path, std::size_t max_bytes, std::string* out,
                      LinkAtPlace links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == LinkAtPlace::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // O_NOFOLLOW answers ELOOP for a link at the path: say what it is.
    if (errno == ELOOP && links == LinkAtPlace::kRefuse) {
      return Error("open " + path + ": a symbolic link, not a regular file");
    }
    return Failure("open", path, errno);
  }
  return ReadOpenFile(fd.Get(), path, FileRules{.max_bytes = max_bytes}, out);
}

UniqueFd CreateFileBeside(const std::string& path, std::string* tmp, Error* err) {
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

Error ReplaceFile(const std::string& path, std::string_view data, bool sync) {
  std::string tmp;
  Error err;
  UniqueFd fd = CreateFileBeside(path, &tmp, &err);
  if (!fd) return err;
  std::size_t off = 0;
  while (!err && off < data.size()) {
    const ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Failure("write", path, errno);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (!err && sync && ::fsync(fd.Get()) != 0) err = Failure("sync", path, errno);
  // A failed close can be a failed write: it is reported.
  if (::close(fd.Release()) != 0 && !err) err = Failure("close", path, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Failure("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

Error CheckPrivateFolder(int dir_fd, const std::string& path) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return Failure("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error(path + ": not a folder");
  if (st.st_uid != ::geteuid()) return Error(path + ": owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error(path + ": writable by other users");
  return {};
}

Error MakeFolderPrivate(int dir_fd, const std::string& path) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return Failure("stat", path, errno);
  if (st.st_uid != ::geteuid()) return Error(path + ": owned by another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir_fd, 0700) != 0)
    return Failure("chmod", path, errno);
  return {};
}

}  // namespace quendra::base
