// The console unit: owns the CPU, PPU, APU and cartridge, wires them
// together, and carries the run-control state.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apu/apu.h"
#include "cartridge/rom.h"
#include "cpu/cpu.h"
#include "ppu/ppu.h"

// A joypad: eight button states, A, B, Select, Start, Up, Down, Left, Right.
struct ControllerWrapper {
    NES::ButtonWord buttons{0};

    // Stores all eight states at once (each 0 or 1).
    void set(const bool (&pressed)[8]) {
        uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word |= uint64_t{pressed[i]} << (8 * i);
        buttons.store(word, std::memory_order_relaxed);
    }
    void clear() { buttons.store(0, std::memory_order_relaxed); }
};

// A file the unit could not read or write; errorNumber is the errno.
class FileError : public std::runtime_error {
public:
    FileError(int error, std::string filePath, const std::string& what)
        : std::runtime_error(what), errorNumber(error), path(std::move(filePath)) {}
    int errorNumber;
    std::string path;
};

// Where the constructor from a file object gets the name and the image.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual std::string name() = 0;
    virtual std::vector<uint8_t> read() = 0;
};

constexpr int32_t kDefaultClockSpeed = 1789773;

class NESUnit {
public:
    int64_t startTime = 0;
    std::function<void()> frameCallback;
    int64_t pauseStart = 0;
    std::string saveDir;
    ControllerWrapper builtinControllers[2];
    std::unique_ptr<NES::CPU> cpu;
    std::unique_ptr<NES::PPU> ppu;
    std::unique_ptr<NES::APU> apu;
    std::unique_ptr<NES::ROM> rom;
    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    std::atomic<int64_t> pausedTime{0};
    std::thread runThread;
    // Joypads attached with setController, kept alive while attached.
    std::shared_ptr<ControllerWrapper> attachedControllers[2];

    NESUnit(const std::string& romName, int32_t clockSpeed);
    NESUnit(ImageSource& romFile, int32_t clockSpeed);
    explicit NESUnit(int32_t clockSpeed);
    ~NESUnit();
    NESUnit(const NESUnit&) = delete;
    NESUnit& operator=(const NESUnit&) = delete;

    // One instruction, then the APU and PPU caught up with it.
    void step();
    // Steps until the PPU has begun a new frame.
    void runFrame();

    bool setSaveDir(const std::string& path);
    const std::string& getSaveDir() const { return saveDir; }
    // Points joypad port 0 ($4016) or 1 ($4017) at `pad`.
    void setController(std::shared_ptr<ControllerWrapper> pad, int port);

private:
    void commonInitialisation();
    void setClockSpeed(int32_t clockSpeed);
    void createApu();
    void wireControllers();
    void buildRom(const std::vector<uint8_t>& image);
    void loadCartridge();
};
