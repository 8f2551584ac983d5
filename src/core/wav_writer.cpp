/*
 * Writes a mono 16-bit WAV file. The factory creates a temporary file beside the target, writes a
 * header that claims no data, renames the file into place and hands its descriptor to
 * wavDebugWriter. Write appends sample bytes under the mutex and counts them. Close seeks to the
 * start, rewrites the header with that count, and empties the descriptor so later calls return
 * early.
 */
#include "core/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "base/strings.h"

namespace quendra::core {
namespace {

// write may accept fewer bytes than asked, so the loop continues from where it stopped and retries
// on EINTR. An error or a zero-byte write returns false, with *written holding what did reach the
// file.
bool WriteAll(int fd, const char* p, size_t n, size_t* written) {
  *written = 0;
  while (*written < n) {
    ssize_t w = ::write(fd, p + *written, n - *written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    *written += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string WavHeader(int sample_rate, uint32_t data_bytes) {
  std::string h(44, '\0');
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes, which is the 44-byte header less 8,
  // hence data_bytes + 36.
  base::PutLittleEndian<uint32_t>(&h[4], data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  base::PutLittleEndian<uint32_t>(&h[16], 16);
  base::PutLittleEndian<uint16_t>(&h[20], 1);  // PCM
  base::PutLittleEndian<uint16_t>(&h[22], 1);  // one channel
  base::PutLittleEndian<uint32_t>(&h[24], static_cast<uint32_t>(sample_rate));
  // The byte rate is the sample rate times 2 bytes per mono sample, so 48000 gives 96000; block
  // align is 2 and there are 16 bits per sample.
  base::PutLittleEndian<uint32_t>(&h[28], static_cast<uint32_t>(sample_rate) * 2);
  base::PutLittleEndian<uint16_t>(&h[32], 2);
  base::PutLittleEndian<uint16_t>(&h[34], 16);
  std::memcpy(h.data() + 36, "data", 4);
  base::PutLittleEndian<uint32_t>(&h[40], data_bytes);
  return h;
}

NewWavDebugWriterResult newWavDebugWriter(const std::string& path, int sample_rate) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // 0777 & ~umask, i.e. 0755 by default
    if (ec) return {nullptr, base::Error("mkdir " + dir.string() + ": " + ec.message())};
  }
  // The recording is written to a fresh private file that then takes the
  // place: whatever stood at the path (a pipe, a link) is replaced, never
  // opened or written through, and later writes go through our descriptor.
  std::string tmp;
  base::Error err;
  // `tmp` receives the temporary file's path, which the error paths unlink and the rename moves
  // onto `path`.
  base::UniqueFd fd = base::CreateFileBeside(path, &tmp, &err);
  if (!fd) return {nullptr, err};
  const std::string header = WavHeader(sample_rate, 0);
  size_t written = 0;
  if (!WriteAll(fd.Get(), header.data(), header.size(), &written)) {
    // errno is saved first because the unlink that follows can overwrite it.
    const int e = errno;
    ::unlink(tmp.c_str());
    return {nullptr, base::Error("write " + path + ": " + base::ErrnoText(e))};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return {nullptr, base::Error("rename " + path + ": " + base::ErrnoText(e))};
  }
  // Release hands ownership of the descriptor to the writer, so the local UniqueFd no longer
  // closes it.
  auto w = std::make_unique<wavDebugWriter>(fd.Release(), sample_rate);
  base::Log("[wavDebug] Recording to {} (rate={})", path, sample_rate);
  return {std::move(w), {}};
}

wavDebugWriter::wavDebugWriter(int fd, int sample_rate) : f_(fd), sample_rate_(sample_rate) {}

wavDebugWriter::~wavDebugWriter() {
  std::lock_guard lock(mu_);
  f_.Reset();  // an unclosed writer leaves the no-data header
}

bool wavDebugWriter::writeHeader() {
  const std::string h = WavHeader(sample_rate_, data_bytes_);
  size_t written = 0;
  return WriteAll(f_.Get(), h.data(), h.size(), &written);
}

void wavDebugWriter::Write(const std::vector<int16_t>& samples) {
  std::lock_guard lock(mu_);
  if (!f_ || samples.empty()) return;
  const std::string bytes = base::SamplesLittleEndian(samples);
  size_t written = 0;
  WriteAll(f_.Get(), bytes.data(), bytes.size(), &written);
  // Only the bytes that actually reached the file are counted, so after a short write the count
  // still matches what follows the header.
  data_bytes_ += static_cast<uint32_t>(written);
}

void wavDebugWriter::Close() {
  std::lock_guard lock(mu_);
  if (!f_) return;
  // The header is rewritten only when the seek reached offset 0; the file starts with the 44-byte
  // header, so writing there overwrites it in place.
  if (::lseek(f_.Get(), 0, SEEK_SET) == 0) writeHeader();
  f_.Reset();
  base::Log("[wavDebug] Closed, wrote {} bytes of audio data", data_bytes_);
}

}  // namespace quendra::core
