// The 6502-family CPU of the console (no decimal arithmetic) and its flat
// 64 KiB address space, as the product path runs it; its bus is in
// ppu/bus.cpp, its record in cpu/cpu_state.cpp.
#pragma once
#include <atomic>
#include <cstdint>

#include "cpu/loop_watch.h"
#include "platform/compiler.h"

namespace NES {

struct PPU;
struct APU;
struct ROM;
class CPU;
class StateFields;

// An operand cell: a 16-bit address in `memory`, or the accumulator.
using Cell = uint32_t;
constexpr Cell kAccumulator = 0x10000;

// Eight button bytes (0 or 1) packed little-endian: byte i is button i, in
// the report order A, B, Select, Start, Up, Down, Left, Right. One word, so a
// strobe sees either the old or the new eight states.
using ButtonWord = std::atomic<uint64_t>;

class CPU {
public:
    PPU* ppu = nullptr;
    APU* apu = nullptr;
    int32_t clockSpeed;
    uint8_t A = 0, X = 0, Y = 0;
    uint8_t controllerShift[2];
    uint16_t PC = 0;
    uint8_t instrLength = 1;
    uint16_t nmiVectorAddr, resetVectorAddr, irqVectorAddr;
    uint8_t memory[65536];
    ROM* rom = nullptr;
    int64_t cycles;
    // `cycles` when the instruction under way began, as the timing policy
    // keeps it: the APU and PPU may lag behind the CPU, and the bus brings
    // them up to here before anything could see them.
    int64_t stepStartCycles = 0;
    uint8_t nmiSample, irqPending, nmiPrevious, controllerStrobe, traceEnabled;
    int32_t uxromBank;
    const ButtonWord* controllers[2] = {nullptr, nullptr};
    uint8_t SP, P;
    const char* mnemonics[256];
    uint8_t baseCycles[256];
    uint8_t pageCrossCycles[256];
    const char* modeNames[256];

    // Set by the reference CPU's indexed addressing routines (the test
    // module's); the interpreter here keeps it in a local.
    bool pageCrossed = false;
    // Set once the cartridge is known: a 16 KiB program on mapper 0 or 3 is
    // seen at both $8000 and $C000.
    bool prgMirror = false;
    // Set once the cartridge is known: its mapper watches CPU reads, so
    // every read goes through busRead.
    bool mapperReads = false;
    // Set once the cartridge is known: the board has registers below $8000
    // (in $4018-$7FFF), so the PPU catches up before writes there as well.
    bool boardLowRegisters = false;
    // The board has a sound chip with registers at $8000-$FFFF.
    bool boardSound = false;
    // Set once the cartridge is known: the board has registers read in
    // $5000-$5FFF, so reads there go through busRead and the board's hook.
    bool boardRegisterReads = false;
    // The reset sequence prints what it reads unless this is set.
    bool quiet = false;
    // The console runs the hardware model (console/hardware_timing.h):
    // set once at construction.
    bool hardware = false;
    // The PAL clock (hardware model, set once at construction): the 2A07
    // divides the master clock by 16 and the 2C07 by 5, so the PPU runs 16
    // dots in 5 CPU cycles, not 3 in 1 as on NTSC and the Dendy.
    bool palClock = false;

    // ---- The hardware model (cpu/cycle_interpreter.h, console/hardware_*) ----
    // The data bus: the last byte read or written, what an undriven read
    // returns.
    uint8_t openBus = 0;
    // The NMI edge detector: the line as last seen, and the edge it latched,
    // held until the NMI sequence takes it.
    uint8_t nmiLineSeen = 0, nmiEdge = 0;
    // A halt (KIL) opcode stopped the CPU until reset.
    uint8_t jammed = 0;
    // A $4014 write waiting for the CPU's next read cycle, and its page.
    uint8_t oamDmaPending = 0, oamDmaPage = 0;
    // The cycle of the last write through the bus (boards that ignore a
    // write on the cycle after another look at it), and of each joypad
    // port's last read (reads on back-to-back cycles clock it once).
    int64_t lastWriteCycle = -2;
    int64_t joypadReadCycle[2] = {-2, -2};
    uint8_t joypadLast[2] = {0, 0};
    // Derived, never saved: what the interrupt poll decided for the
    // instruction under way; the APU's IRQ output as last seen; the cycle
    // from which a poll must catch the units up (a predicted NMI, IRQ or
    // frame end) and from which a read must look for a DMA; a frame end met
    // by a catch-up, for the frame loop.
    uint8_t interruptPolled = 0;
    uint8_t apuIrq = 0;
    bool frameEnded = false;
    int64_t pollCycle = 0;
    int64_t dmaCycle = 0;
    // The PPU dot at which CPU cycle n begins: 3n, and on the PAL clock
    // 3n + n/5 (the fifth cycle's extra dot). The NTSC clock takes no
    // division.
    uint64_t dotAt(int64_t n) const {
        const uint64_t dot = 3 * static_cast<uint64_t>(n);
        return QUARNEL_UNLIKELY(palClock) ? dot + static_cast<uint64_t>(n / 5) : dot;
    }
    // The CPU cycles that have ended by PPU dot `dot` (the boundaries
    // dotAt(n), n >= 1, at or before it): dot / 3, on the PAL clock
    // (5 dot + 4) / 16. Boards clocked by the CPU count their cycles in a
    // run of dots with it.
    uint64_t cyclesEndedBy(uint64_t dot) const { return QUARNEL_UNLIKELY(palClock) ? (5 * dot + 4) / 16 : dot / 3; }
    // The first CPU cycle n whose dot (dotAt) is `dot` or later (0 for
    // dots at or before 0).
    int64_t cycleAtDot(int64_t dot) const {
        if (dot <= 0) return 0;
        return QUARNEL_UNLIKELY(palClock) ? (5 * dot + 15) / 16 : (dot + 2) / 3;
    }
    // The hardware bus (console/hardware_bus.cpp): a read the page table
    // does not serve, and every write above internal RAM, at `cycles`.
    uint8_t hardwareRead(uint16_t address);
    void hardwareWrite(uint16_t address, uint8_t value);
    // The lagging units brought up for the bus access in cycle `cycles`
    // (the PPU to dot dotAt(n) + kPpuPhase, the APU to cycle n), the NMI edge
    // detector fed, and the predicted events worked out again.
    void hardwareSyncPpu();
    void hardwareSyncApu();
    // The units caught up for an interrupt poll at a predicted event.
    void hardwarePollSync();
    // The units brought up to `cycles` (PPU dot dotAt(n)), as after a step.
    void hardwareSettle();
    // Predictions and the APU's IRQ output worked out again.
    void hardwareRefresh();
    // The PPU's NMI output, as it stands, fed to the edge detector.
    void hardwareFeedNmi();

    // Set while the PPU may lag behind the instruction under way (see
    // LazyTiming, console/timing.h); the bus then brings it up to where the
    // instruction began before anything could see or change it (syncPpu).
    bool ppuBehind = false;
    void syncPpu();

    CPU();
    void reset();
    // One instruction, NMI and IRQ sampled at its end, its memory accesses
    // paced by the console's timing policy (console/timing.h). The
    // interpreter (cpu/interpreter.h) is compiled once per policy, in the
    // console floor, which defines these two.
    void step();
    // Instructions, at least one, until `cycles` reaches `until`; after each,
    // the policy's end-of-instruction check (the console's brings the APU up
    // when its DMC could raise IRQ, as the frame loop does after a step).
    // For the frame loop: the PPU lags (ppuBehind), and nothing the PPU or a
    // mapper's dot hook does before `until` could be seen without a PPU or
    // mapper access; the passes of a wait loop that repeats itself exactly
    // (`JMP *`, `LDA flag / BEQ back`) are then skipped up to `until`, while
    // the policy says no unit could raise IRQ.
    void runUntil(int64_t until);
    // The cycle runUntil runs to. A board whose register write may bring its
    // IRQ sooner than it told the frame loop (PpuBoardPort::dotsUntilIrq)
    // sets it to 0: the run ends after that instruction, the PPU catches
    // up, and the loop asks the board again.
    int64_t runEnd = 0;

    bool getFlag(char letter) const;
    void setFlag(char letter, bool value);

    // Counts what a loop's pass could change or be changed by beyond the
    // registers: writes, pushes, reads with side effects, interrupts (their
    // pushes). A pass that leaves it as it was only read memory that no one
    // else writes (see CPU::runUntil).
    uint32_t effects = 0;
    // What a loop's pass changes of the CPU itself: registers, flags, PC.
    uint64_t loopState() const {
        return uint64_t{A} | uint64_t{X} << 8 | uint64_t{Y} << 16 | uint64_t{P} << 24 | uint64_t{SP} << 32 |
            uint64_t{PC} << 40;
    }
    // The hardware model's watch on the loop the CPU runs (see
    // cycle::watchLoop); transient, disarmed at the start of every run.
    LoopWatch waitLoop;

    void push(uint8_t value) {
        ++effects;
        memory[0x100 + SP--] = value;
    }
    uint8_t pull() { return memory[0x100 + ++SP]; }

    // The bus (console/bus.cpp): every unit's registers, caught up as the
    // console's timing policy decides.
    uint16_t mirrorAddress(uint16_t address) const;
    uint8_t busRead(uint16_t address, bool notifyMapper = true);
    void busWrite(uint16_t address, uint8_t value);

    // Where each 2 KiB page of the address space can be read without side
    // effects: the offset in `memory` of the page's bytes, or -1 when reads
    // must go through busRead (registers; every page when the mapper
    // watches reads). Set by mapReadPages once the cartridge is known.
    int32_t readPages[32];
    void mapReadPages();
    // Operand access for the operation routines: the accumulator directly,
    // a memory cell through the bus.
    uint8_t readCell(Cell cell) { return cell == kAccumulator ? A : busRead(static_cast<uint16_t>(cell)); }
    void writeCell(Cell cell, uint8_t value) {
        if (cell == kAccumulator) A = value;
        else busWrite(static_cast<uint16_t>(cell), value);
    }

    // Its record and the joypads' (cpu/cpu_state.cpp): every field of the
    // state once, for snapshots, the differential compare and the tests.
    void fields(StateFields& io);
    void joypadFields(StateFields& io);

    void buildOpcodeTable();
    void loadCycleTables();
    void printTrace(uint16_t opcodeAddress, Cell operand);

private:
    void strobeControllers(uint8_t value);
    uint8_t readController(int port);
    void oamDma(uint8_t page);
};

}  // namespace NES
