#pragma once
// Fixed when the program is built.

namespace quendra::app {

extern const char* const kVersion;    // release version, e.g. "0.1.0"
extern const char* const kCommit;     // 40 lower-case hex digits of the source revision
extern const char* const kBuildTime;  // RFC 3339, UTC

}  // namespace quendra::app
