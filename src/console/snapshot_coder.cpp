// The compact snapshot's blocks: pages named by what they hold, pictures
// packed (see snapshot_coder.h).
#include "console/snapshot_coder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "console/squeeze.h"

namespace NES {
namespace {

// A page's hint when it held zeros last time (else a ROM page, or -1).
constexpr int32_t kZeroHint = -2;

// Reads the four bytes at `p` as a little-endian uint32, the reverse of put32; it gives a ROM
// run's first page number and a picture's packed length.
uint32_t read32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A page's key in the ROM index: bytes from its start, middle and end.
uint64_t pageKey(const uint8_t* page) {
    // The key mixes bytes 0-7, 120-127 and 248-255 of a page, so the page must be a full 256
    // bytes; memcpy reads them at any alignment. Keys are only compared with keys made the same
    // way in this coder, so the host's byte order does not matter.
    uint64_t a, b, c;
    std::memcpy(&a, page, 8);
    std::memcpy(&b, page + 120, 8);
    std::memcpy(&c, page + 248, 8);
    return a ^ (b * 0x9E3779B97F4A7C15ull) ^ (c << 1 | c >> 63);
}

// Whether `size` bytes are all zero: compared with untouched zero memory,
// a run of pages at a time.
const uint8_t kZeros[65536] = {};
// Compares in chunks of at most 65536 bytes: 70000 bytes are checked as 65536 then 4464. A size of
// 0 counts as zero.
bool isZero(const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size; at += sizeof kZeros)
        if (std::memcmp(data + at, kZeros, std::min(sizeof kZeros, size - at)) != 0) return false;
    return true;
}

// Puts `size` bytes at `to` from `from` (or zeros when null), leaving them
// as they are when they already are: most pages of a restore are.
void put(uint8_t* to, const uint8_t* from, size_t size) {
    // A null source means zeros. Memory already equal is left unwritten.
    if (!from) {
        if (!isZero(to, size)) std::memset(to, 0, size);
    } else if (std::memcmp(to, from, size) != 0) {
        std::memcpy(to, from, size);
    }
}

// A malformed block: the snapshot is refused as an invalid_argument.
[[noreturn]] void refuseBlock(const BlockCoder::Shape& shape, const std::string& what) {
    throw std::invalid_argument(std::string("snapshot block ") + shape.name + " " + what);
}

// A block running past the snapshot's end throws SnapshotCutShort, which checkSnapshot turns into
// its "too short" message.
[[noreturn]] void refuseEnd(const BlockCoder::Shape& shape, size_t page) {
    throw SnapshotCutShort(std::string("it ends inside block ") + shape.name + ", in its page " + std::to_string(page));
}

}  // namespace

// Only whole pages can be named: a 0x8000-byte ROM has 128 pages, and a trailing part-page never
// matches. A null ROM has 0 pages, so its blocks never hold ROM runs.
SnapshotCoder::SnapshotCoder(const uint8_t* prg, size_t prgSize, const uint8_t* chr, size_t chrSize) {
    prg_.data = prg;
    prg_.pages = prg ? prgSize / kPage : 0;
    chr_.data = chr;
    chr_.pages = chr ? chrSize / kPage : 0;
}

// Only blocks that hold packed bytes, the pictures, are stamped, so a save at the same PictureTime
// can reuse them unpacked.
void SnapshotCoder::loaded(const PictureTime& loaded) {
    for (Block& block : blocks_)
        if (!block.packed.empty()) {
            block.packedAt = loaded;
            block.packedValid = true;
        }
}

void SnapshotCoder::forget() {
    for (Block& block : blocks_) block.packedValid = false;
}

// Blocks are handed out in call order, from index 0 after begin(), so every walk must visit the
// same blocks in the same order. Hints start at -1 whenever the page count changes: 300 bytes give
// 2 pages.
SnapshotCoder::Block& SnapshotCoder::block(size_t size) {
    if (next_ == blocks_.size()) blocks_.emplace_back();
    Block& block = blocks_[next_++];
    const size_t pages = (size + kPage - 1) / kPage;
    if (block.hints.size() != pages) block.hints.assign(pages, -1);
    return block;
}

// Worst case per block. Paged blocks cost at most 6 bytes more per page, when each page is its own
// ROM run; 2048 bytes give 8 pages, so 2048 + 48. Blocks under a page are written as they are.
size_t SnapshotCoder::bound(const Shape& shape, size_t size) {
    if (shape.squeezed) return 4 + squeezeBound(size);
    if (size < kPage) return size;
    return size + (size + kPage - 1) / kPage * 6;
}

// The index is built on the first search and sorted by key, then page. lower_bound with page 0
// finds the first entry of the key. At most 8 entries with that key are compared in full; -1 when
// none matches.
int32_t SnapshotCoder::findPage(Rom& rom, const uint8_t* page) {
    if (rom.index.empty()) {
        rom.index.reserve(rom.pages);
        for (size_t p = 0; p < rom.pages; ++p)
            rom.index.emplace_back(pageKey(rom.data + p * kPage), static_cast<uint32_t>(p));
        std::sort(rom.index.begin(), rom.index.end());
    }
    const uint64_t key = pageKey(page);
    auto at = std::lower_bound(rom.index.begin(), rom.index.end(), std::make_pair(key, uint32_t{0}));
    // Pages alike in those bytes are few; a long run of them (blank pages)
    // is looked through only so far.
    for (int tries = 0; at != rom.index.end() && at->first == key && tries < 8; ++at, ++tries)
        if (std::memcmp(page, rom.data + size_t{at->second} * kPage, kPage) == 0)
            return static_cast<int32_t>(at->second);
    return -1;
}

size_t SnapshotCoder::save(const Shape& shape, const uint8_t* data, size_t size, uint8_t* out) {
    Block& b = block(size);
    if (shape.squeezed) return savePicture(b, data, size, out);
    if (size < kPage) {
        std::memcpy(out, data, size);
        return size;
    }
    return savePages(shape, b, data, size, out);
}

// Three passes: confirm last time's hints, then search pages still unknown, then write runs.
// `found` lives in the Block so its storage is reused between saves.
size_t SnapshotCoder::savePages(const Shape& shape, Block& b, const uint8_t* data, size_t size, uint8_t* out) {
    Rom* rom = romOf(shape);
    // A ROM with no whole pages is treated as no ROM.
    if (rom && rom->pages == 0) rom = nullptr;
    const size_t pages = (size + kPage - 1) / kPage, full = size / kPage;
    // What each page is: a ROM page (0 or more), zeros, or its own bytes.
    constexpr int32_t kZeroPage = kZeroHint, kOwnBytes = -1;
    std::vector<int32_t>& found = b.found;
    found.assign(pages, kOwnBytes);
    // Most pages hold what they held last time (a ROM page, or zeros):
    // checked a run of such pages at a time.
    const int32_t romPages = rom ? static_cast<int32_t>(rom->pages) : 0;
    for (size_t p = 0; p < pages;) {
        const int32_t hint = b.hints[p];
        // A run of zero hints is tested as one span. If any byte is nonzero, none of its pages is
        // marked, and the second pass tests each alone.
        if (hint == kZeroPage) {
            size_t q = p + 1;
            while (q < pages && b.hints[q] == kZeroPage) ++q;
            // The span stops at the block's end: size 600 with all 3 pages hinted zero tests
            // min(768, 600) - 0 = 600 bytes.
            const size_t length = std::min(q * kPage, size) - p * kPage;
            if (isZero(data + p * kPage, length))
                for (size_t k = p; k < q; ++k) found[k] = kZeroPage;
            p = q;
            continue;
        }
        // ROM hints are used only when in range and only for full pages.
        if (hint < 0 || hint >= romPages || p >= full) {
            ++p;
            continue;
        }
        size_t q = p + 1;
        while (q < full && b.hints[q] == b.hints[q - 1] + 1 && b.hints[q] < romPages) ++q;
        if (std::memcmp(data + p * kPage, rom->data + size_t(hint) * kPage, (q - p) * kPage) == 0) {
            for (size_t k = p; k < q; ++k) found[k] = hint + static_cast<int32_t>(k - p);
        } else {
            for (size_t k = p; k < q; ++k)
                if (std::memcmp(data + k * kPage, rom->data + size_t(b.hints[k]) * kPage, kPage) == 0)
                    found[k] = b.hints[k];
        }
        p = q;
    }
    for (size_t p = 0; p < pages; ++p) {
        if (found[p] != kOwnBytes) continue;
        const uint8_t* page = data + p * kPage;
        const size_t length = std::min(kPage, size - p * kPage);
        // Zero pages are found here even when short; ROM pages only when full and a ROM exists.
        if (isZero(page, length)) {
            found[p] = b.hints[p] = kZeroPage;
            continue;
        }
        if (!rom || length != kPage) continue;
        // The next page of the bank the page before is in, else any.
        const int32_t after = p > 0 && found[p - 1] >= 0 ? found[p - 1] + 1 : -1;
        if (after >= 0 && size_t(after) < rom->pages &&
            std::memcmp(page, rom->data + size_t(after) * kPage, kPage) == 0)
            found[p] = after;
        else if (const int32_t any = findPage(*rom, page); any >= 0) found[p] = any;
        // A page that matched no ROM page gets hint -1, so the next save skips the ROM compare for
        // it.
        b.hints[p] = found[p] >= 0 ? found[p] : -1;
    }
    // Runs of like pages, each a tag, a count and what the tag needs.
    uint8_t* o = out;
    for (size_t p = 0; p < pages;) {
        const int32_t first = found[p];
        size_t q = p + 1;
        const auto continues = [&](size_t k) { return first >= 0 ? found[k] == found[k - 1] + 1 : found[k] == first; };
        while (q < pages && q - p < 255 && continues(q)) ++q;
        const size_t count = q - p;
        *o++ = first >= 0 ? kRomPage : first == kZeroPage ? kZeros : kBytes;
        *o++ = static_cast<uint8_t>(count);
        // A ROM run stores its first page; zeros store nothing; own bytes are copied, clipped at
        // the block's end.
        if (first >= 0) {
            put32(o, static_cast<uint32_t>(first));
            o += 4;
        } else if (first == kOwnBytes) {
            const size_t length = std::min(count * kPage, size - p * kPage);
            std::memcpy(o, data + p * kPage, length);
            o += length;
        }
        p = q;
    }
    return static_cast<size_t>(o - out);
}

size_t SnapshotCoder::savePicture(Block& b, const uint8_t* data, size_t size, uint8_t* out) {
    // Reuses the packed bytes when they were packed at this PictureTime. Otherwise it packs into a
    // buffer of squeezeBound size, then shrinks it to the bytes squeeze wrote.
    if (!(b.packedValid && b.packedAt == now_)) {
        b.packed.resize(squeezeBound(size));
        b.packed.resize(squeeze(data, size, b.packed.data()));
        b.packedAt = now_;
        b.packedValid = true;
    }
    put32(out, static_cast<uint32_t>(b.packed.size()));
    std::memcpy(out + 4, b.packed.data(), b.packed.size());
    return 4 + b.packed.size();
}

// Walks the layout save wrote without touching the machine, and returns the bytes it takes from
// `in`; `available` is what remains of the snapshot.
size_t SnapshotCoder::check(const Shape& shape, size_t size, const uint8_t* in, size_t available) {
    Block& b = block(size);
    if (shape.squeezed) return checkPicture(shape, b, size, in, available);
    if (size < kPage) {
        if (available < size) refuseEnd(shape, 0);
        return size;
    }
    const Rom* rom = romOf(shape);
    const size_t pages = (size + kPage - 1) / kPage, full = size / kPage;
    size_t used = 0;
    for (size_t p = 0; p < pages;) {
        // Every run needs its tag and count.
        if (available - used < 2) refuseEnd(shape, p);
        const uint8_t tag = in[used], count = in[used + 1];
        used += 2;
        // A zero count would never move `p` on, and a run may not pass the block's last page.
        if (count == 0 || count > pages - p)
            refuseBlock(shape,
                        "has a run of " + std::to_string(count) + " pages at page " + std::to_string(p) +
                            ", expected 1-" + std::to_string(std::min<size_t>(255, pages - p)));
        switch (tag) {
            case kZeros: break;
            case kBytes: {
                const size_t length = std::min(count * kPage, size - p * kPage);
                if (available - used < length) refuseEnd(shape, p);
                used += length;
                break;
            }
            case kRomPage: {
                // In a 600-byte block only pages 0 and 1 are full, so a ROM run at page 2 is
                // refused.
                if (!rom || p + count > full)
                    refuseBlock(shape,
                                "page " + std::to_string(p) + " names a cartridge ROM page, which " + shape.name +
                                    " cannot hold there");
                if (available - used < 4) refuseEnd(shape, p);
                const uint32_t index = read32(in + used);
                // index < pages is tested first, so pages - index cannot wrap below zero.
                if (index >= rom->pages || rom->pages - index < count)
                    refuseBlock(shape,
                                "page " + std::to_string(p) + " names ROM pages " + std::to_string(index) + " on for " +
                                    std::to_string(count) + ", past the cartridge's " + std::to_string(rom->pages) +
                                    " pages");
                used += 4;
                break;
            }
            default:
                refuseBlock(shape,
                            "page " + std::to_string(p) + " has tag " + std::to_string(tag) +
                                ", expected 0 (zeros), 1 (its bytes) or 2 (cartridge ROM pages)");
        }
        p += count;
    }
    return used;
}

size_t SnapshotCoder::checkPicture(const Shape& shape, Block& b, size_t size, const uint8_t* in, size_t available) {
    if (available < 4) refuseEnd(shape, 0);
    const uint32_t length = read32(in);
    if (length > available - 4)
        throw SnapshotCutShort(std::string("it ends inside block ") + shape.name + " (" + std::to_string(length) +
                               " packed bytes, " + std::to_string(available - 4) + " left)");
    const uint8_t* packed = in + 4;
    // The same packed bytes as the picture shown now: nothing to unpack.
    b.keeps = b.packedValid && b.packedAt == now_ && length == b.packed.size() &&
        std::memcmp(packed, b.packed.data(), length) == 0;
    if (!b.keeps) {
        b.staged.resize(size);
        if (const char* wrong = unsqueeze(packed, length, b.staged.data(), size))
            refuseBlock(shape, std::string("does not unpack into its ") + std::to_string(size) + " bytes: " + wrong);
    }
    return 4 + length;
}

// Looks at block `next_` without taking it. Null means the block keeps the bytes it has.
const uint8_t* SnapshotCoder::incoming(size_t size) {
    const Block& b = blocks_.at(next_);
    if (b.staged.size() != size && !b.keeps) throw std::logic_error("a block's incoming bytes were not checked");
    return b.keeps ? nullptr : b.staged.data();
}

// Relies on check having walked the same blocks first: `staged` and `keeps` come from it, and the
// counts and indexes are not tested again.
size_t SnapshotCoder::load(const Shape& shape, uint8_t* data, size_t size, const uint8_t* in) {
    Block& b = block(size);
    if (shape.squeezed) {
        const uint32_t length = read32(in);
        if (!b.keeps) {
            std::memcpy(data, b.staged.data(), size);
            // The packed bytes are kept so a later save can reuse them once loaded() stamps their
            // time.
            b.packed.assign(in + 4, in + 4 + length);
        }
        b.packedValid = false;  // until loaded() says when
        return 4 + length;
    }
    if (size < kPage) {
        std::memcpy(data, in, size);
        return size;
    }
    const Rom* rom = romOf(shape);
    const size_t pages = (size + kPage - 1) / kPage;
    const uint8_t* i = in;
    for (size_t p = 0; p < pages;) {
        const uint8_t tag = i[0], count = i[1];
        i += 2;
        const size_t at = p * kPage, length = std::min(count * kPage, size - at);
        // Zero and ROM runs set hints, so the next save confirms those pages with one compare;
        // own-bytes runs leave hints as they were.
        if (tag == kZeros) {
            put(data + at, nullptr, length);
            for (size_t k = 0; k < count; ++k) b.hints[p + k] = kZeroHint;
        } else if (tag == kBytes) {
            std::memcpy(data + at, i, length);
            i += length;
        } else {
            const uint32_t index = read32(i);
            i += 4;
            // put skips the copy when the page already holds that ROM page, as most do on a
            // restore.
            put(data + at, rom->data + size_t{index} * kPage, length);
            for (size_t k = 0; k < count; ++k) b.hints[p + k] = static_cast<int32_t>(index + k);
        }
        p += count;
    }
    return static_cast<size_t>(i - in);
}

}  // namespace NES
