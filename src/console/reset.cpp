// The console's reset button: the CPU runs its reset sequence again while
// the cartridge, its RAM and the board's banks stay as they are.
#include "console/console.h"

namespace NES {

void Console::pressReset() {
    // The hardware PPU's reset clears the emphasis of the picture shown.
    forgetSnapshotPictures();
    if (hardware()) {
        resetHardware();
        ppu->hardwareReset();
        apu->hardwareReset();
        return;
    }
    // The APU falls silent as after a $4015 write of 0: every channel
    // disabled, the length counters and the DMC's remaining bytes cleared.
    apu->writeRegister(0x4015, 0);
    cpu->memory[0x4015] = 0;
    // PPUCTRL and PPUMASK cleared: no NMI, nothing drawn, until the
    // program sets them up again.
    ppu->writeCtrl(0);
    cpu->memory[0x2000] = 0;
    cpu->memory[0x2001] = 0;
    // The reset sequence masks IRQs, as at power-on (P 0x24): a board or
    // DMC request still raised waits for the program's CLI.
    cpu->setFlag('I', true);
    cpu->reset();
}

}  // namespace NES
