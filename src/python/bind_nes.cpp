// The NES class: constructors and the console unit's methods, registered in
// the order of the class's method table.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include <cxxabi.h>

#include "cartridge/boards.h"
#include "session/nes_unit.h"
#include "python/bindings.h"
#include "python/text.h"

namespace py = pybind11;

namespace quarnel {
namespace {

// The console prints through C stdio; flush it when a call returns so its
// lines come out in order with Python's own output.
struct FlushStdout {
    ~FlushStdout() { std::fflush(stdout); }
};

// Runs `work` without the interpreter lock, so other Python threads (and a
// run thread's frame callback) go on meanwhile. The lock is taken back in
// the normal flow, never in a destructor: at interpreter exit CPython ends a
// thread that asks for it with a forced unwind, which must not begin inside
// a destructor (that would end the process).
template <class Work>
auto withoutInterpreterLock(Work work) -> decltype(work()) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void<decltype(work())>::value) {
            work();
            PyEval_RestoreThread(state);
        } else {
            auto result = work();
            PyEval_RestoreThread(state);
            return result;
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: it does not take the lock again
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
}

// The image and name of a Python file object (anything with `read`; the
// `name` serves only the save folder message, so a stream without one, such
// as io.BytesIO, is read all the same).
class PyImageSource : public ImageSource {
public:
    explicit PyImageSource(py::object file) : file_(std::move(file)) {}

    std::string name() override {
        if (!py::hasattr(file_, "name")) return std::string();
        return bytesOf(file_.attr("name"), "rom_file.name");
    }

    std::vector<uint8_t> read() override {
        const py::object result = file_.attr("read")();
        // A non-blocking stream returns None when no data is ready.
        if (result.is_none())
            throw py::type_error("rom_file.read() returned None, not the image's bytes (a non-blocking stream?)");
        const std::string bytes = bytesOf(result, "rom_file.read()");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

private:
    static std::string bytesOf(const py::object& value, const char* what) {
        std::string out;
        if (!textBytes(value, out))
            throw py::cast_error(std::string("Unable to cast ") + what + " of type '" +
                                 py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() +
                                 "' to str, bytes or bytearray");
        return out;
    }
    py::object file_;
};

// An OSError(errno, strerror, path) for a file the unit could not read or
// write: Python picks the subclass (FileNotFoundError, PermissionError, ...).
void setFileError(const FileError& e) {
    py::object path = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    errno = e.errorNumber;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
}

// An error nobody can catch (a frame callback that raised on the run thread,
// a battery file that a console being destroyed could not write): reported
// as Python reports such exceptions, through sys.unraisablehook.
void reportUnraisable(std::exception_ptr error) {
    py::gil_scoped_acquire acquire;
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("quarnel.NES frame callback on the run thread");
    } catch (const FileError& e) {
        setFileError(e);
        py::error_already_set fetched;
        fetched.discard_as_unraisable("quarnel.NES stopping a console that is being destroyed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        py::error_already_set fetched;
        fetched.discard_as_unraisable("quarnel.NES run thread");
    }
}

// Raises what a stop() could not do: the thread error, with a failed
// battery write as its cause; or the battery write's OSError alone.
void raiseStopResult(const NESUnit::StopResult& result) {
    if (!result.threadError && !result.batteryError) return;
    if (result.batteryError) setFileError(NESUnit::batteryWriteError(result.batteryError));
    if (result.threadError) {
        std::string text;
        try {
            std::rethrow_exception(result.threadError);
        } catch (const std::exception& e) {
            text = e.what();
        }
        if (result.batteryError) py::raise_from(PyExc_RuntimeError, text.c_str());
        else PyErr_SetString(PyExc_RuntimeError, text.c_str());
    }
    throw py::error_already_set();
}

// Units whose run thread may be alive, with their Python objects, so
// interpreter exit can stop them before Python shuts down (their threads
// would wait for the interpreter lock forever otherwise). Changed and read
// with the interpreter lock held; a unit leaves it before it is freed.
std::mutex liveUnitsMutex;
std::map<NESUnit*, PyObject*> liveUnits;
// Running units being destroyed without the interpreter lock (see
// UnitDeleter): by a thread that stops them, counted under liveUnitsMutex
// until that thread has the lock back, or by their own run thread, until it
// has deleted them. Interpreter exit waits for them: a thread that takes the
// lock once the runtime is finalizing is ended by Python on the spot, here
// inside a destructor, and that aborts the process.
int unitsBeingDestroyed = 0;
std::condition_variable unitDestroyed;

void forget(NESUnit* unit) {
    std::lock_guard<std::mutex> lock(liveUnitsMutex);
    liveUnits.erase(unit);
}

void stopAllAtExit() {
    for (;;) {
        // Real references: another thread may drop its own while a stop below
        // has let go of the interpreter lock.
        std::vector<py::object> units;
        {
            std::lock_guard<std::mutex> lock(liveUnitsMutex);
            for (const auto& entry : liveUnits) units.push_back(py::reinterpret_borrow<py::object>(entry.second));
            liveUnits.clear();
            // Looked at with the interpreter lock held: no other thread can
            // start or drop a console meanwhile.
            if (units.empty() && unitsBeingDestroyed == 0) return;
        }
        for (const py::object& object : units) {
            NESUnit& unit = object.cast<NESUnit&>();
            if (!unit.hasRunThread() || unit.onRunThread()) continue;
            // A frame callback may be waiting for the lock.
            const NESUnit::StopResult result = withoutInterpreterLock([&] { return unit.stop(); });
            if (result.batteryError)
                reportUnraisable(std::make_exception_ptr(NESUnit::batteryWriteError(result.batteryError)));
        }
        // Consoles dropped while they ran: the thread that stops them (or
        // their own run thread, which deletes them) does so without the
        // interpreter lock, needs it again before it is done, and must have
        // had it before Python finalizes.
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(liveUnitsMutex);
        unitDestroyed.wait(lock, [] { return unitsBeingDestroyed == 0; });
    }
}

// A Python frame callback: takes the interpreter lock around each call and
// for every change of its reference count. The collector reaches the
// callable through it (see setUpNESType).
class PyFrameCallback {
public:
    PyFrameCallback(py::object function, const std::atomic<bool>& released)
        : function_(function.release().ptr()), released_(&released) {}
    PyFrameCallback(const PyFrameCallback& other) : function_(other.function_), released_(other.released_) {
        py::gil_scoped_acquire acquire;
        Py_XINCREF(function_);
    }
    PyFrameCallback(PyFrameCallback&& other) noexcept : function_(other.function_), released_(other.released_) {
        other.function_ = nullptr;
    }
    PyFrameCallback& operator=(const PyFrameCallback&) = delete;
    ~PyFrameCallback() {
        if (!function_) return;
        py::gil_scoped_acquire acquire;
        Py_DECREF(function_);
    }
    void operator()() const {
        py::gil_scoped_acquire acquire;
        // Tested with the lock held: the unit may have been let go while
        // this thread waited for it.
        if (released_->load()) return;
        const py::handle function(function_);
        function();
    }
    PyObject* function() const { return function_; }

private:
    PyObject* function_;
    const std::atomic<bool>* released_;  // the unit's flag; the unit outlives its callbacks
};

// The unit behind a NES object, or null while its constructor has not run.
NESUnit* unitOf(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const py::detail::value_and_holder holder = instance->get_value_and_holder();
    return holder.holder_constructed() ? holder.value_ptr<NESUnit>() : nullptr;
}

void warn(const std::string& message) {
    // Under a filter that turns warnings into errors this raises, and the
    // half-made console is dropped with the exception.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// Cartridges the console runs although they cannot play as meant: the
// console prints its own line (or nothing); a program is told by a warning.
void warnAboutCartridge(const NES::ROM& rom) {
    if (!NES::findBoard(rom.mapper->mapperNumber))
        warn("unsupported mapper " + std::to_string(rom.mapper->mapperNumber) + " (supported: " +
             NES::supportedBoardsText() + "): its program banks are not loaded");
    if (rom.prgSize == 0) warn("the iNES header announces no PRG ROM banks: the console has no program to run");
    const size_t announced = 16 + ((rom.header[6] & 0x04) ? 512 : 0) + static_cast<size_t>(rom.prgSize) +
                             static_cast<size_t>(rom.chrSize);
    if (rom.imageSize < announced)
        warn("truncated iNES image: " + std::to_string(rom.imageSize) + " bytes present, " +
             std::to_string(announced) + " announced by the header; the missing bytes read as zero");
}

std::unique_ptr<NESUnit, UnitDeleter> adopt(std::unique_ptr<NESUnit> unit) {
    unit->reportError = reportUnraisable;
    std::unique_ptr<NESUnit, UnitDeleter> owned(unit.release());
    std::fflush(stdout);  // the console's own lines first
    warnAboutCartridge(*owned->rom);
    return owned;
}

}  // namespace

void setUpNESType(PyHeapTypeObject* heapType) {
    // A frame callback that refers to its own console makes a cycle through
    // the unit; the collector sees it through these two.
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
        Py_VISIT(Py_TYPE(self));
#endif
        if (NESUnit* unit = unitOf(self)) {
            const std::shared_ptr<const FrameCallback> callback = std::atomic_load(&unit->frameCallback);
            if (callback)
                if (const auto* python = callback->target<PyFrameCallback>()) Py_VISIT(python->function());
        }
        return 0;
    };
    type->tp_clear = [](PyObject* self) {
        if (NESUnit* unit = unitOf(self)) {
            unit->released = true;
            unit->setFrameCallback(FrameCallback());
        }
        return 0;
    };
}

void UnitDeleter::operator()(NESUnit* unit) const {
    forget(unit);
    unit->released = true;
    if (unit->onRunThread()) {
        // The last reference went on the unit's own run thread (in its frame
        // callback, or a collection that ran there): that thread frees the
        // unit once its step is done; it cannot wait for itself. Interpreter
        // exit waits for that (see stopAllAtExit): the unit's frame callback
        // takes the interpreter lock to let go of its function.
        {
            std::lock_guard<std::mutex> lock(liveUnitsMutex);
            ++unitsBeingDestroyed;
        }
        unit->deletedOnRunThread = [] {
            std::lock_guard<std::mutex> lock(liveUnitsMutex);
            --unitsBeingDestroyed;
            unitDestroyed.notify_all();
        };
        unit->deleteWhenRunThreadEnds();
    } else if (unit->hasRunThread()) {
        // Destroying a running unit stops it; its thread may need the
        // interpreter lock to finish a frame callback. Interpreter exit
        // waits until this thread has the lock back (see stopAllAtExit).
        {
            std::lock_guard<std::mutex> lock(liveUnitsMutex);
            ++unitsBeingDestroyed;
        }
        withoutInterpreterLock([&] { delete unit; });
        std::lock_guard<std::mutex> lock(liveUnitsMutex);
        --unitsBeingDestroyed;
        unitDestroyed.notify_all();
    } else {
        delete unit;
    }
}

void registerErrors() {
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const FileError& e) {
            setFileError(e);
        }
    });
}

void registerExitHook() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopAllAtExit));
}

void registerNES(NESClass& cls) {
    cls.def(py::init([](const OptionalText& romName, int32_t clockSpeed) {
                FlushStdout flush;
                if (!romName.present)
                    throw py::type_error("NES(rom_name=None): a path to an iNES file is needed");
                refuseEmbeddedNul(romName.value, "rom_name");
                return adopt(std::make_unique<NESUnit>(romName.value, clockSpeed));
            }),
            py::arg("rom_name"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed,
            "A console with the iNES file at the path `rom_name` (str, bytes or os.PathLike).\n\n"
            "`CLOCK_SPEED` is the CPU clock in Hz; 0 or less runs unlimited. Raises OSError naming the path\n"
            "when the file cannot be read, ValueError when it is not an iNES image, and warns (RuntimeWarning)\n"
            "of an unsupported mapper, a truncated image or a header without PRG ROM.");
    cls.def(py::init([](int32_t clockSpeed) {
                FlushStdout flush;
                return adopt(std::make_unique<NESUnit>(clockSpeed));
            }),
            py::arg("CLOCK_SPEED") = kDefaultClockSpeed,
            "A console with the built-in blank cartridge (16 KiB of zeros).");
    cls.def(py::init([](py::object romFile, int32_t clockSpeed) {
                FlushStdout flush;
                PyImageSource source(std::move(romFile));
                return adopt(std::make_unique<NESUnit>(source, clockSpeed));
            }),
            py::arg("rom_file"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed,
            "A console with the image that `rom_file.read()` returns (an open binary file, io.BytesIO, ...).");

    registerViews(cls);  // cpuMem, ppuMem, OAM, getImg, colorLookup, getAudio

    cls.def("start", [](py::object self) {
        NESUnit& unit = self.cast<NESUnit&>();
        {
            std::lock_guard<std::mutex> lock(liveUnitsMutex);
            liveUnits[&unit] = self.ptr();
        }
        unit.start();
    }, "Run the console on a thread of its own at its clock speed.\n\n"
       "Raises RuntimeError if it is already running.");
    cls.def("stop", [](NESUnit& unit) {
        FlushStdout flush;
        // Without the interpreter lock: the run thread may need it for a frame callback.
        const NESUnit::StopResult result = withoutInterpreterLock([&] { return unit.stop(); });
        raiseStopResult(result);
    }, "End the run thread, then write the battery RAM file of a battery cartridge.\n\n"
       "Raises RuntimeError when the console was not running or when called from the frame callback\n"
       "(the thread then ends after its step), and OSError naming the battery file when it cannot be\n"
       "written; when both happen the RuntimeError is raised from the OSError.");
    // These act while holding the machine (NESUnit::takeMachine): they wait,
    // without the interpreter lock, for a runFrame on another thread to end
    // or for the run thread to finish its slice (either may need the lock
    // for a frame callback). Files are read and written without it too.
    cls.def("saveState", [](NESUnit& unit, int32_t slot) {
        withoutInterpreterLock([&] { unit.saveState(slot); });
    }, py::arg("slot"), py::pos_only(),
       "Write the machine to the slot file named by `slot` in the save folder.\n\n"
       "Safe while running: waits until the run thread is between two steps. Raises OSError naming the\n"
       "file; a failed save keeps the slot's old file.");
    cls.def("loadState", [](NESUnit& unit, int32_t slot) {
        return withoutInterpreterLock([&] { return unit.loadState(slot); });
    }, py::arg("slot"), py::pos_only(),
       "Restore the machine from the slot's file; False when the slot has none.\n\n"
       "Raises ValueError (file too short, PC out of range) or OSError, changing nothing.");
    cls.def("setPaused", [](NESUnit& unit, bool pause) { unit.setPaused(pause); }, py::arg("paused"), py::pos_only(),
            "Pause (True) or resume (False) the run thread; paused time is not made up.");
    cls.def("setSaveDir", [](NESUnit& unit, const Text& path) {
        refuseEmbeddedNul(path.value, "save folder");
        return unit.setSaveDir(path.value);
    }, py::arg("path"), py::pos_only(),
       "Make `path` (str, bytes or os.PathLike) the folder of save-state slots if it exists; False otherwise.");
    cls.def("getSaveDir", [](const NESUnit& unit) {
        // Decoded as os.fsdecode does: UTF-8 text as it is, other bytes as
        // lone surrogates, so any folder setSaveDir took comes back and can
        // be handed to open() or setSaveDir again.
        const std::string& dir = unit.getSaveDir();
        PyObject* text = PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size()));
        if (!text) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(text);
    }, "The save folder, empty until one is set (as os.fsdecode gives it, so non-UTF-8 bytes survive).");
    cls.def("setController", [](NESUnit& unit, std::shared_ptr<ControllerWrapper> pad, int32_t port) {
        if (!pad) throw py::type_error("setController needs a quarnel.Controller, not None");
        if (port != 0 && port != 1)
            throw py::value_error("joypad port must be 0 or 1, not " + std::to_string(port));
        withoutInterpreterLock([&] { unit.setController(std::move(pad), port); });
    }, py::arg("controller"), py::arg("port"), py::pos_only(),
       "Attach a joypad to port 0 ($4016) or 1 ($4017); the console keeps it alive.\n\n"
       "Raises ValueError for another port.");
    cls.def("frameCount", [](const NESUnit& unit) { return static_cast<int64_t>(unit.ppu->frameCount); },
            "Frames the PPU has completed.");
    cls.def("cycleCount", [](const NESUnit& unit) { return unit.cpu->cycles; }, "CPU cycles since reset.");
    // Steps without the interpreter lock, so consoles on several threads use
    // several cores; the frame callback takes the lock for its call.
    cls.def("runFrame", [](NESUnit& unit) {
        FlushStdout flush;
        withoutInterpreterLock([&] { unit.runFrame(); });
    }, "Emulate until the PPU starts a new frame (about 29781 CPU cycles).\n\n"
       "Raises RuntimeError while the run thread is running; an exception from the frame callback\n"
       "passes through.");
    // A Python callable becomes a function that takes the interpreter lock
    // around each call; None leaves the callback empty.
    cls.def("perFrame", [](NESUnit& unit, py::object callback) {
        unit.released = false;  // whoever calls this holds the console (a cycle's member may be revived)
        if (callback.is_none()) {
            unit.setFrameCallback(FrameCallback());
            return;
        }
        if (!PyCallable_Check(callback.ptr()))
            throw py::type_error("perFrame needs a callable or None, not " +
                                 py::str(py::type::handle_of(callback).attr("__name__")).cast<std::string>());
        unit.setFrameCallback(PyFrameCallback(std::move(callback), unit.released));
    }, py::arg("callback"), py::pos_only(),
       "Call `callback` after every frame (None: call nothing).\n\n"
       "On the run thread it runs with the interpreter lock taken; an exception it raises there is\n"
       "reported through sys.unraisablehook and stops the thread.");
    registerSnapshots(cls);
}

void registerSnapshots(NESClass& cls) {
    // Like saveState and loadState: they wait for the machine without the
    // interpreter lock.
    cls.def("snapshot", [](NESUnit& unit) {
        const size_t size = unit.snapshotSize();
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (!bytes) throw py::error_already_set();
        py::bytes result = py::reinterpret_steal<py::bytes>(bytes);
        uint8_t* out = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes));
        withoutInterpreterLock([&] { unit.snapshot(out); });
        return result;
    }, "The whole machine as bytes: CPU, memories, PPU, APU, mapper, joypad shift registers and\n"
       "counters, behind a header with the format version and the cartridge's identity.\n\n"
       "While the run thread runs it is taken between two steps.");
    cls.def("restore", [](NESUnit& unit, py::object data) {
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
        const std::vector<uint8_t> copy(bytes, bytes + size);
        withoutInterpreterLock([&] { unit.restore(copy.data(), copy.size()); });
    }, py::arg("data"), py::pos_only(),
       "Put the machine back to a snapshot() of this cartridge.\n\n"
       "Raises ValueError naming what is wrong (size, version, another cartridge, a value out of\n"
       "range) and then changes nothing; TypeError for data that is not bytes-like.");
    cls.def("reset", [](NESUnit& unit) {
        FlushStdout flush;
        withoutInterpreterLock([&] { unit.reset(); });
    }, "Press the reset button: the CPU's reset sequence, the APU silenced as by a $4015 write of 0,\n"
       "PPU control and mask cleared; RAM, cartridge RAM, mapper banks and battery RAM are kept.");
}

}  // namespace quarnel
