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
    byInputStart.assign(source, 0);
    byInputCount.assign(source, 0);
    for (int i = 0; i < target; ++i)
        for (int t = 0; t < count[i]; ++t) ++byInputCount[first[i] + t];
    for (int j = 1; j < source; ++j) byInputStart[j] = byInputStart[j - 1] + byInputCount[j - 1];
    byInputOutput.assign(weights.size(), 0);
    byInputWeight.assign(weights.size(), 0);
    std::vector<int> filled(source, 0);
    for (int i = 0; i < target; ++i)
        for (int t = 0; t < count[i]; ++t) {
            const int j = first[i] + t, at = byInputStart[j] + filled[j]++;
            byInputOutput[at] = i;
            byInputWeight[at] = static_cast<int32_t>(weights[start[i] + t]);  // at most `target`
        }
}

ObservationMaker::ObservationMaker(const ObservationOptions& options)
    : options_(options), rowTaps_(kPictureHeight, options.height), columnTaps_(kPictureWidth, options.width) {}

void ObservationMaker::prepare(ObservationScratch& scratch) const {
    if (options_.maxPool) scratch.previous.assign(kPicturePixels * 3, 0);
    if (options_.resized()) scratch.rows.assign(size_t(options_.height) * kPictureWidth * 3, 0);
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
            shrink(rgb, out, scratch);
            return;
        case PictureKind::Grayscale:
            if (!options_.resized()) {
                for (size_t p = 0; p < kPicturePixels; ++p)
                    out[p] = static_cast<uint8_t>((luma(rgb + 3 * p) + 500) / 1000);
                return;
            }
            shrink(rgb, out, scratch);
            return;
    }
}

namespace {

// The area means of the picture's luma (in thousandths) or channels,
// rounded half up, in whole numbers throughout. The sums are linear, so the
// channels are averaged first and weighed into luma last: each line, as it
// is read, is added with its weight into the one or two output rows it
// touches, in 16 bits (a row's sum is at most 255 x 240, as its weights add
// up to 240), many lanes at a time; then each output pixel sums its columns
// in 32 bits (at most 255 x 240 x 256), and luma takes 64. The divisor is a
// constant of each instantiation, so the compiler divides by multiplying.
template <bool Gray>
void shrinkPicture(const uint8_t* rgb, uint8_t* out, const AreaTaps& rowTaps, const AreaTaps& columnTaps, int height,
                   int width, ObservationScratch& scratch) {
    constexpr int rowLength = kPictureWidth * 3;
    constexpr int64_t area = int64_t{kPictureHeight} * kPictureWidth;
    constexpr int64_t twiceWhole = 2 * area * (Gray ? 1000 : 1);
    uint16_t* rows = scratch.rows.data();
    std::fill(scratch.rows.begin(), scratch.rows.end(), uint16_t{0});
    for (int j = 0; j < kPictureHeight; ++j) {
        const uint8_t* from = rgb + size_t(j) * rowLength;
        for (int k = rowTaps.byInputStart[j], end = k + rowTaps.byInputCount[j]; k < end; ++k) {
            uint16_t* into = rows + size_t(rowTaps.byInputOutput[k]) * rowLength;
            const uint16_t weight = static_cast<uint16_t>(rowTaps.byInputWeight[k]);
            for (int x = 0; x < rowLength; ++x) into[x] = static_cast<uint16_t>(into[x] + weight * from[x]);
        }
    }
    for (int i = 0; i < height; ++i) {
        const uint16_t* row = rows + size_t(i) * rowLength;
        for (int o = 0; o < width; ++o) {
            const int64_t* w = &columnTaps.weights[columnTaps.start[o]];
            const uint16_t* at = row + columnTaps.first[o] * 3;
            int32_t sums[3] = {0, 0, 0};
            for (int t = 0, taps = columnTaps.count[o]; t < taps; ++t) {
                const int32_t weight = static_cast<int32_t>(w[t]);
                sums[0] += weight * at[3 * t];
                sums[1] += weight * at[3 * t + 1];
                sums[2] += weight * at[3 * t + 2];
            }
            if (Gray) {
                const int64_t sum = 299 * int64_t{sums[0]} + 587 * int64_t{sums[1]} + 114 * int64_t{sums[2]};
                out[size_t(i) * width + o] = static_cast<uint8_t>((2 * sum + twiceWhole / 2) / twiceWhole);
            } else {
                uint8_t* pixel = out + (size_t(i) * width + o) * 3;
                for (int c = 0; c < 3; ++c)
                    pixel[c] = static_cast<uint8_t>((2 * int64_t{sums[c]} + twiceWhole / 2) / twiceWhole);
            }
        }
    }
}

}  // namespace

void ObservationMaker::shrink(const uint8_t* rgb, uint8_t* out, ObservationScratch& scratch) const {
    if (options_.kind == PictureKind::Grayscale)
        shrinkPicture<true>(rgb, out, rowTaps_, columnTaps_, options_.height, options_.width, scratch);
    else shrinkPicture<false>(rgb, out, rowTaps_, columnTaps_, options_.height, options_.width, scratch);
}

}  // namespace NES
