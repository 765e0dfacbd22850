/*
 * Builds a batch of consoles from one shared ROM image or one image per console, runs a step or a
 * reset of every console on a worker pool, and writes the results into arrays the caller reads.
 * The constructor sizes every array once, points each console's two joypads at its slot, saves one
 * start snapshot per image and begins each episode. begin() claims busy_ and starts the pool,
 * whose work function picks stepOne or beginEpisode by job_; finish() waits and always clears
 * busy_. stepOne runs the frames, reads the episode variables for reward and ends, fills audio,
 * RAM and observation, and on an end with autoReset saves the final observation, then restores the
 * start state.
 */
#include "batch/batch.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "cartridge/image.h"

namespace NES {

namespace {

constexpr size_t kRamBytes = 0x800;
// Samples per frame at the slowest frame rate (50 a second: PAL, Dendy),
// with a margin for a frame cut short or drawn out.
constexpr size_t kSamplesPerFrame = 44100 / 50 + 32;

// A joypad byte (bit 0 A, B, Select, Start, Up, Down, Left, bit 7 Right)
// as the word the CPU reads: one byte per button, 0 or 1.
inline uint64_t buttonWord(uint8_t buttons) {
    // Byte b of the word is bit b of the buttons; for example 0x09 (A and Start) gives 0x01000001.
    uint64_t word = 0;
    for (int b = 0; b < 8; ++b) word |= uint64_t{static_cast<uint8_t>(buttons >> b & 1)} << (8 * b);
    return word;
}

// The smallest power of two that holds `samples`, at least 1; for example frameskip 1 gives 2 x
// 914 = 1828 samples, so a ring of 2048.
int64_t ringFor(size_t samples) {
    int64_t size = 1;
    while (size < static_cast<int64_t>(samples)) size <<= 1;
    return size;
}

}  // namespace

Batch::Batch(const std::vector<std::vector<uint8_t>>& images, size_t count, const BatchOptions& options)
    : options_(options), maker_(options.observation), pool_(options.threads, [this](int worker, size_t item) {
          if (job_ == Job::Step) stepOne(item, scratch_[worker]);
          else beginEpisode(item, scratch_[worker], true);
      }) {
    // With one image, every console uses it; any other length must equal count.
    if (images.size() != 1 && images.size() != count)
        throw std::invalid_argument("a batch of " + std::to_string(count) + " consoles takes one ROM or " +
                                    std::to_string(count) + ", not " + std::to_string(images.size()));
    const size_t variables = options.rules.variables.size();
    const size_t frameBytes = options.observation.bytes();
    // For example frameskip 4 gives 914 x 4 = 3656 samples per console per step.
    audioCapacity_ = options.audio ? kSamplesPerFrame * options.frameskip : 0;
    actions.assign(count * 2, 0);
    observations.assign(count * frameBytes, 0);
    // Without a picture the observation is the RAM, and so is the last one.
    finalObservations.assign(count * (frameBytes ? frameBytes : kRamBytes), 0);
    rewards.assign(count, 0.0);
    terminated.assign(count, 0);
    truncated.assign(count, 0);
    ram.assign(options.ram ? count * kRamBytes : 0, 0);
    values.assign(count * variables, 0);
    previous_.assign(count * variables, 0);
    audio.assign(count * audioCapacity_, 0);
    audioCounts.assign(count, 0);
    // Entry w belongs to pool worker w; back() is for the caller's thread (constructor, restore,
    // resetOne).
    scratch_.resize(pool_.threads() + 1);
    for (ObservationScratch& s : scratch_) maker_.prepare(s);

    // Consoles of one image share its start state.
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> starts(images.size());
    slots_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t image = images.size() == 1 ? 0 : i;
        auto slot = std::make_unique<BatchSlot>();
        // Each slot is on the heap, so the pad addresses handed to the CPU stay put as slots_
        // grows.
        slot->console = std::make_unique<Console>(
            parseCartridgeImage(images[image], true), kDefaultClockSpeed,
            [](const char*, uint8_t*, size_t) {},  // battery RAM starts empty: no files
            options.machine);
        Console& console = *slot->console;
        console.cpu->controllers[0] = &slot->pads[0];
        console.cpu->controllers[1] = &slot->pads[1];
        // A ring only as long as a step's samples, or of one slot when the
        // samples are not asked for.
        console.apu->setDrainSize(options.audio ? ringFor(2 * audioCapacity_) : 1);
        // Only the first console of each image saves a snapshot; the buffer is cut to the saved
        // length.
        if (!starts[image]) {
            auto start = std::make_shared<std::vector<uint8_t>>(console.snapshotCapacity());
            start->resize(console.saveSnapshot(start->data()));
            starts[image] = std::move(start);
        }
        slot->start = starts[image];
        slots_.push_back(std::move(slot));
    }
    // The start state is the power-on state itself: nothing to restore.
    for (size_t i = 0; i < count; ++i) beginEpisode(i, scratch_.back(), false);
}

Batch::~Batch() { close(); }

// stop() lets a job under way finish first; any later begin then fails in pool_.start, which
// clears busy_ again.
void Batch::close() {
    pool_.stop();
    busy_ = false;
}

void Batch::begin(Job job) {
    // The exchange lets only one job be begun until finish(); job_ is set before start so the
    // workers see it after waking.
    if (busy_.exchange(true)) throw std::logic_error("a step is under way");
    job_ = job;
    try {
        pool_.start(slots_.size());
    } catch (...) {
        busy_ = false;
        throw;
    }
}

void Batch::beginStep() { begin(Job::Step); }
void Batch::beginReset() { begin(Job::Reset); }

void Batch::finish() {
    // busy_ is cleared even when wait() rethrows a worker's exception.
    struct Idle {
        std::atomic<bool>& busy;
        ~Idle() { busy = false; }
    } idle{busy_};
    pool_.wait();
}

void Batch::observe(size_t i, const uint8_t* pooled, ObservationScratch& scratch, bool fresh) {
    const ObservationOptions& o = options_.observation;
    if (o.kind == PictureKind::None) return;
    const size_t frame = o.frameBytes();
    uint8_t* out = observations.data() + i * o.bytes();
    // The regions overlap, hence memmove: with stack 4, pictures 1..3 move to slots 0..2 and the
    // newest goes in slot 3.
    if (o.stack > 1 && !fresh) std::memmove(out, out + frame, frame * (o.stack - 1));
    uint8_t* newest = out + frame * (o.stack - 1);
    maker_.write(*slots_[i]->console->ppu, pooled, newest, scratch);
    // A new episode has no older pictures, so every slot repeats the first one.
    if (fresh)
        for (int k = 0; k < o.stack - 1; ++k) std::memcpy(out + frame * k, newest, frame);
}

void Batch::beginEpisode(size_t i, ObservationScratch& scratch, bool restoreStart) {
    BatchSlot& slot = *slots_[i];
    Console& console = *slot.console;
    // A compact snapshot is checked as it is restored: the check unpacks
    // the picture the load then takes.
    if (restoreStart) console.restoreSnapshot(slot.start->data(), slot.start->size());
    slot.episodeSteps = 0;
    const size_t variables = options_.rules.variables.size();
    // previous_ and values both start from this state, so the first step's reward is measured from
    // the episode's start.
    options_.rules.read(console.cpu->memory, previous_.data() + i * variables);
    std::copy_n(previous_.data() + i * variables, variables, values.data() + i * variables);
    if (options_.ram) std::memcpy(&ram[i * kRamBytes], console.cpu->memory, kRamBytes);
    observe(i, nullptr, scratch, true);
}

void Batch::collectAudio(size_t i) {
    int16_t* out = audio.data() + i * audioCapacity_;
    int64_t taken = 0;
    const int64_t capacity = static_cast<int64_t>(audioCapacity_);
    int64_t lost = 0;
    // The samples may come in two pieces; the first fills the block, the second gets only the room
    // left, so at most audioCapacity_ are kept.
    slots_[i]->console->apu->drain(
        [&](const int16_t* first, int64_t firstCount, const int16_t* second, int64_t secondCount) {
            const int64_t a = std::min(firstCount, capacity);
            std::memcpy(out, first, a * sizeof(int16_t));
            const int64_t b = std::min(secondCount, capacity - a);
            std::memcpy(out + a, second, b * sizeof(int16_t));
            taken = a + b;
        },
        lost);
    audioCounts[i] = taken;
}

void Batch::stepOne(size_t i, ObservationScratch& scratch) {
    BatchSlot& slot = *slots_[i];
    Console& console = *slot.console;
    slot.pads[0].store(buttonWord(actions[2 * i]), std::memory_order_relaxed);
    slot.pads[1].store(buttonWord(actions[2 * i + 1]), std::memory_order_relaxed);
    const ObservationOptions& o = options_.observation;
    // Pooling needs a picture and at least two frames per step.
    const bool pool = o.maxPool && options_.frameskip > 1 && o.kind != PictureKind::None;
    for (int f = 0; f < options_.frameskip; ++f) {
        console.runSlice(std::numeric_limits<int64_t>::max());
        // The second-last frame; with frameskip 4 it is kept after frame index 2, and frame 3 is
        // the last.
        if (pool && f == options_.frameskip - 2)
            std::memcpy(scratch.previous.data(), console.ppu->frameBuffer, kPicturePixels * 3);
    }
    if (pool) {
        uint8_t* previous = scratch.previous.data();
        const uint8_t* last = console.ppu->frameBuffer;
        for (size_t k = 0; k < kPicturePixels * 3; ++k) previous[k] = std::max(previous[k], last[k]);
    }
    ++slot.episodeSteps;
    const EpisodeRules& rules = options_.rules;
    const size_t variables = rules.variables.size();
    int64_t* now = values.data() + i * variables;
    int64_t* before = previous_.data() + i * variables;
    rules.read(console.cpu->memory, now);
    rewards[i] = rules.rewardFor(before, now);
    const bool ended = rules.ended(now);
    // With maxSteps 100, the 100th step of an episode is truncated.
    const bool cut = rules.maxSteps > 0 && slot.episodeSteps >= rules.maxSteps;
    terminated[i] = ended;
    truncated[i] = cut;
    // These values become the base of the next step's reward.
    std::copy_n(now, variables, before);
    if (options_.audio) collectAudio(i);
    if (options_.ram) std::memcpy(&ram[i * kRamBytes], console.cpu->memory, kRamBytes);
    observe(i, pool ? scratch.previous.data() : nullptr, scratch, false);
    // The final observation is copied before beginEpisode overwrites observations, RAM and values
    // with the new episode's. Without autoReset the console keeps running from where it is, and
    // episodeSteps keeps counting.
    if ((ended || cut) && options_.autoReset) {
        ++slot.episodes;
        if (o.kind == PictureKind::None) {
            std::memcpy(&finalObservations[i * kRamBytes], &ram[i * kRamBytes], kRamBytes);
        } else {
            const size_t bytes = o.bytes();
            std::memcpy(&finalObservations[i * bytes], &observations[i * bytes], bytes);
        }
        beginEpisode(i, scratch, true);
    }
}

std::vector<uint8_t> Batch::snapshot(size_t i) {
    Console& console = *slots_[i]->console;
    // Sized for the largest snapshot, then cut to what was written.
    std::vector<uint8_t> out(console.snapshotCapacity());
    out.resize(console.saveSnapshot(out.data()));
    return out;
}

void Batch::restore(size_t i, const uint8_t* data, size_t size) {
    Console& console = *slots_[i]->console;
    console.restoreSnapshot(data, size);
    // The state is already loaded, so nothing is restored again; this uses the caller's scratch,
    // so no job may be running.
    beginEpisode(i, scratch_.back(), false);
}

void Batch::setStart(size_t i, const uint8_t* data, size_t size) {
    // Checked first, so a bad snapshot throws before the start changes; other slots that shared
    // the old start keep it.
    slots_[i]->console->checkSnapshot(data, size);
    slots_[i]->start = std::make_shared<const std::vector<uint8_t>>(data, data + size);
}

void Batch::resetOne(size_t i) {
    const std::vector<uint8_t>& start = *slots_[i]->start;
    restore(i, start.data(), start.size());
}

}  // namespace NES
