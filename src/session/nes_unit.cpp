#include "session/nes_unit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "session/battery.h"
#include "session/save_dir.h"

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
        throw FileError(error, path, "cannot open ROM file '" + path + "': " + NES::describeFileError(error));
    }
    if (S_ISDIR(status.st_mode))
        throw FileError(EISDIR, path, "cannot read ROM file '" + path + "': " + std::strerror(EISDIR));
    if (!S_ISREG(status.st_mode))
        throw std::invalid_argument("ROM file '" + path + "' is not a regular file (a device, FIFO or socket)");
    if (status.st_size > kLargestImage)
        throw std::invalid_argument("ROM file '" + path + "' is " + std::to_string(status.st_size) +
                                    " bytes, more than an iNES image can hold (" + std::to_string(kLargestImage) + ")");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        const int error = errno;
        throw FileError(error, path, "cannot open ROM file '" + path + "': " + NES::describeFileError(error));
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    // Never more than the limit, also when the file grows meanwhile.
    while (bytes.size() <= static_cast<size_t>(kLargestImage) && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const int error = std::ferror(file) ? (errno ? errno : EIO) : 0;
    std::fclose(file);
    if (error) throw FileError(error, path, "cannot read ROM file '" + path + "': " + NES::describeFileError(error));
    if (bytes.size() > static_cast<size_t>(kLargestImage))
        throw std::invalid_argument("ROM file '" + path + "' grew beyond " + std::to_string(kLargestImage) +
                                    " bytes while it was read");
    return bytes;
}

std::unique_ptr<NES::ROM> parseCartridge(const std::vector<uint8_t>& image) {
    if (image.size() < 16 || std::memcmp(image.data(), "NES\x1A", 4) != 0)
        throw std::invalid_argument("not an iNES image: " +
                                    (image.size() < 16 ? "only " + std::to_string(image.size()) + " bytes"
                                                       : std::string("the first four bytes are not 'NES' 0x1A")));
    auto rom = std::make_unique<NES::ROM>();
    switch (rom->parseImage(image.data(), image.size())) {
        case NES::ParseResult::Ok: break;
        case NES::ParseResult::NotINES: throw std::invalid_argument("not an iNES image");
        case NES::ParseResult::SizeTooLarge:
            throw std::invalid_argument("the iNES header announces a ROM size that does not fit 2 GiB");
        case NES::ParseResult::OutOfMemory: throw std::bad_alloc();
    }
    return rom;
}

std::unique_ptr<NES::ROM> cartridgeFromPath(const std::string& path) {
    NES::defaultSaveFolderStep();
    return parseCartridge(readWholeFile(path));
}

std::unique_ptr<NES::ROM> cartridgeFromSource(ImageSource& source) {
    source.name();
    NES::defaultSaveFolderStep();
    return parseCartridge(source.read());
}

std::unique_ptr<NES::ROM> blankCartridge() {
    std::printf("No rom specified.\n");
    auto rom = parseCartridge(NES::makeBlankImage());
    std::printf("rom created.\n");
    return rom;
}

// A battery cartridge's RAM from the battery file; a file that exists but
// cannot be read leaves no console.
void loadBatteryFile(uint8_t* ram, size_t size) {
    if (const int error = NES::loadBatteryRam(ram, size)) {
        const std::string path = NES::batteryFilePath();
        throw FileError(error, path, "cannot read battery file '" + path + "': " + NES::describeFileError(error));
    }
}

}  // namespace

void NESUnit::wireControllers() {
    builtinControllers[0].clear();
    builtinControllers[1].clear();
    cpu->controllers[0] = &builtinControllers[0].buttons;
    cpu->controllers[1] = &builtinControllers[1].buttons;
}

NESUnit::NESUnit(const std::string& romName, int32_t clockSpeed)
    : Console(cartridgeFromPath(romName), clockSpeed, loadBatteryFile) {
    wireControllers();
}

NESUnit::NESUnit(ImageSource& romFile, int32_t clockSpeed)
    : Console(cartridgeFromSource(romFile), clockSpeed, loadBatteryFile) {
    wireControllers();
}

NESUnit::NESUnit(int32_t clockSpeed) : Console(blankCartridge(), clockSpeed, loadBatteryFile) { wireControllers(); }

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
