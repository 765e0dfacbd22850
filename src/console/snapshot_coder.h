// How a compact snapshot holds the memories. A block is cut into 256-byte
// pages, stored as runs of like pages: a tag byte, the run's count of pages
// (1-255) and what the tag needs: zeros (nothing more), consecutive pages of
// the cartridge's program or pattern ROM (the first's page number, uint32;
// only in blocks that can hold them: the CPU's memory image, the PPU's
// memory), or the pages' bytes (the block's last page may be short).
// Blocks shorter than a page are their bytes. The
// pictures (a pixel's palette byte, its emphasis) are packed as a whole
// (console/squeeze.h): a uint32 length, then the packed bytes.
//
// One coder serves a console, and only while it holds the machine. It keeps
// what makes the next snapshot quick: the ROM page each page held last time,
// and each picture's packed bytes with the PPU time they were packed at,
// taken again as they are while the picture has not moved on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "state/state_fields.h"

namespace NES {

// A picture's identity: the PPU's dot count and frame count when it was
// packed. The picture changes only as the PPU draws (moving the count on),
// or by a restore, a slot load or the reset button, which forget().
struct PictureTime {
    uint64_t dots = 0;
    uint64_t frames = 0;
    bool operator==(const PictureTime& other) const { return dots == other.dots && frames == other.frames; }
};

class SnapshotCoder final : public BlockCoder {
public:
    static constexpr size_t kPage = 256;
    enum Tag : uint8_t { kZeros = 0, kBytes = 1, kRomPage = 2 };

    SnapshotCoder(const uint8_t* prg, size_t prgSize, const uint8_t* chr, size_t chrSize);

    // Before each walk of the records: the picture the machine shows now.
    void begin(const PictureTime& now) {
        next_ = 0;
        now_ = now;
    }
    // After a load: the pictures came in at `loaded`.
    void loaded(const PictureTime& loaded);
    // The pictures' packed bytes no longer describe the machine's.
    void forget();

    size_t bound(const Shape& shape, size_t size) override;
    size_t save(const Shape& shape, const uint8_t* data, size_t size, uint8_t* out) override;
    size_t check(const Shape& shape, size_t size, const uint8_t* in, size_t available) override;
    size_t load(const Shape& shape, uint8_t* data, size_t size, const uint8_t* in) override;
    const uint8_t* incoming(size_t size) override;

private:
    struct Rom {
        const uint8_t* data = nullptr;
        size_t pages = 0;  // whole pages
        // (first bytes' key, page), sorted; made on the first search.
        std::vector<std::pair<uint64_t, uint32_t>> index;
    };
    // What the coder keeps per block, in the records' order.
    struct Block {
        std::vector<int32_t> hints;  // the ROM page each page held last, or -1
        std::vector<int32_t> found;  // while saving: what each page holds
        // A picture: its packed bytes at `packedAt`, and the bytes a restore
        // brings (unpacked while checking), unless it keeps those it has.
        std::vector<uint8_t> packed;
        PictureTime packedAt;
        bool packedValid = false;
        std::vector<uint8_t> staged;
        bool keeps = false;
    };

    Block& block(size_t size);
    Rom* romOf(const Shape& shape) {
        if (shape.source == BlockSource::Prg) return &prg_;
        if (shape.source == BlockSource::Chr) return &chr_;
        return nullptr;
    }
    int32_t findPage(Rom& rom, const uint8_t* page);
    size_t savePages(const Shape& shape, Block& block, const uint8_t* data, size_t size, uint8_t* out);
    size_t savePicture(Block& block, const uint8_t* data, size_t size, uint8_t* out);
    size_t checkPicture(const Shape& shape, Block& block, size_t size, const uint8_t* in, size_t available);

    Rom prg_, chr_;
    std::vector<Block> blocks_;
    size_t next_ = 0;
    PictureTime now_;
};

}  // namespace NES
