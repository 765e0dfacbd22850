// Bank arithmetic shared by every mapper: banks are addressed in KiB and
// wrap by the count of whole KiB units in the source.
#pragma once
#include <cstddef>
#include <cstdint>

namespace NES {

// Byte offset of the bank that starts `kib` KiB into `size` bytes of data.
// The bank number wraps modulo the count of whole KiB units, always to a
// non-negative remainder; data shorter than 1 KiB has one bank, at offset 0.
int64_t bankOffset(int64_t size, int64_t kib);

// Copies `length` bytes of the bank at `kib` KiB of `data` into `target`.
// The copy stops at the end of the source and of the target room.
void copyBank(uint8_t* target, size_t targetRoom, const uint8_t* data, int64_t size, int64_t kib, size_t length);

}  // namespace NES
