#include "server/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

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
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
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

bool ReadAll(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return got == size;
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
  std::string ext = ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return {};
}

Handler StaticHandler(std::string dir) {
  return [dir = std::move(dir)](ResponseWriter& w, Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      Error(w, "Method Not Allowed", 405);
      return;
    }
    auto not_found = [&] { Error(w, "404 page not found", 404); };
    std::string requested = r.path_params.count("*") ? r.PathParam("*") : r.path;
    auto name = SafeName(requested);
    if (!name) return not_found();
    auto root = RealPath(dir);
    if (!root) return not_found();
    // Resolving symbolic links first means a link may point anywhere inside
    // the folder but nowhere outside it.
    const std::string prefix = root->back() == '/' ? *root : *root + "/";
    auto file = RealPath(prefix + *name);
    if (!file || file->size() <= prefix.size() || file->compare(0, prefix.size(), prefix) != 0) return not_found();
    base::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return not_found();
    struct stat st {};
    std::string content;
    const bool ok =
        ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd.Get(), content, static_cast<size_t>(st.st_size));
    fd.Reset();
    if (!ok) return not_found();

    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    Headers& h = w.Header();
    h.Set("Last-Modified", HttpDate(modified));
    if (auto since = ParseHttpDate(r.headers.Get("If-Modified-Since")); since && modified <= *since) {
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
    std::string type = ContentTypeByExtension(*file);
    h.Set("Content-Type", type.empty() ? DetectContentType(content) : type);
    h.Set("Content-Length", std::to_string(content.size()));
    w.WriteHeader(200);
    w.Write(content);
  };
}

}  // namespace quendra::server
