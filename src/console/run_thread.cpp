// The run thread: steps the unit and paces it against the monotonic clock so
// the CPU runs clockSpeed cycles per second of wall time.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "cartridge/battery.h"
#include "console/nes_unit.h"

namespace {

int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// cycles x 1e9 / clockSpeed, exact: the quotient is split so that no
// product overflows.
int64_t cyclesToNanoseconds(int64_t cycles, int32_t clockSpeed) {
    const int64_t whole = cycles / clockSpeed, part = cycles % clockSpeed;
    return whole * 1000000000 + part * 1000000000 / clockSpeed;
}

constexpr int64_t kLongestSleepMs = 86400000;  // one day

}  // namespace

void NESUnit::start() {
    if (runThread.joinable())
        throw std::runtime_error("start: the console is already running; stop() it first");
    running = true;
    startTime = now();
    // Pause bookkeeping starts afresh here, before the thread exists, so a
    // setPaused right after start is never undone by the thread.
    pausedTime = 0;
    pauseStart = startTime;
    // Pacing counts the cycles of this run only: cycles run earlier never
    // make the new run sleep.
    cyclesAtStart = cpu->cycles;
    {
        std::lock_guard<std::mutex> lock(runMutex);
        threadAlive = true;
        held = false;
    }
    try {
        runThread = std::thread(&NESUnit::runLoop, this);
    } catch (...) {
        running = false;
        std::lock_guard<std::mutex> lock(runMutex);
        threadAlive = false;
        throw;
    }
}

void NESUnit::runLoop() {
    try {
        while (running.load(std::memory_order_relaxed)) {
            if (holdRequested.load(std::memory_order_acquire)) {
                // Someone needs the unit between two steps: wait here.
                std::unique_lock<std::mutex> lock(runMutex);
                held = true;
                runSignal.notify_all();
                runSignal.wait(lock, [this] { return !holdRequested.load() || !running.load(); });
                held = false;
                continue;
            }
            if (paused.load(std::memory_order_relaxed)) {
                std::this_thread::yield();  // the busy pause: resuming takes effect at once
                continue;
            }
            step();
            const int64_t target =
                startTime + pausedTime.load(std::memory_order_relaxed) +
                cyclesToNanoseconds(cpu->cycles - cyclesAtStart, cpu->clockSpeed);
            for (int64_t left = target - now(); left > 0 && running.load(); left = target - now()) {
                const int64_t ms = std::min((left + 999999) / 1000000, kLongestSleepMs);
                std::unique_lock<std::mutex> lock(runMutex);
                // stop() and a hold request wake the sleep at once.
                if (runSignal.wait_for(lock, std::chrono::milliseconds(ms),
                                       [this] { return !running.load() || holdRequested.load(); }))
                    break;
            }
        }
    } catch (...) {
        // A frame callback raised: stop stepping and report it; nothing may
        // leave the thread.
        running = false;
        if (runThreadError) runThreadError(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(runMutex);
    threadAlive = false;
    runSignal.notify_all();
}

void NESUnit::setPaused(bool pause) {
    if (pause && !paused) pauseStart = now();
    if (!pause && paused) pausedTime += now() - pauseStart;
    paused = pause;
}

void NESUnit::wakeRunThread() {
    // Changed under the mutex the thread's waits check it with, so the
    // wake-up cannot fall between its check and its sleep.
    {
        std::lock_guard<std::mutex> lock(runMutex);
        running = false;
    }
    runSignal.notify_all();
}

void NESUnit::stop() {
    wakeRunThread();
    std::exception_ptr threadError;
    if (!runThread.joinable()) {
        threadError = std::make_exception_ptr(
            std::system_error(std::make_error_code(std::errc::invalid_argument), "stop: the console is not running"));
    } else if (onRunThread()) {
        threadError = std::make_exception_ptr(std::system_error(
            std::make_error_code(std::errc::resource_deadlock_would_occur),
            "stop: called on the console's own run thread (from the frame callback); the thread ends after this step"));
    } else {
        try {
            runThread.join();
        } catch (const std::system_error&) {
            threadError = std::current_exception();
        }
    }
    if (rom->hasBattery) {
        if (const int error = NES::storeBatteryRam(*cpu)) {
            const std::string path = NES::batteryFilePath();
            throw FileError(error, path, "cannot write battery file '" + path + "': " + std::strerror(error));
        }
    }
    if (threadError) std::rethrow_exception(threadError);
}

void NESUnit::betweenSteps(const std::function<void()>& action) {
    if (!runThread.joinable() || onRunThread()) {
        action();
        return;
    }
    std::unique_lock<std::mutex> lock(runMutex);
    holdRequested = true;
    runSignal.notify_all();
    runSignal.wait(lock, [this] { return held || !threadAlive; });
    try {
        action();
    } catch (...) {
        holdRequested = false;
        runSignal.notify_all();
        throw;
    }
    holdRequested = false;
    runSignal.notify_all();
}
