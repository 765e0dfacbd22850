#include "cartridge/banks.h"

#include <algorithm>
#include <cstring>

namespace NES {

int64_t bankOffset(int64_t size, int64_t kib) {
    const int64_t units = size / 1024;
    if (units <= 0) return 0;
    int64_t bank = kib % units;
    if (bank < 0) bank += units;
    return bank * 1024;
}

void copyBank(uint8_t* target, size_t targetRoom, const uint8_t* data, int64_t size, int64_t kib, size_t length) {
    if (data == nullptr || size <= 0) return;
    const int64_t offset = bankOffset(size, kib);
    size_t count = std::min(length, targetRoom);
    count = std::min(count, static_cast<size_t>(size - offset));
    std::memmove(target, data + offset, count);
}

}  // namespace NES
