// The picture packer: a greedy match finder over a hash of four-byte
// groups and the picture's own repeats, and its checked unpacker.
#include "console/squeeze.h"

#include <cstring>
#include <vector>

#include "platform/compiler.h"

namespace NES {
namespace {

constexpr size_t kMinMatch = 4;
constexpr size_t kMaxDistance = 65535;
constexpr int kHashBits = 13;
constexpr size_t kRow = 256;  // a picture's row of pixels

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t hash(uint32_t group) { return (group * 2654435761u) >> (32 - kHashBits); }

// How far the bytes at `a` and `b` agree, up to `limit`.
size_t agreement(const uint8_t* a, const uint8_t* b, size_t limit) {
    size_t n = 0;
    while (n + 8 <= limit) {
        const uint64_t diff = load64(a + n) ^ load64(b + n);
        if (diff) {
            // Little-endian, the first byte that differs holds the lowest
            // set bit; elsewhere the byte loop below finds it.
            if (QUARNEL_LITTLE_ENDIAN) return n + static_cast<size_t>(lowestSetBit(diff) >> 3);
            break;
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

uint8_t* putLength(uint8_t* out, size_t extra) {
    while (extra >= 255) {
        *out++ = 255;
        extra -= 255;
    }
    *out++ = static_cast<uint8_t>(extra);
    return out;
}

// One sequence: literals [from, from + literals), then the match (length 0:
// none, the end of the data).
uint8_t* putSequence(uint8_t* out, const uint8_t* from, size_t literals, size_t distance, size_t length) {
    const size_t matchCode = length ? length - kMinMatch : 0;
    uint8_t* token = out++;
    *token = static_cast<uint8_t>((literals < 15 ? literals : 15) << 4 | (matchCode < 15 ? matchCode : 15));
    if (literals >= 15) out = putLength(out, literals - 15);
    std::memcpy(out, from, literals);
    out += literals;
    if (!length) return out;
    *out++ = static_cast<uint8_t>(distance);
    *out++ = static_cast<uint8_t>(distance >> 8);
    if (matchCode >= 15) out = putLength(out, matchCode - 15);
    return out;
}

}  // namespace

size_t squeezeBound(size_t size) { return size + size / 255 + 16; }

size_t squeeze(const uint8_t* data, size_t size, uint8_t* out) {
    // Positions plus one; 0 is none.
    static thread_local std::vector<uint32_t> table(size_t{1} << kHashBits);
    std::fill(table.begin(), table.end(), 0u);
    uint8_t* const start = out;
    size_t at = 0, anchor = 0;
    while (at + kMinMatch <= size) {
        const uint32_t group = load32(data + at);
        uint32_t& slot = table[hash(group)];
        // Where the same four bytes were last seen, and where a picture
        // most often repeats itself: the row above, the tile to the left.
        const size_t candidates[3] = {slot ? slot - 1 : at, at >= kRow ? at - kRow : at, at >= 8 ? at - 8 : at};
        slot = static_cast<uint32_t>(at + 1);
        size_t length = 0, from = 0;
        for (const size_t candidate : candidates) {
            if (candidate == at || at - candidate > kMaxDistance || load32(data + candidate) != group) continue;
            const size_t agreed =
                kMinMatch + agreement(data + candidate + kMinMatch, data + at + kMinMatch, size - at - kMinMatch);
            if (agreed > length) {
                length = agreed;
                from = candidate;
            }
        }
        if (length) {
            out = putSequence(out, data + anchor, at - anchor, at - from, length);
            at += length;
            anchor = at;
            if (at >= 2 && at + kMinMatch <= size) table[hash(load32(data + at - 2))] = static_cast<uint32_t>(at - 1);
            continue;
        }
        ++at;
    }
    // The last sequence is literals only (perhaps none): the end is marked.
    out = putSequence(out, data + anchor, size - anchor, 0, 0);
    return static_cast<size_t>(out - start);
}

const char* unsqueeze(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size) {
    const uint8_t* in = packed;
    const uint8_t* const inEnd = packed + packedSize;
    size_t made = 0;
    auto readLength = [&](size_t& length) {
        uint8_t more;
        do {
            if (in == inEnd) return false;
            more = *in++;
            length += more;
        } while (more == 255 && length <= size);
        return true;
    };
    while (true) {
        if (in == inEnd) return "it ends before the picture is whole";
        const uint8_t token = *in++;
        size_t literals = token >> 4;
        if (literals == 15 && !readLength(literals)) return "it ends inside a length";
        if (literals > size - made) return "a run of bytes goes past the picture's end";
        if (literals > static_cast<size_t>(inEnd - in)) return "it ends inside a run of bytes";
        std::memcpy(out + made, in, literals);
        in += literals;
        made += literals;
        if (made == size) {
            if ((token & 15) != 0 || in != inEnd) return "bytes follow the whole picture";
            return nullptr;
        }
        if (inEnd - in < 2) return "it ends inside a distance";
        const size_t distance = size_t{in[0]} | size_t{in[1]} << 8;
        in += 2;
        size_t length = (token & 15) + kMinMatch;
        if ((token & 15) == 15 && !readLength(length)) return "it ends inside a length";
        if (distance == 0 || distance > made) return "a copy reaches back before the picture's start";
        if (length > size - made) return "a copy goes past the picture's end";
        uint8_t* to = out + made;
        const uint8_t* from = to - distance;
        if (distance >= length) {
            std::memcpy(to, from, length);
        } else if (distance >= 8) {
            for (size_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, length - i < 8 ? length - i : 8);
        } else {
            for (size_t i = 0; i < length; ++i) to[i] = from[i];
        }
        made += length;
    }
}

}  // namespace NES
