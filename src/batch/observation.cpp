#include "batch/observation.h"

#include <algorithm>
#include <cstring>

#include "ppu/ppu.h"

namespace NES {

namespace {

// ITU-R 601 luma in thousandths: whole numbers, the same on every platform.
inline int32_t luma(const uint8_t* rgb) { return 299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]; }

}  // namespace

AreaTaps::AreaTaps(int source, int target) : first(target), count(target), start(target) {
    for (int i = 0; i < target; ++i) {
        const int64_t low = int64_t{i} * source, high = int64_t{i + 1} * source;
        const int from = static_cast<int>(low / target);
        const int to = static_cast<int>((high + target - 1) / target);  // one past the last input touched
        first[i] = from;
        start[i] = static_cast<int>(weights.size());
        int used = 0;
        for (int j = from; j < to; ++j) {
            const int64_t shared = std::min(high, int64_t{j + 1} * target) - std::max(low, int64_t{j} * target);
            if (shared <= 0) continue;
            weights.push_back(shared);
            ++used;
        }
        count[i] = used;
    }
}

ObservationMaker::ObservationMaker(const ObservationOptions& options)
    : options_(options), rowTaps_(kPictureHeight, options.height), columnTaps_(kPictureWidth, options.width) {}

void ObservationMaker::prepare(ObservationScratch& scratch) const {
    if (options_.maxPool) scratch.previous.assign(kPicturePixels * 3, 0);
    if (options_.resized()) {
        scratch.values.assign(kPicturePixels * options_.channels(), 0);
        scratch.rows.assign(size_t(options_.height) * kPictureWidth * options_.channels(), 0);
    }
}

void ObservationMaker::write(const PPU& ppu, const uint8_t* pooled, uint8_t* out, ObservationScratch& scratch) const {
    const uint8_t* rgb = pooled ? pooled : ppu.frameBuffer;
    switch (options_.kind) {
        case PictureKind::None: return;
        case PictureKind::Index:
            for (size_t p = 0; p < kPicturePixels; ++p) out[p] = ppu.colorCache[p] & 0x3F;
            return;
        case PictureKind::Rgb:
            if (!options_.resized()) {
                std::memcpy(out, rgb, kPicturePixels * 3);
                return;
            }
            for (size_t k = 0; k < kPicturePixels * 3; ++k) scratch.values[k] = rgb[k];
            shrink(scratch.values.data(), 1, out, scratch);
            return;
        case PictureKind::Grayscale:
            if (!options_.resized()) {
                for (size_t p = 0; p < kPicturePixels; ++p)
                    out[p] = static_cast<uint8_t>((luma(rgb + 3 * p) + 500) / 1000);
                return;
            }
            for (size_t p = 0; p < kPicturePixels; ++p) scratch.values[p] = luma(rgb + 3 * p);
            shrink(scratch.values.data(), 1000, out, scratch);
            return;
    }
}

// The area means of `values` (240 x 256 x channels, in steps of 1/unit),
// rounded half up: the rows first, then the columns, in whole numbers
// throughout (the largest sum, 255000 x 240 x 256, is far inside 64 bits).
void ObservationMaker::shrink(const int32_t* values, int64_t unit, uint8_t* out, ObservationScratch& scratch) const {
    const int channels = options_.channels();
    const int rowLength = kPictureWidth * channels;
    int64_t* rows = scratch.rows.data();
    for (int i = 0; i < options_.height; ++i) {
        int64_t* into = rows + size_t(i) * rowLength;
        std::fill(into, into + rowLength, int64_t{0});
        const int64_t* w = &rowTaps_.weights[rowTaps_.start[i]];
        for (int t = 0; t < rowTaps_.count[i]; ++t) {
            const int32_t* from = values + size_t(rowTaps_.first[i] + t) * rowLength;
            const int64_t weight = w[t];
            for (int x = 0; x < rowLength; ++x) into[x] += weight * from[x];
        }
    }
    const int64_t whole = int64_t{kPictureHeight} * kPictureWidth * unit;
    for (int i = 0; i < options_.height; ++i) {
        const int64_t* row = rows + size_t(i) * rowLength;
        for (int o = 0; o < options_.width; ++o) {
            const int64_t* w = &columnTaps_.weights[columnTaps_.start[o]];
            const int x0 = columnTaps_.first[o];
            for (int c = 0; c < channels; ++c) {
                int64_t sum = 0;
                for (int t = 0; t < columnTaps_.count[o]; ++t) sum += w[t] * row[(x0 + t) * channels + c];
                out[(size_t(i) * options_.width + o) * channels + c] =
                    static_cast<uint8_t>((2 * sum + whole) / (2 * whole));
            }
        }
    }
}

}  // namespace NES
