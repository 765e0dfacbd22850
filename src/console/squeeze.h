// A byte packer for the pictures in compact snapshots: runs of bytes met
// before (the same colours across a row, a tile's row repeated along the
// screen) are stored as a distance back and a length.
//
// The stream is a list of sequences, each a token byte (high nibble: the
// count of literal bytes, low nibble: the match length less 4; 15 in either
// is continued by bytes added on, each 255 meaning one more follows), the
// literal bytes, then, unless the output is complete, the distance back
// (uint16, 1 or more) of the match to copy.
#pragma once
#include <cstddef>
#include <cstdint>

namespace NES {

// The most bytes squeeze writes for `size` bytes.
size_t squeezeBound(size_t size);
// Packs `size` bytes into `out` (squeezeBound(size) room); returns the
// bytes written.
size_t squeeze(const uint8_t* data, size_t size, uint8_t* out);
// Unpacks `packed` into exactly `size` bytes of `out`. Returns nullptr, or
// what is wrong with the stream (a distance before the start, a length past
// the end, bytes left over); then `out` holds some of the bytes.
const char* unsqueeze(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size);

}  // namespace NES
