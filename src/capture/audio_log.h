#pragma once
// Log lines from audio threads. The line is formatted on the audio thread
// and handed to a writer thread without waiting, so a slow standard error
// never stalls a callback; when the writer falls far behind, lines are lost
// rather than the audio.

#include <string>
#include <utility>

#include <fmt/format.h>

namespace quendra::capture {

void AudioLogLine(std::string line);

template <typename... Args>
void AudioLog(fmt::format_string<Args...> format, Args&&... args) {
  AudioLogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Waits until every line handed over before the call has been written (tests
// read the log after this).
void FlushAudioLog();

}  // namespace quendra::capture
