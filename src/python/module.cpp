// Module init: pybind11's macro refuses an interpreter of another
// major.minor version than the one the module was built for.
#include <pybind11/pybind11.h>

#include "console/nes_unit.h"
#include "python/bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(quarnel, m) {
    quarnel::registerErrors();
    quarnel::NESClass nes(m, "NES", py::custom_type_setup(quarnel::setUpNESType));
    py::class_<ControllerWrapper, std::shared_ptr<ControllerWrapper>> controller(m, "Controller");
    quarnel::registerNES(nes);
    quarnel::registerController(controller);
    quarnel::registerExitHook();
}
