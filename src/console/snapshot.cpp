// In-memory snapshots of the whole machine: a 16-byte header (magic, format
// version, the cartridge's identity), then one record per component, each
// field written little-endian in its own width.
//
// Header: "QSNP", format version (uint32), FNV-1a 64 hash of the cartridge
// (uint64). Records: CPU (with the joypads), PPU, APU, mapper, each listed
// next to its unit (cpu/cpu_state.cpp, ppu/ppu_state.cpp, apu/apu_state.cpp);
// here they are strung together, with the rules between them.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cartridge/cnrom.h"
#include "cartridge/mmc1.h"
#include "cartridge/mmc3.h"
#include "cartridge/ntdec2722.h"
#include "cartridge/uxrom.h"
#include "console/nes_unit.h"
#include "console/snapshot.h"

namespace NES {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'S', 'N', 'P'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderSize = 16;

// The longest an instruction can take, in CPU cycles: the PPU and APU lag
// the CPU by at most that between two of its steps.
constexpr int64_t kMaxStepCycles = 255;

// Where the three units' cycle counters sit in the records, for the rules
// between records. No field of the CPU, PPU and APU records depends on the
// cartridge, so the places are the same for every console.
struct ClockPlaces {
    size_t cpu = 0, ppu = 0, apu = 0;
};

ClockPlaces findClocks(NESUnit& unit) {
    std::vector<StateFields::Field> fields;
    StateFields io(fields);
    unit.cpu->fields(io);
    unit.ppu->fields(io);
    unit.apu->fields(io);
    ClockPlaces places;
    for (const StateFields::Field& field : fields) {
        if (field.at == &unit.cpu->cycles) places.cpu = field.position;
        if (field.at == &unit.ppu->totalCycles) places.ppu = field.position;
        if (field.at == &unit.apu->apuCycles) places.apu = field.position;
    }
    return places;
}

// The mapper's own registers. Its banks are already in the memory images.
void mapperRecord(StateFields& io, Mapper& mapper) {
    if (auto* m = dynamic_cast<UxROM*>(&mapper)) {
        io.number("uxrom.selectedBank", m->selectedBank);
    } else if (auto* c = dynamic_cast<CNROM*>(&mapper)) {
        io.number("cnrom.selectedBank", c->selectedBank);
    } else if (auto* m1 = dynamic_cast<MMC1*>(&mapper)) {
        io.number("mmc1.prgMode", m1->prgMode, uint8_t{0}, uint8_t{3});
        io.number("mmc1.chrMode", m1->chrMode, uint8_t{0}, uint8_t{1});
        io.number("mmc1.shiftRegister", m1->shiftRegister);
        io.number("mmc1.lastValue", m1->lastValue);
    } else if (auto* m3 = dynamic_cast<MMC3*>(&mapper)) {
        io.number("mmc3.bankSelect", m3->bankSelect);
        io.number("mmc3.appliedSelect", m3->appliedSelect);
        io.number("mmc3.prgRamWriteProtect", m3->prgRamWriteProtect, uint8_t{0}, uint8_t{1});
        io.number("mmc3.prgRamEnable", m3->prgRamEnable, uint8_t{0}, uint8_t{1});
        io.number("mmc3.irqEnabled", m3->irqEnabled, uint8_t{0}, uint8_t{1});
        io.number("mmc3.reserved16", m3->reserved16);
        io.number("mmc3.irqCounter", m3->irqCounter, -1, 255);
        io.number("mmc3.irqLatch", m3->irqLatch);
        io.number("mmc3.reserved[0]", m3->reserved[0]);
        io.number("mmc3.reserved[1]", m3->reserved[1]);
    } else if (auto* n = dynamic_cast<NTDEC2722*>(&mapper)) {
        io.number("ntdec2722.irqCounter", n->irqCounter, uint16_t{1}, uint16_t{0x3000});
        io.flag("ntdec2722.irqEnabled", n->irqEnabled);
    }
    // NROM and unknown boards keep nothing of their own.
}

void machineRecords(StateFields& io, NESUnit& unit) {
    unit.cpu->fields(io);
    unit.ppu->fields(io);
    unit.apu->fields(io);
    mapperRecord(io, *unit.rom->mapper);
    if (io.mode() != StateFields::Mode::Check) return;
    static const ClockPlaces places = findClocks(unit);
    const int64_t cpuCycles = io.savedAt<int64_t>(places.cpu);
    const uint64_t ppuCycles = io.savedAt<uint64_t>(places.ppu);
    const int64_t apuCycles = io.savedAt<int64_t>(places.apu);
    // Between two steps the PPU and APU have caught up with the CPU; in a
    // frame callback the PPU may still owe the dots of the step's remainder.
    const int64_t ppuLag = 3 * cpuCycles - static_cast<int64_t>(ppuCycles);
    io.require(ppuLag >= 0 && ppuLag <= 3 * kMaxStepCycles, [&] {
        return "ppu.totalCycles " + std::to_string(ppuCycles) + " against cpu.cycles " + std::to_string(cpuCycles) +
               " (the PPU runs 3 dots per CPU cycle, at most " + std::to_string(3 * kMaxStepCycles) + " behind)";
    });
    const int64_t apuLag = cpuCycles - 2 * apuCycles;
    io.require(apuLag >= -1 && apuLag <= 2 * kMaxStepCycles, [&] {
        return "apu.apuCycles " + std::to_string(apuCycles) + " against cpu.cycles " + std::to_string(cpuCycles) +
               " (the APU runs 1 cycle per 2 CPU cycles)";
    });
}

void putHeader(uint8_t* out, uint64_t cartridge) {
    std::memcpy(out, kMagic, 4);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(kFormatVersion >> (8 * i));
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(cartridge >> (8 * i));
}

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    for (int shift = 60; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    return text;
}

// FNV-1a, 64 bits.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

}  // namespace
}  // namespace NES

void NESUnit::learnSnapshotFacts() {
    std::call_once(snapshotFactsLearnt, [this] {
        // The header, trainer and ROM data never change after loading.
        uint64_t hash = 0xCBF29CE484222325ull;
        hash = NES::fnv1a(hash, rom->header, sizeof rom->header);
        hash = NES::fnv1a(hash, rom->trainer, sizeof rom->trainer);
        hash = NES::fnv1a(hash, rom->prgData.get(), static_cast<size_t>(rom->prgSize));
        hash = NES::fnv1a(hash, rom->chrData.get(), static_cast<size_t>(rom->chrSize));
        cartridgeHash = hash;
        NES::StateFields io(NES::StateFields::Mode::Measure, nullptr, nullptr);
        NES::machineRecords(io, *this);
        snapshotBytes = NES::kHeaderSize + io.position();
    });
}

size_t NESUnit::snapshotSize() {
    learnSnapshotFacts();
    return snapshotBytes;
}

void NESUnit::snapshot(uint8_t* out) {
    learnSnapshotFacts();
    NES::putHeader(out, cartridgeHash);
    betweenSteps([&] {
        NES::StateFields io(NES::StateFields::Mode::Save, out + NES::kHeaderSize, nullptr);
        NES::machineRecords(io, *this);
    });
}

void NESUnit::checkSnapshot(const uint8_t* data, size_t size) {
    using NES::kHeaderSize;
    learnSnapshotFacts();
    if (size < kHeaderSize)
        throw std::invalid_argument("snapshot is " + std::to_string(size) + " bytes, shorter than its " +
                                    std::to_string(kHeaderSize) + "-byte header");
    if (std::memcmp(data, NES::kMagic, 4) != 0)
        throw std::invalid_argument("not a quarnel snapshot: it does not begin with 'QSNP'");
    uint32_t version = 0;
    for (int i = 0; i < 4; ++i) version |= uint32_t{data[4 + i]} << (8 * i);
    if (version != NES::kFormatVersion)
        throw std::invalid_argument("snapshot format version " + std::to_string(version) +
                                    " cannot be restored: this quarnel reads version " +
                                    std::to_string(NES::kFormatVersion));
    uint64_t cartridge = 0;
    for (int i = 0; i < 8; ++i) cartridge |= uint64_t{data[8 + i]} << (8 * i);
    if (cartridge != cartridgeHash)
        throw std::invalid_argument("snapshot is of another cartridge (cartridge hash " + NES::hex(cartridge) +
                                    ", this console's is " + NES::hex(cartridgeHash) + ")");
    if (size != snapshotBytes)
        throw std::invalid_argument("snapshot is " + std::to_string(size) + " bytes, expected " +
                                    std::to_string(snapshotBytes) + " for this cartridge");
    NES::StateFields io(NES::StateFields::Mode::Check, nullptr, data + kHeaderSize);
    NES::machineRecords(io, *this);
}

void NESUnit::restore(const uint8_t* data, size_t size) {
    // Everything is checked before the first field is written.
    checkSnapshot(data, size);
    betweenSteps([&] {
        const int64_t before = cpu->cycles;
        NES::StateFields io(NES::StateFields::Mode::Load, nullptr, data + NES::kHeaderSize);
        NES::machineRecords(io, *this);
        // A snapshot taken in a frame callback can owe the PPU the rest of
        // its step: run those dots now, before the CPU's next instruction,
        // as the step that took it did.
        const uint64_t due = 3 * static_cast<uint64_t>(cpu->cycles);
        while (ppu->totalCycles < due) ppu->run(due);
        // The run thread paces by the cycles it has run since start.
        cyclesAtStart += cpu->cycles - before;
    });
}
