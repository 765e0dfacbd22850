// The product path's APU tables (duty, triangle, noise and DMC periods,
// lengths) and its register side: writes to $4000-$4017, the $4015 status
// read, and the hand-over of completed sample blocks.
#include "apu/apu.h"

#include <cstring>

#include "cpu/cpu.h"

namespace NES {

const uint8_t APU::dutyTable[4][8] = {
    {0, 1, 0, 0, 0, 0, 0, 0},
    {0, 1, 1, 0, 0, 0, 0, 0},
    {0, 1, 1, 1, 1, 0, 0, 0},
    {1, 0, 0, 1, 1, 1, 1, 1},
};

const uint8_t APU::triangleSequence[32] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,  4,  3,  2,  1,  0,
                                           0,  1,  2,  3,  4,  5,  6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

const int32_t APU::noisePeriodTable[16] = {4, 8, 16, 32, 64, 96, 128, 160, 202, 254, 380, 508, 762, 1016, 2034, 4068};

const uint16_t APU::dmcRateTable[16] = {428, 380, 340, 320, 286, 254, 226, 214, 190, 160, 142, 128, 106, 84, 72, 54};

const uint8_t APU::lengthTable[32] = {10, 254, 20, 2,  40, 4,  80, 6,  160, 8,  60, 10, 14, 12, 26, 14,
                                      12, 16,  24, 18, 48, 20, 96, 22, 192, 24, 72, 26, 16, 28, 32, 30};

void APU::writeRegister(uint16_t address, uint8_t value) {
    const uint8_t* mem = cpu->memory;
    switch (address) {
        case 0x4001: sweepReload[0] = true; break;
        case 0x4005: sweepReload[1] = true; break;
        case 0x4002:
        case 0x4006: {
            const int p = address == 0x4006;
            pulsePeriod[p] = static_cast<uint16_t>((mem[address + 1] & 7) << 8 | value);
            break;
        }
        case 0x4003:
        case 0x4007: {
            const int p = address == 0x4007;
            lengthCounter[p] = lengthTable[value >> 3];
            pulsePeriod[p] = static_cast<uint16_t>((value & 7) << 8 | mem[address - 1]);
            envelopeStart[p] = true;
            break;
        }
        case 0x400A: trianglePeriod = static_cast<uint16_t>((mem[0x400B] & 7) << 8 | value); break;
        case 0x400B:
            trianglePeriod = static_cast<uint16_t>((value & 7) << 8 | mem[0x400A]);
            lengthCounter[2] = lengthTable[value >> 3];
            linearReload = true;
            break;
        case 0x400F:
            lengthCounter[3] = lengthTable[value >> 3];
            envelopeStart[2] = true;
            break;
        case 0x4010: dmcControl = value; break;
        case 0x4011: dmcDirectLoad = value & 0x7F; break;
        case 0x4012: dmcSampleAddress = static_cast<uint16_t>(0xC000 + value * 64); break;
        case 0x4013: dmcSampleLength = static_cast<uint16_t>(value * 16 + 1); break;
        case 0x4015:
            for (int c = 0; c < 4; ++c) {
                channelEnabled[c] = (value >> c) & 1;
                if (!channelEnabled[c]) lengthCounter[c] = 0;
            }
            channelEnabled[4] = (value & 0x10) != 0;
            if (channelEnabled[4]) {
                if (dmcBytesRemaining == 0) {
                    dmcCurrentAddress = dmcSampleAddress;
                    dmcBytesRemaining = dmcSampleLength;
                }
            } else {
                dmcBytesRemaining = 0;
            }
            break;
        case 0x4017:
            frameCounterBase = apuCycles - 1;
            if (value & 0x80) {
                clockQuarterFrame();
                clockHalfFrame();
            }
            break;
        default: break;
    }
}

uint8_t APU::readStatus() {
    // Only the frame flag and pulse 1 are reported.
    uint8_t result = frameInterrupt ? 0x40 : 0;
    if (lengthCounter[0] != 0) result |= 0x01;
    frameInterrupt = false;
    return result;
}

bool APU::takeBlock(int16_t* out) {
    std::lock_guard<std::mutex> hold(bufferLock);
    if (!blockReady) return false;
    blockReady = false;
    std::memcpy(out, completedBlock.get(), kBlockSamples * sizeof(int16_t));
    return true;
}

}  // namespace NES
