// Registration of the module's classes, one function per class.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

class NESUnit;
struct ControllerWrapper;

namespace quarnel {

void registerErrors();
void registerNES(pybind11::class_<NESUnit>& cls);
void registerController(pybind11::class_<ControllerWrapper, std::shared_ptr<ControllerWrapper>>& cls);
void registerViews(pybind11::class_<NESUnit>& cls);

}  // namespace quarnel
