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

// The translation of file errors (errors.cpp).
void registerErrors();
// Lets the garbage collector see the frame callback a NES object holds (lifetime.cpp).
void setUpNESType(PyHeapTypeObject* heapType);
// Stops running units when the interpreter exits (lifetime.cpp).
void registerExitHook();
// quarnel.MAPPERS from the board registry (module.cpp).
void registerBoards(pybind11::module_& m);
// The NES class, one function per concern.
void registerConstruction(NESClass& cls);  // the constructors
void registerViews(NESClass& cls);         // cpuMem, ppuMem, OAM, getImg, colorLookup, getAudio
void registerThread(NESClass& cls);        // start, stop, setPaused
void registerStepping(NESClass& cls);      // runFrame, perFrame, frameCount, cycleCount
void registerState(NESClass& cls);         // slots, save folder, joypads, snapshot, restore, reset
void registerController(pybind11::class_<ControllerWrapper, std::shared_ptr<ControllerWrapper>>& cls);

}  // namespace quarnel
