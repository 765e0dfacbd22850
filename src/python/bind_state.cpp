// The machine's state from Python: slot files and the save folder,
// snapshots, the reset button and the joypads attached.
#include <vector>

#include "python/bindings.h"
#include "python/host.h"
#include "python/text.h"

namespace py = pybind11;

namespace quarnel {

py::bytes snapshotBytes(NESUnit& unit) {
    // Written into a buffer kept for the thread, then copied out at its length.
    static thread_local std::vector<uint8_t> buffer;
    buffer.resize(unit.snapshotCapacity());
    size_t size = 0;
    withoutInterpreterLock([&] { size = unit.snapshot(buffer.data()); });
    PyObject* bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()), static_cast<Py_ssize_t>(size));
    if (!bytes) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes);
}

void registerState(NESClass& cls) {
    // These act while holding the machine (NESUnit::takeMachine): they wait,
    // without the interpreter lock, for a runFrame on another thread to end
    // or for the run thread to finish its slice (either may need the lock
    // for a frame callback). Files are read and written without it too.
    cls.def(
        "saveState", [](NESUnit& unit, int32_t slot) { withoutInterpreterLock([&] { unit.saveState(slot); }); },
        py::arg("slot"),
        "Write the machine to the slot file named by `slot` in the save folder.\n\n"
        "Safe while running: waits until the run thread is between two steps. Raises OSError naming the\n"
        "file; a failed save keeps the slot's old file.");
    cls.def(
        "loadState",
        [](NESUnit& unit, int32_t slot) { return withoutInterpreterLock([&] { return unit.loadState(slot); }); },
        py::arg("slot"),
        "Restore the machine from the slot's file; False when the slot has none.\n\n"
        "Raises ValueError (file too short, PC out of range) or OSError, changing nothing.");
    cls.def(
        "setSaveDir",
        [](NESUnit& unit, const Text& path) {
            refuseEmbeddedNul(path.value, "save folder");
            return unit.setSaveDir(path.value);
        },
        py::arg("path"),
        "Make `path` (str, bytes or os.PathLike) the folder of save-state slots if it exists; False otherwise.");
    cls.def(
        "getSaveDir",
        [](const NESUnit& unit) {
            // Decoded as os.fsdecode does: UTF-8 text as it is, other bytes as
            // lone surrogates, so any folder setSaveDir took comes back and can
            // be handed to open() or setSaveDir again.
            const std::string& dir = unit.getSaveDir();
            PyObject* text = PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size()));
            if (!text) throw py::error_already_set();
            return py::reinterpret_steal<py::str>(text);
        },
        "The save folder, empty until one is set (as os.fsdecode gives it, so non-UTF-8 bytes survive).");
    cls.def(
        "setController",
        [](NESUnit& unit, std::shared_ptr<ControllerWrapper> pad, int32_t port) {
            if (!pad) throw py::type_error("setController needs a quarnel.Controller, not None");
            if (port != 0 && port != 1)
                throw py::value_error("joypad port must be 0 or 1, not " + std::to_string(port));
            withoutInterpreterLock([&] { unit.setController(std::move(pad), port); });
        },
        py::arg("controller"), py::arg("port"),
        "Attach a joypad to port 0 ($4016) or 1 ($4017); the console keeps it alive.\n\n"
        "Raises ValueError for another port.");
    // Like saveState and loadState: they wait for the machine without the
    // interpreter lock.
    // Like saveState and loadState: they wait for the machine without the
    // interpreter lock.
    cls.def(
        "snapshot", [](NESUnit& unit) { return snapshotBytes(unit); },
        "The whole machine as bytes: CPU, memories, PPU, APU, mapper, joypad shift registers and\n"
        "counters, behind a header with the format version and the cartridge's identity.\n\n"
        "Compact: memory that holds the cartridge's own ROM pages or zeros is named, not stored,\n"
        "and the picture is packed. While the run thread runs it is taken between two steps.");
    cls.def(
        "restore",
        [](NESUnit& unit, py::object data) {
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
                PyErr_Clear();
                throw py::type_error("restore needs the bytes of a snapshot (bytes, bytearray, memoryview), not " +
                                     py::str(py::type::handle_of(data).attr("__name__")).cast<std::string>());
            }
            struct Release {
                Py_buffer* view;
                ~Release() { PyBuffer_Release(view); }
            } release{&view};
            const uint8_t* bytes = static_cast<const uint8_t*>(view.buf);
            const size_t size = static_cast<size_t>(view.len);
            // A private copy: a bytearray could change while the lock is let go.
            static thread_local std::vector<uint8_t> copy;
            copy.assign(bytes, bytes + size);
            withoutInterpreterLock([&] { unit.restore(copy.data(), copy.size()); });
        },
        py::arg("data"),
        "Put the machine back to a snapshot() of this cartridge (the compact format, or the earlier\n"
        "full one).\n\n"
        "Raises ValueError naming what is wrong (size, version, another cartridge, a value out of\n"
        "range) and then changes nothing; TypeError for data that is not bytes-like.");
    cls.def(
        "reset",
        [](NESUnit& unit) {
            FlushStdout flush;
            withoutInterpreterLock([&] { unit.reset(); });
        },
        "Press the reset button: the CPU's reset sequence, the APU silenced as by a $4015 write of 0,\n"
        "PPU control and mask cleared; RAM, cartridge RAM, mapper banks and battery RAM are kept.");
}

}  // namespace quarnel
