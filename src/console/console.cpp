// Building the console: the units made, wired together and handed the
// cartridge, then the CPU's reset sequence.
#include "console/console.h"

namespace NES {

namespace {

MachineOptions resolved(MachineOptions options, const ROM& rom) {
    // The standard model is timed for NTSC only.
    if (!options.regionChosen && rom.isNES20 && options.accuracy == Accuracy::Hardware) {
        // NES 2.0 timing: 1 PAL, 3 Dendy; 0 NTSC and 2 (multiple) run as NTSC.
        if (rom.timing == 1) options.region = Region::Pal;
        else if (rom.timing == 3) options.region = Region::Dendy;
    }
    return options;
}

// The 2 KiB of internal RAM as the console powers on: zeros for seed 0,
// else splitmix64's bytes from the seed (the real chips come up with a
// pattern of their own; a seed lets a program's dependence on it be tried
// while every run stays repeatable).
void fillPowerOnRam(CPU& cpu, uint64_t seed) {
    if (seed == 0) return;
    uint64_t state = seed;
    for (int i = 0; i < 0x800; i += 8) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (int k = 0; k < 8; ++k) cpu.memory[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
}

}  // namespace

Console::Console(std::unique_ptr<ROM> cartridge, int32_t clockSpeed, const BatteryLoader& loadBattery,
                 const MachineOptions& options)
    : rom(std::move(cartridge)), machine(resolved(options, *rom)) {
    frameCallback = std::make_shared<const FrameCallback>([] {});
    cpu = std::make_unique<CPU>();
    ppu = std::make_unique<PPU>(cpu.get());
    // 0 or less means unlimited: the largest clock, at which pacing never waits.
    cpu->clockSpeed = clockSpeed > 0 ? clockSpeed : 2147483647;
    // The default clock is the region's: a PAL or Dendy console paced at
    // its own rate shows its 50 frames a second, and its sound is sampled
    // from its own CPU clock.
    if (clockSpeed == kDefaultClockSpeed && hardware()) {
        if (machine.region == Region::Pal) cpu->clockSpeed = kPalClockSpeed;
        else if (machine.region == Region::Dendy) cpu->clockSpeed = kDendyClockSpeed;
    }
    cpu->quiet = rom->quiet;
    apu = std::make_unique<APU>();
    cpu->apu = apu.get();
    apu->cpu = cpu.get();
    // At least 1: the sample clock divides by it, also for a 1 Hz CPU.
    apu->cyclesPerSecond = cpu->clockSpeed / 2 > 0 ? cpu->clockSpeed / 2 : 1;
    apu->sampleRate = 44100;
    cpu->hardware = ppu->hardware = apu->hardware = hardware();
    if (hardware()) {
        // The hardware APU counts its samples' cycles in CPU cycles.
        apu->cyclesPerSecond = cpu->clockSpeed;
        apu->hardwarePowerOn(static_cast<int>(machine.region));
        ppu->hardwarePowerOn();
        ppu->hardwareRegion(static_cast<int>(machine.region));
        cpu->palClock = machine.region == Region::Pal;
    }
    loadCartridgeIntoCpu(*cpu, *rom, loadBattery);
    loadCartridgeIntoPpu(*ppu, *rom);
    fillPowerOnRam(*cpu, machine.ramSeed);
    cpu->reset();
    if (hardware()) powerOnHardware();
    learnSnapshotFacts();
}

}  // namespace NES
