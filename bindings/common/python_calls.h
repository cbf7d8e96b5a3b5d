// Small helpers for bindings that make Python's own calls through the C API: results checked
// for a raised error, rich comparisons, raising with a message, float conversion, two-item
// unpacking and plain Python classes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace morvane::py_frame {

namespace py = pybind11;

// A new reference from the C API, or the Python error it raised.
inline py::object checked(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `a <op> b` as Python evaluates it (op is Py_EQ, Py_GT, ...), then its truth.
inline bool compare(const py::handle &a, const py::handle &b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The C double of a number (through __float__ or __index__), as ctypes' c_double takes it: a
// TypeError for anything else, text included.
inline double as_double(const py::handle &value) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Python's `pattern % value` for text.
inline py::str percent(const char *pattern, const py::handle &value) {
    return py::reinterpret_steal<py::str>(checked(PyNumber_Remainder(py::str(pattern).ptr(), value.ptr())).release());
}

[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// `a, b = seq`, with Python's errors for a sequence of another length.
inline std::pair<py::object, py::object> unpack_two(const py::object &seq) {
    const auto n = py::len(seq);
    if (n != 2)
        raise(PyExc_ValueError, n < 2 ? "not enough values to unpack (expected 2, got " +
                                            std::to_string(n) + ")"
                                      : "too many values to unpack (expected 2)");
    return {seq[py::int_(0)], seq[py::int_(1)]};
}

// A plain Python class of module `m`, as a class statement without a body or docstring makes it:
// instances keep their attributes in __dict__ and methods are found at call time.
inline py::object plain_class(const py::module_ &m, const char *name, const py::tuple &bases = py::tuple()) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = py::none();
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(name, bases, ns);
}

}  // namespace morvane::py_frame
