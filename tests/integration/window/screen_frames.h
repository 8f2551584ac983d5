#pragma once
// What an X server shows of a program's window, frame by frame: the server's
// damage reports (it sends one for any drawing into any window, whoever
// drew it) are followed by a copy of the window's part of the screen. Under
// Xvfb without a compositing manager, what the server holds is what a user
// would see. Kept apart from the tests, whose names X's macros would clash
// with.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendra::testing {

// A copy of a window's part of the screen; pixels are 0xRRGGBB, row by row.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

class ScreenFrames {
 public:
  // Connects to `display` and asks for its damage reports; error() says
  // why not when it could not.
  explicit ScreenFrames(const std::string& display);
  ~ScreenFrames();
  ScreenFrames(const ScreenFrames&) = delete;
  ScreenFrames& operator=(const ScreenFrames&) = delete;

  const std::string& error() const { return error_; }

  // Waits up to `timeout` for drawing on the screen while a top-level
  // window is shown, and answers the largest such window's part of the
  // screen as it is then; nullopt when there was none in that time.
  std::optional<Frame> Next(std::chrono::milliseconds timeout);

 private:
  struct X;
  std::unique_ptr<X> x_;
  std::string error_;
};

// Writes `frame` as a binary PPM picture (ImageMagick reads it).
bool WritePpm(const Frame& frame, const std::string& path);

}  // namespace quendra::testing
