#pragma once
// The one delivery callback of the native captures: the handle says which
// capture object gets the block; an unknown or deleted handle is ignored.

#include <cstdint>

#include "capture/handle_table.h"

namespace quendra::capture::coreaudio {

// By the kind of object behind the handle: an input device takes `data` as
// mono 16-bit (channels and isFloat are not looked at); an Input or System
// converts as its delivery kind says.
void quendraCaptureDeliver(Handle handle, const void* data, int32_t frames, int32_t channels,
                           int32_t isFloat);

}  // namespace quendra::capture::coreaudio
