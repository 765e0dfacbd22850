// Episode rules read from a console's memory after every step: variables
// (bytes at an address, read as a number), the reward (a weighted sum of
// how much they changed) and the end of an episode (comparisons of them,
// any or all). Evaluated natively, so a batch never calls back to Python.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace NES {

// A number in CPU memory: `bytes` (1-4) bytes from `address` (wrapping at
// $FFFF), little- or big-endian, read as unsigned, two's-complement signed,
// or binary-coded decimal (two digits a byte).
struct RamVariable {
    std::string name;
    uint16_t address = 0;
    uint8_t bytes = 1;
    bool isSigned = false;
    bool bigEndian = false;
    bool bcd = false;

    int64_t read(const uint8_t* memory) const {
        uint32_t raw = 0;
        for (int k = 0; k < bytes; ++k) {
            const int at = bigEndian ? k : bytes - 1 - k;  // most significant byte first
            raw = raw << 8 | memory[static_cast<uint16_t>(address + at)];
        }
        if (bcd) {
            int64_t value = 0;
            for (int shift = 8 * bytes - 4; shift >= 0; shift -= 4) value = value * 10 + (raw >> shift & 0xF);
            return value;
        }
        if (isSigned && bytes < 4 && (raw >> (8 * bytes - 1)) & 1)
            return static_cast<int64_t>(raw) - (int64_t{1} << (8 * bytes));
        if (isSigned && bytes == 4) return static_cast<int32_t>(raw);
        return raw;
    }
};

enum class Comparison : uint8_t { Equal, NotEqual, Less, Greater, LessOrEqual, GreaterOrEqual };

struct RewardTerm {
    int variable = 0;  // index into EpisodeRules::variables
    double weight = 0;
};

struct DoneTest {
    int variable = 0;
    Comparison op = Comparison::Equal;
    int64_t reference = 0;

    bool holds(int64_t value) const {
        switch (op) {
            case Comparison::Equal: return value == reference;
            case Comparison::NotEqual: return value != reference;
            case Comparison::Less: return value < reference;
            case Comparison::Greater: return value > reference;
            case Comparison::LessOrEqual: return value <= reference;
            case Comparison::GreaterOrEqual: return value >= reference;
        }
        return false;
    }
};

struct EpisodeRules {
    std::vector<RamVariable> variables;
    std::vector<RewardTerm> reward;
    std::vector<DoneTest> done;
    bool doneWhenAll = false;  // all tests must hold (else any one)
    // Steps after which an episode is cut short (truncated); 0 for never.
    int64_t maxSteps = 0;

    // Reads every variable into `values`.
    void read(const uint8_t* memory, int64_t* values) const {
        for (size_t v = 0; v < variables.size(); ++v) values[v] = variables[v].read(memory);
    }
    // The reward for the change from `before` to `after`.
    double rewardFor(const int64_t* before, const int64_t* after) const {
        double sum = 0;
        for (const RewardTerm& term : reward)
            sum += term.weight * static_cast<double>(after[term.variable] - before[term.variable]);
        return sum;
    }
    // The episode ended with these values (never with no tests).
    bool ended(const int64_t* values) const {
        if (done.empty()) return false;
        for (const DoneTest& test : done) {
            const bool holds = test.holds(values[test.variable]);
            if (holds && !doneWhenAll) return true;
            if (!holds && doneWhenAll) return false;
        }
        return doneWhenAll;
    }
};

}  // namespace NES
