#pragma once
// The pointer and the keyboard driven through the X server's test extension:
// the window gets its presses, wheel clicks and keys the way it gets a real
// mouse's and keyboard's. Kept apart from the tests, whose names X's macros
// would clash with.

#include <utility>

typedef struct _GtkWidget GtkWidget;

namespace quendra::testing {

// The top left corner of `widget` on the screen, where the pointer's
// coordinates start (a widget without a window of its own sits inside its
// parent's).
std::pair<int, int> ScreenOrigin(GtkWidget* widget);

// Moves the pointer to (x, y) on the root window of GTK's default display and
// presses and releases the first button there.
void PressAt(int x, int y);

// Moves the pointer to (x, y) on that root window, pressing nothing.
void MoveTo(int x, int y);

// Moves the pointer to (x, y) and turns the wheel `clicks` notches: down
// (towards the end of a page) for a positive count, up for a negative one.
// Under X a notch is a press and release of button 5 (down) or 4 (up).
void WheelAt(int x, int y, int clicks);

// Presses and releases the key of the X keysym named `key` ("Escape",
// "Return"); it goes to the window that has the keyboard focus.
void PressKey(const char* key);

}  // namespace quendra::testing
