#include "base/log.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace quendra::base {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;

std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("quendra", std::move(sink));
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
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

std::string LogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex_byte = [](std::string& out, unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  std::string out;
  out.reserve(std::min(text.size(), kLogTextMax) + 16);
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t seq = Utf8SequenceLength(text, i);
    const size_t len = seq == 0 ? 1 : seq;
    if (i + len > kLogTextMax) break;  // never cut a character in two
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        hex_byte(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (seq == 0) {
      hex_byte(out, c);
    } else {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && c1 < 0xA0) {
        out += "\\u00";  // C1 controls U+0080..U+009F
        out.push_back(kHex[c1 >> 4]);
        out.push_back(kHex[c1 & 0xF]);
      } else if (c == 0xE2 && c1 == 0x80 && (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  if (i < text.size()) out += "...[" + std::to_string(text.size()) + " bytes]";
  return out;
}

}  // namespace quendra::base
