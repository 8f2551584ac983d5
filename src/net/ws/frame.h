#pragma once
// Internal to the WebSocket client: the frame encoding the client writes
// (single final frames, always masked) and the masking both ways. Conn's
// frame reads and writes (frame.cpp) build on these. Pure functions, safe
// from any thread.

#include <cstddef>

namespace quendra::net::ws::detail {

// XORs n bytes of src with the repeating 4-byte key into dst; src and dst may
// be the same buffer.
void Mask(const unsigned char key[4], const char* src, char* dst, size_t n);

// Bytes of the header of a masked frame with an n-byte payload: 2, the
// extended length (0, 2 or 8) and the 4-byte mask key.
size_t MaskedFrameHeaderSize(size_t n);

// Writes that header (FIN set, `opcode`, length n, mask `key`) to h, which
// holds MaskedFrameHeaderSize(n) bytes.
void PutMaskedFrameHeader(unsigned char* h, int opcode, size_t n, const unsigned char key[4]);

}  // namespace quendra::net::ws::detail
