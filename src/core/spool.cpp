#include "core/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace quendra::core {
namespace {

using base::ErrnoText;
using base::UniqueFd;

constexpr std::string_view kRecordSuffix = ".frm";
constexpr std::string_view kSetAsideSuffix = ".bad";

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// Where the spool lives, split into the directory taken as it is (the
// system's) and the components of ours below it. Per user, so that another
// user's folder of the same name can never stand in the way: the user's
// runtime directory when there is one, else the temporary directory under a
// name that carries the uid. A runtime directory that is not ours (one
// carried over by su, say) or not there is passed over like an unset one.
struct SpoolRoot {
  std::string base;
  std::vector<std::string> comps;
};

SpoolRoot RootFor(const std::string& session_id) {
  SpoolRoot root;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (runtime && runtime[0] == '/' &&  // a relative value is meaningless here
      ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    root.base = runtime;
    root.comps = {"quendra"};
  } else {
    root.base = TempDir();
    root.comps = {"quendra-" + std::to_string(::geteuid())};
  }
  root.comps.push_back("spool");
  if (!session_id.empty()) root.comps.push_back(session_id);
  return root;
}

std::string JoinRoot(const SpoolRoot& root) {
  std::filesystem::path p(root.base);
  for (const auto& c : root.comps) p /= c;
  return p.lexically_normal().string();
}

bool IsRecordName(std::string_view name) {
  return name.size() > kRecordSuffix.size() &&
         name.substr(name.size() - kRecordSuffix.size()) == kRecordSuffix;
}

// Opens (creating when missing) each component below `base` as a directory
// of ours: made 0700, never through a symlink, refused when another user owns
// it, tightened to 0700 when it is looser. The temporary directory itself is
// the system's and is taken as it is.
Error EnsurePrivateDirs(const std::string& base, const std::vector<std::string>& comps) {
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error("open " + base + ": " + ErrnoText(errno));
  std::string path = base;
  for (const std::string& comp : comps) {
    path += "/" + comp;
    base::PrivateFolder next =
        base::OpenPrivateFolderAt(fd.Get(), comp, path, /*make=*/true, base::FolderLink::kRefuse);
    if (!next.fd) return next.err;
    fd = std::move(next.fd);
  }
  return {};
}

int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Reads a record; *open_errno is the errno of a failed open (0 otherwise).
Error ReadRecord(const std::string& path, capture::Frame* frame, int* open_errno) {
  *open_errno = 0;
  // Non-blocking, so that a FIFO or device under a record's name cannot hold
  // the caller; anything but a regular file of a size a record can have is
  // refused before a byte is read.
  UniqueFd owned(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!owned) {
    *open_errno = errno;
    return Error("read open: open " + path + ": " + ErrnoText(errno));
  }
  const int fd = owned.Get();
  base::FileCheck check;
  if (base::CheckOpenFile(fd, path, {.max_bytes = kMaxRecordSize}, &check)) {
    if (check.fault == base::FileFault::kTooLarge) {
      return Error(fmt::format("read open: {}: {} bytes is more than a record can hold ({} bytes)",
                               path, check.size, kMaxRecordSize));
    }
    return Error("read open: " + path + ": not a regular file");
  }
  const uint64_t size = check.size;

  // The head (time, label and count) first; the samples only once their
  // count matches the file's size.
  std::string head(std::min<uint64_t>(size, kMaxRecordHead), '\0');
  size_t head_got = 0;
  if (Error e = base::ReadOpenFileAt(fd, path, 0, head.data(), head.size(), &head_got)) return e;
  head.resize(head_got);
  const std::string& data = head;
  size_t pos = 0;
  // A field with nothing left is EOF, a field cut short "unexpected EOF".
  auto short_read = [&](const char* prefix) {
    return Error(std::string(prefix) + (data.size() == pos ? "EOF" : "unexpected EOF"));
  };
  if (data.empty()) return Error("unexpected EOF");
  if (data.size() - pos < 8) return short_read("read timestamp: ");
  const int64_t ns = base::ReadLittleEndian<int64_t>(data.data() + pos);
  pos += 8;
  if (data.size() - pos < 2) return short_read("read source len: ");
  const uint16_t len = base::ReadLittleEndian<uint16_t>(data.data() + pos);
  pos += 2;
  if (data.size() - pos < len) return short_read("read source: ");
  std::string source = data.substr(pos, len);
  pos += len;
  if (data.size() - pos < 4) return short_read("read samples len: ");
  const uint32_t n = base::ReadLittleEndian<uint32_t>(data.data() + pos);
  pos += 4;
  const uint64_t sample_bytes = uint64_t{n} * 2;
  if (sample_bytes != size - pos) {
    return Error(fmt::format(
        "read samples: sample count {} does not match the record size of {} bytes", n, size));
  }
  std::vector<int16_t> samples;
  try {
    samples.resize(n);
  } catch (const std::bad_alloc&) {
    return Error(fmt::format("read samples: no memory for {} samples", n));
  }
  size_t got = 0;
  if (Error e = base::ReadOpenFileAt(fd, path, pos, reinterpret_cast<char*>(samples.data()),
                                     sample_bytes, &got)) {
    return e;
  }
  if (got != sample_bytes) return Error("read samples: unexpected EOF");  // shrank while read
  if constexpr (std::endian::native != std::endian::little) {
    for (int16_t& v : samples) v = base::ReadLittleEndian<int16_t>(&v);
  }
  frame->samples = std::move(samples);
  frame->source = std::move(source);
  frame->timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
  return {};
}

Error ContextError(const base::ContextPtr& ctx) {
  base::ContextError e = ctx->Err();
  return Error(base::ContextErrorText(e), e == base::ContextError::kDeadlineExceeded
                                              ? Error::Kind::kTimeout
                                              : Error::Kind::kCanceled);
}

}  // namespace

std::string SpoolDir(const std::string& session_id) { return JoinRoot(RootFor(session_id)); }

NewFrameBufferResult newFrameBuffer(const std::string& session_id) {
  const SpoolRoot root = RootFor("");
  if (Error e = EnsurePrivateDirs(root.base, root.comps)) return {nullptr, e.Wrap("buffer root")};
  auto fb = std::make_unique<frameBuffer>(session_id);
  if (Error e = EnsurePrivateDirs(fb->base_, fb->comps_)) return {nullptr, e.Wrap("buffer dir")};
  fb->Pending();  // counts what an earlier run of this session left
  return {std::move(fb), {}};
}

frameBuffer::frameBuffer(const std::string& session_id) {
  SpoolRoot root = RootFor(session_id);
  base_ = std::move(root.base);
  comps_ = std::move(root.comps);
  dir_ = JoinRoot({base_, comps_});
}

Error writeFrameRecord(const std::function<Error(std::string_view)>& write,
                       const capture::Frame& frame) {
  const std::string_view source =
      std::string_view(frame.source).substr(0, std::min<size_t>(frame.source.size(), 65535));
  if (Error e = write(base::LittleEndianBytes<int64_t>(Nanos(frame.timestamp))))
    return e.Wrap("write timestamp");
  if (Error e = write(base::LittleEndianBytes<uint16_t>(static_cast<uint16_t>(source.size()))))
    return e.Wrap("write source len");
  if (Error e = write(source)) return e.Wrap("write source");
  const uint32_t n = static_cast<uint32_t>(frame.samples.size());
  if (Error e = write(base::LittleEndianBytes<uint32_t>(n))) return e.Wrap("write sample len");
  if (n == 0) return {};
  const std::string samples = base::SamplesLittleEndian(frame.samples);
  if (Error e = write(samples)) return e.Wrap("write samples");
  return {};
}

Error readFrameRecord(const std::string& path, capture::Frame* frame) {
  int open_errno = 0;
  return ReadRecord(path, frame, &open_errno);
}

Error frameBuffer::Append(const capture::Frame& frame) {
  std::lock_guard lock(mu_);
  if (Error e = EnsurePrivateDirs(base_, comps_)) {
    return e.Wrap("buffer mkdir");
  }

  const std::string path = fmt::format("{}/{:020d}-{:09d}.frm", dir_, Nanos(frame.timestamp), seq_);
  ++seq_;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Error("buffer create: open " + path + ": " + ErrnoText(errno));
  Error err = writeFrameRecord(
      [&](std::string_view bytes) -> Error {
        size_t done = 0;
        while (done < bytes.size()) {
          ssize_t w = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return Error("write " + path + ": " + ErrnoText(errno));
          done += static_cast<size_t>(w);
        }
        return {};
      },
      frame);
  fd.Reset();
  if (err) {
    ::unlink(path.c_str());
    return err;
  }
  ++pending_;
  return {};
}

Error frameBuffer::ListLocked(std::vector<std::string>* names, bool* missing) {
  names->clear();
  *missing = false;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) {
      *missing = true;
      return {};
    }
    return Error("buffer readdir: open " + dir_ + ": " + ErrnoText(errno));
  }
  while (dirent* e = ::readdir(d)) {
    if (IsRecordName(e->d_name)) names->emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return {};
}

int64_t frameBuffer::Pending() {
  std::lock_guard lock(mu_);
  if (pending_ > 0) return pending_;
  std::vector<std::string> names;
  bool missing = false;
  if (ListLocked(&names, &missing)) return 0;
  pending_ = static_cast<int64_t>(names.size());
  return pending_;
}

std::string frameBuffer::nextEntry() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  bool missing = false;
  if (ListLocked(&names, &missing) || names.empty()) {
    if (!missing) pending_ = 0;
    return "";
  }
  pending_ = static_cast<int64_t>(names.size());
  return dir_ + "/" + names.front();
}

void frameBuffer::decrementPending() {
  std::lock_guard lock(mu_);
  if (pending_ > 0) --pending_;
}

Error frameBuffer::Flush(const base::ContextPtr& ctx, const SendFunc& send) {
  std::set<std::string> tried;
  for (;;) {
    std::vector<std::string> queue;
    {
      std::lock_guard lock(mu_);
      std::vector<std::string> names;
      bool missing = false;
      if (Error e = ListLocked(&names, &missing)) return e;
      if (missing) return {};
      if (tried.empty()) pending_ = static_cast<int64_t>(names.size());
      for (auto& n : names) {
        if (!tried.count(n)) queue.push_back(std::move(n));
      }
    }
    // Callers append under the same send lock as they flush, so a second
    // listing normally finds nothing; it only catches a record that raced in.
    if (queue.empty()) return {};
    for (const std::string& name : queue) {
      if (ctx->Done()) return ContextError(ctx);
      tried.insert(name);
      const std::string path = dir_ + "/" + name;
      capture::Frame frame;
      int open_errno = 0;
      if (Error e = ReadRecord(path, &frame, &open_errno)) {
        if (open_errno == ENOENT) {  // gone since the listing: nothing to send
          decrementPending();
          continue;
        }
        // One bad record must not hold back the rest of the session's audio.
        const std::string aside = path + std::string(kSetAsideSuffix);
        if (::rename(path.c_str(), aside.c_str()) == 0) {
          base::Log("[frameBuffer] Set aside unreadable record {}: {}", path, e.text());
        } else {
          base::Log("[frameBuffer] Skipped unreadable record {}: {} (rename: {})", path, e.text(),
                    ErrnoText(errno));
        }
        decrementPending();
        continue;
      }
      if (Error e = send(ctx, frame)) return e;
      if (::unlink(path.c_str()) != 0) return Error("remove " + path + ": " + ErrnoText(errno));
      decrementPending();
    }
  }
}

Error frameBuffer::Reset() {
  std::lock_guard lock(mu_);
  pending_ = 0;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) return Error("remove " + dir_ + ": " + ec.message());
  return {};
}

}  // namespace quendra::core
