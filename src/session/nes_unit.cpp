#include "session/nes_unit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cartridge/image.h"
#include "session/battery.h"
#include "session/file_system.h"
#include "session/rom_file.h"
#include "session/save_dir.h"

namespace {

// The largest image read: header, trainer, and the largest PRG and CHR sizes
// the 12-bit unit counts of an NES 2.0 header can announce. Larger files are
// no cartridge images.
constexpr int64_t kLargestImage = 16 + 512 + int64_t{0xFFF} * 16384 + int64_t{0xFFF} * 8192;

}  // namespace

std::vector<uint8_t> readRomFile(const std::string& path) {
    // Looked at before opening: opening a FIFO would block, and a device
    // such as /dev/zero never ends.
    const NES::FileInfo status = NES::lookAt(path);
    if (status.kind == NES::FileInfo::kMissing)
        throw FileError(status.error, path,
                        "cannot open ROM file '" + path + "': " + NES::describeFileError(status.error));
    if (status.kind == NES::FileInfo::kFolder)
        throw FileError(EISDIR, path, "cannot read ROM file '" + path + "': " + std::strerror(EISDIR));
    if (status.kind != NES::FileInfo::kRegular)
        throw std::invalid_argument("ROM file '" + path + "' is not a regular file (a device, FIFO or socket)");
    if (status.size > static_cast<uint64_t>(kLargestImage))
        throw std::invalid_argument("ROM file '" + path + "' is " + std::to_string(status.size) +
                                    " bytes, more than an iNES image can hold (" + std::to_string(kLargestImage) + ")");
    std::FILE* file = NES::openFile(path, "rb");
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

namespace {

// The cartridge's own folder, unless the host chose one; said before the
// parse lines.
PreparedCartridge prepare(const std::vector<uint8_t>& image, const std::string& name, const SessionOptions& options) {
    NES::refuseNonImage(image);
    PreparedCartridge prepared;
    prepared.ownFolder = !options.hasSaveDir;
    prepared.name = name;
    prepared.folder = options.hasSaveDir ? options.saveDir : NES::defaultSaveFolder(name, image);
    if (!options.quiet) std::printf("Save folder: %s\n", prepared.folder.c_str());
    prepared.rom = NES::parseCartridgeImage(image, options.quiet);
    return prepared;
}

PreparedCartridge cartridgeFromPath(const std::string& path, const SessionOptions& options) {
    return prepare(readRomFile(path), path, options);
}

PreparedCartridge cartridgeFromSource(ImageSource& source, const SessionOptions& options) {
    const std::string name = source.name();
    return prepare(source.read(), name, options);
}

PreparedCartridge blankCartridge(const SessionOptions& options) {
    // No game, so no folder of its own: the slots go where the host says,
    // or into the working folder.
    if (!options.quiet) std::printf("No rom specified.\n");
    PreparedCartridge prepared;
    prepared.folder = options.hasSaveDir ? options.saveDir : std::string();
    prepared.rom = NES::parseCartridgeImage(NES::makeBlankImage(), options.quiet);
    if (!options.quiet) std::printf("rom created.\n");
    return prepared;
}

}  // namespace

void NESUnit::wireControllers() {
    builtinControllers[0].clear();
    builtinControllers[1].clear();
    cpu->controllers[0] = &builtinControllers[0].buttons;
    cpu->controllers[1] = &builtinControllers[1].buttons;
}

NESUnit::NESUnit(PreparedCartridge prepared, const SessionOptions& options)
    // A battery cartridge's RAM comes from the battery file; a file that
    // exists but cannot be read leaves no console.
    : Console(
          std::move(prepared.rom), options.clockSpeed,
          [&prepared, &options](const char* file, uint8_t* ram, size_t size) {
              if (const int error = NES::loadBatteryRam(prepared.folder, ram, size, options.quiet, file)) {
                  const std::string path = NES::batteryFilePath(prepared.folder, file);
                  throw FileError(error, path,
                                  "cannot read battery file '" + path + "': " + NES::describeFileError(error));
              }
          },
          options.machine),
      saveDir(prepared.folder),
      batteryFolder(prepared.folder),
      cartridgeFolder(prepared.ownFolder ? prepared.folder : std::string()),
      romName(prepared.name) {
    wireControllers();
}

NESUnit::NESUnit(const std::string& path, const SessionOptions& options)
    : NESUnit(cartridgeFromPath(path, options), options) {}

NESUnit::NESUnit(ImageSource& romFile, const SessionOptions& options)
    : NESUnit(cartridgeFromSource(romFile, options), options) {}

NESUnit::NESUnit(const SessionOptions& options) : NESUnit(blankCartridge(options), options) {}

NESUnit::~NESUnit() {
    if (hasRunThread()) {
        // Destroyed while running: stop as stop() does, battery file included.
        const StopResult result = stop();
        if (result.batteryError && reportError)
            reportError(std::make_exception_ptr(batteryWriteError(result.batteryError, result.batteryFile)));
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
