// Little-endian fields of a mapper's save-state block.
#pragma once
#include <cstdint>

namespace NES {

inline void putInt32(uint8_t* at, int32_t value) {
    const uint32_t u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(u >> (8 * i));
}

inline int32_t getInt32(const uint8_t* at) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= uint32_t{at[i]} << (8 * i);
    return static_cast<int32_t>(u);
}

}  // namespace NES
