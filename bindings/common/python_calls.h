// Small helpers for bindings that make Python's own calls through the C API: results checked
// for a raised error, rich comparisons, raising with a message or a cause, the conversion of
// caller values to C++ types, two-item unpacking and plain Python classes.
#pragma once

#include <pybind11/pybind11.h>

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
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

// For a message given as Python text, which may hold what a C string cannot (a NUL, a lone
// surrogate).
[[noreturn]] inline void raise(PyObject *type, const py::handle &message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// `raise error from cause`, for the exception instance `error` and the caught `cause`.
[[noreturn]] inline void raise_from(const py::handle &error, py::error_already_set &cause) {
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A caller's value as the C++ type T, converted as CPython's own argument parsing converts it for
// a C parameter of that type (PyArg_Parse, which Pillow's and Python's own C functions use): an
// integer through __index__, OverflowError where T cannot hold it ("signed integer is greater
// than maximum" for an int); a real number through __float__; text from str only.
// Other types go through pybind11's converter, and a value it cannot take is a TypeError naming
// the type expected (`expected`, or the bound class's name) and the type given.
template <class T>
T arg_as(const py::handle &value, const char *expected = nullptr) {
    auto parse = [&](const char *format, auto &out) {
        if (!PyArg_Parse(value.ptr(), format, &out)) throw py::error_already_set();
        return out;
    };
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == sizeof(int)) {
        int v = 0;
        return static_cast<T>(parse("i", v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == sizeof(long)) {
        long v = 0;
        return static_cast<T>(parse("l", v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(as_double(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!PyUnicode_Check(value.ptr()))
            raise(PyExc_TypeError, std::string("must be str, not ") + Py_TYPE(value.ptr())->tp_name);
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (text == nullptr) throw py::error_already_set();
        return std::string(text, static_cast<size_t>(size));
    } else {
        static_assert(!std::is_arithmetic_v<T>, "no argument format of CPython for this C type");
        py::detail::make_caster<T> caster;
        if (!caster.load(value, /*convert=*/false)) {  // no implicit conversion: None is no instance
            std::string name = expected ? expected : py::detail::make_caster<T>::name.text;
            if (auto *info = py::detail::get_type_info(typeid(T)); info && !expected) name = info->type->tp_name;
            raise(PyExc_TypeError, "expected " + name + ", got " + Py_TYPE(value.ptr())->tp_name);
        }
        return py::detail::cast_op<T>(std::move(caster));
    }
}

// A str as the bytes to compare with the names of a fixed table. Every text maps to bytes of its
// own (lone surrogates pass as their UTF-8 form), so a text the table lacks, whatever it holds, is
// refused in the table's words, as comparing the Python texts would refuse it.
inline std::string name_to_match(const py::str &name) {
    const py::object bytes = checked(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The integer `value` when it is one and the C type T holds it, else nullopt: for the places
// where a value beyond T has a meaning of its own (it matches nothing, or a library names it).
template <class T>
std::optional<T> int_within(const py::handle &value) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    if (!PyIndex_Check(value.ptr())) return std::nullopt;
    const py::object index = checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

// What NumPy raises when a step makes an array of `shape` and `dtype` it cannot make (TypeError
// for a side that is no integer, ValueError for a negative or overflowing one, MemoryError for
// one it cannot allocate). An array it can make is allocated untouched and dropped, so even a
// big one costs no memory.
inline void numpy_makes(const py::object &shape, const char *dtype) {
    py::module_::import("numpy").attr("empty")(shape, dtype);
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
