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

void refuseEmbeddedNul(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + " contains an embedded null byte: " +
                              py::repr(py::bytes(text)).cast<std::string>());
}

}  // namespace quarnel
