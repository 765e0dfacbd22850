// Zero-copy NumPy views of the unit's memories, and the audio hand-off.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "session/nes_unit.h"
#include "ppu/palette.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace quarnel {
namespace {

// A writable uint8 array over `data`. Its base is `owner`: the NES object
// for unit memory, so a view keeps its unit alive.
py::array view(py::handle owner, uint8_t* data, std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides) {
    return py::array(py::dtype::of<uint8_t>(), std::move(shape), std::move(strides), data, owner);
}

}  // namespace

void registerViews(NESClass& cls) {
    cls.def(
        "cpuMem", [](py::object self) { return view(self, self.cast<NESUnit&>().cpu->memory, {65536}, {1}); },
        "Writable view of the 64 KiB CPU memory image; writes bypass the bus.");
    cls.def(
        "ppuMem", [](py::object self) { return view(self, self.cast<NESUnit&>().ppu->vram, {16384}, {1}); },
        "Writable view of the 16 KiB of PPU memory (patterns, nametables, palette).");
    cls.def(
        "OAM", [](py::object self) { return view(self, self.cast<NESUnit&>().ppu->oam, {256}, {1}); },
        "Writable view of the 256 bytes of sprite memory (64 x Y, tile, attributes, X).");
    cls.def(
        "getImg",
        [](py::object self) { return view(self, self.cast<NESUnit&>().ppu->frameBuffer, {240, 256, 3}, {768, 3, 1}); },
        "Writable view of the picture: shape (240, 256, 3), RGB; [y, x] is pixel (x, y).\n\n"
        "Read it from the frame callback to see one whole frame.");
    cls.def(
        "colorLookup",
        [](py::object) {
            // The table belongs to the module: its views hold a capsule that owns
            // nothing, not the unit, so they keep no console alive (or running).
            const py::capsule holder(&NES::colorLookupTable[0][0], "quarnel color lookup table");
            return view(holder, &NES::colorLookupTable[0][0], {64, 3}, {3, 1});
        },
        "View of the module's 64-entry RGB palette table, shape (64, 3); shared by all units, never\n"
        "read by the emulator.");
    cls.def(
        "getAudio",
        [](NESUnit& unit) {
            int16_t block[NES::kBlockSamples];
            const bool ready = unit.apu->takeBlock(block);
            // Samples are little-endian signed 16-bit; so is this machine.
            PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(block), ready ? sizeof block : 0);
            if (!bytes) {
                PyErr_Clear();
                throw std::runtime_error("Could not allocate bytes object!");
            }
            return py::reinterpret_steal<py::bytes>(bytes);
        },
        "The latest completed block of 1024 signed 16-bit mono samples at 44100 Hz (2048 bytes,\n"
        "little-endian) once, else empty bytes. A block completes about every 23.2 ms of emulated time.");
}

}  // namespace quarnel
