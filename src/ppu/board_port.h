// What the PPU asks of the cartridge board plugged into it: the boards live
// on the floor above and implement this, so the PPU knows no board.
#pragma once
#include <cstdint>
#include <limits>

namespace NES {

class CPU;
struct PPU;
struct APU;

// The three units a board may touch while it handles a hook.
struct MapperContext {
    CPU* cpu;
    PPU* ppu;
    APU* apu;
};

class PpuBoardPort {
public:
    static constexpr uint64_t kNoIrq = std::numeric_limits<uint64_t>::max();

    virtual ~PpuBoardPort() = default;
    // One PPU dot, called after it: by the literal reference PPU after every
    // dot for every board, by the fast PPU only at the watch dot of a board
    // that watches the PPU bus.
    virtual void ppuCycleHook(const MapperContext&) {}
    // For a board that counts dots: `dots` PPU dots have passed since the
    // last call, in one run of the PPU; raises IRQ as the dots one by one
    // would have.
    virtual void countDots(const MapperContext&, uint64_t /*dots*/) {}
    // For a board that counts dots: the fewest dots from now until the count
    // can raise IRQ (the dot after which it would), also counting register
    // writes the CPU may make meanwhile, or kNoIrq. The lagging frame loop
    // catches the PPU up there, and runs the CPU ahead to there unchecked.
    virtual uint64_t dotsUntilIrq() const { return kNoIrq; }
    // For a board that watches tile fetches: the PPU has just read the upper
    // plane byte of a pattern row at `address` ($0000-$1FFF), for a
    // background tile or a sprite. The board may switch pattern memory here;
    // the PPU's next fetch sees the switch.
    virtual void patternFetched(const MapperContext&, uint16_t /*address*/) {}
    // While PPU::boardTiles is set: background tile `tile`, named at
    // nametable address `ntAddr`, on its pattern row `fineY`, as the board
    // supplies it: the low pattern byte, the high one << 8, the palette << 16.
    virtual uint32_t backgroundTile(uint16_t /*ntAddr*/, uint8_t /*tile*/, int /*fineY*/) const { return 0; }
    // Hardware model, for a board that counts PPU A12 rises (the MMC3's
    // IRQ counter): A12 has risen after staying low long enough for the
    // board's filter. And the fewest rises from now that could raise IRQ
    // (0: none can), which bounds how far the PPU may lag while it renders.
    virtual void a12Rose(const MapperContext&) {}
    virtual uint32_t a12RisesUntilIrq() const { return 0; }
};

}  // namespace NES
