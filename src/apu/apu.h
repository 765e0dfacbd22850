// The audio unit of the product path: two pulse channels, triangle, noise
// and delta modulation, a frame sequencer, and 44100 Hz sample blocks handed
// to Python. It runs behind the CPU and is brought up to it in runs of
// cycles (APU::run) wherever something could see it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

namespace NES {

class CPU;
class StateFields;
class BoardFields;
struct HardwareApuTiming;

// The sound chip of a cartridge board (one with kExpansionAudio), as the APU
// hears it. The board keeps the chip's state and the CPU cycle it has been
// stepped to; it steps the chip lazily, when asked for a level and before a
// register write, never going back.
struct ExpansionSound {
    // Steps the chip up to CPU cycle `cpuCycle` and returns its output there
    // as a share of full scale, added to the APU's linear mix.
    virtual float levelAt(int64_t cpuCycle) = 0;
    // The chip's fields as they appear in the board's record: they move
    // with the APU (stepped as it is), so the literal models' comparison
    // compares them where it compares the APU.
    virtual void fields(BoardFields&) = 0;

protected:
    ~ExpansionSound() = default;
};

constexpr int kBlockSamples = 1024;
static_assert((kBlockSamples & (kBlockSamples - 1)) == 0, "sample slots are taken with a mask");
// Every sample also goes into a ring that drainAudio empties: about 1.5 s of
// sound kept for a host that reads less often than once a block.
constexpr int64_t kDrainSamples = 65536;
static_assert((kDrainSamples & (kDrainSamples - 1)) == 0, "ring slots are taken with a mask");

struct APU {
    CPU* cpu = nullptr;
    // The cartridge board's sound chip, or null (every board without one).
    // Set with the board's flags (loadCartridgeIntoCpu); not machine state.
    ExpansionSound* expansionSound = nullptr;
    // The console runs the hardware model: set once at construction.
    bool hardware = false;
    int64_t apuCycles = 0;
    int64_t frameCounterBase = 0;
    bool channelEnabled[5] = {false, false, false, false, false};
    uint8_t lengthCounter[4] = {0, 0, 0, 0};
    int8_t pulseOutput[2] = {0, 0};
    static const uint8_t dutyTable[4][8];
    uint8_t pulseStep[2] = {0, 0};
    uint16_t pulseTimer[2] = {0, 0};
    uint16_t pulsePeriod[2] = {0, 0};
    // Envelopes of pulse 1, pulse 2 and noise.
    bool envelopeStart[3] = {false, false, false};
    uint8_t envelopeDivider[3] = {0, 0, 0};
    uint8_t envelopeDecay[3] = {0, 0, 0};
    uint8_t sweepDivider[2] = {0, 0};
    bool sweepReload[2] = {false, false};
    bool sweepMute[2] = {false, false};
    uint16_t trianglePeriod = 0;
    static const uint8_t triangleSequence[32];
    float triangleOutput = 0;
    uint8_t triangleStep = 0;
    uint16_t triangleTimer = 0;
    uint8_t linearCounter = 0;
    bool linearReload = false;
    uint16_t noiseShift = 1;
    int8_t noiseOutput = 0;
    static const int32_t noisePeriodTable[16];
    int32_t noiseTimer = 0;
    int32_t dmcLevel = 0;
    uint8_t dmcSampleBuffer = 0;
    uint8_t dmcControl = 0;
    static const uint16_t dmcRateTable[16];
    int32_t dmcTimer = 0;
    bool dmcSilence = true;
    uint8_t dmcShift = 0;
    int32_t dmcBitsRemaining = 0;
    bool dmcBufferEmpty = true;
    uint16_t dmcSampleAddress = 0;
    uint16_t dmcSampleLength = 0;
    int32_t dmcDirectLoad = -1;
    uint16_t dmcCurrentAddress = 0;
    int32_t dmcBytesRemaining = 0;
    bool frameInterrupt = false;

    // ---- The hardware model (apu/hardware*.cpp) ----
    // Its channels keep their state in the fields above where the meaning
    // is the same (enables, length counters, envelopes, sweeps, periods,
    // sequencer steps, the noise register, the DMC's units), with the timers
    // counting down, in APU cycles (every other CPU cycle; the triangle's
    // in CPU cycles), to the clock at 0 that reloads them. frameInterrupt is
    // the frame interrupt flag. What only the hardware model has:
    //
    // The region's periods and steps (not state: set at construction).
    const HardwareApuTiming* timing = nullptr;
    // While no CPU performs the DMC's DMA, the DMC reads its byte from CPU
    // memory itself the cycle it wants it. Set by the stepping loop; not
    // state. Off once the hardware CPU halts for the DMA.
    bool dmcReadsItself = false;
    // The CPU cycle the APU runs next (all cycles before it are done).
    int64_t hwCycle = 0;
    // The bytes last written to $4000-$4017: the channels' settings.
    uint8_t hwRegisters[0x18] = {};
    // The frame counter: its position in the sequence (CPU cycles), the
    // mode in force, and the cycles until a $4017 write resets it (0: none
    // pending).
    int32_t frameCount = 0;
    bool frameFiveStep = false;
    uint8_t frameResetDelay = 0;
    // What the last cycle run did that an access in the same cycle sees:
    // the frame flag was set (a $4015 read then does not clear it), and the
    // channels (bits 0-3) whose length counters a half-frame clock took
    // down (a length load then is ignored).
    bool frameIrqJustSet = false;
    uint8_t lengthJustClocked = 0;
    // The DMC's interrupt flag, and the cycles until a $4015 write's start
    // of a sample lets the DMC ask for its first byte.
    bool dmcInterrupt = false;
    uint8_t dmcStartDelay = 0;
    // The DC-blocking filter on the mixed output: its last input and output.
    float filterIn = 0, filterOut = 0;

    // Sample output.
    std::unique_ptr<int16_t[]> writeBuffer{new int16_t[kBlockSamples]()};
    std::unique_ptr<int16_t[]> completedBlock{new int16_t[kBlockSamples]()};
    bool blockReady = false;
    std::mutex bufferLock;
    int32_t cyclesPerSecond = 1;
    int32_t sampleRate = 44100;
    int64_t samplesProduced = 0;
    // The drain ring: samples stored so far, and taken so far. Not machine
    // state: a restore or a reset leaves it be, and the samples made after
    // them follow those made before. Its size (a power of two, kDrainSamples
    // unless the host chose another with setDrainSize) less one masks the
    // slots: a host that never drains keeps a ring of one slot.
    std::unique_ptr<int16_t[]> drainRing{new int16_t[kDrainSamples]()};
    int64_t drainHead = 0, drainTail = 0;
    int64_t drainMask = kDrainSamples - 1;
    // A ring of `samples` slots (a power of two, at least 1), empty.
    void setDrainSize(int64_t samples) {
        drainRing.reset(new int16_t[samples]());
        drainMask = samples - 1;
        drainHead = drainTail = 0;
    }

    static const uint8_t lengthTable[32];

    // Caches that spare a division per APU cycle; each is checked against
    // the values it was computed from, so outside changes are picked up.
    int64_t sequencerCycle = -2, sequencerBase = 0, sequencerPeriod = 0, sequencerPosition = 0;
    int64_t nextSampleCycle = 0, nextSampleFor = -1;
    int64_t dueQuotient = 0, dueRemainder = 0;
    int32_t dueRate = 0, dueCycles = 0;

    // Cycles until the APU has done one cycle per two CPU cycles of
    // `cpuCycles` (rounded up), as the frame loop keeps it.
    // (The hardware model, until the hardware CPU steps it itself, is
    // brought up through here as well.)
    void catchUp(int64_t cpuCycles) {
        if (hardware) runHardware(cpuCycles);
        else if (2 * apuCycles < cpuCycles) run((cpuCycles + 1) / 2);
    }
    // Cycles until apuCycles reaches `until`.
    void run(int64_t until);
    // Shifts the noise register `count` times (mode 1: the short sequence).
    void shiftNoise(uint32_t count, bool mode1);
    void toneCycle(const uint8_t* mem, bool outputs, int32_t noisePeriod, bool noiseMode1);
    // The DMC may read program memory before the next register write.
    bool dmcMayFetch() const { return channelEnabled[4] && dmcBytesRemaining != 0; }
    // ... and may raise the CPU's IRQ line when it reads its last byte.
    bool dmcMayInterrupt() const { return dmcMayFetch() && (dmcControl & 0xC0) == 0x80; }
    // A sample is due while samplesProduced < sampleRate x apuCycles /
    // cyclesPerSecond (truncated), that is from the APU cycle
    // ceil((samplesProduced + 1) x cyclesPerSecond / sampleRate) on. The
    // product is kept as quotient and remainder of the division by
    // sampleRate, moved on by one sample's worth as each sample is taken;
    // worked out afresh (split so nothing overflows) when the counters were
    // changed from outside.
    // The cached due cycle is that of sample `produced` + 1, at today's rates.
    bool dueWorkedOutFor(int64_t produced) const {
        return nextSampleFor == produced && nextSampleFor >= 0 && dueRate == sampleRate && dueCycles == cyclesPerSecond;
    }
    int64_t sampleDueCycle() {
        if (!dueWorkedOutFor(samplesProduced)) {
            const int64_t n = samplesProduced + 1;
            const int64_t whole = n / sampleRate, part = n % sampleRate;
            if (whole > (INT64_MAX / 2) / cyclesPerSecond) {
                // A count far ahead of the cycles (a restored one): its cycle
                // lies past any the console reaches, and is never due.
                dueQuotient = INT64_MAX / 2;
                dueRemainder = 0;
            } else {
                dueQuotient = whole * cyclesPerSecond + part * cyclesPerSecond / sampleRate;
                dueRemainder = part * cyclesPerSecond % sampleRate;
            }
            dueRate = sampleRate;
            dueCycles = cyclesPerSecond;
            nextSampleCycle = dueQuotient + (dueRemainder != 0);
            nextSampleFor = samplesProduced;
        }
        return nextSampleCycle;
    }
    // After a sample: the next one's cycle, one sample's worth on.
    void nextSampleDue() {
        if (!dueWorkedOutFor(samplesProduced - 1)) return;  // sampleDueCycle works it out afresh
        dueQuotient += cyclesPerSecond / sampleRate;
        dueRemainder += cyclesPerSecond % sampleRate;
        if (dueRemainder >= sampleRate) {
            dueRemainder -= sampleRate;
            ++dueQuotient;
        }
        nextSampleCycle = dueQuotient + (dueRemainder != 0);
        nextSampleFor = samplesProduced;
    }
    void writeRegister(uint16_t address, uint8_t value);
    uint8_t readStatus();
    // The hardware model (apu/hardware*.cpp), timed in CPU cycles. Runs the
    // APU up to the start of CPU cycle `cpuCycle`.
    void runHardware(int64_t cpuCycle);
    // A CPU read of $4015 and a write of $4000-$4013, $4015 or $4017, in the
    // CPU cycle the APU has been run to.
    uint8_t hardwareReadStatus();
    void hardwareWrite(uint16_t address, uint8_t value);
    // The APU's /IRQ output (frame or DMC interrupt flag) where it has been
    // run to, and the first CPU cycle from there at which it could be
    // raised without a register access (INT64_MAX for none foreseen): the
    // cycle X such that, run to X, the APU could show it.
    bool irqLine() const;
    int64_t nextIrqCycle() const;
    // The DMC's sample-buffer DMA: wanted from the CPU cycle the APU has
    // been run to, at dmcDmaAddress(); the CPU halts, reads the byte and
    // hands it over with dmcDmaDone. nextDmcDmaCycle() is the first CPU
    // cycle at which one could be wanted (INT64_MAX for none foreseen).
    bool dmcDmaWanted() const;
    uint16_t dmcDmaAddress() const;
    void dmcDmaDone(uint8_t value);
    int64_t nextDmcDmaCycle() const;
    // The reset button's effect on the APU (after the CPU's reset has set
    // its clock), and the state at power-on; the region's tables.
    void hardwareReset();
    void hardwarePowerOn(int region);
    // The hardware model's parts, shared with the test oracle
    // (apu/hardware_rules.h): one CPU cycle of the fast path, the register
    // write in the cycle just run, the status read (its length and frame
    // flag bits taken before the cycle runs, the rest after), the quarter- and
    // half-frame clocks, the frame counter's flag, the DMC's output clock,
    // the sweep's target and the mix of one sample.
    void hardwareCycle();
    void hardwareSpan(int64_t cycles);
    void applyHardwareWrite(uint16_t address, uint8_t value);
    uint8_t frameStatusBeforeCycle() const;
    uint8_t statusAfterCycle(uint8_t frameStatus);
    void hardwareQuarterFrame();
    void hardwareHalfFrame();
    void hardwareFrameFlag();
    void hardwareFrameStep(int32_t position);
    void hardwareDmcClock();
    int32_t sweepTarget(int p) const;
    bool pulseMuted(int p) const;
    float hardwareLevel() const;
    void storeHardwareSample();
    void stepApu();
    void clockQuarterFrame();
    void clockHalfFrame();
    void produceSample();
    // The rules that act at events, shared with the test oracle
    // (apu/apu_rules.h).
    void sequencerStep(int64_t r, bool fiveStep, const uint8_t* mem);
    void updatePulseOutput(int p, uint16_t period, const uint8_t* mem);
    void updateTriangleOutput();
    void updateNoiseOutput(const uint8_t* mem);
    int16_t mixedSample() const;
    int16_t mixedWithExpansion(float apuLevel) const;
    void storeSample();
    void storeSampleValue(int16_t sample);
    // Its record (apu/apu_state.cpp): every field of the state once, for
    // snapshots, the differential compare and the tests.
    void fields(StateFields& io);
    // Copies the latest completed block into `out` (1024 samples) and
    // returns true, or returns false when no block was waiting.
    bool takeBlock(int16_t* out);
    // Samples stored since the last drain, oldest first (at most the ring's
    // worth: the newest drainMask + 1); `lost` is how many older ones the
    // ring no longer held. Only while nothing steps the APU.
    template <class Sink>
    void drain(Sink&& sink, int64_t& lost) {
        const int64_t size = drainMask + 1;
        const int64_t count = drainHead - drainTail;
        lost = count > size ? count - size : 0;
        const int64_t from = drainTail + lost;
        const int64_t first = from & drainMask;
        const int64_t length = drainHead - from;
        const int64_t firstRun = length < size - first ? length : size - first;
        sink(drainRing.get() + first, firstRun, drainRing.get(), length - firstRun);
        drainTail = drainHead;
    }
};

}  // namespace NES
