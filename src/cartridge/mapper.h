// The mapper interface: every cartridge board derives from NES::Mapper.
#pragma once
#include <cstdint>

namespace NES {

class CPU;
struct PPU;
struct APU;

// The three units a mapper may touch while it handles a hook.
struct MapperContext {
    CPU* cpu;
    PPU* ppu;
    APU* apu;
};

constexpr int kStateBlockSize = 256;

class Mapper {
public:
    int32_t mapperNumber = 0;
    // Boards that count PPU dots set this, so the PPU skips the virtual call
    // on every dot for the boards that do not.
    bool hasCycleHook = false;
    // The one value of the PPU's `cycle` at which the cycle hook acts, or -1
    // when it acts at every dot: the PPU calls it only after the dots that
    // leave `cycle` at that value.
    int32_t cycleHookDot = -1;
    // Likewise for the read hook, which no board here uses.
    bool hasReadHook = false;

    virtual ~Mapper() = default;
    // Called for every CPU write after the register side effects, before the
    // store; the hook may change the byte that gets stored.
    virtual void cpuWriteHook(const MapperContext&, uint16_t /*address*/, uint8_t& /*value*/) {}
    virtual void cpuReadHook(const MapperContext&, uint16_t /*address*/) {}
    virtual void ppuCycleHook(const MapperContext&) {}
    virtual void writeStateBlock(const MapperContext&, uint8_t* /*block*/) {}
    virtual void readStateBlock(const MapperContext&, const uint8_t* /*block*/) {}
};

// Boards with nothing beyond their power-on layout.
class NROM : public Mapper {};
class DEFAULT_MAPPER : public Mapper {};

}  // namespace NES
