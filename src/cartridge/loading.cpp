#include "cartridge/loading.h"

#include <cstdio>
#include <cstring>

#include "cartridge/banks.h"
#include "cartridge/battery.h"
#include "cartridge/rom.h"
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

void mapPrgBanks(CPU& cpu) {
    const ROM& rom = *cpu.rom;
    switch (rom.mapper->mapperNumber) {
        case 0:
        case 3: copyPrgBank(cpu, 0x8000, 0, 0x8000); break;
        case 1:
            copyPrgBank(cpu, 0x8000, 0, 0x4000);
            copyPrgBank(cpu, 0xC000, lastPrgBank(rom, 16), 0x4000);
            break;
        case 2:
            copyPrgBank(cpu, 0x8000, cpu.uxromBank, 0x4000);
            copyPrgBank(cpu, 0xC000, lastPrgBank(rom, 16), 0x4000);
            break;
        case 4: copyPrgBank(cpu, 0xC000, lastPrgBank(rom, 16), 0x4000); break;
        case 40:
            copyPrgBank(cpu, 0x6000, 48, 0x2000);
            copyPrgBank(cpu, 0x8000, 32, 0x2000);
            copyPrgBank(cpu, 0xA000, 40, 0x2000);
            copyPrgBank(cpu, 0xE000, 56, 0x2000);
            break;
        default: break;  // unknown boards get no PRG at all
    }
}

int loadCartridgeIntoCpu(CPU& cpu, ROM& rom) {
    std::memset(cpu.memory, 0, sizeof cpu.memory);
    cpu.rom = &rom;
    const int number = rom.mapper->mapperNumber;
    cpu.prgMirror = (number == 0 || number == 3) && rom.prgSize >= 0x4000 && rom.prgSize < 0x8000;
    cpu.mapperReads = rom.mapper->hasReadHook;
    cpu.mapReadPages();
    int error = 0;
    if (rom.hasBattery) error = loadBatteryRam(cpu);
    mapPrgBanks(cpu);
    return error;
}

void loadCartridgeIntoPpu(PPU& ppu, ROM& rom) {
    ppu.rom = &rom;
    ppu.mirroring = rom.mirroring;
    ppu.mapper = rom.mapper.get();
    ppu.context = MapperContext{ppu.cpu, &ppu, ppu.cpu->apu};
    if (rom.chrSize > 0) {
        copyChrBank(ppu, 0, ppu.chrBank, 0x2000);
    } else {
        std::printf("CHR-RAM Copied.\n");
        rom.chrRam = ppu.vram;
    }
}

}  // namespace NES
