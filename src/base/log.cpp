#include "base/log.h"

#include <algorithm>
#include <mutex>

#include <unistd.h>

#include "base/log_output.h"
#include "base/utf8.h"

namespace quendra::base {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;

std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = std::make_shared<OutputSink>(StderrOutput(), STDERR_FILENO);
  auto logger = std::make_shared<spdlog::logger>("quendra", std::move(sink));
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::trace);
  // No flush after each line: both sinks hand whole lines on at once (the
  // output's writer thread writes them), and a flush would only take the
  // sink's lock a second time per line.
  return logger;
}

std::shared_ptr<spdlog::logger> Current() {
  std::lock_guard lock(g_mu);
  if (!g_logger) {
    g_logger = MakeLogger(nullptr);
    spdlog::set_default_logger(g_logger);
  }
  return g_logger;
}

}  // namespace

void InitLogging() { Current(); }

void SetLogSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  std::lock_guard lock(g_mu);
  g_logger = MakeLogger(std::move(sink));
  spdlog::set_default_logger(g_logger);
}

std::shared_ptr<spdlog::logger> Logger() { return Current(); }

namespace {

// Escapes `text` into `out` for a log line. With `quoted`, also the quote
// and the backslash, and the Go-style short forms \a \b \f \v, so the
// value reads back unambiguously between its quotes. Stops before the
// character that would pass kLogTextMax bytes of input; answers how many
// bytes it took.
size_t AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex_byte = [&out](unsigned c) {
    out += "\\x";
    out.push_back(kHex[(c >> 4) & 0xF]);
    out.push_back(kHex[c & 0xF]);
  };
  size_t i = 0;
  while (i < text.size()) {
    const Rune r = DecodeRune(text, i);
    if (i + r.width > kLogTextMax) break;  // never cut a character in two
    const char32_t c = r.value;
    if (!r.valid) {
      hex_byte(static_cast<unsigned char>(text[i]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (quoted && c == '\a') {
      out += "\\a";
    } else if (quoted && c == '\b') {
      out += "\\b";
    } else if (quoted && c == '\f') {
      out += "\\f";
    } else if (quoted && c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      hex_byte(static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || IsBidiControl(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
    } else {
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return i;
}

std::string CutNote(size_t full) { return "...[" + std::to_string(full) + " bytes]"; }

}  // namespace

bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLogTextMax) + 16);
  if (AppendEscaped(out, text, false) < text.size()) out += CutNote(text.size());
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(std::min(text.size(), kLogTextMax) + 18);
  const size_t taken = AppendEscaped(out, text, true);
  out.push_back('"');
  if (taken < text.size()) out += CutNote(text.size());
  return out;
}

}  // namespace quendra::base
