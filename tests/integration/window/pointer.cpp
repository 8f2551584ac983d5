/*
 * Drives input through the XTest extension on the X connection GTK already holds for its default
 * display, so events reach windows as real input would. Each call flushes its events before it
 * returns, and ScreenOrigin gives the screen coordinates the other calls take.
 */
#include "pointer.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quendra::testing {

std::pair<int, int> ScreenOrigin(GtkWidget* widget) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  // A widget without its own GdkWindow reports its parent window's origin; its allocation is
  // relative to that window, so adding it gives the widget's corner.
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    x += a.x;
    y += a.y;
  }
  return {x, y};
}

void PressAt(int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

void MoveTo(int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void WheelAt(int x, int y, int clicks) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  // Example: clicks = -3 picks button 4 and loops three times; clicks = 0 only moves the pointer.
  const unsigned button = clicks > 0 ? 5 : 4;
  for (int i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XFlush(display);
}

void PressKey(const char* key) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key));
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

}  // namespace quendra::testing
