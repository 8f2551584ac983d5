#pragma once
// The process-wide logger: one line per message on standard error, prefixed
// with the local date and time ("2026/12/12 17:00:00 message"). Logging
// never waits for standard error to take the line (base/log_output.h).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quendra::base {

// Installs the stderr logger as spdlog's default. Idempotent; every Log call
// works without it too (it installs lazily), so tests need not call it.
void InitLogging();

// Replaces the output (tests capture lines with this); nullptr restores stderr.
void SetLogSink(std::shared_ptr<spdlog::sinks::sink> sink);

// The current logger; callers hold it for the duration of one call.
std::shared_ptr<spdlog::logger> Logger();

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  Logger()->info(format, std::forward<Args>(args)...);
}

inline void LogLine(std::string_view line) { Logger()->info("{}", line); }

// The explicit bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069). Raw in a line,
// they reorder what a terminal or viewer shows after them, so a value could
// make the line read as something else; every log escape writes them as
// \uHHHH.
bool IsBidiControl(char32_t c);

// How much of one outside text a log line shows.
inline constexpr size_t kLogTextMax = 1024;

// Outside text (backend messages, form values, names) as it may appear inside
// a log line: line breaks, tabs and other control characters (C0, DEL, C1,
// U+2028, U+2029, and the bidirectional controls U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) escaped as \n \r \t \xHH \uHHHH, each invalid UTF-8 byte
// as \xHH, and the text cut after kLogTextMax bytes with a note of its full
// length. The line's own fixed text stays as it is; only values go through
// this, so no value can start a line of its own or send escape codes to a
// terminal.
std::string LogText(std::string_view text);

// The same value double-quoted, the way Go's %q verb writes it: the quote
// and the backslash escaped, \a \b \f \v \n \r \t short, other controls
// and invalid bytes as above; cut like LogText, with the note after the
// closing quote. For values a line names (speaker="S1"), where an empty or
// space-only value must stay visible.
std::string Quote(std::string_view text);

}  // namespace quendra::base
