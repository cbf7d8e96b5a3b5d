// The module's functions as Python sees them: each pickles by reference (module and name, as
// functions of Python modules do) and carries a text signature that inspect and help() read.
#pragma once

#include <pybind11/pybind11.h>

namespace morvane::py_frame {

namespace py = pybind11;

// A builtin function `name` of module `m` that forwards every call to `target` (any callable).
// Its `__self__` is a module object, so pickle reduces it to its name and finds it again as
// `<m.__name__>.<name>`. When `target` is a pybind11 function, the doc gets the text signature
// that pybind11's record of it gives (names, defaults, `/`, `*`), unless the doc already starts
// with one; a default that has no Python literal leaves the function without a signature.
py::object module_function(const py::module_ &m, const char *name, const py::handle &target);

// Replaces every public pybind11 function of the module's own (`__module__` is the module's
// name) by its module_function. Run once, after the module body.
void expose_module_functions(const py::module_ &m);

// A module function that also reports `__defaults__` and `__annotations__`, as functions
// written in Python do (builtins carry neither); calls go to `impl`, which `inspect.signature`
// reaches through `__wrapped__`. It pickles by reference like the others.
py::object function_with_defaults(const py::module_ &m, const py::cpp_function &impl,
                                  const py::tuple &defaults, const py::dict &annotations);

}  // namespace morvane::py_frame
