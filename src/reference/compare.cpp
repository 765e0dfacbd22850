// Test oracle, built only into the test module: the literal unit step, and
// the comparison of two units field by field, walking the records each unit
// lists (console/snapshot.h, as places in the unit) and naming the first
// field that differs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cartridge/board_fields.h"
#include "state/state_fields.h"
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

using Field = StateFields::Field;

// Each unit's record as places in its unit, listed once.
struct Layouts {
    RecordLayout<CPU> cpu;
    RecordLayout<PPU> ppu;
    RecordLayout<APU> apu;
    explicit Layouts(NESUnit& unit) : cpu(*unit.cpu), ppu(*unit.ppu), apu(*unit.apu) {}
};

// Listed once per model: the hardware model's records hold fields of their
// own.
const Layouts& layoutsOf(NESUnit& unit) {
    if (unit.hardware()) {
        static const Layouts hardwareLayouts(unit);
        return hardwareLayouts;
    }
    static const Layouts standardLayouts(unit);
    return standardLayouts;
}

// Number `i` of a field whose numbers start at `data`, as the bits of a
// 64-bit integer.
uint64_t bitsOf(const Field& field, const void* data, size_t i) {
    const uint8_t* at = static_cast<const uint8_t*>(data) + i * field.width;
    switch (field.width) {
        case 1:
            return field.kind == StateFields::Kind::Signed ? uint64_t(int64_t(*reinterpret_cast<const int8_t*>(at)))
                                                           : *at;
        case 2: {
            uint16_t u;
            std::memcpy(&u, at, 2);
            return field.kind == StateFields::Kind::Signed ? uint64_t(int64_t(int16_t(u))) : u;
        }
        case 4: {
            uint32_t u;
            std::memcpy(&u, at, 4);
            return field.kind == StateFields::Kind::Signed ? uint64_t(int64_t(int32_t(u))) : u;
        }
        default: {
            uint64_t u;
            std::memcpy(&u, at, 8);
            return u;
        }
    }
}

std::string show(const Field& field, uint64_t bits) {
    switch (field.kind) {
        case StateFields::Kind::Signed: return std::to_string(static_cast<int64_t>(bits));
        case StateFields::Kind::Real: {
            float value;
            const uint32_t low = static_cast<uint32_t>(bits);
            std::memcpy(&value, &low, 4);
            std::ostringstream out;
            out << value;
            return out.str();
        }
        default: return std::to_string(bits);
    }
}

// A sprite counter that has run 9 below zero has done its work for the line:
// from there on its exact value changes nothing.
int64_t settledSpriteX(uint64_t bits) { return std::max(static_cast<int64_t>(bits), int64_t{-9}); }

class Comparison {
public:
    Comparison(NESUnit& fast, bool withPpu) : fastUnit_(fast), withPpu_(withPpu) {}

    // The fields of a record whose use bits, masked by `mask`, are `want`.
    template <typename Unit>
    void record(const RecordLayout<Unit>& layout, Unit& fast, Unit& literal, uint8_t mask, uint8_t want) {
        const std::vector<Field>& fields = layout.fields();
        for (size_t k = 0; k < fields.size() && found_.empty(); ++k)
            if ((fields[k].use & mask) == want) field(fields[k], layout.in(fast, k), layout.in(literal, k));
    }
    // One value, such as a board register.
    void value(const std::string& name, int64_t fast, int64_t literal) {
        if (found_.empty() && fast != literal) report(name, std::to_string(fast), std::to_string(literal));
    }
    template <typename T>
    void array(const char* name, const T* fast, const T* literal, size_t count) {
        if (!found_.empty() || std::memcmp(fast, literal, count * sizeof(T)) == 0) return;
        for (size_t i = 0; i < count; ++i) {
            if (fast[i] == literal[i]) continue;
            report(name + ("[" + std::to_string(i) + "]"), std::to_string(+fast[i]), std::to_string(+literal[i]));
            return;
        }
    }
    const std::string& found() const { return found_; }

private:
    void field(const Field& f, const void* fast, const void* literal) {
        if (f.count == 1) {
            uint64_t a = bitsOf(f, fast, 0), b = bitsOf(f, literal, 0);
            if (a == b) return;
            std::string name = f.name;
            if (f.index >= 0) name += "[" + std::to_string(f.index) + "]";
            if (f.index >= 0 && std::strcmp(f.name, "ppu.spriteX") == 0) {
                if (settledSpriteX(a) == settledSpriteX(b)) return;
                a = static_cast<uint64_t>(settledSpriteX(a));
                b = static_cast<uint64_t>(settledSpriteX(b));
                name += " (from -9 on: -9)";
            }
            report(name, show(f, a), show(f, b));
            return;
        }
        // PPUSTATUS is kept in CPU memory by the PPU: left out with it.
        const size_t skip = !withPpu_ && fast == fastUnit_.cpu->memory ? 0x2002 : f.count;
        const uint8_t* a = static_cast<const uint8_t*>(fast);
        const uint8_t* b = static_cast<const uint8_t*>(literal);
        const size_t width = f.width;
        if (skip == f.count) {
            if (std::memcmp(a, b, f.count * width) == 0) return;
        } else if (std::memcmp(a, b, skip * width) == 0 &&
                   std::memcmp(a + (skip + 1) * width, b + (skip + 1) * width, (f.count - skip - 1) * width) == 0) {
            return;
        }
        for (size_t i = 0; i < f.count; ++i) {
            if (i == skip || std::memcmp(a + i * width, b + i * width, width) == 0) continue;
            report(f.name + ("[" + std::to_string(i) + "]"), show(f, bitsOf(f, a, i)), show(f, bitsOf(f, b, i)));
            return;
        }
    }
    void report(const std::string& name, const std::string& fast, const std::string& literal) {
        found_ = name + ": " + fast + " (fast) != " + literal + " (literal)";
    }

    NESUnit& fastUnit_;
    bool withPpu_;
    std::string found_;
};

}  // namespace

std::string firstDifference(NESUnit& fastUnit, NESUnit& literalUnit, bool picture, bool audio, bool withPpu) {
    const Layouts& layouts = layoutsOf(fastUnit);
    CPU &fc = *fastUnit.cpu, &lc = *literalUnit.cpu;
    PPU &fp = *fastUnit.ppu, &lp = *literalUnit.ppu;
    APU &fa = *fastUnit.apu, &la = *literalUnit.apu;
    Comparison cmp(fastUnit, withPpu);
    using Use = StateFields::Use;
    const uint8_t mask = Use::kCompared | Use::kPicture;
    // The state first: registers, counters, memories, sprite line state.
    cmp.record(layouts.cpu, fc, lc, mask, Use::kCompared);
    if (withPpu) cmp.record(layouts.ppu, fp, lp, mask, Use::kCompared);
    if (audio) cmp.record(layouts.apu, fa, la, mask, Use::kCompared);
    if (withPpu) {  // a dot hook may count in the mapper
        uint8_t fastBlock[kStateBlockSize] = {}, literalBlock[kStateBlockSize] = {};
        fastUnit.rom->mapper->writeStateBlock(MapperContext{fastUnit.cpu.get(), fastUnit.ppu.get(), fastUnit.apu.get()},
                                              fastBlock);
        literalUnit.rom->mapper->writeStateBlock(
            MapperContext{literalUnit.cpu.get(), literalUnit.ppu.get(), literalUnit.apu.get()}, literalBlock);
        // A board's sound chip is stepped with the lagging APU: its fields
        // are APU state, compared where the APU is. The slot block holds
        // them too, so it is compared there as well; without the APU the
        // board's other registers are still compared one by one below.
        ExpansionSound* const sound = fastUnit.rom->mapper->expansionSound();
        if (audio || sound == nullptr) cmp.array("mapper state block", fastBlock, literalBlock, kStateBlockSize);
        std::set<std::string> soundNames;
        if (sound != nullptr && !audio) {
            BoardFields soundFields;
            sound->fields(soundFields);
            for (const BoardFields::Field& field : soundFields.list()) soundNames.insert(field.name);
        }
        // Every register, also those a slot block leaves out (the NTDEC 2722
        // counter, which the fast PPU moves a run at a time).
        BoardFields fastFields, literalFields;
        fastUnit.rom->mapper->fields(fastFields);
        literalUnit.rom->mapper->fields(literalFields);
        const std::vector<BoardFields::Field>& fast = fastFields.list();
        const std::vector<BoardFields::Field>& literal = literalFields.list();
        for (size_t i = 0; i < fast.size() && i < literal.size(); ++i)
            if (soundNames.count(fast[i].name) == 0) cmp.value(fast[i].name, fast[i].value, literal[i].value);
    }
    // Then the picture and the samples.
    if (picture && withPpu) {
        cmp.record(layouts.ppu, fp, lp, mask, mask);
        if (audio) cmp.record(layouts.apu, fa, la, mask, mask);
    }
    return cmp.found();
}

}  // namespace reference
}  // namespace NES
