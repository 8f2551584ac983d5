#pragma once
// The process-wide logger: one line per message on standard error, prefixed
// with the local date and time ("2026/12/12 17:00:00 message").

#include <memory>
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

}  // namespace quendra::base
