#include "base/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/random.h>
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

namespace {

// Six letters or digits, for a temporary file's name; O_EXCL keeps it ours,
// the randomness only keeps tries from meeting.
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t v =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ static_cast<std::uint64_t>(::getpid());
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      v = (v >> 8) | (v << 56);
    }
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

UniqueFd CreateFileBesideAt(int dir_fd, const std::string& name, const std::string& path,
                            std::string* tmp, Error* err) {
  int failure = EEXIST;
  for (int attempt = 0; attempt < 100 && failure == EEXIST; ++attempt) {
    *tmp = name + ".tmp-" + RandomSuffix();
    // O_EXCL: a fresh file of ours, never something already at that name.
    UniqueFd fd(::openat(dir_fd, tmp->c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
      failure = errno;
      continue;
    }
    // The 0600 asked for is narrowed by the umask; the file is exactly 0600.
    if (::fchmod(fd.Get(), 0600) != 0) {
      *err = Failure("chmod", path, errno);
      ::unlinkat(dir_fd, tmp->c_str(), 0);
      return UniqueFd();
    }
    return fd;
  }
  *err = Failure("open", path, failure);
  return UniqueFd();
}

}  // namespace

UniqueFd CreateFileBeside(const std::string& path, std::string* tmp, Error* err) {
  return CreateFileBesideAt(AT_FDCWD, path, path, tmp, err);
}

Error ReplaceFile(const std::string& path, std::string_view data, bool sync) {
  return ReplaceFileAt(AT_FDCWD, path, path, data, sync);
}

Error ReplaceFileAt(int dir_fd, const std::string& name, const std::string& path,
                    std::string_view data, bool sync) {
  std::string tmp;
  Error err;
  UniqueFd fd = CreateFileBesideAt(dir_fd, name, path, &tmp, &err);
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
  if (!err && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0)
    err = Failure("rename", path, errno);
  if (err) ::unlinkat(dir_fd, tmp.c_str(), 0);
  return err;
}

namespace {

PrivateFolder FolderFailure(FolderFault fault, Error err) {
  PrivateFolder f;
  f.fault = fault;
  f.err = std::move(err);
  return f;
}
PrivateFolder Refused(std::string why) { return FolderFailure(FolderFault::kRefused, Error(why)); }
PrivateFolder Failed(const char* op, const std::string& path, int err) {
  return FolderFailure(err == ENOENT ? FolderFault::kMissing : FolderFault::kFailed,
                       Failure(op, path, err));
}

// The open folder `fd` (at `label`, for messages) as a private folder of
// ours; with `narrow`, one that others may read or write into is made 0700.
PrivateFolder Checked(UniqueFd fd, const std::string& label, bool narrow) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Failed("stat", label, errno);
  if (!S_ISDIR(st.st_mode)) return Refused(label + ": not a folder");
  if (st.st_uid != ::geteuid()) return Refused(label + ": owned by another user");
  if (narrow) {
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0)
      return Failed("chmod", label, errno);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refused(label + ": writable by other users");
  }
  PrivateFolder f;
  f.fd = std::move(fd);
  return f;
}

// The folder the link `name` (ours) leads to, checked as the rule asks.
PrivateFolder ThroughLink(int parent_fd, const std::string& name, const std::string& path,
                          bool make) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(parent_fd, name.c_str(), buf, sizeof buf);
  if (n < 0) return Failed("readlink", path, errno);
  if (static_cast<std::size_t>(n) >= sizeof buf) return Refused(path + ": link target too long");
  const std::string target(buf, static_cast<std::size_t>(n));
  const std::string label = path + " (a symbolic link to " + target + ")";
  // What the link said when read, resolved from the link's own folder as
  // the system would; its last part must be the folder itself.
  UniqueFd fd(::openat(parent_fd, target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Refused(label + ": a symbolic link, not a folder");
      if (!S_ISDIR(st.st_mode)) return Refused(label + ": not a folder");
    }
    return Refused(label + ": " + ErrnoText(err));
  }
  // Closed to other writers as it is: a folder others may write into is not
  // ours to take over through a link.
  PrivateFolder f = Checked(std::move(fd), label, /*narrow=*/false);
  if (f.fault != FolderFault::kNone || !make) return f;
  return Checked(std::move(f.fd), label, /*narrow=*/true);
}

// mkdir -p with mode 0700 for every folder it makes; links on the way are
// followed. The last folder opened, or why it could not be made.
PrivateFolder MakeParents(const std::string& dir) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    const std::size_t next = dir.find('/', pos + 1);
    prefix = dir.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Failed("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

}  // namespace

PrivateFolder OpenPrivateFolderAt(int parent_fd, const std::string& name, const std::string& path,
                                  bool make, FolderLink links) {
  if (make && ::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failed("mkdir", path, errno);
  }
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed("open", path, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    if (links == FolderLink::kRefuse) return Refused(path + ": a symbolic link, not a folder");
    if (st.st_uid != ::geteuid()) return Refused(path + ": a symbolic link of another user");
    return ThroughLink(parent_fd, name, path, make);
  }
  if (!S_ISDIR(st.st_mode)) return Refused(path + ": not a folder");
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Swapped for something else since it was looked at.
    if (errno == ELOOP || errno == ENOTDIR) return Refused(path + ": not a folder");
    return Failed("open", path, errno);
  }
  return Checked(std::move(fd), path, make);
}

PrivateFolder OpenPrivateFolder(const std::string& path, bool make, FolderLink links) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return OpenPrivateFolderAt(AT_FDCWD, p, path, make, links);
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = p.substr(slash + 1);
  if (name.empty()) return Refused(path + ": not a folder of its own");  // the root itself
  if (make) {
    if (PrivateFolder f = MakeParents(parent); f.fault != FolderFault::kNone) return f;
  }
  // Only looked through: a parent we may search but not list is no hindrance.
  UniqueFd parent_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return Failed("open", parent, errno);
  return OpenPrivateFolderAt(parent_fd.Get(), name, path, make, links);
}

}  // namespace quendra::base
