// The NES class: constructors and the console unit's methods, registered in
// the order of the class's method table.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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
        const std::string bytes = bytesOf(file_.attr("read")(), "rom_file.read()");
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

// Units whose run thread may be alive, so interpreter exit can stop them
// before Python shuts down (their threads would wait for the interpreter
// lock forever otherwise).
std::mutex liveUnitsMutex;
std::set<NESUnit*> liveUnits;

void forget(NESUnit* unit) {
    std::lock_guard<std::mutex> lock(liveUnitsMutex);
    liveUnits.erase(unit);
}

void stopAllAtExit() {
    std::set<NESUnit*> units;
    {
        std::lock_guard<std::mutex> lock(liveUnitsMutex);
        units.swap(liveUnits);
    }
    for (NESUnit* unit : units) {
        if (!unit->runThread.joinable()) continue;
        py::gil_scoped_release release;  // a frame callback may be waiting for the lock
        try {
            unit->stop();
        } catch (...) {
            // Exiting: a battery file that cannot be written is reported by
            // the failed stop() a program makes itself; nothing to raise to here.
        }
    }
}

// runFrame steps without the interpreter lock, so other Python threads run
// meanwhile. Units inside runFrame are kept here with the stepping thread:
// a second runFrame of the same unit on another thread and start() are
// refused, and saveState/loadState wait for the runFrame to end, so none of
// them meets a unit halfway through a step.
std::mutex steppingMutex;
std::condition_variable steppingEnded;
std::map<const NESUnit*, std::pair<std::thread::id, int>> stepping;  // thread, depth

std::thread::id steppingThread(const NESUnit& unit) {
    std::lock_guard<std::mutex> lock(steppingMutex);
    const auto found = stepping.find(&unit);
    return found == stepping.end() ? std::thread::id() : found->second.first;
}

// Marks the unit as stepping on this thread for the life of the object; a
// frame callback may call runFrame again on the same thread.
class SteppingInRunFrame {
public:
    explicit SteppingInRunFrame(const NESUnit& unit) : unit_(unit) {
        std::lock_guard<std::mutex> lock(steppingMutex);
        auto& entry = stepping[&unit];
        if (entry.second > 0 && entry.first != std::this_thread::get_id())
            throw std::runtime_error("runFrame: the console is already stepping in runFrame on another thread");
        entry.first = std::this_thread::get_id();
        ++entry.second;
    }
    ~SteppingInRunFrame() {
        std::lock_guard<std::mutex> lock(steppingMutex);
        const auto found = stepping.find(&unit_);
        if (--found->second.second == 0) {
            stepping.erase(found);
            steppingEnded.notify_all();
        }
    }
    SteppingInRunFrame(const SteppingInRunFrame&) = delete;
    SteppingInRunFrame& operator=(const SteppingInRunFrame&) = delete;

private:
    const NESUnit& unit_;
};

// Waits, without the interpreter lock, until no other thread is inside
// runFrame with this unit.
void waitForRunFrame(const NESUnit& unit) {
    const std::thread::id self = std::this_thread::get_id();
    const std::thread::id other = steppingThread(unit);
    if (other == std::thread::id() || other == self) return;
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(steppingMutex);
    steppingEnded.wait(lock, [&] {
        const auto found = stepping.find(&unit);
        return found == stepping.end() || found->second.first == self;
    });
}

// A frame callback raised on the run thread: report it as Python reports
// exceptions nobody can catch, and let the thread end.
void reportRunThreadError(std::exception_ptr error) {
    py::gil_scoped_acquire acquire;
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("quarnel.NES frame callback on the run thread");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(nullptr);
    }
}

std::unique_ptr<NESUnit, UnitDeleter> adopt(std::unique_ptr<NESUnit> unit) {
    unit->runThreadError = reportRunThreadError;
    return std::unique_ptr<NESUnit, UnitDeleter>(unit.release());
}

}  // namespace

void UnitDeleter::operator()(NESUnit* unit) const {
    forget(unit);
    if (unit->runThread.joinable()) {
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
            // OSError(errno, strerror, path): Python picks the subclass
            // (FileNotFoundError, PermissionError, IsADirectoryError, ...).
            py::object path = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
            errno = e.errorNumber;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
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

    cls.def("start", [](NESUnit& unit) {
        const std::thread::id other = steppingThread(unit);
        if (other != std::thread::id() && other != std::this_thread::get_id())
            throw std::runtime_error("start: the console is stepping in runFrame on another thread");
        {
            std::lock_guard<std::mutex> lock(liveUnitsMutex);
            liveUnits.insert(&unit);
        }
        unit.start();
    });
    cls.def("stop", [](NESUnit& unit) {
        FlushStdout flush;
        py::gil_scoped_release release;  // the run thread may need it for a frame callback
        unit.stop();
    });
    // While the run thread runs, these wait for it to be between two steps,
    // without the interpreter lock (it may need it for a frame callback).
    // Otherwise they first wait for a runFrame on another Python thread to
    // end, then keep the lock.
    cls.def("saveState", [](NESUnit& unit, int32_t slot) {
        waitForRunFrame(unit);
        if (unit.runThread.joinable() && !unit.onRunThread()) {
            py::gil_scoped_release release;
            unit.saveState(slot);
        } else {
            unit.saveState(slot);
        }
    });
    cls.def("loadState", [](NESUnit& unit, int32_t slot) {
        waitForRunFrame(unit);
        if (unit.runThread.joinable() && !unit.onRunThread()) {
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
        unit.setController(std::move(pad), port);
    });
    cls.def("frameCount", [](const NESUnit& unit) { return static_cast<int64_t>(unit.ppu->frameCount); });
    cls.def("cycleCount", [](const NESUnit& unit) { return unit.cpu->cycles; });
    // Steps without the interpreter lock, so consoles on several threads use
    // several cores; the frame callback takes the lock for its call.
    cls.def("runFrame", [](NESUnit& unit) {
        FlushStdout flush;
        SteppingInRunFrame steppingHere(unit);
        py::gil_scoped_release release;
        unit.runFrame();
    });
    // A Python callable becomes a function that takes the interpreter lock
    // around each call; None leaves the callback empty.
    cls.def("perFrame", [](NESUnit& unit, std::function<void()> callback) { unit.setFrameCallback(std::move(callback)); });
}

}  // namespace quarnel
