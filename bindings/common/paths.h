// File-system paths from Python into C and C++, and back into messages, as the interpreter's own
// file functions convert them.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace morvane::py_frame {

namespace py = pybind11;

// The bytes a path names on this system, what os.fsencode(os.fspath(path)) gives: a str is
// encoded with the file-system encoding and its error handler, so the surrogate-escaped names
// that os.listdir returns for non-UTF-8 files come back as the bytes on disk; bytes are taken
// as they are. Refused as os functions refuse them: the TypeError of os.fspath for anything
// else, and ValueError "embedded null byte" for a path that C would cut short at the NUL.
inline std::string fs_bytes(const py::handle &path) {
    PyObject *encoded = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) throw py::error_already_set();
    const auto bytes = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

inline std::filesystem::path fs_path(const py::handle &path) { return fs_bytes(path); }

// A path named back to the user: os.fsdecode of its bytes.
inline py::str fs_text(const std::string &bytes) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

inline py::str fs_text(const std::filesystem::path &path) { return fs_text(path.native()); }

// Runs a file step of the core and raises its refusal (std::system_error) as the interpreter's
// own file functions do: OSError with the errno (so PermissionError, FileNotFoundError, ...) and
// `path` as given.
template <class Step>
auto raising_os_error(const py::handle &path, Step step) {
    try {
        return step();
    } catch (const std::system_error &e) {
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
}

}  // namespace morvane::py_frame
