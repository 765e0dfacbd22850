// Test oracle, built only into the test module: the hardware model's CPU
// with no laziness at all. Before every bus cycle the PPU runs dot by dot
// to where that cycle's access meets it, feeding the NMI edge detector at
// every dot, and the APU to that cycle; every read looks for a DMA. The
// hardware console's lagging policy (console/hardware_timing.h) must leave
// the same state at every instruction boundary.
#include "console/hardware_timing.h"
#include "cpu/cycle_interpreter.h"
#include "reference/reference.h"
#include "session/nes_unit.h"

namespace NES {
namespace reference {
namespace {

void runUnits(CPU& c, uint64_t dot, int64_t cpuCycle) {
    PPU& p = *c.ppu;
    while (p.totalCycles < dot) {
        if (p.runHardware(p.totalCycles + 1)) c.frameEnded = true;
        c.hardwareFeedNmi();
    }
    c.apu->runHardware(cpuCycle);
}

struct LiteralTiming {
    static constexpr bool kSkipsWaits = false;
    static uint8_t read(CPU& c, uint16_t address) { return c.hardwareRead(address); }
    static void write(CPU& c, uint16_t address, uint8_t value) { c.hardwareWrite(address, value); }
    static void beforeAccess(CPU& c) { runUnits(c, c.dotAt(c.cycles) + kPpuPhase, c.cycles); }
    static bool dmaDue(const CPU&) { return true; }
    static void syncForDma(CPU& c) { beforeAccess(c); }
    // The units stand where the last cycle's access met them; the poll sees
    // the PPU to the end of that cycle, and the APU's /IRQ as the units
    // stand then (not as the last access's refresh left it).
    static void beforePoll(CPU& c) {
        runUnits(c, c.dotAt(c.cycles - 1) + kPollPhase, c.cycles - 1);
        c.apuIrq = c.apu->irqLine() ? 1 : 0;
    }
    static bool dmcWanted(const CPU& c) { return c.apu->dmcDmaWanted(); }
    static uint16_t dmcAddress(const CPU& c) { return c.apu->dmcDmaAddress(); }
    static void dmcDone(CPU& c, uint8_t sample) { c.apu->dmcDmaDone(sample); }
    static constexpr int64_t kGetParity = kDmaGetParity;
};

}  // namespace

void hardwareUnitStep(NESUnit& unit) {
    CPU& c = *unit.cpu;
    c.frameEnded = false;
    if (c.jammed) ++c.cycles;
    else cycle::instruction<LiteralTiming>(c);
    runUnits(c, c.dotAt(c.cycles), c.cycles);
    if (c.frameEnded) {
        c.frameEnded = false;
        const std::shared_ptr<const FrameCallback> callback = std::atomic_load(&unit.frameCallback);
        if (callback && *callback) (*callback)();
    }
}

}  // namespace reference
}  // namespace NES
