#include "platform/window/display_loss.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "base/log.h"
#include "platform/window/window.h"

namespace quendra::platform::window {
namespace {

std::mutex g_mu;
std::function<void()> g_on_lost;  // guarded by g_mu

// Set once on the main thread before any handler below can run.
Display* g_display = nullptr;
XIOErrorHandler g_toolkit_handler = nullptr;

std::atomic<bool> g_lost{false};

// Xlib calls this first when a connection breaks. The toolkit's handler,
// which it replaces, ends the process on the spot; for the window's own
// display this one returns, so that Xlib goes on to the exit handler below.
int OnIoError(Display* display) {
  if (display != g_display && g_toolkit_handler != nullptr) return g_toolkit_handler(display);
  return 0;
}

// Called once Xlib has marked the connection dead. The toolkit cannot go on:
// its calls on the connection now fail, and it reads what they leave
// unfilled as answers (freeing pointers the server never sent), so no
// toolkit code may run after this. The program's handler ends the process
// from here; without one, the toolkit's own handling does.
void OnIoErrorExit(Display* display, void*) {
  if (!g_lost.exchange(true)) {
    const char* name = DisplayString(display);
    base::Log("[window] display lost: the connection to X server {} ended",
              base::LogText(name != nullptr ? name : ""));
  }
  std::function<void()> on_lost;
  {
    std::lock_guard lock(g_mu);
    on_lost = std::exchange(g_on_lost, nullptr);
  }
  if (on_lost) on_lost();
  if (g_toolkit_handler != nullptr) g_toolkit_handler(display);
  std::_Exit(1);
}

}  // namespace

void SetDisplayLostHandler(std::function<void()> handler) {
  std::lock_guard lock(g_mu);
  g_on_lost = std::move(handler);
}

void WatchDisplayLoss() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_display = gdk_x11_display_get_xdisplay(display);
  g_toolkit_handler = XSetIOErrorHandler(OnIoError);
  XSetIOErrorExitHandler(g_display, OnIoErrorExit, nullptr);
}

}  // namespace quendra::platform::window
