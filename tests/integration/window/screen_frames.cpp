/*
 * Watches an X display for DAMAGE reports on the root window and, for each batch of events holding
 * one, copies the largest viewable top-level window's rectangle from the root into a Frame of
 * 0xRRGGBB pixels. The X struct keeps the connection, root, damage object and the event type of
 * damage notifications. The constructor fills that struct, and any failure it records in error_
 * makes Next answer nullopt from then on. WritePpm saves a Frame as a picture for viewing.
 */
#include "screen_frames.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace quendra::testing {
namespace {

// A window that goes away between being listed and being copied is no
// reason to end (Xlib's own handler would exit).
int IgnoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

// display stays null when XOpenDisplay fails, and the destructor relies on that.
struct ScreenFrames::X {
  Display* display = nullptr;
  ::Window root = 0;
  Damage damage = 0;
  // The extension's event base plus XDamageNotify, set by the constructor; Next compares event
  // types against it.
  int damage_notify = 0;

  // The largest viewable top-level window: x, y, width, height.
  std::optional<XRectangle> LargestWindow() {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // A failed query gives no window, so Next goes on waiting.
    if (XQueryTree(display, root, &root_return, &parent, &children, &count) == 0) return {};
    std::optional<XRectangle> best;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable ||
          a.c_class != InputOutput)
        continue;
      // Area decides. On a tie the earlier child in XQueryTree's stacking order (bottom first) is
      // kept.
      if (!best || a.width * a.height > best->width * best->height) {
        best =
            XRectangle{static_cast<short>(a.x), static_cast<short>(a.y),
                       static_cast<unsigned short>(a.width), static_cast<unsigned short>(a.height)};
      }
    }
    if (children != nullptr) XFree(children);
    return best;
  }

  std::optional<Frame> Copy(const XRectangle& r) {
    const int screen_w = DisplayWidth(display, DefaultScreen(display));
    const int screen_h = DisplayHeight(display, DefaultScreen(display));
    // Clips the rectangle to the screen, because XGetImage fails on any part outside the root
    // window. Example: x = -10 and width 100 on a 1024-wide screen give x = 0 and w = 90.
    const int x = std::max<int>(r.x, 0), y = std::max<int>(r.y, 0);
    const int w = std::min<int>(r.x + r.width, screen_w) - x;
    const int h = std::min<int>(r.y + r.height, screen_h) - y;
    if (w <= 0 || h <= 0) return std::nullopt;
    XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Frame frame{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * static_cast<size_t>(h))};
    // When pixels are 32 bits laid out as 0x00RRGGBB, each one is copied straight from the image
    // data; any other format goes through XGetPixel.
    const bool plain = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                       image->green_mask == 0xff00 && image->blue_mask == 0xff;
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        uint32_t p = 0;
        if (plain) {
          std::memcpy(&p, image->data + row * image->bytes_per_line + col * 4, 4);
        } else {
          p = static_cast<uint32_t>(XGetPixel(image, col, row));
        }
        // The top byte is dropped so that pixels compare as 0xRRGGBB.
        frame.pixels[static_cast<size_t>(row) * static_cast<size_t>(w) + col] = p & 0xffffff;
      }
    }
    XDestroyImage(image);
    return frame;
  }
};

ScreenFrames::ScreenFrames(const std::string& display) : x_(std::make_unique<X>()) {
  x_->display = XOpenDisplay(display.c_str());
  if (x_->display == nullptr) {
    error_ = "cannot open display " + display;
    return;
  }
  int event_base = 0, error_base = 0;
  if (XDamageQueryExtension(x_->display, &event_base, &error_base) == 0) {
    error_ = "the X server has no DAMAGE extension";
    return;
  }
  x_->damage_notify = event_base + XDamageNotify;
  x_->root = DefaultRootWindow(x_->display);
  // ReportNonEmpty sends one notify when the damaged region goes from empty to non-empty, and
  // sends no more until Next subtracts the region again.
  x_->damage = XDamageCreate(x_->display, x_->root, XDamageReportNonEmpty);
  // The server handles the damage request before the constructor returns.
  XSync(x_->display, False);
}

ScreenFrames::~ScreenFrames() {
  if (x_->display != nullptr) XCloseDisplay(x_->display);
}

std::optional<Frame> ScreenFrames::Next(std::chrono::milliseconds timeout) {
  if (!error_.empty()) return std::nullopt;
  Display* d = x_->display;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Blocks on the connection's socket only while Xlib holds no queued events, and the poll is
    // bounded by what remains of the timeout.
    while (XPending(d) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    bool drawn = false;
    // Drains every queued event, so one copy is taken for each batch of drawing rather than for
    // each notify.
    while (XPending(d) != 0) {
      XEvent event;
      XNextEvent(d, &event);
      drawn |= event.type == x_->damage_notify;
    }
    // Events other than damage do not lead to a copy; the wait goes on against the same deadline.
    if (!drawn) continue;
    // Reports resume for drawing from here on; the copy below shows at
    // least what was reported.
    XDamageSubtract(d, x_->damage, None, None);
    // The copy runs under IgnoreError. XSync before the previous handler is put back makes errors
    // from these requests arrive while IgnoreError is still installed.
    XErrorHandler previous = XSetErrorHandler(IgnoreError);
    std::optional<Frame> frame;
    if (auto window = x_->LargestWindow()) frame = x_->Copy(*window);
    XSync(d, False);
    XSetErrorHandler(previous);
    // With no viewable window, or a rectangle clipped to nothing, the wait goes on for the next
    // drawing.
    if (frame) return frame;
  }
}

bool WritePpm(const Frame& frame, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // P6 header: width, height and a maximum sample of 255, followed by three bytes per pixel.
  std::fprintf(f, "P6\n%d %d\n255\n", frame.width, frame.height);
  std::vector<unsigned char> rgb;
  rgb.reserve(frame.pixels.size() * 3);
  for (uint32_t p : frame.pixels) {
    rgb.push_back(static_cast<unsigned char>(p >> 16));
    rgb.push_back(static_cast<unsigned char>(p >> 8));
    rgb.push_back(static_cast<unsigned char>(p));
  }
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  // A short write or a failed close reports failure; the file is closed in either case.
  return std::fclose(f) == 0 && ok;
}

}  // namespace quendra::testing
