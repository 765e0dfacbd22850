// runFrame: the console stepped by the calling thread, one frame's slice of
// the frame loop, while it holds the machine.
#include <limits>
#include <stdexcept>

#include "session/nes_unit.h"

void NESUnit::runFrame() {
    {
        // Refused while a run thread exists, also one told to stop that has
        // not ended, and while another thread is in runFrame. A runFrame from
        // this thread's own frame callback steps on, as the outer one would.
        // Otherwise it waits for whoever holds the machine (a snapshot on
        // another thread, say), then looks again.
        std::unique_lock<std::mutex> lock(runMutex);
        const std::thread::id self = std::this_thread::get_id();
        for (;;) {
            if (stepper == Stepper::RunThread)
                throw std::runtime_error("runFrame: the console is running on its own thread; stop() it first");
            if (stepper == Stepper::RunFrame && runFrameThread != self)
                throw std::runtime_error("runFrame: another thread is in runFrame on this console");
            if (holder.load() == self) break;
            if (holder.load() == std::thread::id()) {
                if (machineWaiters == 0) break;
                // Threads already waiting go first, as with the run thread: a
                // loop of runFrame calls would otherwise take the machine
                // back before a woken waiter gets to it.
                runSignal.wait(lock, [this] { return machineWaiters == 0 || holder.load() != std::thread::id(); });
                continue;
            }
            waitForMachine(lock, "runFrame");
        }
        if (holder.load() == self) {
            ++holdDepth;
        } else {
            holder = self;
            holdDepth = 1;
        }
        stepper = Stepper::RunFrame;
        runFrameThread = self;
        ++runFrameDepth;
    }
    struct Leave {
        NESUnit& unit;
        ~Leave() {
            {
                std::lock_guard<std::mutex> lock(unit.runMutex);
                if (--unit.runFrameDepth == 0) {
                    unit.stepper = Stepper::None;
                    unit.runFrameThread = std::thread::id();
                }
            }
            unit.giveMachine();
        }
    } leave{*this};
    runSlice(std::numeric_limits<int64_t>::max());
}
