// In-memory snapshots of the whole machine: a 16-byte header (magic, format
// version, the cartridge's identity), then one record per component.
//
// Header: "QSNP", format version (uint16), the model (uint8: 0 standard,
// 1 hardware) and the region (uint8: 0 NTSC, 1 PAL, 2 Dendy), FNV-1a 64
// hash of the cartridge (uint64). A standard NTSC snapshot's bytes 4-7 are
// those of the earlier uint32 version 1. Records: CPU (with the joypads), PPU, APU, mapper, each listed
// next to its unit (cpu/cpu_state.cpp, ppu/ppu_state.cpp, apu/apu_state.cpp);
// here they are strung together, with the rules between them.
//
// Every number is written little-endian in its own width. Version 1 holds
// each memory block as it is, so every snapshot of a cartridge is as long;
// version 2, the one taken, holds them as console/snapshot_coder.h says
// (ROM and zero pages named, the pictures packed), and its length varies.
// Both are restored.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "console/console.h"
#include "console/snapshot_coder.h"
#include "state/state_fields.h"

namespace NES {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'S', 'N', 'P'};
constexpr uint32_t kFullFormat = 1;
constexpr uint32_t kCompactFormat = 2;
constexpr size_t kHeaderSize = 16;

// The longest an instruction can take, in CPU cycles: the PPU and APU lag
// the CPU by at most that between two of its steps.
constexpr int64_t kMaxStepCycles = 255;

void mapperRecord(StateFields& io, Mapper& mapper) { mapper.fields(io); }

void machineRecords(StateFields& io, Console& unit) {
    // The three units' cycle counters, as read, for the rules between records.
    int64_t cpuCycles = 0, ppuRead = 0, apuCycles = 0;
    io.watch(&unit.cpu->cycles, &cpuCycles);
    io.watch(&unit.ppu->totalCycles, &ppuRead);
    io.watch(&unit.apu->apuCycles, &apuCycles);
    unit.cpu->fields(io);
    unit.ppu->fields(io);
    unit.apu->fields(io);
    mapperRecord(io, *unit.rom->mapper);
    if (io.mode() != StateFields::Mode::Check) return;
    const uint64_t ppuCycles = static_cast<uint64_t>(ppuRead);
    // Between two steps the PPU and APU have caught up with the CPU; in a
    // frame callback the PPU may still owe the dots of the step's remainder.
    // On the PAL clock (hardware model) 16 dots per 5 CPU cycles: a step's
    // dots may then be one more.
    const CPU& cpu = *unit.cpu;
    const int64_t ppuLag = static_cast<int64_t>(cpu.dotAt(cpuCycles)) - static_cast<int64_t>(ppuCycles);
    const int64_t maxLag = static_cast<int64_t>(cpu.dotAt(kMaxStepCycles)) + (cpu.palClock ? 1 : 0);
    io.require(ppuLag >= 0 && ppuLag <= maxLag, [&] {
        return "ppu.totalCycles " + std::to_string(ppuCycles) + " against cpu.cycles " + std::to_string(cpuCycles) +
            " (the PPU runs " + (cpu.palClock ? "16 dots per 5 CPU cycles" : "3 dots per CPU cycle") + ", at most " +
            std::to_string(maxLag) + " behind)";
    });
    const int64_t apuLag = cpuCycles - 2 * apuCycles;
    io.require(apuLag >= -1 && apuLag <= 2 * kMaxStepCycles, [&] {
        return "apu.apuCycles " + std::to_string(apuCycles) + " against cpu.cycles " + std::to_string(cpuCycles) +
            " (the APU runs 1 cycle per 2 CPU cycles)";
    });
}

void putHeader(uint8_t* out, uint32_t version, uint64_t cartridge, const MachineOptions& machine) {
    std::memcpy(out, kMagic, 4);
    out[4] = static_cast<uint8_t>(version);
    out[5] = static_cast<uint8_t>(version >> 8);
    out[6] = static_cast<uint8_t>(machine.accuracy);
    out[7] = static_cast<uint8_t>(machine.region);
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

namespace NES {

PictureTime Console::pictureTime() const { return PictureTime{ppu->totalCycles, ppu->frameCount}; }

void Console::learnSnapshotFacts() {
    // The header, trainer and ROM data never change after loading.
    uint64_t hash = 0xCBF29CE484222325ull;
    hash = fnv1a(hash, rom->header, sizeof rom->header);
    hash = fnv1a(hash, rom->trainer, sizeof rom->trainer);
    hash = fnv1a(hash, rom->prgData.get(), static_cast<size_t>(rom->prgSize));
    hash = fnv1a(hash, rom->chrData.get(), static_cast<size_t>(rom->chrSize));
    cartridgeHash = hash;
    StateFields io(StateFields::Mode::Measure, nullptr, nullptr);
    machineRecords(io, *this);
    fullSnapshotBytes = kHeaderSize + io.position();
    coder = std::make_unique<SnapshotCoder>(rom->prgData.get(), static_cast<size_t>(rom->prgSize), rom->chrData.get(),
                                            static_cast<size_t>(rom->chrSize));
    StateFields bound(StateFields::Mode::Measure, nullptr, nullptr, coder.get(), 0);
    machineRecords(bound, *this);
    compactCapacity = kHeaderSize + bound.position();
}

size_t Console::saveSnapshot(uint8_t* out) {
    putHeader(out, kCompactFormat, cartridgeHash, machine);
    coder->begin(pictureTime());
    StateFields io(StateFields::Mode::Save, out + kHeaderSize, nullptr, coder.get(), 0);
    machineRecords(io, *this);
    return kHeaderSize + io.position();
}

void Console::saveFullSnapshot(uint8_t* out) {
    putHeader(out, kFullFormat, cartridgeHash, machine);
    StateFields io(StateFields::Mode::Save, out + kHeaderSize, nullptr);
    machineRecords(io, *this);
}

void Console::forgetSnapshotPictures() { coder->forget(); }

void Console::checkSnapshot(const uint8_t* data, size_t size) {
    if (size < kHeaderSize)
        throw std::invalid_argument("snapshot is " + std::to_string(size) + " bytes, shorter than its " +
                                    std::to_string(kHeaderSize) + "-byte header");
    if (std::memcmp(data, kMagic, 4) != 0)
        throw std::invalid_argument("not a quarnel snapshot: it does not begin with 'QSNP'");
    // Read as the uint32 it once was: a header this quarnel cannot take is
    // named by that word.
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= uint32_t{data[4 + i]} << (8 * i);
    const uint32_t version = word & 0xFFFF;
    if ((version != kFullFormat && version != kCompactFormat) || data[6] > 1 || data[7] > 2)
        throw std::invalid_argument("snapshot format version " + std::to_string(word) +
                                    " cannot be restored: this quarnel reads versions " + std::to_string(kFullFormat) +
                                    " and " + std::to_string(kCompactFormat) +
                                    " (with model 0-1 and region 0-2 above it)");
    const auto accuracy = static_cast<Accuracy>(data[6]);
    if (accuracy != machine.accuracy)
        throw std::invalid_argument(std::string("snapshot is of the \"") + accuracyName(accuracy) +
                                    "\" model; this console runs the \"" + accuracyName(machine.accuracy) +
                                    "\" model (accuracy=)");
    const auto region = static_cast<Region>(data[7]);
    if (region != machine.region)
        throw std::invalid_argument(std::string("snapshot is of a console timed for ") + regionName(region) +
                                    "; this one is timed for " + regionName(machine.region) + " (region=)");
    uint64_t cartridge = 0;
    for (int i = 0; i < 8; ++i) cartridge |= uint64_t{data[8 + i]} << (8 * i);
    if (cartridge != cartridgeHash)
        throw std::invalid_argument("snapshot is of another cartridge (cartridge hash " + hex(cartridge) +
                                    ", this console's is " + hex(cartridgeHash) + ")");
    if (version == kFullFormat) {
        if (size != fullSnapshotBytes)
            throw std::invalid_argument("snapshot is " + std::to_string(size) + " bytes, expected " +
                                        std::to_string(fullSnapshotBytes) + " for this cartridge");
        StateFields io(StateFields::Mode::Check, nullptr, data + kHeaderSize);
        machineRecords(io, *this);
        return;
    }
    // Compact: the records say how long they are, and must fill the rest.
    coder->begin(pictureTime());
    StateFields io(StateFields::Mode::Check, nullptr, data + kHeaderSize, coder.get(), size - kHeaderSize);
    try {
        machineRecords(io, *this);
    } catch (const SnapshotCutShort& cut) {
        throw std::invalid_argument("snapshot is " + std::to_string(size) +
                                    " bytes, too short for its records: " + cut.what());
    }
    if (io.position() != size - kHeaderSize)
        throw std::invalid_argument("snapshot is " + std::to_string(size) + " bytes; its header and records end at " +
                                    std::to_string(kHeaderSize + io.position()));
}

bool Console::snapshotMachine(const uint8_t* data, size_t size, MachineOptions& out) {
    if (size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0 || data[6] > 1 || data[7] > 2) return false;
    out.accuracy = static_cast<Accuracy>(data[6]);
    out.region = static_cast<Region>(data[7]);
    out.regionChosen = true;
    return true;
}

void Console::loadSnapshot(const uint8_t* data, size_t size) {
    if (data[4] == kFullFormat) {
        StateFields io(StateFields::Mode::Load, nullptr, data + kHeaderSize);
        machineRecords(io, *this);
        coder->forget();
    } else {
        coder->begin(pictureTime());
        StateFields io(StateFields::Mode::Load, nullptr, data + kHeaderSize, coder.get(), size - kHeaderSize);
        machineRecords(io, *this);
        coder->loaded(pictureTime());
    }
    // A snapshot taken in a frame callback can owe the PPU the rest of its
    // step: run those dots now, before the CPU's next instruction, as the
    // step that took it did.
    const uint64_t due = cpu->dotAt(cpu->cycles);
    while (ppu->totalCycles < due) ppu->runModel(due);
}

void Console::restoreSnapshot(const uint8_t* data, size_t size) {
    checkSnapshot(data, size);
    loadSnapshot(data, size);
}

}  // namespace NES
