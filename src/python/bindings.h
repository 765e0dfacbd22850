// Registration of the module's classes, one function per class.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

class NESUnit;
struct ControllerWrapper;

namespace quarnel {

// Deletes a unit with the interpreter lock released when it is still
// running, so its run thread can finish a frame callback.
struct UnitDeleter {
    void operator()(NESUnit* unit) const;
};
using NESClass = pybind11::class_<NESUnit, std::unique_ptr<NESUnit, UnitDeleter>>;

void registerErrors();
// Lets the garbage collector see the frame callback a NES object holds.
void setUpNESType(PyHeapTypeObject* heapType);
// Stops running units when the interpreter exits.
void registerExitHook();
void registerNES(NESClass& cls);
void registerController(pybind11::class_<ControllerWrapper, std::shared_ptr<ControllerWrapper>>& cls);
void registerViews(NESClass& cls);
// snapshot, restore and reset.
void registerSnapshots(NESClass& cls);

}  // namespace quarnel
