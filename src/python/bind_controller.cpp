// The Controller class: a joypad whose eight buttons Python sets.
#include <pybind11/pybind11.h>

#include "console/nes_unit.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace quarnel {

void registerController(py::class_<ControllerWrapper, std::shared_ptr<ControllerWrapper>>& cls) {
    cls.def(py::init<>());
    cls.def("updateInputs", [](ControllerWrapper& pad, const py::list& states) {
        // Convert all eight first: a failure leaves the buttons as they were.
        bool pressed[8];
        // The binding layer's bool conversion: True/False, None as false,
        // anything with __bool__ (ints, floats); a str has none and raises.
        for (int i = 0; i < 8; ++i) pressed[i] = py::cast<bool>(states[static_cast<size_t>(i)]);
        pad.set(pressed);
    });
}

}  // namespace quarnel
