#include "server/static.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"
#include "server/internal.h"
#include "server/middleware.h"

namespace quendra::server {
namespace {

std::optional<std::string> RealPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The name relative to the folder, or nullopt when it could point outside it.
std::optional<std::string> SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string_view rest = name;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string cleaned = CleanPath(name);
  if (cleaned == "." || cleaned.empty()) return std::nullopt;
  return cleaned;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  }};
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = AsciiLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return {};
}

std::shared_ptr<const StaticFolder> OpenStaticFolder(const std::string& dir) {
  auto root = RealPath(dir);
  if (!root) return nullptr;
  auto folder = std::make_shared<StaticFolder>();
  folder->fd.Reset(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder->fd) return nullptr;
  folder->root = root->back() == '/' ? *root : *root + "/";
  return folder;
}

namespace {

// As many links as the kernel follows in one name, and a bound on the parts
// that a name and the targets of its links can make.
constexpr int kMaxLinks = 40;
constexpr int kMaxSteps = 4096;

// Puts the parts of the slash path `path` in front of `pending`, in order;
// empty parts and "." name nothing and are left out.
void PushParts(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
}

// Opens the folders `names` one after the other from the folder's root,
// following no link: `dir` gets the last (empty for the root itself).
bool OpenFolders(const StaticFolder& folder, const std::vector<std::string>& names,
                 base::UniqueFd& dir) {
  dir.Reset();
  for (const auto& n : names) {
    const int at = dir ? dir.Get() : folder.fd.Get();
    base::UniqueFd next(::openat(at, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return false;
    dir = std::move(next);
  }
  return true;
}

// The walk the kernel's RESOLVE_BENEATH makes, done here one part at a time
// so that a link may also name a place in the folder by its full path. Every
// part is opened beneath the folder the walk holds, without following it; a
// link is read from what was opened, so a link put in its place meanwhile is
// judged, never passed through. Nothing outside the folder is ever opened.
base::UniqueFd WalkBeneath(const StaticFolder& folder, const std::string& name,
                           std::string& resolved, int flags) {
  const std::string_view root =
      std::string_view(folder.root).substr(0, folder.root.size() - 1);  // without its '/'
  std::deque<std::string> pending;
  PushParts(pending, name);
  std::vector<std::string> names;  // the folders walked down to `dir`, from the root
  base::UniqueFd dir;              // empty: the root itself
  int links = 0;
  for (int steps = 0; !pending.empty(); ++steps) {
    if (steps >= kMaxSteps) return {};
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      // Back along the walk, which holds only real folders, never above
      // the root; opened again from the root, so nothing moved meanwhile
      // can lead elsewhere.
      if (names.empty()) return {};
      names.pop_back();
      if (!OpenFolders(folder, names, dir)) return {};
      continue;
    }
    const int at = dir ? dir.Get() : folder.fd.Get();
    const bool last = pending.empty();
    if (last) {
      base::UniqueFd file(::openat(at, part.c_str(), flags));
      if (file) {
        names.push_back(std::move(part));
        resolved.clear();
        for (const auto& n : names) resolved += (resolved.empty() ? "" : "/") + n;
        return file;
      }
      if (errno != ELOOP) return {};  // ELOOP: a link, read below
    }
    base::UniqueFd node(::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!node || ::fstat(node.Get(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return {};
      std::array<char, PATH_MAX> buf;
      const ssize_t n = ::readlinkat(node.Get(), "", buf.data(), buf.size());
      if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
      std::string_view target(buf.data(), static_cast<size_t>(n));
      if (target.front() == '/') {
        // Only a full path into the folder, as the folder's own resolved
        // path spells it, is followed, from the root.
        if (target.substr(0, root.size()) != root ||
            (target.size() > root.size() && target[root.size()] != '/'))
          return {};
        target.remove_prefix(root.size());
        names.clear();
        dir.Reset();
      }
      PushParts(pending, target);
      continue;
    }
    if (last) {
      // A link when opened, something else now: look again.
      pending.push_front(std::move(part));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return {};
    names.push_back(std::move(part));
    dir = std::move(node);
  }
  return {};  // it ended at a folder
}

}  // namespace

base::UniqueFd OpenBeneath(const StaticFolder& folder, const std::string& name,
                           std::string& resolved, bool kernel_first) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused
  // after the open, as anything but a regular file is).
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (kernel_first) {
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folder.fd.Get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) {
      // The last part was no link (O_NOFOLLOW), so it names the file.
      resolved = name;
      return base::UniqueFd(static_cast<int>(fd));
    }
    // EXDEV: a link leaves the folder or is absolute; ELOOP: the last part is
    // a link, or a magic one; EAGAIN: a rename raced the walk; ENOSYS/EPERM:
    // no openat2 here. All of these get the walk, which judges each link.
    const int err = errno;
    if (err != EXDEV && err != ELOOP && err != EAGAIN && err != ENOSYS && err != EPERM) return {};
  }
  return WalkBeneath(folder, name, resolved, kFlags);
}

namespace {

// A file counts as settled, and may be kept, once its inode has not changed
// for this long: longer than any file system's time stamp step (a second
// at worst), so that a later change always shows as a new change time,
// even one written in place with the same size and modification time.
constexpr auto kSettled = std::chrono::seconds(1);
// Counted beside a kept file's bytes: its name, entry and map node.
constexpr std::size_t kEntryOverhead = 256;

using TimePoint = std::chrono::system_clock::time_point;

// Which file a name led to, as it was when read.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  TimePoint modified;
  TimePoint changed;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const base::FileCheck& c) { return {c.device, c.inode, c.size, c.modified, c.changed}; }

// A regular file's id, as a stat sees it now; nullopt for anything else.
std::optional<FileId> IdOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  base::FileCheck check;
  base::NoteStat(st, &check);
  return IdOf(check);
}

// The id of the file at `name` beneath the folder, not following a link at
// its last part; nullopt when there is none, or anything but a regular file.
// A name in the folder itself is one stat; a longer one is opened as a
// path, by the rule OpenBeneath keeps (no link may lead out of the folder).
std::optional<FileId> IdBeneath(const StaticFolder& folder, const std::string& name) {
  struct stat st {};
  if (name.find('/') == std::string::npos) {
    if (::fstatat(folder.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::nullopt;
    return IdOf(st);
  }
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder.fd.Get(), name.c_str(), &how, sizeof how);
  if (fd < 0) {
    // No openat2 here: each folder on the way opened without following a
    // link (a kept file was reached without one), then the last part.
    if (errno != ENOSYS && errno != EPERM) return std::nullopt;
    base::UniqueFd dir;
    int at = folder.fd.Get();
    std::size_t start = 0;
    for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos;
         start = slash + 1) {
      base::UniqueFd next(::openat(at, name.substr(start, slash - start).c_str(),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::nullopt;
      dir = std::move(next);
      at = dir.Get();
    }
    if (::fstatat(at, name.c_str() + start, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return IdOf(st);
  }
  base::UniqueFd path(static_cast<int>(fd));
  if (::fstat(path.Get(), &st) != 0) return std::nullopt;
  return IdOf(st);
}

}  // namespace

// A file kept in memory: read once, never changed afterwards.
struct StaticFile {
  FileId id;
  std::shared_ptr<const std::string> content;
  // Its gzip copy: made off the request path once the file is kept, so null
  // until then, and for a type not compressed.
  std::shared_ptr<const std::string> gzip;
  std::string type;
  std::string last_modified;
  TimePoint modified;  // whole seconds, as HTTP dates have them
  std::size_t Bytes() const { return content->size() + (gzip ? gzip->size() : 0) + kEntryOverhead; }
};

// The kept files by name, within a bound of bytes, and the thread that makes
// their gzip copies. Entries are immutable and shared, so a request goes on
// with the one it found while another replaces or drops it.
class StaticCache {
 public:
  explicit StaticCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  ~StaticCache() {
    {
      std::lock_guard lock(jobs_mu_);
      stopping_ = true;
    }
    jobs_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::shared_ptr<const StaticFile> Find(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
  }

  // Keeps `file` under `name` in place of what was there; false when it
  // does not fit.
  bool Keep(const std::string& name, std::shared_ptr<const StaticFile> file) {
    std::unique_lock lock(mu_);
    auto it = files_.find(name);
    if (it != files_.end()) {
      bytes_ -= it->second->Bytes();
      files_.erase(it);
    }
    if (file->Bytes() > max_bytes_ - bytes_) return false;
    bytes_ += file->Bytes();
    files_.emplace(name, std::move(file));
    return true;
  }

  // Drops `name` if it still holds `file` (another request may have kept a
  // newer one meanwhile).
  void Drop(const std::string& name, const StaticFile* file) {
    std::unique_lock lock(mu_);
    auto it = files_.find(name);
    if (it == files_.end() || it->second.get() != file) return;
    bytes_ -= it->second->Bytes();
    files_.erase(it);
  }

  std::size_t Bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
  }

  // Asks for the gzip copy of the kept `file`. Until it is made the file is
  // answered as it is, which the Compress middleware compresses as it does
  // every answer; a request never waits for the copy. With the queue full
  // the file goes on that way.
  void MakeGzip(const std::string& name, std::shared_ptr<const StaticFile> file) {
    {
      std::lock_guard lock(jobs_mu_);
      if (stopping_ || jobs_.size() >= kMaxJobs) return;
      if (!worker_.joinable()) {
        try {
          worker_ = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
          return;  // no thread to be had now: the next file asks again
        }
      }
      jobs_.push_back({name, std::move(file)});
      ++pending_;
    }
    jobs_cv_.notify_all();
  }

  void HoldGzip(bool hold) {
    {
      std::lock_guard lock(jobs_mu_);
      held_ = hold;
    }
    jobs_cv_.notify_all();
  }
  void WaitGzip() {
    std::unique_lock lock(jobs_mu_);
    jobs_cv_.wait(lock, [&] { return pending_ == 0 || stopping_; });
  }

 private:
  // Files waiting for their copy: more than the program has. A job does not
  // hold its file: one dropped or replaced meanwhile leaves memory at once.
  static constexpr std::size_t kMaxJobs = 64;

  struct Job {
    std::string name;
    std::weak_ptr<const StaticFile> file;
  };

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(jobs_mu_);
        jobs_cv_.wait(lock, [&] { return stopping_ || (!jobs_.empty() && !held_); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A file replaced or dropped meanwhile needs no copy. Memory short
      // for one leaves that file without a copy, as a full queue does; the
      // thread goes on.
      std::shared_ptr<const StaticFile> file = job.file.lock();
      if (file && Find(job.name) == file) {
        try {
          std::string gzip = Gzip(*file->content, Z_BEST_COMPRESSION);
          if (!gzip.empty()) {
            auto with = std::make_shared<StaticFile>(*file);
            with->gzip = std::make_shared<const std::string>(std::move(gzip));
            Replace(job.name, file.get(), std::move(with));
          }
        } catch (const std::bad_alloc&) {
        }
      }
      {
        std::lock_guard lock(jobs_mu_);
        --pending_;
      }
      jobs_cv_.notify_all();
    }
  }

  // Puts `now` in place of `was` if `name` still holds it and `now` fits.
  void Replace(const std::string& name, const StaticFile* was,
               std::shared_ptr<const StaticFile> now) {
    std::unique_lock lock(mu_);
    auto it = files_.find(name);
    if (it == files_.end() || it->second.get() != was) return;
    const std::size_t others = bytes_ - was->Bytes();
    if (now->Bytes() > max_bytes_ - others) return;
    bytes_ = others + now->Bytes();
    it->second = std::move(now);
  }

  const std::size_t max_bytes_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const StaticFile>> files_;
  std::size_t bytes_ = 0;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;
  std::size_t pending_ = 0;  // asked for and not yet done
  bool held_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

namespace {

// A file that is not kept is sent in parts of this size, never read whole.
constexpr std::size_t kSendChunk = 64 * 1024;

// If-Modified-Since names the very second the file was last modified. A
// file replaced by an older one has another time and is sent again.
bool NotModified(ResponseWriter& w, const Request& r, TimePoint modified) {
  auto since = ParseHttpDate(r.headers.Get("If-Modified-Since"));
  if (!since || *since != modified) return false;
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.WriteHeader(304);
  return true;
}

void SendKept(ResponseWriter& w, const Request& r, const StaticFile& f) {
  Headers& h = w.Header();
  h.Set("Last-Modified", f.last_modified);
  if (NotModified(w, r, f.modified)) return;
  h.Set("Content-Type", f.type);
  // HEAD is answered plain, as Compress answers it. The bytes go to the
  // writer as they are kept, never copied for a request.
  if (f.gzip && r.method == "GET" && AcceptsGzip(r.headers.Get("Accept-Encoding"))) {
    if (!HasToken(h.Get("Vary"), "Accept-Encoding")) h.Add("Vary", "Accept-Encoding");
    h.Set("Content-Encoding", "gzip");
    h.Set("Content-Length", std::to_string(f.gzip->size()));
    w.WriteHeader(200);
    w.Write(*f.gzip);
    return;
  }
  h.Set("Content-Length", std::to_string(f.content->size()));
  w.WriteHeader(200);
  w.Write(*f.content);
}

// Sends the checked, open file from `fd` a part at a time: a request holds
// one part, whatever the file's size. False, with nothing sent, when the
// file cannot be read.
bool SendOpenFile(ResponseWriter& w, const Request& r, int fd, const std::string& resolved,
                  const base::FileCheck& check) {
  auto buf = std::make_unique<char[]>(kSendChunk);
  std::string type = ContentTypeByExtension(resolved);
  if (type.empty()) {
    std::size_t got = 0;
    if (base::ReadOpenFileAt(fd, resolved, 0, buf.get(), 512, &got)) return false;
    type = DetectContentType(std::string_view(buf.get(), got));
  }
  const TimePoint modified = std::chrono::floor<std::chrono::seconds>(check.modified);
  w.Header().Set("Last-Modified", HttpDate(modified));
  if (NotModified(w, r, modified)) return true;
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Length", std::to_string(check.size));
  w.WriteHeader(200);
  if (r.method == "HEAD") return true;
  for (std::uint64_t sent = 0; sent < check.size;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kSendChunk, check.size - sent));
    std::size_t got = 0;
    // Cut short (an error, or the file shrank): the connection is dropped,
    // so the client sees an unfinished answer, not a whole one.
    if (base::ReadOpenFileAt(fd, resolved, sent, buf.get(), want, &got) || got == 0)
      throw AbortHandler();
    if (!w.Write(std::string_view(buf.get(), got))) return true;  // the client went
    sent += got;
  }
  return true;
}

}  // namespace

StaticFiles::StaticFiles(std::string dir, StaticOptions options)
    : dir_(std::move(dir)),
      options_(options),
      opened_(OpenStaticFolder(dir_)),
      cache_(opened_ && options.cache_bytes > 0 ? std::make_unique<StaticCache>(options.cache_bytes)
                                                : nullptr) {}

StaticFiles::~StaticFiles() = default;

std::size_t StaticFiles::KeptBytes() const { return cache_ ? cache_->Bytes() : 0; }

void StaticFiles::HoldGzipForTesting(bool hold) {
  if (cache_) cache_->HoldGzip(hold);
}

void StaticFiles::WaitGzipForTesting() {
  if (cache_) cache_->WaitGzip();
}

void StaticFiles::Serve(ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    Error(w, "Method Not Allowed", 405);
    return;
  }
  auto not_found = [&] { Error(w, "404 page not found", 404); };
  std::string requested = r.path_params.count("*") ? r.PathParam("*") : r.path;
  auto name = SafeName(requested);
  if (!name) return not_found();
  std::shared_ptr<const StaticFolder> folder = opened_ ? opened_ : OpenStaticFolder(dir_);
  if (!folder) return not_found();

  if (cache_) {
    if (auto kept = cache_->Find(*name)) {
      // The same inode as read, unchanged: a file changed in place or
      // replaced shows another id, a link at the name no file id at all.
      std::optional<FileId> now = IdBeneath(*folder, *name);
      if (now && *now == kept->id) return SendKept(w, r, *kept);
      cache_->Drop(*name, kept.get());
    }
  }

  std::string resolved;
  base::UniqueFd fd = OpenBeneath(*folder, *name, resolved);
  if (!fd) return not_found();
  base::FileCheck check;
  if (base::CheckOpenFile(fd.Get(), resolved, {.max_bytes = options_.max_file_bytes}, &check))
    return not_found();

  // Kept: a file reached without a link (the stat above would see the link,
  // not the file), small enough, and settled, so that the id read is the
  // one of its last change. A small file that is not settled yet is read
  // whole too, so that it is sent as it was at one moment.
  if (cache_ && resolved == *name && check.size <= options_.cache_file_bytes) {
    std::string content;
    base::FileCheck read;
    if (!base::ReadOpenFile(fd.Get(), resolved, {.max_bytes = options_.cache_file_bytes}, &content,
                            &read)) {
      auto file = std::make_shared<StaticFile>();
      file->id = IdOf(read);
      file->modified = std::chrono::floor<std::chrono::seconds>(read.modified);
      file->last_modified = HttpDate(file->modified);
      file->type = ContentTypeByExtension(resolved);
      if (file->type.empty()) file->type = DetectContentType(content);
      file->content = std::make_shared<const std::string>(std::move(content));
      if (std::chrono::system_clock::now() - read.changed >= kSettled &&
          cache_->Keep(*name, file) && !file->content->empty() && Compressible(file->type))
        cache_->MakeGzip(*name, file);
      return SendKept(w, r, *file);
    }
    // It changed while read: sent as any other file, as it is now.
    if (base::CheckOpenFile(fd.Get(), resolved, {.max_bytes = options_.max_file_bytes}, &check))
      return not_found();
  }
  if (!SendOpenFile(w, r, fd.Get(), resolved, check)) not_found();
}

Handler StaticHandler(std::string dir, StaticOptions options) {
  auto files = std::make_shared<StaticFiles>(std::move(dir), options);
  return [files](ResponseWriter& w, Request& r) { files->Serve(w, r); };
}

}  // namespace quendra::server
