// The console: the CPU, PPU, APU and cartridge wired together, and nothing
// around them (no threads, no files, no Python). It steps, and it reads and
// writes its own state; what hosts it (a session with its run thread and save
// files, or many consoles stepped together) lives on the floor above.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "apu/apu.h"
#include "cartridge/loading.h"
#include "cartridge/rom.h"
#include "console/machine_options.h"
#include "console/snapshot_coder.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"

namespace NES {

constexpr int32_t kDefaultClockSpeed = 1789773;
// The CPU clocks of the other TV systems, in Hz: the PAL 2A07's (master
// clock 26.6017125 MHz / 16) and the Dendy's (the same crystal / 15).
constexpr int32_t kPalClockSpeed = 1662607;
constexpr int32_t kDendyClockSpeed = 1773448;

// Called at the end of every frame. The run thread and a Python thread may
// both reach it, so the console holds it through a shared pointer swapped
// atomically.
using FrameCallback = std::function<void()>;

// The slot layout of a console's state: registers, CPU memory, PPU memory
// and the board's block, with no header.
constexpr int kSaveStateSize = 82189;

class Console {
public:
    std::unique_ptr<CPU> cpu;
    std::unique_ptr<PPU> ppu;
    std::unique_ptr<APU> apu;
    std::unique_ptr<ROM> rom;
    std::shared_ptr<const FrameCallback> frameCallback;
    // The model it runs and the TV system it is timed for, fixed at
    // construction; the region is the caller's, else in the hardware model
    // the header's (NES 2.0 timing field: PAL or Dendy), else NTSC.
    const MachineOptions machine;
    bool hardware() const { return machine.accuracy == Accuracy::Hardware; }

    // Builds the machine around a parsed cartridge and runs the CPU's reset
    // sequence. `loadBattery` (called for a battery cartridge) fills its RAM
    // and may throw, which leaves no console. `clockSpeed` 0 or less is the
    // unlimited clock; kDefaultClockSpeed (NTSC's) is, in the hardware
    // model, the region's own CPU clock.
    Console(std::unique_ptr<ROM> cartridge, int32_t clockSpeed, const BatteryLoader& loadBattery,
            const MachineOptions& options = MachineOptions());
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    virtual ~Console() = default;

    // Stepping (frame.cpp).
    // One instruction, then the APU and PPU caught up with it.
    void step();
    // One instruction, then the PPU caught up with it; the APU may stay
    // behind until something could see it (apu->catchUp(cpu->cycles) brings
    // it up).
    void advance();
    // One instruction, with the PPU left behind while nothing could see it:
    // it is caught up when the CPU reaches `visibleDot` (which this then
    // moves on) or touches a PPU or board address (the bus does that).
    // Start with visibleDot 0. What the CPU samples for NMI and IRQ at each
    // instruction is as with advance(); the PPU may stay behind afterwards,
    // until catchUpPpu().
    void advanceLagging(uint64_t& visibleDot);
    // The PPU brought up to the CPU, frame callback included.
    void catchUpPpu();
    // The frame loop: instructions with the PPU and APU lagging, until the
    // PPU begins a new frame or the CPU reaches `until` cycles (at least one
    // instruction). Both are caught up at the end. True when a frame began.
    bool runSlice(int64_t until);
    void setFrameCallback(FrameCallback callback);

    // The hardware model's stepping (hardware_frame.cpp): as step() and
    // runSlice(), every CPU bus cycle timed as the hardware times it.
    void stepHardware();
    bool runSliceHardware(int64_t until);
    // Power-on and the reset button in the hardware model: the CPU's
    // seven-cycle reset sequence, registers but SP, P's I and PC kept.
    void powerOnHardware();
    void resetHardware();

    // The reset button (reset.cpp): the CPU's reset sequence again, with the
    // APU silenced and PPU control and mask cleared; memories, the
    // cartridge's RAM and banks stay as they are.
    void pressReset();

    // Snapshots (snapshot.cpp): a header with the format version and the
    // cartridge's identity, then every unit's record. saveSnapshot writes
    // the compact format (version 2), at most snapshotCapacity() bytes, and
    // returns its length; saveFullSnapshot the earlier one (version 1),
    // fullSnapshotSize() bytes. checkSnapshot takes either and throws
    // std::invalid_argument naming what is wrong (a snapshot of the other
    // model, or of another region, among them); loadSnapshot takes data
    // checkSnapshot accepted, with nothing done to the console in between.
    size_t snapshotCapacity() const { return compactCapacity; }
    size_t fullSnapshotSize() const { return fullSnapshotBytes; }
    size_t saveSnapshot(uint8_t* out);
    void saveFullSnapshot(uint8_t* out);
    void checkSnapshot(const uint8_t* data, size_t size);
    void loadSnapshot(const uint8_t* data, size_t size);
    void restoreSnapshot(const uint8_t* data, size_t size);
    // The picture changed other than by the PPU drawing (a slot load, the
    // reset button, a test setting it): the next snapshot packs it anew.
    void forgetSnapshotPictures();

    // The slot layout (slot.cpp): kSaveStateSize bytes. readSlot takes a
    // layout whose PC slotPc() found in range.
    void writeSlot(uint8_t* file);
    static uint64_t slotPc(const uint8_t* file);
    // The model and region a snapshot was taken in, from its header (false
    // when the data is no snapshot).
    static bool snapshotMachine(const uint8_t* data, size_t size, MachineOptions& out);
    void readSlot(const uint8_t* file);

private:
    // The cartridge's identity in snapshots, and their size: both fixed by
    // the cartridge, worked out once it is loaded.
    uint64_t cartridgeHash = 0;
    size_t fullSnapshotBytes = 0;
    size_t compactCapacity = 0;
    // What makes the next compact snapshot quick (console/snapshot_coder.h).
    std::unique_ptr<SnapshotCoder> coder;
    PictureTime pictureTime() const;
    void learnSnapshotFacts();
};

}  // namespace NES
