// The frame every morvane extension module is built in: init, own folder, sibling imports,
// exception translation and the small Python-side conventions the modules share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>
#include <utility>

namespace morvane::py_frame {

namespace py = pybind11;

using ModuleBody = void (*)(py::module_ &);

// Builds one module object. A fresh PyModuleDef is allocated on every init, so that one shared
// object can be imported under two names in one process (package member and top-level module)
// and the interpreter still exits cleanly. `prepare` (may be null) runs before the body. Errors
// raised by either propagate unchanged. After the body, the module's public functions become
// module functions (common/module_functions.h): picklable, with text signatures.
PyObject *init_module(const char *name, ModuleBody body, void (*prepare)());

// The extension's file as it was opened, and its folder. `__file__` is not set while a
// single-phase extension initialises, so the loader's record of the mapped file is used.
std::string own_file(const void *symbol);
std::string own_dir(const void *symbol);

// Lets long C++ calls of the module end with the KeyboardInterrupt (or any other exception) that
// a Python signal handler raises while they run (bindings/common/interruption.cpp).
void install_interruption_test();

// sys.path.append(<own folder>), as the modules that reach siblings by top-level name do.
void append_own_dir_to_sys_path(const void *symbol);

// Imports a sibling module: first as a member of this module's package, then, on an import
// error of any kind, as a top-level module. Other errors propagate.
py::object import_sibling(const py::module_ &self, const std::string &name);

// `from <sibling> import <attr>` with the same two steps; a sibling without the attribute
// counts as an import error of the first step.
py::object import_from_sibling(const py::module_ &self, const std::string &name,
                               const std::string &attr);

// The extension's own module object, looked up at call time so that tests can substitute names
// (monkeypatching a module attribute affects the next call).
py::object module_attr(const py::handle &module_dict, const char *name);

// A bare `assert` failure: AssertionError with no arguments.
[[noreturn]] void raise_assertion();

// True when the interpreter runs without -O, i.e. when `assert` statements are executed.
bool assertions_enabled();

// Python truth of any object (what `if x:` does), instead of pybind11's strict bool caster.
bool truthy(const py::handle &obj);

// print(text): Python's own print, so that text is written with sys.stdout's encoding and error
// handler whatever it holds.
void print(const py::handle &text);

// When the extension was already imported under another name, its C++ types are registered;
// binds the existing type object under `name` and returns true. Register new classes with
// py::module_local() and only when this returns false:
//   if (!py_frame::reuse_registered_type<Foo>(m, "Foo")) py::class_<Foo>(m, "Foo", py::module_local())...
template <class T>
bool reuse_registered_type(py::module_ &m, const char *name) {
    if (auto *info = py::detail::get_type_info(typeid(T))) {
        m.attr(name) = py::handle(reinterpret_cast<PyObject *>(info->type));
        return true;
    }
    return false;
}

// Pickling by value for a bound class whose whole state is one Python object member:
//   py::class_<Foo>(...).def(py_frame::pickle_member(&Foo::size))
// The class must stay reachable as an attribute of its module, where pickle finds it.
template <class T>
auto pickle_member(py::object T::*member) {
    return py::pickle([member](const T &self) { return self.*member; },
                      [member](py::object state) {
                          T self;
                          self.*member = std::move(state);
                          return self;
                      });
}

}  // namespace morvane::py_frame

#if defined(MORVANE_MODULE_USES_TORCH)
namespace morvane::py_frame {
// Imports torch before any tensor is cast and installs the c10 error translators.
void prepare_torch_boundary();
}  // namespace morvane::py_frame
#define MORVANE_MODULE_PREPARE ::morvane::py_frame::prepare_torch_boundary
#else
#define MORVANE_MODULE_PREPARE nullptr
#endif

// Defines the module `name`; the block that follows is its body, run once per import.
#define MORVANE_MODULE(name, m)                                                                \
    static void morvane_module_body_##name(::pybind11::module_ &);                             \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name();                                       \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                      \
        return ::morvane::py_frame::init_module(#name, &morvane_module_body_##name,             \
                                                MORVANE_MODULE_PREPARE);                        \
    }                                                                                           \
    static void morvane_module_body_##name(::pybind11::module_ &m)
