// The NES class: constructors and the console unit's methods, registered in
// the order of the class's method table.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <map>
#include <vector>

#include "console/nes_unit.h"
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

// The image and name of a Python file object (anything with `name` and `read`).
class PyImageSource : public ImageSource {
public:
    explicit PyImageSource(py::object file) : file_(std::move(file)) {}

    std::string name() override { return bytesOf(file_.attr("name"), "rom_file.name"); }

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

void forget(NESUnit* unit) {
    std::lock_guard<std::mutex> lock(liveUnitsMutex);
    liveUnits.erase(unit);
}

void stopAllAtExit() {
    // Real references: another thread may drop its own while a stop below
    // has let go of the interpreter lock.
    std::vector<py::object> units;
    {
        std::lock_guard<std::mutex> lock(liveUnitsMutex);
        for (const auto& entry : liveUnits) units.push_back(py::reinterpret_borrow<py::object>(entry.second));
        liveUnits.clear();
    }
    for (const py::object& object : units) {
        NESUnit& unit = object.cast<NESUnit&>();
        if (!unit.hasRunThread() || unit.onRunThread()) continue;
        NESUnit::StopResult result;
        {
            py::gil_scoped_release release;  // a frame callback may be waiting for the lock
            result = unit.stop();
        }
        if (result.batteryError)
            reportUnraisable(std::make_exception_ptr(NESUnit::batteryWriteError(result.batteryError)));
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

std::unique_ptr<NESUnit, UnitDeleter> adopt(std::unique_ptr<NESUnit> unit) {
    unit->reportError = reportUnraisable;
    return std::unique_ptr<NESUnit, UnitDeleter>(unit.release());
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
        // unit once its step is done; it cannot wait for itself.
        unit->deleteWhenRunThreadEnds();
    } else if (unit->hasRunThread()) {
        // Destroying a running unit stops it; its thread may need the
        // interpreter lock to finish a frame callback.
        py::gil_scoped_release release;
        delete unit;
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
            py::arg("rom_name"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed);
    cls.def(py::init([](int32_t clockSpeed) {
                FlushStdout flush;
                return adopt(std::make_unique<NESUnit>(clockSpeed));
            }),
            py::arg("CLOCK_SPEED") = kDefaultClockSpeed);
    cls.def(py::init([](py::object romFile, int32_t clockSpeed) {
                FlushStdout flush;
                PyImageSource source(std::move(romFile));
                return adopt(std::make_unique<NESUnit>(source, clockSpeed));
            }),
            py::arg("rom_file"), py::arg("CLOCK_SPEED") = kDefaultClockSpeed);

    registerViews(cls);  // cpuMem, ppuMem, OAM, getImg, colorLookup, getAudio

    cls.def("start", [](py::object self) {
        NESUnit& unit = self.cast<NESUnit&>();
        {
            std::lock_guard<std::mutex> lock(liveUnitsMutex);
            liveUnits[&unit] = self.ptr();
        }
        unit.start();
    });
    cls.def("stop", [](NESUnit& unit) {
        FlushStdout flush;
        NESUnit::StopResult result;
        {
            py::gil_scoped_release release;  // the run thread may need it for a frame callback
            result = unit.stop();
        }
        raiseStopResult(result);
    });
    // While the run thread runs, these wait for it to be between two steps,
    // without the interpreter lock (it may need it for a frame callback).
    // Otherwise they keep the lock: a runFrame on another Python thread is
    // then held in its frame callback, between two dots, until they are done.
    cls.def("saveState", [](NESUnit& unit, int32_t slot) {
        if (unit.hasRunThread() && !unit.onRunThread()) {
            py::gil_scoped_release release;
            unit.saveState(slot);
        } else {
            unit.saveState(slot);
        }
    });
    cls.def("loadState", [](NESUnit& unit, int32_t slot) {
        if (unit.hasRunThread() && !unit.onRunThread()) {
            py::gil_scoped_release release;
            return unit.loadState(slot);
        }
        return unit.loadState(slot);
    });
    cls.def("setPaused", [](NESUnit& unit, bool pause) { unit.setPaused(pause); });
    cls.def("setSaveDir", [](NESUnit& unit, const Text& path) {
        refuseEmbeddedNul(path.value, "save folder");
        return unit.setSaveDir(path.value);
    });
    cls.def("getSaveDir", [](const NESUnit& unit) {
        const std::string& dir = unit.getSaveDir();
        return py::str(dir.data(), dir.size());
    });
    cls.def("setController", [](NESUnit& unit, std::shared_ptr<ControllerWrapper> pad, int32_t port) {
        if (!pad) throw std::runtime_error("setController needs a Controller, not None");
        if (port != 0 && port != 1)
            throw py::value_error("joypad port must be 0 or 1, not " + std::to_string(port));
        if (unit.hasRunThread() && !unit.onRunThread()) {
            py::gil_scoped_release release;  // waits for the run thread to be between two steps
            unit.setController(std::move(pad), port);
        } else {
            unit.setController(std::move(pad), port);
        }
    });
    cls.def("frameCount", [](const NESUnit& unit) { return static_cast<int64_t>(unit.ppu->frameCount); });
    cls.def("cycleCount", [](const NESUnit& unit) { return unit.cpu->cycles; });
    cls.def("runFrame", [](NESUnit& unit) {
        FlushStdout flush;
        unit.runFrame();
    });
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
    });
}

}  // namespace quarnel
