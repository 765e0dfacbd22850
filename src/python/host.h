// What the binding files share: flushing the console's own output, running
// native work without the interpreter lock, the Python frame callback, and
// the errors a session reports.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdio>
#include <exception>
#include <type_traits>

#include "platform/compiler.h"
#include "session/nes_unit.h"

namespace quarnel {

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
inline auto withoutInterpreterLock(Work work) -> decltype(work()) {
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
    }
    // The thread is being ended: it does not take the lock again.
    QUARNEL_PASS_FORCED_UNWIND
    catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
}

// An OSError(errno, strerror, path) for a file the unit could not read or
// write: Python picks the subclass (FileNotFoundError, PermissionError, ...).
void setFileError(const FileError& e);
// Reports, through sys.unraisablehook, an error nobody can catch.
void reportUnraisable(std::exception_ptr error);
// Raises what a stop() could not do, if anything.
void raiseStopResult(const NESUnit& unit, const NESUnit::StopResult& result);
// Keeps a running unit's Python object known, so interpreter exit stops it.
void rememberRunning(NESUnit& unit, PyObject* self);

// A Python frame callback: takes the interpreter lock around each call and
// for every change of its reference count. The collector reaches the
// callable through it (see setUpNESType).
class PyFrameCallback {
public:
    PyFrameCallback(pybind11::object function, const std::atomic<bool>& released)
        : function_(function.release().ptr()), released_(&released) {}
    PyFrameCallback(const PyFrameCallback& other) : function_(other.function_), released_(other.released_) {
        pybind11::gil_scoped_acquire acquire;
        Py_XINCREF(function_);
    }
    PyFrameCallback(PyFrameCallback&& other) noexcept : function_(other.function_), released_(other.released_) {
        other.function_ = nullptr;
    }
    PyFrameCallback& operator=(const PyFrameCallback&) = delete;
    ~PyFrameCallback() {
        if (!function_) return;
        pybind11::gil_scoped_acquire acquire;
        Py_DECREF(function_);
    }
    void operator()() const {
        pybind11::gil_scoped_acquire acquire;
        // Tested with the lock held: the unit may have been let go while
        // this thread waited for it.
        if (released_->load()) return;
        const pybind11::handle function(function_);
        function();
    }
    PyObject* function() const { return function_; }

private:
    PyObject* function_;
    const std::atomic<bool>* released_;  // the unit's flag; the unit outlives its callbacks
};

}  // namespace quarnel
