#pragma once
// Opens an address in the user's default browser (or whatever program the
// desktop has for it) by starting the desktop's opener command.

#include <chrono>
#include <string>
#include <string_view>

namespace quendra::platform::opener {

// The command started when QUENDRA_OPENER does not name another one.
inline constexpr std::string_view kDefaultCommand = "xdg-open";
// Openers still running at once; beyond this, Open refuses to start one more.
inline constexpr int kMaxRunning = 32;
// How long Open waits for the opener's own exit. An opener that cannot open
// the address (xdg-open with no browser to start) says so by its exit
// status within tens of milliseconds, a few hundred on a loaded machine; one
// that can either hands the address to a running browser and exits 0 as
// quickly, or keeps running as long as the browser it started. The wait
// delays the answer only in that last case, while the browser's window
// comes up anyway.
inline constexpr std::chrono::milliseconds kExitWait{2000};

// The opener command: $QUENDRA_OPENER when set and not empty, else xdg-open.
std::string Command();

// Whether Open takes `address`: an http:// or https:// address (scheme in
// any case), which never starts with "-".
bool IsWebAddress(std::string_view address);

// Starts `Command() address` (no shell: the address is the one argument,
// searched on PATH) and waits up to kExitWait for it to end: "" when it
// opened the address (it ended with status 0, or still runs), else why not:
// it could not start, or it ended with another status or by a signal. Only
// web addresses (IsWebAddress) are opened. A command still running then is
// reaped in the background when it ends.
std::string Open(std::string_view address);

// Openers started and not yet reaped (for tests).
int RunningForTest();

}  // namespace quendra::platform::opener
