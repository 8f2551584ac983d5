#pragma once
// Standard Base64 (the "+/" alphabet, "=" padding), on OpenSSL's coder.

#include <string>
#include <string_view>

namespace quendra::base {

// One line, padded, no line breaks: "" for no bytes.
std::string EncodeBase64(std::string_view bytes);

// Decodes padded standard Base64 into `out`; CR and LF anywhere are skipped
// (a line-wrapped text reads the same). False, with `out` unspecified, for
// anything else that is not of the alphabet, a length that is not a whole
// number of quanta, or padding other than one or two "=" at the very end.
bool DecodeBase64(std::string_view text, std::string* out);

}  // namespace quendra::base
