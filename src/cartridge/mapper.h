// The board interface: every cartridge board (iNES "mapper") derives from
// NES::Mapper, lives in one file of its own and has one row in the registry
// (cartridge/boards.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

#include "ppu/board_port.h"

namespace NES {

class CPU;
struct PPU;
struct APU;
struct ROM;
struct ExpansionSound;
class StateFields;
class BoardFields;

constexpr int kStateBlockSize = 256;

// A store a battery (or its own non-volatility) keeps between runs: its
// bytes, and the name of its file in the cartridge's save folder.
struct BatteryStore {
    const char* file = nullptr;
    uint8_t* bytes = nullptr;
    size_t size = 0;
};
constexpr int kMaxBatteryStores = 2;

// What a board does beyond taking CPU writes, declared once by its
// constructor. loadCartridgeIntoCpu/Ppu resolve them into plain flags of the
// CPU and PPU, which the hot paths test instead of calling the board.
enum BoardCapability : uint32_t {
    // Counts clock time (PPU dots, three per CPU cycle) for an IRQ: the PPU
    // hands it the dots of each run in one countDots call, and the frame
    // loop asks dotsUntilIrq where to catch up.
    kCountsDots = 1u << 0,
    // Can raise the CPU's IRQ line from a dot count or a PPU watch: the
    // frame loop then stops the lagging PPU where that can happen.
    kRaisesIrq = 1u << 1,
    // Watches the PPU's address bus: ppuCycleHook runs after the dot that
    // leaves the PPU's `cycle` at ppuWatchDot (after every dot when -1).
    kWatchesPpuBus = 1u << 2,
    // Serves CPU reads itself: every read goes through the bus and
    // cpuReadHook (none of the boards here).
    kServesCpuReads = 1u << 3,
    // Expansion audio: a sound chip (expansionSound) that the APU asks for
    // its level at each sample; the lagging APU is brought up before CPU
    // writes to $8000-$FFFF (and $5000-$5015, the MMC5's sound registers),
    // so no sample hears a write early.
    kExpansionAudio = 1u << 4,
    // Has bank registers in $4018-$7FFF as well: the lagging PPU is brought
    // up before CPU writes there too, so a switch lands at the right dot.
    kRegistersBelow8000 = 1u << 5,
    // Switches pattern memory on the tiles the PPU fetches: patternFetched
    // runs after every pattern fetch while rendering, and the PPU draws in
    // spans that end at each fetch, so a switch lands between two tiles.
    kWatchesTileFetches = 1u << 6,
    // Has a pattern set for sprites apart from the background's: the PPU
    // reads sprite patterns at PPU::boardSpriteChr, which the board
    // keeps pointing at the set in use.
    kSpritePatterns = 1u << 7,
    // Has registers read in $4800-$5FFF: reads there go through the bus
    // (the PPU caught up first), publishRegister and cpuReadHook, the rest
    // of the address space reads as before.
    kServesRegisterReads = 1u << 8,
    // Counts rises of PPU address line A12 (a12Rose), in the hardware
    // model, instead of its watch at ppuWatchDot.
    kCountsA12 = 1u << 9,
};

// The PPU-side hooks (ppuCycleHook, countDots, dotsUntilIrq) come from
// PpuBoardPort, through which the PPU calls the board.
class Mapper : public PpuBoardPort {
public:
    // The number the header announces (also for a board the registry lacks).
    int32_t mapperNumber = 0;
    uint32_t capabilities = 0;  // BoardCapability bits
    int32_t ppuWatchDot = -1;   // with kWatchesPpuBus

    Mapper() = default;
    Mapper(const Mapper&) = delete;
    Mapper& operator=(const Mapper&) = delete;
    virtual ~Mapper() = default;

    bool has(uint32_t capability) const { return (capabilities & capability) != 0; }

    // Power-on. Whether the CPU sees $8000-$BFFF again at $C000-$FFFF (a
    // board whose program ROM leaves address line A14 unconnected), asked
    // once before the banks are placed.
    virtual bool mirrorsPrg(const ROM& /*rom*/) const { return false; }
    // The power-on program banks, copied into the CPU's memory image after
    // the battery RAM is read (the PPU may not exist yet). The pattern
    // memory gets the CHR bank at PPU::chrBank, for every board alike.
    virtual void placePrgBanks(CPU& /*cpu*/) {}
    // Called once before the battery is read: a board whose memories
    // depend on the header's sizes makes them here.
    virtual void prepare(const ROM& /*rom*/) {}
    // The stores kept between runs, into `stores` (at most
    // kMaxBatteryStores); returns how many. A battery cartridge keeps its
    // 8 KiB at $6000-$7FFF in "ram" unless the board says otherwise; the
    // board brings back into each store what only the CPU's memory image
    // holds, so the bytes are current whenever it is asked.
    virtual int batteryStores(CPU& cpu, BatteryStore* stores);
    // Called once the PPU has the header's mirroring and the CHR bank at
    // PPU::chrBank: a board whose power-on nametables or pattern memory
    // differ from those sets them here.
    virtual void placeChrBanks(PPU& /*ppu*/) {}

    // Called for every CPU write after the register side effects, before the
    // store; the hook may change the byte that gets stored.
    virtual void cpuWriteHook(const MapperContext&, uint16_t /*address*/, uint8_t& /*value*/) {}
    // With kServesCpuReads: every CPU read, after the value is read; with
    // kServesRegisterReads, those in $4800-$5FFF.
    virtual void cpuReadHook(const MapperContext&, uint16_t /*address*/) {}
    // With kServesRegisterReads: before a read in $4800-$5FFF, the board
    // may put the register's value into the CPU's memory image, where the
    // read finds it.
    virtual void publishRegister(const MapperContext&, uint16_t /*address*/) {}
    // With kExpansionAudio: the board's sound chip, which lives as long as
    // the board.
    virtual ExpansionSound* expansionSound() { return nullptr; }

    // The board's own registers in a snapshot, in the order, widths and
    // ranges of its record; the same list, walked by BoardFields, names
    // them for the test module and the literal models' comparison.
    virtual void fields(StateFields&) {}
    virtual void fields(BoardFields&) {}
    // The board's 256-byte block of a save-state slot file. Reading it also
    // puts back what follows from the registers (banks, published copies).
    virtual void writeStateBlock(const MapperContext&, uint8_t* /*block*/) {}
    virtual void readStateBlock(const MapperContext&, const uint8_t* /*block*/) {}
};

}  // namespace NES
