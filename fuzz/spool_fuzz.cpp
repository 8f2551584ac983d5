// The spool's record reader, fed one record file. Whatever the bytes, it
// answers a frame or an error; a frame it accepts writes back as exactly the
// same bytes, since a record has one form only.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/frame.h"
#include "core/spool.h"

namespace {

const std::string& RecordPath() {
  static const std::string path = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/quendra-spool-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl + "/record.frm";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = RecordPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  ::close(fd);

  quendra::capture::Frame frame;
  if (quendra::core::readFrameRecord(path, &frame)) return 0;
  std::string back;
  quendra::core::writeFrameRecord(
      [&](std::string_view b) {
        back.append(b);
        return quendra::base::Error();
      },
      frame);
  if (back != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
  return 0;
}
