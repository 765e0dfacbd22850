#include "console/nes_unit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "cartridge/battery.h"
#include "cartridge/loading.h"
#include "console/save_dir.h"

namespace {

// The largest image read: header, trainer, and the largest PRG and CHR sizes
// the 12-bit unit counts of an NES 2.0 header can announce. Larger files are
// no cartridge images.
constexpr int64_t kLargestImage = 16 + 512 + int64_t{0xFFF} * 16384 + int64_t{0xFFF} * 8192;

std::vector<uint8_t> readWholeFile(const std::string& path) {
    // Looked at before opening: opening a FIFO would block, and a device
    // such as /dev/zero never ends.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        throw FileError(error, path, "cannot open ROM file '" + path + "': " + std::strerror(error));
    }
    if (S_ISDIR(status.st_mode))
        throw FileError(EISDIR, path, "cannot read ROM file '" + path + "': " + std::strerror(EISDIR));
    if (!S_ISREG(status.st_mode))
        throw std::invalid_argument("ROM file '" + path + "' is not a regular file (a device, FIFO or socket)");
    if (status.st_size > kLargestImage)
        throw std::invalid_argument("ROM file '" + path + "' is " + std::to_string(status.st_size) +
                                    " bytes, more than an iNES image can hold (" + std::to_string(kLargestImage) +
                                    ")");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        const int error = errno;
        throw FileError(error, path, "cannot open ROM file '" + path + "': " + std::strerror(error));
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    // Never more than the limit, also when the file grows meanwhile.
    while (bytes.size() <= static_cast<size_t>(kLargestImage) &&
           (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const int error = std::ferror(file) ? (errno ? errno : EIO) : 0;
    std::fclose(file);
    if (error) throw FileError(error, path, "cannot read ROM file '" + path + "': " + std::strerror(error));
    if (bytes.size() > static_cast<size_t>(kLargestImage))
        throw std::invalid_argument("ROM file '" + path + "' grew beyond " + std::to_string(kLargestImage) +
                                    " bytes while it was read");
    return bytes;
}

}  // namespace

void NESUnit::commonInitialisation() {
    frameCallback = std::make_shared<const FrameCallback>([] {});
    saveDir.clear();
    builtinControllers[0].clear();
    builtinControllers[1].clear();
    running = false;
    paused = false;
}

void NESUnit::setClockSpeed(int32_t clockSpeed) {
    // 0 or less means unlimited: the largest clock, at which pacing never waits.
    cpu->clockSpeed = clockSpeed > 0 ? clockSpeed : 2147483647;
}

void NESUnit::createApu() {
    apu = std::make_unique<NES::APU>();
    cpu->apu = apu.get();
    apu->cpu = cpu.get();
    // At least 1: the sample clock divides by it, also for a 1 Hz CPU.
    apu->cyclesPerSecond = cpu->clockSpeed / 2 > 0 ? cpu->clockSpeed / 2 : 1;
    apu->sampleRate = 44100;
}

void NESUnit::wireControllers() {
    builtinControllers[0].clear();
    builtinControllers[1].clear();
    cpu->controllers[0] = &builtinControllers[0].buttons;
    cpu->controllers[1] = &builtinControllers[1].buttons;
}

void NESUnit::buildRom(const std::vector<uint8_t>& image) {
    if (image.size() < 16 || std::memcmp(image.data(), "NES\x1A", 4) != 0)
        throw std::invalid_argument("not an iNES image: " +
                                    (image.size() < 16 ? "only " + std::to_string(image.size()) + " bytes"
                                                       : std::string("the first four bytes are not 'NES' 0x1A")));
    rom = std::make_unique<NES::ROM>();
    switch (rom->parseImage(image.data(), image.size())) {
        case NES::ParseResult::Ok: break;
        case NES::ParseResult::NotINES: throw std::invalid_argument("not an iNES image");
        case NES::ParseResult::SizeTooLarge:
            throw std::invalid_argument("the iNES header announces a ROM size that does not fit 2 GiB");
        case NES::ParseResult::OutOfMemory: throw std::bad_alloc();
    }
}

void NESUnit::loadCartridge() {
    if (const int error = NES::loadCartridgeIntoCpu(*cpu, *rom)) {
        const std::string path = NES::batteryFilePath();
        throw FileError(error, path, "cannot read battery file '" + path + "': " + std::strerror(error));
    }
}

NESUnit::NESUnit(const std::string& romName, int32_t clockSpeed) {
    commonInitialisation();
    NES::defaultSaveFolderStep();
    cpu = std::make_unique<NES::CPU>();
    ppu = std::make_unique<NES::PPU>(cpu.get());
    setClockSpeed(clockSpeed);
    createApu();
    wireControllers();
    buildRom(readWholeFile(romName));
    loadCartridge();
    NES::loadCartridgeIntoPpu(*ppu, *rom);
    cpu->reset();
}

NESUnit::NESUnit(ImageSource& romFile, int32_t clockSpeed) {
    commonInitialisation();
    cpu = std::make_unique<NES::CPU>();
    ppu = std::make_unique<NES::PPU>(cpu.get());
    setClockSpeed(clockSpeed);
    createApu();
    wireControllers();
    romFile.name();
    NES::defaultSaveFolderStep();
    buildRom(romFile.read());
    loadCartridge();
    NES::loadCartridgeIntoPpu(*ppu, *rom);
    cpu->reset();
}

NESUnit::NESUnit(int32_t clockSpeed) {
    commonInitialisation();
    std::printf("No rom specified.\n");
    buildRom(NES::makeBlankImage());
    std::printf("rom created.\n");
    cpu = std::make_unique<NES::CPU>();
    setClockSpeed(clockSpeed);
    createApu();
    loadCartridge();
    wireControllers();
    ppu = std::make_unique<NES::PPU>(cpu.get());  // loads the cartridge's CHR itself
    cpu->reset();
}

NESUnit::~NESUnit() {
    if (hasRunThread()) {
        // Destroyed while running: stop as stop() does, battery file included.
        const StopResult result = stop();
        if (result.batteryError && reportError)
            reportError(std::make_exception_ptr(batteryWriteError(result.batteryError)));
    }
    rom.reset();
    cpu.reset();
    ppu.reset();
    apu.reset();
    frameCallback = nullptr;
}

void NESUnit::setController(std::shared_ptr<ControllerWrapper> pad, int port) {
    // Swapped while no step is under way, so a strobe on the run thread
    // never reads a pad after it is released here.
    std::shared_ptr<ControllerWrapper> old;
    withMachine("setController", [&] {
        cpu->controllers[port] = &pad->buttons;
        old = std::move(attachedControllers[port]);
        attachedControllers[port] = std::move(pad);
    });
}
