#pragma once
// Records a mono 16-bit stream to a WAV file for diagnosis. Samples go to
// disk as they come; the header's sizes are filled in on Close, so the file
// of a session that ended abnormally still opens (claiming no data).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quendra::core {

class wavDebugWriter;

struct NewWavDebugWriterResult {
  std::unique_ptr<wavDebugWriter> writer;
  base::Error err;
};

// Creates the folder (and parents) and a new private (0600) file that
// replaces whatever stood at the path, and writes the header with no data.
NewWavDebugWriterResult newWavDebugWriter(const std::string& path, int sample_rate);

class wavDebugWriter {
 public:
  wavDebugWriter(int fd, int sample_rate);
  ~wavDebugWriter();
  wavDebugWriter(const wavDebugWriter&) = delete;
  wavDebugWriter& operator=(const wavDebugWriter&) = delete;

  // Appends the samples (little-endian); write errors are ignored. Nothing
  // after Close.
  void Write(const std::vector<int16_t>& samples);
  // Rewrites the header with the final size and closes; later calls do nothing.
  void Close();

 private:
  // The 44-byte header at the file's current position.
  bool writeHeader();

  base::UniqueFd f_;  // empty after Close
  uint32_t data_bytes_ = 0;
  std::mutex mu_;
  const int sample_rate_;
};

// The 44-byte header for a mono 16-bit PCM file.
std::string WavHeader(int sample_rate, uint32_t data_bytes);

}  // namespace quendra::core
