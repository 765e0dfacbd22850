// Module init: creates the classes and calls each binding file's register
// function. pybind11's macro refuses an interpreter of another major.minor
// version than the one the module was built for.
#include <pybind11/pybind11.h>

#include "cartridge/boards.h"
#include "session/nes_unit.h"
#include "session/save_dir.h"
#include "python/bindings.h"
#include "python/text.h"

namespace py = pybind11;

void quarnel::registerBoards(py::module_& m) {
    // The supported cartridge boards, number -> name, from the registry.
    py::dict boards;
    for (const NES::BoardRow& row : NES::boards()) boards[py::int_(row.number)] = py::str(row.name);
    m.attr("MAPPERS") = boards;
}

void quarnel::registerSaveFolder(py::module_& m) {
    m.def(
        "saveFolderFor",
        [](const py::bytes& image, const Text& name) {
            const std::string_view bytes = image;
            const std::vector<uint8_t> data(bytes.begin(), bytes.end());
            return NES::defaultSaveFolder(name.value, data);
        },
        py::arg("image"), py::arg("name") = py::str(""),
        "The save folder a console made from this iNES image gets when no save_dir is given:\n"
        "$XDG_DATA_HOME/quarnel/<stem of name>-<hash of the image> (stem 'cartridge' without a name).\n"
        "Nothing is made or read.");
}

// No py::mod_gil_not_used(): a free-threaded interpreter turns the GIL on
// when it loads this module. The machine itself is held under the unit's
// own mutex, but the exit hook (stopAllAtExit: no console may start between
// its look at the running ones and its return) and the frame callback (its
// look at `released` before the call, against tp_clear and the deleter)
// count on the interpreter lock to keep other Python threads out.
PYBIND11_MODULE(quarnel, m) {
#ifdef PYPY_VERSION
    // PyPy makes its interpreter lock only when a first Python thread
    // starts; a run thread that calls a frame callback before then would
    // wait for a lock that does not exist, and PyPy aborts.
    PyEval_InitThreads();
#endif
    m.doc() = "An NES console: load an iNES cartridge, run it, read picture, sound and memory.";
    m.attr("__version__") = QUARNEL_VERSION;
    quarnel::registerBoards(m);
    quarnel::registerSaveFolder(m);
    quarnel::registerErrors();
    quarnel::NESClass nes(m, "NES",
                          "A console with its cartridge, CPU, picture unit (PPU) and audio unit (APU).\n\n"
                          "Drive it frame by frame with `runFrame`, or on a thread of its own with\n"
                          "`start`/`stop` at `CLOCK_SPEED` cycles per second of wall time.",
                          py::custom_type_setup(quarnel::setUpNESType));
    py::class_<ControllerWrapper, std::shared_ptr<ControllerWrapper>> controller(
        m, "Controller", "A joypad: eight buttons A, B, Select, Start, Up, Down, Left, Right.");
    quarnel::registerConstruction(nes);
    quarnel::registerViews(nes);
    quarnel::registerThread(nes);
    quarnel::registerStepping(nes);
    quarnel::registerState(nes);
    quarnel::registerObjectProtocol(nes);
    quarnel::registerController(controller);
    quarnel::registerBatch(m);
    quarnel::registerExitHook();
}
