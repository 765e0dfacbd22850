// Many consoles stepped together for reinforcement learning: N quiet
// consoles (no files, no run thread, no prints) with their joypads, episode
// rules and start states, stepped by a pool of threads, each step's
// observations, rewards, ends, RAM and sound written into arrays made once.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "batch/episode.h"
#include "batch/observation.h"
#include "batch/workers.h"
#include "console/console.h"

namespace NES {

struct BatchOptions {
    int frameskip = 1;  // frames a step runs, the buttons held
    ObservationOptions observation;
    bool ram = false;    // copy each console's 2 KiB of RAM after every step
    bool audio = false;  // hand back the samples each step made
    // A console whose episode ended restores its start state in the same
    // step; the ended episode's observation goes into finalObservations.
    bool autoReset = true;
    EpisodeRules rules;
    MachineOptions machine;
    int threads = 1;
};

// One console of a batch and what goes with it.
struct BatchSlot {
    std::unique_ptr<Console> console;
    ButtonWord pads[2]{{0}, {0}};
    // The state its episodes start from: the state after power-on unless
    // the caller chose another; consoles with the same one share it.
    std::shared_ptr<const std::vector<uint8_t>> start;
    int64_t episodeSteps = 0;
    int64_t episodes = 0;  // ended so far
};

class Batch {
public:
    // `images`: one iNES image for every console, or one per console.
    // Throws std::invalid_argument for a list of the wrong length or an
    // image that is none.
    Batch(const std::vector<std::vector<uint8_t>>& images, size_t count, const BatchOptions& options);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    size_t size() const { return slots_.size(); }
    const BatchOptions& options() const { return options_; }
    BatchSlot& slot(size_t i) { return *slots_[i]; }
    int threads() const { return pool_.threads(); }

    // Samples a step can hand back per console (its frames at the slowest
    // frame rate, with room to spare).
    size_t audioCapacity() const { return audioCapacity_; }

    // The caller's arrays, made once; the bindings view them.
    std::vector<uint8_t> actions;  // N x 2 button bytes, bit 0 A ... bit 7 Right
    // N x observation bytes; the last observations of the episodes a step
    // ended (N x 2048 bytes of RAM when the observation is the RAM).
    std::vector<uint8_t> observations, finalObservations;
    std::vector<double> rewards;
    std::vector<uint8_t> terminated, truncated;
    std::vector<uint8_t> ram;     // N x 2048
    std::vector<int64_t> values;  // N x variables, after the step (the new episode's when one began)
    std::vector<int16_t> audio;   // N x audioCapacity()
    std::vector<int64_t> audioCounts;

    // A step of every console with `actions`, begun: the caller may do
    // other things until finish(). Resetting every console likewise.
    void beginStep();
    void beginReset();
    void finish();
    bool busy() const { return busy_.load(); }
    // The threads stopped after the job under way; nothing runs after this.
    void close();

    // One console, while no job runs.
    std::vector<uint8_t> snapshot(size_t i);
    // Checks `data` whole (std::invalid_argument naming what is wrong), then
    // restores it and starts an episode there (its observation written).
    void restore(size_t i, const uint8_t* data, size_t size);
    // The state console i's episodes start from from now on.
    void setStart(size_t i, const uint8_t* data, size_t size);
    // Console i to its start state, a new episode begun.
    void resetOne(size_t i);

private:
    enum class Job { Step, Reset };
    void stepOne(size_t i, ObservationScratch& scratch);
    // A new episode from the state the console is in, or (restoreStart)
    // from its start state: variables read, RAM and observation written.
    void beginEpisode(size_t i, ObservationScratch& scratch, bool restoreStart);
    void observe(size_t i, const uint8_t* pooled, ObservationScratch& scratch, bool fresh);
    void collectAudio(size_t i);
    void begin(Job job);

    BatchOptions options_;
    ObservationMaker maker_;
    std::vector<std::unique_ptr<BatchSlot>> slots_;
    std::vector<int64_t> previous_;  // N x variables, at the last step's end
    size_t audioCapacity_ = 0;
    std::vector<ObservationScratch> scratch_;  // one per worker, and one for the caller's thread
    Job job_ = Job::Step;
    std::atomic<bool> busy_{false};
    WorkerPool pool_;
};

}  // namespace NES
