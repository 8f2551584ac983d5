// The realtime message decoder: any text from the service decodes or answers
// an error; what decodes writes back to a text that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "stream/realtime_messages.h"
#include "stream/realtime_streamer.h"

using namespace quendra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  stream::RealtimeMessage msg;
  std::string err;
  if (!stream::DecodeRealtimeMessage(text, &msg, &err)) {
    if (err.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const std::string first = base::Marshal(stream::ToJson(msg));
  stream::RealtimeMessage again;
  if (!stream::DecodeRealtimeMessage(first, &again, &err)) std::abort();
  if (base::Marshal(stream::ToJson(again)) != first) std::abort();
  std::string wav;
  (void)base::DecodeBase64(msg.debug_wav, &wav);
  return 0;
}
