#pragma once
// A press of the first pointer button at a point of the screen, sent through
// the X server's test extension: the window gets it the way it gets a press
// of a real mouse. Kept apart from the tests, whose names X's macros would
// clash with.

namespace quendra::testing {

// Moves the pointer to (x, y) on the root window of GTK's default display and
// presses and releases the first button there.
void PressAt(int x, int y);

// Moves the pointer to (x, y) on that root window, pressing nothing.
void MoveTo(int x, int y);

}  // namespace quendra::testing
