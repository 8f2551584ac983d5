#include "base/base64.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include <openssl/evp.h>

namespace quendra::base {
namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// OpenSSL's block functions take an int length: a larger text goes in
// slices of whole quanta (a multiple of 3 bytes, and of 4 characters).
constexpr std::size_t kSlice = std::size_t{12} << 26;
static_assert(kSlice / 3 * 4 <= INT_MAX);

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t written = 0;
  for (std::size_t off = 0; off < bytes.size();) {
    // A multiple of 3, so only the last slice is padded.
    const std::size_t n = std::min(bytes.size() - off, kSlice);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + off), static_cast<int>(n)));
    off += n;
  }
  out.resize(written);
  return out;
}

bool DecodeBase64(std::string_view text, std::string* out) {
  // EVP_DecodeBlock is lenient where this must not be: it reads "=" as a
  // zero digit anywhere, and drops white space and "-" at the ends. So the
  // text is checked here, and OpenSSL only does the arithmetic.
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') pad = clean[clean.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i + pad < clean.size(); ++i) {
    if (!InAlphabet(clean[i])) return false;
  }
  out->assign(clean.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t off = 0; off < clean.size();) {
    const std::size_t n = std::min(clean.size() - off, kSlice);
    const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data() + written),
                                    reinterpret_cast<const unsigned char*>(clean.data() + off),
                                    static_cast<int>(n));
    if (got < 0) return false;
    written += static_cast<std::size_t>(got);
    off += n;
  }
  // EVP_DecodeBlock writes 3 bytes for every quantum, the padded last one
  // included: those padding bytes are not data.
  out->resize(written - pad);
  return true;
}

}  // namespace quendra::base
