// The NES constructors: from a path, from a file object, or with the blank
// cartridge; warnings for cartridges that cannot play as meant.
#include <cerrno>
#include <cstdio>
#include <vector>

#include "cartridge/boards.h"
#include "python/bindings.h"
#include "python/host.h"
#include "python/text.h"
#include "session/file_system.h"

namespace py = pybind11;

namespace quarnel {
namespace {

// The image and name of a Python file object (anything with `read`; the
// `name` serves only the save folder message, so a stream without one, such
// as io.BytesIO, is read all the same).
class PyImageSource : public ImageSource {
public:
    explicit PyImageSource(py::object file) : file_(std::move(file)) {}

    std::string name() override {
        if (!py::hasattr(file_, "name")) return std::string();
        return bytesOf(file_.attr("name"), "rom_file.name");
    }

    std::vector<uint8_t> read() override {
        const py::object result = file_.attr("read")();
        // A non-blocking stream returns None when no data is ready.
        if (result.is_none())
            throw py::type_error("rom_file.read() returned None, not the image's bytes (a non-blocking stream?)");
        const std::string bytes = bytesOf(result, "rom_file.read()");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

private:
    static std::string bytesOf(const py::object& value, const char* what) {
        std::string out;
        if (!textBytes(value, out))
            throw py::cast_error(std::string("Unable to cast ") + what + " of type '" +
                                 py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() +
                                 "' to str, bytes or bytearray");
        return out;
    }
    py::object file_;
};

// Longer than any path the system takes (PATH_MAX).
constexpr size_t kLongestPath = 4096;

void warn(const std::string& message) {
    // Under a filter that turns warnings into errors this raises, and the
    // half-made console is dropped with the exception.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

std::string hexByte(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

// What an NES 2.0 header asks for that this console does not give: said,
// never run silently wrong.
void warnAboutNes20(const NES::ROM& rom, bool hardware) {
    const NES::BoardRow* row = NES::findBoard(rom.mapper->mapperNumber);
    const uint32_t told = row ? row->submappers | (hardware ? row->hardwareSubmappers : 0u) : 0u;
    if (row && rom.submapper != 0 && !(told >> rom.submapper & 1u))
        warn("NES 2.0 submapper " + std::to_string(rom.submapper) + " (byte 8 = " + hexByte(rom.header[8]) +
             ") is not one that " + row->name + " tells apart: it runs as submapper 0");
    const int32_t prgRam = rom.prgRamSize + rom.prgNvramSize;
    const int32_t prgRamBytes = row ? row->prgRamBytes : NES::kPrgRamBytes;
    if (prgRam > prgRamBytes)
        warn("the NES 2.0 header asks for " + std::to_string(prgRam) +
             " bytes of PRG-RAM (byte 10 = " + hexByte(rom.header[10]) + "); " +
             (prgRamBytes > NES::kPrgRamBytes ? "the " + std::string(row->name) + " board banks at most "
                                              : std::string("the console has ")) +
             std::to_string(prgRamBytes) + " at $6000-$7FFF");
    const int32_t chrRam = rom.chrRamSize + rom.chrNvramSize;
    if (chrRam > 0 && rom.chrSize > 0)
        warn("the NES 2.0 header asks for CHR-RAM (byte 11 = " + hexByte(rom.header[11]) +
             ") beside CHR ROM; only the CHR ROM is used");
    else if (chrRam > NES::kChrRamBytes)
        warn("the NES 2.0 header asks for " + std::to_string(chrRam) + " bytes of CHR-RAM (byte 11 = " +
             hexByte(rom.header[11]) + "); the console has " + std::to_string(NES::kChrRamBytes));
    if (rom.chrNvramSize > 0)
        warn("the NES 2.0 header marks " + std::to_string(rom.chrNvramSize) +
             " bytes of CHR-RAM as battery-backed (byte 11 = " + hexByte(rom.header[11]) + "); they are not saved");
    static const char* const regions[] = {"NTSC", "PAL", "multiple-region", "Dendy"};
    if (rom.timing == 1 || rom.timing == 3)
        warn(std::string("the NES 2.0 header gives the timing region ") + regions[rom.timing] +
             " (byte 12 = " + hexByte(rom.header[12]) + "); the console runs NTSC timing");
    static const char* const consoles[] = {"NES", "Vs. System", "PlayChoice-10", "extended console type"};
    if (rom.consoleType != 0)
        warn(std::string("the NES 2.0 header gives the console type ") + consoles[rom.consoleType] +
             " (byte 7 = " + hexByte(rom.header[7]) + "), which is not emulated: it runs as an NES");
    if (rom.miscRoms > 0)
        warn("the NES 2.0 header announces " + std::to_string(rom.miscRoms) +
             " miscellaneous ROM(s) after the CHR data (byte 14 = " + hexByte(rom.header[14]) + "); they are ignored");
}

// Cartridges the console runs although they cannot play as meant: the
// console prints its own line (or nothing); a program is told by a warning.
void warnAboutCartridge(const NES::ROM& rom, bool hardware) {
    if (!NES::findBoard(rom.mapper->mapperNumber))
        warn("unsupported mapper " + std::to_string(rom.mapper->mapperNumber) +
             " (supported: " + NES::supportedBoardsText() + "): its program banks are not loaded");
    if (rom.prgSize == 0) warn("the iNES header announces no PRG ROM banks: the console has no program to run");
    const size_t announced =
        16 + ((rom.header[6] & 0x04) ? 512 : 0) + static_cast<size_t>(rom.prgSize) + static_cast<size_t>(rom.chrSize);
    if (rom.imageSize < announced)
        warn("truncated iNES image: " + std::to_string(rom.imageSize) + " bytes present, " + std::to_string(announced) +
             " announced by the header; the missing bytes read as zero");
    if (rom.isNES20) warnAboutNes20(rom, hardware);
}

std::unique_ptr<NESUnit, UnitDeleter> adopt(std::unique_ptr<NESUnit> unit) {
    unit->reportError = reportUnraisable;
    std::unique_ptr<NESUnit, UnitDeleter> owned(unit.release());
    std::fflush(stdout);  // the console's own lines first
    warnAboutCartridge(*owned->rom, owned->hardware());
    return owned;
}

}  // namespace

NES::MachineOptions machineOptions(const MachineArgs& args) {
    NES::MachineOptions options;
    if (!py::isinstance<py::str>(args.accuracy))
        throw py::type_error("accuracy must be \"standard\" or \"hardware\", not " +
                             py::repr(args.accuracy).cast<std::string>());
    const std::string accuracy = args.accuracy.cast<std::string>();
    if (!NES::parseAccuracy(accuracy, options.accuracy))
        throw py::value_error("accuracy must be \"standard\" or \"hardware\", not " +
                              py::repr(args.accuracy).cast<std::string>());
    if (!args.region.is_none()) {
        const std::string region = py::isinstance<py::str>(args.region) ? args.region.cast<std::string>() : "";
        if (!NES::parseRegion(region, options.region))
            throw py::value_error("region must be \"ntsc\", \"pal\", \"dendy\" or None, not " +
                                  py::repr(args.region).cast<std::string>());
        options.regionChosen = true;
        if (options.region != NES::Region::Ntsc && options.accuracy != NES::Accuracy::Hardware)
            throw py::value_error("region " + py::repr(args.region).cast<std::string>() +
                                  " needs accuracy=\"hardware\": the standard model is timed for NTSC only");
    }
    if (!py::isinstance<py::int_>(args.ramSeed) || py::isinstance<py::bool_>(args.ramSeed))
        throw py::type_error("ram_seed must be an int, not " + py::repr(args.ramSeed).cast<std::string>());
    const py::int_ seed = args.ramSeed;
    if (seed < py::int_(0) || seed > py::int_(py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ull))))
        throw py::value_error("ram_seed must be from 0 to 2**64 - 1, not " +
                              py::repr(args.ramSeed).cast<std::string>());
    options.ramSeed = seed.cast<uint64_t>();
    return options;
}

namespace {

// The keywords every constructor takes besides its cartridge.
SessionOptions sessionOptions(int32_t clockSpeed, bool quiet, const py::object& saveDir, const MachineArgs& machine) {
    SessionOptions options;
    options.clockSpeed = clockSpeed;
    options.quiet = quiet;
    options.machine = machineOptions(machine);
    if (!saveDir.is_none()) {
        if (!pathBytes(saveDir, options.saveDir))
            throw py::type_error("save_dir must be a path (str, bytes or os.PathLike), not " +
                                 py::str(py::type::handle_of(saveDir).attr("__name__")).cast<std::string>());
        refuseEmbeddedNul(options.saveDir, "save_dir");
        const NES::FileInfo folder = options.saveDir.empty() ? NES::FileInfo{} : NES::lookAt(options.saveDir);
        if (folder.kind == NES::FileInfo::kMissing) {
            const int error = options.saveDir.empty() ? ENOENT : folder.error;
            throw FileError(error, options.saveDir,
                            "save_dir '" + options.saveDir + "': " + NES::describeFileError(error));
        }
        if (folder.kind != NES::FileInfo::kFolder)
            throw FileError(ENOTDIR, options.saveDir, "save_dir '" + options.saveDir + "' is not a folder");
        options.hasSaveDir = true;
    }
    return options;
}

// The bytes of an image given where a path could be: an image begins with
// "NES" 0x1A, which no path does.
class BytesImageSource : public ImageSource {
public:
    BytesImageSource(std::vector<uint8_t> image, std::string name) : image_(std::move(image)), name_(std::move(name)) {}
    std::string name() override { return name_; }
    std::vector<uint8_t> read() override { return std::move(image_); }

private:
    std::vector<uint8_t> image_;
    std::string name_;
};

}  // namespace

std::unique_ptr<NESUnit, UnitDeleter> consoleFromImage(std::vector<uint8_t> image, const std::string& name,
                                                       const SessionOptions& options) {
    FlushStdout flush;
    BytesImageSource source(std::move(image), name);
    return adopt(std::make_unique<NESUnit>(source, options));
}

void registerConstruction(NESClass& cls) {
    // Tried first: bytes that hold an image (and any memoryview) are the
    // cartridge itself, not a path.
    cls.def(py::init([](const ImageBytes& image, int32_t clockSpeed, bool quiet, const py::object& saveDir,
                        const py::object& accuracy, const py::object& region, const py::object& ramSeed) {
                return consoleFromImage(image.bytes, std::string(),
                                        sessionOptions(clockSpeed, quiet, saveDir, {accuracy, region, ramSeed}));
            }),
            py::arg("rom_image"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed, py::kw_only(), py::arg("quiet") = false,
            py::arg("save_dir") = py::none(), py::arg("accuracy") = "standard", py::arg("region") = py::none(),
            py::arg("ram_seed") = 0,
            "A console with the iNES image in `rom_image` (bytes or a bytearray beginning with 'NES' 0x1A,\n"
            "or a memoryview); its save folder is named 'cartridge-<hash of the image>'.");
    cls.def(py::init([](const OptionalText& romName, int32_t clockSpeed, bool quiet, const py::object& saveDir,
                        const py::object& accuracy, const py::object& region, const py::object& ramSeed) {
                FlushStdout flush;
                if (!romName.present) throw py::type_error("NES(rom_name=None): a path to an iNES file is needed");
                refuseEmbeddedNul(romName.value, "rom_name");
                if (romName.value.size() > kLongestPath)
                    throw py::value_error("rom_name is " + std::to_string(romName.value.size()) +
                                          " bytes long: no path, and no iNES image either (an image begins with "
                                          "'NES' 0x1A)");
                return adopt(std::make_unique<NESUnit>(
                    romName.value, sessionOptions(clockSpeed, quiet, saveDir, {accuracy, region, ramSeed})));
            }),
            py::arg("rom_name"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed, py::kw_only(), py::arg("quiet") = false,
            py::arg("save_dir") = py::none(), py::arg("accuracy") = "standard", py::arg("region") = py::none(),
            py::arg("ram_seed") = 0,
            "A console with the iNES file at the path `rom_name` (str, bytes or os.PathLike).\n\n"
            "`CLOCK_SPEED` is the CPU clock in Hz; 0 or less runs unlimited. `quiet=True` prints nothing on\n"
            "standard output, neither now nor at a reset. The battery file and the save slots go into\n"
            "`save_dir` (an existing folder) or else into the cartridge's own folder,\n"
            "$XDG_DATA_HOME/quarnel/<name>-<hash of the image> (~/.local/share/... without XDG_DATA_HOME),\n"
            "made when first written to; getSaveDir() names it. Raises OSError naming the path when the\n"
            "file cannot be read, ValueError when it is not an iNES image, and warns (RuntimeWarning) of an\n"
            "unsupported mapper, a truncated image or a header without PRG ROM.\n\n"
            "`accuracy` is the model run: \"standard\" (simplified timing, the fastest) or \"hardware\" (every\n"
            "CPU bus cycle, the PPU and APU as the chips behave). `region` (\"ntsc\", \"pal\" or \"dendy\"; None\n"
            "takes the NES 2.0 header's, else NTSC) times the hardware model for that TV system. `ram_seed`\n"
            "fills the internal RAM at power-on: 0 (the default) with zeros, any other value with bytes drawn\n"
            "from it, the same on every run.");
    cls.def(py::init([](int32_t clockSpeed, bool quiet, const py::object& saveDir, const py::object& accuracy,
                        const py::object& region, const py::object& ramSeed) {
                FlushStdout flush;
                return adopt(
                    std::make_unique<NESUnit>(sessionOptions(clockSpeed, quiet, saveDir, {accuracy, region, ramSeed})));
            }),
            py::arg("CLOCK_SPEED") = kDefaultClockSpeed, py::kw_only(), py::arg("quiet") = false,
            py::arg("save_dir") = py::none(), py::arg("accuracy") = "standard", py::arg("region") = py::none(),
            py::arg("ram_seed") = 0,
            "A console with the built-in blank cartridge (16 KiB of zeros); its slots go into `save_dir`, or\n"
            "the working folder.");
    cls.def(py::init([](py::object romFile, int32_t clockSpeed, bool quiet, const py::object& saveDir,
                        const py::object& accuracy, const py::object& region, const py::object& ramSeed) {
                FlushStdout flush;
                PyImageSource source(std::move(romFile));
                return adopt(std::make_unique<NESUnit>(
                    source, sessionOptions(clockSpeed, quiet, saveDir, {accuracy, region, ramSeed})));
            }),
            py::arg("rom_file"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed, py::kw_only(), py::arg("quiet") = false,
            py::arg("save_dir") = py::none(), py::arg("accuracy") = "standard", py::arg("region") = py::none(),
            py::arg("ram_seed") = 0,
            "A console with the image that `rom_file.read()` returns (an open binary file, io.BytesIO, ...);\n"
            "its save folder is named after `rom_file.name` when it has one.");
}

}  // namespace quarnel
