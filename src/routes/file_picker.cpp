// The audio file chooser endpoint: the window's native chooser picks a file,
// which is answered whole as Base64 inside a small JSON object.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "routes/calls.h"

namespace quendra::routes {

namespace {

std::mutex g_chooser_mu;
FileChooser g_chooser;

// One chooser run's answer, shared by the waiting request and the chooser.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ChooserResult result;

  void Finish(ChooserResult r) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

// Held by every copy of the chooser's callback: when the last copy goes
// without having answered (the dialog went with its window, or the task
// never ran), the request hears of it instead of waiting for ever.
struct Answer {
  std::shared_ptr<Waiter> waiter;
  ~Answer() { waiter->Finish({"", base::Error("the file chooser closed without an answer")}); }
};

std::string FailureAnswer(std::string_view error) {
  nlohmann::ordered_json j;
  j["success"] = false;
  if (!error.empty()) j["error"] = error;
  return base::Marshal(j) + "\n";
}

// Closes the descriptor on every path out.
}  // namespace

void SetFileChooser(FileChooser chooser) {
  std::lock_guard lock(g_chooser_mu);
  g_chooser = std::move(chooser);
}

ChooserResult ShowFilePicker(const base::ContextPtr& ctx) {
  FileChooser chooser;
  {
    std::lock_guard lock(g_chooser_mu);
    chooser = g_chooser;
  }
  if (!chooser) return {"", base::Error("no window is open to show the file chooser")};
  auto waiter = std::make_shared<Waiter>();
  {
    auto answer = std::make_shared<Answer>();
    answer->waiter = waiter;
    const bool shown = chooser([answer](std::string path) {
      answer->waiter->Finish({std::move(path), {}});
    });
    if (!shown) return {"", base::Error("the file chooser could not be shown")};
  }
  // The request's end (client gone, server stopping) also ends the wait.
  const uint64_t cb = ctx->OnDone([waiter] { waiter->Finish({"", base::Error("request ended")}); });
  ChooserResult result;
  {
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    result = waiter->result;
  }
  ctx->RemoveCallback(cb);
  return result;
}

std::string getMimeType(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = base::AsciiLower(name.substr(dot));
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".flac") return "audio/flac";
  if (ext == ".webm") return "audio/webm";
  if (ext == ".aac") return "audio/aac";
  if (ext == ".aiff" || ext == ".aif") return "audio/aiff";
  return "application/octet-stream";
}

std::string PickedFileAnswer(const std::string& path, int64_t limit) {
  // Non-blocking so that a FIFO or a device cannot hold the open; only a
  // regular file is read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    base::Log("Failed to open file: {}",
              base::LogText("open " + path + ": " + base::ErrnoText(errno)));
    return FailureAnswer("Failed to open selected file");
  }
  // The read itself blocks (a regular file's data is only a disk away);
  // anything but a regular file is refused before a byte is read.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string data;
  base::FileCheck check;
  // A file that grew past the limit since it was checked is still refused,
  // and never read whole.
  if (base::Error err = base::ReadOpenFile(
          fd.Get(), path, {.max_bytes = static_cast<size_t>(limit)}, &data, &check)) {
    switch (check.fault) {
      case base::FileFault::kStat:
        base::Log("Failed to stat file: {}", base::LogText(err.text()));
        return FailureAnswer("Failed to read file info");
      case base::FileFault::kNotRegular:
        base::Log("Failed to open file: {}", base::LogText(path + ": not a regular file"));
        return FailureAnswer("Failed to open selected file");
      case base::FileFault::kTooLarge: return FailureAnswer("File too large (max 500MB)");
      default:
        base::Log("Failed to read file: {}", base::LogText(err.text()));
        return FailureAnswer("Failed to read file contents");
    }
  }
  const int64_t size = static_cast<int64_t>(check.size);

  const std::string mime = getMimeType(path);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  base::Log("File picked: {} ({} bytes, {})", base::LogText(name), size, mime);
  nlohmann::ordered_json j;
  j["success"] = true;
  if (!name.empty()) j["filename"] = name;
  if (size != 0) j["size"] = size;
  if (!mime.empty()) j["mimeType"] = mime;
  if (!data.empty()) j["data"] = base::EncodeBase64(data);
  return base::Marshal(j) + "\n";
}

void FilePickerPost(server::ResponseWriter& w, server::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  ChooserResult chosen = ShowFilePicker(r.ctx);
  if (chosen.error) {
    base::Log("File picker error: {}", base::LogText(chosen.error.text()));
    w.Write(FailureAnswer(chosen.error.text()));
    return;
  }
  if (chosen.path.empty()) {
    w.Write(FailureAnswer("cancelled"));
    return;
  }
  w.Write(PickedFileAnswer(chosen.path));
}

}  // namespace quendra::routes
