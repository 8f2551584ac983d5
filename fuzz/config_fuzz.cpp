// The configuration decoder: any file content decodes over the defaults or
// answers an error with the zero record; a decoded one has usable values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const quendra::core::LoadConfigResult r = quendra::core::DecodeConfig(text);
  if (!r.ok()) {
    if (!(r.config == quendra::core::ZeroConfig())) std::abort();
    return 0;
  }
  const auto& c = r.config;
  if (c.session.sample_rate == 0 || c.session.channels == 0 || c.ingest.project_id.empty()) {
    std::abort();
  }
  return 0;
}
