// Module init, own folder, sibling imports and exception translation shared by the seven modules.
#include "common/module_frame.h"
#include "common/module_functions.h"

#include <dlfcn.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <exception>

namespace morvane::py_frame {

namespace {

// OpenCV errors become the `error` class of the real cv2 module, with the attributes cv2 sets.
void translate_cv_exception(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const cv::Exception &e) {
        py::object error_class = py::module_::import("cv2").attr("error");
        error_class.attr("code") = e.code;
        error_class.attr("err") = e.err;
        error_class.attr("func") = e.func;
        error_class.attr("file") = e.file;
        error_class.attr("line") = e.line;
        error_class.attr("msg") = e.msg;
        PyErr_SetString(error_class.ptr(), e.what());
    }
}

// Each extension is its own shared object with its own pybind11 local internals, so this flag is
// per extension: a second import of the same file finds its translators already installed.
bool g_translators_installed = false;

void install_translators() {
    if (g_translators_installed) return;
    g_translators_installed = true;
    py::register_local_exception_translator(&translate_cv_exception);
    install_interruption_test();
}

// Sets the Python error for whatever the module body threw, through the same translators that
// guard every bound function.
void set_error_from_current_exception() {
    auto &local = py::detail::get_local_internals().registered_exception_translators;
    if (py::detail::apply_exception_translators(local)) return;
    auto &global = py::detail::get_internals().registered_exception_translators;
    if (py::detail::apply_exception_translators(global)) return;
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception while initialising the module");
}

std::string package_of(const py::module_ &self) {
    std::string name = py::str(self.attr("__name__"));
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

}  // namespace

PyObject *init_module(const char *name, ModuleBody body, void (*prepare)()) {
    // Deliberately leaked: the interpreter keeps a pointer to the definition for the module's
    // whole life, and each import under another name needs a definition of its own.
    auto *def = new PyModuleDef;
    std::memset(def, 0, sizeof(PyModuleDef));
    def->m_base = PyModuleDef_HEAD_INIT;
    def->m_name = name;
    def->m_doc = nullptr;
    def->m_size = -1;

    PyObject *raw = PyModule_Create(def);
    if (raw == nullptr) return nullptr;
    auto module = py::reinterpret_steal<py::module_>(raw);
    try {
        py::detail::get_internals();
        install_translators();
        if (prepare != nullptr) prepare();
        body(module);
        expose_module_functions(module);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    return module.release().ptr();
}

std::string own_file(const void *symbol) {
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("cannot locate the extension's own file");
    return info.dli_fname;
}

std::string own_dir(const void *symbol) {
    return py::str(py::module_::import("os.path").attr("dirname")(own_file(symbol)));
}

void append_own_dir_to_sys_path(const void *symbol) {
    py::module_::import("sys").attr("path").attr("append")(own_dir(symbol));
}

py::object import_sibling(const py::module_ &self, const std::string &name) {
    const std::string package = package_of(self);
    py::object importlib = py::module_::import("importlib");
    if (!package.empty()) {
        try {
            return importlib.attr("import_module")(package + "." + name);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return importlib.attr("import_module")(name);
}

py::object import_from_sibling(const py::module_ &self, const std::string &name,
                               const std::string &attr) {
    const std::string package = package_of(self);
    py::object importlib = py::module_::import("importlib");
    auto take = [&](const py::object &mod) -> py::object {
        if (!py::hasattr(mod, attr.c_str())) {
            std::string mod_name = py::str(mod.attr("__name__"));
            std::string where = py::hasattr(mod, "__file__")
                                    ? std::string(py::str(mod.attr("__file__")))
                                    : std::string("unknown location");
            py::object err = py::module_::import("builtins").attr("ImportError")(
                "cannot import name '" + attr + "' from '" + mod_name + "' (" + where + ")",
                py::arg("name") = mod_name, py::arg("path") = where);
            PyErr_SetObject(PyExc_ImportError, err.ptr());
            throw py::error_already_set();
        }
        return mod.attr(attr.c_str());
    };
    if (!package.empty()) {
        try {
            return take(importlib.attr("import_module")(package + "." + name));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return take(importlib.attr("import_module")(name));
}

py::object module_attr(const py::handle &module_dict, const char *name) {
    PyObject *value = PyDict_GetItemString(module_dict.ptr(), name);  // borrowed
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

[[noreturn]] void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

bool assertions_enabled() {
    return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

bool truthy(const py::handle &obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void print(const py::handle &text) { py::print(text); }

}  // namespace morvane::py_frame
