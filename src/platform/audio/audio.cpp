/*
 * Holds the process-wide audio backend behind a mutex and builds it from the environment on first
 * request. SetBackend installs another one; a null backend makes the next CurrentBackend call
 * build from the environment again.
 */
#include "platform/audio/audio.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "platform/audio/pulse/pulse_backend.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace quendra::platform::audio {
namespace {

std::mutex g_mu;
std::shared_ptr<Backend> g_backend;

// A description given inline ("{...}") or as a file path.
std::string DescriptionText(const char* value) {
  std::string_view v(value);
  // An inline description starts with "{". Anything else is read as a file path and its contents
  // are read whole; a file that cannot be opened gives an empty string.
  if (!v.empty() && v.front() == '{') return std::string(v);
  std::ifstream in{std::string(v)};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::shared_ptr<Backend> BackendFromEnvironment() {
  const char* kind = std::getenv("QUENDRA_AUDIO_BACKEND");
  if (kind && std::string_view(kind) == "virtual") {
    const char* desc = std::getenv("QUENDRA_VIRTUAL_AUDIO");
    std::string error;
    // With QUENDRA_VIRTUAL_AUDIO unset, the description is "{}".
    auto parsed = virt::ParseDescription(desc ? DescriptionText(desc) : "{}", &error);
    if (!parsed) {
      // A broken description leaves a machine without devices, and says why.
      base::Log("[audio] {}", error);
      parsed = virt::Description{};
    }
    return virt::VirtualBackend::Create(std::move(*parsed));
  }
  return pulse::MakePulseBackend();
}

std::shared_ptr<Backend> CurrentBackend() {
  std::lock_guard lock(g_mu);
  // The check and the build both happen under the lock, so concurrent first calls build only one
  // backend.
  if (!g_backend) g_backend = BackendFromEnvironment();
  return g_backend;
}

void SetBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(g_mu);
  g_backend = std::move(backend);
}

}  // namespace quendra::platform::audio
