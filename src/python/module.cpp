// Module init: creates the classes and calls each binding file's register
// function. pybind11's macro refuses an interpreter of another major.minor
// version than the one the module was built for.
#include <pybind11/pybind11.h>

#include "cartridge/boards.h"
#include "session/nes_unit.h"
#include "python/bindings.h"

namespace py = pybind11;

void quarnel::registerBoards(py::module_& m) {
    // The supported cartridge boards, number -> name, from the registry.
    py::dict boards;
    for (const NES::BoardRow& row : NES::boards()) boards[py::int_(row.number)] = py::str(row.name);
    m.attr("MAPPERS") = boards;
}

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
    quarnel::registerController(controller);
    quarnel::registerExitHook();
}
