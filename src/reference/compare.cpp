// The literal unit step, and the field-by-field comparison of two units.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cartridge/board_fields.h"
#include "session/nes_unit.h"
#include "reference/reference.h"

namespace NES {
namespace reference {

void unitStep(NESUnit& unit) {
    CPU& c = *unit.cpu;
    APU& a = *unit.apu;
    PPU& p = *unit.ppu;
    referenceCpuStep(c);
    while (2 * a.apuCycles < c.cycles) apuCycle(a);
    while (p.totalCycles < 3 * static_cast<uint64_t>(c.cycles)) {
        if (ppuDot(p)) {
            const std::shared_ptr<const FrameCallback> callback = std::atomic_load(&unit.frameCallback);
            if (callback && *callback) (*callback)();
        }
    }
}

namespace {

class Comparison {
public:
    template <typename T>
    void value(const char* name, T fast, T literal) {
        if (!found_.empty() || fast == literal) return;
        std::ostringstream out;
        out << name << ": " << +fast << " (fast) != " << +literal << " (literal)";
        found_ = out.str();
    }
    template <typename T>
    void array(const char* name, const T* fast, const T* literal, size_t count) {
        if (!found_.empty() || std::memcmp(fast, literal, count * sizeof(T)) == 0) return;
        for (size_t i = 0; i < count; ++i) {
            if (fast[i] == literal[i]) continue;
            std::ostringstream out;
            out << name << "[" << i << "]: " << +fast[i] << " (fast) != " << +literal[i] << " (literal)";
            found_ = out.str();
            return;
        }
    }
    const std::string& found() const { return found_; }

private:
    std::string found_;
};

// A sprite counter that has run 9 below zero has done its work for the line:
// from there on its exact value changes nothing.
int32_t settledSpriteX(int32_t x) { return std::max(x, -9); }

}  // namespace

std::string firstDifference(NESUnit& fastUnit, NESUnit& literalUnit, bool picture, bool audio, bool withPpu) {
    Comparison cmp;
#define SAME(unit, field) cmp.value(#unit "." #field, fastUnit.unit->field, literalUnit.unit->field)
#define SAME_ARRAY(unit, field, count) \
    cmp.array(#unit "." #field, &fastUnit.unit->field[0], &literalUnit.unit->field[0], count)
    const CPU& fc = *fastUnit.cpu;
    const CPU& lc = *literalUnit.cpu;
    SAME(cpu, PC); SAME(cpu, A); SAME(cpu, X); SAME(cpu, Y); SAME(cpu, SP); SAME(cpu, P);
    SAME(cpu, cycles); SAME(cpu, instrLength); SAME(cpu, nmiSample); SAME(cpu, irqPending);
    SAME(cpu, nmiPrevious); SAME(cpu, controllerStrobe); SAME(cpu, uxromBank);
    SAME_ARRAY(cpu, controllerShift, 2);
    if (withPpu) {
        SAME_ARRAY(cpu, memory, 65536);
    } else {
        // PPUSTATUS is kept in memory by the PPU.
        cmp.array("cpu.memory", &fc.memory[0], &lc.memory[0], 0x2002);
        cmp.array("cpu.memory from $2003, at", &fc.memory[0x2003], &lc.memory[0x2003], 0x10000 - 0x2003);
    }

    if (withPpu) {
    SAME(ppu, totalCycles); SAME(ppu, frameCount); SAME(ppu, scanline); SAME(ppu, cycle);
    SAME(ppu, mirroring); SAME(ppu, vblank); SAME(ppu, chrBank); SAME(ppu, suppressVblank);
    SAME(ppu, nmiPending); SAME(ppu, suppressNmi); SAME(ppu, renderingEnabled);
    SAME(ppu, v); SAME(ppu, t); SAME(ppu, x); SAME(ppu, w); SAME(ppu, oamAddr);
    SAME(ppu, ntAddr); SAME(ppu, atAddr); SAME(ppu, patternLow); SAME(ppu, patternHigh);
    SAME(ppu, readBuffer); SAME(ppu, fineXCounter); SAME(ppu, renderDone);
    SAME(ppu, evalIndex); SAME(ppu, evalByte); SAME(ppu, evalDone); SAME(ppu, spritesFound);
    SAME(ppu, lineSpriteCount); SAME(ppu, spriteActive); SAME(ppu, sprite0Found); SAME(ppu, sprite0OnLine);
    SAME_ARRAY(ppu, secondaryOam, 32);
    SAME_ARRAY(ppu, lineSprites, 32);
    SAME_ARRAY(ppu, nextSpriteX, 8);
    SAME_ARRAY(ppu, spriteColumn, 8);
    for (int i = 0; i < 8; ++i) {
        if (!cmp.found().empty()) break;
        int32_t a = settledSpriteX(fastUnit.ppu->spriteX[i]), b = settledSpriteX(literalUnit.ppu->spriteX[i]);
        const std::string name = "ppu.spriteX[" + std::to_string(i) + "] (from -9 on: -9)";
        cmp.value(name.c_str(), a, b);
    }
    SAME_ARRAY(ppu, oam, 256);
    SAME_ARRAY(ppu, vram, 16384);
    }

    if (audio) {
    SAME(apu, apuCycles); SAME(apu, frameCounterBase); SAME(apu, samplesProduced); SAME(apu, blockReady);
    SAME_ARRAY(apu, channelEnabled, 5); SAME_ARRAY(apu, lengthCounter, 4); SAME_ARRAY(apu, pulseOutput, 2);
    SAME_ARRAY(apu, pulseStep, 2); SAME_ARRAY(apu, pulseTimer, 2); SAME_ARRAY(apu, pulsePeriod, 2);
    SAME_ARRAY(apu, envelopeStart, 3); SAME_ARRAY(apu, envelopeDivider, 3); SAME_ARRAY(apu, envelopeDecay, 3);
    SAME_ARRAY(apu, sweepDivider, 2); SAME_ARRAY(apu, sweepReload, 2); SAME_ARRAY(apu, sweepMute, 2);
    SAME(apu, trianglePeriod); SAME(apu, triangleOutput); SAME(apu, triangleStep); SAME(apu, triangleTimer);
    SAME(apu, linearCounter); SAME(apu, linearReload); SAME(apu, noiseShift); SAME(apu, noiseOutput);
    SAME(apu, noiseTimer); SAME(apu, dmcLevel); SAME(apu, dmcSampleBuffer); SAME(apu, dmcControl);
    SAME(apu, dmcTimer); SAME(apu, dmcSilence); SAME(apu, dmcShift); SAME(apu, dmcBitsRemaining);
    SAME(apu, dmcBufferEmpty); SAME(apu, dmcSampleAddress); SAME(apu, dmcSampleLength); SAME(apu, dmcDirectLoad);
    SAME(apu, dmcCurrentAddress); SAME(apu, dmcBytesRemaining); SAME(apu, frameInterrupt);
    }
    if (withPpu) {  // a dot hook may count in the mapper
        uint8_t fastBlock[kStateBlockSize] = {}, literalBlock[kStateBlockSize] = {};
        fastUnit.rom->mapper->writeStateBlock(MapperContext{fastUnit.cpu.get(), fastUnit.ppu.get(), fastUnit.apu.get()},
                                              fastBlock);
        literalUnit.rom->mapper->writeStateBlock(
            MapperContext{literalUnit.cpu.get(), literalUnit.ppu.get(), literalUnit.apu.get()}, literalBlock);
        cmp.array("mapper state block", fastBlock, literalBlock, kStateBlockSize);
        // Every register, also those a slot block leaves out (the NTDEC 2722
        // counter, which the fast PPU moves a run at a time).
        BoardFields fastFields, literalFields;
        fastUnit.rom->mapper->fields(fastFields);
        literalUnit.rom->mapper->fields(literalFields);
        const std::vector<BoardFields::Field>& fast = fastFields.list();
        const std::vector<BoardFields::Field>& literal = literalFields.list();
        for (size_t i = 0; i < fast.size() && i < literal.size(); ++i)
            cmp.value(fast[i].name.c_str(), fast[i].value, literal[i].value);
    }
    if (picture && withPpu) {
        SAME_ARRAY(ppu, colorCache, 240 * 256);
        SAME_ARRAY(ppu, frameBuffer, 240 * 256 * 3);
        if (audio) {
            SAME_ARRAY(apu, writeBuffer, kBlockSamples);
            SAME_ARRAY(apu, completedBlock, kBlockSamples);
        }
    }
#undef SAME
#undef SAME_ARRAY
    return cmp.found();
}

}  // namespace reference
}  // namespace NES
