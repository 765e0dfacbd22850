// Who may touch the machine now: one holder at a time, taken again freely by
// the thread that holds it, and waits that can never end refused.
#include <map>
#include <stdexcept>
#include <string>

#include "session/nes_unit.h"

namespace {

// The console each waiting thread waits for. A thread that holds one console
// (in its frame callback, say) and waits for another closes a cycle when the
// holder of that one waits, through any chain, for a console it holds.
std::mutex waitsMutex;
std::map<std::thread::id, const NESUnit*> waitsFor;

}  // namespace

void NESUnit::takeMachine(const char* what) {
    std::unique_lock<std::mutex> lock(runMutex);
    const std::thread::id self = std::this_thread::get_id();
    if (holder.load() == self) {
        ++holdDepth;
        return;
    }
    waitForMachine(lock, what);
    holder = self;
    holdDepth = 1;
}

void NESUnit::giveMachine() {
    std::lock_guard<std::mutex> lock(runMutex);
    if (--holdDepth > 0) return;
    holder = std::thread::id();
    runSignal.notify_all();
}

void NESUnit::waitForMachine(std::unique_lock<std::mutex>& lock, const char* what) {
    if (holder.load() == std::thread::id()) return;
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> graph(waitsMutex);
        const NESUnit* unit = this;
        // Each hop follows a waiting thread, and each thread waits once.
        for (size_t hops = 0; hops <= waitsFor.size(); ++hops) {
            const std::thread::id holding = unit->holder.load();
            if (holding == self)
                throw std::runtime_error(
                    std::string(what) +
                    ": the thread holding this console waits for a console this thread holds (a frame "
                    "callback calling into a console that another thread steps, whose own callback calls "
                    "back); waiting would never end");
            const auto found = waitsFor.find(holding);
            if (found == waitsFor.end()) break;
            unit = found->second;
        }
        waitsFor[self] = this;
    }
    ++machineWaiters;
    struct Leave {
        NESUnit& unit;
        std::thread::id self;
        ~Leave() {
            --unit.machineWaiters;
            std::lock_guard<std::mutex> graph(waitsMutex);
            waitsFor.erase(self);
        }
    } leave{*this, self};
    runSignal.wait(lock, [this] { return holder.load() == std::thread::id(); });
}

bool NESUnit::takeMachineOnRunThread() {
    std::unique_lock<std::mutex> lock(runMutex);
    runSignal.wait(lock,
                   [this] { return !running.load() || (holder.load() == std::thread::id() && machineWaiters == 0); });
    if (!running.load()) return false;
    holder = std::this_thread::get_id();
    holdDepth = 1;
    return true;
}
