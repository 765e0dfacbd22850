// The console as a Python object: its repr, a with-block that stops it, and
// copies and pickles made of its cartridge image and a snapshot.
#include <cstring>
#include <string>
#include <vector>

#include "cartridge/boards.h"
#include "python/bindings.h"
#include "python/host.h"

namespace py = pybind11;

namespace quarnel {
namespace {

// Bumped when the pickled tuple changes.
constexpr int kPickleVersion = 1;

std::string boardText(const NESUnit& unit) {
    const int number = unit.rom->mapper->mapperNumber;
    const NES::BoardRow* row = NES::findBoard(number);
    return row ? std::string(row->name) + " (mapper " + std::to_string(number) + ")"
               : "unsupported mapper " + std::to_string(number);
}

py::bytes snapshotOf(NESUnit& unit) { return snapshotBytes(unit); }

std::vector<uint8_t> imageOf(const NESUnit& unit) { return unit.rom->image(); }

// A console with `unit`'s cartridge, put in the state of `snapshot`.
std::unique_ptr<NESUnit, UnitDeleter> rebuilt(std::vector<uint8_t> image, const std::string& name,
                                              const SessionOptions& options, const std::string& snapshot) {
    auto copy = consoleFromImage(std::move(image), name, options);
    NESUnit& unit = *copy;
    withoutInterpreterLock([&] { unit.restore(reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size()); });
    return copy;
}

SessionOptions optionsOf(const NESUnit& unit) {
    SessionOptions options;
    options.clockSpeed = unit.cpu->clockSpeed;
    options.quiet = true;  // a copy says nothing; its original said it all
    options.machine = unit.machine;
    options.machine.regionChosen = true;
    return options;
}

}  // namespace

void registerObjectProtocol(NESClass& cls) {
    cls.def("__repr__", [](NESUnit& unit) {
        const bool running = unit.hasRunThread();
        const char* state = running ? (unit.paused.load() ? "running, paused" : "running") : "stopped";
        std::string model;
        if (unit.hardware()) model += ", hardware";
        if (unit.machine.region != NES::Region::Ntsc) model += std::string(", ") + NES::regionName(unit.machine.region);
        return "<quarnel.NES " + boardText(unit) + model + ", frame " + std::to_string(unit.ppu->frameCount) + ", " +
            state + ">";
    });
    cls.def_property_readonly(
        "accuracy", [](const NESUnit& unit) { return NES::accuracyName(unit.machine.accuracy); },
        "The model the console runs: \"standard\" or \"hardware\" (the accuracy= it was built with).");
    cls.def_property_readonly(
        "region", [](const NESUnit& unit) { return NES::regionName(unit.machine.region); },
        "The TV system the console is timed for: \"ntsc\", \"pal\" or \"dendy\".");
    cls.def_property_readonly(
        "clockSpeed", [](const NESUnit& unit) { return unit.cpu->clockSpeed; },
        "The CPU clock the console is paced at, in Hz (CLOCK_SPEED; by default the region's own: 1789773\n"
        "NTSC, 1662607 PAL, 1773448 Dendy; 2147483647 for the unlimited clock).");
    cls.def_property_readonly(
        "frameRate",
        [](const NESUnit& unit) {
            // CPU cycles a frame with rendering on: 341 dots a line, 262
            // lines (one dot less every other frame) on NTSC, 312 on PAL and
            // the Dendy, at 3 dots a CPU cycle (3.2 on PAL).
            double cycles = 341.0 * 262 - 0.5;
            if (unit.machine.region != NES::Region::Ntsc) cycles = 341.0 * 312;
            cycles /= unit.machine.region == NES::Region::Pal ? 3.2 : 3.0;
            return unit.cpu->clockSpeed / cycles;
        },
        "Frames a second at clockSpeed: about 60.0988 for NTSC, 50.0070 for PAL and 50.0070 for the\n"
        "Dendy (at 29780.5, 33247.5 and 35464 CPU cycles a frame).");
    cls.def("__enter__", [](py::object self) { return self; });
    cls.def(
        "__exit__",
        [](NESUnit& unit, const py::args&) {
            // Stopped when running, its battery file written; a console
            // driven by runFrame has nothing to stop.
            if (!unit.hasRunThread()) return false;
            FlushStdout flush;
            const NESUnit::StopResult result = withoutInterpreterLock([&] { return unit.stop(); });
            raiseStopResult(unit, result);
            return false;
        },
        "Leaving a with-block stops a running console (as stop(), battery file included).");
    cls.def(
        "__deepcopy__",
        [](NESUnit& unit, const py::object&) {
            SessionOptions options = optionsOf(unit);
            // Same save folders as the original.
            if (unit.cartridgeFolder.empty() && !unit.batteryFolder.empty()) {
                options.hasSaveDir = true;
                options.saveDir = unit.batteryFolder;
            }
            const std::string snapshot = snapshotOf(unit);
            auto copy = rebuilt(imageOf(unit), unit.romName, options, snapshot);
            copy->saveDir = unit.saveDir;
            copy->cpu->quiet = unit.cpu->quiet;
            for (int port = 0; port < 2; ++port)
                copy->builtinControllers[port].buttons.store(unit.builtinControllers[port].buttons.load());
            return copy;
        },
        py::arg("memo"),
        "A stopped console with the same cartridge, machine state, clock, save folders and built-in joypad\n"
        "buttons; without the frame callback, the joypads attached with setController, or the battery\n"
        "file (the copy reads it anew only when made from the file).");
    cls.def(py::pickle(
        [](NESUnit& unit) {
            const std::vector<uint8_t> image = imageOf(unit);
            return py::make_tuple(kPickleVersion, py::bytes(reinterpret_cast<const char*>(image.data()), image.size()),
                                  py::bytes(unit.romName), snapshotOf(unit), unit.cpu->clockSpeed);
        },
        [](const py::tuple& state) {
            if (state.size() != 5 || !py::isinstance<py::int_>(state[0]) || state[0].cast<int>() != kPickleVersion)
                throw py::value_error("not the pickled state of a quarnel.NES of this version (" +
                                      py::repr(state).cast<std::string>().substr(0, 80) + ")");
            const std::string image = state[1].cast<std::string>();
            SessionOptions options;
            options.clockSpeed = state[4].cast<int32_t>();
            options.quiet = true;
            // The model and region the snapshot was taken in (its header
            // names them); a header that names none is refused by restore.
            const std::string snapshot = state[3].cast<std::string>();
            NES::Console::snapshotMachine(reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size(),
                                          options.machine);
            return rebuilt(std::vector<uint8_t>(image.begin(), image.end()), state[2].cast<std::string>(), options,
                           state[3].cast<std::string>());
        }));
}

}  // namespace quarnel
