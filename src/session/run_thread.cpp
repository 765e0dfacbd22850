// The run thread: steps the unit and paces it against the monotonic clock so
// the CPU runs clockSpeed cycles per second of wall time.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/compiler.h"
#include "session/battery.h"
#include "session/nes_unit.h"

namespace {

int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// cycles x 1e9 / clockSpeed, exact: the quotient is split so that no
// product overflows.
int64_t cyclesToNanoseconds(int64_t cycles, int32_t clockSpeed) {
    const int64_t whole = cycles / clockSpeed, part = cycles % clockSpeed;
    return whole * 1000000000 + part * 1000000000 / clockSpeed;
}

// The inverse, rounded down; nanoseconds before the start count as none.
int64_t nanosecondsToCycles(int64_t nanoseconds, int32_t clockSpeed) {
    if (nanoseconds <= 0) return 0;
    const int64_t whole = nanoseconds / 1000000000, part = nanoseconds % 1000000000;
    return whole * clockSpeed + part * clockSpeed / 1000000000;
}

constexpr int64_t kLongestSleep = int64_t{86400} * 1000000000;  // one day, in nanoseconds

// The run thread wakes when about 4 ms of emulated time are due, 250 times
// a second at the normal clock: a hold, a pause or stop() waits at most
// that long, and sound comes in steps well under a frame.
int64_t sliceCycles(int32_t clockSpeed) { return std::max<int64_t>(1, clockSpeed / 250); }
// Without a clock limit every slice is due at once: a slice then ends with
// its frame, or after this many cycles (about a frame of a rendering-off
// cartridge), so holds still get their turn.
constexpr int64_t kLongestSliceCycles = 30000;

// A stop() that had nothing to do: the text alone says why (an errno's
// text after it would only confuse).
std::exception_ptr threadError(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }

}  // namespace

FileError NESUnit::batteryWriteError(int error, const char* file) const {
    const std::string path = NES::batteryFilePath(batteryFolder, file);
    return FileError(error, path, "cannot write battery file '" + path + "': " + NES::describeFileError(error));
}

bool NESUnit::hasRunThread() {
    std::lock_guard<std::mutex> lock(runMutex);
    return stepper == Stepper::RunThread;
}

void NESUnit::start() {
    std::lock_guard<std::mutex> lock(runMutex);
    if (stepper == Stepper::RunFrame)
        throw std::runtime_error(
            "start: runFrame is stepping the console (start() called from its frame callback?); "
            "start it after runFrame returns");
    if (stepper == Stepper::RunThread) {
        if (threadFailed)
            throw std::runtime_error(
                "start: the run thread ended with an error (the frame callback raised); "
                "stop() it before starting again");
        if (!threadAlive)
            throw std::runtime_error(
                "start: the run thread has ended (stop() was called from the frame callback); "
                "stop() it before starting again");
        throw std::runtime_error("start: the console is already running; stop() it first");
    }
    running = true;
    startTime = now();
    // Pause bookkeeping starts afresh here, before the thread exists, so a
    // setPaused right after start is never undone by the thread.
    pausedTime = 0;
    pauseStart = startTime;
    // Pacing counts the cycles of this run only: cycles run earlier never
    // make the new run sleep.
    cyclesAtStart = cpu->cycles;
    threadAlive = true;
    threadFailed = false;
    try {
        runThread = std::thread(&NESUnit::runLoop, this);
    } catch (...) {
        running = false;
        threadAlive = false;
        throw;
    }
    runThreadId = runThread.get_id();
    stepper = Stepper::RunThread;
}

void NESUnit::runLoop() {
    runThreadId = std::this_thread::get_id();
    try {
        while (running.load(std::memory_order_relaxed)) {
            if (paused.load(std::memory_order_relaxed)) {
                std::this_thread::yield();  // the busy pause: resuming takes effect at once
                continue;
            }
            // Steps in slices of the frame loop, each up to where wall time
            // has got to, so emulated time runs at most one instruction
            // ahead of it; then sleeps until a slice's worth of cycles is
            // due. The machine is held for a slice and free between slices,
            // so a snapshot or a slot load from another thread waits at most
            // one slice.
            if (!takeMachineOnRunThread()) break;
            int64_t wakeAt;
            {
                struct Give {
                    NESUnit& unit;
                    ~Give() { unit.giveMachine(); }
                } give{*this};
                const int64_t elapsed = now() - startTime - pausedTime.load(std::memory_order_relaxed);
                const int64_t due = cyclesAtStart + nanosecondsToCycles(elapsed, cpu->clockSpeed);
                if (cpu->cycles < due) {
                    runSlice(std::min(due, cpu->cycles + kLongestSliceCycles));
                    continue;
                }
                wakeAt = startTime + pausedTime.load(std::memory_order_relaxed) +
                    cyclesToNanoseconds(cpu->cycles + sliceCycles(cpu->clockSpeed) - cyclesAtStart, cpu->clockSpeed);
            }
            for (int64_t left = wakeAt - now(); left > 0 && running.load(); left = wakeAt - now()) {
                const int64_t wait = std::min(left, kLongestSleep);
                std::unique_lock<std::mutex> lock(runMutex);
                // stop() wakes the sleep at once.
                if (runSignal.wait_for(lock, std::chrono::nanoseconds(wait), [this] { return !running.load(); })) break;
            }
        }
    }
    // The thread is being cancelled (interpreter shutdown): let it unwind.
    QUARNEL_PASS_FORCED_UNWIND
    catch (...) {
        // A frame callback raised: stop stepping and report it; nothing may
        // leave the thread.
        running = false;
        {
            std::lock_guard<std::mutex> lock(runMutex);
            threadFailed = true;  // before the report: start() may follow it at once
        }
        if (reportError) reportError(std::current_exception());
    }
    bool destroy;
    {
        std::lock_guard<std::mutex> lock(runMutex);
        threadAlive = false;
        destroy = deleteWhenDone;
        if (destroy) stepper = Stepper::None;  // nobody else can reach the unit any more
        runSignal.notify_all();
    }
    if (destroy) {
        // The last reference went in a frame callback: finish as a stop()
        // from another thread would, then free the unit here.
        const char* file = "ram";
        if (const int error = NES::storeBatteryStores(batteryFolder, *rom->mapper, *cpu, file))
            if (reportError) reportError(std::make_exception_ptr(batteryWriteError(error, file)));
        const std::function<void()> deleted = std::move(deletedOnRunThread);
        delete this;
        if (deleted) deleted();
    }
}

void NESUnit::deleteWhenRunThreadEnds() {
    std::lock_guard<std::mutex> lock(runMutex);
    deleteWhenDone = true;
    running = false;
    runThread.detach();
    runSignal.notify_all();
}

void NESUnit::setPaused(bool pause) {
    if (pause && !paused) pauseStart = now();
    if (!pause && paused) pausedTime += now() - pauseStart;
    paused = pause;
}

NESUnit::StopResult NESUnit::stop() {
    StopResult result;
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(runMutex);
        // Changed under the mutex the thread's waits check it with, so the
        // wake-up cannot fall between its check and its sleep.
        running = false;
        runSignal.notify_all();
        if (stepper != Stepper::RunThread) {
            result.threadError = threadError("stop: the console is not running");
        } else if (onRunThread()) {
            result.threadError = threadError(
                "stop: called on the console's own run thread (from the frame callback), where waiting for the "
                "thread would deadlock; the thread ends after this step, and a stop() from another thread ends it");
        } else if (joining) {
            // Another stop() waits for the thread: wait for it to finish.
            runSignal.wait(lock, [this] { return !joining; });
            result.threadError = threadError("stop: the console is not running (another stop() ended it)");
        } else {
            joining = true;
            thread = std::move(runThread);
        }
    }
    if (thread.joinable()) {
        try {
            thread.join();
        } catch (const std::system_error&) {
            result.threadError = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(runMutex);
        joining = false;
        stepper = Stepper::None;
        threadFailed = false;
        runThreadId = std::thread::id();
        runSignal.notify_all();
    }
    result.batteryError = NES::storeBatteryStores(batteryFolder, *rom->mapper, *cpu, result.batteryFile);
    return result;
}
