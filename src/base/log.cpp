#include "base/log.h"

#include <mutex>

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

}  // namespace quendra::base
