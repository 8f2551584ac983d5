// The static file handler's path resolution: whatever the rest of the path,
// only a regular file inside the folder is ever answered, and only with its
// own content. The folder holds a file, a sub-folder, a link inside and a
// link that leads out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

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

struct Folder {
  std::string root;
  std::string secret;
  Handler handler;
  Folder() {
    char tmpl[] = "/tmp/quendra-fuzz-static-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::mkdir((root + "/www").c_str(), 0700);
    ::mkdir((root + "/www/css").c_str(), 0700);
    WriteFile(root + "/www/app.js", "APP");
    WriteFile(root + "/www/css/site.css", "CSS");
    WriteFile(root + "/secret.txt", "SECRET");
    if (::symlink("app.js", (root + "/www/inside.js").c_str()) != 0) std::abort();
    if (::symlink("../secret.txt", (root + "/www/outside.txt").c_str()) != 0) std::abort();
    handler = StaticHandler(root + "/www");
  }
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
  return 0;
}
