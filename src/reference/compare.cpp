// Test oracle, built only into the test module: the literal unit step, and
// the comparison of two units field by field, walking the records each unit
// lists (console/snapshot.h) and naming the first field that differs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "console/nes_unit.h"
#include "console/snapshot.h"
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

// The CPU, PPU and APU records of a unit, listed in that order.
struct Listing {
    std::vector<Field> fields;
    size_t ppuFrom = 0, apuFrom = 0;

    void of(NESUnit& unit) {
        fields.clear();
        StateFields io(fields);
        unit.cpu->fields(io);
        ppuFrom = fields.size();
        unit.ppu->fields(io);
        apuFrom = fields.size();
        unit.apu->fields(io);
    }
};

// Number `i` of a field, as the bits of a 64-bit integer.
uint64_t bitsOf(const Field& field, size_t i) {
    const uint8_t* at = static_cast<const uint8_t*>(field.at) + i * field.width;
    switch (field.width) {
        case 1: return field.kind == StateFields::Kind::Signed ? uint64_t(int64_t(*reinterpret_cast<const int8_t*>(at)))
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

    // Fields `from` to `to` of both listings whose use bits, masked by
    // `mask`, are `want`.
    void fields(const Listing& fast, const Listing& literal, size_t from, size_t to, uint8_t mask, uint8_t want) {
        for (size_t k = from; k < to && found_.empty(); ++k) {
            const Field& f = fast.fields[k];
            if ((f.use & mask) == want) field(f, literal.fields[k]);
        }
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
    void field(const Field& fast, const Field& literal) {
        if (fast.count == 1) {
            uint64_t a = bitsOf(fast, 0), b = bitsOf(literal, 0);
            std::string name = fast.name;
            if (fast.index >= 0) name += "[" + std::to_string(fast.index) + "]";
            if (fast.index >= 0 && std::strcmp(fast.name, "ppu.spriteX") == 0) {
                if (settledSpriteX(a) == settledSpriteX(b)) return;
                a = static_cast<uint64_t>(settledSpriteX(a));
                b = static_cast<uint64_t>(settledSpriteX(b));
                name += " (from -9 on: -9)";
            }
            if (a != b) report(name, show(fast, a), show(fast, b));
            return;
        }
        // PPUSTATUS is kept in CPU memory by the PPU: left out with it.
        const size_t skip = !withPpu_ && fast.at == fastUnit_.cpu->memory ? 0x2002 : fast.count;
        const uint8_t* a = static_cast<const uint8_t*>(fast.at);
        const uint8_t* b = static_cast<const uint8_t*>(literal.at);
        const size_t width = fast.width;
        if (skip == fast.count) {
            if (std::memcmp(a, b, fast.count * width) == 0) return;
        } else if (std::memcmp(a, b, skip * width) == 0 &&
                   std::memcmp(a + (skip + 1) * width, b + (skip + 1) * width, (fast.count - skip - 1) * width) == 0) {
            return;
        }
        for (size_t i = 0; i < fast.count; ++i) {
            if (i == skip || std::memcmp(a + i * width, b + i * width, width) == 0) continue;
            report(fast.name + ("[" + std::to_string(i) + "]"), show(fast, bitsOf(fast, i)),
                   show(fast, bitsOf(literal, i)));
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
    // Listed afresh each time (a unit's fields do not move, but the units
    // compared may change from call to call), into storage kept between calls.
    thread_local Listing fast, literal;
    fast.of(fastUnit);
    literal.of(literalUnit);
    if (fast.fields.size() != literal.fields.size()) return "the two units list different records";
    Comparison cmp(fastUnit, withPpu);
    using Use = StateFields::Use;
    const uint8_t mask = Use::kCompared | Use::kPicture;
    const size_t end = fast.fields.size();
    // The state first: registers, counters, memories, sprite line state.
    cmp.fields(fast, literal, 0, fast.ppuFrom, mask, Use::kCompared);
    if (withPpu) cmp.fields(fast, literal, fast.ppuFrom, fast.apuFrom, mask, Use::kCompared);
    if (audio) cmp.fields(fast, literal, fast.apuFrom, end, mask, Use::kCompared);
    if (withPpu) {  // a dot hook may count in the mapper
        uint8_t fastBlock[kStateBlockSize] = {}, literalBlock[kStateBlockSize] = {};
        fastUnit.rom->mapper->writeStateBlock(MapperContext{fastUnit.cpu.get(), fastUnit.ppu.get(), fastUnit.apu.get()},
                                              fastBlock);
        literalUnit.rom->mapper->writeStateBlock(
            MapperContext{literalUnit.cpu.get(), literalUnit.ppu.get(), literalUnit.apu.get()}, literalBlock);
        cmp.array("mapper state block", fastBlock, literalBlock, kStateBlockSize);
    }
    // Then the picture and the samples.
    if (picture && withPpu) {
        cmp.fields(fast, literal, fast.ppuFrom, fast.apuFrom, mask, mask);
        if (audio) cmp.fields(fast, literal, fast.apuFrom, end, mask, mask);
    }
    return cmp.found();
}

}  // namespace reference
}  // namespace NES
