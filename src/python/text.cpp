#include "python/text.h"

namespace py = pybind11;

namespace quarnel {

bool textBytes(py::handle source, std::string& out) {
    PyObject* o = source.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(o, &size);
        if (!data) {
            PyErr_Clear();  // lone surrogates: not convertible
            return false;
        }
        out.assign(data, static_cast<size_t>(size));
        return true;
    }
    if (PyBytes_Check(o)) {
        out.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
        return true;
    }
    if (PyByteArray_Check(o)) {
        out.assign(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
        return true;
    }
    return false;
}

bool pathBytes(py::handle source, std::string& out) {
    if (textBytes(source, out)) return true;
    const bool pathLike = py::hasattr(py::type::handle_of(source), "__fspath__");
    if (!pathLike && !PyUnicode_Check(source.ptr())) return false;
    try {
        // The interpreter's own file-system encoding, with surrogateescape.
        py::object encoded = py::module_::import("os").attr("fsencode")(source);
        return textBytes(encoded, out);
    } catch (py::error_already_set&) {
        return false;  // __fspath__ raised or gave neither str nor bytes: the argument does not fit
    }
}

void refuseEmbeddedNul(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) +
                              " contains an embedded null byte: " + py::repr(py::bytes(text)).cast<std::string>());
}

}  // namespace quarnel
