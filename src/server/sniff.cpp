// The media type of a body from its first bytes.
#include <array>

#include "server/http.h"
#include "server/internal.h"

namespace quendra::server {

// Looks at the first 512 bytes only. Markup is checked first, then fixed signatures at the very
// start, then a scan for control bytes; whatever is left, an empty body included, is "text/plain;
// charset=utf-8".
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };

  // Markup is recognised after leading white space, case-insensitively, when
  // the marker ends in a space or '>'.
  std::string_view text = data;
  // These five white-space bytes are skipped for the markup checks only; the signature checks
  // below use `data` as it is, so " %PDF-" is not a PDF.
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  // One byte past the marker must exist and be a space or '>': "<b>" matches "<B", and "<br>"
  // fails "<B" but matches "<BR". A body that is exactly "<html", with nothing after it, is not
  // HTML.
  for (std::string_view sig : kHtml) {
    if (text.size() > sig.size() && EqualFold(text.substr(0, sig.size()), sig) &&
        (text[sig.size()] == ' ' || text[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // Unlike the markers above, this one is case-sensitive and needs no byte after it.
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  if (starts("%PDF-")) return "application/pdf";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) ||
      starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (starts("BM")) return "image/bmp";
  // The size check keeps the 4-byte read at offset 8 whole. Any other RIFF kind falls through to
  // the checks below.
  if (starts("RIFF") && data.size() >= 12) {
    if (data.substr(8, 4) == "WEBP") return "image/webp";
    if (data.substr(8, 4) == "WAVE") return "audio/wave";
  }
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OggS")) return "application/ogg";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";

  // Tab, LF, FF, CR and 0x1B are allowed. Any other byte up to 0x1F, found anywhere in the 512
  // bytes, makes the body binary.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quendra::server
