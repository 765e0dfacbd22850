// Registration of the module's classes, one function per class.
#pragma once
#include <pybind11/pybind11.h>

class NESUnit;
struct ControllerWrapper;

namespace quarnel {

void registerErrors();
void registerNES(pybind11::class_<NESUnit>& cls);
void registerController(pybind11::class_<ControllerWrapper>& cls);
void registerViews(pybind11::class_<NESUnit>& cls);

}  // namespace quarnel
