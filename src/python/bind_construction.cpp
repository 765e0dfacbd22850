// The NES constructors: from a path, from a file object, or with the blank
// cartridge; warnings for cartridges that cannot play as meant.
#include <vector>

#include "cartridge/boards.h"
#include "python/bindings.h"
#include "python/host.h"
#include "python/text.h"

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

void warn(const std::string& message) {
    // Under a filter that turns warnings into errors this raises, and the
    // half-made console is dropped with the exception.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// Cartridges the console runs although they cannot play as meant: the
// console prints its own line (or nothing); a program is told by a warning.
void warnAboutCartridge(const NES::ROM& rom) {
    if (!NES::findBoard(rom.mapper->mapperNumber))
        warn("unsupported mapper " + std::to_string(rom.mapper->mapperNumber) +
             " (supported: " + NES::supportedBoardsText() + "): its program banks are not loaded");
    if (rom.prgSize == 0) warn("the iNES header announces no PRG ROM banks: the console has no program to run");
    const size_t announced =
        16 + ((rom.header[6] & 0x04) ? 512 : 0) + static_cast<size_t>(rom.prgSize) + static_cast<size_t>(rom.chrSize);
    if (rom.imageSize < announced)
        warn("truncated iNES image: " + std::to_string(rom.imageSize) + " bytes present, " + std::to_string(announced) +
             " announced by the header; the missing bytes read as zero");
}

std::unique_ptr<NESUnit, UnitDeleter> adopt(std::unique_ptr<NESUnit> unit) {
    unit->reportError = reportUnraisable;
    std::unique_ptr<NESUnit, UnitDeleter> owned(unit.release());
    std::fflush(stdout);  // the console's own lines first
    warnAboutCartridge(*owned->rom);
    return owned;
}

}  // namespace

void registerConstruction(NESClass& cls) {
    cls.def(py::init([](const OptionalText& romName, int32_t clockSpeed) {
                FlushStdout flush;
                if (!romName.present) throw py::type_error("NES(rom_name=None): a path to an iNES file is needed");
                refuseEmbeddedNul(romName.value, "rom_name");
                return adopt(std::make_unique<NESUnit>(romName.value, clockSpeed));
            }),
            py::arg("rom_name"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed,
            "A console with the iNES file at the path `rom_name` (str, bytes or os.PathLike).\n\n"
            "`CLOCK_SPEED` is the CPU clock in Hz; 0 or less runs unlimited. Raises OSError naming the path\n"
            "when the file cannot be read, ValueError when it is not an iNES image, and warns (RuntimeWarning)\n"
            "of an unsupported mapper, a truncated image or a header without PRG ROM.");
    cls.def(py::init([](int32_t clockSpeed) {
                FlushStdout flush;
                return adopt(std::make_unique<NESUnit>(clockSpeed));
            }),
            py::arg("CLOCK_SPEED") = kDefaultClockSpeed,
            "A console with the built-in blank cartridge (16 KiB of zeros).");
    cls.def(py::init([](py::object romFile, int32_t clockSpeed) {
                FlushStdout flush;
                PyImageSource source(std::move(romFile));
                return adopt(std::make_unique<NESUnit>(source, clockSpeed));
            }),
            py::arg("rom_file"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed,
            "A console with the image that `rom_file.read()` returns (an open binary file, io.BytesIO, ...).");
}

}  // namespace quarnel
