#pragma once
// Opens an address in the user's default browser (or whatever program the
// desktop has for it) by starting the desktop's opener command.

#include <string>
#include <string_view>

namespace quendra::platform::opener {

// The command started when QUENDRA_OPENER does not name another one.
inline constexpr std::string_view kDefaultCommand = "xdg-open";
// Openers still running at once; beyond this, Open refuses to start one more.
inline constexpr int kMaxRunning = 32;

// The opener command: $QUENDRA_OPENER when set and not empty, else xdg-open.
std::string Command();

// Whether Open takes `address`: an http:// or https:// address (scheme in
// any case), which never starts with "-".
bool IsWebAddress(std::string_view address);

// Starts `Command() address` (no shell: the address is the one argument,
// searched on PATH) and returns at once: "" when the command started, else
// why it could not start; only web addresses (IsWebAddress) are opened. The
// command is never waited for here; it is reaped in the background when it
// ends.
std::string Open(std::string_view address);

// Openers started and not yet reaped (for tests).
int RunningForTest();

}  // namespace quendra::platform::opener
