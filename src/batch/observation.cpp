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
    if (options_.resized()) {
        scratch.line.assign(size_t(kPictureWidth) * options_.channels(), 0);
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

// The area means of the picture's luma (in thousandths) or channels,
// rounded half up, in whole numbers throughout. Each line, as it is read,
// is added with its weight into the one or two output rows it touches (a
// row's sum is at most 255000 x 240, inside 32 bits); then the columns are
// summed in 64 bits (at most 255000 x 240 x 256).
void ObservationMaker::shrink(const uint8_t* rgb, uint8_t* out, ObservationScratch& scratch) const {
    const bool gray = options_.kind == PictureKind::Grayscale;
    const int channels = options_.channels();
    const int rowLength = kPictureWidth * channels;
    int32_t* rows = scratch.rows.data();
    int32_t* line = scratch.line.data();
    std::fill(scratch.rows.begin(), scratch.rows.end(), 0);
    for (int j = 0; j < kPictureHeight; ++j) {
        const uint8_t* from = rgb + size_t(j) * kPictureWidth * 3;
        if (gray)
            for (int x = 0; x < kPictureWidth; ++x) line[x] = luma(from + 3 * x);
        else
            for (int x = 0; x < rowLength; ++x) line[x] = from[x];
        for (int k = rowTaps_.byInputStart[j], end = k + rowTaps_.byInputCount[j]; k < end; ++k) {
            int32_t* into = rows + size_t(rowTaps_.byInputOutput[k]) * rowLength;
            const int32_t weight = rowTaps_.byInputWeight[k];
            for (int x = 0; x < rowLength; ++x) into[x] += weight * line[x];
        }
    }
    const int64_t whole = int64_t{kPictureHeight} * kPictureWidth * (gray ? 1000 : 1);
    for (int i = 0; i < options_.height; ++i) {
        const int32_t* row = rows + size_t(i) * rowLength;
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
