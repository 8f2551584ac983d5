#pragma once
// The window layer's hold on its X connection breaking (see
// SetDisplayLostHandler in window.h).

namespace quendra::platform::window {

// Takes over the breaking of the default display's X connection from the
// toolkit. Main thread, once, right after the toolkit has opened its
// display; displays other than X11 keep the toolkit's handling.
void WatchDisplayLoss();

}  // namespace quendra::platform::window
