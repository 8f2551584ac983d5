// The static file handler's path resolution: whatever the rest of the path,
// only a regular file inside the folder is ever answered, and only with its
// own content; and the walk that follows links one part at a time opens
// nothing outside the folder, whatever name it is given. The folder holds a
// file, a sub-folder, links inside (relative, absolute, back up to the
// folder itself) and links that lead out (relative, absolute, by way of the
// folder's parent).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/unique_fd.h"
#include "server/http.h"
#include "server/static.h"

namespace {

using namespace quendra::server;

class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return true;
  }
  bool Flush() override { return true; }
  std::unique_ptr<HijackedConn> Hijack() override { return nullptr; }
  bool StayOpen() override { return true; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void Link(const std::string& target, const std::string& at) {
  if (::symlink(target.c_str(), at.c_str()) != 0) std::abort();
}

struct Folder {
  std::string root;
  Handler handler;
  std::shared_ptr<const StaticFolder> opened;
  Folder() {
    char tmpl[] = "/tmp/quendra-fuzz-static-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::mkdir((root + "/www").c_str(), 0700);
    ::mkdir((root + "/www/css").c_str(), 0700);
    WriteFile(root + "/www/app.js", "APP");
    WriteFile(root + "/www/css/site.css", "CSS");
    WriteFile(root + "/secret.txt", "SECRET");
    Link("app.js", root + "/www/inside.js");
    Link(root + "/www/css/site.css", root + "/www/abs-inside.css");
    Link("..", root + "/www/css/up");
    Link(root + "/www", root + "/www/css/root");
    Link("../secret.txt", root + "/www/outside.txt");
    Link(root + "/secret.txt", root + "/www/abs-outside.txt");
    Link(root + "/www/../secret.txt", root + "/www/css/by-parent.txt");
    Link("../..", root + "/www/css/way-up");
    Link(root, root + "/www/top");
    handler = StaticHandler(root + "/www");
    opened = OpenStaticFolder(root + "/www");
    if (!opened) std::abort();
  }
  ~Folder() { std::filesystem::remove_all(root); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  Request r;
  r.method = "GET";
  r.path_params["*"] = std::string(reinterpret_cast<const char*>(data), size);
  r.path = "/static/" + r.path_params["*"];
  Recorder w;
  folder.handler(w, r);
  if (w.status() == 200 && w.body() != "APP" && w.body() != "CSS") std::abort();
  if (w.body().find("SECRET") != std::string::npos) std::abort();

  // The walk alone, on the name as it came (not cleaned, "..", a leading
  // slash and all): it opens a file of the folder, a folder of it, or nothing.
  std::string resolved;
  quendra::base::UniqueFd fd =
      OpenBeneath(*folder.opened, r.path_params["*"], resolved, /*kernel_first=*/false);
  if (fd) {
    char buf[16] = {};
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (n >= 0 && got != "APP" && got != "CSS") std::abort();
  }
  return 0;
}
