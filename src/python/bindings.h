// Registration of the module's classes, one function per class.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/machine_options.h"

class NESUnit;
struct ControllerWrapper;
struct SessionOptions;

namespace quarnel {

// The accuracy=, region= and ram_seed= keywords as given, and the options
// they make: ValueError or TypeError naming the keyword and the value
// otherwise (bind_construction.cpp).
struct MachineArgs {
    pybind11::object accuracy, region, ramSeed;
};
NES::MachineOptions machineOptions(const MachineArgs& args);

// Deletes a unit with the interpreter lock released when it is still
// running, so its run thread can finish a frame callback.
struct UnitDeleter {
    void operator()(NESUnit* unit) const;
};
using NESClass = pybind11::class_<NESUnit, std::unique_ptr<NESUnit, UnitDeleter>>;

// A console from image bytes, named `name` for its save folder, as the
// constructors make them (bind_construction.cpp).
std::unique_ptr<NESUnit, UnitDeleter> consoleFromImage(std::vector<uint8_t> image, const std::string& name,
                                                       const SessionOptions& options);

// The machine's compact snapshot as bytes (bind_state.cpp).
pybind11::bytes snapshotBytes(NESUnit& unit);

// The translation of file errors (errors.cpp).
void registerErrors();
// Lets the garbage collector see the frame callback a NES object holds (lifetime.cpp).
void setUpNESType(PyHeapTypeObject* heapType);
// Stops running units when the interpreter exits (lifetime.cpp).
void registerExitHook();
// quarnel.MAPPERS from the board registry (module.cpp).
void registerBoards(pybind11::module_& m);
void registerSaveFolder(pybind11::module_& m);  // quarnel.saveFolderFor
void registerBatch(pybind11::module_& m);       // quarnel.VectorNES (bind_batch.cpp)
// The NES class, one function per concern.
void registerConstruction(NESClass& cls);    // the constructors
void registerViews(NESClass& cls);           // cpuMem, ppuMem, OAM, getImg, colorLookup, getAudio, drainAudio
void registerThread(NESClass& cls);          // start, stop, setPaused
void registerStepping(NESClass& cls);        // runFrame, perFrame, frameCount, cycleCount
void registerState(NESClass& cls);           // slots, save folder, joypads, snapshot, restore, reset
void registerObjectProtocol(NESClass& cls);  // repr, with-blocks, copies and pickles
void registerController(pybind11::class_<ControllerWrapper, std::shared_ptr<ControllerWrapper>>& cls);

}  // namespace quarnel
