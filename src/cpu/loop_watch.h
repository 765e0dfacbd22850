// The last pass of a loop, watched for the fixed point the wait-loop skips
// of both interpreters look for: the CPU's state (registers and PC) and its
// `effects` count where the pass began, and its cycles. A loop whose state
// moves on (a delay count) is watched again only after `pause` more passes.
#pragma once
#include <cstdint>

namespace NES {

struct LoopWatch {
    bool armed = false;
    int32_t pause = 0;
    // Read only while armed, which sets them; zeroed so that no compiler
    // sees them read before a write.
    uint64_t state = 0;
    uint32_t effects = 0;
    int64_t cycles = 0;
};

}  // namespace NES
