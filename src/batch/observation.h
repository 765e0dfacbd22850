// What a batch hands back of each console's picture, made in place in the
// caller's array: the RGB picture, its palette indices, or ITU-R 601 luma,
// at full size or area-averaged to a smaller one, from the last frame or
// the per-channel max of the last two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NES {

struct PPU;

enum class PictureKind : uint8_t { None, Rgb, Index, Grayscale };

constexpr int kPictureHeight = 240, kPictureWidth = 256;
constexpr size_t kPicturePixels = size_t{kPictureHeight} * kPictureWidth;

struct ObservationOptions {
    PictureKind kind = PictureKind::Rgb;
    // The picture's size as handed back; smaller than 240 x 256 when resized.
    int height = kPictureHeight, width = kPictureWidth;
    // The per-channel max of the step's last two pictures (steps of two or
    // more frames).
    bool maxPool = false;
    // Pictures kept, newest last.
    int stack = 1;

    int channels() const { return kind == PictureKind::Rgb ? 3 : 1; }
    bool resized() const { return height != kPictureHeight || width != kPictureWidth; }
    size_t frameBytes() const { return kind == PictureKind::None ? 0 : size_t(height) * width * channels(); }
    size_t bytes() const { return frameBytes() * stack; }
};

// The weights of shrinking `source` pixels to `target` along one axis by
// area: output i covers input [i*source/target, (i+1)*source/target), and
// its weight for input j is the length they share, counted in 1/target of
// an input pixel so that every weight is whole and each output's weights
// add up to `source`.
struct AreaTaps {
    std::vector<int> first, count;  // per output: the first input it covers, and how many
    std::vector<int64_t> weights;   // per output, `count` weights from `first` on
    std::vector<int> start;         // per output: where its weights begin
    // The same weights seen from the inputs: input j adds to byInputCount[j]
    // outputs (one or two when shrinking), listed from byInputStart[j].
    std::vector<int> byInputStart, byInputCount, byInputOutput;
    std::vector<int32_t> byInputWeight;
    AreaTaps(int source, int target);
};

// What one worker thread uses while it makes observations: never shared by
// two threads, never per console.
struct ObservationScratch {
    std::vector<uint8_t> previous;  // the step's second-last picture, then the max
    std::vector<uint16_t> rows;     // the lines' weighted sums, height x 256 x 3
};

class ObservationMaker {
public:
    explicit ObservationMaker(const ObservationOptions& options);
    const ObservationOptions& options() const { return options_; }
    void prepare(ObservationScratch& scratch) const;
    // The observation of `ppu`'s picture (or, with `pooled`, of that RGB
    // picture) into `out` (frameBytes()).
    void write(const PPU& ppu, const uint8_t* pooled, uint8_t* out, ObservationScratch& scratch) const;

private:
    ObservationOptions options_;
    AreaTaps rowTaps_, columnTaps_;
    void shrink(const uint8_t* rgb, uint8_t* out, ObservationScratch& scratch) const;
};

}  // namespace NES
