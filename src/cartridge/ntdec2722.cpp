// Mapper 40, NTDEC 2722: fixed 8 KiB banks, one switchable bank at $C000
// and a counter of CPU-clock time that raises IRQ every 4096 CPU cycles.
#include <memory>

#include "cartridge/board_fields.h"
#include "cartridge/loading.h"
#include "cartridge/rom.h"
#include "state/state_fields.h"
#include "cpu/cpu.h"

namespace NES {

namespace {

constexpr uint16_t kIrqPeriod = 0x3000;  // PPU dots: 4096 CPU cycles

class NTDEC2722 final : public Mapper {
public:
    // Dots left until IRQ, 1 to kIrqPeriod; it counts only while enabled.
    uint16_t irqCounter = kIrqPeriod;
    bool irqEnabled = true;

    NTDEC2722() { capabilities = kCountsDots | kRaisesIrq; }

    // Program RAM's window at $6000 shows bank 6; $8000, $A000 and $E000
    // hold banks 4, 5 and 7 for good; $C000 starts empty.
    void placePrgBanks(CPU& cpu) override {
        copyPrgBank(cpu, 0x6000, 48, 0x2000);
        copyPrgBank(cpu, 0x8000, 32, 0x2000);
        copyPrgBank(cpu, 0xA000, 40, 0x2000);
        copyPrgBank(cpu, 0xE000, 56, 0x2000);
    }

    void cpuWriteHook(const MapperContext& context, uint16_t address, uint8_t& value) override {
        if (address < 0x8000) return;
        if (address < 0xA000) {
            irqEnabled = false;  // a raised IRQ line stays raised
            irqCounter = kIrqPeriod;
        } else if (address < 0xC000) {
            irqEnabled = true;
        } else if (address >= 0xE000) {
            copyPrgBank(*context.cpu, 0xC000, value * 8, 0x2000);
        }
    }

    // The counter one dot at a time, as the literal reference PPU steps it.
    void ppuCycleHook(const MapperContext& context) override {
        if (!irqEnabled) return;
        if (--irqCounter == 0) {
            context.cpu->irqPending = 1;
            irqCounter = kIrqPeriod;
        }
    }

    // The same over a run of dots: IRQ is raised when the count reaches
    // zero, at least once, on the way (the CPU takes none during the run,
    // so raising it once stands for every time), and the count goes on
    // from a full period.
    void countDots(const MapperContext& context, uint64_t dots) override {
        if (!irqEnabled || dots == 0) return;
        if (dots < irqCounter) {
            irqCounter = static_cast<uint16_t>(irqCounter - dots);
            return;
        }
        context.cpu->irqPending = 1;
        irqCounter = static_cast<uint16_t>(kIrqPeriod - (dots - irqCounter) % kIrqPeriod);
    }

    // Also while stopped: a write to $A000 may start the count at any time,
    // and IRQ then comes no sooner than the count from there. (A running
    // count only moves IRQ later when written: $8000 stops and reloads it.)
    uint64_t dotsUntilIrq() const override { return irqCounter; }

    template <typename Io>
    void record(Io& io) {
        io.number("ntdec2722.irqCounter", irqCounter, uint16_t{1}, kIrqPeriod);
        io.flag("ntdec2722.irqEnabled", irqEnabled);
    }
    void fields(StateFields& io) override { record(io); }
    void fields(BoardFields& io) override { record(io); }
    // No save-state block: loading a slot leaves the counter as it was.
};

}  // namespace

std::unique_ptr<Mapper> makeNTDEC2722() { return std::make_unique<NTDEC2722>(); }

}  // namespace NES
