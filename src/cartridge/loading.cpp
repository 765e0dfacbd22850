#include "cartridge/loading.h"

#include <cstdio>
#include <cstring>

#include "cartridge/banks.h"
#include "cartridge/rom.h"
#include "apu/apu.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"

namespace NES {

int64_t lastPrgBank(const ROM& rom, int64_t kib) { return rom.prgSize / 1024 - kib; }

void copyPrgBank(CPU& cpu, uint16_t target, int64_t kib, size_t length) {
    const ROM& rom = *cpu.rom;
    copyBank(cpu.memory + target, sizeof cpu.memory - target, rom.prgData.get(), rom.prgSize, kib, length);
}

void copyChrBank(PPU& ppu, uint16_t target, int64_t kib, size_t length) {
    const ROM& rom = *ppu.rom;
    copyBank(ppu.vram + target, 0x2000 - size_t{target}, rom.chrSource(), rom.chrSourceSize(), kib, length);
}

int Mapper::batteryStores(CPU& cpu, BatteryStore* stores) {
    if (!cpu.rom->hasBattery) return 0;
    stores[0] = BatteryStore{"ram", cpu.memory + kBatteryStart, kBatterySize};
    return 1;
}

void loadCartridgeIntoCpu(CPU& cpu, ROM& rom, const BatteryLoader& loadBattery) {
    std::memset(cpu.memory, 0, sizeof cpu.memory);
    cpu.rom = &rom;
    Mapper& board = *rom.mapper;
    cpu.prgMirror = board.mirrorsPrg(rom);
    cpu.mapperReads = board.has(kServesCpuReads);
    cpu.boardLowRegisters = board.has(kRegistersBelow8000);
    cpu.boardSound = board.has(kExpansionAudio);
    if (cpu.apu) cpu.apu->expansionSound = cpu.boardSound ? board.expansionSound() : nullptr;
    cpu.boardRegisterReads = board.has(kServesRegisterReads);
    cpu.mapReadPages();
    board.prepare(rom);
    if (loadBattery) {
        BatteryStore stores[kMaxBatteryStores];
        const int count = board.batteryStores(cpu, stores);
        for (int i = 0; i < count; ++i) loadBattery(stores[i].file, stores[i].bytes, stores[i].size);
    }
    board.placePrgBanks(cpu);
}

void loadCartridgeIntoPpu(PPU& ppu, ROM& rom) {
    ppu.rom = &rom;
    ppu.mirroring = rom.mirroring;
    Mapper& board = *rom.mapper;
    ppu.mapper = &board;
    const bool raisesIrq = board.has(kRaisesIrq);
    // The hardware model clocks an A12 counter from the PPU's fetches, not
    // from a watch dot.
    ppu.boardWatchesA12 = ppu.hardware && board.has(kCountsA12);
    ppu.boardWatchesBus = board.has(kWatchesPpuBus) && !ppu.boardWatchesA12;
    ppu.boardWatchDot = ppu.boardWatchesBus ? board.ppuWatchDot : -1;
    ppu.boardIrqAtWatch = ppu.boardWatchesBus && raisesIrq;
    ppu.boardCountsDots = board.has(kCountsDots);
    ppu.boardIrqFromDots = ppu.boardCountsDots && raisesIrq;
    ppu.boardWatchesFetches = board.has(kWatchesTileFetches);
    ppu.boardSpritePatterns = board.has(kSpritePatterns);
    ppu.boardSpriteChr = ppu.vram;
    ppu.boardTiles = false;
    ppu.context = MapperContext{ppu.cpu, &ppu, ppu.cpu->apu};
    // CHR ROM takes no $2007 writes (in the hardware model); TQROM has CHR
    // RAM beside its ROM, which an iNES 1.0 header cannot announce.
    ppu.chrWritable = rom.chrSize == 0 || rom.chrRamSize > 0 || board.mapperNumber == 119;
    if (rom.chrSize > 0) {
        copyChrBank(ppu, 0, ppu.chrBank, 0x2000);
    } else {
        if (!rom.quiet) std::printf("CHR-RAM Copied.\n");
        rom.chrRam = ppu.vram;
    }
    board.placeChrBanks(ppu);
}

}  // namespace NES
