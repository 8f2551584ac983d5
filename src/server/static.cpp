#include "server/static.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/unique_fd.h"
#include "server/internal.h"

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
    // no openat2 here. All of these get the full check below.
    const int err = errno;
    if (err != EXDEV && err != ELOOP && err != EAGAIN && err != ENOSYS && err != EPERM) return {};
  }
  // Resolving every link first means a link may point anywhere inside the
  // folder but nowhere outside it.
  auto file = RealPath(folder.root + name);
  if (!file || file->size() <= folder.root.size() ||
      file->compare(0, folder.root.size(), folder.root) != 0)
    return {};
  resolved = *file;
  return base::UniqueFd(::open(file->c_str(), kFlags));
}

Handler StaticHandler(std::string dir) {
  // Resolved once: a request costs one open beneath it, not a walk of the
  // whole path. A folder missing at start-up is looked for again per request.
  std::shared_ptr<const StaticFolder> opened = OpenStaticFolder(dir);
  return [dir = std::move(dir), opened = std::move(opened)](ResponseWriter& w, Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      Error(w, "Method Not Allowed", 405);
      return;
    }
    auto not_found = [&] { Error(w, "404 page not found", 404); };
    std::string requested = r.path_params.count("*") ? r.PathParam("*") : r.path;
    auto name = SafeName(requested);
    if (!name) return not_found();
    std::shared_ptr<const StaticFolder> folder = opened ? opened : OpenStaticFolder(dir);
    if (!folder) return not_found();
    std::string file;
    base::UniqueFd fd = OpenBeneath(*folder, *name, file);
    if (!fd) return not_found();
    std::string content;
    base::FileCheck check;
    const bool ok = !base::ReadOpenFile(fd.Get(), file, {}, &content, &check);
    fd.Reset();
    if (!ok) return not_found();

    // Whole seconds, as HTTP dates have them.
    const auto modified = std::chrono::floor<std::chrono::seconds>(check.modified);
    Headers& h = w.Header();
    h.Set("Last-Modified", HttpDate(modified));
    if (auto since = ParseHttpDate(r.headers.Get("If-Modified-Since"));
        since && modified <= *since) {
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
    std::string type = ContentTypeByExtension(file);
    h.Set("Content-Type", type.empty() ? DetectContentType(content) : type);
    h.Set("Content-Length", std::to_string(content.size()));
    w.WriteHeader(200);
    w.Write(content);
  };
}

}  // namespace quendra::server
